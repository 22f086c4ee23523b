// What a stop signal leaves of the scratch files and folders registered with the clean-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "safe_file.h"
#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;

// Makes the folder `folder` and the file `name` in it; false when either cannot be made.
bool makeFolderWithFile(const std::string& folder, const std::string& name) {
  if (mkdir(folder.c_str(), 0700) != 0) return false;
  const int fd = open((folder + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  return fd >= 0 && close(fd) == 0;
}

}  // namespace

// A ScratchFolder's files, and a hidden folder of another file's own inside it (what a save into
// the folder makes where unnamed files cannot be had), all go, inner folder first, whichever
// slot the stop reaches first.
TEST(StopCleanup, AStopRemovesAScratchFolderWithAnotherFilesFolderInside) {
  TempDir dir;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t pid = fork();
    if (pid == 0) {
      tgahost::ScratchFolder outer;
      std::string error;
      if (!outer.create(dir.path(), "stop", {"saved.tga", "fixed.tga"}, &error)) _exit(3);
      const int fd = open(outer.file("saved.tga").c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd < 0 || close(fd) != 0) _exit(3);
      const std::string hidden = outer.path() + "/.fixed.tga.tmp-1";
      tgahost::SignalCleanup inner;
      if (!inner.create(
              hidden + "/new", [&] { return makeFolderWithFile(hidden, "new"); }, hidden.size()))
        _exit(3);
      raise(signal);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << " " << status;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{}) << signal;
  }
}

// The folder a ScratchFolder makes goes with it, with whatever of its names were written.
TEST(StopCleanup, AScratchFolderGoesWithItsFiles) {
  TempDir dir;
  {
    tgahost::ScratchFolder folder;
    std::string error;
    ASSERT_TRUE(folder.create(dir.path(), "done", {"a", "b"}, &error)) << error;
    writeFile(folder.file("a"), Bytes{1, 2});
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"a"});
  }
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
}
