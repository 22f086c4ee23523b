#!/usr/bin/python3
"""Runs the `tgahost` examples of README.md as they stand, as on a fresh clone after scripts/demo.

The examples are the `$ ` lines of the first code block under "## Using tgahost"; the lines after
each are what it prints. A throw-away folder is laid out like a clone: build/release/host/tool is
the tgahost given, build/demo a copy of a demo's output, and ../shared/corpus the corpus. Each
example runs there through the shell, with the tool's folder first on PATH as the README says;
every line shown after it must appear in its output ("..." stands for lines not shown), and it
must exit 2 when a line shown is a usage error ("(tgahost --help lists the commands)"), 1 when one
is another error ("tgahost: ..." that is not a warning) or a summary counts failures, and 0
otherwise. Exit status 0 when every example does so.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def examples(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Using tgahost", 1)[1]
    block = re.search(r"```\n(.*?)```", section, re.S).group(1)
    found = []
    for line in block.splitlines():
        if line.startswith("$ "):
            found.append((line[2:], []))
        elif found and line != "...":
            found[-1][1].append(line)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--tool-dir", required=True, help="the folder of tgahost and the plug-in")
    parser.add_argument("--demo", required=True, help="the output folder of a `tgahost demo`")
    parser.add_argument("--corpus", required=True)
    args = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="readme-examples-") as work:
        clone = os.path.join(work, "clone")
        os.makedirs(os.path.join(clone, "build", "release", "host"))
        os.symlink(os.path.abspath(args.tool_dir), os.path.join(clone, "build", "release",
                                                                "host", "tool"))
        shutil.copytree(args.demo, os.path.join(clone, "build", "demo"))
        os.makedirs(os.path.join(work, "shared"))
        os.symlink(os.path.abspath(args.corpus), os.path.join(work, "shared", "corpus"))
        env = dict(os.environ)
        env.pop("TGAHOST_PLUGIN", None)
        env["PATH"] = os.path.join(clone, "build", "release", "host", "tool") + ":" + env["PATH"]
        for command, shown in examples(args.readme):
            if command.startswith("PATH="):
                env["PATH"] = subprocess.run(["sh", "-c", command + '; printf %s "$PATH"'],
                                             cwd=clone, env=env, capture_output=True,
                                             text=True).stdout
                continue
            run = subprocess.run(command, shell=True, cwd=clone, env=env, capture_output=True,
                                 text=True)
            lines = set((run.stdout + run.stderr).splitlines())
            missing = [line for line in shown if line not in lines]
            if any(line.endswith("(tgahost --help lists the commands)") for line in shown):
                expected = 2
            elif any((line.startswith("tgahost: ") and ": warning: " not in line)
                     or re.search(r" [1-9][0-9]* failed", line) for line in shown):
                expected = 1
            else:
                expected = 0
            if missing or run.returncode != expected:
                failures += 1
                print("FAILED   $ %s: exit %d (expected %d)%s" % (
                    command, run.returncode, expected,
                    "".join("\n         not printed: %s" % line for line in missing)))
                print("         printed:\n" + run.stdout + run.stderr)
            else:
                print("ok       $ %s" % command)
    print("README examples: %d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
