// tgahost as users of other image tools expect it: byte-stable output, the origin they ask for,
// a warning for every value made up or reduced, and the inputs and outputs they name.
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/format/tga_meaning.h"
#include "libpng_file.h"
#include "png_io.h"
#include "tests/support/test_support.h"
#include "tga_facts.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;

// Writes the value low byte first, the order TGA files use, so 495 (0x01EF) becomes EF 01. It
// overwrites in place and does not grow the vector, so `b` must already hold at least `at` + 2
// bytes.
void put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A 495-byte extension area dated 1999-07-04 12:30:15, with the attribute type given.
Bytes extensionArea(uint8_t attributeType) {
  // Starting from zeros leaves the fields not set below empty, and it also ends the author text,
  // because the memcpy copies its 10 letters without a terminator.
  Bytes e(495, 0);
  // The area opens with its own length, which has to match the 495 bytes allocated above.
  put16(&e, 0, 495);
  memcpy(&e[2], "Ann Author", 10);
  // Month, day, year, hour, minute, second: the order of the file's fields, and so the order of
  // the date constants that dateOf's result is compared with.
  const uint16_t date[6] = {7, 4, 1999, 12, 30, 15};
  // Six 16-bit values from offset 367, the last at 377.
  for (int i = 0; i < 6; ++i)
    put16(&e, 367 + 2 * i, date[i]);
  // The attribute type is the last byte of the area, offset 494 of 495.
  e[494] = attributeType;
  return e;
}

// A file with the extension area after the pixels, and the footer pointing at it.
Bytes withFooter(const Bytes& image, uint8_t attributeType) {
  // The area starts right where the image ends, so the image's size is its file offset: 36 for
  // image24, an 18-byte header and 18 bytes of pixels. The 0 says there is no developer directory.
  return concat({image, extensionArea(attributeType),
                 kit::tgaFooter(static_cast<uint32_t>(image.size()), 0)});
}

// 3 x 2 pixels at 24 bits, bottom row first unless `descriptor` says otherwise; every pixel
// differs, so an upside-down picture shows.
Bytes image24(uint8_t descriptor = 0) {
  // Changing the descriptor leaves the pixel bytes as they are, so image24(0x20) and image24(0x00)
  // show the same two rows in opposite order.
  HeaderFields h = kit::imageHeader(2, 24, 3, 2, descriptor);
  Bytes pixels;
  // The largest value is 17 x 13 = 221, so nothing wraps at 256 and the 18 bytes stay distinct.
  for (uint8_t i = 0; i < 18; ++i)
    pixels.push_back(static_cast<uint8_t>(i * 13));
  return tgaFile(h, {}, pixels);
}

// Gives the six date fields, or an empty vector when the file cannot be read or has no valid
// extension area. That keeps a missing area apart from a date of six zeros, so a lost footer
// cannot pass as kNoDate.
std::vector<uint16_t> dateOf(const std::string& path) {
  tgahost::TgaFileFacts facts;
  std::string error;
  if (!tgahost::readTgaFileFacts(path, &facts, &error) || !facts.meaning.extensionValid) return {};
  // This points into `facts`, a local, so the values are copied into the vector before returning.
  const uint16_t* date = facts.meaning.extension.date;
  return std::vector<uint16_t>(date, date + 6);
}

// Runs the tool inside a temporary directory and keeps the test's files there. The method
// `tgahost` shares its name with the namespace: before `::` C++ looks up just namespaces and
// types, so `tgahost::Picture` is the library's type while `tgahost(args)` runs the tool.
class ExpectationsTest : public ::testing::Test {
 public:
  // Public because decoded() is a free function, which cannot reach the protected `tgahost`
  // method.
  ToolRun run(const std::vector<std::string>& args) { return tgahost(args); }

 protected:
  // `env` is a setting such as NAME=value, given to toolCommand along with the arguments; left
  // empty, the command gets no setting of its own.
  ToolRun tgahost(const std::vector<std::string>& args, const std::string& env = "") {
    return runShell(toolCommand(args, env), dir_.path());
  }
  // A 3 x 2 RGB PNG.
  std::string png(const std::string& name) {
    // 18 bytes with values up to 17 x 11 = 187, so they differ and the picture is the same on each
    // run.
    tgahost::Picture picture(3, 2, 3);
    for (size_t i = 0; i < picture.pixels.size(); ++i)
      picture.pixels[i] = static_cast<uint8_t>(i * 11);
    std::string error;
    // An ASSERT would not compile here, since it returns without a value; a failed write is
    // recorded and the path is returned all the same.
    EXPECT_TRUE(tgahost::writePng(dir_.file(name), picture, &error)) << error;
    return dir_.file(name);
  }

  // GoogleTest builds a new fixture for each test, so names such as out.tga are shared just
  // between the steps of one test, where later steps overwrite them.
  TempDir dir_;
};

// The picture tgahost decodes from a file, through a PNG.
tgahost::Picture decoded(ExpectationsTest* test, const std::string& tga, const std::string& png);

