#!/usr/bin/python3
"""The readers that are reached from Python, each run once over many files:

    read_python.py READER OUT_DIR FILE...

READER is pillow, gdk-pixbuf, imagemagick (its MagickWand library, which is what `convert` runs),
oiio (OpenImageIO's default read, as `oiiotool IN -d uint8 -o OUT.png` gives it) or
oiio-unassociated (the same with `oiio:UnassociatedAlpha` set). For each file the reader writes
OUT_DIR/NAME.rgba ("W H\\n" and RGBA rows, top row first) when it gives a picture and
OUT_DIR/NAME.err with its message when it reports an error; both, when it reports an error and
gives a picture all the same (as `convert` does, exiting 1 with the PNG written).
"""

import ctypes
import os
import sys


def dump(out_dir, name, width, height, rgba):
    with open(os.path.join(out_dir, name + ".rgba"), "wb") as f:
        f.write(b"%d %d\n" % (width, height) + bytes(rgba))


def error(out_dir, name, why):
    with open(os.path.join(out_dir, name + ".err"), "w") as f:
        f.write((why or "refused").strip().replace("\n", " ") + "\n")


def pillow():
    from PIL import Image

    def read(path):
        with Image.open(path) as image:
            image.load()
            rgba = image.convert("RGBA")
        return rgba.width, rgba.height, rgba.tobytes(), None
    return read


def gdk_pixbuf():
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf

    def read(path):
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        if not pixbuf.get_has_alpha():
            pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
        width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
        data = pixbuf.get_pixels()
        rows = b"".join(data[y * stride:y * stride + width * 4] for y in range(height))
        return width, height, rows, None
    return read


def imagemagick():
    wand = ctypes.CDLL("libMagickWand-6.Q16.so.6")
    wand.NewMagickWand.restype = ctypes.c_void_p
    wand.MagickReadImage.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    wand.MagickGetException.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    wand.MagickGetException.restype = ctypes.c_void_p
    wand.MagickRelinquishMemory.argtypes = [ctypes.c_void_p]
    wand.MagickGetImageWidth.argtypes = [ctypes.c_void_p]
    wand.MagickGetImageWidth.restype = ctypes.c_size_t
    wand.MagickGetImageHeight.argtypes = [ctypes.c_void_p]
    wand.MagickGetImageHeight.restype = ctypes.c_size_t
    wand.MagickGetNumberImages.argtypes = [ctypes.c_void_p]
    wand.MagickGetNumberImages.restype = ctypes.c_size_t
    wand.MagickExportImagePixels.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_ssize_t,
                                             ctypes.c_size_t, ctypes.c_size_t, ctypes.c_char_p,
                                             ctypes.c_int, ctypes.c_void_p]
    wand.DestroyMagickWand.argtypes = [ctypes.c_void_p]
    wand.MagickGetImageAlphaChannel.argtypes = [ctypes.c_void_p]
    wand.GetImageFromMagickWand.argtypes = [ctypes.c_void_p]
    wand.GetImageFromMagickWand.restype = ctypes.c_void_p
    core = ctypes.CDLL("libMagickCore-6.Q16.so.6")
    core.AcquireExceptionInfo.restype = ctypes.c_void_p
    core.GetImageException.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    core.DestroyExceptionInfo.argtypes = [ctypes.c_void_p]
    wand.MagickWandGenesis()
    char_pixel = 1  # StorageType CharPixel
    error_exception = 400  # convert exits 1 from this severity on

    def read(path):
        w = wand.NewMagickWand()
        try:
            wand.MagickReadImage(w, b"tga:" + os.fsencode(path))
            severity = ctypes.c_int(0)
            text = wand.MagickGetException(w, ctypes.byref(severity))
            message = ctypes.string_at(text).decode(errors="replace") if text else ""
            if text:
                wand.MagickRelinquishMemory(text)
            if wand.MagickGetNumberImages(w) == 0:
                raise RuntimeError(message or "no images defined")
            # What the reader reported on the image itself (a colour-map index out of range),
            # which `convert` counts as well. ExceptionInfo starts with its severity.
            info = core.AcquireExceptionInfo()
            core.GetImageException(wand.GetImageFromMagickWand(w), info)
            image_severity = ctypes.c_int.from_address(info).value
            core.DestroyExceptionInfo(info)
            if image_severity > severity.value:
                severity.value = image_severity
                message = message or "an error on the image (severity %d)" % image_severity
            failed = severity.value >= error_exception
            width, height = wand.MagickGetImageWidth(w), wand.MagickGetImageHeight(w)
            buf = ctypes.create_string_buffer(width * height * 4 + 1)
            wand.MagickExportImagePixels(w, 0, 0, width, height, b"RGBA", char_pixel, buf)
            rgba = bytearray(buf.raw[:width * height * 4])
            if not wand.MagickGetImageAlphaChannel(w):  # no alpha channel: opaque
                rgba[3::4] = b"\xff" * (width * height)
            return width, height, bytes(rgba), message if failed else None
        finally:
            wand.DestroyMagickWand(w)
    return read


def oiio(unassociated):
    import OpenImageIO
    from PIL import Image

    def read(path):
        config = OpenImageIO.ImageSpec()
        if unassociated:
            config.attribute("oiio:UnassociatedAlpha", 1)
        buf = OpenImageIO.ImageBuf(path, 0, 0, config)
        out = os.path.join(out_dir, ".oiio.png")
        if os.path.exists(out):
            os.remove(out)
        if not buf.write(out, "uint8") or not os.path.exists(out):
            raise RuntimeError(buf.geterror() or OpenImageIO.geterror() or "read error")
        with Image.open(out) as image:
            rgba = image.convert("RGBA")
        os.remove(out)
        return rgba.width, rgba.height, rgba.tobytes(), None
    return read


READERS = {"pillow": pillow, "gdk-pixbuf": gdk_pixbuf, "imagemagick": imagemagick,
           "oiio": lambda: oiio(False), "oiio-unassociated": lambda: oiio(True)}

if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in READERS:
        sys.exit("usage: read_python.py {%s} OUT_DIR FILE..." % ",".join(READERS))
    out_dir = sys.argv[2]
    reader = READERS[sys.argv[1]]()
    for path in sys.argv[3:]:
        name = os.path.basename(path)
        try:
            width, height, rgba, message = reader(path)
        except Exception as e:  # every reader's errors are of many types
            error(out_dir, name, str(e) or type(e).__name__)
            continue
        dump(out_dir, name, width, height, rgba)
        if message is not None:
            error(out_dir, name, message)
