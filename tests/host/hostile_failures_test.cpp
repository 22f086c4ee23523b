// Stops and limits that must not cost a user's file or the words of a failure: a stop signal
// during the in-place rewrite of a hard-linked file and during fix, a file size limit, a memory
// limit, a full disk under standard output, and band arguments outside the picture given to the
// meaning library. The stops are made deterministic by the lock the rewrite takes: the test holds
// it, sees the tool wait for it in /proc/locks, and only then sends the signal.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/format/tga_meaning.h"
#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;
namespace fs = std::filesystem;

// Whether process `pid` waits for a lock on the file `path` (a "->" line of /proc/locks).
bool waitsForLock(pid_t pid, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string locks = text("/proc/locks");
  const std::string who = " " + std::to_string(pid) + " ";
  const std::string what = ":" + std::to_string(st.st_ino) + " ";
  size_t start = 0;
  while (start < locks.size()) {
    size_t end = locks.find('\n', start);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(start, end - start);
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos &&
        line.find(what) != std::string::npos)
      return true;
    start = end + 1;
  }
  return false;
}

class HostileFailures : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Runs tgahost ARGS with `path` locked by this test until the tool waits for the lock, then
  // sends SIGTERM, lets the lock go and returns how the tool ended. With `tmp`, the tool's TMPDIR,
  // whose names at the moment of the signal go to *during.
  int stopWhileWaiting(const std::vector<std::string>& args,
                       const std::string& path,
                       const std::string& tmp = "",
                       std::set<std::string>* during = nullptr) {
    const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    EXPECT_EQ(flock(held, LOCK_EX), 0);
    if (!tmp.empty()) setenv("TMPDIR", tmp.c_str(), 1);
    const pid_t pid = spawnTool(args, [](auto*) {});
    if (!tmp.empty()) unsetenv("TMPDIR");
    EXPECT_GT(pid, 0);
    bool waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
      waiting = waitsForLock(pid, path);
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waiting) << "tgahost never waited for the lock";
    if (during) *during = namesIn(tmp);
    kill(pid, SIGTERM);
    close(held);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  TempDir dir_;
};

TEST_F(HostileFailures, AStopDuringTheRewriteOfAHardLinkedFileLeavesItWhole) {
  const std::string target = file("t.tga"), other = file("t2.tga"), in = file("big.tga");
  writeFile(target, noiseTga(64, 64, 1));
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  writeFile(in, noiseTga(512, 512, 2));
  // What the save writes when nothing stops it.
  const std::string reference = file("reference.tga");
  ASSERT_EQ(
      runShell(toolCommand({"convert", in, reference, "--rle", "--no-footer"}), dir_.path()).status,
      0);
  const int status = stopWhileWaiting({"convert", in, target, "--rle", "--no-footer"}, target);
  // The stop is taken once the rewrite is over: both names hold the new content, whole.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(readFile(other), readFile(reference));
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"t.tga", "t2.tga", "big.tga",
                                                         "reference.tga", "stdout", "stderr"}));
}

