// Reference host kernel: files over the OS's descriptors, tagged memory with a ledger, the
// palette store and module registration, plus the call log and fault injection of
// kernel_control.h.
//
// Files are served the way a fast host serves them: a regular file's reads come from an aligned
// read-ahead buffer, and its writes are gathered and written in large aligned pieces, so a
// caller's small misaligned requests cost a memory copy instead of a system call that straddles
// pages. None of this shows in the services' results.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../../host_interface/flt_codes.h"
#include "../../host_interface/host_services.h"
#include "kernel_control.h"

namespace {

// Bytes after every block that must still hold this pattern when it is freed.
constexpr size_t kGuardBytes = 16;
constexpr uint8_t kGuardByte = 0x5A;

struct Block {
  uint64_t size;
  int32_t line;
  const std::u16string* file;  // in Kernel::tags
};

// The kernel's own buffer for each regular file it has open: a fixed size, page-aligned, used
// for read-ahead or for gathered writes (one at a time). A file's state is used without the
// kernel's mutex: like a C run-time stream, one handle serves one thread at a time (each load
// or save opens its own).
constexpr uint32_t kFileBufferBytes = 128 * 1024;
constexpr int64_t kPageBytes = 4096;

struct OpenFile {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  // Regular files opened without append go through the buffer; anything else (a pipe, a
  // device, an appending file) is passed straight to the OS.
  bool buffered = false;
  uint8_t* buffer = nullptr;
  int64_t position = 0;  // the caller's file position, for buffered files
  // Read-ahead: the buffer holds the file's bytes [readStart, readStart + readFill).
  int64_t readStart = 0;
  uint32_t readFill = 0;
  // Gathered writes: the buffer holds bytes for [writeStart, writeStart + writeFill).
  int64_t writeStart = 0;
  uint32_t writeFill = 0;
  // A write the OS refused at a flush, kept until the close reports it.
  bool writeFailed = false;

  ~OpenFile();
};

struct Kernel {
  std::mutex mutex;
  // Read without the mutex on the file paths, so a read or write takes it once when not logging.
  std::atomic<bool> logging{false};
  std::vector<KernelCall> log;
  KernelFaults faults{};
  uint32_t allocCalls = 0;
  uint32_t readCalls = 0;
  uint32_t writeCalls = 0;
  uint32_t openCalls = 0;
  uint32_t flushCalls = 0;
  std::map<const void*, Block> blocks;
  // Every tag a block was obtained with, kept for the kernel's lifetime: the few distinct tags
  // are stored once instead of a copy per block.
  std::set<std::u16string, std::less<>> tags;
  const char16_t* lastTagAddress = nullptr;  // the tag last interned, and its stored copy
  const std::u16string* lastTag = nullptr;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  uint32_t ledgerErrors = 0;
  std::string lastLedgerError;
  std::map<HostFileHandle, std::unique_ptr<OpenFile>> openFiles;
  std::map<const BitmapDesc*, std::vector<PaletteEntry>> palettes;
  const void* registered = nullptr;
  uint32_t registrations = 0;
};

// Closes on this thread whose buffered writes the OS refused (kernelCloseWriteErrors).
thread_local uint32_t closeWriteErrors = 0;
// Blocks refused on this thread (kernelAllocRefusals).
thread_local uint32_t allocRefusals = 0;

Kernel& kernel() {
  static Kernel instance;
  return instance;
}

// Reads on this thread that asked for bytes and got none: the file had ended. Per thread, so
// loads running side by side each see their own.
thread_local uint32_t endOfFileReads = 0;

void copyTag(char16_t* to, const char16_t* from) {
  size_t i = 0;
  if (from) {
    for (; i + 1 < 40 && from[i]; ++i)
      to[i] = from[i];
  }
  to[i] = 0;
}

std::u16string tagString(const char16_t* tag) {
  std::u16string s;
  if (tag) {
    for (size_t i = 0; tag[i] && i < 1024; ++i)
      s.push_back(tag[i]);
  }
  return s;
}

// The tag's text, as tagString would copy it, without copying it.
std::u16string_view tagView(const char16_t* tag) {
  size_t n = 0;
  if (tag) {
    while (n < 1024 && tag[n])
      ++n;
  }
  return std::u16string_view(tag ? tag : u"", n);
}

// The kernel's stored copy of a tag; caller holds the mutex.
const std::u16string* internTag(Kernel& k, const char16_t* tag) {
  // Callers pass the same literal again and again: the last one is checked first, with one
  // pass over its text (the same address may hold another text by now).
  if (tag && tag == k.lastTagAddress) {
    const char16_t* stored = k.lastTag->c_str();
    size_t i = 0;
    while (i < 1024 && tag[i] && tag[i] == stored[i])
      ++i;
    if (i == k.lastTag->size() && (i == 1024 || tag[i] == 0)) return k.lastTag;
  }
  const std::u16string_view view = tagView(tag);
  auto it = k.tags.find(view);
  if (it == k.tags.end()) it = k.tags.emplace(view).first;
  k.lastTagAddress = tag;
  k.lastTag = &*it;
  return &*it;
}

std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s)
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Appends a call to the log; caller holds the mutex.
void logCall(Kernel& k,
             KernelService service,
             HostFileHandle handle,
             const void* pointer,
             int64_t a0,
             int64_t a1,
             int64_t a2,
             int64_t result,
             const char16_t* tag = nullptr) {
  if (!k.logging) return;
  KernelCall call{};
  call.service = service;
  call.handle = handle;
  call.pointer = pointer;
  call.args[0] = a0;
  call.args[1] = a1;
  call.args[2] = a2;
  call.result = result;
  copyTag(call.tag, tag);
  k.log.push_back(call);
}

