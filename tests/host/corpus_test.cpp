// Files written by other tools, decoded by this host and compared with the decodes other readers
// made of them (the reference PNGs beside them).
#include "png_io.h"
#include "tests/support/test_support.h"
#include "tga_files.h"

namespace {

using namespace tgahost;
using namespace testing_support;

class CorpusTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    corpus_ = corpusDir();
    if (corpus_.empty()) GTEST_SKIP() << "corpus not found: set TGA_CORPUS_DIR";
    std::string error;
    plugin_ = Plugin::open(TGA_PLUGIN_PATH, &error);
    ASSERT_NE(plugin_, nullptr) << error;
  }

  Picture decode(const std::string& path) {
    Picture picture;
    std::string error;
    EXPECT_TRUE(loadPicture(*plugin_, path, LoadOptions{}, &picture, &error)) << path << error;
    return picture;
  }
  Picture reference(const std::string& path) {
    Picture picture;
    std::string error;
    EXPECT_TRUE(readPng(path, &picture, &error)) << path << error;
    return picture;
  }

  std::string corpus_;
  std::unique_ptr<Plugin> plugin_;
};

// Pillow's files: {size}_{mode}_{origin}_{compression}.tga, one reference per size and mode.
TEST_F(CorpusTest, PillowFilesDecodeToTheirReferencePictures) {
  const std::vector<std::string> files = listFiles(corpus_ + "/pillow", ".tga");
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string stem = name.substr(0, name.find('_', name.find('_') + 1));  // 200x32_rgb
    const Picture ours = decode(path);
    const Picture theirs = reference(corpus_ + "/pillow/" + stem + ".png");
    EXPECT_EQ(ours.channels, theirs.channels) << name;
    EXPECT_EQ(ours.pixels, theirs.pixels) << name;
  }
}

enum class Agreement {
  Exact,
  FiveBit,  // 5-bit channels, which each reader widens its own way
  // TGA 2.0 attribute type 2: the alpha bytes are to be ignored; the reference shows them.
  AlphaIgnored,
  FiveBitNoAlpha,  // an attribute bit this host shows as alpha while the reference drops it
};

// 5-bit value behind a widened 8-bit channel, whichever widening made it ((v<<3)|(v>>2),
// v x 255 / 31 rounded either way).
uint32_t fiveBitsOf(uint8_t c, bool fromReference) {
  return fromReference ? (c * 31u + 127u) / 255u : c >> 3u;
}

TEST_F(CorpusTest, ConformanceFilesMatchTheReferenceDecodesWhereTheReadersAgree) {
  const std::pair<const char*, Agreement> cases[] = {
      {"cbw8", Agreement::Exact},
      {"ubw8", Agreement::Exact},
      {"ctc24", Agreement::Exact},
      {"utc24", Agreement::Exact},
      {"utc32", Agreement::AlphaIgnored},
      // The four origins, each shown top-left first.
      {"top_left", Agreement::Exact},
      {"bottom_left", Agreement::Exact},
      {"top_right", Agreement::Exact},
      {"bottom_right", Agreement::Exact},
      // File entry j of the colour map is palette index 39 + j.
      {"cmap_offset", Agreement::Exact},
      {"b5-noattrib", Agreement::FiveBit},     // 16-bit pixels
      {"b5-unused-cmap", Agreement::FiveBit},  // 16-bit pixels after a colour map they skip
      {"b5-cmap", Agreement::FiveBit},         // 15-bit colour map
      {"b5-attrib", Agreement::FiveBitNoAlpha},
  };
  for (const auto& [stem, agreement] : cases) {
    const std::string name = std::string(stem) + ".tga";
    const Picture ours = withChannels(decode(corpus_ + "/image-rs/testsuite/" + name), 4);
    const Picture theirs =
        withChannels(reference(corpus_ + "/image-rs/reference/" + name + ".png"), 4);
    ASSERT_EQ(ours.width, theirs.width) << name;
    ASSERT_EQ(ours.height, theirs.height) << name;
    const bool fiveBit = agreement == Agreement::FiveBit || agreement == Agreement::FiveBitNoAlpha;
    size_t differing = 0;
    for (size_t i = 0; i < ours.pixels.size(); ++i) {
      const uint8_t a = ours.pixels[i], b = theirs.pixels[i];
      bool same = a == b;
      if (i % 4 < 3 && fiveBit) same = fiveBitsOf(a, false) == fiveBitsOf(b, true);
      if (i % 4 == 3 && agreement == Agreement::FiveBitNoAlpha) same = true;
      if (i % 4 == 3 && agreement == Agreement::AlphaIgnored) same = a == 255;
      if (!same) ++differing;
    }
    EXPECT_EQ(differing, 0u) << name;
  }
}

// The rule "bit 15 is alpha unless no pixel sets it" is about the whole picture: every band of
// a 16-bit file shows the rows of the full decode, whether or not the band's own pixels set it.
TEST_F(CorpusTest, BandsOf16BitFilesShowTheRowsOfTheFullDecode) {
  std::vector<std::string> files;
  for (const std::string& path : listFiles(corpus_, ".tga")) {
    const Bytes head = readFile(path);
    if (head.size() >= 18 && head[16] == 16 && (head[2] == 2 || head[2] == 10))
      files.push_back(path);
  }
  ASSERT_FALSE(files.empty());
  // 2 x 2, one attribute bit, top row first: the top row sets bit 15 in neither pixel, the
  // bottom row in both.
  TempDir dir;
  files.push_back(
      dir.write("band-alpha.tga", Bytes{0, 0, 2, 0,    0,    0, 0,    0, 0,    0, 0,    0, 2,
                                        0, 2, 0, 0x10, 0x21, 0, 0x7c, 0, 0x7c, 0, 0xfc, 0, 0xfc}));
  for (const std::string& path : files) {
    const Picture full = decode(path);
    for (int32_t first = 0; first < full.height; first += std::max(1, full.height / 4)) {
      for (int32_t rows : {1, std::max(1, (full.height - first) / 2)}) {
        LoadOptions band;
        band.firstRow = first;
        band.rowCount = rows;
        Picture part;
        std::string error;
        ASSERT_TRUE(loadPicture(*plugin_, path, band, &part, &error)) << path << error;
        ASSERT_EQ(part.channels, full.channels) << path << " rows " << first << "+" << rows;
        EXPECT_TRUE(std::equal(part.pixels.begin(), part.pixels.end(), full.row(first)))
            << path << " rows " << first << "+" << rows;
      }
    }
  }
}

// The conformance suite holds each picture raw and run-length encoded.
TEST_F(CorpusTest, EncodedAndPlainConformanceFilesShowTheSamePicture) {
  const std::string dir = corpus_ + "/image-rs/testsuite/";
  for (const auto& [a, b] : {std::pair{"cbw8", "ubw8"}, {"ctc24", "utc24"}, {"ccm8", "ucm8"}}) {
    EXPECT_EQ(decode(dir + a + ".tga").pixels, decode(dir + b + ".tga").pixels) << a;
  }
}

// Inputs that once crashed other readers: each gives a one-line reason or a picture, and the
// fixture checks that nothing is left open or allocated.
TEST_F(CorpusTest, MalformedFilesGiveADefinedResult) {
  const std::vector<std::string> files = listFiles(corpus_ + "/image-rs/regression", ".tga");
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    Picture picture;
    std::string error;
    if (!loadPicture(*plugin_, path, LoadOptions{}, &picture, &error)) {
      EXPECT_FALSE(error.empty()) << path;
      EXPECT_EQ(error.find('\n'), std::string::npos) << path;
    }
  }
}

}  // namespace
