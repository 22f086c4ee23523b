// The ways an output could hang tgahost, or be lost while it says success: a reader that quits,
// a full disk under a hard-linked file, two saves at once, closed or failing standard streams,
// stop signals where no unnamed files exist, a memory limit, long names and links inside the
// output folder. One row each; rows that need a mount or a namespace skip, saying so, without.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;
namespace fs = std::filesystem;

class OutputSafety;
struct SafetyCase {
  const char* name;
  void (*run)(OutputSafety&);
};

void PrintTo(const SafetyCase& c, std::ostream* out) {
  *out << c.name;
}

class OutputSafety : public ::testing::TestWithParam<SafetyCase> {
 public:
  void SetUp() override {
    work_ = dir_.file("work");
    fs::create_directory(work_);
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      umount2(it->c_str(), MNT_DETACH);
  }

  std::string file(const std::string& name) const { return work_ + "/" + name; }
  ToolRun shell(const std::string& line) { return runShell(line, dir_.path()); }
  ToolRun tgahost(const std::vector<std::string>& args) { return shell(toolCommand(args)); }
  // tgahost with the plug-in named, for runs where it cannot find itself through /proc.
  std::string toolLine(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin", TGA_PLUGIN_PATH});
    return toolCommand(args);
  }

  // A tmpfs of `bytes` at work/NAME; false (the row skips) where this process may not mount.
  bool mountSmall(const std::string& name, size_t bytes) {
    const std::string at = file(name);
    fs::create_directory(at);
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts_.push_back(at);
    return true;
  }
  // Whether private mount namespaces can be made here (unshare -m, as root).
  bool canUnshare() { return shell("unshare -m true").status == 0; }

  TempDir dir_;
  std::string work_;
  std::vector<std::string> mounts_;
};

#define SKIP_UNLESS(condition, why)                    \
  do {                                                 \
    if (!(condition)) GTEST_SKIP() << "skipped: " why; \
  } while (0)

// ---- a reader that quits ----

void readerQuits(OutputSafety& t) {
  const std::string in = t.file("in.tga");
  writeFile(in, noiseTga(256, 256, 1));  // 256 KiB: four times what a pipe holds
  const std::string fifo = t.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Way {
    std::vector<std::string> args;  // the output is appended
    std::string reader;             // how many bytes the reader takes before it quits
  };
  const Way ways[] = {
      {{"convert", in}, "10"},
      {{"convert", "--rle", in}, "100000"},
      {{"decode", in}, "10"},
      // Gone before the first byte: a FIFO's reader may quit right after the open that let the
      // writer in.
      {{"decode", in}, "0"},
      {{"convert", in}, "0"},
  };
  for (const Way& way : ways) {
    for (bool toFifo : {false, true}) {
      std::vector<std::string> args = way.args;
      args.push_back(toFifo ? fifo : "-");
      const std::string status = t.file("status");
      const std::string line =
          toFifo ? "{ head -c " + way.reader + " " + quoted(fifo) + " >/dev/null & timeout 10 " +
                       toolCommand(args) + "; echo $? >" + quoted(status) + "; wait; }"
                 : "timeout 10 sh -c " +
                       quoted("{ " + toolCommand(args) + "; echo $? >" + quoted(status) +
                              "; } | head -c " + way.reader + " >/dev/null");
      const ToolRun run = t.shell(line);
      const std::string where = args.front() + " " + args.back() + " " + way.reader;
      EXPECT_EQ(text(status), "1\n") << where << " (124 is a hang, 141 SIGPIPE)";
      EXPECT_NE(run.err.find("the reader closed the pipe"), std::string::npos) << where << run.err;
    }
  }
}

// ---- hard-linked targets ----

