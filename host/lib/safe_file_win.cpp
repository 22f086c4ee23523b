// Windows: the same promises as safe_file.cpp, with the means Windows has. There are no unnamed
// files and no names for open descriptors, so every new content is written to a hidden-by-name
// ".NAME.tmp-*" file in the target's folder and put in place by ReplaceFileA (which keeps the
// target's attributes and security) or MoveFileExA; a console Ctrl+C, Ctrl+Break or close
// removes the temporaries still open. Standard output is always written from such a file, in
// binary mode, on commit.
#include "safe_file.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <random>

namespace tgahost {

namespace {

// ---- removing named temporaries when the console stops the process ----

// Fixed storage: the handler runs on a thread of its own and may only read memory that nobody
// frees under it.
constexpr int kCleanupSlots = 256;
struct CleanupSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a path to remove
  char path[MAX_PATH];
};
CleanupSlot g_cleanup[kCleanupSlots];

BOOL WINAPI removeTemporaries(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    for (CleanupSlot& slot : g_cleanup)
      if (slot.state.load(std::memory_order_acquire) == 2) DeleteFileA(slot.path);
  }
  return FALSE;  // the next handler (in the end the default one) ends the process as usual
}

void installCleanupHandler() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(removeTemporaries, TRUE); });
}

// ---- errors ----

// Windows' own message for the last error, on one line.
std::string lastErrorText() {
  const DWORD code = GetLastError();
  char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.'))
    --n;
  if (n == 0) return "Windows error " + std::to_string(code);
  return std::string(buffer, n);
}

// errno for the last error, for callers that report strerror(errno).
void setErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    default:
      errno = EIO;
  }
}

// ---- names ----

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos)
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
  return path.substr(slash + 1);
}

std::string hiddenName(const std::string& target) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = random();
  }
  std::string folder = folderOf(target);
  if (!isSeparator(folder.back()) && folder.back() != ':') folder += '\\';
  return folder + "." + baseName(target) + ".tmp-" + std::to_string(number % 1000000000000u);
}

// An open handle on what path names, following links; INVALID_HANDLE_VALUE when it does not
// exist. Folders open too (backup semantics), for their attributes.
HANDLE openForQuery(const std::string& path) {
  return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct PathFacts {
  bool exists = false;
  bool folder = false;
  bool disk = false;  // a file on a disk (not a console, a pipe or a device)
  DWORD links = 0;
  FileIdentity identity;
};

PathFacts factsOfHandle(HANDLE handle) {
  PathFacts facts;
  facts.exists = true;
  facts.identity.known = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info)) {
    facts.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.disk = !facts.folder;
    facts.links = info.nNumberOfLinks;
    facts.identity.device = info.dwVolumeSerialNumber;
    facts.identity.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  } else {
    // A console, a pipe or a device has no file index; it is itself only.
    facts.identity.device = ~uint64_t{0};
    facts.identity.inode = reinterpret_cast<uintptr_t>(handle);
  }
  facts.identity.regular = facts.disk;
  facts.identity.folder = facts.folder;
  return facts;
}

PathFacts factsOf(const std::string& path) {
  HANDLE handle = openForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) {
    setErrnoFromLastError();
    return PathFacts{};
  }
  PathFacts facts = factsOfHandle(handle);
  CloseHandle(handle);
  return facts;
}

// The name of the file a symbolic link (or junction) finally reaches; the path itself otherwise.
std::string resolveLinks(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return path;
  HANDLE handle = openForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) return path;
  char buffer[MAX_PATH + 8];
  const DWORD n = GetFinalPathNameByHandleA(handle, buffer, sizeof buffer, VOLUME_NAME_DOS);
  CloseHandle(handle);
  if (n == 0 || n >= sizeof buffer) return path;
  std::string resolved(buffer, n);
  if (resolved.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + resolved.substr(8);
  if (resolved.rfind("\\\\?\\", 0) == 0) return resolved.substr(4);
  return resolved;
}

// Copies the whole file `from` into the CRT descriptor fd. Returns the bytes copied, or -1 with
// *which saying what failed.
long long copyInto(const std::string& from, int fd, std::string* which) {
  const int source = _open(from.c_str(), _O_RDONLY | _O_BINARY);
  if (source < 0) {
    *which = "cannot read the new content back";
    return -1;
  }
  long long total = 0;
  char buffer[1 << 16];
  for (;;) {
    const int n = _read(source, buffer, sizeof buffer);
    if (n < 0) {
      *which = "cannot read the new content back";
      total = -1;
      break;
    }
    if (n == 0) break;
    if (!writeAll(fd, buffer, static_cast<size_t>(n))) {
      *which = "cannot write";
      total = -1;
      break;
    }
    total += n;
  }
  const int saved = errno;
  _close(source);
  errno = saved;
  return total;
}

}  // namespace

