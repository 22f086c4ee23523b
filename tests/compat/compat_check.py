#!/usr/bin/python3
"""The reader compatibility rules held against the real readers.

For every file given, tgahost says what the file means (`decode --rgba`) and what each reader
makes of it (`compat --json`); each installed reader then reads the file, and what it shows is
compared with the meaning. A verdict that the reader does not bear out fails the check. With
--fix, every file is also mended by `tgahost fix` (for every reader), and a reader that still
does not read the mended file as the original means fails the check unless fix said, in so many
words, that it cannot satisfy that reader.

Reader programs (C and Rust) are found in --readers; Python readers run in this process. A reader
that is missing is skipped by name with a message. The last lines are a table: per reader, how
many files it read as meant.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

READERS = ["pillow", "imagemagick", "stb", "gdk-pixbuf", "oiio", "image-rs", "wuffs",
           "sdl-image", "freeimage"]
PROGRAMS = {"stb": "read_stb", "wuffs": "read_wuffs", "sdl-image": "read_sdl",
            "freeimage": "read_freeimage", "image-rs": "read-image-rs"}
# 5-bit channels are widened by shifting or by scaling, and alpha is rounded through
# premultiplication by some readers: differences this small are the same picture.
TOLERANCE = 8


class Refused(Exception):
    pass


def read_dump(path):
    with open(path, "rb") as f:
        data = f.read()
    head, _, pixels = data.partition(b"\n")
    width, height = (int(v) for v in head.split())
    return width, height, pixels


def run_program(program, path, work):
    out = os.path.join(work, "out.rgba")
    if os.path.exists(out):
        os.remove(out)
    try:
        done = subprocess.run([program, path, out], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        raise Refused("timed out")
    if done.returncode != 0:
        raise Refused((done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1])
    return read_dump(out)


def read_pillow(path, work):
    from PIL import Image
    try:
        with Image.open(path) as image:
            image.load()
            rgba = image.convert("RGBA")
    except Exception as e:  # Pillow's errors are of many types
        raise Refused(str(e) or type(e).__name__)
    return rgba.width, rgba.height, rgba.tobytes()


def read_gdk_pixbuf(path, work):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    try:
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    except GLib.Error as e:
        raise Refused(e.message)
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    return width, height, b"".join(data[y * stride:y * stride + width * 4] for y in range(height))


def read_imagemagick(path, work):
    out = os.path.join(work, "im.rgba")
    done = subprocess.run(["convert", "tga:" + path, "-depth", "8", "-format", "%w %h",
                           "-write", "info:" + out + ".size", "rgba:" + out],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0 or not os.path.exists(out):
        raise Refused((done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1])
    with open(out + ".size") as f:
        width, height = (int(v) for v in f.read().split())
    with open(out, "rb") as f:
        return width, height, f.read()


def read_oiio(path, work):
    from PIL import Image
    out = os.path.join(work, "oiio.png")
    if os.path.exists(out):
        os.remove(out)
    # Alpha as stored: the PNG keeps what the TGA reader delivered.
    done = subprocess.run(["oiiotool", "--iconfig", "oiio:UnassociatedAlpha", "1", path,
                           "-d", "uint8", "-o", out], capture_output=True, text=True, timeout=60)
    if done.returncode != 0 or not os.path.exists(out):
        raise Refused((done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1])
    with Image.open(out) as image:
        rgba = image.convert("RGBA")
    return rgba.width, rgba.height, rgba.tobytes()


def available_readers(readers_dir):
    """Reader name -> function(path, work), and the readers skipped with the reason."""
    found, skipped = {}, {}
    try:
        import PIL  # noqa: F401
        found["pillow"] = read_pillow
    except ImportError:
        skipped["pillow"] = "python3-pil is not installed"
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        found["gdk-pixbuf"] = read_gdk_pixbuf
    except (ImportError, ValueError):
        skipped["gdk-pixbuf"] = "python3-gi or gir1.2-gdkpixbuf-2.0 is not installed"
    for name, command, package in (("imagemagick", "convert", "imagemagick"),
                                   ("oiio", "oiiotool", "openimageio-tools")):
        if any(os.access(os.path.join(d, command), os.X_OK)
               for d in os.environ.get("PATH", "").split(os.pathsep)) and "pillow" in found:
            found[name] = globals()["read_" + name]
        else:
            skipped[name] = command + " (" + package + ") is not installed"
    for name, program in PROGRAMS.items():
        path = os.path.join(readers_dir, program)
        if os.access(path, os.X_OK):
            found[name] = (lambda p: lambda file, work: run_program(p, file, work))(path)
        else:
            skipped[name] = "its reader program was not built (" + path + ")"
    return found, skipped


def meaning(tgahost, path, work):
    """What tgahost says the file shows, as (width, height, RGBA), or None when it refuses."""
    from PIL import Image
    out = os.path.join(work, "meant.png")
    done = subprocess.run([tgahost, "decode", "--rgba", path, out], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return None
    with Image.open(out) as image:
        return image.width, image.height, image.convert("RGBA").tobytes()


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


def same(a, b, alpha_only=False, colour_only=False):
    if a[0] != b[0] or a[1] != b[1] or len(a[2]) != len(b[2]):
        return False
    pa, pb = a[2], b[2]
    for i in range(0, len(pa), 4):
        if not colour_only and abs(pa[i + 3] - pb[i + 3]) > TOLERANCE:
            return False
        if alpha_only or (pa[i + 3] == 0 and pb[i + 3] == 0):
            continue
        if any(abs(pa[i + c] - pb[i + c]) > TOLERANCE for c in range(3)):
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
        return "alpha ignored" if opaque else "alpha applied"
    if all(v == 0 for i, v in enumerate(shown[2]) if i % 4 != 3):
        return "black"
    if all(shown[2][i + 3] == 0 for i in range(0, len(shown[2]), 4)):
        return "transparent"
    return "colours off"


def measure(reader, path, meant, work):
    """(verdict, detail) of one reader on one file."""
    try:
        shown = reader(path, work)
    except Refused as e:
        return "refuses", str(e)
    except Exception as e:  # a reader that crashes refuses, for our purposes
        return "refuses", "%s: %s" % (type(e).__name__, e)
    if meant is None:
        return "misreads", "shows a picture from data that is incomplete"
    if same(shown, meant):
        return "ok", ""
    return "misreads", describe(shown, meant)


def claims(tgahost, path):
    """tgahost's verdicts on the file, or None when tgahost does not read it either."""
    done = subprocess.run([tgahost, "compat", "--json", path], capture_output=True, text=True)
    if done.returncode not in (0, 1) or not done.stdout.strip():
        raise RuntimeError("tgahost compat failed on %s: %s" % (path, done.stderr.strip()))
    return json.loads(done.stdout.splitlines()[0])["readers"]


