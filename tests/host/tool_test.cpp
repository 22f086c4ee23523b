// tgahost as a user runs it: exit codes, messages, and what it writes.
#include <filesystem>
#include <regex>
#include <sstream>

#include "libpng_file.h"
#include "png_io.h"
#include "tests/support/test_support.h"
#include "tga_facts.h"
#include "tga_files.h"
#include "tool_run.h"

namespace {

using namespace testing_support;

using namespace tool_run;

// Fixture for the command-line tests. Each test gets a new object, and so its own folder in dir_,
// which holds the test's inputs, the tool's outputs and the two files that catch its streams.
class ToolTest : public ::testing::Test {
 protected:
  // Runs tgahost with args (and `env` before it, e.g. "TGAHOST_PLUGIN=x"), capturing both streams.
  ToolRun tgahost(const std::vector<std::string>& args, const std::string& env = "") {
    // The stream files are plain "stdout" and "stderr" inside the test's folder, overwritten by
    // the next run. Their text is copied into the ToolRun first, so an earlier result stays
    // usable. `env` reaches the shell as it stands, so a caller must quote values in it.
    return runShell(toolCommand(args, env), dir_.path());
  }
  // Writes a 2 x 1 file and returns its path. The pixel bytes are stored as given and not checked
  // against the header: with type 2 and the 24-bit depth used here, 2 pixels need 6 bytes, so
  // passing 4 or 2 makes a file that is cut short.
  std::string tga(const std::string& name, const Bytes& pixels, uint8_t type = 2) {
    HeaderFields h;
    h.imageType = type;
    h.width = 2;
    h.height = 1;
    return dir_.write(name, tgaFile(h, {}, pixels));
  }

  TempDir dir_;
};

// Status 2 is for a command line the tool cannot accept, while 1 is for work that was tried and
// failed. The input file is good, so the arguments alone must cause the error.
TEST_F(ToolTest, UsageErrorsExitWithTwo) {
  const std::string file = tga("a.tga", Bytes(6, 0));
  // The first case runs the tool with no arguments. The number cases include a leading plus sign
  // and a leading space, which a lenient number parser would let through. An empty string survives
  // the shell because quoted() turns it into a pair of quotes.
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"decode", file},
      {"info", file, "--depth", "8"},
      {"encode", "in.png", "out.tga", "--depth", "12"},
      {"check", file, "--jobs", "0"},
      {"decode", file, "out.png", "--first-row", "1"},  // one row only
      {"decode", file, "out.png", "--read-buffer", "0"},
      {"decode", file, "out.png", "--read-buffer", "+4096"},
      {"decode", file, "out.png", "--first-row= 0"},
      {"decode", file, "out.png", "-x"},
      {"decode", file, "out.png", "--nonsense"},
      {"decode", file, "out.png", "--rgba=yes"},
      {"decode", file, "out.png", "--rows"},
      {"decode", file, "--out-dir", ""},
      {"info", file, "--plugin="},
      {"help", "frobnicate"},
      {"help", "decode", "encode"},
  };
  for (const std::vector<std::string>& args : cases) {
    const ToolRun run = tgahost(args);
    // The empty case has no args[0] to print, so the label must test for it first.
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]) << run.err;
    EXPECT_FALSE(run.err.empty());
  }
}

