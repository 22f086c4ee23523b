#include "safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace tgahost {

namespace {

// Opens a new file exclusively, so an existing file of that name is never reused.
bool createExclusive(const std::string& path) {
#if defined(_WIN32)
  int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  _close(fd);
#else
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
#endif
  return true;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target) : target_(target) {
  const fs::path where(target);
  std::error_code failure;
  if (fs::is_directory(where, failure)) {
    error_ = "is a folder";
    return;
  }
  const fs::path folder = where.has_parent_path() ? where.parent_path() : fs::path(".");
  std::random_device device;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string name = ".";  // built step by step: GCC 12 warns falsely on "." + string
    name += where.filename().string();
    name += ".tmp-";
    name += std::to_string(device() % 1000000000u);
    const std::string candidate = (folder / name).string();
    if (createExclusive(candidate)) {
      temporary_ = candidate;
      return;
    }
    if (errno != EEXIST) break;
  }
  error_ = "cannot create a file in " + folder.string() + ": " + strerror(errno);
}

ReplacingFile::~ReplacingFile() {
  if (!temporary_.empty() && !committed_) {
    std::error_code ignored;
    fs::remove(temporary_, ignored);
  }
}

bool ReplacingFile::commit() {
  if (temporary_.empty()) return false;
  std::error_code failure;
#if !defined(_WIN32)
  // The temporary file was made private; give the result the target's permissions, or those of
  // a new file under the current umask.
  struct stat existing {};
  mode_t mode;
  if (::stat(target_.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  ::chmod(temporary_.c_str(), mode);
#endif
  fs::rename(temporary_, target_, failure);
  if (failure) {
    error_ = "cannot replace " + target_ + ": " + failure.message();
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace tgahost
