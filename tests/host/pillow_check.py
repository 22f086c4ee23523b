#!/usr/bin/python3
"""Compares tgahost with Pillow, an independent TGA reader.

1. Every corpus file: `tgahost decode --rgba` against Pillow's decode of the same file.
2. Every file `tgahost encode` (from PNGs made here) and `tgahost convert` (from the corpus)
   writes, at each depth, raw and run-length, TGA 2.0 footer included: Pillow must read it back
   to the pixels that `tgahost decode` gives, and, at 24 and 32 bits, to the source's pixels; at
   16 bits tgahost must read the source's alpha back as one bit.
3. The image ID that `encode --id` writes and `convert` keeps, as Pillow reads it.

Where the two readers are known to differ the comparison is narrowed, and the reason printed:
  - 5-bit channels (16-bit pixels, 15/16-bit colour maps): each reader widens them its own way
    (Pillow v*255/31 rounded down, tgahost (v<<3)|(v>>2)), so the top 5 bits are compared;
  - 16-bit pixels with a declared attribute bit: tgahost shows it as alpha, Pillow drops it, so
    only colour is compared;
  - a TGA 2.0 extension area whose attribute type says the alpha is not alpha (0, 1, 2):
    tgahost shows the picture opaque, Pillow shows the alpha bytes, so only colour is compared;
  - 15-bit colour-map entries: Pillow reads no palette from them (and, for true-colour files,
    does not skip them), so the file is skipped;
  - files Pillow refuses (32-bit run-length files whose packets span rows, which Pillow 9.4
    reports as a buffer overrun): skipped, with Pillow's message.
tests/host/peer_check.py compares the corpus decodes with ImageMagick as well.
Exit status 0 when every comparison that was made agreed.
"""

import argparse
import os
import subprocess
import sys
import tempfile

from PIL import Image


class Checker:
    def __init__(self, tgahost, work):
        self.tgahost = tgahost
        self.work = work
        self.failures = 0
        self.compared = 0
        self.skipped = 0
        self.counter = 0

    def run(self, *args):
        return subprocess.run([self.tgahost, *args], capture_output=True, text=True)

    def temp(self, suffix):
        self.counter += 1
        return os.path.join(self.work, "f%d%s" % (self.counter, suffix))

    def ours(self, tga):
        """tgahost's decode as RGBA, or (None, message)."""
        png = self.temp(".png")
        result = self.run("decode", tga, png, "--rgba")
        if result.returncode != 0:
            return None, result.stderr.strip()
        with Image.open(png) as im:
            return im.convert("RGBA"), ""

    def report(self, ok, name, how):
        if ok:
            self.compared += 1
            print("ok       %s: %s" % (name, how))
        else:
            self.failures += 1
            print("FAILED   %s: %s" % (name, how))

    def skip(self, name, why):
        self.skipped += 1
        print("skipped  %s: %s" % (name, why))


def pillow_rgba(path):
    with Image.open(path) as im:
        im.load()
        return im.convert("RGBA"), ""


def header(path):
    with open(path, "rb") as f:
        return f.read(18)


