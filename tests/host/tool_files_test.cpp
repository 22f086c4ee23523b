// What tgahost does to the files around it: outputs that are the input, links, FIFOs, standard
// streams, killed saves, permissions, and the output format by extension.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "input_file.h"
#include "png_io.h"
#include "safe_file.h"
#include "tests/support/test_support.h"
#include "tga_files.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;
namespace fs = std::filesystem;

struct stat statOf(const std::string& path, bool followLinks = true) {
  struct stat st {};
  EXPECT_EQ(followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Reads a FIFO to its end on its own thread, as the other end of a pipeline would. Its read end
// is open from the start (so a writer never waits for it), and finish() gives up two seconds
// after it is called if no writer came (a tool that replaced the FIFO instead of writing it).
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK)), thread_([this] { run(); }) {}
  ~FifoReader() {
    if (thread_.joinable()) finish();
  }
  Bytes finish() {
    giveUp_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    stopping_ = true;
    thread_.join();
    close(fd_);
    return bytes_;
  }

 private:
  void run() {
    bool writerSeen = false;
    for (;;) {
      uint8_t buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        bytes_.insert(bytes_.end(), buffer, buffer + n);
        writerSeen = true;
        continue;
      }
      if (n < 0 && errno == EAGAIN) writerSeen = true;  // a writer, no bytes yet
      // 0 means no writer: not yet, or no longer.
      if (n == 0 && writerSeen) return;
      if (n == 0 && stopping_ && std::chrono::steady_clock::now() > giveUp_.load()) return;
      if (n < 0 && errno != EAGAIN) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int fd_;
  Bytes bytes_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::steady_clock::time_point> giveUp_{};
  std::thread thread_;
};

// A TGA file tgahost wrote from the picture of `plain`: the plain file as the filter writes it,
// then the TGA 2.0 areas ending in the footer.
void expectFinishedTga(const Bytes& got, const Bytes& plain, const std::string& what) {
  ASSERT_GE(got.size(), plain.size() + 495 + 26) << what;
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain)
      << what;
  EXPECT_EQ(std::string(got.end() - 18, got.end()), std::string("TRUEVISION-XFILE.", 18)) << what;
}

class ToolFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.file("work");
    fs::create_directory(work_);
    // A 3 x 2 bottom-first BGR file and the PNG of it.
    HeaderFields h;
    h.width = 3;
    h.height = 2;
    tgaBytes_ =
        tgaFile(h, {}, {0, 0, 0, 128, 128, 128, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0});
    in_ = file("in.tga");
    writeFile(in_, tgaBytes_);
    pngBytes_ = expectRun({"decode", in_, dir_.file("reference.png")});
  }

  std::string file(const std::string& name) const { return work_ + "/" + name; }
  ToolRun tgahost(const std::vector<std::string>& args) {
    return runShell(toolCommand(args), dir_.path());
  }
  ToolRun shell(const std::string& line) { return runShell(line, dir_.path()); }
  // Runs a command that must succeed and returns what it wrote to its last argument.
  Bytes expectRun(const std::vector<std::string>& args) {
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return readFile(args.back());
  }
  tgahost::TgaInfo probe(const std::string& path) {
    tgahost::TgaInfo info;
    std::string error;
    auto plugin = tgahost::findPlugin(TGA_PLUGIN_PATH, &error);
    EXPECT_TRUE(plugin && tgahost::probeTga(*plugin, path, &info, &error)) << path << error;
    return info;
  }

  TempDir dir_;
  std::string work_;  // the folder the tests look into; the streams are captured outside it
  std::string in_;
  Bytes tgaBytes_;
  Bytes pngBytes_;
};