def symmetric(meant):
    """Whether a mirrored or flipped reading would show the same picture."""
    return meant is not None and any(same(meant, transformed(meant, how))
                                     for how in ("mirrored", "upside down", "rotated half a turn"))


def fix(tgahost, path, out):
    """Runs tgahost fix; the readers it says it cannot satisfy, and whether it wrote the file."""
    done = subprocess.run([tgahost, "fix", path, out], capture_output=True, text=True)
    unsatisfied = set()
    for line in (done.stdout + done.stderr).splitlines():
        # "cannot satisfy image-rs: ..."
        if "cannot satisfy " in line:
            unsatisfied.add(line.split("cannot satisfy ", 1)[1].split(":", 1)[0].strip())
    if done.returncode == 1 and unsatisfied:
        done = subprocess.run([tgahost, "fix", "--satisfy-rest", path, out],
                              capture_output=True, text=True)
    return unsatisfied, done.returncode == 0 and os.path.exists(out), done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--readers", required=True, help="folder of the reader programs")
    parser.add_argument("--fix", action="store_true", help="also mend every file and check it")
    parser.add_argument("--measure", action="store_true",
                        help="only show what the readers do, without tgahost's verdicts")
    parser.add_argument("--rules-informational", action="store_true",
                        help="report verdicts the readers do not bear out without failing (files "
                             "made to show no single feature, such as a corpus)")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    readers, skipped = available_readers(args.readers)
    for name in READERS:
        if name in skipped:
            print("skipped %s: %s" % (name, skipped[name]))
    failures = 0
    unborne = 0  # verdicts not borne out, with --rules-informational
    counts = {name: [0, 0, 0, 0] for name in readers}  # fixtures meant, of; fixed meant, of
    with tempfile.TemporaryDirectory() as work:
        for path in args.files:
            name = os.path.basename(path)
            meant = meaning(args.tgahost, path, work)
            said = {} if args.measure else claims(args.tgahost, path)
            if said is None:
                print("%-24s tgahost does not read it: no verdicts to check" % name)
                continue
            for reader_name in READERS:
                if reader_name not in readers:
                    continue
                verdict, detail = measure(readers[reader_name], path, meant, work)
                claim = said.get(reader_name, {}).get("verdict", "missing")
                counts[reader_name][1] += 1
                if verdict == "ok":
                    counts[reader_name][0] += 1
                line = "%-24s %-12s %-9s %s" % (name, reader_name, verdict, detail)
                if claim == "misreads" and verdict == "ok" and symmetric(meant):
                    print(line + " (the picture is symmetric: a mirrored reading cannot show)")
                elif claim != verdict and not args.measure:
                    if args.rules_informational:
                        unborne += 1
                    else:
                        failures += 1
                    print("%s %s (tgahost says %s: %s)" %
                          ("NOT BORNE OUT" if args.rules_informational else "WRONG RULE", line,
                           claim, said.get(reader_name, {}).get("why", "")))
                else:
                    print(line)
            if not args.fix or meant is None:
                continue
            fixed = os.path.join(work, "fixed-" + name)
            if os.path.exists(fixed):
                os.remove(fixed)
            unsatisfied, wrote, output = fix(args.tgahost, path, fixed)
            if not wrote:
                failures += 1
                print("FIX FAILED %s: %s" % (name, output.strip()))
                continue
            for reader_name in READERS:
                if reader_name not in readers:
                    continue
                verdict, detail = measure(readers[reader_name], fixed, meant, work)
                counts[reader_name][3] += 1
                if verdict == "ok":
                    counts[reader_name][2] += 1
                line = "%-24s %-12s %-9s %s" % ("fixed " + name, reader_name, verdict, detail)
                if verdict != "ok" and reader_name not in unsatisfied:
                    failures += 1
                    print("STILL MISREAD " + line)
                else:
                    print(line)
    print()
    print("%-12s %-22s %s" % ("reader", "files read as meant", "fixed files read as meant"))
    for name in READERS:
        if name in counts:
            c = counts[name]
            print("%-12s %-22s %s" % (name, "%d of %d" % (c[0], c[1]), "%d of %d" % (c[2], c[3])))
        else:
            print("%-12s skipped" % name)
    if unborne:
        print("%d verdict(s) not borne out on these files (listed above, not counted)" % unborne)
    print("%d wrong" % failures if failures else "every rule and every fixed file holds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