void reportLedgerError(Kernel& k, const std::string& what) {
  ++k.ledgerErrors;
  k.lastLedgerError = what;
  fprintf(stderr, "kernel ledger: %s\n", what.c_str());
}

bool nthHit(uint32_t calls, uint32_t nth, uint32_t count) {
  if (nth == 0 || calls < nth) return false;
  if (count == 0) count = 1;
  return count == ~0u || calls - nth < count;
}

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

OpenFile::~OpenFile() {
  alignedFree(buffer);
}

// Full reads and writes at an offset: a regular file gives short counts only at its end (reads)
// or on a fault (writes).
long long readAt(int fd, uint8_t* to, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    const long long n = osReadAt(fd, to + done, static_cast<unsigned>(count - done), offset + done);
    if (n < 0 && done == 0) return -1;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

bool writeAt(int fd, const uint8_t* from, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    const long long n =
        osWriteAt(fd, from + done, static_cast<unsigned>(count - done), offset + done);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Whether the next flush is to fail as a full disk would (fault injection).
bool flushFaultHit(Kernel& k) {
  std::lock_guard<std::mutex> lock(k.mutex);
  ++k.flushCalls;
  return nthHit(k.flushCalls, k.faults.failFlushNth, 1);
}

// Writes the gathered bytes. A failure is kept for the close, and fails every later write.
bool flushWrites(Kernel& k, OpenFile& f) {
  if (f.writeFill == 0) return !f.writeFailed;
  const bool ok = !flushFaultHit(k) && writeAt(f.fd, f.buffer, f.writeFill, f.writeStart);
  if (!ok) f.writeFailed = true;
  f.writeFill = 0;
  return ok;
}

int64_t bufferedRead(Kernel& k, OpenFile& f, uint8_t* to, int64_t count) {
  if (!f.readable) return -1;
  flushWrites(k, f);
  int64_t done = 0;
  while (done < count) {
    const int64_t ahead = f.position - f.readStart;
    if (f.readFill > 0 && ahead >= 0 && ahead < f.readFill) {
      int64_t n = f.readFill - ahead;
      if (n > count - done) n = count - done;
      memcpy(to + done, f.buffer + ahead, static_cast<size_t>(n));
      done += n;
      f.position += n;
      continue;
    }
    if (count - done >= kFileBufferBytes) {
      // A request as large as the buffer goes straight into the caller's memory.
      const long long n = readAt(f.fd, to + done, count - done, f.position);
      if (n < 0) return done > 0 ? done : -1;
      done += n;
      f.position += n;
      break;
    }
    // Read ahead from the page the position is in.
    const int64_t start = f.position - f.position % kPageBytes;
    const long long n = readAt(f.fd, f.buffer, kFileBufferBytes, start);
    f.readFill = 0;
    if (n < 0) return done > 0 ? done : -1;
    f.readStart = start;
    f.readFill = static_cast<uint32_t>(n);
    if (f.position >= start + n) break;  // the end of the file
  }
  return done;
}

int64_t bufferedWrite(Kernel& k, OpenFile& f, const uint8_t* from, int64_t count) {
  if (!f.writable || f.writeFailed) return -1;
  f.readFill = 0;  // what was read ahead may be about to change
  if (f.writeFill > 0 && f.position != f.writeStart + f.writeFill && !flushWrites(k, f)) return -1;
  int64_t done = 0;
  while (done < count) {
    if (f.writeFill == 0) f.writeStart = f.position;
    // The first piece ends on a page boundary, so every later flush is page-aligned.
    const int64_t room =
        kFileBufferBytes - f.writeStart % kPageBytes - static_cast<int64_t>(f.writeFill);
    if (f.writeFill == 0 && count - done >= room) {
      // A request as large as the buffer is written from the caller's memory.
      if (flushFaultHit(k) || !writeAt(f.fd, from + done, count - done, f.position)) {
        f.writeFailed = true;
        return -1;
      }
      f.position += count - done;
      return count;
    }
    int64_t n = count - done;
    if (n > room) n = room;
    memcpy(f.buffer + f.writeFill, from + done, static_cast<size_t>(n));
    f.writeFill += static_cast<uint32_t>(n);
    done += n;
    f.position += n;
    if (n == room && !flushWrites(k, f)) return -1;
  }
  return count;
}

// The new position of a seek from `base` by `offset`, or -1 (before the file's start, or past
// what a position can hold), as the OS's own seek answers.
int64_t seekTarget(int64_t base, int64_t offset) {
  if (offset > 0 && base > INT64_MAX - offset) return -1;
  const int64_t target = base + offset;
  return target < 0 ? -1 : target;
}

}  // namespace

extern "C" {

HOST_KERNEL_API HostFileHandle FLT_CALL hostFileOpen(const char* fileName,
                                                     int32_t access,
                                                     int32_t permission) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  ++k.openCalls;
  HostFileHandle handle = HOST_INVALID_FILE;
  if (fileName && !nthHit(k.openCalls, k.faults.failOpenNth, 1)) {
    const int flags = translateAccess(access);
    int fd = osOpen(fileName, flags, translatePermission(permission));
    if (fd >= 0) {
      auto file = std::make_unique<OpenFile>();
      file->fd = fd;
      file->readable = (flags & (O_WRONLY | O_RDWR)) != O_WRONLY;
      file->writable = (flags & (O_WRONLY | O_RDWR)) != 0;
      if (!(flags & O_APPEND) && isRegularFile(fd)) {
        file->buffer = static_cast<uint8_t*>(alignedAlloc(kFileBufferBytes));
        file->buffered = file->buffer != nullptr;
        // Where the descriptor starts (0, unless the OS says otherwise).
        const long long at = osSeek(fd, 0, SEEK_CUR);
        file->position = at > 0 ? at : 0;
      }
      handle = fd;
      k.openFiles[handle] = std::move(file);
    }
  }
  logCall(k, KERNEL_FILE_OPEN, handle, fileName, access, permission, 0, handle);
  return handle;
}

HOST_KERNEL_API int32_t FLT_CALL hostFileClose(HostFileHandle file) {
  Kernel& k = kernel();
  std::unique_lock<std::mutex> lock(k.mutex);
  std::unique_ptr<OpenFile> f;
  auto it = k.openFiles.find(file);
  if (it != k.openFiles.end()) {
    f = std::move(it->second);
    k.openFiles.erase(it);
  }
  lock.unlock();

  int32_t result = -1;
  if (f) {
    // A write that failed only at a flush is reported here, and counted for callers that
    // cannot see this result.
    const bool written = !f->buffered || flushWrites(k, *f);
    const bool closed = osClose(f->fd) == 0;
    if (!written) ++closeWriteErrors;
    result = written && closed ? 0 : -1;
  }

  lock.lock();
  logCall(k, KERNEL_FILE_CLOSE, file, nullptr, 0, 0, 0, result);
  return result;
}

// The over-report fault: a transfer that moved bytes claims `extra` more than was asked.
static int64_t overReported(int64_t result, int32_t asked, int32_t extra) {
  if (extra <= 0 || result <= 0) return result;
  const int64_t claimed = static_cast<int64_t>(asked) + extra;
  return claimed > INT32_MAX ? INT32_MAX : claimed;
}

HOST_KERNEL_API int32_t FLT_CALL hostFileRead(HostFileHandle file,
                                              void* buffer,
                                              int32_t byteCount) {
  Kernel& k = kernel();
  std::unique_lock<std::mutex> lock(k.mutex);
  ++k.readCalls;
  int64_t limit = byteCount;
  bool fail = false;
  if (nthHit(k.readCalls, k.faults.failReadNth, 1)) {
    if (k.faults.failReadResult < 0)
      fail = true;
    else if (limit > k.faults.failReadResult)
      limit = k.faults.failReadResult;
  }
  if (k.faults.endReadsFrom && k.readCalls >= k.faults.endReadsFrom) limit = 0;
  if (k.faults.readPieceMax > 0 && limit > k.faults.readPieceMax) limit = k.faults.readPieceMax;
  const int32_t overReport =
      nthHit(k.readCalls, k.faults.overReportReadsFrom, ~0u) ? k.faults.overReportBytes : 0;
  auto it = k.openFiles.find(file);
  OpenFile* f = it != k.openFiles.end() ? it->second.get() : nullptr;
  lock.unlock();

  int64_t result;
  if (!f || fail || byteCount < 0 || (!buffer && byteCount > 0))
    result = -1;
  else if (limit <= 0)
    result = 0;
  else if (f->buffered)
    result = bufferedRead(k, *f, static_cast<uint8_t*>(buffer), limit);
  else
    result = osRead(f->fd, buffer, static_cast<unsigned>(limit));
  if (result == 0 && byteCount > 0) ++endOfFileReads;
  result = overReported(result, byteCount, overReport);

  if (k.logging) {
    lock.lock();
    logCall(k, KERNEL_FILE_READ, file, buffer, byteCount, 0, 0, result);
  }
  return static_cast<int32_t>(result);
}

HOST_KERNEL_API int32_t FLT_CALL hostFileWrite(HostFileHandle file,
                                               const void* buffer,
                                               int32_t byteCount) {
  Kernel& k = kernel();
  std::unique_lock<std::mutex> lock(k.mutex);
  ++k.writeCalls;
  int64_t limit = byteCount;
  bool fail = false;
  if (nthHit(k.writeCalls, k.faults.failWriteNth, 1)) {
    if (k.faults.failWriteResult < 0)
      fail = true;
    else if (limit > k.faults.failWriteResult)
      limit = k.faults.failWriteResult;
  }
  const int32_t overReport =
      nthHit(k.writeCalls, k.faults.overReportWritesFrom, ~0u) ? k.faults.overReportBytes : 0;
  auto it = k.openFiles.find(file);
  OpenFile* f = it != k.openFiles.end() ? it->second.get() : nullptr;
  lock.unlock();

  int64_t result;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  if (!f || fail || byteCount < 0 || (!buffer && byteCount > 0)) {
    result = -1;
  } else if (f->buffered) {
    result = bufferedWrite(k, *f, bytes, limit);
  } else {
    // The OS may write less than asked at once; keep going so a short count means a real fault.
    result = 0;
    while (result < limit) {
      long long n = osWrite(f->fd, bytes + result, static_cast<unsigned>(limit - result));
      if (n <= 0) break;
      result += n;
    }
  }
  result = overReported(result, byteCount, overReport);

  if (k.logging) {
    lock.lock();
    logCall(k, KERNEL_FILE_WRITE, file, buffer, byteCount, 0, 0, result);
  }
  return static_cast<int32_t>(result);
}

HOST_KERNEL_API int64_t FLT_CALL hostFileSeek(HostFileHandle file,
                                              uint32_t offsetLow,
                                              int32_t offsetHigh,
                                              int32_t origin) {
  Kernel& k = kernel();
  std::unique_lock<std::mutex> lock(k.mutex);
  int64_t offset = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow);
  auto it = k.openFiles.find(file);
  OpenFile* f = it != k.openFiles.end() ? it->second.get() : nullptr;
  lock.unlock();

  int64_t result = -1;
  if (f && (origin == HOST_SEEK_SET || origin == HOST_SEEK_CURRENT)) {
    if (f->buffered) {
      flushWrites(k, *f);
      result = seekTarget(origin == HOST_SEEK_SET ? 0 : f->position, offset);
      if (result >= 0) f->position = result;
    } else {
      result = osSeek(f->fd, offset, origin == HOST_SEEK_SET ? SEEK_SET : SEEK_CUR);
    }
  }

  lock.lock();
  logCall(k, KERNEL_FILE_SEEK, file, nullptr, offsetLow, offsetHigh, origin, result);
  return result;
}