TEST_F(ToolFilesTest, AnOutputThatIsTheInputIsRefusedAndTheFileKept) {
  writeFile(file("pic.png"), pngBytes_);
  fs::create_symlink("in.tga", file("link.png"));
  fs::create_hard_link(in_, file("hard.png"));
  fs::create_hard_link(file("pic.png"), file("pic.tga"));
  const struct {
    std::vector<std::string> args;
    std::string victim;
    std::string message;
  } cases[] = {
      {{"decode", in_, file("link.png")}, in_, "is the input file"},
      {{"decode", in_, file("hard.png")}, in_, "is the input file"},
      {{"encode", file("pic.png"), file("pic.tga")}, file("pic.png"), "is the input file"},
      // stdin and stdout the same file, both redirected
      {{"decode", "-", "-"}, in_, "is the input file"},
      // Named for the input's own format, the output is refused before anything else.
      {{"decode", in_, in_}, in_, "names a TGA file"},
      {{"encode", file("pic.png"), file("pic.png")}, file("pic.png"), "names a PNG file"},
  };
  const std::set<std::string> before = namesIn(work_);
  for (const auto& [args, victim, message] : cases) {
    const Bytes old = readFile(victim);
    const std::string line =
        toolCommand(args) +
        (args[1] == "-" ? " <" + tool_run::quoted(in_) + " 1<>" + tool_run::quoted(in_) : "");
    const ToolRun run = shell(line);
    EXPECT_EQ(run.status, 2) << line << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(readFile(victim), old) << line;
    EXPECT_EQ(namesIn(work_), before) << line;
  }
}

TEST_F(ToolFilesTest, ConvertOntoItselfReplacesTheFileWhole) {
  chmod(in_.c_str(), 0640);
  const ino_t oldInode = statOf(in_).st_ino;
  // (Six different pixels: --rle would make the file larger, and writes it uncompressed.)
  const ToolRun run = tgahost({"convert", in_, in_, "--depth", "16"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(probe(in_).record.bitsPerPixel, 16);
  EXPECT_EQ(probe(in_).record.format, FORMAT_TGA);
  // A new file renamed over the old one: a reader of the old file never sees a mix.
  EXPECT_NE(statOf(in_).st_ino, oldInode);
  EXPECT_EQ(statOf(in_).st_mode & 07777, 0640u);
  EXPECT_EQ(namesIn(work_), (std::set<std::string>{"in.tga"}));
}

TEST_F(ToolFilesTest, ALinkIsFollowedAndStays) {
  fs::create_directory(file("real"));
  writeFile(file("real/target.png"), Bytes{'o', 'l', 'd'});
  fs::create_symlink("real/target.png", file("first.png"));  // relative, and a chain of two
  fs::create_symlink(file("first.png"), file("second.png"));
  EXPECT_EQ(expectRun({"decode", in_, file("second.png")}), pngBytes_);
  EXPECT_TRUE(fs::is_symlink(file("first.png")));
  EXPECT_TRUE(fs::is_symlink(file("second.png")));
  EXPECT_EQ(fs::read_symlink(file("first.png")), "real/target.png");
  EXPECT_EQ(readFile(file("real/target.png")), pngBytes_);
  EXPECT_EQ(namesIn(file("real")), (std::set<std::string>{"target.png"}));
  EXPECT_EQ(namesIn(work_), (std::set<std::string>{"first.png", "in.tga", "real", "second.png"}));
}

TEST_F(ToolFilesTest, HardLinksOwnerAndModeAreKept) {
  writeFile(file("a.png"), Bytes{'o', 'l', 'd'});
  fs::create_hard_link(file("a.png"), file("b.png"));
  chmod(file("a.png").c_str(), 0604);
  EXPECT_EQ(expectRun({"decode", in_, file("a.png")}), pngBytes_);
  EXPECT_EQ(readFile(file("b.png")), pngBytes_);
  EXPECT_EQ(statOf(file("a.png")).st_ino, statOf(file("b.png")).st_ino);
  EXPECT_EQ(statOf(file("a.png")).st_nlink, 2u);
  EXPECT_EQ(statOf(file("a.png")).st_mode & 07777, 0604u);

  // A replaced single file keeps its mode; a new one gets the umask's.
  writeFile(file("c.tga"), Bytes{'o', 'l', 'd'});
  chmod(file("c.tga").c_str(), 0751);
  expectRun({"convert", in_, file("c.tga")});
  EXPECT_EQ(statOf(file("c.tga")).st_mode & 07777, 0751u);
  const mode_t mask = umask(022);
  umask(mask);
  expectRun({"convert", in_, file("new.tga")});
  EXPECT_EQ(statOf(file("new.tga")).st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(namesIn(work_),
            (std::set<std::string>{"a.png", "b.png", "c.tga", "in.tga", "new.tga"}));
}

TEST_F(ToolFilesTest, AFifoIsWrittenStraightThrough) {
  for (const std::string name : {"out.png", "out.tga", "no-extension"}) {
    const std::string fifo = file(name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo);
    const ToolRun run = tgahost({name == "out.png" ? "decode" : "convert", in_, fifo});
    const Bytes got = reader.finish();
    EXPECT_EQ(run.status, 0) << name << run.err;
    // A FIFO cannot be rewritten: the TGA reaches it finished, footer and all.
    if (name == "out.png")
      EXPECT_EQ(got, pngBytes_);
    else
      expectFinishedTga(got, tgaBytes_, name);
    EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode)) << name;
  }
  EXPECT_EQ(namesIn(work_),
            (std::set<std::string>{"in.tga", "no-extension", "out.png", "out.tga"}));
  // A character device is written through too, with the command's own format. Never the
  // system's own /dev/null: a tool with this fault would replace it. A null device made in the
  // test's folder needs root.
  const std::string device = file("null");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here (not root): " << strerror(errno);
  }
  EXPECT_EQ(tgahost({"decode", in_, device}).status, 0);
  EXPECT_TRUE(S_ISCHR(statOf(device).st_mode));
}

