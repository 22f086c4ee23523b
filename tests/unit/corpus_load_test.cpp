// Loads every TGA file of the shared corpus the way a host would, into a 32-bit bitmap: the
// well-formed files give all their rows, exactly as an independent decoder reads them; the
// malformed ones give the result chosen for each, and nothing is left behind.
#include <algorithm>
#include <iterator>
#include <set>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

struct Expected {
  const char* file;  // under image-rs/regression/
  int32_t result;
  size_t rows;
  Bytes firstRow;  // empty: every row is all zeros
};

// Inputs that once broke other readers. Run-length data that stops early still gives every
// row, completed with zeros.
const Expected kRegression[] = {
    {"bad-color-map.tga", FLT_ERROR_INVALID_FORMAT, 0, {}},           // mapped at 24 bits
    {"flip-zero-height.tga", FLT_ERROR_INVALID_FORMAT, 0, {}},        // colour-map type 2
    {"flip-zero-height2.tga", FLT_ERROR_INVALID_FORMAT, 0, {}},       // colour-map type 218
    {"orientation-zero-width.tga", FLT_ERROR_INVALID_FORMAT, 0, {}},  // image type 0
    {"overfull-image.tga", FLT_SUCCESS, 1, {}},  // a run whose value is cut short
    {"sixteen-bit-gray-colormap.tga", FLT_ERROR_INVALID_FORMAT, 0, {}},  // image type 0
    {"sixteen-bit-gray-colormap2.tga", FLT_SUCCESS, 1, {0x5B, 0xC7, 0x01, 0x41}},
    {"slice-copy-length.tga", FLT_SUCCESS, 32, {}},  // 8224 x 32, no pixel data at all
};

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class CorpusLoadTest : public KernelTest {};

TEST_F(CorpusLoadTest, EveryFileLoads) {
  const std::string dir = corpusDir();
  const std::vector<std::string> files = listFiles(dir, ".tga");
  if (files.empty()) GTEST_SKIP() << "the TGA corpus is absent (set TGA_CORPUS_DIR)";

  std::set<std::string> regressionSeen;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const Bytes bytes = readFile(path);
    ASSERT_GE(bytes.size(), 18u);
    const uint32_t width = bytes[12] | bytes[13] << 8;
    const uint32_t height = bytes[14] | bytes[15] << 8;
    const size_t rowBytes = static_cast<size_t>(width) * ((bytes[16] + 7u) / 8u);

    LoadSetup load(path, rowBytes, 32);
    const int32_t result = load.run();
    kernelForgetBitmapPalette(&load.bitmap);

    const Expected* expected = nullptr;
    for (const Expected& e : kRegression)
      if (endsWith(path, std::string("/image-rs/regression/") + e.file)) expected = &e;
    if (expected) {
      regressionSeen.insert(expected->file);
      EXPECT_EQ(result, expected->result);
      ASSERT_EQ(load.capture.rows.size(), expected->rows);
      for (size_t r = 0; r < load.capture.rows.size(); ++r) {
        const Bytes& row = load.capture.rows[r];
        if (r == 0 && !expected->firstRow.empty()) {
          EXPECT_EQ(row, expected->firstRow);
        } else {
          EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t b) { return b == 0; }))
              << "row " << r;
        }
      }
    } else {
      EXPECT_EQ(path.find("/regression/"), std::string::npos)
          << "a regression file without an expected result";
      EXPECT_EQ(result, FLT_SUCCESS);
      EXPECT_EQ(load.capture.rows.size(), height);
      const DecodedTga reference = decodeTgaBytes(bytes);
      EXPECT_TRUE(reference.ok);
      if (reference.ok) {
        EXPECT_TRUE(load.capture.rows == reference.rows) << "rows differ";
      }
    }
    expectKernelClean();
  }

  if (!listFiles(dir + "/image-rs/regression", ".tga").empty()) {
    EXPECT_EQ(regressionSeen.size(), std::size(kRegression)) << "a listed file is missing";
  }
}

}  // namespace
