// Writing a file without destroying the one it replaces, and without leaving debris behind.
//
// The writer (the filter's fltSave, libpng) opens files by name, so ReplacingFile hands it a
// name to write to, temporaryPath(), and puts the finished content in place on commit():
//
// - A regular file (new or existing) is written to a fresh file in its folder that replaces it
//   by rename only once complete, with the old file's permission bits (and owner, where the
//   process may set it). On Linux that fresh file is unnamed (O_TMPFILE, reached as
//   /proc/self/fd/N) and gets its name only on commit, so a killed save leaves nothing; elsewhere
//   it is a hidden ".NAME.tmp-*" file, removed on failure and on SIGINT, SIGTERM and SIGHUP.
// - An existing file with several hard links is rewritten in place, from the complete new
//   content, so every link sees it (this copy is not atomic).
// - A symbolic link is followed to its final target, which is replaced as above; the link stays.
// - An existing node that is not a regular file (a FIFO, a character device) is written straight
//   through: temporaryPath() is the node itself, nothing is renamed.
// - "-" is standard output: written straight through when it is a pipe or a device, and copied
//   there from an unnamed file on commit when it is a regular file (so `>>` appends).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace tgahost {

class SignalCleanup;

class ReplacingFile {
 public:
  // Prepares the place to write for target; ok() tells whether that worked, error() why not.
  explicit ReplacingFile(const std::string& target);
  // Drops the unfinished file unless commit() succeeded.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool ok() const { return !temporary_.empty(); }
  const std::string& error() const { return error_; }
  // The name the writer opens (O_TRUNC or not: it is empty, or a node written through).
  const std::string& temporaryPath() const { return temporary_; }
  // Puts the finished content in place. False with error() set when that fails.
  bool commit();
  // The target is a regular file (its size means something after the commit).
  bool regularTarget() const { return kind_ == Kind::Replace || kind_ == Kind::InPlace; }

 private:
  // Replace: renamed (or linked) over the target; InPlace: copied into it; Through: the target
  // itself; ToStdout: copied to standard output.
  enum class Kind { Replace, InPlace, Through, ToStdout };
  bool prepareTemporary(const std::string& folder);
  bool linkUnnamed();

  std::string target_;     // the final target, symbolic links resolved
  std::string temporary_;  // what the writer opens
  std::string error_;
  Kind kind_ = Kind::Replace;
  int fd_ = -1;  // the unnamed temporary file, where there is one
  bool committed_ = false;
  std::unique_ptr<SignalCleanup> cleanup_;  // the named temporary file, where there is one
};

// A named temporary file removed when the process is stopped by SIGINT, SIGTERM or SIGHUP (where
// those were not ignored) as well as by the destructor. Several may be registered at once from
// any thread; the handler then re-raises the signal with its default action.
class SignalCleanup {
 public:
  explicit SignalCleanup(const std::string& path);
  ~SignalCleanup();  // forgets the path (does not remove the file)
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  int slot_ = -1;
};

// Who a path is, to tell whether an output would overwrite an input.
struct FileIdentity {
  bool known = false;
  uint64_t device = 0;  // st_dev (Windows: the volume's serial number)
  uint64_t inode = 0;   // st_ino (Windows: the file index, which ino_t cannot hold)
  bool regular = false;
  bool folder = false;
  bool operator==(const FileIdentity& other) const {
    return known && other.known && device == other.device && inode == other.inode;
  }
};
// The file a path names after following symbolic links; "-" names the open file standardFd.
FileIdentity identify(const std::string& path, int standardFd);
// The file an output argument names ("-": standard output).
inline FileIdentity outputIdentity(const std::string& path) {
  return identify(path, 1);
}

// The name by which another program or library opens the open file fd ("/proc/self/fd/N";
// Windows has none: "", which nothing opens).
std::string procPath(int fd);
// Writes all of data to fd, going on after interruptions; false (errno set) when it cannot.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace tgahost