TEST_F(ToolFilesTest, DashIsStandardOutputWhateverItIs) {
  // A regular file (appended to with >>), a pipe, a link to it; messages go to stderr.
  writeFile(file("log"), Bytes{'x'});
  ToolRun run = shell(toolCommand({"decode", in_, "-"}) + " >>" + tool_run::quoted(file("log")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "wrote standard output (3 x 2, RGB)\n");
  EXPECT_EQ(readFile(file("log")), concat({Bytes{'x'}, pngBytes_}));
  run =
      shell(toolCommand({"convert", in_, "-"}) + " | cat >" + tool_run::quoted(file("piped.tga")));
  ASSERT_EQ(run.status, 0) << run.err;
  expectFinishedTga(readFile(file("piped.tga")), tgaBytes_, "piped.tga");
  // Standard output by another name, as /dev/stdout is (a link made here, so that a tool that
  // replaces links replaces this one, not the system's).
  fs::create_symlink("/proc/self/fd/1", file("stdout"));
  run = shell(toolCommand({"decode", in_, file("stdout")}) + " | cat >" +
              tool_run::quoted(file("dev.png")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(file("dev.png")), pngBytes_);
  EXPECT_EQ(namesIn(work_),
            (std::set<std::string>{"dev.png", "in.tga", "log", "piped.tga", "stdout"}));

  // A terminal gets no image bytes (script, from util-linux, runs the tool on a pseudo-terminal).
  if (shell("command -v script").status != 0) GTEST_SKIP() << "no script(1) for a terminal";
  run = shell("script -qec " + tool_run::quoted(toolCommand({"decode", in_, "-"})) + " /dev/null");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("standard output is a terminal"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("PNG"), std::string::npos);
}

TEST_F(ToolFilesTest, InputsFromPipesAndFifosAreReadWhole) {
  const std::string cat = "cat " + tool_run::quoted(in_) + " | ";
  for (const std::string source : {"-", "/dev/stdin"}) {
    const ToolRun run = shell(cat + toolCommand({"decode", source, file("out.png")}));
    EXPECT_EQ(run.status, 0) << source << run.err;
    EXPECT_EQ(readFile(file("out.png")), pngBytes_) << source;
  }
  ToolRun run = shell(cat + toolCommand({"convert", "-", file("out.tga")}));
  EXPECT_EQ(run.status, 0) << run.err;
  expectFinishedTga(readFile(file("out.tga")), tgaBytes_, "out.tga");
  run = shell("cat " + tool_run::quoted(file("out.png")) + " | " +
              toolCommand({"encode", "-", "-"}) + " >" + tool_run::quoted(file("enc.tga")));
  EXPECT_EQ(run.status, 0) << run.err;
  expectFinishedTga(readFile(file("enc.tga")), tgaBytes_, "enc.tga");
  run = shell(cat + toolCommand({"info", "-"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("width           3"), std::string::npos) << run.out;

  // A FIFO named as the input, fed by another thread.
  const std::string fifo = file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { writeFile(fifo, tgaBytes_); });
  run = tgahost({"decode", fifo, file("fifo.png")});
  writer.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(file("fifo.png")), pngBytes_);

  // Bytes that are not a picture are refused as such, never misread after a failed seek.
  run = shell("printf 'not a picture at all, not at all' | " +
              toolCommand({"decode", "-", file("bad.png")}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "tgahost: decode: standard input: probe failed: not a TGA file this filter accepts "
            "(-9)\n");
  EXPECT_FALSE(fileExists(file("bad.png")));
}

// Starts tgahost, waits until it has its output file open (an unnamed or hidden file in `folder`),
// then sends it `signal`.
int killMidSave(const std::vector<std::string>& args, const std::string& folder, int signal) {
  const pid_t pid = spawnTool(args, [](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  });
  EXPECT_GT(pid, 0);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool saving = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!saving && std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fds, ignored)) {
      const std::string target = fs::read_symlink(entry.path(), ignored).string();
      if (target.rfind(folder + "/", 0) == 0 &&
          (target.find("(deleted)") != std::string::npos || target.find("/.") != std::string::npos))
        saving = true;
    }
    if (!saving) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(saving) << "the save never started";
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(ToolFilesTest, AKilledSaveLeavesNothingBehind) {
  // Noise compresses slowly, so the PNG save of this picture lasts long enough to be stopped.
  HeaderFields h;
  h.width = 2000;
  h.height = 2000;
  Bytes noise(size_t{h.width} * h.height * 3);
  std::mt19937 random(7);
  for (uint8_t& b : noise)
    b = static_cast<uint8_t>(random());
  const std::string big = file("big.tga");
  writeFile(big, tgaFile(h, {}, noise));
  writeFile(file("keep.png"), Bytes{'o', 'l', 'd'});
  for (int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
    const int status = killMidSave({"decode", big, file("keep.png")}, work_, signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    EXPECT_EQ(readFile(file("keep.png")), (Bytes{'o', 'l', 'd'})) << signal;
    EXPECT_EQ(namesIn(work_), (std::set<std::string>{"big.tga", "in.tga", "keep.png"})) << signal;
  }
}

// Where unnamed files are not available the save uses a hidden name, which a signal removes.
TEST(SignalCleanup, AStopSignalRemovesRegisteredFilesAndStillStopsTheProcess) {
  TempDir dir;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string kept = dir.write("kept", Bytes{1});
    const std::string doomed = dir.write(".doomed.tmp-1", Bytes{1});
    const std::string released = dir.write(".released.tmp-2", Bytes{1});
    const pid_t pid = fork();
    if (pid == 0) {
      tgahost::SignalCleanup cleanup(doomed);
      { tgahost::SignalCleanup forgotten(released); }
      raise(signal);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
    EXPECT_FALSE(fileExists(doomed)) << signal;
    EXPECT_TRUE(fileExists(released)) << signal;
    EXPECT_TRUE(fileExists(kept)) << signal;
    fs::remove(released);
  }
}

TEST(InputFile, RegularFilesStayWhereTheyAreAndStreamsAreCopiedUpToTheLimit) {
  TempDir dir;
  const std::string regular = dir.write("a.tga", Bytes(100, 1));
  tgahost::InputFile file;
  std::string error;
  ASSERT_TRUE(file.open(regular, 10, &error)) << error;  // the limit is for streams only
  EXPECT_EQ(file.path(), regular);
  EXPECT_FALSE(file.copied());

  const std::string fifo = dir.file("f");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (size_t size : {size_t{0}, size_t{100}, size_t{101}}) {
    std::thread writer([&] { writeFile(fifo, Bytes(size, 7)); });
    tgahost::InputFile stream;
    const bool opened = stream.open(fifo, 100, &error);
    writer.join();
    if (size > 100) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(error,
                "the input holds more than 100 bytes, the most this tool reads from a pipe "
                "or device");
      continue;
    }
    ASSERT_TRUE(opened) << error;
    EXPECT_TRUE(stream.copied());
    EXPECT_EQ(stream.bytes(), size);
    EXPECT_EQ(readFile(stream.path()), Bytes(size, 7));  // by name, from its start, as the filter
    EXPECT_EQ(readFile(stream.path()), Bytes(size, 7));  // and again: it can seek
  }
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"a.tga", "f"})) << "copies in memory";

  tgahost::InputFile folder;
  EXPECT_FALSE(folder.open(dir.path(), 10, &error));
  EXPECT_EQ(error, "is a folder");
  tgahost::InputFile missing;
  EXPECT_FALSE(missing.open(dir.file("none"), 10, &error));
  EXPECT_EQ(error, "cannot open: No such file or directory");
}

