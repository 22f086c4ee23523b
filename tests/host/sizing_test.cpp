// Buffer sizes worked out from widths, heights and depths: every one goes through imageBytes, so
// a header's 65535 x 65535 never wraps a 32-bit size_t into a buffer smaller than the rows
// written into it. The overflow cases run where they can happen (the -m32 build).
#include <stdint.h>

#include <algorithm>
#include <new>
#include <string>

#include "plugin_test.h"
#include "tests/support/test_support.h"
#include "tga_files.h"
#include "tool_run.h"

namespace {

using namespace tgahost;
using namespace testing_support;
using tool_run::runShell;
using tool_run::toolCommand;

constexpr bool kNarrowSize = sizeof(size_t) < 8;

// 32768 x 32769 at 32 bits, uncompressed, with 64 bytes of its pixel data: 4 GiB and a row as
// RGBA, which a 32-bit size_t wraps to a single row.
Bytes wrappingFile() {
  const uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0x01, 0x80, 32, 8};
  Bytes file(sizeof header + 64, 0);
  std::copy(header, header + sizeof header, file.begin());
  return file;
}

TEST(SizingTest, ImageBytesRefusesWhatOneBufferCannotHold) {
  const uint64_t max = kMaxBufferBytes;
  const struct {
    const char* what;
    uint64_t width, pixelBytes, rows, rowExtra;
    bool fits;
  } cases[] = {
      {"nothing", 0, 4, 65535, 0, true},
      {"filter bytes only", 0, 4, 65535, 1, true},
      {"one row of the largest width", 65535, 4, 1, 4, true},
      {"exactly the most", max, 1, 1, 0, true},
      {"a byte more", max, 1, 1, 1, false},
      {"the most as rows", 1, 1, max, 0, true},
      {"one row too many", 1, 1, max + 1, 0, false},
      {"32768 x 32769 RGBA", 32768, 4, 32769, 0, !kNarrowSize},
      {"65535 x 65535 RGBA and a filter byte a row", 65535, 4, 65535, 1, !kNarrowSize},
      {"width x depth past 64 bits", UINT64_MAX / 2, 4, 1, 0, false},
      {"rows x row past 64 bits", UINT32_MAX, 8, UINT64_MAX / 4, 0, false},
      {"the extra alone past the most", 0, 4, 1, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    size_t bytes = 7;
    EXPECT_EQ(imageBytes(c.width, c.pixelBytes, c.rows, &bytes, c.rowExtra), c.fits) << c.what;
    const uint64_t expected = c.fits ? (c.width * c.pixelBytes + c.rowExtra) * c.rows : 7;
    EXPECT_EQ(uint64_t{bytes}, expected) << c.what;
  }
  // Constructors cannot say no: a picture that does not fit is a failed allocation.
  if (kNarrowSize) {
    EXPECT_THROW(Picture(32768, 32769, 4), std::bad_alloc);
  }
}

class SizingLoadTest : public host_test::PluginTest {
 protected:
  TempDir dir_;
};

// A limit raised past what this build holds still gets a refusal, never a short buffer.
TEST_F(SizingLoadTest, ALoadWhoseBytesDoNotFitIsRefusedWhateverTheLimit) {
  if (!kNarrowSize) GTEST_SKIP() << "a 64-bit size_t holds 65535 x 65535 x 4";
  const std::string path = dir_.write("wrap.tga", wrappingFile());
  LoadOptions options;
  options.maxPixels = UINT64_MAX;
  options.allowTruncated = true;
  Picture picture;
  RawImage raw;
  TgaInfo info;
  std::string error;
  EXPECT_FALSE(loadPicture(plugin(), path, options, &picture, &error));
  EXPECT_EQ(error,
            "declares 32768 x 32769 (1074 M pixels), more than one buffer of this build holds (at "
            "most " +
                std::to_string(kMaxBufferBytes) + " bytes)");
  error.clear();
  EXPECT_FALSE(loadTga(plugin(), path, options, &info, &raw, &error));
  EXPECT_NE(error.find("more than one buffer of this build holds"), std::string::npos) << error;
}

// --max-pixels takes no more than this build's pictures can hold, and says so as a usage error.
TEST_F(SizingLoadTest, MaxPixelsIsBoundedByWhatTheBuildHolds) {
  const std::string path = dir_.write("wrap.tga", wrappingFile());
  const std::string out = dir_.file("out.png");
  if (kNarrowSize) {
    const tool_run::ToolRun run = runShell(
        toolCommand({"decode", path, out, "--allow-truncated", "--max-pixels", "4294836225"}),
        dir_.path());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("--max-pixels needs a whole number from 1 to " +
                           std::to_string(kMaxPixelLimit) + ", not '4294836225'"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fileExists(out));
  }
  // The largest limit allowed refuses the file by its pixels, before anything is allocated.
  const tool_run::ToolRun run =
      runShell(toolCommand({"decode", path, out, "--allow-truncated", "--max-pixels",
                            std::to_string(kNarrowSize ? kMaxPixelLimit : kDefaultMaxPixels)}),
               dir_.path());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("declares 32768 x 32769 (1074 M pixels), more than the limit of"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fileExists(out));
}

}  // namespace
