// tgahost thumbnail as a desktop's thumbnailer runs it: the size it makes, the pixels of the
// area average with alpha, the channels kept, and the errors that leave no file behind.
#include <array>
#include <filesystem>

#include "png_io.h"
#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;

class ThumbnailTest : public ::testing::Test {
 protected:
  ToolRun tgahost(const std::vector<std::string>& args) {
    return runShell(toolCommand(args), dir_.path());
  }
  tgahost::Picture thumbnail(const std::string& in, int size) {
    const std::string out = dir_.file("thumb.png");
    std::filesystem::remove(out);
    const ToolRun run = tgahost({"thumbnail", in, out, "--size", std::to_string(size)});
    EXPECT_EQ(run.status, 0) << run.err;
    tgahost::Picture picture;
    std::string error;
    EXPECT_TRUE(tgahost::readPng(out, &picture, &error)) << error;
    return picture;
  }

  TempDir dir_;
};

// A width x height 24-bit file whose pixels are all different.
Bytes patternFile(uint16_t width, uint16_t height) {
  HeaderFields h;
  h.width = width;
  h.height = height;
  Bytes pixels;
  for (int i = 0; i < width * height; ++i)
    for (int c = 0; c < 3; ++c)
      pixels.push_back(static_cast<uint8_t>(i * 7 + c * 50));
  return tgaFile(h, {}, pixels);
}

TEST_F(ThumbnailTest, FitsTheBoxKeepingTheAspectAndNeverEnlarges) {
  const struct {
    uint16_t width, height;
    int box;
    int32_t wantWidth, wantHeight;
  } cases[] = {
      {200, 32, 64, 64, 10},   // wide: 10.24 rounds down
      {32, 200, 64, 10, 64},   // tall
      {40, 40, 16, 16, 16},    // square
      {3, 1000, 100, 1, 100},  // a side that would round to 0 keeps one pixel
      {90, 50, 60, 60, 33},    // 33.3
      {10, 5, 64, 10, 5},      // smaller than the box: its own size
      {64, 20, 64, 64, 20},    // exactly the box's width
  };
  for (const auto& c : cases) {
    const std::string in = dir_.write("in.tga", patternFile(c.width, c.height));
    const tgahost::Picture got = thumbnail(in, c.box);
    EXPECT_EQ(got.width, c.wantWidth) << c.width << "x" << c.height << " in " << c.box;
    EXPECT_EQ(got.height, c.wantHeight) << c.width << "x" << c.height << " in " << c.box;
  }
}

TEST_F(ThumbnailTest, APictureThatFitsIsTheDecodedPicture) {
  const std::string in = dir_.write("in.tga", patternFile(7, 3));
  const std::string decoded = dir_.file("decoded.png");
  ASSERT_EQ(tgahost({"decode", in, decoded}).status, 0);
  tgahost::Picture want;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(decoded, &want, &error)) << error;
  const tgahost::Picture got = thumbnail(in, 7);
  EXPECT_EQ(got.channels, want.channels);
  EXPECT_EQ(got.pixels, want.pixels);
}

// A 4 x 4 RGBA picture halved: the top left 2 x 2 block holds a transparent red pixel, which
// lends no colour but lowers the alpha; the other blocks are flat. The same picture stored four
// ways gives the same thumbnail: the rows are placed by the file's origin, whatever order they
// come in.
TEST_F(ThumbnailTest, AveragesColourWeightedByAlphaWhateverTheFileOrder) {
  using Pixel = std::array<uint8_t, 4>;  // blue, green, red, alpha as stored
  const Pixel clear = {0, 0, 255, 0}, blue = {255, 0, 0, 255}, flat = {30, 20, 10, 128},
              green = {0, 255, 0, 255};
  using Row = std::array<Pixel, 4>;
  const Row picture[4] = {{clear, blue, flat, flat},
                          {blue, blue, flat, flat},
                          {green, green, green, green},
                          {green, green, green, green}};
  const struct {
    const char* name;
    uint8_t imageType, descriptor;
  } stored[] = {
      {"raw bottom-left", 2, 0x08},
      {"raw top-left", 2, 0x28},
      {"raw top-right", 2, 0x38},
      {"run-length bottom-right", 10, 0x18},
  };
  for (const auto& s : stored) {
    const bool topFirst = (s.descriptor & 0x20) != 0, mirrored = (s.descriptor & 0x10) != 0;
    Bytes pixels;
    for (int k = 0; k < 4; ++k) {
      if (s.imageType == 10) pixels.push_back(0x03);  // one raw packet per row
      const Row& row = picture[topFirst ? k : 3 - k];
      for (int x = 0; x < 4; ++x)
        for (uint8_t byte : row[static_cast<size_t>(mirrored ? 3 - x : x)])
          pixels.push_back(byte);
    }
    const HeaderFields h = kit::imageHeader(s.imageType, 32, 4, 4, s.descriptor);
    const std::string in = dir_.write("in.tga", tgaFile(h, {}, pixels));
    const tgahost::Picture got = thumbnail(in, 2);
    ASSERT_EQ(got.channels, 4) << s.name;
    ASSERT_EQ(got.width, 2) << s.name;
    ASSERT_EQ(got.height, 2) << s.name;
    // Top left: blue at (3 x 255) / 4 alpha; the others as their pixels are.
    EXPECT_EQ(got.pixels, (Bytes{0, 0, 255, 191, 10, 20, 30, 128, 0, 255, 0, 255, 0, 255, 0, 255}))
        << s.name;
  }
}

