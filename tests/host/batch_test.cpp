// decode, encode and convert over many inputs with --out-dir and --jobs, as a user runs them.
#include <sys/stat.h>

#include <filesystem>

#include "png_io.h"
#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using tgahost::Picture;
namespace fs = std::filesystem;

// Runs the real tool through a shell in a temporary folder and checks its exit status, its output
// text and the files it leaves. Each test gets a fresh fixture and so its own folder; within a
// test the files stay from one run to the next, which several tests rely on. The statuses expected
// are 0 when no file failed, 1 when some did and 2 for wrong arguments.
class BatchTest : public ::testing::Test {
 protected:
  // Runs tgahost in the test's folder; returns the exit status, stdout and stderr in out_, err_.
  int tgahost(const std::string& args) {
    // The cd lets tests name files relative to the folder, so messages can be compared with short
    // names such as in/a.tga.
    const tool_run::ToolRun run = tool_run::runShell(
        "cd " + tool_run::quoted(dir_.path()) + " && " + tool_run::toolCommand({}) + " " + args,
        dir_.path());
    // Replaced by every run, so text must be checked before the next call.
    out_ = run.out;
    err_ = run.err;
    return run.status;
  }
  void tga(const std::string& name, uint8_t value) {
    // The name may hold folders, as in/deep/er/B.TGA does.
    fs::create_directories(fs::path(dir_.file(name)).parent_path());
    HeaderFields h;
    h.width = 2;
    // Two pixels of 3 bytes, all 6 bytes equal, so the order of the channels cannot affect a
    // comparison.
    dir_.write(name, tgaFile(h, {}, Bytes(6, value)));
  }

  TempDir dir_;
  std::string out_, err_;
};

TEST_F(BatchTest, FoldersKeepTheirStructureAndFailuresDoNotStopTheOthers) {
  tga("in/a.tga", 10);
  tga("in/deep/er/B.TGA", 20);
  dir_.write("in/deep/bad.tga", Bytes(40, 'x'));
  dir_.write("in/notes.txt", Bytes(3, 'x'));
  // Opening a FIFO that has no writer would block, so a tool that tried would hang here.
  ASSERT_EQ(mkfifo(dir_.file("in/pipe.tga").c_str(), 0600), 0);
  tga("loose.tga", 30);

  // Five files count: a.tga, B.TGA, bad.tga, loose.tga and missing.tga. The last is an input that
  // does not exist and fails like the damaged one. The FIFO is the one skipped; notes.txt appears
  // in neither number.
  EXPECT_EQ(tgahost("decode in loose.tga missing.tga --out-dir out --jobs 3"), 1) << err_;
  for (const char* name : {"out/a.png", "out/deep/er/B.png", "out/loose.png"})
    EXPECT_TRUE(fileExists(dir_.file(name))) << name;
  EXPECT_FALSE(fileExists(dir_.file("out/deep/bad.png")));
  EXPECT_FALSE(fileExists(dir_.file("out/notes.png")));
  EXPECT_FALSE(fileExists(dir_.file("out/pipe.png")));  // the FIFO is not opened
  Picture picture;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(dir_.file("out/deep/er/B.png"), &picture, &error)) << error;
  EXPECT_EQ(picture.pixels, Bytes(6, 20));
  // Every failure with its reason, then the summary.
  EXPECT_NE(err_.find("tgahost: decode: in/deep/bad.tga: probe failed"), std::string::npos) << err_;
  EXPECT_NE(err_.find("tgahost: decode: missing.tga: no such file"), std::string::npos) << err_;
  EXPECT_NE(out_.find("skipped (not regular files):\n  in/pipe.tga: a FIFO\n"), std::string::npos)
      << out_;
  EXPECT_NE(out_.find("decode: 5 files: 3 written, 2 failed; skipped 1"), std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("wrote "), std::string::npos) << out_;
}

// The jobs take the largest files first; the summary keeps the items' order all the same.
TEST_F(BatchTest, FailuresAreListedInTheInputsOrderWhateverOrderTheWorkTook) {
  tga("in/b.tga", 10);
  // The two bad files differ in size, 40 and 4000 bytes, so c.tga is taken before a.tga while
  // a.tga must still be reported first.
  dir_.write("in/a.tga", Bytes(40, 'x'));
  dir_.write("in/c.tga", Bytes(4000, 'x'));
  for (const char* jobs : {"1", "3"}) {
    EXPECT_EQ(tgahost(std::string("decode in --out-dir out --jobs ") + jobs), 1) << err_;
    const size_t a = err_.find("in/a.tga: probe failed");
    const size_t c = err_.find("in/c.tga: probe failed");
    ASSERT_NE(a, std::string::npos) << err_;
    ASSERT_NE(c, std::string::npos) << err_;
    EXPECT_LT(a, c) << err_;
    EXPECT_TRUE(fileExists(dir_.file("out/b.png")));
    EXPECT_NE(out_.find("decode: 3 files: 1 written, 2 failed"), std::string::npos) << out_;
  }
}

