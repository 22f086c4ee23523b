// One verdict per file, decided once: `info`, `check`, `decode` and `convert` say the same of every
// file (complete, truncated or refused), and files that the host once read differently from the
// filter show the picture they mean.
#include <string.h>

#include <filesystem>

#include "plugin_test.h"
#include "png_io.h"
#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;

// Red, green, blue, white as 16-bit colour-map entries.
const Bytes kMap16 = {0x00, 0x7c, 0xe0, 0x03, 0x1f, 0x00, 0xff, 0x7f};

HeaderFields mapTypeZero(uint16_t first) {
  // 2 x 2, colour-mapped, map-type byte 0, 4 entries of 16 bits
  HeaderFields h = kit::withColorMap(kit::imageHeader(1, 8, 2, 2), 0, 4, 16);
  h.firstEntryIndex = first;
  return h;
}

HeaderFields runLength24(uint16_t width, uint16_t height) {
  HeaderFields h;
  h.imageType = 10;
  h.width = width;
  h.height = height;
  h.imageDescriptor = 0x20;
  return h;
}

Bytes withFooter(const Bytes& image) {
  Bytes footer(26, 0);
  memcpy(&footer[8], "TRUEVISION-XFILE.", 18);
  return concat({image, footer});
}

class VerdictTest : public ::testing::Test {
 protected:
  ToolRun tool(const std::vector<std::string>& args) {
    return runShell(toolCommand(args), streams_.path());
  }

  // What each command makes of the file: "complete", "truncated" or "refused".
  struct Verdicts {
    std::string info, check, decode, convert;
  };
  Verdicts verdictsOf(const std::string& path) {
    Verdicts v;
    const ToolRun info = tool({"info", "--json", path});
    const size_t at = info.out.find("\"verdict\":\"");
    v.info = at == std::string::npos
                 ? "refused"
                 : info.out.substr(at + 11, info.out.find('"', at + 11) - at - 11);
    const ToolRun check = tool({"check", path});
    v.check = check.out.find("1 loaded") != std::string::npos      ? "complete"
              : check.out.find("1 truncated") != std::string::npos ? "truncated"
                                                                   : "refused";
    // A load that fails is truncated when it goes through with --allow-truncated and says so.
    auto byLoad = [&](const std::string& command, const std::string& out) {
      std::filesystem::remove(out);
      if (tool({command, path, out}).status == 0) return std::string("complete");
      const ToolRun allowed = tool({command, path, out, "--allow-truncated"});
      return allowed.status == 0 && allowed.err.find("warning: truncated") != std::string::npos
                 ? std::string("truncated")
                 : std::string("refused");
    };
    v.decode = byLoad("decode", out_.file("out.png"));
    v.convert = byLoad("convert", out_.file("out.tga"));
    return v;
  }

  void expectOneVerdict(const std::string& path, const std::string& expected = "") {
    const Verdicts v = verdictsOf(path);
    EXPECT_EQ(v.check, v.info) << path;
    EXPECT_EQ(v.decode, v.info) << path;
    EXPECT_EQ(v.convert, v.info) << path;
    if (!expected.empty()) {
      EXPECT_EQ(v.info, expected) << path;
    }
  }

  TempDir streams_, out_, dir_;
};

// Each of these files was read one way by the filter and another by the host.
TEST_F(VerdictTest, FilesTheHostOnceMisreadGetTheFiltersReading) {
  const struct {
    const char* name;
    Bytes file;
    const char* verdict;
  } cases[] = {
      // The map is declared by its fields while the map-type byte is 0: the load reads it.
      {"map0.tga", tgaFile(mapTypeZero(0), kMap16, {0, 1, 2, 3}), "complete"},
      {"map0-first2.tga", tgaFile(mapTypeZero(2), kMap16, {2, 3, 4, 5}), "complete"},
      // One run packet over both rows: complete, although no packet ends at the first row.
      {"onerun.tga", tgaFile(runLength24(3, 2), {}, {0x85, 0xff, 0x00, 0x00}), "complete"},
      // Raw packets across rows, complete; and packets that stop short before a footer.
      {"cross.tga",
       tgaFile(runLength24(3, 2), {}, {0x03, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 0x81, 5, 5, 5}),
       "complete"},
      {"short-before-footer.tga", withFooter(tgaFile(runLength24(3, 2), {}, {0x83, 1, 2, 3})),
       "truncated"},
  };
  for (const auto& c : cases)
    expectOneVerdict(dir_.write(c.name, c.file), c.verdict);

  // The colour-mapped files show the map's colours: red, green, blue, white in storage order
  // (bottom row first), entry j being palette index first + j.
  const Bytes red = {255, 0, 0, 255}, green = {0, 255, 0, 255}, blue = {0, 0, 255, 255},
              white = {255, 255, 255, 255};
  for (const char* name : {"map0.tga", "map0-first2.tga"}) {
    const std::string png = out_.file("map.png");
    std::filesystem::remove(png);
    const ToolRun run = tool({"decode", "--rgba", dir_.file(name), png});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    tgahost::Picture picture;
    std::string error;
    ASSERT_TRUE(tgahost::readPng(png, &picture, &error)) << error;
    EXPECT_EQ(picture.pixels, concat({blue, white, red, green})) << name;
    const ToolRun info = tool({"info", "--json", dir_.file(name)});
    EXPECT_NE(info.out.find("\"pixelData\":{\"offset\":26,"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"trailingBytes\":0,"), std::string::npos) << info.out;
  }
  const ToolRun run = tool({"decode", dir_.file("onerun.tga"), out_.file("run.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  tgahost::Picture picture;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(out_.file("run.png"), &picture, &error)) << error;
  EXPECT_EQ(picture.pixels, repeat({0, 0, 255}, 6));
}

TEST_F(VerdictTest, EveryCorpusFileGetsOneVerdictFromEveryCommand) {
  const std::string corpus = corpusDir();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found: set TGA_CORPUS_DIR";
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".tga") continue;
    ++files;
    expectOneVerdict(entry.path().string());
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
