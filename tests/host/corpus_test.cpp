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
  Mirrored,  // stored right to left: the reference mirrors each row, the filter does not
  // Both origin bits set (top right): the reference shows the top row first, mirrored; the
  // filter takes that pair of bits as bottom row first and does not mirror, so the picture is
  // the reference turned half round.
  Turned,
  FiveBit,         // 5-bit channels, which each reader widens its own way
  FiveBitNoAlpha,  // and an attribute bit this host shows as alpha while the reference drops it
};

// 5-bit value behind a widened 8-bit channel, whichever widening made it (v x 8, (v<<3)|(v>>2),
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
      {"utc32", Agreement::Exact},
      {"top_left", Agreement::Exact},
      {"bottom_left", Agreement::Exact},
      {"top_right", Agreement::Turned},
      {"bottom_right", Agreement::Mirrored},
      {"b5-noattrib", Agreement::FiveBit},     // 16-bit pixels
      {"b5-unused-cmap", Agreement::FiveBit},  // 16-bit pixels after a colour map they skip
      {"b5-cmap", Agreement::FiveBit},         // 15-bit colour map, widened by the filter
      {"b5-attrib", Agreement::FiveBitNoAlpha},
  };
  for (const auto& [stem, agreement] : cases) {
    const std::string name = std::string(stem) + ".tga";
    const Picture ours = withChannels(decode(corpus_ + "/image-rs/testsuite/" + name), 4);
    const Picture theirs =
        withChannels(reference(corpus_ + "/image-rs/reference/" + name + ".png"), 4);
    ASSERT_EQ(ours.width, theirs.width) << name;
    ASSERT_EQ(ours.height, theirs.height) << name;
    size_t differing = 0;
    for (int32_t y = 0; y < ours.height; ++y) {
      for (int32_t x = 0; x < ours.width; ++x) {
        const bool mirrored = agreement == Agreement::Mirrored || agreement == Agreement::Turned;
        const int32_t tx = mirrored ? ours.width - 1 - x : x;
        const int32_t ty = agreement == Agreement::Turned ? ours.height - 1 - y : y;
        const uint8_t* a = ours.row(y) + 4 * x;
        const uint8_t* b = theirs.row(ty) + 4 * tx;
        for (int c = 0; c < 4; ++c) {
          bool same = a[c] == b[c];
          if (c < 3 && (agreement == Agreement::FiveBit || agreement == Agreement::FiveBitNoAlpha))
            same = fiveBitsOf(a[c], false) == fiveBitsOf(b[c], true);
          if (c == 3 && agreement == Agreement::FiveBitNoAlpha) same = true;
          if (!same) ++differing;
        }
      }
    }
    EXPECT_EQ(differing, 0u) << name;
  }
}

// cmap_offset indexes a colour map whose first entry index is 39. The reference reads file entry
// j as palette entry 39 + j; the filter makes palette entry i from file entry i, for i from 39 up
// to the map's length (72), and leaves every other entry black. So the picture is checked
// against that rule, worked out here from the file's bytes.
TEST_F(CorpusTest, AColourMapWithAFirstEntryIndexFollowsTheFiltersRule) {
  const std::string path = corpus_ + "/image-rs/testsuite/cmap_offset.tga";
  const Bytes file = readFile(path);
  ASSERT_GE(file.size(), 18u);
  const size_t mapStart = 18 + file[0];
  const uint32_t first = file[3] | (file[4] << 8), length = file[5] | (file[6] << 8);
  ASSERT_EQ(first, 39u);
  const size_t pixelStart = mapStart + 3 * length;
  const Picture ours = decode(path);
  ASSERT_EQ(ours.channels, 3);
  ASSERT_EQ(file.size() - pixelStart, static_cast<size_t>(ours.width) * ours.height);
  const bool topFirst = (file[17] & 0x20) != 0;
  for (int32_t y = 0; y < ours.height; ++y) {
    const int32_t stored = topFirst ? y : ours.height - 1 - y;
    for (int32_t x = 0; x < ours.width; ++x) {
      const uint32_t index = file[pixelStart + static_cast<size_t>(stored * ours.width + x)];
      Bytes expected{0, 0, 0};
      if (index >= first && index < length) {
        const uint8_t* entry = &file[mapStart + 3 * index];
        expected = {entry[2], entry[1], entry[0]};
      }
      const uint8_t* got = ours.row(y) + 3 * x;
      EXPECT_EQ(Bytes(got, got + 3), expected) << "pixel " << x << ", " << y;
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