TEST_F(ToolFilesTest, EachCommandWritesItsOwnFormat) {
  writeFile(file("pic.png"), pngBytes_);
  const std::pair<std::vector<std::string>, std::string> made[] = {
      {{"decode", in_, file("upper.PNG")}, "png"},
      {{"decode", in_, "--rgba", file("wide.png")}, "png rgba"},
      {{"encode", file("pic.png"), file("pic.TGA")}, "tga"},
      {{"convert", in_, file("as.Tga")}, "tga"},
      {{"convert", in_, "--no-footer", file("plain.tga")}, "plain tga"},
  };
  for (const auto& [args, kind] : made) {
    const Bytes got = expectRun(args);
    if (kind == "plain tga") {
      EXPECT_EQ(got, tgaBytes_) << args[2];
    } else if (kind == "tga") {
      expectFinishedTga(got, tgaBytes_, args[2]);
    } else {
      tgahost::Picture picture;
      std::string error;
      ASSERT_TRUE(tgahost::readPng(args.back(), &picture, &error)) << args.back() << error;
      EXPECT_EQ(picture.channels, kind == "png" ? 3 : 4) << args.back();
    }
  }
  fs::create_directory(file("folder"));
  fs::create_directory(file("pics.tga"));  // a folder by a file's name
  writeFile(file("old.tga"), Bytes{'o', 'l', 'd'});
  writeFile(file("old.png"), Bytes{'o', 'l', 'd'});
  const std::set<std::string> before = namesIn(work_);
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"decode", in_, file("folder")},
       file("folder") + " is a folder, not a file to write; to write into it, give --out-dir " +
           file("folder")},
      {{"convert", in_, file("folder") + "/"}, "is a folder"},
      {{"encode", file("pic.png"), file("pics.tga")}, "is a folder"},
      {{"decode", in_, file("old.tga")},
       "decode: decode writes PNG, and " + file("old.tga") +
           " names a TGA file (encode and convert write TGA); to decode several files, give "
           "them with --out-dir DIR"},
      {{"encode", file("pic.png"), file("old.png")}, "names a PNG file (decode writes PNG)"},
      {{"convert", in_, file("old.png")}, "convert writes TGA, and"},
      {{"decode", in_, file("out.jpg")}, "must end in .png (decode writes PNG)"},
      {{"encode", file("pic.png"), file("out")}, "must end in .tga (encode writes TGA)"},
      {{"convert", in_, file("out.tga.bak")}, "must end in .tga"},
      {{"decode", in_, file("out.png"), "--depth", "8"}, "takes no option --depth"},
      {{"convert", in_, file("out.tga"), "--rgba"}, "takes no option --rgba"},
      {{"encode", file("pic.png"), file("out.tga"), "--id", std::string(256, 'x')},
       "--id takes at most 255 bytes, not 256"},
  };
  for (const auto& [args, message] : refused) {
    const ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 2) << args[2];
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  EXPECT_EQ(namesIn(work_), before);
  EXPECT_EQ(readFile(file("old.tga")), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(readFile(file("old.png")), (Bytes{'o', 'l', 'd'}));
  EXPECT_TRUE(fs::is_empty(file("folder")));
  EXPECT_TRUE(fs::is_empty(file("pics.tga")));
}

// A shell glob over two files of one kind names the second as the output of the first.
TEST_F(ToolFilesTest, AGlobOfTwoInputsNeverReplacesTheSecond) {
  const std::string folder = file("glob");
  fs::create_directory(folder);
  writeFile(folder + "/a.tga", tgaBytes_);
  writeFile(folder + "/b.tga", Bytes{'b'});
  writeFile(folder + "/a.png", pngBytes_);
  writeFile(folder + "/b.png", Bytes{'b'});
  for (const std::string command : {"decode *.tga", "encode *.png"}) {
    const ToolRun run = shell("cd " + quoted(folder) + " && " + toolCommand({}) + " " + command);
    EXPECT_EQ(run.status, 2) << command << run.out;
    EXPECT_NE(run.err.find("--out-dir"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << command;
  }
  EXPECT_EQ(readFile(folder + "/b.tga"), Bytes{'b'});
  EXPECT_EQ(readFile(folder + "/b.png"), Bytes{'b'});
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"a.png", "a.tga", "b.png", "b.tga"}));
}

}  // namespace