// Each kind of usage error in the words and with the pointer to help its command has always
// used: an option's bad value alone or named with the command, the command's own help or none,
// and inside a batch job, where it becomes the job's reason in the summary.
TEST_F(ToolTest, UsageErrorsKeepTheirCommandsStyle) {
  const std::string file = tga("a.tga", Bytes(6, 0));
  const std::string outDir = dir_.path() + "/out";
  // A folder takes the name of the output file, so the batch job's write is refused even though
  // the input is good.
  std::filesystem::create_directories(outDir + "/a.png");  // where decode would write a.tga
  const std::string commands = " (tgahost --help lists the commands)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the first line on stderr
  };
  // The first seven cases are refused as usage errors with status 2. The last is a valid batch
  // command whose one job fails, so it exits with 1 and its line carries the file's name before
  // the reason.
  const Case cases[] = {
      {{"decode", file, "x.png", "--png-level", "10"},
       2,
       "tgahost: --png-level needs a whole number from 0 to 9, not '10'" + commands},
      {{"decode", file, "x.tga"},
       2,
       "tgahost: decode: decode writes PNG, and x.tga names a TGA file (encode and convert write "
       "TGA); to decode several files, give them with --out-dir DIR" +
           commands},
      {{"decode", file, "x.png", "--jobs", "2"},
       2,
       "tgahost: decode: --jobs is for several inputs with --out-dir DIR" + commands},
      {{"thumbnail", file, "t.png", "--size", "0"},
       2,
       "tgahost: thumbnail: --size needs a whole number from 1 to 65535, not '0'" + commands},
      {{"fix", file, "y.tga", "--date", "later"},
       2,
       "tgahost: fix: --date takes none, keep or now, not 'later' (tgahost help fix)\n"},
      {{"fix", file, "-"}, 2, "tgahost: fix: - is not a file to write (tgahost help fix)\n"},
      {{"fix", file, "y.tga", "--origin", "up"},
       2,
       "tgahost: fix: --origin takes bottom-left or top-left, not 'up'\n"},
      {{"decode", file, "--out-dir", outDir},
       1,
       "tgahost: decode: " + file + ": decode: " + outDir +
           "/a.png is a folder, not a file to write\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = tgahost(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << run.err;
    // Only the first line is compared, its newline included. If stderr held no newline, npos + 1
    // wraps to 0 and the empty string fails the comparison, so an unfinished line does not pass.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.line);
  }
  // compat's list of the names it knows comes from its table of readers.
  const ToolRun compat = tgahost({"compat", file, "--for", "nothing"});
  EXPECT_EQ(compat.status, 2);
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The list
  // of names that follows is left open, and the end of the message is checked separately below.
  EXPECT_EQ(compat.err.rfind("tgahost: compat: --for: no reader or profile named 'nothing' (", 0),
            0u)
      << compat.err;
  const std::string end = "; or readers, profiles, all) (tgahost help compat)\n";
  // The size test must come first: with a shorter message the subtraction would wrap around, and
  // compare would throw for a position past the end.
  EXPECT_TRUE(compat.err.size() > end.size() &&
              compat.err.compare(compat.err.size() - end.size(), end.size(), end) == 0)
      << compat.err;
}

// The picture's height is known only once the file has been read, yet a band outside it still
// counts as a usage error with status 2. Rows count from 0, so this 2 x 1 picture has row 0 only,
// and asking for 2 rows from row 0 means rows 0 to 1.
TEST_F(ToolTest, ABandOutsideThePictureSaysWhereThePictureEnds) {
  const std::string file = tga("a.tga", Bytes(6, 0));  // 2 x 1
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--first-row", "3"}, "decode: --first-row 3 is past the last row (0) of " + file},
      {{"--first-row", "0", "--rows", "2"},
       "decode: rows 0 to 1 go past the last row (0) of " + file},
  };
  for (const auto& [band, message] : cases) {
    std::vector<std::string> args = {"decode", file, dir_.file("o.png")};
    args.insert(args.end(), band.begin(), band.end());
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    // The band must be refused before an output file appears under the target name.
    EXPECT_FALSE(fileExists(dir_.file("o.png")));
  }
}

// The whole of stderr is compared, so an extra line, or a missing newline at the end, fails the
// test as surely as a wrong word.
TEST_F(ToolTest, BadInputGivesOneLineNamingFileOperationAndCode) {
  const std::string notTga = dir_.write("text.tga", Bytes(40, 'x'));
  // Two pixels at 3 bytes each need 6 bytes. With 4 the header is sound and the file gets past the
  // probe, so the message comes from comparing the declared size with what is there.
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
  // The failing commands named these two files as their outputs, and none of them may leave one
  // behind.
  EXPECT_FALSE(fileExists(dir_.file("o.png")));
  EXPECT_FALSE(fileExists(dir_.file("o.tga")));
}

TEST_F(ToolTest, ThePluginComesFromTheOptionTheEnvironmentOrBesideTheTool) {
  const std::string file = tga("a.tga", Bytes(6, 0));
  // toolCommand removes TGAHOST_PLUGIN from the environment, so a value set where the tests run
  // cannot stand in for the plugin beside the tool.
  EXPECT_EQ(tgahost({"info", file}).status, 0) << "beside the tool";
  // env removes the variable first and then applies the assignment after it, so this value does
  // reach the tool. It is quoted here because toolCommand does not quote `env`.
  EXPECT_EQ(tgahost({"info", file}, "TGAHOST_PLUGIN=" + quoted(TGA_PLUGIN_PATH)).status, 0);

  ToolRun run = tgahost({"info", file, "--plugin", PARTIAL_PLUGIN_PATH});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("does not export fltSave"), std::string::npos) << run.err;
  // A bad path in the variable is an error that names the variable. The tool does not fall back to
  // the plugin beside it, which the first run has shown to work.
  run = tgahost({"info", file}, "TGAHOST_PLUGIN=" + quoted(dir_.file("none.so")));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("$TGAHOST_PLUGIN"), std::string::npos) << run.err;
}

