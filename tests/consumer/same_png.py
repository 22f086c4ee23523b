#!/usr/bin/python3
"""Whether two PNG files, or two folders of them, hold the same picture the same way: every chunk
but the image data the same byte for byte (the header, the palette, transparency, gamma, text),
and the image data the same pixels once inflated and unfiltered. How the rows were filtered and
deflated may differ (the Linux tool deflates with libdeflate, the Windows tool with zlib). Exit
status 0 when they do; else 1, naming what differs."""

import struct
import sys
import zlib

from PIL import Image

from same_files import compare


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


def main():
    compare(sys.argv[1], sys.argv[2], same)


if __name__ == "__main__":
    main()
