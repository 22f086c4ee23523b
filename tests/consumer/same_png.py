#!/usr/bin/python3
"""Whether two PNG files, or two folders of them, hold the same picture the same way: every chunk
but the image data the same byte for byte (the header, the palette, transparency, gamma, text),
and the image data the same pixels once inflated and unfiltered. How the rows were filtered and
deflated may differ (the Linux tool deflates with libdeflate, the Windows tool with zlib). Exit
status 0 when they do; else 1, naming what differs."""

import os
import struct
import sys
import zlib

from PIL import Image


def chunks(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    found, at = [], 8
    while at + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        if kind != b"IDAT":
            found.append((kind, data[at + 8:at + 8 + length]))
        at += 12 + length
    return found


def pixels(path):
    with Image.open(path) as image:
        return image.mode, image.size, image.tobytes()


def same(left, right):
    described = chunks(left)
    if described is None or described != chunks(right):
        return False
    try:
        return pixels(left) == pixels(right)
    except (OSError, zlib.error):
        return False


def files(root):
    if os.path.isfile(root):
        return [""]
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def main():
    left, right = sys.argv[1:3]
    for path in (left, right):
        if not os.path.exists(path):
            sys.exit("no %s" % path)
    names, other = files(left), files(right)
    if names != other:
        sys.exit("not the same files: %s" % sorted(set(names) ^ set(other))[:10])
    differ = [n for n in names
              if not same(os.path.join(left, n) if n else left, os.path.join(right, n) if n else right)]
    if differ:
        sys.exit("differ: %s" % (differ[:10] if differ != [""] else [left, right]))


if __name__ == "__main__":
    main()
