// Writing a file without destroying the one it replaces, and without leaving debris behind.
//
// The writer (the filter's fltSave, libpng) opens files by name, so ReplacingFile hands it a
// name to write to, temporaryPath(), and puts the finished content in place on commit():
//
// - A regular file (new or existing) is written to a fresh file in its folder that replaces it
//   by rename only once complete, with the old file's permission bits (and owner, where the
//   process may set it). On Linux that fresh file is unnamed (O_TMPFILE, reached as
//   /proc/self/fd/N) and gets its name only on commit, so a killed save leaves nothing; elsewhere
//   it is the file "new" in a hidden folder ".NAME.tmp-*" (".tgahost.tmp-*" when NAME is too
//   long to take 18 more characters), both removed on failure and on SIGINT, SIGTERM and SIGHUP.
// - An existing file with several hard links is rewritten in place, from the complete new
//   content, so every link sees it. The space the new content needs is reserved before the first
//   byte of the old is overwritten, so a full disk fails the save with the old content whole, and
//   the rewrite holds an exclusive advisory lock (flock) on the file, so two saves at once give
//   one picture or the other, never a mixture. The copy itself is not atomic: the stop signals
//   are held off from the wait for the lock to the end of the copy (and a stop taken by another
//   thread waits for it), so that a stop leaves the new content whole (the process stops right
//   after), never the old one half overwritten.
// - A symbolic link is followed to its final target, which is replaced as above; the link stays.
// - An existing node that is not a regular file (a FIFO, a character device) is written straight
//   through: temporaryPath() is the node itself, nothing is renamed.
// - "-" is standard output: written straight through when it is a pipe or a device, and copied
//   there from an unnamed file on commit when it is a regular file (so `>>` appends; a copy that
//   fails part way, on a full disk, is cut off again, leaving the file as long as it was). Standard
//   output that is not open for writing (closed, and so reopened read-only at start) is refused.
//
// A pipe or FIFO whose reader quits fails the save: with SIGPIPE ignored (tgahost's main does so)
// the writes fail with EPIPE, and failure() names the cause.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "signal_cleanup.h"

namespace tgahost {

// The folder scratch files go in: $TMPDIR when set, else /tmp (on Windows, the folder Windows
// keeps temporary files in).
std::string temporaryFolder();

// Who a path is and what it is, found with one call (two for a symbolic link), so that the checks
// on an argument and the save to it ask the system once.
struct FileIdentity {
  bool known = false;   // the path names something that exists
  int error = 0;        // when not known, why not (errno)
  uint64_t device = 0;  // st_dev (Windows: the volume's serial number)
  uint64_t inode = 0;   // st_ino (Windows: the file index, which ino_t cannot hold)
  bool regular = false;
  bool folder = false;
  bool fifo = false;   // a FIFO or a pipe
  bool link = false;   // the path itself is a symbolic link (known or not, where it leads)
  uint64_t links = 0;  // hard links
  uint64_t size = 0;   // bytes, for a regular file
  uint32_t mode = 0;   // permission bits (POSIX)
  uint32_t owner = 0;  // st_uid (POSIX)
  uint32_t group = 0;  // st_gid (POSIX)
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

// An output argument and the file it names, found once: the checks made before a save hand what
// they found to the save (ReplacingFile), which asks the system nothing more about the target.
struct OutputTarget {
  // Finds the file now.
  OutputTarget(const std::string& name) : path(name), identity(outputIdentity(name)) {}
  OutputTarget(const std::string& name, const FileIdentity& found) : path(name), identity(found) {}
  std::string path;
  FileIdentity identity;
};

// A scratch file that only this process can reach: a memory file (memfd) where asked for and
// available, else unnamed in `folder` (O_TMPFILE), else "new" in a hidden folder there named
// after `nameFor`, both removed when the ScratchFile goes and when SIGINT, SIGTERM or SIGHUP stop
// the process. path() is the name a library that opens files by name is given.
class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // False with *error ("cannot create a file in FOLDER: ...").
  bool create(const std::string& folder,
              const std::string& nameFor,
              bool inMemory,
              std::string* error);
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // True when the file has a name of its own (in the hidden folder), which path() gives.
  bool named() const { return cleanup_ != nullptr; }
  // The named file was renamed out of its folder (over a target): the folder goes, and the
  // file is no longer removed.
  void movedAway();
  // Closes fd() (the file stays, named or not, until the ScratchFile goes): Windows renames no
  // file that a handle of this process holds open.
  void close();

