#!/usr/bin/python3
"""The Python module tga_filter and its Pillow plug-in, through the real plug-in and kernel.

Every corpus file is loaded by tga_filter.load and by PIL.Image.open (after
``import tga_filter.pillow``) and compared with what ``tgahost decode --rgba`` wrote for it,
in one tgahost run over the corpus; files tgahost refuses must raise TgaError with its reason.
Saves are read back by this module and by Pillow's own TGA plug-in.

Run with PYTHONPATH at the build tree's adapters/python folder and TGAHOST naming tgahost;
TGA_CORPUS_DIR overrides ../shared/corpus.
"""

import concurrent.futures
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings

import numpy as np
from PIL import Image, TgaImagePlugin

import tga_filter
import tga_filter.pillow

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
CORPUS = os.environ.get("TGA_CORPUS_DIR") or os.path.join(ROOT, "..", "shared", "corpus")
TGAHOST = os.environ.get("TGAHOST") or os.path.join(ROOT, "build", "release", "host", "tool",
                                                    "tgahost")

# Filled once by setUpModule: every corpus file, what tgahost decoded it to (the PNG's path) or
# why it refused it.
CORPUS_FILES = []
DECODED = {}
REFUSED = {}
SCRATCH = None


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="python-tga-filter-")
    if not os.path.isdir(CORPUS):
        return
    for folder, _, names in os.walk(CORPUS):
        CORPUS_FILES.extend(os.path.join(folder, n) for n in names if n.lower().endswith(".tga"))
    CORPUS_FILES.sort()
    out = os.path.join(SCRATCH, "decoded")
    run = subprocess.run([TGAHOST, "decode", CORPUS, "--out-dir", out, "--rgba"],
                         capture_output=True, text=True)
    if run.returncode not in (0, 1):
        raise RuntimeError("tgahost decode: status %d\n%s" % (run.returncode, run.stderr))
    for line in run.stderr.splitlines():
        found = re.match(r"tgahost: decode: (.*\.tga): (.*)$", line)
        if found:
            REFUSED[os.path.normpath(found.group(1))] = found.group(2)
    for path in CORPUS_FILES:
        png = os.path.join(out, os.path.relpath(path, CORPUS))[:-4] + ".png"
        if os.path.exists(png):
            DECODED[os.path.normpath(path)] = png


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def rgba(image):
    """A Pillow image as rows x columns x RGBA."""
    return np.asarray(image.convert("RGBA"))


def picture_rgba(picture):
    """A tga_filter.Picture as rows x columns x RGBA, through Pillow's own conversions."""
    return rgba(Image.frombytes(picture.mode, picture.size, picture.bytes))


def tgahost_rgba(path):
    with Image.open(DECODED[os.path.normpath(path)]) as png:
        return rgba(png)


def need_corpus(test):
    if not CORPUS_FILES:
        test.skipTest("no corpus at %s (set TGA_CORPUS_DIR)" % CORPUS)


