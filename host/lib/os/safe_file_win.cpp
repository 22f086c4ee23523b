// Windows: the same promises as safe_file.cpp, with the means Windows has. There are no unnamed
// files and no names for open descriptors, so every scratch file is the file "new" in a hidden
// folder ".NAME.tmp-*" beside the target (or in the temporary folder, for standard output and
// input copies), put in place by ReplaceFileA (which keeps the target's attributes and security)
// or MoveFileExA; a console Ctrl+C, Ctrl+Break or close removes the scratch files and folders
// still there. Standard output is always written from such a file, in binary mode, on commit.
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

#include "signal_cleanup.h"

namespace tgahost {

namespace {

// ---- the stop: the console's handler, on a thread of its own ----

BOOL WINAPI removeTemporaries(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  removeRegisteredFiles();
  return FALSE;  // the next handler (in the end the default one) ends the process as usual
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

// ".NAME.tmp-N" in folder.
std::string hiddenName(std::string folder, const std::string& name) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = random();
  }
  if (!isSeparator(folder.back()) && folder.back() != ':') folder += '\\';
  return folder + "." + name + ".tmp-" + std::to_string(number % 1000000000000u);
}

// An open handle on what path names, following links; INVALID_HANDLE_VALUE when it does not
// exist. Folders open too (backup semantics), for their attributes.
HANDLE openForQuery(const std::string& path) {
  return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileIdentity identityOfHandle(HANDLE handle) {
  FileIdentity id;
  id.known = true;
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info)) {
    id.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    id.regular = !id.folder;  // a file on a disk (not a console, a pipe or a device)
    id.links = info.nNumberOfLinks;
    id.size = id.regular ? (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow : 0;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  } else {
    // A console, a pipe or a device has no file index; it is itself only.
    id.fifo = type == FILE_TYPE_PIPE;
    id.device = ~uint64_t{0};
    id.inode = reinterpret_cast<uintptr_t>(handle);
  }
  return id;
}

FileIdentity identityOf(const std::string& path) {
  HANDLE handle = openForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) {
    setErrnoFromLastError();
    FileIdentity unknown;
    unknown.error = errno;
    return unknown;
  }
  FileIdentity id = identityOfHandle(handle);
  CloseHandle(handle);
  return id;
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

constexpr char kReaderGone[] = "the reader closed the pipe";

// Seeks the scratch file back to its start for reading it whole.
bool rewind(int fd) {
  return fd >= 0 && _lseeki64(fd, 0, SEEK_SET) == 0;
}

}  // namespace

// The folder Windows keeps temporary files in (%TMP%, %TEMP%, ...), "." when it names none.
std::string temporaryFolder() {
  char folder[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  return n > 0 && n < sizeof folder ? std::string(folder, n) : std::string(".");
}

// ---- the stop-signal clean-up's means ----

// The console handler runs on a thread of its own: it waits for a slot being filled.
SignalsHeld::SignalsHeld() = default;
SignalsHeld::~SignalsHeld() = default;

void installSignalCleanup() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(removeTemporaries, TRUE); });
}

// The handler runs beside the thread that may be writing the file: a file another handle holds
// open without sharing deletion cannot go yet, and is tried again (the writer finishes, or the
// process ends before).
FileRemoval removeScratchFile(const char* path) {
  if (DeleteFileA(path)) return FileRemoval::Removed;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileRemoval::Failed
                                                                      : FileRemoval::Busy;
}

bool removeScratchFolder(const char* path) {
  return RemoveDirectoryA(path) || GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND;
}

void closeHeldHandle(void* handle) {
  CloseHandle(handle);
}

void pauseBriefly() {
  Sleep(1);
}

// ---- ScratchFile ----

void ScratchFile::close() {
  if (cleanup_) cleanup_->holdOpen(nullptr);
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

bool ScratchFile::create(const std::string& folder,
                         const std::string& nameFor,
                         bool /*inMemory: Windows has no memory files a library can open*/,
                         std::string* error) {
  // No folder, or the POSIX callers' default where TMPDIR is unset: Windows keeps temporary files
  // in a folder of its own.
  const std::string place = folder.empty() || folder == "/tmp" ? temporaryFolder() : folder;
  // A hidden folder of its own holding the file "new": a writer that opens the file by name and
  // creates it (the filter does) cannot make it again once the console handler removed the
  // folder. The file is shared for reading, writing and renaming, so that the writer can open it
  // by name while fd() stays open.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string folderName = hiddenName(place, baseName(nameFor));
    const std::string candidate = folderName + "\\new";
    auto cleanup = std::make_unique<SignalCleanup>();
    int fd = -1;
    DWORD failure = 0;
    const bool made = cleanup->create(
        candidate,
        [&] {
          if (!CreateDirectoryA(folderName.c_str(), nullptr)) {
            failure = GetLastError();
            return false;
          }
          SetFileAttributesA(folderName.c_str(), FILE_ATTRIBUTE_HIDDEN);
          HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
          if (handle != INVALID_HANDLE_VALUE)
            fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
          if (fd >= 0) {
            cleanup->holdOpen(handle);
            return true;
          }
          failure = GetLastError();
          if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
          DeleteFileA(candidate.c_str());
          RemoveDirectoryA(folderName.c_str());
          return false;
        },
        folderName.size());
    if (made) {
      adoptNamed(fd, candidate, folderName, std::move(cleanup));
      return true;
    }
    if (failure != ERROR_ALREADY_EXISTS && failure != ERROR_FILE_EXISTS) {
      if (failure != 0) SetLastError(failure);
      break;
    }
  }
  *error = "cannot create a file in " + place + ": " +
           (GetLastError() != 0 ? lastErrorText() : std::string(strerror(errno)));
  return false;
}