TEST_F(ToolTest, InfoAsJsonGivesOneObjectPerFile) {
  const std::string good = tga("good.tga", Bytes(6, 0));
  const std::string bad = dir_.write("bad.tga", Bytes(40, 'x'));
  const ToolRun run = tgahost({"info", "--json", good, bad});
  // One bad file sets the status to 1, but the good file's object must still be printed, and in
  // the order of the arguments.
  EXPECT_EQ(run.status, 1);
  std::istringstream lines(run.out);
  std::string first, second, extra;
  std::getline(lines, first);
  std::getline(lines, second);
  // The third read has to fail, which proves that there are exactly two lines and that neither
  // object is spread over several.
  EXPECT_FALSE(std::getline(lines, extra));
  // The filter's fields first, then what the file holds ("tga", tested with info_test).
  EXPECT_EQ(
      first.rfind("{\"file\":\"" + good +
                      "\",\"result\":1,\"format\":4,\"width\":2,\"height\":1,\"bitsPerPixel\":24,"
                      "\"sizeInMemory\":8,\"viewPerspective\":4,\"colorOrder\":1,"
                      "\"compression\":\"\",\"flags\":0,\"tga\":{",
                  0),
      0u)
      << first;
  EXPECT_EQ(second.rfind("{\"file\":\"" + bad + "\",\"result\":-9,\"error\":", 0), 0u) << second;
}

