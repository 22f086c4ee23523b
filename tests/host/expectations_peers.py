#!/usr/bin/python3
"""What tgahost writes, read by independent readers the way its options promise.

Each check makes its inputs in a scratch folder, runs tgahost on them, and reads the outputs with
Pillow and ImageMagick (and gdk-pixbuf where it reads the format): the origin asked for, upright
in every reader; grey-scale output read as the grey picture it came from; a PNG's metadata
through a TGA file and back, as Pillow reads it. Prints one line per failure and a closing count; exit status 1 on any failure.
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


def gdk_pixbuf_grey(path):
    """The picture gdk-pixbuf reads, as grey values (it gives grey as RGB); None without it."""
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
    except (ImportError, ValueError):
        return None
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    out = []
    for y in range(pixbuf.get_height()):
        for x in range(pixbuf.get_width()):
            r, g, b = data[y * stride + x * n:y * stride + x * n + 3]
            out.append(r if r == g == b else (r, g, b))
    return out


def check_grey(tool, folder):
    """--grey writes image types 3 and 11 that Pillow, ImageMagick and gdk-pixbuf read as the
    grey PNG it came from, in both origins."""
    png = os.path.join(folder, "grey.png")
    image = Image.new("L", (23, 7))
    image.putdata([(x // 4) * 40 if y < 4 else 90 + y for y in range(7) for x in range(23)])
    image.save(png)
    want = pillow_pixels(png, "L")
    top_source = os.path.join(folder, "grey-top.tga")
    run(tool, "encode", png, top_source, "--origin", "top-left")
    cases = [
        ("encode", png, [], 3),
        ("encode", png, ["--rle"], 11),
        ("encode", png, ["--rle", "--origin", "top-left"], 11),
        ("convert", top_source, ["--grey"], 3),
    ]
    for command, source, options, image_type in cases:
        out = os.path.join(folder, "grey-out.tga")
        if command == "encode":
            options = ["--grey"] + options
        run(tool, command, source, out, *options)
        what = "grey: %s %s" % (command, " ".join(options))
        with open(out, "rb") as f:
            header = f.read(18)
        if header[2] != image_type:
            fail("%s: image type %d, not %d" % (what, header[2], image_type))
        if pillow_pixels(out, "L") != want:
            fail(what + ": Pillow reads another picture")
        if magick_pixels(out, folder, True, "L") != want:
            fail(what + ": ImageMagick reads another picture")
        gdk = gdk_pixbuf_grey(out)
        if gdk is None:
            print("skipped gdk-pixbuf: python3-gi with GdkPixbuf is not installed")
        elif gdk != want:
            fail(what + ": gdk-pixbuf reads another picture")


def png_chunks(path):
    """The chunks of a PNG file by type (the last of each)."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    chunks, at = {}, 8
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        chunks[data[at + 4:at + 8]] = data[at + 8:at + 8 + length]
        at += 12 + length
    return chunks


def insert_chunks(path, chunks):
    """Puts chunks (type, data) right after IHDR, each with its CRC."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    extra = b"".join(struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
                     for t, d in chunks)
    with open(path, "wb") as f:
        f.write(data[:33] + extra + data[33:])


def check_metadata(tool, folder):
    """PNG -> TGA -> PNG keeps gamma, pixel aspect, background (the key colour), the date and the
    text keys, field by field as Pillow reads them; the TGA file holds them in its extension
    area, as info --json shows."""
    import json
    import struct
    from PIL import PngImagePlugin

    png = os.path.join(folder, "meta.png")
    info = PngImagePlugin.PngInfo()
    info.add_text("Author", "Ann Author")
    info.add_text("Comment", "first line\nsecond line")
    info.add_text("Software", "Painter 3.1")
    info.add_itxt("Job", "sky box, 1:02:03")
    info.add_text("Image ID", "texture 7")
    info.add_text("Creation Time", "2024-02-29 13:14:15")
    info.add(b"gAMA", struct.pack(">I", 45455))
    Image.new("RGB", (4, 3), (200, 100, 50)).save(png, pnginfo=info)
    # Pillow writes no pHYs without a unit and no bKGD of its own: they go in after IHDR.
    insert_chunks(png, [(b"pHYs", struct.pack(">IIB", 2, 3, 0)),
                        (b"bKGD", struct.pack(">HHH", 10, 20, 30))])
    with Image.open(png) as image:
        source_info, source_text = dict(image.info), dict(image.text)

    tga = os.path.join(folder, "meta.tga")
    back = os.path.join(folder, "meta-back.png")
    run(tool, "encode", png, tga)
    facts = json.loads(run(tool, "info", "--json", tga).stdout)
    x = facts["tga"]["extension"] or {}
    expected_tga = {
        "author": "Ann Author", "comments": ["first line", "second line", "", ""],
        "software": "Painter 3.1", "dateTime": "2024-02-29 13:14:15", "jobName": "sky box",
        "jobTime": "1:02:03",
        "gamma": [22, 10], "pixelAspectRatio": [3, 2], "keyColor": 0xFF0A141E,
    }
    for key, value in expected_tga.items():
        if x.get(key) != value:
            fail("metadata: the TGA's %s is %r, not %r" % (key, x.get(key), value))
    if facts["tga"]["imageId"] != "texture 7":
        fail("metadata: the TGA's image ID is %r" % facts["tga"]["imageId"])

    run(tool, "decode", tga, back)
    with Image.open(back) as image:
        back_info, back_text = dict(image.info), dict(image.text)
    for key in ("Author", "Comment", "Software", "Job", "Image ID", "Creation Time"):
        if back_text.get(key) != source_text.get(key):
            fail("metadata: %s is %r after the round trip, not %r" %
                 (key, back_text.get(key), source_text.get(key)))
    if abs(back_info.get("gamma", 0) - source_info["gamma"]) > 0.0001:
        fail("metadata: gamma %r after the round trip, not %r" %
             (back_info.get("gamma"), source_info["gamma"]))
    if back_info.get("aspect") != source_info.get("aspect"):
        fail("metadata: pixel aspect %r after the round trip, not %r" %
             (back_info.get("aspect"), source_info.get("aspect")))
    # Pillow does not read bKGD: the chunk itself.
    background = png_chunks(back).get(b"bKGD")
    if background != struct.pack(">HHH", 10, 20, 30):
        fail("metadata: bKGD %r after the round trip" % (background,))


CHECKS = [check_origin, check_grey, check_metadata]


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
