#!/usr/bin/python3
"""Writes the compatibility matrix: TGA files that combine the features other readers take
differently, so that every rule is measured on files where it meets the others.

    make_matrix.py OUT_DIR [CORPUS_DIR]

Every readable image type and depth is written in the four origins, raw and run-length (packets
inside rows, runs and raw packets across rows, a packet past the picture); then alpha bits and
attribute types against each other, colour maps of every entry size (first index 0 and above,
indices beyond the map), footers and extension areas valid and damaged, sizes 0 and 1, data that
ends inside or between packets, and pixel data that runs into the footer. The corpus files are
copied in under their folder's name, so that one reader run covers them too.

A file that tgahost refuses can carry what it means beside it (NAME.meant: "W H\\n" and RGBA
rows, top row first), for the readers that read it as meant.
"""

import os
import shutil
import struct
import sys

W, H = 6, 4

# The pixels in the order they are stored, row by row: runs at the rows' ends that go on into
# the next row, and no two pixels alike elsewhere, so that a mirrored, flipped or shifted
# picture shows.
STORED = [0, 0, 0, 1, 2, 3,
          3, 3, 4, 5, 6, 7,
          7, 8, 9, 10, 11, 11,
          11, 12, 13, 14, 15, 15]
# Colour i as (r, g, b, a): distinct in 5 bits per channel too, alpha of every kind.
COLOURS = [(r, g, b, a) for r, g, b, a in (
    (248, 16, 40, 255), (16, 200, 64, 128), (40, 72, 232, 64), (232, 232, 24, 0),
    (136, 24, 168, 255), (24, 168, 176, 200), (200, 120, 32, 32), (96, 96, 96, 255),
    (248, 248, 248, 160), (8, 8, 8, 255), (176, 56, 96, 96), (64, 136, 24, 255),
    (120, 16, 216, 16), (216, 160, 136, 255), (32, 64, 128, 224), (160, 200, 248, 255))]


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def header(image_type, width, height, depth, descriptor, map_type=0, map_first=0, map_length=0,
           map_bits=0, id_length=0):
    return (bytes([id_length, map_type, image_type]) + u16(map_first) + u16(map_length) +
            bytes([map_bits]) + u16(0) + u16(0) + u16(width) + u16(height) +
            bytes([depth, descriptor]))


def grey(c):
    r, g, b, _ = c
    return (r * 30 + g * 59 + b * 11) // 100


def five(v):
    return v >> 3


def pixel_bytes(c, depth, kind, bit15=1, premultiply=False):
    """One pixel (r, g, b, a) as stored. kind: 'rgb', 'grey' or 'index' (c is then an int)."""
    if kind == "index":
        return bytes([c & 0xFF]) if depth == 8 else u16(c)
    r, g, b, a = c
    if premultiply:
        r, g, b = (r * a + 127) // 255, (g * a + 127) // 255, (b * a + 127) // 255
    if kind == "grey":
        return bytes([grey(c)]) if depth == 8 else bytes([grey(c), a])
    if depth in (15, 16):
        return u16((bit15 << 15) | (five(r) << 10) | (five(g) << 5) | five(b))
    if depth == 24:
        return bytes([b, g, r])
    return bytes([b, g, r, a])


def encode(units, policy, width):
    """The pixel data of `units` (each pixel's bytes, in stored order) under a packet policy:
    'raw' (not run-length), 'rows' (packets end at row ends), 'cross' (runs and raw packets
    as they fall, across rows), 'rawcross' (raw packets of 4 pixels only), 'past' (as 'rows',
    the last packet declaring two pixels more), and the offsets where packets start."""
    if policy == "raw":
        return b"".join(units), []
    out, starts = bytearray(), []

    def packets(seq):
        i = 0
        while i < len(seq):
            j = i
            while j + 1 < len(seq) and seq[j + 1] == seq[i] and j - i < 127:
                j += 1
            if j > i:
                yield True, seq[i:j + 1]
                i = j + 1
                continue
            j = i
            while j + 1 < len(seq) and j - i < 127 and not (
                    j + 2 < len(seq) and seq[j + 1] == seq[j + 2]):
                j += 1
            yield False, seq[i:j + 1]
            i = j + 1

    groups = []
    if policy in ("rows", "past"):
        for y in range(0, len(units), width):
            groups.extend(packets(units[y:y + width]))
    elif policy == "cross":
        groups.extend(packets(units))
    elif policy == "rawcross":
        groups.extend((False, units[i:i + 4]) for i in range(0, len(units), 4))
    for n, (is_run, seq) in enumerate(groups):
        starts.append(len(out))
        count = len(seq) - 1
        if policy == "past" and n == len(groups) - 1:
            if is_run:
                count += 2
            else:
                is_run, seq, count = True, seq[-1:], 2
        out.append((0x80 if is_run else 0) | count)
        out += seq[0] if is_run else b"".join(seq)
    return bytes(out), starts


