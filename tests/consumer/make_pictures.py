#!/usr/bin/python3
"""Writes a set of TGA files of every kind the filter reads into a folder: raw and run-length,
true colour at 15, 16, 24 and 32 bits, grey, colour-mapped with 15, 16, 24 and 32-bit entries,
both row orders, an image ID, a colour map that starts past entry 0, runs across row ends, and
files cut short. The pixels are a fixed mix of flat stretches (runs) and noise (literals), the
same on every run, so two builds given these files must report the same rows and save the same
bytes.

usage: make_pictures.py FOLDER
"""
import os
import struct
import sys


def pixels(width, height, size, seed):
    """Rows of `size`-byte pixels: runs of one value and stretches of noise."""
    state = seed
    out = []
    for y in range(height):
        row = bytearray()
        x = 0
        while x < width:
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            length = 1 + (state >> 8) % 9
            flat = (state >> 4) & 1
            value = [(state >> (8 + 3 * k)) & 0xFF for k in range(size)]
            for _ in range(min(length, width - x)):
                if not flat:
                    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                    value = [(state >> (7 + 5 * k)) & 0xFF for k in range(size)]
                row += bytes(value)
                x += 1
        out.append(bytes(row))
    return out


def rle(data, size, across_rows=True, rows=None):
    """TGA run-length packets for a byte string of `size`-byte pixels."""
    chunks = [data] if across_rows else rows
    out = bytearray()
    for chunk in chunks:
        px = [chunk[i:i + size] for i in range(0, len(chunk), size)]
        i = 0
        while i < len(px):
            run = 1
            while i + run < len(px) and run < 128 and px[i + run] == px[i]:
                run += 1
            if run > 1:
                out += bytes([0x80 | (run - 1)]) + px[i]
                i += run
                continue
            lit = 1
            while (i + lit < len(px) and lit < 128 and
                   (i + lit + 1 >= len(px) or px[i + lit] != px[i + lit + 1])):
                lit += 1
            out += bytes([lit - 1]) + b"".join(px[i:i + lit])
            i += lit
    return bytes(out)


def tga(image_type, width, height, depth, rows, descriptor=0, cmap=None, first_entry=0,
        ident=b"", across_rows=False):
    entry_size = cmap[1] if cmap else 0
    entries = cmap[0] if cmap else b""
    count = len(entries) // ((entry_size + 7) // 8) if cmap else 0
    header = struct.pack("<BBBHHBHHHHBB", len(ident), 1 if cmap else 0, image_type, first_entry,
                         count, entry_size, 0, 0, width, height, depth, descriptor)
    size = (depth + 7) // 8
    data = b"".join(rows)
    body = rle(data, size, across_rows, rows) if image_type > 8 else data
    return header + ident + entries + body


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    w, h = 37, 23
    files = {}
    for depth, alpha in ((15, 0), (16, 1), (24, 0), (32, 8)):
        size = (depth + 7) // 8
        rows = pixels(w, h, size, depth)
        for order, descriptor in (("bottom", alpha), ("top", alpha | 0x20)):
            files["true%d-raw-%s" % (depth, order)] = tga(2, w, h, depth, rows, descriptor)
            files["true%d-rle-%s" % (depth, order)] = tga(10, w, h, depth, rows, descriptor)
    grey = pixels(w, h, 1, 7)
    files["grey8-raw"] = tga(3, w, h, 8, grey)
    files["grey8-rle-top"] = tga(11, w, h, 8, grey, 0x20)
    files["true8-raw"] = tga(2, w, h, 8, grey)
    for entry_bits in (15, 16, 24, 32):
        entry = (entry_bits + 7) // 8
        colours = 40
        cmap = (bytes((i * 37 + k * 11) & 0xFF for i in range(colours) for k in range(entry)),
                entry_bits)
        idx = [bytes(b % colours for b in row) for row in pixels(w, h, 1, entry_bits + 3)]
        files["cmap%d-raw" % entry_bits] = tga(1, w, h, 8, idx, 0, cmap)
        files["cmap%d-rle-top" % entry_bits] = tga(9, w, h, 8, idx, 0x20, cmap)
    # Entries counted from 5; an image ID; packets that run across row ends.
    cmap = (bytes(range(60)) * 3, 24)
    idx = [bytes(5 + b % 50 for b in row) for row in pixels(w, h, 1, 99)]
    files["cmap24-first5-id"] = tga(1, w, h, 8, idx, 0, (cmap[0][:150], 24), 5, b"made by a test")
    files["true24-rle-across-rows"] = tga(10, w, h, 24, pixels(w, h, 3, 5), 0, across_rows=True)
    files["true24-wide-runs"] = tga(10, 300, 4, 24, [bytes(900)] * 4)
    files["true24-one-pixel"] = tga(2, 1, 1, 24, [b"\x01\x02\x03"])
    # Cut short: a raw file inside its last rows, a run-length file inside its packets.
    whole = tga(2, w, h, 24, pixels(w, h, 3, 11))
    files["true24-raw-cut"] = whole[:len(whole) - 3 * w * 2 - 5]
    whole = tga(10, w, h, 24, pixels(w, h, 3, 12))
    files["true24-rle-cut"] = whole[:len(whole) // 2]
    files["not-a-tga"] = b"\x89PNG\r\n\x1a\n" + bytes(40)
    for name, data in sorted(files.items()):
        with open(os.path.join(folder, name + ".tga"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