// 2026-05-06 07:08:09 UTC.
constexpr const char* kEpoch = "SOURCE_DATE_EPOCH=1778051289";
// Same field order as dateOf returns: month, day, year, hour, minute, second.
const std::vector<uint16_t> kEpochDate = {5, 6, 2026, 7, 8, 9};
const std::vector<uint16_t> kSourceDate = {7, 4, 1999, 12, 30, 15};
// An extension area that is present but has no date filled in.
const std::vector<uint16_t> kNoDate = {0, 0, 0, 0, 0, 0};

// Each command runs twice with the same input and environment but a different output name, so a
// clock reading or leftover memory in the file would show as a difference between the two.
TEST_F(ExpectationsTest, TheSameInputsAndOptionsGiveTheSameBytesDatedAsChosen) {
  const std::string fromPng = png("in.png");
  const std::string plain = dir_.write("plain.tga", image24());
  const std::string dated = dir_.write("dated.tga", withFooter(image24(), 0));
  struct Case {
    std::vector<std::string> args;  // the output is added
    std::string env;
    std::vector<uint16_t> date;  // empty: only the same bytes twice
  };
  // The rows fix which date wins. SOURCE_DATE_EPOCH stands in for the clock, even with --date now,
  // and replaces a source's own date; --date none and --date keep win over it. With neither, a
  // source that has a date passes it on. Keeping the date of a source without one gives zeros, not
  // the epoch.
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
    // Two names, so the second run creates its own file and the first stays for the comparison.
    for (const char* name : {"one.tga", "two.tga"}) {
      std::vector<std::string> args = c.args;
      args.push_back(dir_.file(name));
      const ToolRun run = tgahost(args, c.env);
      // Stop here on failure, since the output read next might not exist.
      ASSERT_EQ(run.status, 0) << c.args[0] << " " << c.env << run.err;
      outputs.push_back(readFile(dir_.file(name)));
    }
    const std::string what = c.args[0] + " " + c.args.back() + " " + c.env;
    EXPECT_EQ(outputs[0], outputs[1]) << what;
    // Looking at one file is enough, because the check above has shown both to hold the same
    // bytes.
    EXPECT_EQ(dateOf(dir_.file("one.tga")), c.date) << what;
  }
}

// A date that cannot be used ends the command with status 2 before an output appears. The cases
// cover a word, a negative number and an epoch some three million years ahead, far past what a
// 16-bit year field can hold.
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
    // The message has to name where the bad value came from: the option in the case without an
    // environment setting, the variable in the others.
    EXPECT_NE(run.err.find(env.empty() ? "--date" : "SOURCE_DATE_EPOCH"), std::string::npos)
        << run.err;
    // The cases share one output name, so a file left by an earlier case would fail the later ones
    // too.
    EXPECT_FALSE(fileExists(dir_.file("o.tga")));
  }
}

// Checks two things that must change together: the origin bits in the descriptor and the order in
// which the rows are stored. Changing one without the other turns the picture over.
TEST_F(ExpectationsTest, TheOriginIsTheSourcesOrTheOneAskedForAndThePictureStaysUpright) {
  const std::string fromPng = png("in.png");
  // Descriptor bit 5 (0x20) means the first stored row is the top one; clear, it is the bottom
  // one.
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
  // Read straight from the PNG, so the encode cases are compared with the input itself and not
  // with something the tool produced.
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
    // The mask covers both origin bits. Besides the top or bottom bit 0x20 it takes in 0x10, right
    // to left, which has to stay clear.
    EXPECT_EQ((file[17] & 0x30), c.topLeft ? 0x20 : 0x00) << what;
    // Rows written in the wrong order for the descriptor show as a picture upside down.
    const std::string source = c.args[1];
    // A convert case is judged against the decode of its own source, because the top and bottom
    // samples show different pictures.
    const tgahost::Picture want =
        c.args[0] == "encode" ? expected : decoded(this, source, dir_.file("want.png"));
    // A separate PNG name keeps this decode from overwriting the one made for `want`.
    const tgahost::Picture got = decoded(this, dir_.file("out.tga"), dir_.file("got.png"));
    // --depth 32 can change the number of channels, so the expected picture is brought to the
    // output's count before the bytes are compared.
    EXPECT_EQ(got.pixels, tgahost::withChannels(want, got.channels).pixels) << what;
  }
  // Standard output gets the finished file too.
  const ToolRun piped = runShell(
      toolCommand({"convert", top, "-"}) + " >" + quoted(dir_.file("piped.tga")), dir_.path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  // With no --origin given, the source's top-left origin has to carry over here as well.
  EXPECT_EQ(readFile(dir_.file("piped.tga"))[17] & 0x30, 0x20);
}

// Defined after the test that uses it, hence the declaration further up. Failures are recorded
// without stopping, since a function that returns a value cannot use ASSERT; the caller then
// compares whatever picture was read.
tgahost::Picture decoded(ExpectationsTest* test, const std::string& tga, const std::string& png) {
  const ToolRun run = test->run({"decode", tga, png});
  EXPECT_EQ(run.status, 0) << run.err;
  tgahost::Picture picture;
  std::string error;
  EXPECT_TRUE(tgahost::readPng(png, &picture, &error)) << error;
  return picture;
}

