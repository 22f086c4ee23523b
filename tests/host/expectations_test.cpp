// tgahost as users of other image tools expect it: byte-stable output, the origin they ask for,
// a warning for every value made up or reduced, and the inputs and outputs they name.
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "png_io.h"
#include "tests/support/test_support.h"
#include "tga_facts.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;

void put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A 495-byte extension area dated 1999-07-04 12:30:15, with the attribute type given.
Bytes extensionArea(uint8_t attributeType) {
  Bytes e(495, 0);
  put16(&e, 0, 495);
  memcpy(&e[2], "Ann Author", 10);
  const uint16_t date[6] = {7, 4, 1999, 12, 30, 15};
  for (int i = 0; i < 6; ++i)
    put16(&e, 367 + 2 * i, date[i]);
  e[494] = attributeType;
  return e;
}

// A file with the extension area after the pixels, and the footer pointing at it.
Bytes withFooter(const Bytes& image, uint8_t attributeType) {
  return concat({image, extensionArea(attributeType),
                 kit::tgaFooter(static_cast<uint32_t>(image.size()), 0)});
}

// 3 x 2 pixels at 24 bits, bottom row first unless `descriptor` says otherwise; every pixel
// differs, so an upside-down picture shows.
Bytes image24(uint8_t descriptor = 0) {
  HeaderFields h = kit::imageHeader(2, 24, 3, 2, descriptor);
  Bytes pixels;
  for (uint8_t i = 0; i < 18; ++i)
    pixels.push_back(static_cast<uint8_t>(i * 13));
  return tgaFile(h, {}, pixels);
}

std::vector<uint16_t> dateOf(const std::string& path) {
  tgahost::TgaFileFacts facts;
  std::string error;
  if (!tgahost::readTgaFileFacts(path, &facts, &error) || !facts.extensionValid) return {};
  return std::vector<uint16_t>(facts.extension.date, facts.extension.date + 6);
}

class ExpectationsTest : public ::testing::Test {
 public:
  ToolRun run(const std::vector<std::string>& args) { return tgahost(args); }

 protected:
  ToolRun tgahost(const std::vector<std::string>& args, const std::string& env = "") {
    return runShell(toolCommand(args, env), dir_.path());
  }
  // A 3 x 2 RGB PNG.
  std::string png(const std::string& name) {
    tgahost::Picture picture(3, 2, 3);
    for (size_t i = 0; i < picture.pixels.size(); ++i)
      picture.pixels[i] = static_cast<uint8_t>(i * 11);
    std::string error;
    EXPECT_TRUE(tgahost::writePng(dir_.file(name), picture, &error)) << error;
    return dir_.file(name);
  }

  TempDir dir_;
};

// 2026-05-06 07:08:09 UTC.
constexpr const char* kEpoch = "SOURCE_DATE_EPOCH=1778051289";
const std::vector<uint16_t> kEpochDate = {5, 6, 2026, 7, 8, 9};
const std::vector<uint16_t> kSourceDate = {7, 4, 1999, 12, 30, 15};
const std::vector<uint16_t> kNoDate = {0, 0, 0, 0, 0, 0};

TEST_F(ExpectationsTest, TheSameInputsAndOptionsGiveTheSameBytesDatedAsChosen) {
  const std::string fromPng = png("in.png");
  const std::string plain = dir_.write("plain.tga", image24());
  const std::string dated = dir_.write("dated.tga", withFooter(image24(), 0));
  struct Case {
    std::vector<std::string> args;  // the output is added
    std::string env;
    std::vector<uint16_t> date;  // empty: only the same bytes twice
  };
  const Case cases[] = {
      {{"encode", fromPng}, kEpoch, kEpochDate},
      {{"encode", fromPng, "--date", "none"}, "", kNoDate},
      {{"encode", fromPng, "--date", "now"}, kEpoch, kEpochDate},
      {{"convert", plain}, kEpoch, kEpochDate},
      {{"convert", dated}, kEpoch, kEpochDate},
      {{"convert", dated}, "", kSourceDate},
      {{"convert", dated, "--date", "keep"}, kEpoch, kSourceDate},
      {{"convert", plain, "--date", "keep"}, kEpoch, kNoDate},
      {{"convert", dated, "--rle", "--depth", "16"}, "", kSourceDate},
      {{"fix", plain, "--footer"}, kEpoch, kEpochDate},
      {{"fix", dated, "--raw"}, "", kSourceDate},
      {{"fix", dated, "--raw", "--date", "none"}, kEpoch, kNoDate},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> outputs;
    for (const char* name : {"one.tga", "two.tga"}) {
      std::vector<std::string> args = c.args;
      args.push_back(dir_.file(name));
      const ToolRun run = tgahost(args, c.env);
      ASSERT_EQ(run.status, 0) << c.args[0] << " " << c.env << run.err;
      outputs.push_back(readFile(dir_.file(name)));
    }
    const std::string what = c.args[0] + " " + c.args.back() + " " + c.env;
    EXPECT_EQ(outputs[0], outputs[1]) << what;
    EXPECT_EQ(dateOf(dir_.file("one.tga")), c.date) << what;
  }
}