HOST_KERNEL_API void* FLT_CALL hostAlloc(uint32_t count,
                                         uint32_t size,
                                         int32_t sourceLine,
                                         const char16_t* sourceFile) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  ++k.allocCalls;
  uint64_t bytes = static_cast<uint64_t>(count) * size;
  void* block = nullptr;
  bool refuse = nthHit(k.allocCalls, k.faults.failAllocNth, k.faults.failAllocCount) ||
                (k.faults.failAllocAbove && bytes > k.faults.failAllocAbove) ||
                bytes > 0xFFFFFFFFull;  // count x size must fit the 32-bit size it stands for
  if (!refuse) {
    uint8_t* raw = static_cast<uint8_t*>(malloc(static_cast<size_t>(bytes) + kGuardBytes));
    if (raw) {
      memset(raw, KERNEL_POISON_BYTE, static_cast<size_t>(bytes));
      memset(raw + bytes, kGuardByte, kGuardBytes);
      block = raw;
      k.blocks[block] = Block{bytes, sourceLine, internTag(k, sourceFile)};
      k.liveBytes += bytes;
      if (k.liveBytes > k.peakBytes) k.peakBytes = k.liveBytes;
    }
  }
  if (!block) ++allocRefusals;
  logCall(k, KERNEL_ALLOC, 0, nullptr, count, size, sourceLine,
          static_cast<int64_t>(reinterpret_cast<uintptr_t>(block)), sourceFile);
  return block;
}