// A 2 x 1 RGB PNG at 16 bits a channel, written by libpng (tgahost writes 8).
void writePng16(const std::string& path) {
  // Two pixels of three channels at two bytes each make 12 bytes, high byte first as PNG stores
  // them. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(
      libpng_file::write(path, 2, 1, 16, PNG_COLOR_TYPE_RGB,
                         {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44}));
}

// 2 x 1 colour-mapped: a map of entries 0 and 1, pixels using 1 and 5.
Bytes beyondMap() {
  // Six map bytes are two entries of 24 bits. Pixel 1 is inside the map and pixel 5 is past its
  // end, which gives the warning its numbers: 1 pixel, largest 5, map 0 to 1.
  HeaderFields h = kit::withColorMap(kit::imageHeader(1, 8, 2, 1), 1, 2, 24);
  return tgaFile(h, {10, 20, 30, 40, 50, 60}, {1, 5});
}

// 2 x 1 at 32 bits, every fourth byte 0.
Bytes zeroAlpha() {
  // There is no extension area, so nothing in the file says whether the zero bytes are
  // transparency or just unused.
  return tgaFile(kit::imageHeader(2, 32, 2, 1), {}, {10, 20, 30, 0, 40, 50, 60, 0});
}

// Pairs inputs that lose or invent something with near twins that do not, so a missing warning and
// a needless one both fail.
TEST_F(ExpectationsTest, EveryValueMadeUpOrReducedIsSaidInTextAndInBatchSummaries) {
  writePng16(dir_.file("deep.png"));
  const std::string plainPng = png("plain.png");
  const std::string beyond = dir_.write("beyond.tga", beyondMap());
  const std::string zero = dir_.write("zero.tga", zeroAlpha());
  // The same pixels, but attribute type 3 declares them to be real alpha, so the zeros stand and
  // no warning is due.
  const std::string zeroStated = dir_.write("zero-stated.tga", withFooter(zeroAlpha(), 3));
  const std::string dated = dir_.write("dated.tga", withFooter(image24(), 0));
  const std::string plain = dir_.write("plain.tga", image24());
  const std::string out = dir_.file("out.tga"), outPng = dir_.file("out.png");
  struct Case {
    std::vector<std::string> args;
    std::string warning;  // "" for none
  };
  const Case cases[] = {
      {{"encode", dir_.file("deep.png"), out}, "16-bit channels reduced to 8 bits"},
      {{"encode", plainPng, out}, ""},
      {{"decode", beyond, outPng},
       "1 pixel use an index the colour map does not give (largest 5, the map gives 0 to 1): "
       "shown black"},
      {{"convert", beyond, out}, "index the colour map does not give"},
      {{"check", beyond}, "index the colour map does not give"},
      {{"info", beyond}, "warning         1 pixel use an index"},
      {{"decode", zero, outPng}, "the alpha is 0 in every pixel and no attribute type says"},
      {{"check", zero}, "shown opaque"},
      {{"info", zero, "--explain"},
       "no attribute type says they are alpha: tgahost shows the "
       "picture opaque"},
      {{"decode", zero, outPng, "--keep-zero-alpha"}, ""},
      {{"decode", zeroStated, outPng}, ""},
      {{"convert", dated, out, "--no-footer"},
       "--no-footer drops what the source's TGA 2.0 areas hold: the author and the date"},
      {{"convert", plain, out, "--no-footer"}, ""},
      {{"encode", dir_.file("deep.png"), "--out-dir", dir_.file("batch")},
       "deep.png: warning: 16-bit channels"},
  };
  for (const Case& c : cases) {
    const ToolRun run = tgahost(c.args);
    // The commands differ in length, so the fourth argument is added to the label just when there
    // is one.
    const std::string what =
        c.args[0] + " " + c.args[1] + (c.args.size() > 3 ? " " + c.args[3] : "");
    EXPECT_EQ(run.status, 0) << what << run.err;
    // Both streams are searched together, because info prints its warnings as part of its report
    // while other commands may send them elsewhere.
    const std::string said = run.out + run.err;
    if (c.warning.empty()) {
      // An empty expectation is strict: the word must not appear anywhere in the output.
      EXPECT_EQ(said.find("warning"), std::string::npos) << what << said;
    } else {
      EXPECT_NE(said.find(c.warning), std::string::npos) << what << said;
    }
    // Work on several files counts the ones that warned.
    if (c.args[0] == "check" || (c.args.size() > 2 && c.args[2] == "--out-dir")) {
      // The summary is required of check and of --out-dir even when a single file was given.
      EXPECT_NE(run.out.find("1 with warnings"), std::string::npos) << what << run.out;
    }
  }
  // What the warnings say is what the pixels are: opaque unless asked otherwise.
  for (const auto& [options, channels] : std::vector<std::pair<std::vector<std::string>, int32_t>>{
           {{}, 3}, {{"--keep-zero-alpha"}, 4}}) {
    // The options go after the output name. Without them the file decodes to 3 channels; with
    // --keep-zero-alpha it decodes to 4.
    std::vector<std::string> args = {"decode", zero, outPng};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(tgahost(args).status, 0);
    tgahost::Picture picture;
    std::string error;
    ASSERT_TRUE(tgahost::readPng(outPng, &picture, &error)) << error;
    EXPECT_EQ(picture.channels, channels);
    // Byte 7 is the alpha of the second pixel in a 2 x 1 picture of 4 channels. With 3 channels
    // there are just 6 bytes, so the test compares 0 with 0 instead of reading.
    EXPECT_EQ(channels == 4 ? picture.pixels[7] : 0, 0);
  }
  const ToolRun json = tgahost({"info", "--json", beyond});
  EXPECT_NE(json.out.find("\"warnings\":[\"1 pixel use an index"), std::string::npos) << json.out;
  // A file with nothing to report still has the key, with an empty list, so a script can read it
  // without first testing for it.
  EXPECT_NE(tgahost({"info", "--json", plain}).out.find("\"warnings\":[]"), std::string::npos);
}

