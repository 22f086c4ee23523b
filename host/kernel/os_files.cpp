// The OS's side of the kernel's files (os_files.h): the Windows twin, then the POSIX one.

#include "os_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../../host_interface/flt_codes.h"

namespace hostkernel {

#if defined(_WIN32)
int osOpen(const char* name, int flags, int mode) {
  return _open(name, flags | _O_BINARY, mode);
}
int osClose(int fd) {
  return _close(fd);
}
long long osRead(int fd, void* buffer, unsigned count) {
  return _read(fd, buffer, count);
}
long long osWrite(int fd, const void* buffer, unsigned count) {
  return _write(fd, buffer, count);
}
long long osSeek(int fd, long long offset, int origin) {
  return _lseeki64(fd, offset, origin);
}
// The C run-time has no positioned reads and writes; buffered files keep their own position,
// so moving the descriptor's first is enough.
long long osReadAt(int fd, void* buffer, unsigned count, long long offset) {
  if (_lseeki64(fd, offset, SEEK_SET) != offset) return -1;
  return _read(fd, buffer, count);
}
long long osWriteAt(int fd, const void* buffer, unsigned count, long long offset) {
  if (_lseeki64(fd, offset, SEEK_SET) != offset) return -1;
  return _write(fd, buffer, count);
}
bool isRegularFile(int fd) {
  struct _stat64 st;
  return _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}
void* alignedAlloc(size_t bytes) {
  return _aligned_malloc(bytes, static_cast<size_t>(kPageBytes));
}
void alignedFree(void* block) {
  _aligned_free(block);
}
#else
int osOpen(const char* name, int flags, int mode) {
  // A pipe or FIFO opened for reading and writing holds a read end of its own: when its reader
  // quits, writes block for ever instead of failing. Saving only writes, so such a node is
  // opened write-only, without waiting for a reader (none gives a failed open).
  struct stat st;
  if ((flags & O_ACCMODE) == O_RDWR && ::stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const int fd = ::open(name, (flags & ~O_ACCMODE) | O_WRONLY | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  return ::open(name, flags | O_CLOEXEC, mode);
}
int osClose(int fd) {
  return ::close(fd);
}
long long osRead(int fd, void* buffer, unsigned count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}
long long osWrite(int fd, const void* buffer, unsigned count) {
  ssize_t n;
  do {
    n = ::write(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}
long long osSeek(int fd, long long offset, int origin) {
  return ::lseek(fd, static_cast<off_t>(offset), origin);
}
long long osReadAt(int fd, void* buffer, unsigned count, long long offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}
long long osWriteAt(int fd, const void* buffer, unsigned count, long long offset) {
  ssize_t n;
  do {
    n = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}
bool isRegularFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
void* alignedAlloc(size_t bytes) {
  void* block = nullptr;
  return posix_memalign(&block, static_cast<size_t>(kPageBytes), bytes) == 0 ? block : nullptr;
}
void alignedFree(void* block) {
  free(block);
}
#endif

// The C run-time's open flags, translated to the OS's own.
int translateAccess(int32_t access) {
  int flags = 0;
  switch (access & 0x3) {
    case 0x1:
      flags = O_WRONLY;
      break;
    case 0x2:
      flags = O_RDWR;
      break;
    default:
      flags = O_RDONLY;
      break;
  }
  if (access & 0x0008) flags |= O_APPEND;
  if (access & 0x0100) flags |= O_CREAT;
  if (access & 0x0200) flags |= O_TRUNC;
  if (access & 0x0400) flags |= O_EXCL;
  return flags;
}

// The C run-time's permission values: "read" and "write". A created file is always readable by
// its owner (the C run-time has no write-only files), and writable when asked for.
int translatePermission(int32_t permission) {
#if defined(_WIN32)
  int mode = _S_IREAD;
  if (permission & HOST_PERMISSION_WRITE) mode |= _S_IWRITE;
  return mode;
#else
  int mode = S_IRUSR | S_IRGRP | S_IROTH;
  if (permission & HOST_PERMISSION_WRITE) mode |= S_IWUSR | S_IWGRP | S_IWOTH;
  return mode;
#endif
}

}  // namespace hostkernel
