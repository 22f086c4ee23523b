#!/usr/bin/python3
"""Whether two TGA files, or two folders of them, hold the same bytes but for the moment each was
written: the date and time field of a TGA 2.0 extension area (12 bytes) is left out. Exit status 0
when they do; else 1, naming what differs."""

import os
import struct
import sys


def undated(path):
    data = bytearray(open(path, "rb").read())
    if len(data) >= 26 and data[-18:] == b"TRUEVISION-XFILE.\0":
        area = struct.unpack_from("<I", data, len(data) - 26)[0]
        if area and area + 379 <= len(data):
            data[area + 367:area + 379] = bytes(12)  # after the size, author and comments
    return bytes(data)


def files(root):
    if os.path.isfile(root):
        return [""]
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def main():
    left, right = sys.argv[1:3]
    names, other = files(left), files(right)
    if names != other:
        sys.exit("not the same files: %s" % sorted(set(names) ^ set(other))[:10])
    differ = [n for n in names
              if undated(os.path.join(left, n) if n else left) != undated(os.path.join(right, n) if n else right)]
    if differ:
        sys.exit("differ: %s" % (differ[:10] if differ != [""] else [left, right]))


if __name__ == "__main__":
    main()