TEST_F(ExpectationsTest, StandardInputAnEmptyIdAndFilesOfOtherFormatsWorkAsEverywhereElse) {
  const std::string plain = dir_.write("plain.tga", image24());
  HeaderFields withId = kit::imageHeader(2, 24, 3, 2);
  withId.idLength = 4;
  Bytes idPixels(18, 7);
  const std::string named = dir_.write("named.tga", tgaFile(withId, {}, idPixels));
  // Standard input, for the commands that refused it.
  const std::pair<std::string, std::string> piped[] = {
      {toolCommand({"compat", "-", "--for", "pillow"}) + " <" + quoted(plain), "pillow"},
      {toolCommand({"fix", "-", dir_.file("fixed.tga"), "--footer"}) + " <" + quoted(plain),
       "wrote " + dir_.file("fixed.tga")},
  };
  for (const auto& [line, said] : piped) {
    const ToolRun run = runShell(line, dir_.path());
    EXPECT_EQ(run.status, 0) << line << run.err;
    EXPECT_NE(run.out.find(said), std::string::npos) << line << run.out;
  }
  // The footer and what goes with it come on top of the 36-byte input, so the output must be
  // longer.
  EXPECT_TRUE(readFile(dir_.file("fixed.tga")).size() > image24().size());

  // --id "" clears the ID a convert would keep.
  ASSERT_EQ(tgahost({"convert", named, dir_.file("cleared.tga"), "--id", ""}).status, 0);
  // Byte 0 of the header is the ID length. An empty --id sets it to 0, whereas leaving the option
  // out, as below, keeps the source's 4.
  EXPECT_EQ(readFile(dir_.file("cleared.tga"))[0], 0);
  ASSERT_EQ(tgahost({"convert", named, dir_.file("kept.tga")}).status, 0);
  EXPECT_EQ(readFile(dir_.file("kept.tga"))[0], 4);

  // info names what a file of another format is, and refuses it without a parse.
  const std::pair<Bytes, std::string> others[] = {
      {readFile(png("picture.png")), "a PNG file"},
      {Bytes{'B', 'M', 0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0}, "a BMP file"},
      {Bytes{}, "empty (0 bytes)"},
      {Bytes{0xff, 0xd8, 0xff, 0xe0, 0, 0x10}, "a JPEG file"},
      {Bytes{'M', 'M', 0, '*', 0, 0, 0, 8}, "a TIFF file"},
  };
  for (const auto& [bytes, what] : others) {
    // The name ends in .tga whatever the content is, so the format can be told just from the
    // bytes.
    const std::string file = dir_.write("other.tga", bytes);
    const ToolRun run = tgahost({"info", file});
    // Status 1 marks a file that could not be used; the tests expect 2 for a command line that is
    // wrong.
    EXPECT_EQ(run.status, 1) << what;
    // The whole message is compared, including its final newline. The hint about encode belongs to
    // PNG, the one format in this list that encode is said to read.
    EXPECT_EQ(run.err, "tgahost: info: " + file + ": " + what +
                           (what == "a PNG file" ? " (tgahost encode reads it)" : "") +
                           ", not a TGA file\n");
    // Without --json the refusal goes to standard error alone; with it, the reason is looked for
    // as an "error" value on standard output.
    EXPECT_EQ(run.out, "") << what;
    const ToolRun json = tgahost({"info", "--json", file});
    EXPECT_NE(json.out.find("\"error\":\"" + what), std::string::npos) << json.out;
  }
}