HOST_KERNEL_API void FLT_CALL hostFree(void* block,
                                       int32_t sourceLine,
                                       const char16_t* sourceFile) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  logCall(k, KERNEL_FREE, 0, block, sourceLine, 0, 0, 0, sourceFile);
  if (!block) return;
  auto it = k.blocks.find(block);
  if (it == k.blocks.end()) {
    char text[160];
    snprintf(text, sizeof text, "free of an unknown or already freed block %p (line %d, %s)", block,
             static_cast<int>(sourceLine), narrow(tagString(sourceFile)).c_str());
    reportLedgerError(k, text);
    return;
  }
  const uint8_t* guard = static_cast<const uint8_t*>(block) + it->second.size;
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (guard[i] != kGuardByte) {
      char text[200];
      snprintf(text, sizeof text,
               "bytes after the block of %llu bytes from line %d (%s) were overwritten",
               static_cast<unsigned long long>(it->second.size), static_cast<int>(it->second.line),
               narrow(*it->second.file).c_str());
      reportLedgerError(k, text);
      break;
    }
  }
  k.liveBytes -= it->second.size;
  k.blocks.erase(it);
  free(block);
}

HOST_KERNEL_API int32_t FLT_CALL hostSetBitmapPalette(BitmapDesc* bitmap,
                                                      const PaletteEntry* entries,
                                                      int32_t entryCount) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  int32_t result = 0;
  if (bitmap && entryCount >= 0 && (entries || entryCount == 0)) {
    k.palettes[bitmap].assign(entries, entries + entryCount);
    result = 1;
  }
  logCall(k, KERNEL_SET_PALETTE, 0, bitmap, entryCount, 0, 0, result);
  return result;
}

