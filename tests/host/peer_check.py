#!/usr/bin/python3
"""Compares tgahost's decodes of the corpus with two independent readers, Pillow and ImageMagick.

Every corpus file is decoded by `tgahost decode --rgba`, by Pillow and by ImageMagick's
`convert FILE -auto-orient PNG32:OUT`. Where the two peers agree with each other, tgahost must
give the same pixels, with two allowances:
  - 5-bit channels (16-bit pixels, 15/16-bit colour-map entries): Pillow widens v as
    v * 255 / 31 rounded down, ImageMagick rounds it to nearest, tgahost (like gdk-pixbuf) takes
    (v << 3) | (v >> 2); the three differ by at most 1, so colour channels may differ by 1 there
    (a widening as v * 8 is up to 7 off and fails);
  - the cases in WRONG below, where a peer is known to misread the file: that peer is left out
    (and where both are, the file is only listed).
Files where the peers disagree are listed with how they differ. The closing table counts the
files, those that agree, and those that differ by class.

Then ImageMagick reads what `tgahost encode` and `convert` write, at 16 and 32 bits with alpha,
raw and run-length, with a TGA 2.0 footer and an image ID: the same pixels as tgahost reads, the
ID as the image's comment.

Exit status 0 when every file on which the peers agree (and are right) is decoded as they do;
--report-only always exits 0 (for measuring an older tgahost).
"""

import argparse
import os
import subprocess
import sys
import tempfile

from PIL import Image

# Peers that misread a file, with the reason. Keyed by the path under the corpus.
WRONG = {
    "image-rs/testsuite/utc32.tga": (
        ("pillow", "imagemagick"),
        "TGA 2.0 attribute type 2 says the alpha bytes (all 0) are to be ignored; both peers show "
        "the picture fully transparent"),
    "image-rs/testsuite/utc16.tga": (
        ("imagemagick",),
        "TGA 2.0 attribute type 2 says bit 15 is to be ignored; ImageMagick shows it as alpha"),
    "image-rs/testsuite/b5-unused-cmap.tga": (
        ("pillow", "imagemagick"),
        "true-colour pixels after a colour map they must skip: Pillow reads pixels from the map, "
        "ImageMagick takes them as indices into it"),
    "image-rs/testsuite/cmap_offset.tga": (
        ("imagemagick",),
        "ImageMagick 6.9 shows one pixel (index 79 of a map from 39 to 110) transparent in a file "
        "without alpha"),
}
# Peers that misread a class of files: (test of the header and the peer's error, peer, reason).
WRONG_CLASSES = [
    (lambda h, error: "buffer overrun" in error, "pillow",
     "Pillow 9.4 reports run-length packets that cross rows as a buffer overrun"),
    (lambda h, error: h["type"] in (3, 11) and h["depth"] == 16, "imagemagick",
     "ImageMagick 6.9 misreads 16-bit grey+alpha: its grey and alpha differ from the reference "
     "PNG that comes with Pillow's files, which Pillow and tgahost match"),
    (lambda h, error: h["type"] in (1, 9) and h["entry_size"] == 15, "pillow",
     "Pillow reads no palette from 15-bit colour-map entries (the picture comes out grey)"),
]


def header(path):
    with open(path, "rb") as f:
        b = f.read(18)
    size = os.path.getsize(path)
    b = b + bytes(18 - len(b))
    return {"id_length": b[0], "map_type": b[1], "type": b[2], "first": b[3] | b[4] << 8,
            "map_length": b[5] | b[6] << 8, "entry_size": b[7], "depth": b[16],
            "descriptor": b[17]}, size


def load_png(path):
    with Image.open(path) as im:
        im.load()
        return im.convert("RGBA")


