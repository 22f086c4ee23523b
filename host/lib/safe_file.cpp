#include "safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>

namespace tgahost {

namespace {

// ---- removing named temporaries when a signal stops the process ----

// Fixed storage: the handler may only read memory that nobody frees under it.
constexpr int kCleanupSlots = 256;
struct CleanupSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a path to remove
  char path[PATH_MAX];
};
CleanupSlot g_cleanup[kCleanupSlots];
struct sigaction g_previous[3];
constexpr int kCleanupSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void removeTemporariesAndDie(int signal) {
  for (CleanupSlot& slot : g_cleanup)
    if (slot.state.load(std::memory_order_acquire) == 2) unlink(slot.path);
  for (int i = 0; i < 3; ++i)
    if (kCleanupSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
  raise(signal);
}

void installCleanupHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 3; ++i) {
      struct sigaction current {};
      sigaction(kCleanupSignals[i], nullptr, &current);
      // A signal the user chose to ignore (nohup) stays ignored; one with its own handler keeps it.
      if (current.sa_handler != SIG_DFL) continue;
      struct sigaction handler {};
      handler.sa_handler = removeTemporariesAndDie;
      sigemptyset(&handler.sa_mask);
      for (int s : kCleanupSignals)
        sigaddset(&handler.sa_mask, s);
      g_previous[i] = current;
      sigaction(kCleanupSignals[i], &handler, nullptr);
    }
  });
}

// ---- names ----

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hiddenName(const std::string& target) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = random();
  }
  const std::string folder = folderOf(target);
  std::string name = folder == "/" ? "/" : folder + "/";
  name += ".";
  name += baseName(target);
  name += ".tmp-";
  name += std::to_string(number % 1000000000000u);
  return name;
}

// Follows symbolic links to the name of the file they finally reach (which may not exist yet).
bool resolveLinks(const std::string& path, std::string* resolved, std::string* error) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *resolved = current;
      return true;
    }
    char buffer[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) {
      *error = "cannot follow the link: " + std::string(strerror(errno));
      return false;
    }
    const std::string link(buffer, static_cast<size_t>(length));
    current = link[0] == '/' ? link : folderOf(current) + "/" + link;
  }
  *error = "cannot follow the link: " + std::string(strerror(ELOOP));
  return false;
}

// The permission bits a new file gets: 0666 under the process's umask, read without changing it
// where the system allows (changing it would race with other threads creating files).
mode_t newFileMode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    bool found = false;
    if (FILE* status = fopen("/proc/self/status", "r")) {
      char line[256];
      unsigned value = 0;
      while (fgets(line, sizeof line, status))
        if (sscanf(line, "Umask: %o", &value) == 1) {
          mask = static_cast<mode_t>(value);
          found = true;
          break;
        }
      fclose(status);
    }
    if (!found) {
      mask = umask(0);
      umask(mask);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool writeAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies everything from the file `from` names into fd, from its current position. Returns the
// bytes copied, or -1 with errno set.
long long copyInto(const std::string& from, int fd, std::string* which) {
  const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    *which = "cannot read the new content back";
    return -1;
  }
  long long total = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *which = "cannot read the new content back";
      total = -1;
      break;
    }
    if (n == 0) break;
    if (!writeAllTo(fd, buffer, static_cast<size_t>(n))) {
      *which = "cannot write";
      total = -1;
      break;
    }
    total += n;
  }
  const int saved = errno;
  close(source);
  errno = saved;
  return total;
}

}  // namespace

// ---- SignalCleanup ----

SignalCleanup::SignalCleanup(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  installCleanupHandlers();
  for (int i = 0; i < kCleanupSlots; ++i) {
    int expected = 0;
    if (g_cleanup[i].state.compare_exchange_strong(expected, 1)) {
      memcpy(g_cleanup[i].path, path.c_str(), path.size() + 1);
      g_cleanup[i].state.store(2, std::memory_order_release);
      slot_ = i;
      return;
    }
  }
}

SignalCleanup::~SignalCleanup() {
  if (slot_ >= 0) g_cleanup[slot_].state.store(0, std::memory_order_release);
}

// ---- FileIdentity ----

FileIdentity identify(const std::string& path, int standardFd) {
  FileIdentity id;
  struct stat st {};
  if (path == "-" ? fstat(standardFd, &st) != 0 : stat(path.c_str(), &st) != 0) return id;
  id.known = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.regular = S_ISREG(st.st_mode);
  id.folder = S_ISDIR(st.st_mode);
  return id;
}

// ---- ReplacingFile ----