def extension(attribute, size=495, area_bytes=495):
    e = bytearray(495)
    e[0:2] = u16(size)
    e[494] = attribute
    return bytes(e[:area_bytes])


def footer(extension_offset=0, developer_offset=0):
    return u32(extension_offset) + u32(developer_offset) + b"TRUEVISION-XFILE.\0"


class Matrix:
    def __init__(self, out):
        self.out = out
        self.names = set()

    def write(self, name, data, meant=None):
        assert name not in self.names, name
        self.names.add(name)
        with open(os.path.join(self.out, name + ".tga"), "wb") as f:
            f.write(data)
        if meant is not None:
            width, height, rgba = meant
            with open(os.path.join(self.out, name + ".meant"), "wb") as f:
                f.write(b"%d %d\n" % (width, height) + rgba)

    def image(self, name, image_type, depth, descriptor, kind, policy="raw", colours=COLOURS,
              map_bits=0, map_first=0, map_length=None, index_shift=0, bit15=None,
              premultiply=False, attribute=None, ext_size=495, ext_bytes=495, ext_at=None,
              dev_at=0, with_footer=None, truncate=None, map_present=None, width=W, height=H,
              stored=STORED, into_footer=0, meant=None):
        """One file; see the callers for what each argument varies."""
        indexed = kind == "index"
        if bit15 is None:
            bit15 = lambda i: 0 if COLOURS[i][3] < 128 else 1
        units = []
        for k, i in enumerate(stored[:width * height] if width * height <= len(stored)
                              else (stored * (width * height // len(stored) + 1))[:width * height]):
            value = i + map_first + index_shift if indexed else colours[i]
            units.append(pixel_bytes(value, depth, kind, bit15(i), premultiply))
        data, starts = encode(units, policy, width or 1)
        if image_type >= 9 and policy == "raw":
            raise ValueError(name)
        colour_map = b""
        has_map = indexed if map_present is None else map_present
        if has_map:
            length = len(COLOURS) if map_length is None else map_length
            bits = map_bits
            for c in COLOURS[:length]:
                colour_map += pixel_bytes(c, bits, "rgb", 0 if c[3] < 128 else 1)
        else:
            length, bits = 0, 0
        head = header(image_type, width, height, depth, descriptor, 1 if has_map else 0,
                      map_first if has_map else 0, length, bits)
        body = head + colour_map
        pixels_at = len(body)
        if truncate == "inside":
            data = data[:starts[len(starts) // 2] + 2] if starts else data[:len(data) // 2 + 1]
        elif truncate == "between":
            data = data[:starts[len(starts) // 2]]
        elif truncate == "row":
            data = data[:len(data) // 2]
        if into_footer:
            data = data[:-into_footer]
        body += data
        tail = b""
        if attribute is not None or ext_at is not None:
            area = extension(attribute or 0, ext_size, ext_bytes)
            offset = len(body) if ext_at is None else ext_at(len(body), pixels_at)
            tail = area + footer(offset, dev_at)
        elif with_footer or dev_at:
            tail = footer(0, dev_at)
        self.write(name, body + tail, meant)


ORIGINS = {"bl": 0x00, "br": 0x10, "tl": 0x20, "tr": 0x30}

# name, image type (raw), depth, alpha bits, kind, extra arguments
LAYOUTS = [
    ("rgb15", 2, 15, 0, "rgb", {}),
    ("rgb15a1", 2, 15, 1, "rgb", {}),
    ("rgb16", 2, 16, 0, "rgb", {}),
    ("rgb16a1", 2, 16, 1, "rgb", {}),
    ("rgb16a8", 2, 16, 8, "rgb", {}),
    ("rgb24", 2, 24, 0, "rgb", {}),
    ("rgb24a8", 2, 24, 8, "rgb", {}),
    ("rgb32a8", 2, 32, 8, "rgb", {}),
    ("rgb32a0", 2, 32, 0, "rgb", {}),
    ("grey8", 3, 8, 0, "grey", {}),
    ("grey8a8", 3, 8, 8, "grey", {}),
    ("grey16a8", 3, 16, 8, "grey", {}),
    ("grey16a0", 3, 16, 0, "grey", {}),
    ("map15", 1, 8, 0, "index", {"map_bits": 15}),
    ("map16", 1, 8, 0, "index", {"map_bits": 16}),
    ("map24", 1, 8, 0, "index", {"map_bits": 24}),
    ("map32", 1, 8, 8, "index", {"map_bits": 32}),
    ("map32a0", 1, 8, 0, "index", {"map_bits": 32}),
]


def main():
    out = sys.argv[1]
    corpus = sys.argv[2] if len(sys.argv) > 2 else None
    os.makedirs(out, exist_ok=True)
    m = Matrix(out)

    # Every layout x origin x packing.
    for name, image_type, depth, alpha_bits, kind, extra in LAYOUTS:
        for origin, bits in ORIGINS.items():
            for policy in ("raw", "rows", "cross", "rawcross"):
                t = image_type + (8 if policy != "raw" else 0)
                m.image("%s-%s-%s" % (name, origin, policy), t, depth, bits | alpha_bits, kind,
                        policy, **extra)
    # A packet past the picture, in each kind of pixel.
    for name, image_type, depth, alpha_bits, kind, extra in LAYOUTS[::3]:
        for origin in ("bl", "tl"):
            m.image("%s-%s-past" % (name, origin), image_type + 8, depth,
                    ORIGINS[origin] | alpha_bits, kind, "past", **extra)

    # Alpha bits against attribute types, raw and run-length, in the three kinds that carry alpha.
    for name, depth, kind, image_type, alpha_choices in (
            ("rgb32", 32, "rgb", 2, (8, 0)), ("rgb16", 16, "rgb", 2, (1, 0)),
            ("grey16", 16, "grey", 3, (8, 0)), ("rgb24", 24, "rgb", 2, (8, 0))):
        for alpha_bits in alpha_choices:
            for attribute in (0, 1, 2, 3, 4):
                for policy in ("raw", "rows"):
                    t = image_type + (8 if policy != "raw" else 0)
                    m.image("%s-a%d-attr%d-%s" % (name, alpha_bits, attribute, policy), t, depth,
                            0x20 | alpha_bits, kind, policy, attribute=attribute,
                            premultiply=attribute == 4 and depth == 32)
    # Bit 15 set everywhere, clear everywhere, with and without the bit declared.
    for bit15_name, rule in (("set", lambda i: 1), ("clear", lambda i: 0)):
        for alpha_bits in (0, 1):
            for attribute in (None, 3):
                m.image("rgb16-bit15%s-a%d%s" % (bit15_name, alpha_bits,
                                                 "" if attribute is None else "-attr3"),
                        2, 16, 0x20 | alpha_bits, "rgb", bit15=rule, attribute=attribute)
    # 32-bit files whose fourth bytes are all 255, or all 0.
    for alpha_name, a in (("opaque", 255), ("zero", 0)):
        colours = [(r, g, b, a) for r, g, b, _ in COLOURS]
        for alpha_bits in (8, 0):
            m.image("rgb32-%s-a%d" % (alpha_name, alpha_bits), 2, 32, 0x20 | alpha_bits, "rgb",
                    colours=colours)

    # Colour maps: first index above 0, indices beyond the map, 16-bit indices, a map that a
    # true-colour file carries.
    for bits in (15, 16, 24, 32):
        ab = 8 if bits == 32 else 0
        for policy in ("raw", "rows"):
            t = 1 if policy == "raw" else 9
            m.image("map%d-first5-%s" % (bits, policy), t, 8, 0x20 | ab, "index", policy,
                    map_bits=bits, map_first=5)
            m.image("map%d-beyond-%s" % (bits, policy), t, 8, 0x20 | ab, "index", policy,
                    map_bits=bits, map_length=12)
            m.image("map%d-first5-beyond-%s" % (bits, policy), t, 8, 0x20 | ab, "index", policy,
                    map_bits=bits, map_first=5, map_length=12)
    for origin in ("bl", "tl"):
        meant = picture(ORIGINS[origin])
        m.image("map24-index16-%s" % origin, 1, 16, ORIGINS[origin], "index", map_bits=24,
                meant=meant)
    for name, depth, ab in (("rgb24", 24, 0), ("rgb32", 32, 8), ("rgb16", 16, 1)):
        for policy in ("raw", "rows"):
            t = 2 if policy == "raw" else 10
            m.image("%s-carries-map-%s" % (name, policy), t, depth, 0x20 | ab, "rgb", policy,
                    map_present=True, map_bits=24)

    # Footers and extension areas: none, valid, and each field damaged.
    for name, depth, ab, image_type, kind in (("rgb32", 32, 8, 2, "rgb"),
                                              ("rgb24", 24, 0, 10, "rgb"),
                                              ("grey16", 16, 8, 3, "grey")):
        policy = "rows" if image_type >= 9 else "raw"
        base = dict(image_type=image_type, depth=depth, descriptor=0x20 | ab, kind=kind,
                    policy=policy)
        m.image(name + "-footer-only", with_footer=True, **base)
        m.image(name + "-ext-valid", attribute=3 if ab else 0, **base)
        m.image(name + "-ext-size0", attribute=3 if ab else 0, ext_size=0, **base)
        m.image(name + "-ext-size100", attribute=3 if ab else 0, ext_size=100, **base)
        m.image(name + "-ext-494", attribute=3 if ab else 0, ext_size=494, ext_bytes=494, **base)
        m.image(name + "-ext-past-end", ext_at=lambda end, px: end + 4096, **base)
        m.image(name + "-ext-in-pixels", ext_at=lambda end, px: px + 2, **base)
        m.image(name + "-dev-16mib", attribute=3 if ab else 0, dev_at=16 << 20, **base)
        m.image(name + "-dev-only-16mib", dev_at=16 << 20, **base)

    # Sizes 0 and 1.
    for name, depth, ab, image_type, kind in (("rgb24", 24, 0, 2, "rgb"), ("rgb32", 32, 8, 2, "rgb"),
                                              ("rgb24", 24, 0, 10, "rgb")):
        policy = "rows" if image_type >= 9 else "raw"
        for width, height in ((0, 4), (6, 0), (1, 1), (1, 4), (6, 1)):
            m.image("%s-%s-%dx%d" % (name, policy, width, height), image_type, depth, 0x20 | ab,
                    kind, policy, width=width, height=height)

    # Data that ends early: inside a packet, between packets, inside a raw row; and pixel data
    # whose last bytes are the footer's first.
    for name, depth, ab, kind, image_type in (("rgb24", 24, 0, "rgb", 2), ("rgb32", 32, 8, "rgb", 2),
                                              ("grey8", 8, 0, "grey", 3), ("map24", 8, 0, "index", 1)):
        extra = {"map_bits": 24} if kind == "index" else {}
        for origin in ("bl", "tl"):
            d = ORIGINS[origin] | ab
            m.image("%s-%s-cut-row" % (name, origin), image_type, depth, d, kind, "raw",
                    truncate="row", **extra)
            for where in ("inside", "between"):
                m.image("%s-%s-cut-%s" % (name, origin, where), image_type + 8, depth, d, kind,
                        "rows", truncate=where, **extra)
            for overlap in sorted({1, max(2, depth // 8)}):
                m.image("%s-%s-into-footer%d" % (name, origin, overlap), image_type, depth, d,
                        kind, "raw", with_footer=True, into_footer=overlap, **extra)
                m.image("%s-%s-rle-into-footer%d" % (name, origin, overlap), image_type + 8,
                        depth, d, kind, "rows", with_footer=True, into_footer=overlap, **extra)
    # Two rows of two grey pixels in two raw packets, the last pixel being the footer's first
    # byte (a file other projects' tests hold as valid).
    m.write("cross-scan-line", header(11, 2, 2, 8, 0) + bytes([2, 255, 255, 0, 0]) +
            footer())
    # A header and nothing more.
    m.write("header-only-24", header(2, W, H, 24, 0x20))
    m.write("header-only-128", header(2, 128, 128, 24, 0))

    if corpus:
        for root, _, files in os.walk(corpus):
            for f in sorted(files):
                if f.lower().endswith(".tga"):
                    rel = os.path.relpath(os.path.join(root, f), corpus)
                    dest = "corpus-" + rel[:-4].replace(os.sep, "-")
                    assert dest not in m.names
                    m.names.add(dest)
                    shutil.copyfile(os.path.join(root, f), os.path.join(out, dest + ".tga"))
    print("%d files in %s" % (len(m.names), out))


def picture(descriptor):
    """The picture STORED means in 24 bits, as (width, height, RGBA top row first)."""
    rows = [STORED[y * W:(y + 1) * W] for y in range(H)]
    if descriptor & 0x10:
        rows = [r[::-1] for r in rows]
    if not descriptor & 0x20:
        rows = rows[::-1]
    rgba = b"".join(bytes(COLOURS[i][:3]) + b"\xff" for r in rows for i in r)
    return W, H, rgba


if __name__ == "__main__":
    main()
