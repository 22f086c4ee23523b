#include "safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <atomic>
#include <mutex>
#include <random>

#include "signal_cleanup.h"

namespace tgahost {

namespace {

// ---- the stop: a signal handler ----

struct sigaction g_previous[3];
constexpr int kCleanupSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void removeTemporariesAndDie(int signal) {
  removeRegisteredFiles();
  for (int i = 0; i < 3; ++i)
    if (kCleanupSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
  raise(signal);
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

// ".NAME.tmp-N" beside target; ".tgahost.tmp-N" when NAME leaves no room for the 18 characters
// the hidden name adds within the 255 bytes a file name may hold.
std::string hiddenName(const std::string& target) {
  constexpr size_t kNameMax = 255, kAdded = 18;
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = random();
  }
  const std::string folder = folderOf(target);
  const std::string base = baseName(target);
  std::string name = folder == "/" ? "/" : folder + "/";
  name += ".";
  name += base.size() + kAdded <= kNameMax ? base : std::string("tgahost");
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
    if (link[0] == '/') {
      current = link;
    } else {
      std::string relative = folderOf(current);
      relative += '/';
      relative += link;
      current = std::move(relative);
    }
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

bool procReachable() {
  return access("/proc/self/fd", X_OK) == 0;
}

// The open file fd is a pipe or FIFO whose every reader has gone.
bool readerGone(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  struct pollfd probe {};
  probe.fd = fd;
  probe.events = POLLOUT;
  return poll(&probe, 1, 0) == 1 && (probe.revents & POLLERR) != 0;
}

constexpr char kReaderGone[] = "the reader closed the pipe";

}  // namespace

std::string temporaryFolder() {
  const char* folder = getenv("TMPDIR");
  return folder != nullptr && *folder != 0 ? folder : "/tmp";
}

// ---- the stop-signal clean-up's means ----

SignalsHeld::SignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int s : kCleanupSignals)
    sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void installSignalCleanup() {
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

FileRemoval removeScratchFile(const char* path) {
  return unlink(path) == 0 ? FileRemoval::Removed : FileRemoval::Failed;
}

bool removeScratchFolder(const char* path) {
  return rmdir(path) == 0 || errno != ENOTEMPTY;
}

void closeHeldHandle(void*) {}  // nothing is held open for the handler here

void pauseBriefly() {
  struct timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

// ---- ScratchFile ----

void ScratchFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ScratchFile::create(const std::string& folder,
                         const std::string& nameFor,
                         bool inMemory,
                         std::string* error) {
  // Unnamed files are reached by name through /proc; without it, only a hidden name will do.
  const bool unnamed = procReachable();
#if defined(__linux__) && defined(MFD_CLOEXEC)
  if (unnamed && inMemory) fd_ = memfd_create("tgahost", MFD_CLOEXEC);
#else
  (void)inMemory;
#endif
#if defined(O_TMPFILE)
  if (unnamed && fd_ < 0) {
    fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT &&
        errno != ENOTSUP) {
      *error = "cannot create a file in " + folder + ": " + strerror(errno);
      return false;
    }
  }
#endif
  if (fd_ >= 0) {
    path_ = procPath(fd_);
    return true;
  }
  // A hidden folder of its own holding the file: a writer that opens the file by name with
  // O_CREAT (the filter does) cannot make it again once a stop signal removed the folder.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string folderName = hiddenName(nameFor);
    const std::string candidate = folderName + "/new";
    auto cleanup = std::make_unique<SignalCleanup>();
    int fd = -1;
    const bool made = cleanup->create(
        candidate,
        [&] {
          if (mkdir(folderName.c_str(), 0700) != 0) return false;
          fd = open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
          if (fd >= 0) return true;
          const int saved = errno;
          rmdir(folderName.c_str());
          errno = saved;
          return false;
        },
        folderName.size());
    if (made) {
      adoptNamed(fd, candidate, folderName, std::move(cleanup));
      return true;
    }
    if (errno != EEXIST) break;
  }
  *error = "cannot create a file in " + folder + ": " + strerror(errno);
  return false;
}

// ---- FileIdentity ----

FileIdentity identify(const std::string& path, int standardFd) {
  FileIdentity id;
  struct stat st {};
  const bool found = path == "-" ? fstat(standardFd, &st) == 0 : lstat(path.c_str(), &st) == 0;
  if (found && S_ISLNK(st.st_mode)) id.link = true;
  if (!found || (id.link && stat(path.c_str(), &st) != 0)) {
    id.error = errno;
    return id;
  }
  id.known = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.regular = S_ISREG(st.st_mode);
  id.folder = S_ISDIR(st.st_mode);
  id.fifo = S_ISFIFO(st.st_mode);
  id.links = st.st_nlink;
  id.size = id.regular ? static_cast<uint64_t>(st.st_size) : 0;
  id.mode = st.st_mode & 07777;
  id.owner = st.st_uid;
  id.group = st.st_gid;
  return id;
}

// ---- ReplacingFile ----

bool ReplacingFile::prepareStdout() {
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (!found_.known || flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    error_ = "standard output is closed";
    return false;
  }
  if (!found_.regular) {
    kind_ = Kind::Through;
    temporary_ = procReachable() ? procPath(STDOUT_FILENO) : "/dev/stdout";
    return true;
  }
  kind_ = Kind::ToStdout;
  const std::string folder = temporaryFolder();
  return prepareTemporary(folder, folder + "/tgahost-output");
}

// The kernel follows links, including /dev/stdout's.
bool ReplacingFile::openThrough() {
  if (!found_.fifo) return true;
  // Wait for a reader, as any writer of a FIFO does, and stay open until done: bytes written to
  // a FIFO that nobody holds open would be dropped when the writer closes it.
  throughFd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (throughFd_ >= 0) return true;
  error_ = "cannot open: " + std::string(strerror(errno));
  return false;
}

bool ReplacingFile::prepareReplacement(const std::string& target) {
  if (!found_.link) {
    target_ = target;
  } else if (!resolveLinks(target, &target_, &error_)) {
    return false;
  }
  return prepareTemporary(folderOf(target_), target_);
}

ReplacingFile::~ReplacingFile() {
  if (throughFd_ >= 0) close(throughFd_);
}

FILE* ReplacingFile::openStream() const {
  if (temporary_.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  int flags = O_WRONLY | O_TRUNC | O_CLOEXEC;
  if (kind_ == Kind::Through && found_.fifo) flags |= O_NONBLOCK;
  const int fd = open(temporary_.c_str(), flags);
  if (fd < 0) return nullptr;
  if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

std::string ReplacingFile::failure(const std::string& message) const {
  if (kind_ != Kind::Through) return message;
  return readerGone(throughFd_ >= 0 ? throughFd_ : STDOUT_FILENO) ? kReaderGone : message;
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
    SignalCleanup cleanup;
    if (!cleanup.create(name, [&] {
          return linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
                 0;
        })) {
      if (errno == EEXIST) continue;
      error_ = "cannot create a file beside " + target_ + ": " + strerror(errno);
      return false;
    }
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

// The new content is complete; now it goes into the existing file, which keeps its inode and so
// every hard link, its owner and its mode.
bool ReplacingFile::rewriteInPlace() {
  const int out = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    error_ = "cannot write " + target_ + ": " + strerror(errno);
    return false;
  }
  std::string what = "cannot write " + target_;
  // From here to the end the file is the old content, then a mixture, then the new: a stop
  // signal that comes meanwhile takes effect once the new content is whole.
  SignalsHeld held;
  RewriteUnderWay rewriting;
  if (rewriting.stopping()) {
    close(out);
    error_ = "cannot write " + target_ + ": the process is being stopped (it is left as it was)";
    return false;
  }
  struct stat before {
  }, content{};
  // One rewrite at a time: a second save waits here for the first to finish.
  bool good =
      flock(out, LOCK_EX) == 0 && fstat(out, &before) == 0 && fstat(scratch_.fd(), &content) == 0;
  // Every block the new content needs beyond the old is had before the old content is touched:
  // where the disk cannot hold it, the file is left as it was, at its old size. (Only the growth:
  // where the system has no fallocate, the C library's stand-in writes zeros, which must never
  // land on the old content.)
  if (good && content.st_size > before.st_size) {
    const int reserved = posix_fallocate(out, before.st_size, content.st_size - before.st_size);
    if (reserved != 0) {
      if (ftruncate(out, before.st_size) != 0) {
        // Only blocks past the old end were added: the old content is there either way.
      }
      errno = reserved;
      what = "cannot make room for the new content in " + target_ + " (it is left as it was)";
      good = false;
    }
  }
  uint64_t copied = 0;
  if (good && lseek(scratch_.fd(), 0, SEEK_SET) != 0) good = false;
  if (good) {
    const CopyResult result = copyAll(scratch_.fd(), out, UINT64_MAX, &copied);
    if (result == CopyResult::ReadFailed) what = "cannot read the new content back for " + target_;
    good = result == CopyResult::Ok;
  }
  if (good) good = ftruncate(out, static_cast<off_t>(copied)) == 0 && fsync(out) == 0;
  const int saved = errno;
  close(out);  // and with it the lock
  if (!good) {
    error_ = what + ": " + strerror(saved);
    return false;
  }
  return true;
}

// A copy that fails part way (a full disk) leaves the file as long as it was, so that no part of
// a picture stays in it: where the copy starts at the file's end (as > and >> give it), so that
// nothing that was there is cut.
bool ReplacingFile::copyToStdout() {
  struct stat start {};
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  const off_t position = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  const bool atEnd = fstat(STDOUT_FILENO, &start) == 0 && S_ISREG(start.st_mode) &&
                     ((flags >= 0 && (flags & O_APPEND)) || position == start.st_size);
  uint64_t copied = 0;
  const CopyResult result = lseek(scratch_.fd(), 0, SEEK_SET) == 0
                                ? copyAll(scratch_.fd(), STDOUT_FILENO, UINT64_MAX, &copied)
                                : CopyResult::ReadFailed;
  if (result == CopyResult::Ok) return true;
  error_ = stdoutCopyFailure(result, errno);
  struct stat now {};
  if (atEnd && fstat(STDOUT_FILENO, &now) == 0 && now.st_size > start.st_size &&
      ftruncate(STDOUT_FILENO, start.st_size) == 0) {
    if (!(flags & O_APPEND)) lseek(STDOUT_FILENO, start.st_size, SEEK_SET);
    error_ += " (what was written of it is removed again)";
  }
  return false;
}

// Private while written; on commit the target's permission bits and owner, or those of a new
// file under the umask.
bool ReplacingFile::replaceTarget() {
  const bool exists = found_.known;
  const mode_t mode = exists ? static_cast<mode_t>(found_.mode) : newFileMode();
  const int fd = scratch_.fd();
  if (exists && fchown(fd, found_.owner, found_.group) != 0) {
    // Not the owner's to give away: the file stays ours, with the bits below.
  }
  // The content must be on the disk before its name is: a crash after the rename must not leave
  // an empty file where the old one was.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    error_ = "cannot write " + target_ + ": " + strerror(errno);
    return false;
  }
  if (!scratch_.named()) return linkUnnamed();
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    error_ = "cannot replace " + target_ + ": " + strerror(errno);
    return false;
  }
  scratch_.movedAway();
  return true;
}

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tgahost