TEST_F(ThumbnailTest, KeepsTheFilesChannels) {
  const struct {
    uint8_t imageType, pixelDepth, descriptor;
    int channels;
  } cases[] = {
      {3, 8, 0, 1},      // grey
      {3, 16, 0x08, 2},  // grey+alpha
      {2, 24, 0, 3},     // colour
      {2, 32, 0x08, 4},  // colour with alpha
  };
  for (const auto& c : cases) {
    HeaderFields h;
    h.imageType = c.imageType;
    h.pixelDepth = c.pixelDepth;
    h.imageDescriptor = c.descriptor;
    h.width = 6;
    h.height = 4;
    Bytes pixels(static_cast<size_t>(6 * 4 * (c.pixelDepth / 8)), 0x80);
    const std::string in = dir_.write("in.tga", tgaFile(h, {}, pixels));
    const tgahost::Picture got = thumbnail(in, 3);
    EXPECT_EQ(got.channels, c.channels) << int{c.imageType} << "/" << int{c.pixelDepth};
    EXPECT_EQ(got.width, 3);
    EXPECT_EQ(got.height, 2);
  }
}

// Errors exit with 1 (the file) or 2 (the command line), and the output is neither made nor
// replaced.
TEST_F(ThumbnailTest, ErrorsLeaveTheOutputAsItWas) {
  const std::string good = dir_.write("good.tga", patternFile(8, 8));
  const std::string notTga = dir_.write("not.tga", Bytes{'h', 'e', 'l', 'l', 'o'});
  Bytes cut = patternFile(8, 8);
  cut.resize(cut.size() - 30);
  const std::string truncated = dir_.write("cut.tga", cut);
  const std::string out = dir_.write("out.png", Bytes{'o', 'l', 'd'});
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"thumbnail", good, out}, 2},  // no --size
      {{"thumbnail", good, out, "--size", "0"}, 2},
      {{"thumbnail", good, out, "--size", "12px"}, 2},
      {{"thumbnail", good, dir_.file("x.tga"), "--size", "4"}, 2},  // PNG bytes in a .tga
      {{"thumbnail", good, good, "--size", "4"}, 2},                // the input itself
      {{"thumbnail", good, "--size", "4"}, 2},                      // no OUT
      {{"thumbnail", notTga, out, "--size", "4"}, 1},
      {{"thumbnail", truncated, out, "--size", "4"}, 1},
      {{"thumbnail", dir_.file("missing.tga"), out, "--size", "4"}, 1},
  };
  for (const auto& c : cases) {
    const ToolRun run = tgahost(c.args);
    std::string line;
    for (const std::string& arg : c.args)
      line += arg + " ";
    EXPECT_EQ(run.status, c.status) << line << run.err;
    EXPECT_NE(run.err, "") << line;
    EXPECT_EQ(readFile(out), (Bytes{'o', 'l', 'd'})) << line;
    EXPECT_FALSE(fileExists(dir_.file("x.tga"))) << line;
    EXPECT_EQ(readFile(good), patternFile(8, 8)) << line;
  }
}

// The desktop's entry as a file manager runs it: its Exec line with %i, %o and %s filled in.
TEST_F(ThumbnailTest, TheThumbnailerEntryRunsTheCommand) {
  const std::string entry = tool_run::text(TGAHOST_THUMBNAILER);
  const std::string key = "\nExec=";
  const size_t at = entry.find(key);
  ASSERT_NE(at, std::string::npos) << entry;
  std::string exec = entry.substr(at + key.size(), entry.find('\n', at + 1) - at - key.size());
  const std::string in = dir_.write("in.tga", patternFile(300, 100));
  const std::string out = dir_.file("thumb.png");
  const std::pair<std::string, std::string> fields[] = {
      {"%i", quoted(in)}, {"%o", quoted(out)}, {"%s", "128"}};
  for (const auto& [field, value] : fields) {
    const size_t where = exec.find(field);
    ASSERT_NE(where, std::string::npos) << field << " in " << exec;
    exec.replace(where, field.size(), value);
  }
  ASSERT_EQ(exec.rfind("tgahost ", 0), 0u) << exec;
  const ToolRun run = runShell(toolCommand({}) + exec.substr(7), dir_.path());
  ASSERT_EQ(run.status, 0) << exec << ": " << run.err;
  tgahost::Picture got;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(out, &got, &error)) << error;
  EXPECT_EQ(got.width, 128);
  EXPECT_EQ(got.height, 43);
}

}  // namespace