TEST_F(ExpectationsTest, ABadDateOrEpochIsAUsageError) {
  const std::string plain = dir_.write("plain.tga", image24());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"convert", plain, dir_.file("o.tga"), "--date", "today"}, ""},
      {{"convert", plain, dir_.file("o.tga")}, "SOURCE_DATE_EPOCH=yesterday"},
      {{"encode", png("in.png"), dir_.file("o.tga")}, "SOURCE_DATE_EPOCH=-5"},
      {{"fix", plain, dir_.file("o.tga"), "--raw"}, "SOURCE_DATE_EPOCH=99999999999999"},
  };
  for (const auto& [args, env] : cases) {
    const ToolRun run = tgahost(args, env);
    EXPECT_EQ(run.status, 2) << args[0] << " " << env << run.err;
    EXPECT_NE(run.err.find(env.empty() ? "--date" : "SOURCE_DATE_EPOCH"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fileExists(dir_.file("o.tga")));
  }
}

// The picture tgahost decodes from a file, as PNG bytes' pixels.
tgahost::Picture decoded(ExpectationsTest* test, const std::string& tga, const std::string& png);

TEST_F(ExpectationsTest, TheOriginIsTheSourcesOrTheOneAskedForAndThePictureStaysUpright) {
  const std::string fromPng = png("in.png");
  const std::string bottom = dir_.write("bottom.tga", image24(0x00));
  const std::string top = dir_.write("top.tga", image24(0x20));
  const std::string topDated = dir_.write("top-dated.tga", withFooter(image24(0x20), 0));
  struct Case {
    std::vector<std::string> args;  // the output is added
    bool topLeft;
  };
  const Case cases[] = {
      {{"encode", fromPng}, false},
      {{"encode", fromPng, "--origin", "top-left"}, true},
      {{"encode", fromPng, "--origin", "top-left", "--rle", "--depth", "8"}, true},
      {{"convert", bottom}, false},
      {{"convert", top}, true},
      {{"convert", top, "--no-footer"}, true},
      {{"convert", topDated, "--depth", "32", "--rle"}, true},
      {{"convert", top, "--origin", "bottom-left"}, false},
      {{"convert", bottom, "--origin", "top-left", "--depth", "32"}, true},
  };
  tgahost::Picture expected;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(fromPng, &expected, &error)) << error;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(dir_.file("out.tga"));
    const ToolRun run = tgahost(args);
    ASSERT_EQ(run.status, 0) << c.args[0] << " " << c.args[1] << run.err;
    const Bytes file = readFile(dir_.file("out.tga"));
    const std::string what = c.args[0] + " " + c.args[1] + " " + c.args.back();
    EXPECT_EQ((file[17] & 0x30), c.topLeft ? 0x20 : 0x00) << what;
    // Rows written in the wrong order for the descriptor show as a picture upside down.
    const std::string source = c.args[1];
    const tgahost::Picture want =
        c.args[0] == "encode" ? expected : decoded(this, source, dir_.file("want.png"));
    const tgahost::Picture got = decoded(this, dir_.file("out.tga"), dir_.file("got.png"));
    EXPECT_EQ(got.pixels, tgahost::withChannels(want, got.channels).pixels) << what;
  }
  // Standard output gets the finished file too.
  const ToolRun piped =
      runShell(toolCommand({"convert", top, "-"}) + " >" + quoted(dir_.file("piped.tga")),
               dir_.path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(readFile(dir_.file("piped.tga"))[17] & 0x30, 0x20);
}

tgahost::Picture decoded(ExpectationsTest* test, const std::string& tga, const std::string& png) {
  const ToolRun run = test->run({"decode", tga, png});
  EXPECT_EQ(run.status, 0) << run.err;
  tgahost::Picture picture;
  std::string error;
  EXPECT_TRUE(tgahost::readPng(png, &picture, &error)) << error;
  return picture;
}

}  // namespace