// Asking for run-length data is a request the tool may decline: it falls back to plain pixels when
// packing would not save space, and says so. Noise exercises the fallback, one flat colour the
// packing, each through a named file and through standard output.
TEST_F(ExpectationsTest, RunLengthNeverGivesAFileLargerThanUncompressed) {
  // 64 x 64 of noise, which packs into one-pixel packets, and of one colour.
  tgahost::Picture noise(64, 64, 3), flat(64, 64, 3);
  // A fixed seed gives the same noise on each run, and unsigned arithmetic wraps in a defined way.
  uint32_t seed = 1;
  for (uint8_t& v : noise.pixels) {
    seed = seed * 1103515245u + 12345u;
    // Taken from bits 16 to 23, because the low bits of such a generator repeat after short cycles
    // and could form runs.
    v = static_cast<uint8_t>(seed >> 16);
  }
  std::string error;
  ASSERT_TRUE(tgahost::writePng(dir_.file("noise.png"), noise, &error)) << error;
  ASSERT_TRUE(tgahost::writePng(dir_.file("flat.png"), flat, &error)) << error;
  ASSERT_EQ(tgahost({"encode", dir_.file("noise.png"), dir_.file("noise.tga")}).status, 0);
  // The ceiling for both pictures, as they have the same size and depth. The noise has 4096 pixels
  // or 12288 bytes; a packet holds at most 128 pixels and costs a header byte, so without repeated
  // neighbours packing adds at least 32 bytes.
  const size_t raw = readFile(dir_.file("noise.tga")).size();
  struct Case {
    std::string line;
    std::string output;
    bool runLength;
  };
  const std::string out = dir_.file("out.tga");
  const Case cases[] = {
      {toolCommand({"encode", dir_.file("noise.png"), out, "--rle"}), out, false},
      {toolCommand({"convert", dir_.file("noise.tga"), out, "--rle"}), out, false},
      {toolCommand({"encode", dir_.file("noise.png"), "-", "--rle"}) + " >" + quoted(out), out,
       false},
      {toolCommand({"encode", dir_.file("flat.png"), out, "--rle"}), out, true},
      {toolCommand({"encode", dir_.file("flat.png"), "-", "--rle"}) + " >" + quoted(out), out,
       true},
  };
  for (const Case& c : cases) {
    const ToolRun run = runShell(c.line, dir_.path());
    ASSERT_EQ(run.status, 0) << c.line << run.err;
    const Bytes file = readFile(c.output);
    EXPECT_LE(file.size(), raw) << c.line;
    // Byte 2 is the image type: 10 for run-length true-colour, 2 for uncompressed.
    EXPECT_EQ(file[2], c.runLength ? 10 : 2) << c.line;
    // Where the picture goes to standard output the shell sends that stream to a file, so the
    // notice has to be looked for in standard error as well.
    const bool said = (run.out + run.err).find("uncompressed (run-length pixel data would take") !=
                      std::string::npos;
    // Checks both directions: the notice appears when the tool fell back and is absent when it did
    // pack.
    EXPECT_EQ(said, !c.runLength) << run.out << run.err;
  }
}

TEST_F(ExpectationsTest, InfoBeginsWithWhatAUserReadsAndTheCodesComeLater) {
  Bytes withAlpha = zeroAlpha();
  // Offset 18 is the first pixel after the header, and + 3 its fourth byte. A single non-zero
  // value is enough for the bytes to count as alpha, which the third case shows as "8 bits,
  // straight".
  withAlpha[18 + 3] = 200;
  const std::pair<Bytes, std::string> cases[] = {
      {image24(0x20),
       "  type            uncompressed true-colour (image type 2)\n"
       "  size            3 x 2 pixels\n"
       "  depth           24 bits per pixel\n"
       "  origin          top-left\n"
       "  alpha           none\n"
       "  verdict         complete\n"},
      {withFooter(withAlpha, 0),
       "  type            uncompressed true-colour (image type 2)\n"
       "  size            2 x 1 pixels\n"
       "  depth           32 bits per pixel\n"
       "  origin          bottom-left\n"
       "  alpha           none: attribute type 0 (no alpha data)\n"
       "  verdict         complete\n"},
      {withAlpha,
       "  type            uncompressed true-colour (image type 2)\n"
       "  size            2 x 1 pixels\n"
       "  depth           32 bits per pixel\n"
       "  origin          bottom-left\n"
       "  alpha           8 bits, straight\n"
       "  verdict         complete\n"},
      {beyondMap(),
       "  type            uncompressed colour-mapped (image type 1)\n"
       "  size            2 x 1 pixels\n"
       "  depth           8 bits per pixel, 2 colour-map entries of 24 bits\n"
       "  origin          bottom-left\n"
       "  alpha           none\n"
       "  verdict         complete\n"
       "  warning         1 pixel use an index the colour map does not give (largest 5, the map "
       "gives 0 to 1): shown black\n"},
  };
  for (const auto& [bytes, head] : cases) {
    const std::string file = dir_.write("file.tga", bytes);
    const ToolRun run = tgahost({"info", file});
    ASSERT_EQ(run.status, 0) << run.err;
    // The report opens with the path and a newline, which is the + 1, followed directly by the
    // expected lines; text between or before them fails.
    EXPECT_EQ(run.out.substr(0, file.size() + 1 + head.size()), file + "\n" + head) << run.out;
    // The interface's codes follow, once.
    EXPECT_NE(run.out.find("\n  format          ", file.size() + head.size()), std::string::npos);
    // The first and the last occurrence are the same position, so the word stands in the report
    // once.
    EXPECT_EQ(run.out.find("verdict"), run.out.rfind("verdict")) << run.out;
  }
}