def decode_ours(tgahost, path, out):
    r = subprocess.run([tgahost, "decode", path, out, "--rgba"], capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip().split(": ")[-1]
    return load_png(out), ""


def decode_pillow(path):
    try:
        with Image.open(path) as im:
            im.load()
            return im.convert("RGBA"), ""
    except Exception as e:  # Pillow refuses the file
        return None, str(e)


def decode_imagemagick(convert, path, out):
    # One thread: with several, ImageMagick 6.9 now and then shows pixels of 5-bit files
    # transparent, differently from run to run.
    r = subprocess.run([convert, path, "-auto-orient", "PNG32:" + out], capture_output=True,
                       text=True, env=dict(os.environ, MAGICK_THREAD_LIMIT="1"))
    if r.returncode != 0 or not os.path.exists(out):
        return None, (r.stderr.strip().splitlines() or ["failed"])[0]
    try:
        return load_png(out), ""
    except Exception as e:
        return None, str(e)


def same(a, b, five_bit):
    if a is None or b is None or a.size != b.size:
        return False
    if not five_bit:
        return a.tobytes() == b.tobytes()
    for p, q in zip(a.getdata(), b.getdata()):
        if p[3] != q[3] or any(abs(x - y) > 1 for x, y in zip(p[:3], q[:3])):
            return False
    return True


def difference_class(ours, theirs, h, five_bit=False):
    """How tgahost's picture differs from the peers'."""
    if ours.size != theirs.size:
        return "size"
    if same(ours, theirs.transpose(Image.Transpose.FLIP_LEFT_RIGHT), False):
        return "mirrored"
    if same(ours, theirs.transpose(Image.Transpose.ROTATE_180), False):
        return "turned"
    if same(ours, theirs.transpose(Image.Transpose.FLIP_TOP_BOTTOM), False):
        return "upside down"
    if h["type"] in (1, 9) and h["first"] > 0:
        return "colour-map first index"
    pairs = list(zip(ours.getdata(), theirs.getdata()))
    if all(abs(x - y) <= (1 if five_bit else 0) for p, q in pairs for x, y in zip(p[:3], q[:3])):
        return "alpha"
    if h["type"] in (1, 9) and h["entry_size"] in (15, 16):
        if all(abs(x - y) <= 7 for p, q in pairs for x, y in zip(p, q)):
            return "15/16-bit colour map"
    return "other"


def reread_imagemagick(convert, path, work, i):
    """A second read of a file ImageMagick read differently: on a loaded machine ImageMagick 6.9
    now and then gives a file's pixels another alpha from one run to the next, even on one
    thread, while a fault in the file shows on every read. None when it fails."""
    picture, _ = decode_imagemagick(convert, path, os.path.join(work, "wr%d.png" % i))
    print("reread     %s: ImageMagick's first read differed from tgahost's" % path)
    return picture


def written_by_tgahost(args, corpus, work):
    """ImageMagick reading what `encode` and `convert` write (TGA 2.0 footer and image ID
    included): the same pixels as tgahost's own read, the alpha at 16 and 32 bits among them,
    and the ID as the image's comment. Returns the number of failures."""
    identify = os.path.join(os.path.dirname(args.convert),
                            os.path.basename(args.convert).replace("convert", "identify"))
    rgba = Image.new("RGBA", (37, 19))
    rgba.putdata([(x * 7, 90, y * 13, 255 if x < 5 else (x * 7 + y * 3) % 256)
                  for y in range(19) for x in range(37)])
    source = os.path.join(work, "written-rgba.png")
    rgba.save(source)
    cases = []
    for depth in ("16", "32"):
        for rle in ([], ["--rle"]):
            cases.append(("encode", source, ["--depth", depth, "--id", "peer check"] + rle,
                          "peer check", depth == "16"))
    for name, kept_id in (("pillow/200x32_la_bl_rle.tga", ""),
                          ("image-rs/testsuite/utc24.tga", None)):
        path = os.path.join(corpus, name)
        if os.path.exists(path):
            cases.append(("convert", path, [], kept_id, False))
    failures = 0
    for i, (command, path, options, expected_id, five_bit) in enumerate(cases):
        label = "%s %s %s" % (command, os.path.basename(path), " ".join(options))
        out = os.path.join(work, "w%d.tga" % i)
        r = subprocess.run([args.tgahost, command, path, out] + options, capture_output=True,
                           text=True)
        if r.returncode != 0:
            print("WRITTEN FAILED %s: %s" % (label, r.stderr.strip()))
            failures += 1
            continue
        ours, error = decode_ours(args.tgahost, out, os.path.join(work, "wo%d.png" % i))
        theirs, their_error = decode_imagemagick(args.convert, out,
                                                 os.path.join(work, "wm%d.png" % i))
        comment = subprocess.run([identify, "-format", "%c", out], capture_output=True,
                                 text=True).stdout
        if expected_id is None:  # the source's own ID, as ImageMagick reads it
            expected_id = subprocess.run([identify, "-format", "%c", path], capture_output=True,
                                         text=True).stdout
        if ours is None or theirs is None:
            problem = "tgahost: %s; ImageMagick: %s" % (error or "reads it",
                                                        their_error or "reads it")
        elif not same(ours, theirs, five_bit) and not same(
                ours, reread_imagemagick(args.convert, out, work, i), five_bit):
            problem = "ImageMagick's picture against tgahost's: " + difference_class(
                ours, theirs, header(out)[0], five_bit)
        elif comment != expected_id:
            problem = "ImageMagick reads the ID %r, not %r" % (comment, expected_id)
        else:
            print("written ok  %s: ImageMagick reads it as tgahost does, ID %r" % (label, comment))
            continue
        print("WRITTEN DIFFERS %s: %s" % (label, problem))
        failures += 1
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--corpus", default="")
    parser.add_argument("--convert", default="/usr/bin/convert-im6.q16")
    parser.add_argument("--report-only", action="store_true")
    args = parser.parse_args()
    corpus = args.corpus or os.environ.get("TGA_CORPUS_DIR", "")
    if not corpus or not os.path.isdir(corpus):
        print("corpus not found (give --corpus or $TGA_CORPUS_DIR): peer comparison skipped")
        return 0
    files = []
    for root, _, names in os.walk(corpus):
        files += [os.path.join(root, n) for n in names if n.lower().endswith(".tga")]
    table = {"files": 0, "agree": 0, "all refuse": 0, "peers disagree": 0, "peers refuse": 0,
             "peers wrong": 0}
    differ = {}
    failures = 0
    with tempfile.TemporaryDirectory(prefix="peer-check-") as work:
        for i, path in enumerate(sorted(files)):
            name = os.path.relpath(path, corpus)
            h, size = header(path)
            table["files"] += 1
            ours, our_error = decode_ours(args.tgahost, path, os.path.join(work, "o%d.png" % i))
            peers = {"pillow": decode_pillow(path),
                     "imagemagick": decode_imagemagick(args.convert, path,
                                                       os.path.join(work, "m%d.png" % i))}
            wrong = {}
            if name in WRONG:
                for peer in WRONG[name][0]:
                    wrong[peer] = WRONG[name][1]
            for test, peer, reason in WRONG_CLASSES:
                if test(h, peers[peer][1]) and peer not in wrong:
                    wrong[peer] = reason
            five_bit = (h["type"] in (2, 10) and h["depth"] in (15, 16)) or (
                h["type"] in (1, 9) and h["entry_size"] in (15, 16))
            trusted = {p: r for p, r in peers.items() if p not in wrong}
            for peer, reason in sorted(wrong.items()):
                print("peer wrong  %s: %s: %s" % (name, peer, reason))
            if not trusted:
                table["peers wrong"] += 1
                continue
            pictures = [r[0] for r in trusted.values()]
            if all(p is None for p in pictures):
                if ours is None:
                    table["all refuse"] += 1
                    print("all refuse  %s: tgahost: %s; %s" % (name, our_error, "; ".join(
                        "%s: %s" % (p, r[1]) for p, r in sorted(trusted.items()))))
                else:
                    table["peers refuse"] += 1
                    print("peers refuse %s; tgahost decodes it" % name)
                continue
            if len(pictures) == 2 and not (pictures[0] is not None and pictures[1] is not None
                                           and same(pictures[0], pictures[1], five_bit)):
                table["peers disagree"] += 1
                if pictures[0] is None or pictures[1] is None:
                    how = "one refuses: " + "; ".join("%s: %s" % (p, r[1] or "decodes")
                                                      for p, r in sorted(trusted.items()))
                else:
                    how = "Pillow's picture against ImageMagick's: " + difference_class(
                        pictures[0], pictures[1], h, five_bit)
                print("peers differ %s: %s" % (name, how))
                continue
            theirs = pictures[0]
            if theirs is None:
                continue
            if ours is None:
                cls = "tgahost refuses"
            elif same(ours, theirs, five_bit):
                table["agree"] += 1
                print("agree       %s%s" % (name, " (5-bit channels)" if five_bit else ""))
                continue
            else:
                cls = difference_class(ours, theirs, h, five_bit)
            differ[cls] = differ.get(cls, 0) + 1
            failures += 1
            print("DIFFERS     %s: %s%s" % (name, cls, (": " + our_error) if our_error else ""))
    print()
    print("%-22s %d" % ("files", table["files"]))
    print("%-22s %d" % ("agree", table["agree"]))
    for cls in sorted(differ):
        print("%-22s %d" % ("differ: " + cls, differ[cls]))
    for key in ("all refuse", "peers refuse", "peers disagree", "peers wrong"):
        print("%-22s %d" % (key, table[key]))
    print("%d files where the peers agree decode as they do, %d do not" % (table["agree"] + table["all refuse"], failures))
    with tempfile.TemporaryDirectory(prefix="peer-check-written-") as work:
        written_failures = written_by_tgahost(args, corpus, work)
    print("what tgahost writes: %d ImageMagick reads differently" % written_failures)
    failures += written_failures
    return 1 if failures and not args.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