void fullDiskUnderHardLink(OutputSafety& t) {
  SKIP_UNLESS(t.mountSmall("small", 256 * 1024), "cannot mount a tmpfs (needs root)");
  const Bytes old = noiseTga(128, 200, 2);  // 100 KiB, and the new 144 KiB: both do not fit
  const std::string target = t.file("small/hl.tga"), other = t.file("small/hl2.tga");
  writeFile(target, old);
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  const std::string in = t.file("m192.tga");
  writeFile(in, noiseTga(192, 192, 3));
  const ToolRun run = t.tgahost({"convert", in, target, "--no-footer"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(other), old);
  EXPECT_EQ(namesIn(t.file("small")), (std::set<std::string>{"hl.tga", "hl2.tga"}));
}

void concurrentRewritesWaitTheirTurn(OutputSafety& t) {
  // A second save onto a hard-linked file must wait while another holds it, or the two copies
  // would interleave; the test holds the lock itself and sees the save wait for it.
  const std::string target = t.file("hl.tga"), other = t.file("hl2.tga");
  const Bytes old = noiseTga(64, 64, 4);
  writeFile(target, old);
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  const std::string in = t.file("new.tga");
  const Bytes fresh = noiseTga(64, 64, 5);
  writeFile(in, fresh);
  const int held = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<bool> done{false};
  ToolRun run;
  std::thread save([&] {
    run = runShell(toolCommand({"convert", in, target, "--no-footer"}), t.dir_.path());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(done.load()) << "the save went on while another held the file";
  EXPECT_EQ(readFile(other), old);
  close(held);
  save.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(other), fresh);
}

// ---- standard streams ----

void closedOrFailingStandardOutput(OutputSafety& t) {
  const std::string in = t.file("in.tga");
  writeFile(in, noiseTga(8, 8, 6));
  struct Row {
    std::string line;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"cat " + quoted(in) + " | " + toolCommand({"convert", "-", "-"}) + " >&-",
       "tgahost: convert: standard output: standard output is closed\n"},
      {toolCommand({"info", in}) + " >&-", "tgahost: cannot write standard output: it is closed\n"},
      {toolCommand({"info", "--json", in}) + " 1</dev/null",
       "tgahost: cannot write standard output: it is closed\n"},
  };
  for (const Row& row : rows) {
    const ToolRun run = t.shell(row.line);
    EXPECT_EQ(run.status, 1) << row.line;
    EXPECT_EQ(run.err, row.said) << row.line;
  }
  // Nothing it opened took the closed descriptor's place and so the output.
  EXPECT_EQ(readFile(in), noiseTga(8, 8, 6));
}

void standardOutputOnAFullDisk(OutputSafety& t) {
  SKIP_UNLESS(t.mountSmall("full", 64 * 1024), "cannot mount a tmpfs (needs root)");
  const std::string in = t.file("in.tga");
  writeFile(in, noiseTga(8, 8, 7));
  writeFile(t.file("full/filler"), Bytes(64 * 1024, 0));  // what fits, and the rest refused
  const ToolRun run =
      t.shell(toolCommand({"info", "--json", in, in, in}) + " >" + quoted(t.file("full/out")));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tgahost: cannot write standard output: No space left on device\n");
}

// ---- stop signals ----

bool caughtSignal(pid_t pid, int signal) {
  const std::string status = text("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

void handlersComeBeforeAnyScratchFile(OutputSafety& t) {
  // tgahost waits on its standard input, a pipe this test keeps open: its copy of the input is
  // a memfd, and a stop signal must already find its handler.
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  const pid_t pid = spawnTool({"convert", "-", t.file("out.tga")}, [&](auto* actions) {
    posix_spawn_file_actions_adddup2(actions, feed[0], 0);
    posix_spawn_file_actions_addclose(actions, feed[1]);
  });
  ASSERT_GT(pid, 0);
  close(feed[0]);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool reading = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reading && std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fds, ignored))
      if (fs::read_symlink(entry.path(), ignored).string().rfind("/memfd:", 0) == 0) reading = true;
    if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(reading) << "tgahost never made its copy of the input";
  EXPECT_TRUE(caughtSignal(pid, SIGTERM));
  EXPECT_TRUE(caughtSignal(pid, SIGHUP));
  kill(pid, SIGTERM);
  close(feed[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

void stopSignalsWithoutUnnamedFiles(OutputSafety& t) {
  SKIP_UNLESS(t.canUnshare(), "cannot make a mount namespace (needs root)");
  const std::string in = t.file("in");
  fs::create_directory(in);
  for (int i = 0; i < 40; ++i)
    writeFile(in + "/f" + std::to_string(i) + ".tga", noiseTga(128, 128, 100 + i));
  for (const char* delay : {"0", "0.02", "0.05", "0.1"}) {
    const std::string out = t.file(std::string("out-") + delay);
    // /proc hidden: no unnamed files, so every output starts as a hidden name.
    const std::string inner =
        "mount -t tmpfs none /proc && { " +
        t.toolLine({"convert", in, "--out-dir", out, "--jobs", "8", "--rle"}) + " & sleep " +
        delay + "; kill -TERM $!; wait; }";
    t.shell("unshare -m sh -c " + quoted(inner));
    if (!fs::exists(out)) continue;
    for (const std::string& name : namesIn(out))
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << " after " << delay << " s";
  }
}

// ---- a memory limit ----

void memoryLimit(OutputSafety& t) {
  SKIP_UNLESS(!kSanitized, "a sanitizer's shadow memory does not fit under ulimit -v");
  const std::string many = t.file("many");
  fs::create_directory(many);
  for (int i = 0; i < 300; ++i)
    writeFile(many + "/f" + std::to_string(i) + ".tga", noiseTga(16, 16, 200 + i));
  ToolRun run = t.shell("ulimit -v 400000 && " +
                        toolCommand({"decode", many, "--out-dir", t.file("out"), "--jobs", "256"}));
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 400);
  EXPECT_EQ(run.out, "decode: 300 files: 300 written, 0 failed\n");
  EXPECT_NE(run.err.find("jobs at once, not 256: the memory limit"), std::string::npos) << run.err;
  run = t.shell("ulimit -v 400000 && " + toolCommand({"check", many, "--jobs", "256"}));
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 400);
  EXPECT_EQ(run.out, "checked 300 files: 300 loaded, 0 failed\n");

  // A buffer the limit cannot give is said to be memory, not a bare failure code.
  run = t.shell("ulimit -v 400000 && " + toolCommand({"decode", many + "/f0.tga", t.file("one.png"),
                                                      "--read-buffer", "1073741824"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("load failed: out of memory"), std::string::npos) << run.err;
}

// ---- names ----

void longNamesCanBeReplaced(OutputSafety& t) {
  const std::string name = std::string(251, 'n') + ".tga";  // 255 bytes, the most a name holds
  const std::string target = t.file(name), in = t.file("in.tga");
  writeFile(target, noiseTga(4, 4, 8));
  writeFile(in, noiseTga(5, 5, 9));
  const ToolRun run = t.tgahost({"convert", in, target, "--no-footer"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(target), noiseTga(5, 5, 9));
  EXPECT_EQ(namesIn(t.file(".")), (std::set<std::string>{name, "in.tga"}));
  if (!t.canUnshare()) return;
  // Where no unnamed file can be had, the hidden folder's name is the short one too.
  writeFile(target, noiseTga(4, 4, 8));
  const ToolRun hidden =
      t.shell("unshare -m sh -c " + quoted("mount -t tmpfs none /proc && " +
                                           t.toolLine({"convert", in, target, "--no-footer"})));
  // Without /proc a sanitizer's leak check cannot run and fails the exit status (it reads its
  // options from /proc too); what the save did is the same.
  if (!kSanitized) {
    EXPECT_EQ(hidden.status, 0) << hidden.err;
  }
  EXPECT_EQ(readFile(target), noiseTga(5, 5, 9));
  EXPECT_EQ(namesIn(t.file(".")), (std::set<std::string>{name, "in.tga"}));
}

void linksInsideTheOutputFolder(OutputSafety& t) {
  const std::string in = t.file("in"), out = t.file("out");
  fs::create_directories(in + "/sub");
  fs::create_directories(out);
  writeFile(in + "/a.tga", noiseTga(4, 4, 10));
  writeFile(in + "/sub/a.tga", noiseTga(6, 6, 11));
  fs::create_directory_symlink(".", out + "/sub");
  const ToolRun run = t.tgahost({"convert", in, "--out-dir", out, "--no-footer"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "convert: 2 files: 1 written, 1 failed\n");
  EXPECT_NE(run.err.find("sub/a.tga: its output " + out + "/sub/a.tga is already written from"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(readFile(out + "/a.tga"), noiseTga(4, 4, 10));
}

const SafetyCase kCases[] = {
    {"AReaderThatQuitsFailsTheSave", readerQuits},
    {"AFullDiskLeavesAHardLinkedFileWhole", fullDiskUnderHardLink},
    {"TwoRewritesOfAHardLinkedFileTakeTurns", concurrentRewritesWaitTheirTurn},
    {"AClosedStandardOutputIsAnError", closedOrFailingStandardOutput},
    {"StandardOutputOnAFullDiskIsAnError", standardOutputOnAFullDisk},
    {"StopSignalsAreCaughtBeforeAnyScratchFile", handlersComeBeforeAnyScratchFile},
    {"StopSignalsLeaveNoHiddenFiles", stopSignalsWithoutUnnamedFiles},
    {"AMemoryLimitCapsJobsAndIsNamed", memoryLimit},
    {"ANameOf255BytesCanBeReplaced", longNamesCanBeReplaced},
    {"ALinkInsideTheOutputFolderIsOneOutput", linksInsideTheOutputFolder},
};

TEST_P(OutputSafety, Holds) {
  GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputSafety, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