ReplacingFile::ReplacingFile(const std::string& target) {
  if (target == "-") {
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) != 0) {
      error_ = "standard output is closed";
      return;
    }
    if (!S_ISREG(out.st_mode)) {
      kind_ = Kind::Through;
      temporary_ = access("/proc/self/fd", X_OK) == 0 ? procPath(STDOUT_FILENO) : "/dev/stdout";
      return;
    }
    kind_ = Kind::ToStdout;
    const char* tmp = getenv("TMPDIR");
    prepareTemporary(tmp && *tmp ? tmp : "/tmp");
    return;
  }
  // Nodes that are not regular files are written by the name given (the kernel follows links,
  // including /dev/stdout's); regular files are replaced under their final name.
  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    error_ = "is a folder";
    return;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    kind_ = Kind::Through;
    target_ = target;
    if (S_ISFIFO(existing.st_mode)) {
      // Wait for a reader, as any writer of a FIFO does, and stay open until done: bytes
      // written to a FIFO that nobody holds open would be dropped when the writer closes it.
      fd_ = open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) {
        error_ = "cannot open: " + std::string(strerror(errno));
        return;
      }
    }
    temporary_ = target;
    return;
  }
  if (!resolveLinks(target, &target_, &error_)) return;
  if (exists && existing.st_nlink > 1) kind_ = Kind::InPlace;
  prepareTemporary(folderOf(target_));
}

bool ReplacingFile::prepareTemporary(const std::string& folder) {
#if defined(O_TMPFILE)
  if (access("/proc/self/fd", X_OK) == 0) {
    fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temporary_ = procPath(fd_);
      return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT &&
        errno != ENOTSUP) {
      error_ = "cannot create a file in " + folder + ": " + strerror(errno);
      return false;
    }
  }
#endif
  // No unnamed files here: a hidden name in the folder (beside a target for atomic replacing),
  // removed on every exit we can see.
  const std::string base = kind_ == Kind::ToStdout ? folder + "/tgahost-output" : target_;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string candidate = hiddenName(base);
    const int fd = open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      temporary_ = candidate;
      cleanup_ = std::make_unique<SignalCleanup>(candidate);
      return true;
    }
    if (errno != EEXIST) break;
  }
  error_ = "cannot create a file in " + folder + ": " + strerror(errno);
  return false;
}

ReplacingFile::~ReplacingFile() {
  // A named temporary file goes, unless it became the target.
  const bool renamed = committed_ && kind_ == Kind::Replace;
  if (kind_ != Kind::Through && fd_ < 0 && !temporary_.empty() && !renamed)
    unlink(temporary_.c_str());
  cleanup_.reset();
  if (fd_ >= 0) close(fd_);
}

// Gives the unnamed file the target's name: directly when the target does not exist, else under
// a hidden name renamed over it (the hidden name is covered by the signal handler meanwhile).
bool ReplacingFile::linkUnnamed() {
  if (linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return true;
  if (errno != EEXIST) {
    error_ = "cannot create " + target_ + ": " + strerror(errno);
    return false;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string name = hiddenName(target_);
    if (linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      error_ = "cannot create a file beside " + target_ + ": " + strerror(errno);
      return false;
    }
    // Registered once it is ours: a name that existed before belongs to someone else.
    SignalCleanup cleanup(name);
    if (rename(name.c_str(), target_.c_str()) != 0) {
      error_ = "cannot replace " + target_ + ": " + strerror(errno);
      unlink(name.c_str());
      return false;
    }
    return true;
  }
  error_ = "cannot create a file beside " + target_ + ": " + strerror(EEXIST);
  return false;
}

bool ReplacingFile::commit() {
  if (temporary_.empty()) return false;
  if (committed_) return true;
  switch (kind_) {
    case Kind::Through:
      break;
    case Kind::ToStdout: {
      std::string which;
      if (copyInto(temporary_, STDOUT_FILENO, &which) < 0) {
        error_ = which + " to standard output: " + strerror(errno);
        return false;
      }
      break;
    }
    case Kind::InPlace: {
      // The new content is complete; now it goes into the existing file, which keeps its inode
      // and so every hard link, its owner and its mode.
      const int out = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
      if (out < 0) {
        error_ = "cannot write " + target_ + ": " + strerror(errno);
        return false;
      }
      std::string which;
      const long long size = copyInto(temporary_, out, &which);
      bool good = size >= 0 && ftruncate(out, static_cast<off_t>(size)) == 0;
      if (good) good = fsync(out) == 0;
      const int saved = errno;
      close(out);
      if (!good) {
        error_ = (which.empty() ? std::string("cannot write") : which) + " " + target_ + ": " +
                 strerror(saved);
        return false;
      }
      break;
    }
    case Kind::Replace: {
      // Private while written; on commit the target's permission bits and owner, or those of a
      // new file under the umask.
      struct stat existing {};
      const bool exists = stat(target_.c_str(), &existing) == 0;
      const mode_t mode = exists ? existing.st_mode & 07777 : newFileMode();
      const int fd = fd_ >= 0 ? fd_ : open(temporary_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (exists && fchown(fd, existing.st_uid, existing.st_gid) != 0) {
          // Not the owner's to give away: the file stays ours, with the bits below.
        }
        fchmod(fd, mode);
        fsync(fd);
        if (fd != fd_) close(fd);
      }
      if (fd_ >= 0) {
        if (!linkUnnamed()) return false;
      } else if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        error_ = "cannot replace " + target_ + ": " + strerror(errno);
        return false;
      }
      break;
    }
  }
  committed_ = true;
  return true;
}

}  // namespace tgahost