TEST_F(ExpectationsTest, BatchInputsComeFromAListAndOutputsNewerThanTheirInputsAreSkipped) {
  const std::string a = dir_.write("a.tga", image24());
  // The space in the name checks that lists are split at line ends or zero bytes, not at blanks.
  const std::string b = dir_.write("b b.tga", image24(0x20));
  const std::string out = dir_.file("out");
  // The first name ends in CR LF and the second in LF, with an empty line between them. A count of
  // 2 files below means that the CR was removed and the empty line skipped.
  writeFile(dir_.file("lines.txt"), kit::concat({Bytes(a.begin(), a.end()), Bytes{'\r', '\n', '\n'},
                                                 Bytes(b.begin(), b.end()), Bytes{'\n'}}));
  // The same two names, each ended by a zero byte, the form that -0 reads.
  writeFile(dir_.file("nul.txt"), kit::concat({Bytes(a.begin(), a.end()), Bytes{0},
                                               Bytes(b.begin(), b.end()), Bytes{0}}));
  struct Case {
    std::string line;
    std::string summary;
  };
  // The cases depend on their order, since they share one output directory. The first two fill it,
  // the third finds both outputs up to date, and the fourth moves one input an hour ahead so that
  // just that one is converted again. In the check case, one named file and two listed ones make
  // 3.
  const Case cases[] = {
      {toolCommand({"convert", "--files-from", dir_.file("lines.txt"), "--out-dir", out}),
       "convert: 2 files: 2 written, 0 failed\n"},
      {toolCommand({"convert", "--files-from", "-", "-0", "--out-dir", out}) + " <" +
           quoted(dir_.file("nul.txt")),
       "convert: 2 files: 2 written, 0 failed\n"},
      // Both outputs exist now, written after their inputs.
      {toolCommand(
           {"convert", "--files-from", dir_.file("lines.txt"), "--out-dir", out, "--newer"}),
       "convert: 0 files: 0 written, 0 failed; skipped 2 whose output is newer\n"},
      {"touch " + quoted(a) + " -d '+1 hour' && " +
           toolCommand({"convert", "--files-from", dir_.file("nul.txt"), "-0", "--out-dir", out,
                        "--newer"}),
       "convert: 1 file: 1 written, 0 failed; skipped 1 whose output is newer\n"},
      // Named inputs and listed ones together.
      {toolCommand({"check", a, "--files-from", "-"}) + " <" + quoted(dir_.file("lines.txt")),
       "checked 3 files: 3 loaded, 0 failed\n"},
      {toolCommand({"check", "--files-from", dir_.file("lines.txt")}),
       "checked 2 files: 2 loaded, 0 failed\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = runShell(c.line, dir_.path());
    EXPECT_EQ(run.status, 0) << c.line << run.err;
    EXPECT_EQ(run.out, c.summary) << c.line;
  }
  EXPECT_TRUE(fileExists(out + "/b b.tga"));
  // The list and its companions are for batch work, and "-" cannot be read twice.
  const std::vector<std::string> usage[] = {
      {"convert", a, dir_.file("o.tga"), "--newer"},
      {"convert", "--files-from", dir_.file("lines.txt"), dir_.file("o.tga")},
      {"check", a, "-0"},
      {"check", "-", "--files-from", "-"},
      {"check", "--files-from", dir_.file("missing.txt")},
  };
  // Each of these has to end as a usage error: --newer or a list with a single output, -0 without
  // a list, standard input asked for twice, and a list file that does not exist.
  for (const std::vector<std::string>& args : usage) {
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 2) << args[1] << " " << args.back() << run.err;
  }
}

// Whatever writes a 32-bit file, its descriptor's alpha bits and its attribute type agree, and
// info --explain finds nothing to say about them.
TEST_F(ExpectationsTest, ThirtyTwoBitOutputDeclaresNoAlphaBitsItsAttributeTypeDenies) {
  const std::string rgbPng = png("rgb.png");
  const std::string plain = dir_.write("plain.tga", image24());
  // One non-zero alpha byte turns the sample from unexplained zeros into a file with real alpha.
  Bytes withAlpha = zeroAlpha();
  withAlpha[18 + 3] = 200;
  const std::string alpha = dir_.write("alpha.tga", withAlpha);
  // What tgahost wrote before: 8 alpha bits, fourth bytes 255, attribute type 0.
  const std::string denied = dir_.write(
      "denied.tga",
      withFooter(tgaFile(kit::imageHeader(2, 32, 2, 1, 8), {}, {1, 2, 3, 255, 4, 5, 6, 255}), 0));
  const std::string out = dir_.file("out.tga");
  const std::vector<std::string> cases[] = {
      {"encode", rgbPng, out, "--depth", "32"},
      {"fix", denied, out, "--alpha-bits"},
      {"convert", plain, out, "--depth", "32"},
      {"convert", plain, out, "--depth", "32", "--rle"},
      {"convert", alpha, out},
      {"fix", alpha, out, "--footer"},
  };
  for (const std::vector<std::string>& args : cases) {
    const std::string what = args[0] + " " + args[1] + " " + args.back();
    ASSERT_EQ(tgahost(args).status, 0) << what;
    tgahost::TgaFileFacts facts;
    std::string error;
    ASSERT_TRUE(tgahost::readTgaFileFacts(out, &facts, &error)) << error;
    // Without a valid area there is no attribute type to compare, so the test stops here.
    ASSERT_TRUE(facts.meaning.extensionValid) << what;
    if (facts.meaning.header.pixelDepth != 32) continue;  // fix chose another depth
    const uint8_t type = facts.meaning.extension.attributeType;
    // Compares two yes-or-no answers, so it fails both ways: 8 alpha bits with a type that denies
    // alpha, and type 3 (alpha) or 4 (premultiplied alpha) without the 8 bits. No alpha bits with
    // type 0 passes.
    EXPECT_EQ(facts.meaning.alphaBits == 8, type == 3 || type == 4)
        << what << ": " << facts.meaning.alphaBits << " alpha bits, attribute type " << int{type};
    // Other readers may still differ on the origin; what the file says of its alpha agrees.
    const std::string explained = tgahost({"info", "--explain", out}).out;
    EXPECT_EQ(explained.find("disagrees with the descriptor"), std::string::npos) << what << "\n"
                                                                                  << explained;
  }
}

