"""Pillow reads and writes TGA files through the TGA filter once this module is imported.

    import tga_filter.pillow
    from PIL import Image
    im = Image.open("in.tga")                    # the picture the file means
    im.save("out.tga", depth=16, rle=True)       # depth 8, 16, 24 or 32; rle (or
                                                 # compression="tga_rle")

It takes the place of Pillow's own TGA plug-in: the format keeps the name "TGA", and it is
tried before every other format, so that a file whose header reads as TGA comes here. A file
the filter refuses raises TgaError with tgahost's reason.
"""

import os

from PIL import Image, ImageFile

from . import _tga_filter as _filter

_IMAGE_TYPES = (1, 2, 3, 9, 10, 11)


def _accept(prefix):
    # A TGA header has no signature: a colour-map type of 0 or 1 and an image type the filter
    # reads. PNG, JPEG, GIF, BMP and the like fail on their first two bytes.
    return len(prefix) >= 3 and prefix[1] in (0, 1) and prefix[2] in _IMAGE_TYPES


class TgaFilterImageFile(ImageFile.ImageFile):
    format = "TGA"
    format_description = "Targa, through the TGA filter"

    def _open(self):
        if isinstance(self.filename, (str, bytes, os.PathLike)) and self.filename and \
                os.path.isfile(self.filename):
            self._source = os.fspath(self.filename)
        else:
            self.fp.seek(0)
            self._source = self.fp.read()
        about = _filter.info(self._source)
        if about["refusal"] is not None:
            where = self._source if isinstance(self._source, str) else "bytes"
            raise _filter.TgaError(f"{where}: {about['refusal']}")
        self._size = (about["width"], about["height"])
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = about["mode"]  # Pillow 10.1 and later
        else:
            self.mode = about["mode"]
        self.info["tga_filter"] = about
        if about["run_length"]:
            self.info["compression"] = "tga_rle"
        if about["metadata"]["image_id"]:
            self.info["id_section"] = about["metadata"]["image_id"]
        self.tile = []

    def load(self):
        if getattr(self, "_source", None) is not None:
            picture = _filter.load(self._source)
            self._source = None
            self.im = Image.core.new(self.mode, self.size)
            self.frombytes(picture.bytes)  # the picture's own bytes, not a copy
            if self._exclusive_fp and getattr(self, "_close_exclusive_fp_after_loading", True):
                self.fp.close()
                self.fp = None
        return Image.Image.load(self)


def _picture_of(im):
    if im.mode == "1":
        im = im.convert("L")
    elif im.mode in ("P", "PA"):
        alpha = im.mode == "PA" or "transparency" in im.info or \
            (im.palette is not None and im.palette.mode == "RGBA")
        im = im.convert("RGBA" if alpha else "RGB")
    elif im.mode not in ("L", "LA", "RGB", "RGBA"):
        im = im.convert("L" if im.mode.startswith(("I", "F")) else "RGBA")
    return _filter.Picture(im.width, im.height, im.mode, im.tobytes())


def _save(im, fp, filename):
    options = im.encoderinfo
    # As Pillow's own TGA plug-in: rle, else compression="tga_rle", else the compression of the
    # file the picture was opened from, so a run-length file saved again stays run-length.
    if "rle" in options:
        rle = bool(options["rle"])
    else:
        rle = options.get("compression", im.info.get("compression")) == "tga_rle"
    depth = options.get("depth")
    picture = _picture_of(im)
    # An opaque palette picture keeps its colours in an 8-bit file.
    if depth is None and im.mode == "P" and picture.mode == "RGB":
        depth = 8
    fp.write(_filter.encode(picture, depth=depth, rle=rle))


def register():
    """Puts the filter in the place of Pillow's own TGA plug-in (done on import)."""
    Image.init()  # Pillow's own plug-ins first, so that ours replaces its TGA entries
    Image.register_open(TgaFilterImageFile.format, TgaFilterImageFile, _accept)
    while TgaFilterImageFile.format in Image.ID:
        Image.ID.remove(TgaFilterImageFile.format)
    Image.ID.insert(0, TgaFilterImageFile.format)
    Image.register_save(TgaFilterImageFile.format, _save)
    Image.register_extensions(TgaFilterImageFile.format, [".tga", ".icb", ".vda", ".vst"])
    Image.register_mime(TgaFilterImageFile.format, "image/x-tga")


register()
