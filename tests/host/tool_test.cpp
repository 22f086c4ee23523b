// tgahost as a user runs it: exit codes, messages, and what it writes.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "png_io.h"
#include "tests/support/test_support.h"
#include "tga_files.h"

namespace {

using namespace testing_support;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string text(const std::string& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class ToolTest : public ::testing::Test {
 protected:
  // Runs tgahost with args (and `env` before it, e.g. "TGAHOST_PLUGIN=x"), capturing both streams.
  ToolRun tgahost(const std::vector<std::string>& args, const std::string& env = "") {
    std::string command = "env -u TGAHOST_PLUGIN " + env + " " + quoted(TGAHOST_PATH);
    for (const std::string& arg : args)
      command += " " + quoted(arg);
    command += " >" + quoted(dir_.file("stdout")) + " 2>" + quoted(dir_.file("stderr"));
    ToolRun run;
    const int raw = system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = text(dir_.file("stdout"));
    run.err = text(dir_.file("stderr"));
    return run;
  }
  std::string tga(const std::string& name, const Bytes& pixels, uint8_t type = 2) {
    HeaderFields h;
    h.imageType = type;
    h.width = 2;
    h.height = 1;
    return dir_.write(name, tgaFile(h, {}, pixels));
  }

  TempDir dir_;
};

TEST_F(ToolTest, UsageErrorsExitWithTwo) {
  const std::string file = tga("a.tga", Bytes(6, 0));
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"decode", file},
      {"info", file, "--depth", "8"},
      {"encode", "in.png", "out.tga"},
      {"encode", "in.png", "out.tga", "--depth", "12"},
      {"check", file, "--jobs", "0"},
      {"decode", file, "out.png", "--first-row", "1"},  // one row only
      {"decode", file, "out.png", "--read-buffer", "0"},
  };
  for (const std::vector<std::string>& args : cases) {
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]) << run.err;
    EXPECT_FALSE(run.err.empty());
  }
}

TEST_F(ToolTest, BadInputGivesOneLineNamingFileOperationAndCode) {
  const std::string notTga = dir_.write("text.tga", Bytes(40, 'x'));
  const std::string cut = tga("cut.tga", Bytes(4, 0));
  const std::string notPng = dir_.write("text.png", Bytes(40, 'x'));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"decode", dir_.file("missing.tga"), dir_.file("o.png")},
       "tgahost: decode: " + dir_.file("missing.tga") +
           ": cannot open: No such file or directory\n"},
      {{"decode", notTga, dir_.file("o.png")},
       "tgahost: decode: " + notTga + ": probe failed: not a TGA file this filter accepts (-9)\n"},
      {{"convert", cut, dir_.file("o.tga"), "--depth", "24"},
       "tgahost: convert: " + cut +
           ": declares 2 x 1 (2 pixels) but holds 4 bytes of pixel data (6 needed)\n"},
      {{"encode", notPng, dir_.file("o.tga"), "--depth", "24"},
       "tgahost: encode: " + notPng + ": not a PNG file\n"},
      {{"info", notTga},
       "tgahost: info: " + notTga + ": probe failed: not a TGA file this filter accepts (-9)\n"},
  };
  for (const auto& [args, message] : cases) {
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, message);
  }
  EXPECT_FALSE(fileExists(dir_.file("o.png")));
  EXPECT_FALSE(fileExists(dir_.file("o.tga")));
}

TEST_F(ToolTest, ThePluginComesFromTheOptionTheEnvironmentOrBesideTheTool) {
  const std::string file = tga("a.tga", Bytes(6, 0));
  EXPECT_EQ(tgahost({"info", file}).status, 0) << "beside the tool";
  EXPECT_EQ(tgahost({"info", file}, "TGAHOST_PLUGIN=" + quoted(TGA_PLUGIN_PATH)).status, 0);

  ToolRun run = tgahost({"info", file, "--plugin", PARTIAL_PLUGIN_PATH});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("does not export fltSave"), std::string::npos) << run.err;
  run = tgahost({"info", file}, "TGAHOST_PLUGIN=" + quoted(dir_.file("none.so")));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("$TGAHOST_PLUGIN"), std::string::npos) << run.err;
}

TEST_F(ToolTest, InfoAsJsonGivesOneObjectPerFile) {
  const std::string good = tga("good.tga", Bytes(6, 0));
  const std::string bad = dir_.write("bad.tga", Bytes(40, 'x'));
  const ToolRun run = tgahost({"info", "--json", good, bad});
  EXPECT_EQ(run.status, 1);
  std::istringstream lines(run.out);
  std::string first, second, extra;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(first, "{\"file\":\"" + good +
                       "\",\"result\":1,\"format\":4,\"width\":2,\"height\":1,\"bitsPerPixel\":24,"
                       "\"sizeInMemory\":8,\"viewPerspective\":4,\"colorOrder\":1,"
                       "\"compression\":\"\",\"flags\":0}");
  EXPECT_EQ(second.rfind("{\"file\":\"" + bad + "\",\"result\":-9,\"error\":", 0), 0u) << second;
}

