#!/usr/bin/python3
"""The reader compatibility rules held against the real readers, over a folder of files.

    compat_check.py --tgahost T --readers DIR --work DIR [--fix] [--evidence OUT.md] FILE...

What each file means is what `tgahost decode --rgba` shows (or, for a file tgahost refuses, the
NAME.meant beside it when there is one); what each reader makes of it is what `tgahost compat
--json` says. Every installed reader then runs once over all the files (one process each), and
what it did is set against the claim: a claim the reader does not bear out fails the check.
With --fix, every file tgahost reads is mended by `tgahost fix`, the readers run once more over
the mended files, and a reader that still does not show the meaning fails the check unless fix
said it cannot satisfy that reader. --evidence writes the table of what every reader did.

A reader that is missing is skipped by name. What a reader did is one of: ok (the picture the
file means, within the rounding of 5-bit channels), misreads (a picture, but another: how is
said), refuses (an error and no picture), fails-with-picture (an error, and a picture all the
same).
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
READERS = ["pillow", "imagemagick", "stb", "gdk-pixbuf", "oiio", "image-rs", "wuffs",
           "sdl-image", "freeimage"]
PROGRAMS = {"stb": "read_stb", "wuffs": "read_wuffs", "sdl-image": "read_sdl",
            "freeimage": "read_freeimage", "image-rs": "read-image-rs"}
# OpenImageIO is run both ways; its claim is about the default read, the other is the condition.
PYTHON_READERS = ["pillow", "gdk-pixbuf", "imagemagick", "oiio", "oiio-unassociated"]
# 5-bit channels are widened by shifting or by scaling, and alpha is rounded through
# premultiplication by some readers: differences this small are the same picture.
TOLERANCE = 8
# Words of a claim whose reading varies from run to run (memory the reader never wrote): the
# picture as meant bears it out too.
VARIES = "on some runs"


def python_reader_available(name):
    probes = {"pillow": "import PIL",
              "gdk-pixbuf": "import gi; gi.require_version('GdkPixbuf', '2.0'); "
                            "from gi.repository import GdkPixbuf",
              "imagemagick": "import ctypes; ctypes.CDLL('libMagickWand-6.Q16.so.6')",
              "oiio": "import OpenImageIO", "oiio-unassociated": "import OpenImageIO"}
    done = subprocess.run([sys.executable, "-c", probes[name]], capture_output=True)
    return done.returncode == 0


def reader_commands(readers_dir):
    """Reader name -> command taking OUT_DIR FILE..., and the readers skipped with the reason."""
    found, skipped = {}, {}
    for name in PYTHON_READERS:
        if python_reader_available(name):
            found[name] = [sys.executable, os.path.join(HERE, "read_python.py"), name]
        else:
            skipped[name] = "its Python module or library is not installed"
    for name, program in PROGRAMS.items():
        path = os.path.join(readers_dir, program)
        if os.access(path, os.X_OK):
            found[name] = [path]
        else:
            skipped[name] = "its reader program was not built (" + path + ")"
    return found, skipped


def run_readers(commands, files, out_root):
    """Every reader once over all `files`; reader -> folder of its outputs."""
    folders = {}

    def one(name):
        folder = os.path.join(out_root, name)
        os.makedirs(folder, exist_ok=True)
        for f in os.listdir(folder):
            os.remove(os.path.join(folder, f))
        done = subprocess.run(commands[name] + [folder] + files, capture_output=True, text=True,
                              timeout=600)
        if done.returncode != 0:
            raise RuntimeError("%s failed: %s" % (name, done.stderr.strip()[-2000:]))
        return name, folder

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        for name, folder in pool.map(one, sorted(commands)):
            folders[name] = folder
    return folders


def read_dump(path):
    with open(path, "rb") as f:
        data = f.read()
    head, _, pixels = data.partition(b"\n")
    width, height = (int(v) for v in head.split())
    return width, height, pixels


def outcome(folder, name):
    """(picture or None, error message or None) of one reader on one file."""
    base = os.path.join(folder, name)
    picture = read_dump(base + ".rgba") if os.path.exists(base + ".rgba") else None
    message = None
    if os.path.exists(base + ".err"):
        with open(base + ".err", errors="replace") as f:
            message = f.read().strip() or "error"
    if picture is None and message is None:
        message = "no output"
    return picture, message


def meanings(tgahost, files, work):
    """File name -> (width, height, RGBA) of what it means, or None where nothing is known."""
    from PIL import Image
    out = os.path.join(work, "meant")
    os.makedirs(out, exist_ok=True)
    for f in os.listdir(out):
        os.remove(os.path.join(out, f))
    subprocess.run([tgahost, "decode", "--rgba", "--png-level", "1", "--out-dir", out] + files,
                   capture_output=True)
    result = {}
    for path in files:
        name = os.path.basename(path)
        png = os.path.join(out, name[:-4] + ".png")
        sidecar = path[:-4] + ".meant"
        if os.path.exists(png):
            with Image.open(png) as image:
                result[name] = (image.width, image.height, image.convert("RGBA").tobytes())
        elif os.path.exists(sidecar):
            result[name] = read_dump(sidecar)
        else:
            result[name] = None
    return result


def transformed(picture, how):
    width, height, px = picture
    rows = [px[y * width * 4:(y + 1) * width * 4] for y in range(height)]

    def mirror(row):
        return b"".join(row[x * 4:x * 4 + 4] for x in reversed(range(width)))

    if how == "mirrored":
        rows = [mirror(r) for r in rows]
    elif how == "upside down":
        rows = rows[::-1]
    elif how == "rotated half a turn":
        rows = [mirror(r) for r in rows[::-1]]
    return width, height, b"".join(rows)


def same(a, b, alpha_only=False, colour_only=False, tolerance=TOLERANCE):
    if a[0] != b[0] or a[1] != b[1] or len(a[2]) != len(b[2]):
        return False
    pa, pb = a[2], b[2]
    for i in range(0, len(pa), 4):
        if not colour_only and abs(pa[i + 3] - pb[i + 3]) > tolerance:
            return False
        if alpha_only or (pa[i + 3] == 0 and pb[i + 3] == 0):
            continue
        if any(abs(pa[i + c] - pb[i + c]) > tolerance for c in range(3)):
            return False
    return True


def describe(shown, meant):
    """What a reader shows instead of the meaning, in a few words."""
    if (shown[0], shown[1]) != (meant[0], meant[1]):
        return "a %d x %d picture" % (shown[0], shown[1])
    for how in ("mirrored", "upside down", "rotated half a turn"):
        if same(shown, transformed(meant, how)):
            return how
    if same(shown, meant, colour_only=True):
        opaque = all(shown[2][i + 3] == 255 for i in range(0, len(shown[2]), 4))
        return "alpha ignored" if opaque else "alpha off"
    if same(shown, meant, alpha_only=True):
        return "colours off"
    if all(shown[2][i + 3] == 0 for i in range(0, len(shown[2]), 4)):
        return "transparent"
    if all(v == 0 for i, v in enumerate(shown[2]) if i % 4 != 3):
        return "black"
    return "colours and alpha off"


def measure(folder, name, meant):
    """(verdict, detail) of one reader on one file."""
    picture, message = outcome(folder, name)
    if picture is None:
        return "refuses", message
    if message is not None:
        how = "" if meant is None or same(picture, meant) else ", " + describe(picture, meant)
        return "fails-with-picture", message + how
    if meant is None:
        return "misreads", "a picture of its own (%d x %d)" % (picture[0], picture[1])
    if same(picture, meant):
        return "ok", ""
    return "misreads", describe(picture, meant)


def symmetric(meant):
    """Whether a mirrored or flipped reading would show the same picture."""
    return meant is not None and any(same(meant, transformed(meant, how))
                                     for how in ("mirrored", "upside down", "rotated half a turn"))


def claims(tgahost, files, selection=None):
    """File name -> the JSON `compat --json` gives for it."""
    command = [tgahost, "compat", "--json"] + (["--for", selection] if selection else []) + files
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode not in (0, 1):
        raise RuntimeError("tgahost compat failed: %s" % done.stderr.strip())
    result = {}
    for line in done.stdout.splitlines():
        item = json.loads(line)
        result[os.path.basename(item["file"])] = item
    return result


def own_outputs(tgahost, files, out):
    """What tgahost itself writes (convert and encode at every depth, raw and run-length) made
    of a few matrix files; the paths written."""
    os.makedirs(out, exist_ok=True)
    for f in os.listdir(out):
        os.remove(os.path.join(out, f))
    sources = [p for p in files if os.path.basename(p) in
               ("rgb24-tl-raw.tga", "rgb32a8-bl-raw.tga", "grey16a8-tl-raw.tga", "map24-bl-rows.tga")]
    written = []
    for path in sources:
        stem = os.path.basename(path)[:-4]
        png = os.path.join(out, stem + ".png")
        subprocess.run([tgahost, "decode", path, png], capture_output=True)
        for depth in ("8", "16", "24", "32"):
            for rle in ([], ["--rle"]):
                tail = "%s%s" % (depth, "-rle" if rle else "")
                for command, source in (("convert", path), ("encode", png)):
                    target = os.path.join(out, "tgahost-%s-%s-%s.tga" % (command, stem, tail))
                    done = subprocess.run([tgahost, command, source, target, "--depth", depth] + rle,
                                          capture_output=True)
                    if done.returncode == 0 and os.path.exists(target):
                        written.append(target)
    return written


def self_contradictions(tgahost, files):
    """tgahost's own outputs whose explanation says their descriptor and attribute type
    disagree: (name, line)."""
    done = subprocess.run([tgahost, "info", "--explain"] + files, capture_output=True, text=True)
    found, current = [], None
    for line in done.stdout.splitlines():
        if line and not line.startswith(" "):
            current = os.path.basename(line)
        elif current and "disagrees with the descriptor" in line:
            found.append((current, line.split("explain", 1)[1].strip()))
    return found


def explained_nothing(tgahost, files):
    """The names of the files whose `info --explain` says there is nothing to explain."""
    done = subprocess.run([tgahost, "info", "--explain"] + files, capture_output=True, text=True)
    nothing, current = set(), None
    for line in done.stdout.splitlines():
        if line and not line.startswith(" "):
            current = os.path.basename(line)
        elif current and line.strip().startswith("explain") and "nothing:" in line:
            nothing.add(current)
    return nothing


def fix_all(tgahost, files, meant, out):
    """Runs tgahost fix on every file that has a meaning; name -> (wrote, readers it says it
    cannot satisfy, output)."""
    os.makedirs(out, exist_ok=True)
    for f in os.listdir(out):
        os.remove(os.path.join(out, f))

    def one(path):
        name = os.path.basename(path)
        target = os.path.join(out, name)
        done = subprocess.run([tgahost, "fix", path, target], capture_output=True, text=True)
        unsatisfied = set()
        for line in (done.stdout + done.stderr).splitlines():
            if "cannot satisfy " in line:  # "cannot satisfy image-rs: ..."
                unsatisfied.add(line.split("cannot satisfy ", 1)[1].split(":", 1)[0].strip())
        if done.returncode == 1 and unsatisfied:
            done = subprocess.run([tgahost, "fix", "--satisfy-rest", path, target],
                                  capture_output=True, text=True)
        return name, (done.returncode == 0 and os.path.exists(target), unsatisfied,
                      (done.stdout + done.stderr).strip())

    # Files tgahost itself does not read (their meaning is the .meant beside them) are not fixed.
    todo = [p for p in files if meant[os.path.basename(p)] is not None
            and not os.path.exists(p[:-4] + ".meant")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return dict(pool.map(one, todo))


SHORT = {"ok": "ok", "misreads": "M", "refuses": "R", "fails-with-picture": "E"}


# Versions whose verdicts differ from the installed ones by the readers' own histories: table
# logic, not measured here.
LATER_VERSIONS = ["pillow@10.4.0", "pillow@12.2.0", "imagemagick@7.1.0-58", "image-rs@0.25.7",
                  "image-rs@0.25.9"]


def version_lines(tgahost, files, said):
    """For each later version, the matrix files whose verdict it changes and the changes cited."""
    lines = ["", "## Verdicts that differ by version", "",
             "The installed versions above are measured. `tgahost compat --for READER@VERSION` "
             "judges another version by the changes the reader's own history records; these are "
             "table logic, not measured here. Files of the matrix whose verdict changes:", "",
             "| asked for | files whose verdict changes | the change it rests on |", "|---|---|---|"]
    for asked in LATER_VERSIONS:
        reader = asked.split("@")[0]
        later = claims(tgahost, files, asked)
        changed, evidence = [], set()
        for name, item in sorted(later.items()):
            now = (item.get("readers") or {}).get(reader, {})
            before = (said.get(name, {}).get("readers") or {}).get(reader, {})
            if now.get("verdict") != before.get("verdict"):
                changed.append("%s (%s → %s)" % (name[:-4], before.get("verdict"),
                                                  now.get("verdict")))
                evidence.update(now.get("changes", []))
        shown = ", ".join(changed[:6]) + (", and %d more" % (len(changed) - 6)
                                           if len(changed) > 6 else "")
        lines.append("| %s | %d: %s | %s |" % (asked, len(changed), shown or "none",
                                                "; ".join(sorted(evidence)).replace("|", "/")))
    return lines


def evidence(path, files, measured, said, versions, condition, tgahost=None):
    """The table of what every reader did, with tgahost's claims beside."""
    lines = ["# What the real readers do with the compatibility matrix", "",
             "Written by `tests/compat/compat_check.py --evidence` from the files "
             "`tests/compat/make_matrix.py` makes (and the corpus), as the compatibility stage "
             "runs them; regenerate it with `scripts/compat-evidence`. Every verdict of "
             "`tgahost compat` rests on these measurements.", "",
             "Readers measured:", ""]
    for name in READERS:
        if name in versions:
            lines.append("- %s: %s" % (name, versions[name]))
    lines += ["", "A cell is what the reader did: `ok` (the picture the file means), `M: how` "
              "(misreads), `R` (refuses: an error, no picture), `E` (an error, and a picture "
              "all the same). A cell that disagrees with `tgahost compat` is marked **!**. "
              "OpenImageIO is its default read; `(u: ok)` where the read with "
              "`oiio:UnassociatedAlpha` differs from it.", "",
              "| file | " + " | ".join(READERS) + " |",
              "|---" * (len(READERS) + 1) + "|"]
    for path_ in files:
        name = os.path.basename(path_)
        cells = []
        for reader in READERS:
            if reader not in measured or name not in measured[reader]:
                cells.append("-")
                continue
            verdict, detail = measured[reader][name]
            cell = SHORT[verdict] + (": " + detail if verdict == "misreads" else "")
            if reader == "oiio" and name in condition:
                cell += " (u: %s)" % SHORT[condition[name]]
            claim = said.get(name, {}).get("readers") or {}
            if claim.get(reader, {}).get("verdict") not in (None, verdict):
                cell += " **!**"
            cells.append(cell.replace("|", "/"))
        lines.append("| %s | %s |" % (name[:-4], " | ".join(cells)))
    if tgahost:
        lines += version_lines(tgahost, files, said)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--readers", required=True, help="folder of the reader programs")
    parser.add_argument("--work", required=True, help="folder for the readers' outputs")
    parser.add_argument("--fix", action="store_true", help="also mend every file and check it")
    parser.add_argument("--evidence", help="write the table of results here (Markdown)")
    parser.add_argument("--informational", action="store_true",
                        help="list disagreements without failing")
    parser.add_argument("--known", help="disagreements known and not yet mended: lines of "
                        "FILE_NAME READER, listed without failing")
    parser.add_argument("--own-outputs", action="store_true",
                        help="add what tgahost convert and encode write of a few files, and list "
                        "those whose descriptor and attribute type disagree")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    files = sorted(os.path.abspath(f) for f in args.files)
    own = own_outputs(args.tgahost, files, os.path.join(args.work, "own")) if args.own_outputs else []
    files += own

    known = set()
    if args.known and os.path.exists(args.known):
        with open(args.known) as f:
            known = {tuple(line.split()[:2]) for line in f
                     if line.strip() and not line.startswith("#")}
    commands, skipped = reader_commands(args.readers)
    for name in READERS:
        if name in skipped:
            print("skipped %s: %s" % (name, skipped[name]))
    meant = meanings(args.tgahost, files, args.work)
    said = claims(args.tgahost, files)
    folders = run_readers(commands, files, os.path.join(args.work, "read"))

    measured = {r: {} for r in folders}
    condition = {}  # OpenImageIO files where the unassociated read differs from the default
    wrong = {"false ok": 0, "other": 0, "known": 0}
    checked = 0
    versions = {}
    for path in files:
        name = os.path.basename(path)
        claim = said.get(name, {}).get("readers") or {}
        for reader in READERS:
            if reader in claim:
                versions.setdefault(reader, claim[reader].get("versions", ""))
        for reader in folders:
            verdict, detail = measure(folders[reader], name, meant[name])
            measured[reader][name] = (verdict, detail)
        if "oiio" in measured and "oiio-unassociated" in measured:
            if measured["oiio-unassociated"][name][0] != measured["oiio"][name][0]:
                condition[name] = measured["oiio-unassociated"][name][0]
        for reader in READERS:
            if reader not in folders:
                continue
            verdict, detail = measured[reader][name]
            said_verdict = claim.get(reader, {}).get("verdict", "missing")
            checked += 1
            line = "%-44s %-11s %-9s %s" % (name, reader, verdict, detail)
            if said_verdict == verdict:
                continue
            if said_verdict == "misreads" and verdict == "ok" and symmetric(meant[name]):
                continue  # a mirrored or flipped reading cannot show
            if said_verdict == "misreads" and verdict == "ok" and \
                    VARIES in claim.get(reader, {}).get("why", ""):
                continue  # the claim says the reading varies from run to run
            wrong["false ok" if said_verdict == "ok" else "other"] += 1
            if (name[:-4], reader) in known:
                wrong["known"] += 1
            print("%s %s (tgahost says %s: %s)" %
                  ("KNOWN" if (name[:-4], reader) in known else "WRONG", line, said_verdict,
                   claim.get(reader, {}).get("why", "")))

    # info --explain and compat speak from the same rules: explain says "nothing" only where
    # compat has every reader read the file as meant.
    silent = 0
    for name in sorted(explained_nothing(args.tgahost, files)):
        claim = said.get(name, {}).get("readers") or {}
        doubted = sorted(r for r, c in claim.items() if c.get("verdict") != "ok")
        if doubted:
            silent += 1
            print("EXPLAIN SAYS NOTHING %s, where compat names %s" % (name, ", ".join(doubted)))

    # What tgahost writes must not contradict what it explains of it.
    contradictions = self_contradictions(args.tgahost, own) if own else []
    for name, line in contradictions:
        print("OWN OUTPUT %s: %s" % (name, line))

    failures = 0 if args.informational else (wrong["false ok"] + wrong["other"] - wrong["known"]
                                             + silent + len(contradictions))
    if args.evidence:
        evidence(args.evidence, files, measured, said, versions, condition, args.tgahost)

    fixed_counts = {}
    if args.fix:
        fixed_dir = os.path.join(args.work, "fixed")
        results = fix_all(args.tgahost, files, meant, fixed_dir)
        for name, (wrote, _, output) in sorted(results.items()):
            if not wrote and "cannot satisfy" not in output:
                failures += 1
                print("FIX FAILED %s: %s" % (name, output))
        fixed = sorted(os.path.join(fixed_dir, n) for n, r in results.items() if r[0])
        if fixed:
            again = run_readers(commands, fixed, os.path.join(args.work, "read-fixed"))
            for path in fixed:
                name = os.path.basename(path)
                for reader in READERS:
                    if reader not in again:
                        continue
                    verdict, detail = measure(again[reader], name, meant[name])
                    counts = fixed_counts.setdefault(reader, [0, 0])
                    counts[1] += 1
                    if verdict == "ok":
                        counts[0] += 1
                    elif reader not in results[name][1]:
                        failures += 1
                        print("STILL MISREAD fixed %-40s %-11s %-9s %s" %
                              (name, reader, verdict, detail))

    print()
    print("%d files, %d claims checked: %d false ok, %d other wrong (%d of them known)" %
          (len(files), checked, wrong["false ok"], wrong["other"], wrong["known"]))
    print("%-12s %-22s %s" % ("reader", "files read as meant", "fixed files read as meant"))
    for name in READERS:
        if name in measured:
            ok = sum(1 for v in measured[name].values() if v[0] == "ok")
            c = fixed_counts.get(name, [0, 0])
            print("%-12s %-22s %s" % (name, "%d of %d" % (ok, len(files)),
                                      "%d of %d" % (c[0], c[1]) if args.fix else ""))
        else:
            print("%-12s skipped" % name)
    print("%d wrong" % failures if failures else "every claim and every fixed file holds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