TEST_F(ExpectationsTest, GreyOutputIsGreyScaleTgaOfTheSamePicture) {
  // 16 x 4 grey in runs of four, so run-length data is the smaller.
  tgahost::Picture grey(16, 4, 1);
  // The 64 pixels form 16 steps, the last of them 15 x 15 = 225. A row of 16 pixels is four runs
  // of two bytes, 8 bytes in place of 16.
  for (size_t i = 0; i < grey.pixels.size(); ++i)
    grey.pixels[i] = static_cast<uint8_t>((i / 4) * 15);
  std::string error;
  ASSERT_TRUE(tgahost::writePng(dir_.file("grey.png"), grey, &error)) << error;
  const std::string top = dir_.write("top.tga", image24(0x20));
  const std::string out = dir_.file("out.tga");
  struct Case {
    std::vector<std::string> args;
    uint8_t imageType;
    uint8_t originBits;
    std::string warning;
  };
  // Type 3 is uncompressed grey and 11 is run-length grey. The last case asks for --rle yet
  // expects 3: the neighbouring pixels of the 3 x 2 picture differ, so packets would only add
  // bytes and the tool keeps the plain form.
  const Case cases[] = {
      {{"encode", dir_.file("grey.png"), out, "--grey"}, 3, 0x00, ""},
      {{"encode", dir_.file("grey.png"), out, "--grey", "--rle", "--id", "ramp"}, 11, 0x00, ""},
      {{"encode", dir_.file("grey.png"), out, "--grey", "--origin", "top-left", "--depth", "8"},
       3,
       0x20,
       ""},
      {{"convert", top, out, "--grey", "--rle"}, 3, 0x20, "colour reduced to grey"},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args.back();
    const ToolRun run = tgahost(c.args);
    ASSERT_EQ(run.status, 0) << what << run.err;
    EXPECT_NE(run.out.find("8 bits per pixel grey-scale"), std::string::npos) << run.out;
    // Both sides must agree, so a warning is required where the case names one and forbidden where
    // it does not. The search below then checks its words; searching for an empty string succeeds
    // by definition.
    EXPECT_EQ(c.warning.empty(), run.err.find("warning") == std::string::npos) << what << run.err;
    EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
    const Bytes file = readFile(out);
    EXPECT_EQ(file[1], 0) << what;  // no colour map
    EXPECT_EQ(file[2], c.imageType) << what;
    EXPECT_EQ(file[16], 8) << what;
    EXPECT_EQ(file[17] & 0x30, c.originBits) << what;
    tgahost::TgaFileFacts facts;
    ASSERT_TRUE(tgahost::readTgaFileFacts(out, &facts, &error)) << error;
    EXPECT_TRUE(facts.meaning.extensionValid && !facts.truncated() &&
                facts.meaning.trailingBytes == 0)
        << what;
    // The same picture as the source's grey, whatever the source.
    const tgahost::Picture got = decoded(this, out, dir_.file("got.png"));
    // A colour source is reduced with the library's own withChannels, so the tool's grey has to
    // come from the same conversion, to the exact value.
    const tgahost::Picture want =
        c.args[0] == "encode" ? grey
                              : tgahost::withChannels(decoded(this, top, dir_.file("want.png")), 1);
    EXPECT_EQ(got.channels, 1) << what;
    EXPECT_EQ(got.pixels, want.pixels) << what;
  }
  // Grey output is 8 bits per pixel, so asking for 24 along with it is a contradiction and a usage
  // error.
  EXPECT_EQ(tgahost({"encode", dir_.file("grey.png"), out, "--grey", "--depth", "24"}).status, 2);
}

// A 2 x 1 RGB PNG with the text chunks given, written by libpng.
void writeTextPng(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& texts) {
  // Handed to the writer as a hook that receives the libpng structures. It captures `texts` by
  // reference, which holds because the write finishes before this function returns.
  const auto setText = [&texts](png_structp png, png_infop info) {
    std::vector<png_text> chunks(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
      // png_text has non-const pointers, hence the casts. libpng makes its own copies in
      // png_set_text, so `chunks` may go away when the hook returns.
      chunks[i].key = const_cast<char*>(texts[i].first.c_str());
      chunks[i].text = const_cast<char*>(texts[i].second.c_str());
    }
    png_set_text(png, info, chunks.data(), static_cast<int>(chunks.size()));
  };
  ASSERT_TRUE(libpng_file::write(path, 2, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6}, setText));
}