def sample(mode, width=37, height=11):
    """A picture of mode with every channel varying and, where there is alpha, alpha from 0
    to 255."""
    channels = len(mode)
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 7 + y * 3) % 256, (x * 5 + 40 * y) % 256, (255 - x * 6) % 256]
    if channels <= 2:
        planes = planes[:1]
    elif channels == 3:
        planes = planes[:3]
    if mode in ("LA", "RGBA"):
        planes.append((x * 255 // (width - 1) + y) % 256)
    data = np.stack(planes, axis=-1).astype(np.uint8)
    return tga_filter.Picture(width, height, mode, data.tobytes()), data


def few_colours(width=40, height=9):
    """An RGB picture of 50 colours, which an 8-bit file holds exactly."""
    y, x = np.mgrid[0:height, 0:width]
    index = (x + 3 * y) % 50
    data = np.stack([index * 5, 255 - index * 3, (index * 37) % 256], axis=-1).astype(np.uint8)
    return tga_filter.Picture(width, height, "RGB", data.tobytes()), data


def widened5(data):
    """Channels as a 16-bit file keeps them: 5 bits, widened back as the meaning library does."""
    v = data.astype(np.uint16) >> 3
    return ((v << 3) | (v >> 2)).astype(np.uint8)


def as_rgba(data, mode):
    """Pixels of mode (rows x columns x channels) as RGBA."""
    if mode in ("L", "LA"):
        grey = data[..., :1]
        colour = np.concatenate([grey, grey, grey], axis=-1)
    else:
        colour = data[..., :3]
    alpha = data[..., -1:] if mode in ("LA", "RGBA") else np.full(colour.shape[:2] + (1,), 255,
                                                                  np.uint8)
    return np.concatenate([colour, alpha], axis=-1)


def tga_file(header_id=b"", extension=None, pixels=b"\x10\x20\x30\x80" * 4, descriptor=0x28):
    """A 2 x 2 uncompressed 32-bit file, with an image ID and optionally a TGA 2.0 extension area
    (its fields as keyword values) and footer."""
    head = struct.pack("<BBBHHBHHHHBB", len(header_id), 0, 2, 0, 0, 0, 0, 0, 2, 2, 32, descriptor)
    body = head + header_id + pixels
    if extension is None:
        return body
    area = bytearray(495)
    struct.pack_into("<H", area, 0, 495)
    area[2:2 + len(extension["author"])] = extension["author"]
    area[426:426 + len(extension["software"])] = extension["software"]
    struct.pack_into("<H", area, 467, extension["version"])
    area[469:470] = b" "
    area[494] = extension["attribute_type"]
    offset = len(body)
    return body + bytes(area) + struct.pack("<II", offset, 0) + b"TRUEVISION-XFILE.\x00"


class CorpusTest(unittest.TestCase):
    """Every corpus file, through the module and through Pillow, against tgahost."""

    def test_load_gives_the_pictures_tgahost_decodes(self):
        need_corpus(self)
        for path in CORPUS_FILES:
            with self.subTest(file=os.path.relpath(path, CORPUS)):
                if os.path.normpath(path) in DECODED:
                    picture = tga_filter.load(path)
                    self.assertEqual(picture.mode, tga_filter.info(path)["mode"])
                    np.testing.assert_array_equal(picture_rgba(picture), tgahost_rgba(path))
                    with open(path, "rb") as f:
                        from_bytes = tga_filter.load(f.read())
                    self.assertEqual(from_bytes.bytes, picture.bytes)
                else:
                    with self.assertRaises(tga_filter.TgaError) as caught:
                        tga_filter.load(path)
                    # tgahost's own words for the same file.
                    self.assertEqual(str(caught.exception),
                                     "%s: %s" % (path, REFUSED[os.path.normpath(path)]))
                    self.assertEqual(tga_filter.info(path)["refusal"],
                                     REFUSED[os.path.normpath(path)])

    def test_pillow_opens_through_the_filter(self):
        need_corpus(self)
        for path in CORPUS_FILES:
            with self.subTest(file=os.path.relpath(path, CORPUS)):
                if os.path.normpath(path) in DECODED:
                    with Image.open(path) as image:
                        # Ours, not Pillow's own TGA plug-in, whatever the file.
                        self.assertIsInstance(image, tga_filter.pillow.TgaFilterImageFile)
                        self.assertEqual(image.format, "TGA")
                        np.testing.assert_array_equal(rgba(image), tgahost_rgba(path))
                else:
                    with open(path, "rb") as f:
                        ours = tga_filter.pillow._accept(f.read(16))
                    # A header that reads as TGA gets tgahost's reason; one that cannot be TGA
                    # (a colour-map type above 1, image type 0) is left to Pillow, which has no
                    # other reader for it.
                    expected = tga_filter.TgaError if ours else Image.UnidentifiedImageError
                    with self.assertRaises(expected) as caught:
                        with Image.open(path) as image:
                            image.load()
                    if ours:
                        self.assertEqual(str(caught.exception),
                                         "%s: %s" % (path, REFUSED[os.path.normpath(path)]))

    def test_loads_on_several_threads_at_once(self):
        # The filter runs without the GIL: pictures loaded at the same time are those loaded one
        # by one.
        need_corpus(self)
        paths = sorted(DECODED) * 4
        alone = [tga_filter.load(p).bytes for p in paths]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            together = list(pool.map(lambda p: tga_filter.load(p).bytes, paths))
        self.assertEqual(together, alone)

    def test_loads_from_a_fifo(self):
        need_corpus(self)
        path = sorted(DECODED)[-1]
        fifo = os.path.join(SCRATCH, "in.fifo")
        os.mkfifo(fifo)
        with open(path, "rb") as f:
            data = f.read()

        def feed():
            with open(fifo, "wb") as f:
                f.write(data)

        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            fed = pool.submit(feed)
            picture = tga_filter.load(fifo)
            fed.result(timeout=30)
        os.unlink(fifo)
        np.testing.assert_array_equal(picture_rgba(picture), tgahost_rgba(path))

    def test_pillow_reads_file_objects(self):
        need_corpus(self)
        path = sorted(DECODED)[0]
        with open(path, "rb") as f:
            data = f.read()
        with Image.open(io.BytesIO(data)) as image:
            self.assertIsInstance(image, tga_filter.pillow.TgaFilterImageFile)
            np.testing.assert_array_equal(rgba(image), tgahost_rgba(path))


class SaveTest(unittest.TestCase):
    """Saves through the filter, read back by this module and by Pillow's own TGA plug-in."""

    # mode, depth, rle, what the file keeps of the picture (as RGBA): exact, 5-bit channels, or
    # colour without alpha.
    CASES = [
        ("RGBA", 32, False, "exact"),
        ("RGBA", 32, True, "exact"),
        ("RGB", 24, False, "exact"),
        ("RGB", 24, True, "exact"),
        ("LA", 32, True, "exact"),
        ("L", 8, False, "exact"),
        ("L", 8, True, "exact"),
        ("L", 24, False, "exact"),
        ("RGB", 16, False, "5 bits"),
        ("RGB", 16, True, "5 bits"),
    ]

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="python-tga-save-", dir=SCRATCH)

    def read_back(self, path, expected, kept):
        picture = tga_filter.load(path)
        self.assertEqual(tga_filter.info(path)["verdict"], "complete")
        np.testing.assert_array_equal(picture_rgba(picture), expected)
        # Pillow's own reader widens 5-bit fields its own way, so 16-bit files are left out.
        if kept != "5 bits":
            with TgaImagePlugin.TgaImageFile(path) as theirs:
                np.testing.assert_array_equal(rgba(theirs), expected)

    def test_saves_read_back(self):
        for mode, depth, rle, kept in self.CASES:
            with self.subTest(mode=mode, depth=depth, rle=rle):
                picture, data = sample(mode)
                expected = as_rgba(data, mode)
                if kept == "5 bits":
                    expected = np.concatenate([widened5(expected[..., :3]), expected[..., 3:]], -1)
                path = os.path.join(self.folder, "%s-%d-%d.tga" % (mode, depth, rle))
                tga_filter.save(path, picture, depth=depth, rle=rle)
                with open(path, "rb") as f:
                    head = f.read(18)
                self.assertEqual(head[16], depth)
                self.assertEqual(head[2] >= 9, rle)
                self.read_back(path, expected, kept)
                with open(path, "rb") as f:
                    self.assertEqual(tga_filter.encode(picture, depth=depth, rle=rle), f.read())

    def test_eight_bits_keep_a_picture_of_few_colours(self):
        picture, data = few_colours()
        for rle in (False, True):
            with self.subTest(rle=rle):
                path = os.path.join(self.folder, "few-%d.tga" % rle)
                tga_filter.save(path, picture, depth=8, rle=rle)
                self.assertEqual(tga_tuple(path), (1, 9 if rle else 1, 8))
                self.read_back(path, as_rgba(data, "RGB"), "exact")

    def test_eight_bits_quantize_a_picture_of_many_colours(self):
        # 407 colours in 407 pixels, and 32768 scattered through the whole cube: the 256 chosen
        # stay close to them (a swapped channel or a wrong index is off by far more), and
        # Pillow's own reader sees the same picture in the file.
        for size, worst_mean in (((37, 11), 4), ((256, 128), 16)):
            with self.subTest(size=size):
                picture, data = sample("RGB", *size)
                path = os.path.join(self.folder, "many-%d.tga" % size[0])
                with warnings.catch_warnings(record=True) as said:
                    warnings.simplefilter("always")
                    tga_filter.save(path, picture, depth=8, rle=True)
                self.assertIn("colours quantized to 256", [str(w.message) for w in said])
                self.assertEqual(tga_tuple(path), (1, 9, 8))
                back = np.asarray(tga_filter.load(path))
                self.assertLess(np.abs(back.astype(int) - data.astype(int)).mean(), worst_mean)
                with TgaImagePlugin.TgaImageFile(path) as theirs:
                    np.testing.assert_array_equal(rgba(theirs), as_rgba(back, "RGB"))

    def test_pillow_saves_through_the_filter(self):
        # mode, options, the image type and depth of the file, Pillow's own reader as a check.
        cases = [
            ("RGBA", {}, (0, 2, 32)),
            ("RGB", {"rle": True}, (0, 10, 24)),
            ("RGB", {"compression": "tga_rle", "depth": 32}, (0, 10, 32)),
            ("L", {}, (1, 1, 8)),
            ("LA", {"rle": True}, (0, 10, 32)),
        ]
        for mode, options, header in cases:
            with self.subTest(mode=mode, options=options):
                _, data = sample(mode)
                image = Image.fromarray(data.squeeze(-1) if mode == "L" else data, mode)
                path = os.path.join(self.folder, "pillow-%s-%s.tga" % (mode, len(options)))
                image.save(path, **options)
                self.assertEqual(tga_tuple(path), header)
                self.read_back(path, as_rgba(data, mode), "exact")
                with Image.open(path) as ours:
                    np.testing.assert_array_equal(rgba(ours), as_rgba(data, mode))

    def test_pillow_saves_again_as_the_file_was(self):
        # A run-length file opened and saved again stays run-length, unless rle says otherwise.
        picture, _ = sample("RGB")
        source = os.path.join(self.folder, "source.tga")
        tga_filter.save(source, picture, rle=True)
        for options, image_type in (({}, 10), ({"rle": False}, 2)):
            with self.subTest(options=options):
                again = os.path.join(self.folder, "again-%d.tga" % len(options))
                with Image.open(source) as image:
                    image.save(again, **options)
                self.assertEqual(tga_tuple(again)[1], image_type)

    def test_pillow_palette_picture_saves_at_eight_bits(self):
        _, data = few_colours()
        image = Image.fromarray(data, "RGB").quantize(64)
        path = os.path.join(self.folder, "palette.tga")
        image.save(path)
        self.assertEqual(tga_tuple(path), (1, 1, 8))
        self.read_back(path, rgba(image), "exact")

    # What a path names when a save goes there: made in a folder of its own, it returns the
    # path to save to and the file the picture must end up in.
    @staticmethod
    def make_target(folder, kind):
        path = os.path.join(folder, "target.tga")
        if kind == "new":
            return path, path
        with open(os.path.join(folder, "file.tga"), "wb") as f:
            f.write(b"the user's file")
        os.chmod(os.path.join(folder, "file.tga"), 0o640)
        if kind == "regular":
            os.rename(os.path.join(folder, "file.tga"), path)
            return path, path
        if kind == "symbolic link":
            os.symlink("file.tga", path)
        elif kind == "hard link":
            os.link(os.path.join(folder, "file.tga"), path)
        return path, os.path.join(folder, "file.tga")

    def test_saves_keep_what_the_path_names(self):
        picture, data = sample("RGB")
        for kind in ("new", "regular", "symbolic link", "hard link"):
            with self.subTest(kind=kind):
                folder = tempfile.mkdtemp(dir=self.folder)
                path, final = self.make_target(folder, kind)
                names = sorted(set(os.listdir(folder)) | {"target.tga"})
                tga_filter.save(path, picture, depth=24)
                self.read_back(final, as_rgba(data, "RGB"), "exact")
                self.read_back(path, as_rgba(data, "RGB"), "exact")
                self.assertEqual(sorted(os.listdir(folder)), names)  # nothing left beside
                self.assertEqual(os.path.islink(path), kind == "symbolic link")
                if kind != "new":
                    self.assertEqual(os.stat(final).st_mode & 0o777, 0o640)
                if kind == "hard link":
                    self.assertTrue(os.path.samefile(path, final))

    def test_names_that_are_not_utf8(self):
        # File names are bytes: one that is no UTF-8 is saved, loaded and named in errors as
        # os.fsdecode gives it.
        picture, data = sample("RGB")
        path = os.path.join(self.folder, os.fsdecode(b"caf\xe9.tga"))
        tga_filter.save(path, picture)
        self.assertIn(b"caf\xe9.tga", os.listdir(os.fsencode(self.folder)))
        self.read_back(path, as_rgba(data, "RGB"), "exact")
        missing = os.path.join(self.folder, os.fsdecode(b"\xff.tga"))
        with self.assertRaises(tga_filter.TgaError) as caught:
            tga_filter.load(missing)
        self.assertEqual(str(caught.exception),
                         missing + ": cannot open: No such file or directory")

    def test_saves_write_through_a_fifo(self):
        picture, _ = sample("RGBA")
        fifo = os.path.join(self.folder, "out.fifo")
        os.mkfifo(fifo)
        def drain():
            with open(fifo, "rb") as f:
                return f.read()

        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            received = pool.submit(drain)
            tga_filter.save(fifo, picture, rle=True)
            self.assertEqual(received.result(timeout=30), tga_filter.encode(picture, rle=True))

    def test_refused_saves_leave_the_target_as_it_was(self):
        translucent, _ = sample("RGBA")
        cases = [
            (translucent, {"depth": 8}, "holds no alpha"),
            (translucent, {"depth": 8, "rle": True}, "holds no alpha"),
        ]
        for picture, options, reason in cases:
            for kind in ("new", "regular", "symbolic link", "hard link"):
                with self.subTest(reason=reason, kind=kind):
                    folder = tempfile.mkdtemp(dir=self.folder)
                    path, final = self.make_target(folder, kind)
                    names = sorted(os.listdir(folder))
                    with self.assertRaisesRegex(tga_filter.TgaError, reason):
                        tga_filter.save(path, picture, **options)
                    self.assertEqual(sorted(os.listdir(folder)), names)
                    if kind != "new":
                        with open(final, "rb") as f:
                            self.assertEqual(f.read(), b"the user's file")

    def test_bad_arguments(self):
        picture, _ = sample("RGB")
        cases = [
            (lambda: tga_filter.save(os.path.join(self.folder, "x.tga"), picture, depth=12),
             ValueError, "depth must be 8, 16, 24 or 32"),
            (lambda: tga_filter.Picture(4, 4, "RGB", b"\0" * 47), ValueError, "takes 48 bytes"),
            (lambda: tga_filter.Picture(4, 4, "CMYK", b"\0" * 64), ValueError, "mode must be"),
            (lambda: tga_filter.load(12), TypeError, "a path or the bytes"),
        ]
        for call, error, text in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(error, text):
                    call()

    def test_alpha_dropped_at_twenty_four_bits_is_said(self):
        picture, data = sample("RGBA")
        path = os.path.join(self.folder, "opaque.tga")
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            tga_filter.save(path, picture, depth=24)
        self.assertTrue(any("alpha dropped" in str(w.message) for w in said))
        expected = as_rgba(data[..., :3], "RGB")
        self.read_back(path, expected, "exact")


def tga_tuple(path):
    """(colour-map type, image type, pixel depth) of a file's header."""
    with open(path, "rb") as f:
        head = f.read(18)
    return head[1], head[2], head[16]


class InfoAndBufferTest(unittest.TestCase):

    def test_info_reads_the_file_meaning(self):
        data = tga_file(b"an id", {"author": b"someone", "software": b"paint", "version": 250,
                                   "attribute_type": 4}, descriptor=0x38)
        about = tga_filter.info(data)
        self.assertEqual((about["width"], about["height"], about["depth"]), (2, 2, 32))
        self.assertEqual((about["origin"], about["alpha"], about["mode"]),
                         ("top-right", "premultiplied", "RGBA"))
        self.assertEqual((about["verdict"], about["refusal"]), ("complete", None))
        meta = about["metadata"]
        self.assertEqual(meta["image_id"], b"an id")
        self.assertTrue(meta["footer"])
        self.assertEqual((meta["extension"]["author"], meta["extension"]["software"],
                          meta["extension"]["attribute_type"]), ("someone", "paint", 4))
        # Premultiplied: colour divided by alpha 0x80 (rounded), as tgahost gives it.
        picture = tga_filter.load(data)
        self.assertEqual(bytes(np.asarray(picture)[0, 0]), bytes([0x60, 0x40, 0x20, 0x80]))

    def test_refused_and_missing_files(self):
        cut = tga_file()[:-5]
        about = tga_filter.info(cut)
        self.assertEqual(about["verdict"], "truncated")
        with self.assertRaisesRegex(tga_filter.TgaError, r"^bytes: declares 2 x 2"):
            tga_filter.load(cut)
        with self.assertRaises(OSError) as caught:
            tga_filter.load(os.path.join(SCRATCH, "missing.tga"))
        self.assertIsInstance(caught.exception, tga_filter.TgaError)
        self.assertEqual(caught.exception.errno, 2)
        with self.assertRaisesRegex(tga_filter.TgaError, "more than the limit of 3 pixels"):
            tga_filter.load(tga_file(), max_pixels=3)

    def test_numpy_takes_the_buffer_without_a_copy(self):
        picture, data = sample("RGBA")
        array = np.asarray(picture)
        flat = np.frombuffer(picture, dtype=np.uint8)
        self.assertEqual(array.shape, (picture.height, picture.width, 4))
        self.assertTrue(np.shares_memory(array, flat))
        self.assertEqual(np.asarray(picture).ctypes.data, array.ctypes.data)
        self.assertFalse(array.flags.owndata)
        np.testing.assert_array_equal(array, data)
        self.assertEqual(flat.tobytes(), picture.bytes)

    def test_plugin_is_the_one_expected(self):
        # Installed, the extension finds the plug-in relative to itself.
        expected = os.environ.get("TGA_FILTER_EXPECTED_PLUGIN")
        if not expected:
            self.skipTest("no TGA_FILTER_EXPECTED_PLUGIN given")
        self.assertEqual(os.path.realpath(tga_filter.plugin_path()), os.path.realpath(expected))

    def test_plugin_from_the_environment(self):
        # A plug-in named by $TGA_FILTER_PLUGIN is the one used, and a wrong one is said so.
        env = dict(os.environ, TGA_FILTER_PLUGIN=os.path.join(SCRATCH, "nowhere", "libtga.so"))
        run = subprocess.run(
            [sys.executable, "-c", "import tga_filter; tga_filter.load(b'')"],
            env=env, capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("$TGA_FILTER_PLUGIN", run.stderr)
        self.assertIn("nowhere/libtga.so", run.stderr)


if __name__ == "__main__":
    unittest.main()
