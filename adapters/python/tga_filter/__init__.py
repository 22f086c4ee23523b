"""TGA files through the TGA filter plug-in.

The plug-in reads and writes the files; the meaning library turns the rows it delivers into the
picture each file means (origin, colour map, alpha rules applied), the same picture
``tgahost decode --rgba`` gives.

    info(source)     what a file means: size, depth, origin, alpha, verdict, metadata
    load(source)     the picture: a Picture (width, height, mode L/LA/RGB/RGBA, bytes), whose
                     buffer NumPy takes without a copy: numpy.asarray(picture) is rows x columns
                     x channels
    save(path, picture, depth=None, rle=False)
    encode(picture, depth=None, rle=False)   the bytes save() would write

A source is a path or the bytes of a file. Errors are TgaError (an OSError and a ValueError)
with tgahost's reason. ``import tga_filter.pillow`` makes Pillow read and write .tga through
the filter.
"""

from ._tga_filter import Picture, TgaError, encode, info, load, plugin_path, save

__all__ = ["Picture", "TgaError", "encode", "info", "load", "plugin_path", "save"]