TEST_F(ExpectationsTest, MetadataAFormatCannotHoldIsAnnounced) {
  writeTextPng(dir_.file("titled.png"), {{"Title", "Sunset"}, {"Author", "Ann"}});
  // 50 letters, 10 more than the author field takes.
  writeTextPng(dir_.file("long.png"), {{"Author", std::string(50, 'a')}});
  // A developer field of 3 bytes, its directory, and the footer pointing at it.
  const Bytes image = image24();
  // The field's data follows the image directly, at offset 36, and its directory comes 3 bytes
  // later, at 39.
  const uint32_t field = static_cast<uint32_t>(image.size());
  const uint32_t directory = field + 3;
  // After the data 'abc' the directory begins: a count of 1 and the tag 0x1234, both 16 bits and
  // low byte first.
  Bytes developer = {'a', 'b', 'c', 1, 0, 0x34, 0x12};
  // The entry ends with the field's offset and size as 32-bit values, low byte first: 36 is
  // written as 24 00 00 00 and 3 as 03 00 00 00.
  for (uint32_t v : {field, 3u})
    for (int i = 0; i < 4; ++i)
      developer.push_back(static_cast<uint8_t>(v >> (8 * i)));
  // The footer has 0 for the extension area, so the developer directory is the one thing it points
  // at.
  const std::string withField =
      dir_.write("field.tga", concat({image, developer, kit::tgaFooter(0, directory)}));
  const std::string out = dir_.file("out.tga"), outPng = dir_.file("out.png");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"encode", dir_.file("titled.png"), out},
       "the PNG's Title text is not kept: a TGA file has no field for it"},
      {{"encode", dir_.file("long.png"), out},
       "the author cut to 40 bytes (of 50): the TGA field holds no more"},
      {{"encode", dir_.file("titled.png"), out, "--no-footer"},
       "--no-footer drops the PNG's gamma, pixel aspect, background, date and text"},
      {{"decode", withField, outPng},
       "1 developer field is not kept: a PNG file has no place for them"},
  };
  for (const auto& [args, warning] : cases) {
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // The prefix is part of the search, so the text has to appear as a warning on standard error
    // and not just somewhere in the output.
    EXPECT_NE(run.err.find(": warning: " + warning), std::string::npos) << args[1] << run.err;
  }
  // info --json gives the chunks decode writes.
  const std::string dated = dir_.write("dated.tga", withFooter(image24(), 0));
  // The date is expected twice, as the tIME chunk and as the "Creation Time" text.
  EXPECT_NE(tgahost({"info", "--json", dated})
                .out.find("\"png\":{\"tIME\":\"1999-07-04 12:30:15\",\"tEXt\":{\"Author\":"
                          "\"Ann Author\",\"Creation Time\":\"1999-07-04 12:30:15\"}}}"),
            std::string::npos);
}

// Alpha all 0 is unset alpha only where nothing says what the fourth bytes are.
TEST(ZeroAlpha, OnlyUnexplainedFourthBytesAllZeroAreTakenAsOpaque) {
  // The last byte is 1, the smallest change that makes the alpha no longer zero throughout.
  const Bytes oneSet = tgaFile(kit::imageHeader(2, 32, 2, 1), {}, {10, 20, 30, 0, 40, 50, 60, 1});
  // `ignored` says whether the zeros are set aside and the picture taken as opaque; `channels` is
  // the count before the caller asks to keep them.
  const struct {
    const char* what;
    Bytes file;
    bool ignored;
    int32_t channels;
  } cases[] = {
      {"no extension area", zeroAlpha(), true, 3},
      {"one alpha byte set", oneSet, false, 4},
      {"attribute type 3: alpha", withFooter(zeroAlpha(), 3), false, 4},
      {"attribute type 0: no alpha anyway", withFooter(zeroAlpha(), 0), false, 3},
      {"attribute type 200: unknown", withFooter(zeroAlpha(), 200), true, 3},
      {"24 bits", image24(), false, 3},
  };
  for (const auto& c : cases) {
    TgaMeaning m;
    // Calls the parser directly on bytes in memory, so no tool run or file is involved.
    ASSERT_EQ(tgaMeaningReadBytes(c.file.data(), c.file.size(), &m), TGA_MEANING_OK) << c.what;
    EXPECT_EQ(m.zeroAlphaIgnored != 0, c.ignored) << c.what;
    EXPECT_EQ(m.channels, c.channels) << c.what;
    // Applied to every case to show that it changes the ignored ones alone: those go from 3
    // channels to 4, while type 0 and the 24-bit file stay at 3. The flag reads 0 afterwards in
    // each case.
    tgaMeaningKeepZeroAlpha(&m);
    EXPECT_EQ(m.channels, c.ignored ? 4 : c.channels) << c.what;
    EXPECT_EQ(m.zeroAlphaIgnored, 0) << c.what;
  }
}

}  // namespace