TEST_F(BatchTest, EncodeAndConvertRunOverWhatDecodeWrote) {
  tga("in/a.tga", 10);
  tga("in/sub/b.tga", 20);
  ASSERT_EQ(tgahost("decode in --out-dir png"), 0) << err_;
  ASSERT_EQ(tgahost("encode png --out-dir tga --depth 24 --rle --jobs 2"), 0) << err_;
  EXPECT_NE(out_.find("encode: 2 files: 2 written, 0 failed"), std::string::npos) << out_;
  ASSERT_EQ(tgahost("convert tga --out-dir tga16 --depth 16"), 0) << err_;
  EXPECT_TRUE(fileExists(dir_.file("tga16/sub/b.tga")));
  // Options are checked once, before any file is touched.
  EXPECT_EQ(tgahost("encode png --out-dir never --depth 12"), 2);
  EXPECT_FALSE(fs::exists(dir_.file("never")));
}

TEST_F(BatchTest, TwoInputsForOneOutputFailRatherThanReplaceEachOther) {
  tga("x/same.tga", 1);
  tga("y/same.tga", 2);
  // Files named directly go into the output folder without their own folders, so both map to
  // out/same.png.
  EXPECT_EQ(tgahost("decode x/same.tga y/same.tga --out-dir out"), 1);
  EXPECT_NE(err_.find("y/same.tga: its output out/same.png is already written from x/same.tga"),
            std::string::npos)
      << err_;
  Picture picture;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(dir_.file("out/same.png"), &picture, &error)) << error;
  // The value 1 is that of x/same.tga, the input named first.
  EXPECT_EQ(picture.pixels, Bytes(6, 1));
}

TEST_F(BatchTest, AWarningIsKeptForTheEndAndDoesNotCountAsAFailure) {
  HeaderFields h;
  h.imageType = 10;
  h.width = 4;
  fs::create_directories(dir_.file("in"));
  // Header byte 0x01 starts a raw packet of 1 + 1 pixels, which needs 6 bytes; only 3 follow.
  dir_.write("in/cut.tga", tgaFile(h, {}, {0x01, 1, 2, 3}));  // a packet of 2 pixels, cut short
  // The same file fails without the option and is written with it, so the status depends on the
  // option alone.
  EXPECT_EQ(tgahost("decode in --out-dir out"), 1);
  EXPECT_EQ(tgahost("decode in --out-dir out --allow-truncated"), 0) << err_;
  EXPECT_TRUE(fileExists(dir_.file("out/cut.png")));
  EXPECT_NE(err_.find("in/cut.tga: warning: truncated"), std::string::npos) << err_;
  EXPECT_NE(out_.find("1 written, 0 failed"), std::string::npos) << out_;
}

TEST_F(BatchTest, ADepthChosenAboveTheSourcesIsSaidWithTheFile) {
  HeaderFields h;  // grey+alpha at 16 bits: more than a 16-bit colour file holds
  h.imageType = 3;
  h.width = 2;
  h.pixelDepth = 16;
  h.imageDescriptor = 8;
  fs::create_directories(dir_.file("in"));
  // Two pixels, grey then alpha. Five bits cannot hold either grey exactly: the nearest levels are
  // 99 for 100 and 33 for 37. Alpha 0 and 255 would survive as one bit, so the warning names only
  // the channels.
  dir_.write("in/ga.tga", tgaFile(h, {}, {100, 0, 37, 255}));
  EXPECT_EQ(tgahost("convert in --out-dir out"), 0) << err_;
  // The whole text is compared, so a second warning or a stray line also fails the test.
  EXPECT_EQ(err_,
            "tgahost: convert: in/ga.tga: warning: written at 32 bits per pixel, not 16 as the "
            "source, which would lose what it holds: 8-bit channels reduced to 5 bits\n");
  EXPECT_EQ(out_, "convert: 1 file: 1 written, 0 failed, 1 with warnings\n");
}

TEST_F(BatchTest, AnOutputFolderInsideTheInputFolderIsNotTakenAsInput) {
  tga("in/a.tga", 10);
  tga("in/sub/b.tga", 20);
  ASSERT_EQ(tgahost("convert in --out-dir in/out --rle"), 0) << err_;
  EXPECT_NE(out_.find("2 files: 2 written"), std::string::npos) << out_;
  // The second run finds in/out/a.tga and in/out/sub/b.tga from the first, and the count must stay
  // at 2.
  ASSERT_EQ(tgahost("convert in --out-dir in/out --rle"), 0) << err_;
  EXPECT_NE(out_.find("2 files: 2 written"), std::string::npos) << out_;
  EXPECT_FALSE(fileExists(dir_.file("in/out/out/a.tga")));
  // The input folder itself as the output folder: every file converted in place.
  ASSERT_EQ(tgahost("convert in --out-dir in --depth 32"), 0) << err_;
  // Here in/out is an ordinary subfolder, so its two files count beside in/a.tga and in/sub/b.tga.
  EXPECT_NE(out_.find("4 files: 4 written"), std::string::npos) << out_;
}

TEST_F(BatchTest, APairTakesNoJobsAndSeveralInputsNeedAnOutputFolder) {
  tga("a.tga", 1);
  tga("b.tga", 1);
  // Without --out-dir exactly one input and one output are accepted: three names are refused here,
  // a single one below.
  EXPECT_EQ(tgahost("decode a.tga b.tga c.png"), 2);
  EXPECT_EQ(tgahost("decode a.tga"), 2);
  EXPECT_EQ(tgahost("decode a.tga a.png --jobs 2"), 2);
  EXPECT_NE(err_.find("--jobs is for several inputs with --out-dir DIR"), std::string::npos)
      << err_;
  // Zero jobs is refused even where --jobs is allowed.
  EXPECT_EQ(tgahost("decode a.tga --out-dir out --jobs 0"), 2);
}

}  // namespace