def attribute_type(path):
    """The TGA 2.0 extension area's attribute type, or None without a well-formed one."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 18 + 26 or data[-18:] != b"TRUEVISION-XFILE.\0":
        return None
    offset = int.from_bytes(data[-26:-22], "little")
    if offset == 0 or offset + 495 > len(data) - 26:
        return None
    if int.from_bytes(data[offset:offset + 2], "little") != 495:
        return None
    return data[offset + 494]


def differences(a, b, five_bit=False, colour_only=False):
    """Number of pixels that differ, and the first one."""
    if a.size != b.size:
        return 1, "sizes %s and %s" % (a.size, b.size)
    count, first = 0, ""
    width = a.size[0]
    for i, (p, q) in enumerate(zip(a.getdata(), b.getdata())):
        if colour_only:
            p, q = p[:3], q[:3]
        if five_bit:
            p = tuple(c >> 3 for c in p[:3]) + tuple(p[3:])
            q = tuple(c >> 3 for c in q[:3]) + tuple(q[3:])
        if p != q:
            if not count:
                first = "first at (%d, %d): %s against %s" % (i % width, i // width, p, q)
            count += 1
    return count, first


def compare(checker, name, ours, theirs, five_bit=False, colour_only=False, what="same pixels"):
    count, first = differences(ours, theirs, five_bit, colour_only)
    if count:
        checker.report(False, name, "%d pixels differ, %s" % (count, first))
    else:
        checker.report(True, name, what)


def corpus_decodes(checker, corpus):
    files = []
    for root, _, names in os.walk(corpus):
        files += [os.path.join(root, n) for n in names if n.lower().endswith(".tga")]
    for path in sorted(files):
        name = os.path.relpath(path, corpus)
        h = header(path)
        if len(h) < 18:
            h = h + bytes(18 - len(h))
        image_type, map_type, entry_size = h[2], h[1], h[7]
        depth, descriptor = h[16], h[17]
        ours, our_error = checker.ours(path)
        try:
            theirs, their_error = pillow_rgba(path)
        except Exception as e:  # Pillow refuses the file
            theirs, their_error = None, str(e)
        if ours is None and theirs is None:
            reason = our_error.replace("tgahost: decode: %s: " % path, "")
            checker.report(True, name, "both refuse; tgahost: %s; Pillow: %s"
                           % (reason, their_error))
            continue
        if theirs is None:
            checker.skip(name, "Pillow cannot read it: %s" % their_error)
            continue
        if ours is None:
            checker.report(False, name, "Pillow reads it, tgahost says: %s" % our_error)
            continue
        if map_type == 1 and entry_size == 15:
            checker.skip(name, "Pillow ignores 15-bit colour-map entries")
            continue
        notes = []
        five_bit = (image_type in (2, 10) and depth in (15, 16)) or (
            image_type in (1, 9) and entry_size in (15, 16))
        colour_only = image_type in (2, 10) and depth == 16 and (descriptor & 0x0F) != 0
        if five_bit:
            notes.append("5-bit channels compared")
        if colour_only:
            notes.append("colour only: Pillow drops the attribute bit")
        attribute = attribute_type(path)
        if attribute is not None and attribute <= 2:
            colour_only = True
            notes.append("colour only: TGA 2.0 attribute type %d, Pillow shows the alpha bytes"
                         % attribute)
        compare(checker, name, ours, theirs, five_bit, colour_only,
                "same pixels" + (" (%s)" % ", ".join(notes) if notes else ""))


def made_pngs(work):
    """Small pictures of each kind: grey, grey+alpha, few and many colours, colour+alpha."""
    w, h = 45, 23
    pictures = {}
    grey = Image.new("L", (w, h))
    grey.putdata([(x * 5 + y * 3) % 256 for y in range(h) for x in range(w)])
    pictures["grey"] = grey
    la = Image.new("LA", (w, h))
    la.putdata([((x * 5) % 256, 255 if x < 6 else y * 11) for y in range(h) for x in range(w)])
    pictures["grey-alpha"] = la
    flat = Image.new("RGB", (w, h))
    colours = [(200, 30, 40), (250, 210, 0), (30, 140, 30), (20, 100, 250), (255, 255, 255)]
    flat.putdata([colours[(x // 9 + y // 5) % 5] for y in range(h) for x in range(w)])
    pictures["colour-flat"] = flat
    smooth = Image.new("RGB", (w, h))
    smooth.putdata([(x * 5, y * 11, (x * y) % 256) for y in range(h) for x in range(w)])
    pictures["colour-smooth"] = smooth
    rgba = Image.new("RGBA", (w, h))
    rgba.putdata([(x * 5, 90, y * 11, (x * 7 + y * 3) % 256) for y in range(h) for x in range(w)])
    pictures["colour-alpha"] = rgba
    paths = {}
    for name, im in pictures.items():
        paths[name] = os.path.join(work, name + ".png")
        im.save(paths[name])
    return paths


def footer_of(path):
    """The TGA 2.0 footer's extension area and developer directory offsets, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 18 + 26 or data[-18:] != b"TRUEVISION-XFILE.\0":
        return None
    return int.from_bytes(data[-26:-22], "little"), int.from_bytes(data[-22:-18], "little")


def one_bit_alpha(picture):
    """The picture with its alpha as a 16-bit TGA holds it: opaque from 128 up."""
    r, g, b, a = picture.split()
    return Image.merge("RGBA", (r, g, b, a.point(lambda v: 255 if v >= 128 else 0)))