// ---- FileIdentity ----

FileIdentity identify(const std::string& path, int standardFd) {
  if (path != "-") return identityOf(path);
  HANDLE handle = GetStdHandle(standardFd == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    FileIdentity unknown;
    unknown.error = errno;
    return unknown;
  }
  return identityOfHandle(handle);
}

// ---- ReplacingFile ----

bool ReplacingFile::prepareStdout() {
  if (!found_.known) {
    error_ = "standard output is closed";
    return false;
  }
  // Standard output has no name a writer could open: the content is copied there on commit.
  kind_ = Kind::ToStdout;
  return prepareTemporary("", "tgahost-output");
}

// NUL, CON, a serial port, a named pipe: opened by the writer itself.
bool ReplacingFile::openThrough() {
  return true;
}

bool ReplacingFile::prepareReplacement(const std::string& target) {
  target_ = resolveLinks(target);
  return prepareTemporary(folderOf(target_), target_);
}

ReplacingFile::~ReplacingFile() = default;  // the scratch file goes unless it became the target

FILE* ReplacingFile::openStream() const {
  if (temporary_.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  return fopen(temporary_.c_str(), "wb");
}

std::string ReplacingFile::failure(const std::string& message) const {
  // A pipe whose reader has gone fails the write with EPIPE (ERROR_NO_DATA underneath).
  return kind_ == Kind::Through && errno == EPIPE ? kReaderGone : message;
}

// The new content is complete; now it goes into the existing file, which keeps its file index
// and so every hard link. The space it needs is reserved first, so that a full disk leaves the
// old content whole, and the file is locked meanwhile, so two saves at once give one picture or
// the other. The copy itself is not atomic.
bool ReplacingFile::rewriteInPlace() {
  RewriteUnderWay rewriting;
  if (rewriting.stopping()) {
    error_ = "cannot write " + target_ + ": the process is being stopped (it is left as it was)";
    return false;
  }
  HANDLE handle =
      CreateFileA(target_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_ = "cannot write " + target_ + ": " + lastErrorText();
    return false;
  }
  std::string what = "cannot write " + target_;
  OVERLAPPED whole{};
  const bool locked = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  LARGE_INTEGER size{};
  bool good = locked && _lseeki64(scratch_.fd(), 0, SEEK_END) >= 0 &&
              GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(scratch_.fd())), &size);
  if (good) {
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize = size;
    if (!SetFileInformationByHandle(handle, FileAllocationInfo, &room, sizeof room) &&
        (GetLastError() == ERROR_DISK_FULL || GetLastError() == ERROR_HANDLE_DISK_FULL)) {
      what = "cannot make room for the new content in " + target_ + " (it is left as it was)";
      good = false;
    }
  }
  good = good && rewind(scratch_.fd());
  uint64_t copied = 0;
  if (good) {
    const int out = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (out >= 0) {
      const CopyResult result = copyAll(scratch_.fd(), out, UINT64_MAX, &copied);
      if (result == CopyResult::ReadFailed)
        what = "cannot read the new content back for " + target_;
      good = result == CopyResult::Ok && _chsize_s(out, static_cast<long long>(copied)) == 0 &&
             _commit(out) == 0;
      const int saved = errno;
      if (locked) UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
      _close(out);  // and with it the handle
      errno = saved;
      handle = INVALID_HANDLE_VALUE;
    } else {
      good = false;
    }
  }
  if (handle != INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (locked) UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(handle);
    SetLastError(code);
    if (!good) {
      error_ = what + ": " + lastErrorText();
      return false;
    }
  }
  if (!good) {
    error_ = what + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool ReplacingFile::copyToStdout() {
  fflush(stdout);
  const int previous = _setmode(1, _O_BINARY);
  uint64_t copied = 0;
  const CopyResult result = rewind(scratch_.fd()) ? copyAll(scratch_.fd(), 1, UINT64_MAX, &copied)
                                                  : CopyResult::ReadFailed;
  const int saved = errno;
  if (previous != -1) _setmode(1, previous);
  if (result == CopyResult::Ok) return true;
  error_ = stdoutCopyFailure(result, saved);
  return false;
}

bool ReplacingFile::replaceTarget() {
  // The content must be on the disk before its name is; then the file is closed, so that nothing
  // holds it open while it is renamed.
  if (_commit(scratch_.fd()) != 0) {
    error_ = "cannot write " + target_ + ": " + strerror(errno);
    return false;
  }
  scratch_.close();
  // An existing target keeps its attributes and security through ReplaceFileA; where that cannot
  // be used (another volume, a file system without it), MoveFileExA replaces it.
  const bool exists = identityOf(target_).known;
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
  scratch_.movedAway();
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
