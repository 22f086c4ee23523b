/*
 * Turns an input argument into a path that readers can open and seek in. A regular file named on
 * the command line is passed through under its own name, while standard input, pipes and devices
 * are first drained into a temporary copy. The copy has no name where the system allows that, and
 * otherwise is a named file in the temporary folder. Its path works only while the InputFile
 * lives, since the destructor closes or unlinks the copy.
 */
#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tgahost {

namespace {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string sizeText(uint64_t bytes) {
  // Only whole mebibytes are shortened: 2097152 gives "2 MiB", 1572864 stays "1572864 bytes".
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string displayName(const std::string& argument, bool output) {
  if (argument != "-") return argument;
  return output ? "standard output" : "standard input";
}

InputFile::~InputFile() {
  cleanup_.reset();
  if (!named_.empty()) unlink(named_.c_str());
  if (fd_ >= 0) close(fd_);
}

bool InputFile::open(const std::string& argument, uint64_t byteLimit, std::string* error) {
  const bool standardInput = argument == "-";
  identity_ = inputIdentity(argument);
  if (!identity_.known) {
    *error =
        standardInput ? "standard input is closed" : "cannot open: " + std::string(strerror(errno));
    return false;
  }
  if (identity_.folder) {
    *error = "is a folder";
    return false;
  }
  // Standard input redirected from a regular file is still copied, from its current offset,
  // because it has no name to hand out.
  if (identity_.regular && !standardInput) {
    path_ = argument;
    return true;
  }

  // Read it all first: the readers seek, and this one cannot.
  const int source = standardInput ? STDIN_FILENO : ::open(argument.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    *error = "cannot open: " + std::string(strerror(errno));
    return false;
  }
  const std::string what = standardInput ? "standard input" : "the input";
#if defined(__linux__) && defined(MFD_CLOEXEC)
  fd_ = memfd_create("tgahost-input", MFD_CLOEXEC);
#endif
#if defined(O_TMPFILE)
  if (fd_ < 0) {
    const char* tmp = getenv("TMPDIR");
    fd_ = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
#endif
  // A nameless copy can be reopened only through /proc/self/fd, so without that folder it is
  // dropped for a named file.
  if (fd_ < 0 || access("/proc/self/fd", X_OK) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/.tgahost-input-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      named_ = pattern;
      cleanup_ = std::make_unique<SignalCleanup>(named_);
      path_ = named_;
      fd_ = fd;
    }
  } else {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  if (fd_ < 0) {
    *error = "cannot make a copy of " + what + ": " + strerror(errno);
    if (!standardInput) close(source);
    return false;
  }

  char buffer[1 << 16];
  bool good = true;
  for (;;) {
    const ssize_t n = read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + what + ": " + strerror(errno);
      good = false;
      break;
    }
    if (n == 0) break;
    // Tested before writing, so the copy never exceeds the limit: with 90 bytes held and a limit
    // of 100, 10 more pass and 11 fail.
    if (bytes_ + static_cast<uint64_t>(n) > byteLimit) {
      *error = what + " holds more than " + sizeText(byteLimit) +
               ", the most this tool reads from a pipe or device";
      good = false;
      break;
    }
    if (!writeAll(fd_, buffer, static_cast<size_t>(n))) {
      *error = "cannot make a copy of " + what + ": " + strerror(errno);
      good = false;
      break;
    }
    bytes_ += static_cast<uint64_t>(n);
  }
  if (!standardInput) close(source);
  // A partial copy is left for the destructor to remove.
  if (!good) return false;
  // Readers open the copy by name and start at its beginning; this descriptor only keeps it.
  if (!named_.empty()) {
    close(fd_);
    fd_ = -1;
  }
  return true;
}

}  // namespace tgahost