// ---- SignalCleanup ----

SignalCleanup::SignalCleanup(const std::string& path) {
  if (path.size() >= MAX_PATH) return;
  installCleanupHandler();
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
  if (path != "-") return factsOf(path).identity;
  HANDLE handle = GetStdHandle(standardFd == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return FileIdentity{};
  }
  return factsOfHandle(handle).identity;
}

// ---- ReplacingFile ----

ReplacingFile::ReplacingFile(const std::string& target) {
  if (target == "-") {
    if (!identify("-", 1).known) {
      error_ = "standard output is closed";
      return;
    }
    // Standard output has no name a writer could open: the content is copied there on commit.
    kind_ = Kind::ToStdout;
    char folder[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof folder, folder);
    prepareTemporary(n > 0 && n < sizeof folder ? std::string(folder, n) : std::string("."));
    return;
  }
  const PathFacts existing = factsOf(target);
  if (existing.folder) {
    error_ = "is a folder";
    return;
  }
  if (existing.exists && !existing.disk) {
    // NUL, CON, a serial port, a named pipe: written straight through.
    kind_ = Kind::Through;
    target_ = target;
    temporary_ = target;
    return;
  }
  target_ = resolveLinks(target);
  if (existing.exists && existing.links > 1) kind_ = Kind::InPlace;
  prepareTemporary(folderOf(target_));
}

bool ReplacingFile::prepareTemporary(const std::string& folder) {
  std::string base = target_;
  if (kind_ == Kind::ToStdout) {
    base = folder;
    if (!base.empty() && !isSeparator(base.back())) base += '\\';
    base += "tgahost-output";
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string candidate = hiddenName(base);
    HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      temporary_ = candidate;
      cleanup_ = std::make_unique<SignalCleanup>(candidate);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  error_ = "cannot create a file in " + folder + ": " + lastErrorText();
  return false;
}

ReplacingFile::~ReplacingFile() {
  // The temporary file goes, unless it became the target.
  const bool moved = committed_ && kind_ == Kind::Replace;
  if (kind_ != Kind::Through && !temporary_.empty() && !moved) DeleteFileA(temporary_.c_str());
  cleanup_.reset();
}

bool ReplacingFile::commit() {
  if (temporary_.empty()) return false;
  if (committed_) return true;
  switch (kind_) {
    case Kind::Through:
      break;
    case Kind::ToStdout: {
      fflush(stdout);
      const int previous = _setmode(1, _O_BINARY);
      std::string which;
      const long long copied = copyInto(temporary_, 1, &which);
      const int saved = errno;
      if (previous != -1) _setmode(1, previous);
      if (copied < 0) {
        error_ = which + " to standard output: " + strerror(saved);
        return false;
      }
      break;
    }
    case Kind::InPlace: {
      // The new content is complete; now it goes into the existing file, which keeps its file
      // index and so every hard link.
      const int out = _open(target_.c_str(), _O_WRONLY | _O_BINARY);
      if (out < 0) {
        error_ = "cannot write " + target_ + ": " + strerror(errno);
        return false;
      }
      std::string which;
      const long long size = copyInto(temporary_, out, &which);
      bool good = size >= 0 && _chsize_s(out, size) == 0;
      if (good) good = _commit(out) == 0;
      const int saved = errno;
      _close(out);
      if (!good) {
        error_ = (which.empty() ? std::string("cannot write") : which) + " " + target_ + ": " +
                 strerror(saved);
        return false;
      }
      break;
    }
    case Kind::Replace: {
      HANDLE handle = CreateFileA(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(handle);
        CloseHandle(handle);
      }
      // An existing target keeps its attributes and security through ReplaceFileA; where that
      // cannot be used (another volume, a file system without it), MoveFileExA replaces it.
      const bool exists = factsOf(target_).exists;
      bool done = exists && ReplaceFileA(target_.c_str(), temporary_.c_str(), nullptr,
                                         REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
      if (!done) {
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (exists ? MOVEFILE_REPLACE_EXISTING : 0);
        done = MoveFileExA(temporary_.c_str(), target_.c_str(), flags) != 0;
      }
      if (!done) {
        error_ = (exists ? "cannot replace " : "cannot create ") + target_ + ": " + lastErrorText();
        return false;
      }
      break;
    }
  }
  committed_ = true;
  return true;
}

std::string procPath(int) {
  return "";  // Windows gives an open descriptor no name
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = _write(fd, data, chunk);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tgahost
