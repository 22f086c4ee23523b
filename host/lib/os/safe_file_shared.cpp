// What safe_file.h promises the same way on every system: the kind of replacement a target gets,
// commit()'s steps by that kind, and the copy from one descriptor to another. safe_file.cpp and
// safe_file_win.cpp give the steps.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "safe_file.h"

namespace tgahost {

CopyResult copyAll(int from, int to, uint64_t limit, uint64_t* copied) {
  *copied = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CopyResult::ReadFailed;
    if (n == 0) return CopyResult::Ok;
    if (*copied + static_cast<uint64_t>(n) > limit) return CopyResult::Limit;
    if (!writeAll(to, buffer, static_cast<size_t>(n))) return CopyResult::WriteFailed;
    *copied += static_cast<uint64_t>(n);
  }
}

std::string stdoutCopyFailure(CopyResult result, int error) {
  return std::string(result == CopyResult::ReadFailed ? "cannot read the new content back"
                                                      : "cannot write") +
         " to standard output: " + strerror(error);
}

ReplacingFile::ReplacingFile(const OutputTarget& output) : found_(output.identity) {
  if (output.path == "-") {
    prepareStdout();
    return;
  }
  if (found_.folder) {
    error_ = "is a folder";
    return;
  }
  // Nodes that are not regular files (a FIFO, a device) are written straight through, by the
  // name given; regular files are replaced under their final name.
  if (found_.known && !found_.regular) {
    kind_ = Kind::Through;
    target_ = output.path;
    if (openThrough()) temporary_ = target_;
    return;
  }
  if (found_.known && found_.links > 1) kind_ = Kind::InPlace;
  prepareReplacement(output.path);
}

bool ReplacingFile::prepareTemporary(const std::string& folder, const std::string& nameFor) {
  if (!scratch_.create(folder, nameFor, false, &error_)) return false;
  temporary_ = scratch_.path();
  return true;
}

bool ReplacingFile::commit() {
  if (temporary_.empty()) return false;
  if (committed_) return true;
  bool done = true;
  switch (kind_) {
    case Kind::Through:
      break;  // the writer wrote the target itself
    case Kind::ToStdout:
      done = copyToStdout();
      break;
    case Kind::InPlace:
      done = rewriteInPlace();
      break;
    case Kind::Replace:
      done = replaceTarget();
      break;
  }
  committed_ = done;
  return done;
}

}  // namespace tgahost