def check_written(checker, name, written, source, depth):
    """Pillow against tgahost on a file tgahost wrote; at 24 and 32 bits also the source.

    What tgahost writes is a TGA 2.0 file, footer included, which Pillow must read all the same.
    Pillow drops a 16-bit file's alpha bit and shows fourth bytes whose attribute type says
    they are data, so there colour alone is compared with Pillow; tgahost's own read of a 16-bit
    file must show the source's alpha as one bit."""
    try:
        theirs, _ = pillow_rgba(written)
    except Exception as e:
        checker.report(False, name, "Pillow cannot read what tgahost wrote: %s" % e)
        return
    ours, error = checker.ours(written)
    if ours is None:
        checker.report(False, name, "tgahost cannot read what it wrote: %s" % error)
        return
    if footer_of(written) is None:
        checker.report(False, name, "no TGA 2.0 footer")
        return
    alpha_bit = depth == 16 and header(written)[17] & 15 == 1
    kept_data = attribute_type(written) == 2
    count, first = differences(ours, theirs, five_bit=depth == 16,
                               colour_only=alpha_bit or kept_data)
    if count:
        checker.report(False, name, "Pillow and tgahost differ: %d pixels, %s" % (count, first))
        return
    if source is not None and depth == 16 and alpha_bit:
        count, first = differences(ours, one_bit_alpha(source), five_bit=True)
        if count:
            checker.report(False, name, "the alpha bit differs from the source's alpha: %d "
                           "pixels, %s" % (count, first))
            return
    if source is not None and depth in (24, 32):
        expected = source if depth == 32 else Image.merge(
            "RGBA", source.split()[:3] + (Image.new("L", source.size, 255),))
        count, first = differences(theirs, expected, colour_only=kept_data)
        if count:
            checker.report(False, name, "Pillow's read differs from the source: %d pixels, %s"
                           % (count, first))
            return
    checker.report(True, name, "Pillow reads it as tgahost does" +
                   (" and as the source" if source is not None and depth in (24, 32) else "") +
                   (" (colour; the alpha bit as the source's alpha)" if alpha_bit else "") +
                   (" (colour; the fourth bytes are data)" if kept_data else ""))


def image_ids(checker, corpus, work):
    """The image ID tgahost writes (--id) and keeps (convert), as Pillow reads it."""
    cases = []
    png = made_pngs(work)["colour-alpha"]
    for depth in (16, 32):
        out = checker.temp(".tga")
        cases.append(("encode --id at %d bits" % depth,
                      ["encode", png, out, "--depth", str(depth), "--id", "from pillow_check"],
                      out, b"from pillow_check"))
    utc32 = os.path.join(corpus, "image-rs", "testsuite", "utc32.tga")
    if os.path.exists(utc32):
        out = checker.temp(".tga")
        with Image.open(utc32) as im:
            kept = im.info.get("id_section")
        cases.append(("convert utc32.tga keeps its ID", ["convert", utc32, out, "--rle"], out, kept))
    for name, args, out, expected in cases:
        result = checker.run(*args)
        if result.returncode != 0:
            checker.report(False, name, result.stderr.strip())
            continue
        with Image.open(out) as im:
            got = im.info.get("id_section")
        checker.report(got == expected and footer_of(out) is not None, name,
                       "Pillow reads the ID %r%s" % (got, "" if got == expected else
                                                     ", not %r" % expected))


def round_trips(checker, corpus, work):
    sources = [(n, p, "encode") for n, p in sorted(made_pngs(work).items())]
    pillow_dir = os.path.join(corpus, "pillow")
    if os.path.isdir(pillow_dir):
        sources += [(n, os.path.join(pillow_dir, n), "convert")
                    for n in sorted(os.listdir(pillow_dir)) if n.endswith("_raw.tga")]
    testsuite = os.path.join(corpus, "image-rs", "testsuite")
    if os.path.isdir(testsuite):
        sources += [(n, os.path.join(testsuite, n), "convert")
                    for n in ("utc16.tga", "utc24.tga", "utc32.tga", "ucm8.tga", "cbw8.tga")
                    if os.path.exists(os.path.join(testsuite, n))]
    for name, path, command in sources:
        if command == "encode":
            with Image.open(path) as im:
                source = im.convert("RGBA")
        else:
            source, error = checker.ours(path)
            if source is None:
                checker.report(False, name, "tgahost cannot read the source: %s" % error)
                continue
        for depth in (8, 16, 24, 32):
            for rle in (False, True):
                label = "%s %s --depth %d%s" % (command, name, depth, " --rle" if rle else "")
                out = checker.temp(".tga")
                args = [command, path, out, "--depth", str(depth)] + (["--rle"] if rle else [])
                result = checker.run(*args)
                if result.returncode != 0:
                    checker.report(False, label, result.stderr.strip())
                    continue
                check_written(checker, label, out, source, depth)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--corpus", default="")
    args = parser.parse_args()
    corpus = args.corpus or os.environ.get("TGA_CORPUS_DIR", "")
    with tempfile.TemporaryDirectory(prefix="pillow-check-") as work:
        checker = Checker(args.tgahost, work)
        if corpus and os.path.isdir(corpus):
            corpus_decodes(checker, corpus)
        else:
            print("corpus not found (give --corpus or $TGA_CORPUS_DIR): corpus files skipped")
        round_trips(checker, corpus if corpus and os.path.isdir(corpus) else "", work)
        image_ids(checker, corpus if corpus and os.path.isdir(corpus) else "", work)
    print("%d comparisons agreed, %d failed, %d files skipped"
          % (checker.compared, checker.failures, checker.skipped))
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