HOST_KERNEL_API int32_t FLT_CALL hostRegisterModule(const void* moduleAddress) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.registered = moduleAddress;
  ++k.registrations;
  logCall(k, KERNEL_REGISTER_MODULE, 0, moduleAddress, 0, 0, 0, 1);
  return 1;
}

// ---- control ----

HOST_KERNEL_API void kernelReset(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.log.clear();
  k.faults = KernelFaults{};
  k.allocCalls = k.readCalls = k.writeCalls = k.openCalls = k.flushCalls = 0;
}

HOST_KERNEL_API void kernelClearLog(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.log.clear();
}

HOST_KERNEL_API void kernelSetFaults(const KernelFaults* faults) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.faults = faults ? *faults : KernelFaults{};
  k.allocCalls = k.readCalls = k.writeCalls = k.openCalls = k.flushCalls = 0;
}

HOST_KERNEL_API void kernelSetLogging(int32_t enabled) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.logging = enabled != 0;
}

HOST_KERNEL_API uint32_t kernelCallCount(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return static_cast<uint32_t>(k.log.size());
}

HOST_KERNEL_API int32_t kernelCallAt(uint32_t index, KernelCall* call) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (!call || index >= k.log.size()) return 0;
  *call = k.log[index];
  return 1;
}

HOST_KERNEL_API uint32_t kernelLiveBlocks(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return static_cast<uint32_t>(k.blocks.size());
}

