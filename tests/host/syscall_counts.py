#!/usr/bin/python3
"""How often one tgahost convert asks the system about its output, and how it writes a large one.

Run under strace: each output's identity (exists? regular? hard-linked? a FIFO? a folder?) is
worked out once, before the save, and looked at once more for the size the "wrote" line gives,
whether the output is new or replaced; and a 50 MB picture saved with an image ID is written
forward (header and ID, pixels, trailing areas), not by shifting the pixel body to make room, so
it takes a handful of positioned reads and writes, not hundreds.

Skips, saying so, where strace is missing or the system does not let it trace (ptrace refused).
Exit status: 0 passed or skipped, 1 a check failed.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

STAT_CALLS = "newfstatat,fstat,fstatat64,stat,stat64,lstat,lstat64,statx"
# Stat calls on the output's name: its identity before the save, its size after.
MOST_STATS_BY_NAME = 2
# On /proc/self/fd/N, the name the output's unnamed file is written through: the plug-in's kernel
# opening it is the one.
MOST_STATS_THROUGH_PROC = 1
POSITIONED_CALLS = "pread64,pwrite64,preadv,pwritev,preadv2,pwritev2"
# The pread and pwrite calls each that an image ID may add to the convert of a 50 MB picture.
MOST_ADDED_BY_ID = 20


def tga(width, height, pixel=b"\x10\x20\x30"):
    """An uncompressed 24-bit bottom-left TGA of one colour."""
    header = bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    width & 255, width >> 8, height & 255, height >> 8, 24, 0])
    return header + pixel * (width * height)


def traced(folder, calls, command):
    """Runs command under strace -f limited to calls; the trace's lines and the exit status."""
    log = os.path.join(folder, "trace.txt")
    run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=" + calls, "-o", log] + command,
                         cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(log, encoding="utf-8", errors="replace") as trace:
        return trace.read().splitlines(), run


def strace_usable(folder):
    if shutil.which("strace") is None:
        return "strace is not installed"
    run = subprocess.run(["strace", "-f", "-qq", "-o", os.path.join(folder, "probe.txt"), "true"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        return "strace cannot trace here: " + run.stderr.decode(errors="replace").strip()
    return None


def stat_calls(lines, name):
    """The stat calls of the trace that name `name` (a regular expression)."""
    calls = "|".join(STAT_CALLS.split(","))
    pattern = re.compile(r'\b(?:%s)\((?:AT_FDCWD, )?"%s"' % (calls, name))
    return [line for line in lines if pattern.search(line)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tgahost", required=True)
    args = parser.parse_args()
    tool = os.path.abspath(args.tgahost)
    failures = []
    with tempfile.TemporaryDirectory(prefix="tgahost-syscalls-") as folder:
        why = strace_usable(folder)
        if why:
            print("skipped: " + why)
            return 0
        with open(os.path.join(folder, "in.tga"), "wb") as f:
            f.write(tga(3, 2))
        # The first convert makes out.tga, the second replaces it: each asks about it as seldom.
        for case in ("new output", "existing output"):
            lines, run = traced(folder, STAT_CALLS, [tool, "convert", "in.tga", "out.tga"])
            if run.returncode != 0:
                failures.append("%s: convert failed: %s" % (case, run.stderr.decode().strip()))
                continue
            by_name = stat_calls(lines, re.escape("out.tga"))
            through = stat_calls(lines, r"/proc/self/fd/\d+")
            print("%s: %d stat calls on the output's name, %d through /proc/self/fd" % (
                case, len(by_name), len(through)))
            if len(by_name) > MOST_STATS_BY_NAME or len(through) > MOST_STATS_THROUGH_PROC:
                failures.append("%s: at most %d and %d stat calls expected:\n  %s" % (
                    case, MOST_STATS_BY_NAME, MOST_STATS_THROUGH_PROC,
                    "\n  ".join(by_name + through)))

        with open(os.path.join(folder, "large.tga"), "wb") as f:
            f.write(tga(4096, 4096))  # 48 MiB of pixels
        # The plug-in's kernel reads and writes the filter's files at offsets, a call for each
        # block whatever the host does; what the image ID adds to that is the host's part.
        counts = {}
        for case, extra in (("plain", []), ("with an ID", ["--id", "an image ID"])):
            lines, run = traced(folder, POSITIONED_CALLS,
                                [tool, "convert", "large.tga", "large-out.tga"] + extra)
            if run.returncode != 0:
                failures.append("convert %s failed: %s" % (case, run.stderr.decode().strip()))
                break
            counts[case] = collections.Counter(
                m.group(1) for m in (re.search(r"\bp(read|write)", line) for line in lines) if m)
            print("convert of 50 MB, %s: %d pread, %d pwrite" % (
                case, counts[case]["read"], counts[case]["write"]))
        for call in ("read", "write") if len(counts) == 2 else ():
            added = counts["with an ID"][call] - counts["plain"][call]
            if added > MOST_ADDED_BY_ID:
                failures.append("an image ID on 50 MB adds %d p%s calls, at most %d expected" % (
                    added, call, MOST_ADDED_BY_ID))
    for failure in failures:
        print("FAILED " + failure)
    print("syscall counts: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