 private:
  // Takes the file `file`, open as fd and registered with `cleanup`, in the hidden folder
  // `folder` as this one.
  void adoptNamed(int fd,
                  const std::string& file,
                  const std::string& folder,
                  std::unique_ptr<SignalCleanup> cleanup);

  std::string path_;
  std::string folder_;  // the hidden folder, where the file is named
  int fd_ = -1;
  std::unique_ptr<SignalCleanup> cleanup_;
};

// A folder of its own in `parent` ("PREFIX-N"), for files that a library writes and reads by
// name: the names it is to hold are registered for the stop handler before the folder exists, so
// that SIGINT, SIGTERM or SIGHUP remove them and the folder whatever moment they come, as the
// ScratchFolder going does.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // False with *error ("cannot create a folder in PARENT: ...").
  bool create(const std::string& parent,
              const std::string& prefix,
              const std::vector<std::string>& names,
              std::string* error);
  const std::string& path() const { return path_; }
  // The path of one of the names given to create().
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<SignalCleanup>> cleanups_;
};

class ReplacingFile {
 public:
  // Prepares the place to write for target, as its identity describes it; ok() tells whether that
  // worked, error() why not.
  explicit ReplacingFile(const OutputTarget& target);
  // Drops the unfinished file unless commit() succeeded.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool ok() const { return !temporary_.empty(); }
  const std::string& error() const { return error_; }
  // The name the writer opens (O_TRUNC or not: it is empty, or a node written through).
  const std::string& temporaryPath() const { return temporary_; }
  // temporaryPath() opened for writing as a stream, for a writer that takes one (libpng); a FIFO
  // without waiting for a reader, so that one gone fails the open instead of hanging it. Null
  // (errno set) when it cannot be opened.
  FILE* openStream() const;
  // Puts the finished content in place. False with error() set when that fails.
  bool commit();
  // True when the writer writes the target itself (a FIFO, a pipe, a device), which cannot be
  // rewritten once written; else it writes a scratch file, a regular file.
  bool writesThrough() const { return kind_ == Kind::Through; }
  // What to say about a write that failed: "the reader closed the pipe" when the target is a
  // pipe or FIFO nobody reads any more, else `message`.
  std::string failure(const std::string& message) const;

 private:
  // Replace: renamed (or linked) over the target; InPlace: copied into it; Through: the target
  // itself; ToStdout: copied to standard output.
  enum class Kind { Replace, InPlace, Through, ToStdout };
  // The constructor's steps (false with error_ set): for "-"; for a node written straight
  // through (target_ set); for a regular file, new or not, under target's final name.
  bool prepareStdout();
  bool openThrough();
  bool prepareReplacement(const std::string& target);
  bool prepareTemporary(const std::string& folder, const std::string& nameFor);
  // What commit() does for each kind but Through (written already); false with error_ set.
  bool copyToStdout();
  bool rewriteInPlace();
  bool replaceTarget();
  bool linkUnnamed();

  FileIdentity found_;     // the target as it was when the save began
  std::string target_;     // the final target, symbolic links resolved
  std::string temporary_;  // what the writer opens
  std::string error_;
  Kind kind_ = Kind::Replace;
  int throughFd_ = -1;  // a FIFO target, held open while it is written
  bool committed_ = false;
  ScratchFile scratch_;  // the new content, for every kind but Through
};

// The name by which another program or library opens the open file fd ("/proc/self/fd/N";
// Windows has none: "", which nothing opens).
std::string procPath(int fd);
// Writes all of data to fd, going on after interruptions; false (errno set) when it cannot.
bool writeAll(int fd, const char* data, size_t size);

// Copies from `from`'s current position to its end into `to`, at most `limit` bytes. Ok, or
// which side failed (errno set), or Limit when `from` holds more than `limit`.
enum class CopyResult { Ok, ReadFailed, WriteFailed, Limit };
CopyResult copyAll(int from, int to, uint64_t limit, uint64_t* copied);
// "cannot write to standard output: ..." (or "cannot read the new content back ...") for a copy
// to standard output that failed with errno `error`.
std::string stdoutCopyFailure(CopyResult result, int error);

}  // namespace tgahost