TEST_F(HostileFailures, AStopTakenByAnotherThreadWaitsForTheRewrite) {
  // Batch work: one job rewrites a hard-linked output (and waits for its lock, held here), the
  // other waits for its input, a FIFO this test holds open without writing. The signal goes to
  // that other thread, which does not hold it off: the stop must still wait for the rewrite.
  const std::string out = file("out"), in = file("a.tga"), fifo = file("b.tga");
  fs::create_directory(out);
  const std::string target = out + "/a.tga", other = file("a2.tga");
  writeFile(target, noiseTga(16, 16, 7));
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  writeFile(in, noiseTga(300, 300, 8));
  const std::string reference = file("reference.tga");
  ASSERT_EQ(runShell(toolCommand({"convert", in, reference, "--no-footer"}), dir_.path()).status,
            0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
  ASSERT_GE(feed, 0);
  const int status = stopWhileWaiting(
      {"convert", in, fifo, "--out-dir", out, "--jobs", "2", "--no-footer"}, target);
  close(feed);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(readFile(other), readFile(reference));
}

TEST_F(HostileFailures, AStopDuringFixLeavesNoScratchFiles) {
  const std::string tmp = file("tmp");
  fs::create_directory(tmp);
  const std::string target = file("t.tga"), other = file("t2.tga"), in = file("in.tga");
  writeFile(target, noiseTga(8, 8, 3));
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  writeFile(in, noiseTga(256, 256, 4));
  std::set<std::string> during;
  // Noise with partial alpha satisfies no default read of OpenImageIO's: --satisfy-rest makes
  // fix write the file for the other readers all the same.
  const int status = stopWhileWaiting({"fix", in, target, "--satisfy-rest"}, target, tmp, &during);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // fix's own files were there when the signal came, and are gone.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during.begin()->rfind("tgahost-fix-", 0), 0u) << *during.begin();
  EXPECT_EQ(namesIn(tmp), std::set<std::string>{});
}

// Failures under a limit say which command and file failed, and why.
TEST_F(HostileFailures, LimitsAreSaidWithTheCommandAndTheFile) {
  const std::string big = file("big.tga");
  writeFile(big, noiseTga(4096, 2048, 5));  // 32 MiB of pixels
  struct Row {
    std::string limit;  // the shell's words before the command
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Row> rows = {
      // A file size limit: the write fails (EFBIG), not the process (SIGXFSZ, exit 153).
      {"ulimit -f 1000 &&", {"convert", big, file("o.tga")}, "tgahost: convert: "},
      {"ulimit -f 1000 &&", {"decode", big, file("o.png")}, "tgahost: decode: "},
      // A memory limit below the picture: "out of memory" with the command and the file.
      {"ulimit -v 100000 &&",
       {"decode", big, file("o.png")},
       "tgahost: decode: " + big + ": out of memory"},
      {"ulimit -v 100000 &&",
       {"fix", big, file("o.tga")},
       "tgahost: fix: " + big + ": out of memory"},
  };
  for (const Row& row : rows) {
    if (kSanitized && row.limit.find("-v") != std::string::npos) continue;  // shadow memory
    const ToolRun run = runShell(row.limit + " " + toolCommand(row.args), dir_.path());
    const std::string what = row.limit + " " + row.args[0];
    EXPECT_EQ(run.status, 1) << what << " (153 is SIGXFSZ)";
    EXPECT_NE(run.err.find(row.said), std::string::npos) << what << ": " << run.err;
  }
}

TEST_F(HostileFailures, AFullDiskUnderStandardOutputLeavesTheFileAsItWas) {
  const std::string small = file("small");
  fs::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=65536") != 0)
    GTEST_SKIP() << "skipped: cannot mount a tmpfs (needs root)";
  const std::string in = file("in.tga");
  writeFile(in, noiseTga(128, 128, 6));  // 64 KiB and more: does not fit
  const Bytes before = {'k', 'e', 'p', 't', '\n'};
  for (const char* redirect : {">", ">>"}) {
    const std::string out = small + "/out";
    writeFile(out, redirect == std::string(">") ? Bytes{} : before);
    const ToolRun run =
        runShell(toolCommand({"convert", in, "-"}) + " " + redirect + quoted(out), dir_.path());
    EXPECT_EQ(run.status, 1) << redirect;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(out), redirect == std::string(">") ? Bytes{} : before) << redirect;
  }
  umount2(small.c_str(), MNT_DETACH);
}

// The band functions take any arguments an integrator may pass: outside the picture they refuse,
// without an overflow (UBSan's builds stop at one).
TEST(MeaningBands, ArgumentsOutsideThePictureAreRefused) {
  HeaderFields h;
  h.width = 2;
  h.height = 10;
  const Bytes bytes = tgaFile(h, {}, Bytes(2 * 10 * 3, 0));
  for (uint8_t descriptor : {0x00, 0x20, 0x30}) {
    Bytes file = bytes;
    file[17] = descriptor;
    TgaMeaning m;
    ASSERT_EQ(tgaMeaningReadBytes(file.data(), file.size(), &m), TGA_MEANING_OK);
    const struct {
      int32_t first, count;
    } outside[] = {
        {INT_MAX, INT_MAX}, {INT_MIN, 5}, {-1, 1},     {0, -1}, {0, 11}, {10, 1}, {11, 0},
        {5, INT_MAX},       {INT_MAX, 1}, {1, INT_MIN}};
    for (const auto& band : outside) {
      const std::string what = std::to_string(band.first) + ", " + std::to_string(band.count);
      EXPECT_EQ(tgaMeaningFilterFirstRow(&m, band.first, band.count), -1) << what;
      EXPECT_EQ(tgaMeaningFileRowsNeeded(&m, band.first, band.count), UINT32_MAX) << what;
      EXPECT_EQ(tgaMeaningPictureRow(&m, band.first, band.count, 0), -1) << what;
    }
    // The edges of the picture stay bands: all of it, its last row, and the empty band.
    EXPECT_EQ(tgaMeaningFileRowsNeeded(&m, 0, 10), 10u);
    EXPECT_EQ(tgaMeaningFileRowsNeeded(&m, 9, 1), descriptor & 0x20 ? 10u : 1u);
    EXPECT_EQ(tgaMeaningFileRowsNeeded(&m, 10, 0), descriptor & 0x20 ? 10u : 0u);
    EXPECT_EQ(tgaMeaningFilterFirstRow(&m, 9, 1), descriptor == 0x30 ? 0 : 9);
  }
  EXPECT_EQ(tgaMeaningFilterFirstRow(nullptr, 0, 1), -1);
  EXPECT_EQ(tgaMeaningFileRowsNeeded(nullptr, 0, 1), UINT32_MAX);
  EXPECT_EQ(tgaMeaningPictureRow(nullptr, 0, 1, 0), -1);
}

}  // namespace