TEST_F(ToolTest, CheckGoesOnPastBadFilesAndReportsEach) {
  std::filesystem::create_directories(dir_.file("set/sub"));
  tga("set/good.tga", Bytes(6, 0));
  tga("set/sub/ALSO.TGA", {0x01, 1, 2, 3, 4, 5, 6}, 10);
  dir_.write("set/bad.tga", Bytes(40, 'x'));
  tga("set/sub/cut.tga", Bytes(2, 0));
  dir_.write("set/notes.txt", Bytes(3, 'x'));
  std::filesystem::create_symlink(dir_.file("nowhere.tga"), dir_.file("set/dangling.tga"));

  const ToolRun run = tgahost({"check", dir_.file("set"), dir_.file("missing"), "--jobs", "3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "truncated (pixel data ends early):\n  " + dir_.file("set/sub/cut.tga") +
                         ": declares 2 x 1 (2 pixels) but holds 2 bytes of pixel data (6 needed)\n"
                         "checked 6 files: 2 loaded, 3 failed, 1 truncated\n");
  for (const char* name :
       {"set/bad.tga: probe failed", "set/dangling.tga: cannot open", "missing: no such file"})
    EXPECT_NE(run.err.find(dir_.file(name)), std::string::npos) << name << "\n" << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress bar when not on a terminal";

  EXPECT_EQ(tgahost({"check", dir_.file("set/good.tga")}).status, 0);
}

TEST_F(ToolTest, DecodeAndEncodeRoundTripThroughFiles) {
  // A 3 x 2 bottom-first BGR file: top row red, green, blue; bottom row black, grey, white.
  HeaderFields h;
  h.width = 3;
  h.height = 2;
  const std::string in = dir_.write(
      "in.tga",
      tgaFile(h, {}, {0, 0, 0, 128, 128, 128, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0}));
  ToolRun run = tgahost({"decode", in, dir_.file("out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote " + dir_.file("out.png") + " (3 x 2, RGB)\n");
  tgahost::Picture picture;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(dir_.file("out.png"), &picture, &error)) << error;
  const Bytes expected = {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 128, 128, 128, 255, 255, 255};
  EXPECT_EQ(picture.pixels, expected);

  run = tgahost({"decode", in, dir_.file("band.png"), "--first-row", "1", "--rows", "1", "--rgba"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(tgahost::readPng(dir_.file("band.png"), &picture, &error)) << error;
  EXPECT_EQ(picture.pixels, (Bytes{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));

  for (const char* depth : {"8", "16", "24", "32"}) {
    run =
        tgahost({"encode", dir_.file("out.png"), dir_.file("back.tga"), "--depth", depth, "--rle"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = tgahost({"decode", dir_.file("back.tga"), dir_.file("back.png"), "--rgba"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(tgahost::readPng(dir_.file("back.png"), &picture, &error)) << error;
    // Black, white and the primaries survive every depth; grey 128 becomes 132 at 16 bits.
    Bytes rgba;
    for (size_t i = 0; i < expected.size(); i += 3)
      rgba.insert(rgba.end(), {expected[i], expected[i + 1], expected[i + 2], 255});
    if (std::string(depth) == "16") rgba[16] = rgba[17] = rgba[18] = 132;
    EXPECT_EQ(picture.pixels, rgba) << depth;
  }
}

TEST_F(ToolTest, AFailedSaveKeepsTheTargetAndLeavesNoTemporaryFile) {
  tgahost::Picture wide(70000, 1, 3);
  std::string error;
  ASSERT_TRUE(tgahost::writePng(dir_.file("wide.png"), wide, &error)) << error;
  const std::string target = dir_.write("keep.tga", Bytes{'o', 'l', 'd'});
  const ToolRun run = tgahost({"encode", dir_.file("wide.png"), target, "--depth", "24"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tgahost: encode: " + target +
                         ": save failed: the picture's size does not fit a TGA file (-28)\n");
  EXPECT_EQ(readFile(target), (Bytes{'o', 'l', 'd'}));
  for (const std::string& path : listFiles(dir_.path(), ""))
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
}

TEST_F(ToolTest, DemoSavesLoadsAndChecksEveryKindAndNamesItsFolder) {
  const ToolRun run = tgahost({"demo", "--out", dir_.file("demo")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("writing to " + dir_.file("demo")), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", 0 problems"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("DIFFERS"), std::string::npos) << run.out;
  EXPECT_EQ(listFiles(dir_.file("demo/tga"), ".tga").size(), 40u);
  EXPECT_EQ(listFiles(dir_.file("demo/png"), ".png").size(), 45u);
}

}  // namespace
