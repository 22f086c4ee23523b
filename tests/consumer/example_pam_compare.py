#!/usr/bin/python3
"""Compares the example host's pictures (NAME.pam, P7 RGB_ALPHA) with tgahost's decodes of the
same files (NAME.png, written with --rgba), pixel for pixel. A name with only one of the two is a
difference too: the example host and tgahost must agree on which files have a picture.

Prints one line for every file that differs (with its first differing pixel) and a summary;
exits 1 when any file differs.

usage: example_pam_compare.py PAM_DIR PNG_DIR
"""
import os
import sys

from PIL import Image


def read_pam(path):
    """(width, height, RGBA bytes) of a P7 file with DEPTH 4, MAXVAL 255, TUPLTYPE RGB_ALPHA."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.find(b"\nENDHDR\n")
    if not data.startswith(b"P7\n") or end < 0:
        raise ValueError("not a PAM file")
    fields = {}
    for line in data[3:end].decode("ascii").split("\n"):
        key, _, value = line.partition(" ")
        fields[key] = value
    width, height = int(fields["WIDTH"]), int(fields["HEIGHT"])
    if (fields.get("DEPTH"), fields.get("MAXVAL"), fields.get("TUPLTYPE")) != ("4", "255",
                                                                             "RGB_ALPHA"):
        raise ValueError("not 8-bit RGB_ALPHA: %r" % fields)
    pixels = data[end + len(b"\nENDHDR\n"):]
    if len(pixels) != width * height * 4:
        raise ValueError("%d pixel bytes for %d x %d" % (len(pixels), width, height))
    return width, height, pixels


def read_png(path):
    with Image.open(path) as image:
        if image.mode != "RGBA":
            raise ValueError("mode %s, not RGBA" % image.mode)
        return image.width, image.height, image.tobytes()


def difference(pam, png):
    """None when the pictures are equal, else what differs."""
    if pam[:2] != png[:2]:
        return "size %d x %d, tgahost %d x %d" % (pam[0], pam[1], png[0], png[1])
    for i in range(0, len(pam[2]), 4):
        if pam[2][i:i + 4] != png[2][i:i + 4]:
            y, x = divmod(i // 4, pam[0])
            return "pixel (%d, %d): %s, tgahost %s" % (x, y, tuple(pam[2][i:i + 4]),
                                                       tuple(png[2][i:i + 4]))
    return None


def main():
    pam_dir, png_dir = sys.argv[1], sys.argv[2]
    pams = {n[:-4] for n in os.listdir(pam_dir) if n.endswith(".pam")}
    pngs = {n[:-4] for n in os.listdir(png_dir) if n.endswith(".png")}
    differ = 0
    for name in sorted(pams | pngs):
        if name not in pngs:
            why = "a picture from the example host only"
        elif name not in pams:
            why = "a picture from tgahost only"
        else:
            try:
                why = difference(read_pam(os.path.join(pam_dir, name + ".pam")),
                                 read_png(os.path.join(png_dir, name + ".png")))
            except (ValueError, KeyError, OSError) as error:
                why = "unreadable: %s" % error
        if why:
            differ += 1
            print("DIFFERS %s: %s" % (name, why))
    both = len(pams & pngs)
    print("%d pictures compared: %s" % (both, "all equal" if not differ else
                                         "%d differ" % differ))
    return 1 if differ or not both else 0


if __name__ == "__main__":
    sys.exit(main())