// Six files are counted: good.tga and ALSO.TGA load, bad.tga, the dangling link and the missing
// argument fail, and cut.tga is truncated. notes.txt is not counted, since a folder is searched
// for TGA names only.
TEST_F(ToolTest, CheckGoesOnPastBadFilesAndReportsEach) {
  std::filesystem::create_directories(dir_.file("set/sub"));
  tga("set/good.tga", Bytes(6, 0));
  // Type 10 is run-length coded. The packet byte 0x01 has its top bit clear, so it announces 1 + 1
  // = 2 literal pixels, and the 6 bytes after it are their colours. The capital letters show that
  // the search ignores the case of the extension.
  tga("set/sub/ALSO.TGA", {0x01, 1, 2, 3, 4, 5, 6}, 10);
  dir_.write("set/bad.tga", Bytes(40, 'x'));
  tga("set/sub/cut.tga", Bytes(2, 0));
  dir_.write("set/notes.txt", Bytes(3, 'x'));
  // A link to nowhere has to be reported as a failure. A search that kept only regular files would
  // pass over it and the total would be 5.
  std::filesystem::create_symlink(dir_.file("nowhere.tga"), dir_.file("set/dangling.tga"));

  const ToolRun run = tgahost({"check", dir_.file("set"), dir_.file("missing"), "--jobs", "3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "truncated (pixel data ends early):\n  " + dir_.file("set/sub/cut.tga") +
                         ": declares 2 x 1 (2 pixels) but holds 2 bytes of pixel data (6 needed)\n"
                         "checked 6 files: 2 loaded, 3 failed, 1 truncated\n");
  for (const char* name :
       {"set/bad.tga: probe failed", "set/dangling.tga: cannot open", "missing: no such file"})
    EXPECT_NE(run.err.find(dir_.file(name)), std::string::npos) << name << "\n" << run.err;
  // A progress bar redraws its line with a carriage return. Here stderr goes to a file, so one of
  // these would spoil a saved log.
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress bar when not on a terminal";

  EXPECT_EQ(tgahost({"check", dir_.file("set/good.tga")}).status, 0);
}

TEST_F(ToolTest, DecodeAndEncodeRoundTripThroughFiles) {
  // A 3 x 2 bottom-first BGR file: top row red, green, blue; bottom row black, grey, white.
  HeaderFields h;
  h.width = 3;
  h.height = 2;
  // The first 9 bytes are the bottom row, and each pixel is stored blue, green, red. The bytes 0,
  // 0, 255 that open the second row are therefore red, the top left pixel.
  const std::string in = dir_.write(
      "in.tga",
      tgaFile(h, {}, {0, 0, 0, 128, 128, 128, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0}));
  ToolRun run = tgahost({"decode", in, dir_.file("out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote " + dir_.file("out.png") + " (3 x 2, RGB)\n");
  tgahost::Picture picture;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(dir_.file("out.png"), &picture, &error)) << error;
  // The picture as PNG holds it: top row first and red before blue, so both the row order and the
  // channel order differ from the bytes written above.
  const Bytes expected = {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 128, 128, 128, 255, 255, 255};
  EXPECT_EQ(picture.pixels, expected);

  // Row 1 counts from the top of the picture, not from the start of the file, so it is the black,
  // grey and white row, although the file stores that row first. --rgba adds an alpha of 255 to
  // each pixel.
  run = tgahost({"decode", in, dir_.file("band.png"), "--first-row", "1", "--rows", "1", "--rgba"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(tgahost::readPng(dir_.file("band.png"), &picture, &error)) << error;
  EXPECT_EQ(picture.pixels, (Bytes{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));

  // The six colours fit a palette of 256, so 8 bits loses nothing either. Each round overwrites
  // back.tga and back.png, which is why both runs must succeed before the picture is read.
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
    // Grey is pixel 4 counting from 0, so its colour starts at byte 4 * 4 = 16, and byte 19 is its
    // alpha. Five bits keep 128 / 8 = 16, and 16 out of 31 scaled to 255 gives 132.
    if (std::string(depth) == "16") rgba[16] = rgba[17] = rgba[18] = 132;
    EXPECT_EQ(picture.pixels, rgba) << depth;
  }
}

TEST_F(ToolTest, AFailedSaveKeepsTheTargetAndLeavesNoTemporaryFile) {
  const std::string kept = dir_.write("keep.tga", Bytes{'o', 'l', 'd'});
  struct Case {
    int32_t width, height;
    std::string target;
  };
  // A TGA header stores width and height in 16 bits each, so 65535 is the limit. 70000 breaks it
  // in width and 65536 breaks it in height by one. The first case aims at an existing file and the
  // second at a new name, as the two can go wrong differently.
  const Case cases[] = {{70000, 1, kept}, {1, 65536, dir_.file("new.tga")}};
  for (const Case& c : cases) {
    tgahost::Picture big(c.width, c.height, 3);
    std::string error;
    ASSERT_TRUE(tgahost::writePng(dir_.file("big.png"), big, &error)) << error;
    const ToolRun run = tgahost({"encode", dir_.file("big.png"), c.target, "--depth", "24"});
    EXPECT_EQ(run.status, 1);
    const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
    EXPECT_EQ(run.err, "tgahost: encode: " + c.target + ": the picture is " + size +
                           " pixels, larger than a TGA file holds (at most 65535 x 65535)\n");
  }
  EXPECT_EQ(readFile(kept), (Bytes{'o', 'l', 'd'}));
  // The old file must be the only .tga in the folder, which also shows that new.tga was not
  // created.
  EXPECT_EQ(listFiles(dir_.path(), ".tga"), std::vector<std::string>{kept});
  for (const std::string& path : listFiles(dir_.path(), ""))
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
}

TEST_F(ToolTest, DemoSavesLoadsAndChecksEveryKindAndNamesItsFolder) {
  const ToolRun run = tgahost({"demo", "--out", dir_.file("demo")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("writing to " + dir_.file("demo")), std::string::npos) << run.out;
  // The comma and space before the 0 matter: without them "10 problems" would match as well.
  EXPECT_NE(run.out.find(", 0 problems"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("DIFFERS"), std::string::npos) << run.out;
  // These totals are fixed numbers, so adding or removing a kind of file in the demo means
  // changing them here.
  EXPECT_EQ(listFiles(dir_.file("demo/tga"), ".tga").size(), 40u);
  EXPECT_EQ(listFiles(dir_.file("demo/png"), ".png").size(), 45u);
}

TEST_F(ToolTest, VersionAndHelpInEveryForm) {
  ToolRun run = tgahost({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "tgahost 1.0.0\n");
  const std::vector<std::string> general[] = {{"-h"}, {"--help"}, {"help"}};
  for (const std::vector<std::string>& args : general) {
    run = tgahost(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_EQ(run.err, "");
    // Looking for a newline and two spaces before the name finds it at the start of an entry in
    // the list. The same word in running text does not count.
    for (const char* command : {"info", "decode", "encode", "convert", "check", "demo"})
      EXPECT_NE(run.out.find("\n  " + std::string(command)), std::string::npos) << command;
  }
  const std::vector<std::string> decode[] = {
      {"help", "decode"}, {"decode", "--help"}, {"decode", "-h"}, {"decode", "in.tga", "--help"}};
  for (const std::vector<std::string>& args : decode) {
    // Asking for help wins over the rest of the command line: the last form gives an input and no
    // output file, and still gets the usage text with status 0.
    run = tgahost(args);
    EXPECT_EQ(run.status, 0) << args[0] << args[1];
    EXPECT_EQ(run.out.rfind("usage: tgahost decode IN.tga OUT.png [options]\n", 0), 0u) << run.out;
    for (const char* option : {"--rgba", "--first-row N", "--rows N", "--plugin PATH"})
      EXPECT_NE(run.out.find("\n  " + std::string(option)), std::string::npos) << option;
    // decode writes PNG only: TGA output's options are not its own.
    for (const char* option : {"--json", "--depth", "--rle", "--no-footer"})
      EXPECT_EQ(run.out.find(option), std::string::npos) << "only decode's options: " << option;
  }
}

TEST_F(ToolTest, OptionsTakeTheirValueEitherWayAndDashDashEndsThem) {
  HeaderFields h;
  h.width = 2;
  h.height = 3;
  // 2 x 3 pixels at 3 bytes each make 18 bytes. Three rows leave room for the band below: 2 rows
  // from row 1 give a 2 x 2 picture.
  const std::string in = dir_.write("in.tga", tgaFile(h, {}, Bytes(18, 7)));
  // The cases mix "--name=value" with "--name value" and put options before, between and after the
  // file names. The result line shows whether the value was really used.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"convert", in, dir_.file("a.tga"), "--depth=16", "--rle"}, "16 bits per pixel, run-length"},
      {{"convert", "--depth", "8", in, dir_.file("b.tga")}, "8 bits per pixel, uncompressed"},
      {{"decode", "--first-row=1", in, "--rows", "2", dir_.file("c.png")}, "(2 x 2, RGB)"},
      {{"decode", in, "--", dir_.file("--odd.png")}, "--odd.png (2 x 3, RGB)"},
  };
  for (const auto& [args, message] : cases) {
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  }
}

// A PNG written with libpng directly, for the colour types tgahost's own writer does not make.
void writePalettePng(const std::string& path, bool transparency) {
  // The palette is red and blue. With transparency, entry 0 is opaque and entry 1 fully
  // transparent, and the pixels {0, 1} use both.
  const auto setPalette = [transparency](png_structp png, png_infop info) {
    png_color palette[2] = {{255, 0, 0}, {0, 0, 255}};
    png_set_PLTE(png, info, palette, 2);
    png_byte alpha[2] = {255, 0};
    if (transparency) png_set_tRNS(png, info, alpha, 2, nullptr);
  };
  // A failed ASSERT leaves only this helper. The calling test goes on and would then fail on the
  // file that is not there.
  ASSERT_TRUE(libpng_file::write(path, 2, 1, 8, PNG_COLOR_TYPE_PALETTE, {0, 1}, setPalette));
}

TEST_F(ToolTest, WithoutDepthEncodeFollowsThePngAndConvertKeepsTheSource) {
  std::string error;
  // The files are named after their channel count, so "2.png" is grey with alpha and "4.png" is
  // RGBA.
  for (int32_t channels : {1, 2, 3, 4}) {
    tgahost::Picture picture(2, 1, channels);
    ASSERT_TRUE(tgahost::writePng(dir_.file(std::to_string(channels) + ".png"), picture, &error));
  }
  writePalettePng(dir_.file("palette.png"), false);
  writePalettePng(dir_.file("palette-alpha.png"), true);
  // Without --depth the depth follows what the PNG holds: grey or a plain palette fits 8 bits, RGB
  // takes 24, and whatever carries alpha takes 32. A palette with transparency therefore becomes
  // 32 and not 8.
  const std::pair<std::string, std::string> cases[] = {
      {"1.png", "8 bits per pixel (grey PNG)"},
      {"2.png", "32 bits per pixel (grey+alpha PNG)"},
      {"3.png", "24 bits per pixel (RGB PNG)"},
      {"4.png", "32 bits per pixel (RGBA PNG)"},
      {"palette.png", "8 bits per pixel (palette PNG)"},
      {"palette-alpha.png", "32 bits per pixel (palette PNG with transparency)"},
  };
  for (const auto& [png, message] : cases) {
    const ToolRun run = tgahost({"encode", dir_.file(png), dir_.file("out.tga")});
    EXPECT_EQ(run.status, 0) << png << run.err;
    EXPECT_NE(run.out.find(message), std::string::npos) << png << ": " << run.out;
  }
  // This makes a 16-bit source for convert. No PNG above leads to 16 bits by itself, so the depth
  // has to be asked for.
  ASSERT_EQ(tgahost({"encode", dir_.file("3.png"), dir_.file("16.tga"), "--depth", "16"}).status,
            0);
  const ToolRun run = tgahost({"convert", dir_.file("16.tga"), dir_.file("still16.tga"), "--rle"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("16 bits per pixel (as the source), run-length"), std::string::npos)
      << run.out;
}

// ---- what a file holds is kept, or said to be lost ----

class KeepingTest : public ToolTest {
 protected:
  // Writes a picture one row high, whose width follows from the byte count: 8 bytes at 4 channels
  // make 2 pixels. The count must be a multiple of the channels, as the division drops a
  // remainder.
  std::string png(const std::string& name, int32_t channels, const Bytes& pixels) {
    tgahost::Picture picture(static_cast<int32_t>(pixels.size() / channels), 1, channels);
    picture.pixels = pixels;
    std::string error;
    EXPECT_TRUE(tgahost::writePng(dir_.file(name), picture, &error)) << error;
    return dir_.file(name);
  }
  tgahost::TgaFileFacts facts(const std::string& path) {
    tgahost::TgaFileFacts facts;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns nothing.
    // After a failure the test goes on with whatever was read.
    EXPECT_TRUE(tgahost::readTgaFileFacts(path, &facts, &error)) << path << error;
    return facts;
  }
};

using kit::slice;

// The four bytes of a number, lowest first, as TGA stores them: 0x01020304 becomes 04 03 02 01.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// `info --json` of a file without what is expected to differ between a source and its convert:
// its name, the offsets of its areas and the software that wrote it (also as the PNG text).
std::string comparableJson(std::string json) {
  // The comma after an offset is optional because an offset may be the last field of its object.
  // The patterns respect case, so "software" and "Software" are separate entries.
  for (const char* pattern :
       {"\"file\":\"[^\"]*\",", "\"offset\":[0-9]+,?", "\"software\":\"[^\"]*\",",
        "\"softwareVersion\":\"[^\"]*\",", "\"Software\":\"[^\"]*\","})
    json = std::regex_replace(json, std::regex(pattern), "");
  return json;
}

TEST_F(KeepingTest, ConvertKeepsTheIdTheExtensionAreaAndTheStampOfASampleFile) {
  const std::string corpus = corpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus (../shared/corpus or $TGA_CORPUS_DIR)";
  const std::string source = corpus + "/image-rs/testsuite/utc32.tga";
  const std::string out = dir_.file("u.tga");
  const ToolRun run = tgahost({"convert", source, out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // nothing lost
  const ToolRun before = tgahost({"info", "--json", source});
  const ToolRun after = tgahost({"info", "--json", out});
  ASSERT_EQ(after.status, 0) << after.err;
  // Every field of the header, ID, pixel data, extension area and stamp, as the source has them.
  EXPECT_EQ(comparableJson(after.out), comparableJson(before.out));
  // comparableJson has removed the software name from both sides, so the new stamp needs its own
  // check.
  EXPECT_NE(after.out.find("\"software\":\"tgahost\""), std::string::npos) << after.out;
  // Attribute type 2: the fourth bytes are data to keep, and are kept as they were.
  const Bytes a = readFile(source), b = readFile(out);
  // The pixels begin after the 18-byte header and the 26-byte ID, and 128 x 128 pixels at 4 bytes
  // are compared as raw bytes, fourth bytes included.
  EXPECT_EQ(slice(b, 18 + 26, 128 * 128 * 4), slice(a, 18 + 26, 128 * 128 * 4));
}

TEST_F(KeepingTest, ConvertKeepsDeveloperFieldsAndIdAndEncodeWritesTheFooter) {
  // 1 x 1 at 24 bits with a 3-byte ID, a developer field "hello" (tag 7), a directory and a
  // footer without an extension area.
  HeaderFields h;
  h.idLength = 3;
  Bytes file = tgaFile(h, {}, {1, 2, 3});
  // The offset is taken from the size so far: 18 bytes of header, 3 of ID and 3 of pixel make 24,
  // where "hello" begins. Its 5 bytes put the directory at 29.
  const uint32_t field = static_cast<uint32_t>(file.size());
  file = concat({file, Bytes{'h', 'e', 'l', 'l', 'o'}});
  const uint32_t directory = static_cast<uint32_t>(file.size());
  // The directory holds a count of 1, then tag 7 with its offset and its size of 5. The footer
  // follows at once: four zero bytes say that there is no extension area, and the next four give
  // the directory's place.
  file = concat({file, Bytes{1, 0, 7, 0}, le32(field), le32(5), Bytes(4, 0), le32(directory)});
  const std::string footer = "TRUEVISION-XFILE.";
  file.insert(file.end(), footer.begin(), footer.end() + 1);
  const std::string in = dir_.write("dev.tga", file);

  ASSERT_EQ(tgahost({"convert", in, dir_.file("kept.tga")}).status, 0);
  tgahost::TgaFileFacts kept = facts(dir_.file("kept.tga"));
  EXPECT_EQ(kept.imageId(), "III");
  ASSERT_TRUE(kept.meaning.developerValid);
  ASSERT_EQ(kept.developerTags().size(), 1u);
  EXPECT_EQ(kept.developerTags()[0].tag, 7);
  // The field is found through the offset in the new file's own directory. It may have moved, so
  // only its bytes are compared with the source.
  EXPECT_EQ(slice(readFile(dir_.file("kept.tga")), kept.developerTags()[0].offset, 5),
            (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // The source had no extension area, so convert must have added this one with its own stamp.
  ASSERT_TRUE(kept.meaning.extensionValid);
  EXPECT_EQ(kept.extension().software, "tgahost");
  EXPECT_TRUE(kept.problems().empty());

  ASSERT_EQ(tgahost({"convert", in, dir_.file("id.tga"), "--id", "new ID"}).status, 0);
  EXPECT_EQ(facts(dir_.file("id.tga")).imageId(), "new ID");

  const std::string picture = png("rgb.png", 3, {10, 20, 30});
  ASSERT_EQ(tgahost({"encode", picture, dir_.file("enc.tga")}).status, 0);
  const tgahost::TgaFileFacts encoded = facts(dir_.file("enc.tga"));
  ASSERT_TRUE(encoded.meaning.footer && encoded.meaning.extensionValid);
  EXPECT_EQ(encoded.extension().software, "tgahost");
  EXPECT_NE(encoded.extension().softwareVersion, 0);
  EXPECT_GE(encoded.extension().date[2], 2024);  // dated when written
  EXPECT_EQ(encoded.extension().attributeType, 0);
  ASSERT_EQ(tgahost({"encode", picture, dir_.file("plain.tga"), "--no-footer"}).status, 0);
  // 18 bytes of header and one 3-byte pixel: with --no-footer nothing else may follow.
  EXPECT_EQ(readFile(dir_.file("plain.tga")).size(), 18u + 3u);
}

TEST_F(KeepingTest, AlphaIsWrittenAndDeclaredAtSixteenAndThirtyTwoBits) {
  // Grey+alpha at 16 bits (8 attribute bits): two pixels, grey 100 alpha 0 and grey 37 alpha 255.
  HeaderFields ga;
  ga.imageType = 3;
  ga.width = 2;
  ga.pixelDepth = 16;
  ga.imageDescriptor = 8;
  // Each pixel is a grey byte followed by its alpha byte. Type 3 is grey, and the 8 in the
  // descriptor declares the second byte as alpha.
  const std::string greyAlpha = dir_.write("ga.tga", tgaFile(ga, {}, {100, 0, 37, 255}));
  const std::string rgba = png("rgba.png", 4, {255, 0, 0, 255, 0, 0, 255, 0});
  const std::string soft = png("soft.png", 4, {255, 0, 0, 200, 0, 0, 255, 100});
  const std::string rgb = png("rgb.png", 3, {255, 0, 0, 0, 0, 255});
  // At 16 bits a pixel is one alpha bit and then five bits each of red, green and blue, low byte
  // first. Opaque red is 0xfc00, stored 00 fc, and blue with alpha 0 is 0x001f, stored 1f 00. From
  // the RGB picture blue is 0x801f: the top bit is set, but the descriptor and attribute type stay
  // 0, so it is not declared as alpha.
  const struct {
    std::vector<std::string> args;
    uint8_t depth;
    uint8_t descriptor;
    uint8_t attributeType;
    Bytes pixels;         // as stored, in file order
    std::string message;  // on stdout or stderr
  } cases[] = {
      {{"encode", rgba, "--depth", "16"}, 16, 1, 3, {0x00, 0xfc, 0x1f, 0x00}, ""},
      {{"encode", soft, "--depth", "16"},
       16,
       1,
       3,
       {0x00, 0xfc, 0x1f, 0x00},
       "warning: alpha reduced to one bit (128 and up opaque)"},
      {{"encode", rgb, "--depth", "16"}, 16, 0, 0, {0x00, 0xfc, 0x1f, 0x80}, ""},
      {{"encode", rgba}, 32, 8, 3, {0, 0, 255, 255, 255, 0, 0, 0}, "32 bits per pixel (RGBA PNG)"},
      // Opaque alpha is alpha: 8 alpha bits and attribute type 3 agree.
      {{"encode", rgb, "--depth", "32"}, 32, 8, 3, {0, 0, 255, 255, 255, 0, 0, 255}, ""},
      // 16 bits would keep one bit of the alpha and five of the grey: the source's all at 32.
      {{"convert", greyAlpha},
       32,
       8,
       3,
       {100, 100, 100, 0, 37, 37, 37, 255},
       "32 bits per pixel (not 16 as the source, which would lose what it holds: 8-bit channels "
       "reduced to 5 bits)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The output goes in at position 2, after the command and its input and before any options.
    args.insert(args.begin() + 2, dir_.file("out.tga"));
    const ToolRun run = tgahost(args);
    const std::string what = args[0] + " " + args[1] + (args.size() > 3 ? " --depth" : "");
    ASSERT_EQ(run.status, 0) << what << run.err;
    // An empty message is found at position 0 of any text, so those rows put no demand on the
    // output here. The next check still requires their stderr to be empty.
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << what << run.out << run.err;
    if (c.message.find("warning") == std::string::npos) {
      EXPECT_EQ(run.err, "") << what;
    }
    const Bytes out = readFile(dir_.file("out.tga"));
    const tgahost::TgaFileFacts f = facts(dir_.file("out.tga"));
    EXPECT_EQ(f.meaning.header.pixelDepth, c.depth) << what;
    EXPECT_EQ(f.meaning.header.descriptor, c.descriptor) << what;
    EXPECT_EQ(f.extension().attributeType, c.attributeType) << what;
    EXPECT_EQ(slice(out, 18, c.pixels.size()), c.pixels) << what;
  }
}

TEST_F(KeepingTest, WhatIsStillLostIsSaidAndCountedButIsNoError) {
  Bytes many;  // 300 colours
  // Red wraps after 255, but green then differs: 0 gives (0, 0) and 256 gives (0, 128). All 300
  // colours are thus distinct, 44 more than a palette of 256 can hold.
  for (int i = 0; i < 300; ++i)
    many.insert(many.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i / 2), 7});
  const std::string colours = png("many.png", 3, many);
  const std::string rgba = png("rgba.png", 4, {255, 0, 0, 255, 0, 0, 255, 0});
  const std::string smooth = png("smooth.png", 3, {1, 2, 3});
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"encode", rgba, "--depth", "8"},
       "warning: alpha dropped: an 8-bit colour-mapped file holds colour only"},
      {{"encode", colours, "--depth", "8"}, "warning: colours quantized to 256"},
      {{"encode", rgba, "--depth", "24"}, "warning: alpha dropped: 24 bits hold colour only"},
      {{"encode", smooth, "--depth", "16"}, "warning: 8-bit channels reduced to 5 bits"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> withOut = args;
    withOut.insert(withOut.begin() + 2, dir_.file("out.tga"));
    const ToolRun run = tgahost(withOut);
    EXPECT_EQ(run.status, 0) << message << run.err;
    // The exact text shows that a loss gives one warning line and no more, while the status stays
    // 0.
    EXPECT_EQ(run.err, "tgahost: encode: " + args[1] + ": " + message + "\n");
  }
  // Batch work lists the warnings with the file and counts the files that have them.
  std::filesystem::create_directory(dir_.file("set"));
  std::filesystem::copy_file(rgba, dir_.file("set/rgba.png"));
  std::filesystem::copy_file(smooth, dir_.file("set/smooth.png"));
  // At 24 bits the alpha of rgba.png is lost and smooth.png is kept exactly, so one file of the
  // two has a warning.
  const ToolRun run =
      tgahost({"encode", dir_.file("set"), "--out-dir", dir_.file("tga"), "--depth", "24"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "tgahost: encode: " + dir_.file("set/rgba.png") +
                         ": warning: alpha dropped: 24 bits hold colour only\n");
  EXPECT_EQ(run.out, "encode: 2 files: 2 written, 0 failed, 1 with warnings\n");
}

TEST_F(KeepingTest, AFooterThatCannotBeWrittenLeavesTheOldFile) {
  // 163 x 1 at 24 bits: 507 bytes as the filter writes them, 1028 with the footer, so only the
  // host's own step fails under a limit of one block a file (512 bytes, or 1024 for some shells).
  const std::string picture = png("p.png", 3, Bytes(163 * 3, 9));
  const std::string kept = dir_.write("keep.tga", Bytes{'o', 'l', 'd'});
  // The limit is set in the shell that system() starts, so the test process keeps its own, and the
  // input files are already written. Ignoring XFSZ matters: exceeding the limit would otherwise
  // kill the tool by signal, while now the write fails with "File too large" and the tool can
  // report it. The tool inherits the ignored signal.
  const ToolRun run = runShell(
      "trap '' XFSZ; ulimit -f 1; " + toolCommand({"encode", picture, kept, "--depth", "24"}),
      dir_.path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.err, "tgahost: encode: " + kept + ": cannot complete the file: File too large\n");
  // The failure comes after the filter has saved its part, so this shows that the unfinished
  // result does not replace the old bytes.
  EXPECT_EQ(readFile(kept), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(listFiles(dir_.path(), ".tga"), std::vector<std::string>{kept});
}

TEST_F(KeepingTest, CheckReadsStandardInput) {
  const std::string file = tga("a.tga", Bytes(6, 0));
  // The redirection is added after the quoted command, so the shell opens the file and the tool
  // sees only "-".
  ToolRun run = runShell(toolCommand({"check", "-"}) + " <" + quoted(file), dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "checked 1 file: 1 loaded, 0 failed\n");
  // A pipeline's status is that of its last command, here tgahost and not printf. The 13 bytes are
  // fewer than a TGA header's 18.
  run = runShell("printf 'not a picture' | " + toolCommand({"check", "-"}), dir_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("tgahost: check: standard input: probe failed"), std::string::npos)
      << run.err;
}

}  // namespace
