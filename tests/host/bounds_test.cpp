// tgahost on hostile input, in a child process with its address space limited: bombs refused in
// constant memory, check holding a row per job, truncated files reported, entries that are not
// regular files skipped.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "png_io.h"
#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using tool_run::kSanitized;

// The address space the child may use: the program, its libraries and 16 thread stacks take
// about 200 MB of it; one picture of the files below takes 64 MB.
constexpr rlim_t kAddressSpace = rlim_t{400} << 20;

struct LimitedRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string text(const std::string& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A run-length file at 32 bits of one colour, in runs of 128 pixels (width x height a multiple
// of 128): 5 bytes for every 128 pixels, which load as 4 bytes a pixel.
Bytes oneColour(uint16_t width, uint16_t height, uint8_t descriptor) {
  return tgaFile(kit::imageHeader(10, 32, width, height, descriptor), {},
                 repeat({0xFF, 10, 20, 30, 255}, size_t{width} * height / 128));
}

class BoundsTest : public ::testing::Test {
 protected:
  // Runs tgahost with args, its address space limited (sanitizers reserve far more than any
  // limit, so their builds run it unlimited); killed after 60 s of CPU should it spin, or two
  // minutes should it block, so a fault fails the test instead of hanging it.
  LimitedRun tgahost(const std::vector<std::string>& args, rlim_t addressSpace = kAddressSpace) {
    const std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    const pid_t child = fork();
    if (child == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      if (!kSanitized) {
        const rlimit space{addressSpace, addressSpace};
        setrlimit(RLIMIT_AS, &space);
      }
      const rlimit cpu{60, 60};
      setrlimit(RLIMIT_CPU, &cpu);
      alarm(120);  // and after two minutes of waiting, as on a FIFO that is never written
      std::vector<char*> argv{const_cast<char*>(TGAHOST_PATH)};
      for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      unsetenv("TGAHOST_PLUGIN");
      unsetenv("MALLOC_ARENA_MAX");  // what tgahost does about its threads' arenas is tested
      execv(TGAHOST_PATH, argv.data());
      _exit(127);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    LimitedRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = text(out);
    run.err = text(err);
    return run;
  }

  // A 4096 x 4096 run-length file at 32 bits of one colour: 655 KB that load as 64 MB.
  std::string bigFile(const std::string& name) {
    return dir_.write(name, oneColour(4096, 4096, 0x28));
  }

  TempDir dir_;
};

Bytes bombBytes() {
  HeaderFields h;  // 23 bytes declaring 16384 x 16384 at 32 bits
  h.imageType = 10;
  h.width = 16384;
  h.height = 16384;
  h.pixelDepth = 32;
  return tgaFile(h, {}, {0xFF, 1, 2, 3, 4});
}

Bytes colourMapBombBytes() {
  HeaderFields h;  // 262 KB: a colour map of 65535 entries the filter refuses
  h.imageType = 1;
  h.colorMapType = 1;
  h.colorMapLength = 65535;
  h.colorMapEntrySize = 32;
  h.pixelDepth = 8;
  h.width = 8192;
  h.height = 8192;
  return tgaFile(h, Bytes(65535 * 4, 9), Bytes(100, 0));
}

// 57 bytes: a PNG that declares 13000 x 13000 at 8-bit RGBA (169 M pixels, under the pixel
// limit; 676 MB as a picture) and holds an empty image data chunk.
Bytes pngBombBytes() {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (uint32_t v : {static_cast<uint32_t>(data.size())})
      file.insert(file.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    file.insert(file.end(), body.begin(), body.end());
    file.insert(file.end(),
                {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  };
  chunk("IHDR", {0, 0, 0x32, 0xC8, 0, 0, 0x32, 0xC8, 8, 6, 0, 0, 0});
  chunk("IDAT", {});
  chunk("IEND", {});
  return file;
}

TEST_F(BoundsTest, BombsAreRefusedWithinALimitedAddressSpace) {
  const std::string bomb = dir_.write("bomb.tga", bombBytes());
  const std::string map = dir_.write("map.tga", colourMapBombBytes());
  const std::string pngBomb = dir_.write("bomb.png", pngBombBytes());
  const std::string png = dir_.file("out.png"), tga = dir_.file("out.tga");
  const std::string bombMessage =
      ": declares 16384 x 16384 (268 M pixels) but holds 5 bytes of pixel data (at least 10485760 "
      "needed)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"decode", bomb, png}, "tgahost: decode: " + bomb + bombMessage},
      {{"convert", bomb, tga, "--depth", "8"}, "tgahost: convert: " + bomb + bombMessage},
      {{"decode", bomb, png, "--allow-truncated"},
       "tgahost: decode: " + bomb +
           ": declares 16384 x 16384 (268 M pixels), more than the limit of 179 M pixels\n"},
      {{"decode", map, png},
       "tgahost: decode: " + map + ": colour map of 65535 entries; at most 256 are read\n"},
      {{"encode", pngBomb, tga},
       "tgahost: encode: " + pngBomb +
           ": damaged PNG file: declares 13000 x 13000 (169 M pixels) but holds 57 bytes, fewer "
           "than its image data needs even compressed (at least 655052)\n"},
  };
  for (const auto& c : cases) {
    const LimitedRun run = tgahost(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(fileExists(png));
  EXPECT_FALSE(fileExists(tga));
}

// 8192 x 4096 at 32 bits, one colour: a 128 MB picture from 1.3 MB of run-length packets.
Bytes bigOneColour() {
  return oneColour(8192, 4096, 0x08);
}

// A file that loads as a 128 MB picture, decoded and converted within 200 MB: the picture, the
// program (about 10 MB) and rows fit, the file's rows and the picture together (256 MB) do not.
TEST_F(BoundsTest, DecodeAndConvertHoldThePictureAndRowsNotTwoPictures) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  const std::string big = dir_.write("big.tga", bigOneColour());
  const rlim_t limit = rlim_t{200} << 20;
  const std::string png = dir_.file("out.png"), tga = dir_.file("out.tga");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"decode", big, png}, "wrote " + png + " (8192 x 4096, RGBA)\n"},
      {{"decode", big, png, "--rgba"}, "wrote " + png + " (8192 x 4096, RGBA)\n"},
      {{"convert", big, tga, "--rle"},
       "wrote " + tga +
           " (8192 x 4096, 32 bits per pixel (as the source), run-length, 1311259 bytes)\n"},
      {{"convert", big, tga, "--depth", "8", "--rle"},
       "wrote " + tga + " (8192 x 4096, 8 bits per pixel, run-length, 525595 bytes)\n"},
  };
  // The TGA sizes include the 521 bytes of the TGA 2.0 extension area and footer.
  for (const auto& c : cases) {
    const LimitedRun run = tgahost(c.args, limit);
    EXPECT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// The thumbnail of a file that loads as a 128 MB picture, made within 64 MB, where decoding it
// does not fit: the command holds the thumbnail and a few rows, never the picture.
TEST_F(BoundsTest, ThumbnailHoldsTheThumbnailNotThePicture) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  const std::string big = dir_.write("big.tga", bigOneColour());
  const rlim_t limit = rlim_t{64} << 20;
  const std::string png = dir_.file("out.png");
  const LimitedRun thumbnail = tgahost({"thumbnail", big, png, "--size", "256"}, limit);
  EXPECT_EQ(thumbnail.status, 0) << thumbnail.err;
  EXPECT_EQ(thumbnail.out, "wrote " + png + " (256 x 128, from 8192 x 4096)\n");
  const LimitedRun decode = tgahost({"decode", big, dir_.file("whole.png")}, limit);
  EXPECT_EQ(decode.status, 1) << "the limit is too high to show anything";
}

// Sixteen jobs over files that each load as 64 MB, and bombs: within 400 MB only if no job
// holds a picture.
TEST_F(BoundsTest, CheckHoldsARowPerJobNotAPicture) {
  std::filesystem::create_directory(dir_.file("set"));
  for (int i = 0; i < 16; ++i)
    bigFile("set/big" + std::to_string(i) + ".tga");
  for (int i = 0; i < 4; ++i)
    dir_.write("set/bomb" + std::to_string(i) + ".tga", bombBytes());
  const LimitedRun run = tgahost({"check", dir_.file("set"), "--jobs", "16"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("checked 20 files: 16 loaded, 0 failed, 4 truncated\n"), std::string::npos)
      << run.out;
}

// Sixty-four jobs asked for within 400 MB: 64 thread stacks do not fit, and each thread's own
// malloc arena would reserve 64 MB more. The threads that can start do the work, in one arena,
// and a job that ran short of memory would fail with the reason rather than abort the run.
TEST_F(BoundsTest, BatchWorkWithManyJobsFitsALimitedAddressSpace) {
  std::filesystem::create_directory(dir_.file("set"));
  HeaderFields h;
  h.width = 200;
  h.height = 32;
  for (int i = 0; i < 64; ++i)
    dir_.write("set/f" + std::to_string(i) + ".tga", tgaFile(h, {}, Bytes(200 * 32 * 3, 7)));
  const LimitedRun run =
      tgahost({"decode", dir_.file("set"), "--out-dir", dir_.file("out"), "--jobs", "64"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("decode: 64 files: 64 written, 0 failed"), std::string::npos)
      << run.out << run.err;
}

TEST_F(BoundsTest, TruncatedFilesFailUnlessAllowedAndCheckListsThem) {
  HeaderFields h;  // 200 x 3 run-length grey whose data ends after the first row
  h.imageType = 11;
  h.pixelDepth = 8;
  h.width = 200;
  h.height = 3;
  h.imageDescriptor = 0x20;
  const Bytes half = concat({{99}, Bytes(100, 50), {99}, Bytes(100, 60)});
  std::filesystem::create_directory(dir_.file("set"));
  const std::string cut = dir_.write("set/cut.tga", tgaFile(h, {}, half));
  dir_.write("set/good.tga", tgaFile(h, {}, concat({half, half, half})));
  const std::string png = dir_.file("out.png"), tga = dir_.file("out.tga");

  LimitedRun run = tgahost({"decode", cut, png});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tgahost: decode: " + cut + ": truncated: pixel data ends after row 1 of 3\n");
  EXPECT_FALSE(fileExists(png));
  run = tgahost({"convert", cut, tga, "--depth", "24"});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(fileExists(tga));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decode", cut, png, "--allow-truncated"},
        std::vector<std::string>{"convert", cut, tga, "--depth", "24", "--allow-truncated"}}) {
    run = tgahost(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    EXPECT_EQ(run.err, "tgahost: " + args[0] + ": " + cut +
                           ": warning: truncated: pixel data ends after row 1 of 3; the rows "
                           "after it are as the filter completed them\n");
  }
  tgahost::Picture picture;
  std::string error;
  ASSERT_TRUE(tgahost::readPng(png, &picture, &error)) << error;
  EXPECT_EQ(picture.height, 3);
  EXPECT_EQ(Bytes(picture.row(0), picture.row(0) + 200), concat({Bytes(100, 50), Bytes(100, 60)}));

  run = tgahost({"check", dir_.file("set")});
  EXPECT_EQ(run.status, 1);
  // The heading says "truncated"; the entry says only where.
  EXPECT_EQ(run.out, "truncated (pixel data ends early):\n  " + cut +
                         ": pixel data ends after row 1 of 3\n"
                         "checked 2 files: 1 loaded, 0 failed, 1 truncated\n");
}

TEST_F(BoundsTest, CheckSkipsWhatIsNotARegularFile) {
  std::filesystem::create_directory(dir_.file("set"));
  HeaderFields h;
  h.width = 2;
  dir_.write("set/good.tga", tgaFile(h, {}, Bytes(6, 0)));
  const std::string fifo = dir_.file("set/pipe.tga");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir_.file("set/link.tga"));

  // A FIFO opened for reading waits for a writer: a check that opened it would never end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", dir_.file("set")},
        std::vector<std::string>{"check", fifo, dir_.file("set/good.tga")}}) {
    const LimitedRun run = tgahost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("skipped (not regular files):\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  " + fifo + ": a FIFO\n"), std::string::npos) << run.out;
  }
  const LimitedRun run = tgahost({"check", dir_.file("set")});
  EXPECT_NE(run.out.find("checked 1 file: 1 loaded, 0 failed; skipped 2 that are not a regular "
                         "file\n"),
            std::string::npos)
      << run.out;
}

TEST_F(BoundsTest, APngOverTheLimitSaysItsSizeAndTheLimit) {
  tgahost::Picture picture(4, 3, 3);
  const std::string png = dir_.file("in.png");
  std::string error;
  ASSERT_TRUE(tgahost::writePng(png, picture, &error)) << error;
  const LimitedRun run =
      tgahost({"encode", png, dir_.file("out.tga"), "--depth", "24", "--max-pixels", "11"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tgahost: encode: " + png +
                         ": a PNG of 4 x 3 (12 pixels) is larger than the limit of 11 pixels\n");
  EXPECT_EQ(
      tgahost({"encode", png, dir_.file("out.tga"), "--depth", "24", "--max-pixels", "12"}).status,
      0);
}

}  // namespace
