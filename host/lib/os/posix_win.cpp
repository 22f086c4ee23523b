/*
 * Supplies a handful of POSIX calls on top of the Windows API and run-time, reporting failures
 * through errno as callers expect. pread and pwrite share transferAt, which does the handle
 * lookup, offset and error mapping, and differ only in the lambda that moves the bytes.
 */
#include "posix_win.h"

#include <windows.h>

#include <direct.h>
#include <errno.h>
#include <io.h>
#include <stdint.h>
#include <string.h>

#include <random>

namespace {

// Up to size bytes at offset, through the handle under fd; the same result as pread/pwrite.
template <typename Transfer>
ssize_t transferAt(int fd, size_t size, off_t offset, Transfer transfer) {
  const intptr_t raw = _get_osfhandle(fd);
  if (raw == -1) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  const uint64_t position = static_cast<uint64_t>(offset);
  // The 64-bit offset is split into two halves: 5 GiB (0x140000000) becomes Offset 0x40000000 and
  // OffsetHigh 1.
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  // A DWORD cannot hold every size_t, so one call moves at most 1 GiB; callers must loop for the
  // rest.
  const DWORD chunk = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
  DWORD done = 0;
  if (!transfer(reinterpret_cast<HANDLE>(raw), chunk, &done, &at)) {
    // Reading at or past the end is an error to Windows but a count of 0 to pread's callers.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return transferAt(fd, size, offset, [buffer](HANDLE file, DWORD n, DWORD* done, OVERLAPPED* at) {
    return ReadFile(file, buffer, n, done, at) != 0;
  });
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  return transferAt(fd, size, offset, [buffer](HANDLE file, DWORD n, DWORD* done, OVERLAPPED* at) {
    return WriteFile(file, buffer, n, done, at) != 0;
  });
}

int fcntl(int fd, int command, ...) {
  if (command != F_GETFD && command != F_GETFL) {
    errno = EINVAL;
    return -1;
  }
  if (_get_osfhandle(fd) == -1) {
    errno = EBADF;
    return -1;
  }
  // O_RDWR satisfies callers that test for either reading or writing, such as InputFile::open, so
  // there only a closed descriptor is refused.
  return command == F_GETFL ? O_RDWR : 0;
}

char* mkdtemp(char* pattern) {
  const size_t length = strlen(pattern);
  // The length test comes first, or the pointer below would fall before the start of a short
  // pattern.
  if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = length - 6; i < length; ++i)
      pattern[i] = kLetters[random() % (sizeof kLetters - 1)];
    if (_mkdir(pattern) == 0) return pattern;
    // Only a name already taken is worth another try. After 100 such tries errno is still EEXIST
    // for the caller.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

long sysconf(int name) {
  if (name != _SC_PAGESIZE) {
    errno = EINVAL;
    return -1;
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return static_cast<long>(info.dwPageSize);
}
