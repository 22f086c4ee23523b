// The host side of fltInfo, fltLoad and fltSave, through the plug-in loaded as tgahost loads it.
#include <filesystem>

#include "tests/support/test_support.h"
#include "tga_files.h"

namespace {

using namespace tgahost;
using namespace testing_support;

class HostTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::string error;
    plugin_ = Plugin::open(TGA_PLUGIN_PATH, &error);
    ASSERT_NE(plugin_, nullptr) << error;
  }
  const Plugin& plugin() const { return *plugin_; }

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

 private:
  std::unique_ptr<Plugin> plugin_;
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
    HeaderFields h;
    h.imageType = c.imageType;
    h.width = 3;
    h.height = 2;
    h.pixelDepth = 8;
    h.imageDescriptor = c.descriptor;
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
      // The filter widens 5-bit colour-map fields as v x 8: 31 becomes 248.
      {"16-bit colour map", mapped16, {0x00, 0x00, 0xFF, 0x7F}, {1}, 3, {248, 248, 248}},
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
  HeaderFields rgb;
  rgb.width = 2;
  rgb.height = 2;
  HeaderFields mapType2 = rgb;
  mapType2.colorMapType = 2;
  HeaderFields grey24 = rgb;
  grey24.imageType = 3;
  HeaderFields huge = rgb;
  huge.imageType = 10;
  huge.width = 65535;
  huge.height = 65535;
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

  // Too wide for the header: the filter refuses before it creates anything.
  EXPECT_FALSE(saveTga(plugin(), Picture(70000, 1, 3), path, 24, false, &error));
  EXPECT_EQ(error, "save failed: the picture's size does not fit a TGA file (-28)");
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
