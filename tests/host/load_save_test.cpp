// The host side of fltInfo, fltLoad and fltSave, through the plug-in loaded as tgahost loads it.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "plugin_test.h"
#include "tests/support/test_support.h"
#include "tga_files.h"

namespace {

using namespace tgahost;
using namespace testing_support;

class HostTest : public host_test::PluginTest {
 protected:
  // Loads path whole (or the band) as a picture; on failure returns the message in *error.
  bool load(const std::string& path,
            Picture* picture,
            std::string* error,
            int32_t firstRow = 0,
            int32_t rowCount = -1) {
    LoadOptions options;
    options.firstRow = firstRow;
    options.rowCount = rowCount;
    return loadPicture(plugin(), path, options, picture, error);
  }

  TempDir dir_;
};

TEST_F(HostTest, TheLoaderRegistersThePluginBeforeAnythingElse) {
  EXPECT_EQ(describedCallLog(), std::vector<std::string>{"register"});
  std::string error;
  EXPECT_EQ(Plugin::open(PARTIAL_PLUGIN_PATH, &error), nullptr);
  EXPECT_EQ(error, "not a filter plug-in: it does not export fltSave");
  const std::string text = dir_.write("text.so", Bytes{'n', 'o'});
  EXPECT_EQ(Plugin::open(text, &error), nullptr);
  EXPECT_NE(error.find("text.so"), std::string::npos) << error;
}

// The 3 x 2 grey picture {1 2 3 / 4 5 6}, top row first, stored each possible way.
TEST_F(HostTest, RowsArePlacedTopRowFirstWhateverOrderTheFileStoresThem) {
  const Bytes topFirst = {1, 2, 3, 4, 5, 6};
  const Bytes bottomFirst = {4, 5, 6, 1, 2, 3};
  struct Case {
    const char* what;
    uint8_t imageType;
    uint8_t descriptor;
    Bytes pixels;
  } cases[] = {
      {"raw, top first", 3, 0x20, topFirst},
      {"raw, bottom first", 3, 0x00, bottomFirst},
      {"run-length, top first", 11, 0x20, {0x02, 1, 2, 3, 0x02, 4, 5, 6}},
      {"run-length, bottom first", 11, 0x00, {0x02, 4, 5, 6, 0x02, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    const HeaderFields h = kit::imageHeader(c.imageType, 8, 3, 2, c.descriptor);
    const std::string path = dir_.write("grey.tga", tgaFile(h, {}, c.pixels));
    Picture picture;
    std::string error;
    ASSERT_TRUE(load(path, &picture, &error)) << c.what << ": " << error;
    EXPECT_EQ(picture.channels, 1) << c.what;
    EXPECT_EQ(picture.pixels, topFirst) << c.what;
  }
}

// Ten rows of 4 pixels, row r holding the value r (top row 0) in every pixel.
Bytes tenRows(bool bottomFirst, bool runLength) {
  Bytes out;
  for (int i = 0; i < 10; ++i) {
    const uint8_t value = static_cast<uint8_t>(bottomFirst ? 9 - i : i);
    if (runLength)
      out.insert(out.end(), {0x83, value});
    else
      out.insert(out.end(), 4, value);
  }
  return out;
}

TEST_F(HostTest, ABandHoldsTheRowsAskedForFromTheTop) {
  for (bool runLength : {false, true}) {
    for (bool bottomFirst : {false, true}) {
      HeaderFields h;
      h.imageType = runLength ? 11 : 3;
      h.width = 4;
      h.height = 10;
      h.pixelDepth = 8;
      h.imageDescriptor = bottomFirst ? 0x00 : 0x20;
      const std::string path =
          dir_.write("band.tga", tgaFile(h, {}, tenRows(bottomFirst, runLength)));
      Picture picture;
      std::string error;
      ASSERT_TRUE(load(path, &picture, &error, 2, 3)) << error;
      Bytes expected;
      for (uint8_t r : {2, 3, 4})
        expected.insert(expected.end(), 4, r);
      EXPECT_EQ(picture.height, 3);
      EXPECT_EQ(picture.pixels, expected)
          << (runLength ? "run-length" : "raw") << (bottomFirst ? " bottom first" : " top first");
    }
  }
  Picture picture;
  std::string error;
  HeaderFields h;
  h.imageType = 3;
  h.width = 4;
  h.height = 10;
  h.pixelDepth = 8;
  const std::string path = dir_.write("band.tga", tgaFile(h, {}, tenRows(true, false)));
  EXPECT_FALSE(load(path, &picture, &error, 8, 3));
  EXPECT_EQ(error, "rows 8 to 10 are outside the picture's 10 rows");
}

// Files whose layout only the header tells: the host reads the type, the depth and the
// attribute bits itself.
TEST_F(HostTest, TheHeaderDecidesHowRowsAreRead) {
  struct Case {
    const char* what;
    HeaderFields header;
    Bytes colorMap;
    Bytes pixels;
    int32_t channels;
    Bytes expected;
  };
  auto header = [](uint8_t type, uint8_t depth, uint8_t descriptor) {
    HeaderFields h;
    h.imageType = type;
    h.pixelDepth = depth;
    h.imageDescriptor = descriptor;
    return h;
  };
  HeaderFields mapped16 = header(1, 8, 0);
  mapped16.colorMapType = 1;
  mapped16.colorMapLength = 2;
  mapped16.colorMapEntrySize = 16;
  HeaderFields mapped32 = mapped16;
  mapped32.colorMapEntrySize = 32;
  const Case cases[] = {
      {"16-bit grey is grey+alpha", header(3, 16, 8), {}, {200, 100}, 2, {200, 100}},
      {"16-bit colour with an attribute bit",
       header(2, 16, 1),
       {},
       {0xFF, 0x7F, 0x00, 0x80},
       4,
       {255, 255, 255, 0, 0, 0, 0, 255}},
      {"16-bit colour without one", header(2, 16, 0), {}, {0xFF, 0x7F}, 3, {255, 255, 255}},
      {"15-bit colour has no alpha", header(2, 15, 1), {}, {0xFF, 0x7F}, 3, {255, 255, 255}},
      {"8-bit true colour is grey", header(2, 8, 0), {}, {77}, 1, {77}},
      // 5-bit colour-map fields are widened as 5-bit pixels are: 31 becomes 255.
      {"16-bit colour map", mapped16, {0x00, 0x00, 0xFF, 0x7F}, {1}, 3, {255, 255, 255}},
      {"32-bit colour map carries alpha",
       mapped32,
       {0, 0, 0, 0, 10, 20, 30, 40},
       {1},
       4,
       {30, 20, 10, 40}},
  };
  for (const Case& c : cases) {
    HeaderFields h = c.header;
    h.width = static_cast<uint16_t>(c.pixels.size() / (c.header.pixelDepth == 8 ? 1 : 2));
    const std::string path = dir_.write("layout.tga", tgaFile(h, c.colorMap, c.pixels));
    Picture picture;
    std::string error;
    ASSERT_TRUE(load(path, &picture, &error)) << c.what << ": " << error;
    EXPECT_EQ(picture.channels, c.channels) << c.what;
    EXPECT_EQ(picture.pixels, c.expected) << c.what;
  }
}

TEST_F(HostTest, BadFilesGiveOneLineReasonsWithTheFiltersCode) {
  const HeaderFields rgb = kit::imageHeader(2, 24, 2, 2);
  const HeaderFields mapType2 = kit::withColorMap(rgb, 2, 0, 0);
  const HeaderFields grey24 = kit::imageHeader(3, 24, 2, 2);
  const HeaderFields huge = kit::imageHeader(10, 24, 65535, 65535);
  std::filesystem::create_directory(dir_.file("folder.tga"));
  const std::pair<std::string, std::string> cases[] = {
      {dir_.file("missing.tga"), "cannot open: No such file or directory"},
      {dir_.file("folder.tga"), "is a folder"},
      {dir_.write("short.tga", Bytes(10, 0)),
       "probe failed: failure (0): shorter than a TGA header, or a pixel depth other than 8, 15, "
       "16, 24 or 32"},
      {dir_.write("map2.tga", tgaFile(mapType2, {}, Bytes(12, 0))),
       "probe failed: not a TGA file this filter accepts (-9)"},
      {dir_.write("cut.tga", tgaFile(rgb, {}, Bytes(7, 0))),
       "declares 2 x 2 (4 pixels) but holds 7 bytes of pixel data (12 needed)"},
      {dir_.write("grey24.tga", tgaFile(grey24, {}, Bytes(12, 0))),
       "image type 3 at 24 bits per pixel is not a layout this tool converts"},
      {dir_.write("huge.tga", tgaFile(huge, {}, {})),
       "declares 65535 x 65535 (4295 M pixels) but holds 0 bytes of pixel data (at least "
       "134213636 needed)"},
  };
  for (const auto& [path, message] : cases) {
    Picture picture;
    std::string error;
    EXPECT_FALSE(load(path, &picture, &error)) << path;
    EXPECT_EQ(error, message) << path;
  }
}

Picture sample(int32_t width, int32_t height) {
  Picture p(width, height, 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* d = p.row(y) + 4 * x;
      d[0] = static_cast<uint8_t>(x < 3 ? 200 : 40 * x);
      d[1] = static_cast<uint8_t>(30 * y);
      d[2] = 99;
      d[3] = static_cast<uint8_t>(x * 60);
    }
  return p;
}

// The bytes of every saved file, read by the test support's own decoder: header values, the
// colour map, and rows bottom first in the layout the host converted to.
TEST_F(HostTest, SavesWriteTheConvertedRowsBottomRowFirst) {
  const Picture picture = sample(5, 3);
  for (int32_t depth : {8, 16, 24, 32}) {
    for (bool runLength : {false, true}) {
      const std::string path = dir_.file("out.tga");
      std::string error;
      ASSERT_TRUE(saveTga(plugin(), picture, path, depth, runLength, &error)) << error;
      const DecodedTga file = decodeTgaBytes(readFile(path));
      ASSERT_TRUE(file.ok) << depth;
      EXPECT_EQ(file.header.pixelDepth, depth);
      EXPECT_EQ(file.header.imageType, (depth == 8 ? 1 : 2) + (runLength ? 8 : 0));
      EXPECT_EQ(file.header.width, 5);
      const RawImage expected = fromPicture(picture, depth);
      ASSERT_EQ(file.rows.size(), 3u);
      for (int32_t y = 0; y < 3; ++y) {
        const uint8_t* row = expected.row(y);
        EXPECT_EQ(file.rows[static_cast<size_t>(2 - y)], Bytes(row, row + expected.rowBytes()))
            << "depth " << depth << " row " << y;
      }
      if (depth == 8) {
        ASSERT_EQ(file.colorMap.size(), 768u);
        for (size_t i = 0; i < 256; ++i) {
          const PaletteEntry& e = expected.palette[i];
          EXPECT_EQ(Bytes(&file.colorMap[3 * i], &file.colorMap[3 * i + 3]),
                    (Bytes{e.blue, e.green, e.red}));
        }
      }
    }
  }
}

TEST_F(HostTest, AFailedSaveLeavesTheExistingFileAndNothingElse) {
  const std::string path = dir_.write("keep.tga", Bytes{'o', 'l', 'd'});
  KernelFaults faults{};
  faults.failWriteNth = 2;  // the first row
  faults.failWriteResult = 3;
  setFaults(faults);
  std::string error;
  EXPECT_FALSE(saveTga(plugin(), sample(5, 3), path, 24, false, &error));
  EXPECT_EQ(error, "save failed: the file could not be written in full (-5)");
  EXPECT_EQ(readFile(path), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(listFiles(dir_.path(), ""), std::vector<std::string>{path});

  // Too wide for the header: refused, with both sizes, before the output is opened.
  EXPECT_FALSE(saveTga(plugin(), Picture(70000, 1, 3), path, 24, false, &error));
  EXPECT_EQ(
      error,
      "the picture is 70000 x 1 pixels, larger than a TGA file holds (at most 65535 x 65535)");
  EXPECT_EQ(readFile(path), (Bytes{'o', 'l', 'd'}));

  EXPECT_FALSE(saveTga(plugin(), sample(1, 1), dir_.file("none/x.tga"), 24, false, &error));
  EXPECT_NE(error.find("cannot create a file in"), std::string::npos) << error;
  EXPECT_EQ(listFiles(dir_.path(), ""), std::vector<std::string>{path});
}

TEST_F(HostTest, AWriteRefusedAtTheKernelsLastFlushFailsTheSave) {
  // The rows fit the kernel's write buffer, so the disk's refusal shows only at the close.
  const std::string path = dir_.write("keep.tga", Bytes{'o', 'l', 'd'});
  for (bool runLength : {false, true}) {
    KernelFaults faults{};
    faults.failFlushNth = 1;
    setFaults(faults);
    std::string error;
    EXPECT_FALSE(saveTga(plugin(), sample(5, 3), path, 24, runLength, &error));
    EXPECT_EQ(error, "save failed: the file could not be written in full (the disk may be full)");
    EXPECT_EQ(readFile(path), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(listFiles(dir_.path(), ""), std::vector<std::string>{path});
  }
}

TEST_F(HostTest, ASuccessfulSaveReplacesTheFileWhole) {
  // A longer file first: a save into it in place would leave its tail behind.
  const std::string path = dir_.write("over.tga", Bytes(5000, 0xEE));
  std::string error;
  ASSERT_TRUE(saveTga(plugin(), sample(2, 2), path, 24, false, &error)) << error;
  EXPECT_EQ(readFile(path).size(), 18u + 2 * 2 * 3);
  EXPECT_EQ(listFiles(dir_.path(), ""), std::vector<std::string>{path});
  Picture back;
  ASSERT_TRUE(load(path, &back, &error)) << error;
  EXPECT_EQ(back.pixels, withChannels(sample(2, 2), 3).pixels);
}

}  // namespace

// Size checks made from the header and the file's length, before any picture is allocated.
TEST_F(HostTest, FilesThatCannotHoldWhatTheyDeclareAreRefusedBeforeLoading) {
  HeaderFields bomb;  // 23 bytes: one run packet for 268 M pixels
  bomb.imageType = 10;
  bomb.width = 16384;
  bomb.height = 16384;
  bomb.pixelDepth = 32;
  HeaderFields map = bomb;  // 262 KB of colour map the filter will not read
  map.imageType = 1;
  map.colorMapType = 1;
  map.colorMapLength = 65535;
  map.colorMapEntrySize = 32;
  map.pixelDepth = 8;
  HeaderFields wideEntries = map;
  wideEntries.width = wideEntries.height = 2;
  wideEntries.colorMapLength = 200;
  wideEntries.colorMapEntrySize = 48;
  HeaderFields cutMap = wideEntries;
  cutMap.colorMapLength = 4;
  cutMap.colorMapEntrySize = 24;
  HeaderFields nine;
  nine.width = nine.height = 3;
  const struct {
    std::string path;
    LoadOptions options;
    const char* message;
  } cases[] = {
      {dir_.write("bomb.tga", tgaFile(bomb, {}, {0xFF, 1, 2, 3, 4})),
       {},
       "declares 16384 x 16384 (268 M pixels) but holds 5 bytes of pixel data (at least 10485760 "
       "needed)"},
      {dir_.write("map.tga", tgaFile(map, Bytes(65535 * 4, 7), {1})),
       {},
       "colour map of 65535 entries; at most 256 are read"},
      {dir_.write("wide.tga", tgaFile(wideEntries, Bytes(1200, 7), Bytes(4, 0))),
       {},
       "colour map of 200 entries of 48 bits (1200 bytes); at most 1024 bytes are read"},
      {dir_.write("cutmap.tga", tgaFile(cutMap, Bytes(5, 7), {})),
       {},
       "colour map of 12 bytes is cut short: the file holds 5 bytes after the header and image ID"},
      {dir_.write("nine.tga", tgaFile(nine, {}, Bytes(27, 0))),
       {.maxPixels = 8},
       "declares 3 x 3 (9 pixels), more than the limit of 8 pixels"},
      // Accepting truncated data does not lift the limit.
      {dir_.file("bomb.tga"),
       {.allowTruncated = true},
       "declares 16384 x 16384 (268 M pixels), more than the limit of 179 M pixels"},
  };
  for (const auto& c : cases) {
    TgaInfo info;
    RawImage raw;
    std::string error;
    EXPECT_FALSE(loadTga(plugin(), c.path, c.options, &info, &raw, &error)) << c.path;
    EXPECT_EQ(error, c.message) << c.path;
    EXPECT_TRUE(raw.pixels.empty()) << c.path;
  }

  // An uncompressed band needs only the rows up to its end in the file's order.
  for (uint8_t descriptor : {0x20, 0x00}) {
    HeaderFields grey;
    grey.imageType = 3;
    grey.pixelDepth = 8;
    grey.width = 2;
    grey.height = 4;
    grey.imageDescriptor = descriptor;
    const std::string path = dir_.write("half.tga", tgaFile(grey, {}, {1, 2, 3, 4}));
    const bool topFirst = descriptor == 0x20;
    Picture picture;
    std::string error;
    EXPECT_TRUE(load(path, &picture, &error, topFirst ? 0 : 2, 2)) << error;
    EXPECT_EQ(picture.pixels, topFirst ? (Bytes{1, 2, 3, 4}) : (Bytes{3, 4, 1, 2}));
    EXPECT_FALSE(load(path, &picture, &error));
    EXPECT_EQ(error, "declares 2 x 4 (8 pixels) but holds 4 bytes of pixel data (8 needed)");
  }
}

TEST_F(HostTest, PixelDataThatEndsEarlyIsReportedWithTheRowWhereItEnds) {
  HeaderFields rle;  // 200 x 3 grey: long enough for the packets' minimum, but row 0 only
  rle.imageType = 11;
  rle.pixelDepth = 8;
  rle.width = 200;
  rle.height = 3;
  rle.imageDescriptor = 0x20;
  Bytes row0;
  for (int packet = 0; packet < 2; ++packet) {
    row0.push_back(99);  // 100 raw pixels
    for (int i = 0; i < 100; ++i)
      row0.push_back(static_cast<uint8_t>(i + packet));
  }
  HeaderFields raw24;  // 2 x 3 at 24 bits, bottom first, with a row and a half
  raw24.width = 2;
  raw24.height = 3;
  Bytes rowZero(row0.begin() + 1, row0.begin() + 101);
  rowZero.insert(rowZero.end(), row0.begin() + 102, row0.end());
  const struct {
    std::string path;
    const char* refusal;
    int32_t afterRow;
    int32_t fullRow;  // the picture row that is complete
    Bytes fullRowBytes;
  } cases[] = {
      {dir_.write("rle.tga", tgaFile(rle, {}, row0)), "truncated: pixel data ends after row 1 of 3",
       1, 0, rowZero},
      {dir_.write("raw.tga", tgaFile(raw24, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
       "declares 2 x 3 (6 pixels) but holds 9 bytes of pixel data (18 needed)",
       1,
       2,
       {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    TgaInfo info;
    RawImage raw;
    std::string error;
    EXPECT_FALSE(loadTga(plugin(), c.path, LoadOptions{}, &info, &raw, &error));
    EXPECT_EQ(error, c.refusal);
    EXPECT_TRUE(info.truncated()) << c.path;
    EXPECT_FALSE(checkTga(plugin(), c.path, LoadOptions{}, &info, &error));
    EXPECT_EQ(error, c.refusal);
    EXPECT_TRUE(info.truncated()) << c.path;

    ASSERT_TRUE(loadTga(plugin(), c.path, {.allowTruncated = true}, &info, &raw, &error))
        << c.path << ": " << error;
    EXPECT_EQ(info.truncatedAfterRow, c.afterRow) << c.path;
    ASSERT_EQ(raw.height, 3);
    EXPECT_EQ(Bytes(raw.row(c.fullRow), raw.row(c.fullRow) + raw.rowBytes()), c.fullRowBytes);
  }

  // Complete files, whatever follows their pixel data, are not truncated.
  Bytes complete = tgaFile(rle, {}, concat({row0, row0, row0}));
  complete.insert(complete.end(), 26, 0);
  TgaInfo info;
  RawImage raw;
  std::string error;
  ASSERT_TRUE(
      loadTga(plugin(), dir_.write("whole.tga", complete), LoadOptions{}, &info, &raw, &error))
      << error;
  EXPECT_FALSE(info.truncated());
}

// A thread reuses the buffer of the picture it let go for its next one, without clearing it: the
// next picture must hold nothing of the last one, neither in the rows a truncated file never
// delivered nor in a picture made to be filled.
TEST_F(HostTest, APictureHoldsNothingOfTheOneBeforeIt) {
  HeaderFields h;  // 1.5 MiB as RGB: large enough for its buffer to be kept
  h.width = 1024;
  h.height = 512;
  const size_t bytes = size_t{1024} * 512 * 3;
  const std::string full = dir_.write("full.tga", tgaFile(h, {}, Bytes(bytes, 0xAB)));
  const std::string cut = dir_.write("cut.tga", tgaFile(h, {}, Bytes(bytes / 4, 0x11)));
  auto lastPicture = [&] {
    Picture before;
    std::string error;
    ASSERT_TRUE(load(full, &before, &error)) << error;
    ASSERT_EQ(before.pixels, Bytes(bytes, 0xAB));
  };

  lastPicture();
  Picture truncated;
  TgaInfo info;
  std::string error;
  ASSERT_TRUE(loadPicture(plugin(), cut, {.allowTruncated = true}, &truncated, &error, &info))
      << error;
  EXPECT_EQ(info.truncatedAfterRow, 128);
  ASSERT_EQ(truncated.pixels.size(), bytes);
  // Bottom first: the delivered rows are the lowest quarter, the rest what zero bytes mean.
  EXPECT_EQ(Bytes(truncated.pixels.begin(), truncated.pixels.begin() + bytes / 4 * 3),
            Bytes(bytes / 4 * 3, 0));
  EXPECT_EQ(Bytes(truncated.pixels.begin() + bytes / 4 * 3, truncated.pixels.end()),
            Bytes(bytes / 4, 0x11));

  lastPicture();
  EXPECT_EQ(Picture(1024, 512, 3).pixels, Bytes(bytes, 0));
}

// Pictures without pixels: no row has bytes to copy, at any depth.
TEST_F(HostTest, EmptyPicturesLoadAndSaveAtEveryDepth) {
  HeaderFields noWidth;  // 0 x 3 at 24 bits
  noWidth.width = 0;
  noWidth.height = 3;
  HeaderFields noHeight;  // 4 x 0 grey
  noHeight.imageType = 3;
  noHeight.pixelDepth = 8;
  noHeight.width = 4;
  noHeight.height = 0;
  for (const HeaderFields& h : {noWidth, noHeight}) {
    Picture picture;
    std::string error;
    ASSERT_TRUE(load(dir_.write("empty.tga", tgaFile(h, {}, {})), &picture, &error)) << error;
    EXPECT_EQ(picture.width, h.width);
    EXPECT_EQ(picture.height, h.height);
    for (int32_t depth : {8, 16, 24, 32}) {
      const std::string out = dir_.file("out.tga");
      EXPECT_TRUE(saveTga(plugin(), picture, out, depth, depth == 16, &error)) << error;
      const DecodedTga file = decodeTgaBytes(readFile(out));
      EXPECT_EQ(file.header.width, h.width);
      EXPECT_EQ(file.header.height, h.height);
    }
  }
}

// A handle that cannot go back to the start (a pipe) must not be read as if it had.
TEST_F(HostTest, AHeaderThatCannotBeReadAgainIsAnErrorNotAMisread) {
  const std::string fifo = dir_.file("pipe.tga");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  HeaderFields h;
  h.width = 2;
  const Bytes bytes = tgaFile(h, {}, Bytes(6, 0));
  std::thread writer([&] { writeFile(fifo, bytes); });
  TgaInfo info;
  std::string error;
  EXPECT_FALSE(probeTga(plugin(), fifo, &info, &error));
  writer.join();
  EXPECT_EQ(error, "cannot seek back to the header: Illegal seek");
}
