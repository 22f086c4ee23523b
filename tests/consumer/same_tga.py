#!/usr/bin/python3
"""Whether two TGA files, or two folders of them, hold the same bytes but for the moment each was
written: the date and time field of a TGA 2.0 extension area (12 bytes) is left out. Exit status 0
when they do; else 1, naming what differs."""

import struct
import sys

from same_files import compare


def undated(path):
    data = bytearray(open(path, "rb").read())
    if len(data) >= 26 and data[-18:] == b"TRUEVISION-XFILE.\0":
        area = struct.unpack_from("<I", data, len(data) - 26)[0]
        if area and area + 379 <= len(data):
            data[area + 367:area + 379] = bytes(12)  # after the size, author and comments
    return bytes(data)


def main():
    compare(sys.argv[1], sys.argv[2], lambda a, b: undated(a) == undated(b))


if __name__ == "__main__":
    main()