HOST_KERNEL_API uint64_t kernelLiveBytes(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.liveBytes;
}

HOST_KERNEL_API uint64_t kernelPeakBytes(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.peakBytes;
}

HOST_KERNEL_API void kernelResetPeak(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.peakBytes = k.liveBytes;
}

HOST_KERNEL_API uint32_t kernelLedgerErrors(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.ledgerErrors;
}

HOST_KERNEL_API const char* kernelLastLedgerError(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.lastLedgerError.c_str();
}

HOST_KERNEL_API uint32_t kernelDescribeLiveBlocks(char* text, uint32_t capacity) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  std::string all;
  for (const auto& [address, block] : k.blocks) {
    char line[200];
    snprintf(line, sizeof line, "%llu bytes from line %d of %s\n",
             static_cast<unsigned long long>(block.size), static_cast<int>(block.line),
             narrow(*block.file).c_str());
    all += line;
  }
  if (text && capacity) {
    size_t n = all.size() < capacity - 1 ? all.size() : capacity - 1;
    memcpy(text, all.data(), n);
    text[n] = 0;
  }
  return static_cast<uint32_t>(all.size() + 1);
}

HOST_KERNEL_API uint32_t kernelCloseWriteErrors(void) {
  return closeWriteErrors;
}

HOST_KERNEL_API uint32_t kernelAllocRefusals(void) {
  return allocRefusals;
}

HOST_KERNEL_API uint32_t kernelOpenFiles(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return static_cast<uint32_t>(k.openFiles.size());
}

HOST_KERNEL_API uint32_t kernelEndOfFileReads(void) {
  return endOfFileReads;
}

HOST_KERNEL_API void kernelResetEndOfFileReads(void) {
  endOfFileReads = 0;
}

HOST_KERNEL_API int32_t kernelBitmapPalette(const BitmapDesc* bitmap,
                                            PaletteEntry* entries,
                                            int32_t capacity) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  auto it = k.palettes.find(bitmap);
  if (it == k.palettes.end()) return -1;
  int32_t count = static_cast<int32_t>(it->second.size());
  for (int32_t i = 0; entries && i < count && i < capacity; ++i)
    entries[i] = it->second[static_cast<size_t>(i)];
  return count;
}

HOST_KERNEL_API void kernelForgetBitmapPalette(const BitmapDesc* bitmap) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.palettes.erase(bitmap);
}

HOST_KERNEL_API const void* kernelRegisteredModule(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.registered;
}

HOST_KERNEL_API uint32_t kernelRegistrations(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.registrations;
}

}  // extern "C"
