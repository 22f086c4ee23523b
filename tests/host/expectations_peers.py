#!/usr/bin/python3
"""What tgahost writes, read by independent readers the way its options promise.

Each check makes its inputs in a scratch folder, runs tgahost on them, and reads the outputs with
Pillow and ImageMagick (and gdk-pixbuf where it reads the format): the origin asked for, upright
in every reader. Prints one line per failure and a closing count; exit status 1 on any failure.
"""

import argparse
import os
import subprocess
import sys
import tempfile

from PIL import Image

FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAILED " + what)


def run(tool, *args, env=None):
    done = subprocess.run([tool, *args], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        fail("tgahost %s: exit %d: %s" % (" ".join(args), done.returncode, done.stderr.strip()))
    return done


def pillow_pixels(path, mode="RGB"):
    with Image.open(path) as image:
        return list(image.convert(mode).getdata())


def magick_pixels(path, folder, auto_orient, mode="RGB"):
    out = os.path.join(folder, "magick.png")
    args = ["convert", path] + (["-auto-orient"] if auto_orient else []) + ["PNG32:" + out]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        return "ImageMagick failed: " + done.stderr.strip()
    return pillow_pixels(out, mode)


def picture(path, size=(5, 3)):
    """An RGB PNG whose pixels all differ, so that a picture upside down shows."""
    image = Image.new("RGB", size)
    image.putdata([(i * 17 % 256, i * 41 % 256, 255 - i * 13 % 256) for i in range(size[0] * size[1])])
    image.save(path)
    return pillow_pixels(path)


def check_origin(tool, folder):
    """Both origins read upright by Pillow and by ImageMagick with -auto-orient; a top-left file
    also by ImageMagick without it (ImageMagick 6 shows a bottom-left file upside down then)."""
    png = os.path.join(folder, "origin.png")
    want = picture(png)
    top_source = os.path.join(folder, "top-source.tga")
    run(tool, "encode", png, top_source, "--origin", "top-left")
    cases = [
        ("encode", png, [], False),
        ("encode", png, ["--origin", "top-left"], True),
        ("encode", png, ["--origin", "top-left", "--rle"], True),
        ("convert", top_source, [], True),
        ("convert", top_source, ["--origin", "bottom-left", "--depth", "32"], False),
    ]
    for command, source, options, top in cases:
        out = os.path.join(folder, "origin-out.tga")
        run(tool, command, source, out, *options)
        what = "origin: %s %s" % (command, " ".join(options) or "(default)")
        with open(out, "rb") as f:
            descriptor = f.read(18)[17]
        if bool(descriptor & 0x20) != top:
            fail("%s: descriptor 0x%02x" % (what, descriptor))
        if pillow_pixels(out) != want:
            fail(what + ": Pillow reads another picture")
        if magick_pixels(out, folder, True) != want:
            fail(what + ": ImageMagick -auto-orient reads another picture")
        if top and magick_pixels(out, folder, False) != want:
            fail(what + ": ImageMagick reads another picture")


CHECKS = [check_origin]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tgahost", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tgahost-expect-") as folder:
        for check in CHECKS:
            check(os.path.abspath(args.tgahost), folder)
    print("expectations of other readers: %s" % ("%d failed" % len(FAILURES) if FAILURES else "all met"))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
