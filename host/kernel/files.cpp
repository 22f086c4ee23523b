// The reference kernel's files, over the OS's descriptors, served the way a fast host serves
// them: a regular file's reads come from an aligned read-ahead buffer, and its writes are
// gathered and written in large aligned pieces, so a caller's small misaligned requests cost a
// memory copy instead of a system call that straddles pages. None of this shows in the
// services' results. The table of open files is sharded by handle.

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>

#include "../../host_interface/flt_codes.h"
#include "../../host_interface/host_services.h"
#include "kernel_internal.h"
#include "os_files.h"

namespace hostkernel {
namespace {

// The kernel's own buffer for each regular file it has open: a fixed size, page-aligned, used
// for read-ahead or for gathered writes (one at a time). A file's state is used without any
// lock: like a C run-time stream, one handle serves one thread at a time (each load
// or save opens its own).
constexpr uint32_t kFileBufferBytes = 128 * 1024;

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

// The open files, in shards chosen by handle: open files are few, their handles distinct.
constexpr size_t kFileShards = 64;

struct alignas(64) FileShard {
  std::mutex mutex;
  std::map<HostFileHandle, std::unique_ptr<OpenFile>> files;
};

size_t fileShard(HostFileHandle handle) {
  return static_cast<size_t>(static_cast<uint32_t>(handle)) % kFileShards;
}

struct FileTable {
  FileShard shards[kFileShards];
};

FileTable& fileTable() {
  static FileTable instance;
  return instance;
}

// Closes on this thread whose buffered writes the OS refused (kernelCloseWriteErrors).
thread_local uint32_t closeWriteErrors = 0;

// Reads on this thread that asked for bytes and got none: the file had ended. Per thread, so
// loads running side by side each see their own.
thread_local uint32_t endOfFileReads = 0;

// What the faults make of one read or write: how many bytes it may move, whether it fails with
// nothing moved, and how many bytes more than asked it claims to have moved.
struct TransferFaults {
  int64_t limit;
  bool fail = false;
  int32_t overReport = 0;
};

// The call counter and the faults one direction of transfer answers to.
struct TransferRule {
  uint32_t Queue::*calls;
  uint32_t KernelFaults::*failNth;  // that call moves at most failResult bytes, or fails (< 0)
  int32_t KernelFaults::*failResult;
  uint32_t KernelFaults::*overReportFrom;
};

constexpr TransferRule kReadRule{&Queue::readCalls, &KernelFaults::failReadNth,
                                 &KernelFaults::failReadResult, &KernelFaults::overReportReadsFrom};
constexpr TransferRule kWriteRule{&Queue::writeCalls, &KernelFaults::failWriteNth,
                                  &KernelFaults::failWriteResult,
                                  &KernelFaults::overReportWritesFrom};

// Counts a queued call and works out its faults (a call that is not queued has none).
TransferFaults queuedTransferFaults(Queue& q, const TransferRule& rule, int32_t byteCount) {
  TransferFaults t{byteCount};
  const uint32_t calls = ++(q.*rule.calls);
  const KernelFaults& faults = q.faults;
  if (nthHit(calls, faults.*rule.failNth, 1)) {
    const int32_t result = faults.*rule.failResult;
    if (result < 0)
      t.fail = true;
    else if (t.limit > result)
      t.limit = result;
  }
  t.overReport = nthHit(calls, faults.*rule.overReportFrom, ~0u) ? faults.overReportBytes : 0;
  return t;
}

// Whether a read or write is refused before it moves anything, as the OS would refuse it.
bool transferRefused(const OpenFile* f,
                     const TransferFaults& t,
                     const void* buffer,
                     int32_t count) {
  return !f || t.fail || count < 0 || (!buffer && count > 0);
}

// The file buffers of closed files this thread keeps for its next opens: a buffer of this size
// is a mapping of its own, and mapping and unmapping one per open makes every other thread's
// page faults wait for the process's memory map.
class KeptFileBuffers {
 public:
  ~KeptFileBuffers() {
    for (size_t i = 0; i < count_; ++i)
      alignedFree(buffers_[i]);
  }
  uint8_t* take() {
    return count_ > 0 ? buffers_[--count_] : static_cast<uint8_t*>(alignedAlloc(kFileBufferBytes));
  }
  void keep(uint8_t* buffer) {
    if (count_ < kKept)
      buffers_[count_++] = buffer;
    else
      alignedFree(buffer);
  }

 private:
  static constexpr size_t kKept = 2;
  uint8_t* buffers_[kKept] = {};
  size_t count_ = 0;
};

#if KERNEL_KEEPS_PER_THREAD
thread_local KeptFileBuffers keptFileBuffers;

uint8_t* takeFileBuffer() {
  return keptFileBuffers.take();
}
void keepFileBuffer(uint8_t* buffer) {
  keptFileBuffers.keep(buffer);
}
#else
uint8_t* takeFileBuffer() {
  return static_cast<uint8_t*>(alignedAlloc(kFileBufferBytes));
}
void keepFileBuffer(uint8_t* buffer) {
  alignedFree(buffer);
}
#endif

OpenFile::~OpenFile() {
  if (buffer) keepFileBuffer(buffer);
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

// Whether the next flush, made by this call, is to fail as a full disk would (fault injection).
bool flushFaultHit(const QueuedCall& call) {
  if (!call.queued()) return false;
  Queue& q = queue();
  ++q.flushCalls;
  return nthHit(q.flushCalls, q.faults.failFlushNth, 1);
}

// The open file a handle names, or null.
OpenFile* findFile(HostFileHandle handle) {
  FileShard& shard = fileTable().shards[fileShard(handle)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.files.find(handle);
  return it != shard.files.end() ? it->second.get() : nullptr;
}

// Writes the gathered bytes. A failure is kept for the close, and fails every later write.
bool flushWrites(const QueuedCall& call, OpenFile& f) {
  if (f.writeFill == 0) return !f.writeFailed;
  const bool ok = !flushFaultHit(call) && writeAt(f.fd, f.buffer, f.writeFill, f.writeStart);
  if (!ok) f.writeFailed = true;
  f.writeFill = 0;
  return ok;
}

int64_t bufferedRead(const QueuedCall& call, OpenFile& f, uint8_t* to, int64_t count) {
  if (!f.readable) return -1;
  flushWrites(call, f);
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

int64_t bufferedWrite(const QueuedCall& call, OpenFile& f, const uint8_t* from, int64_t count) {
  if (!f.writable || f.writeFailed) return -1;
  f.readFill = 0;  // what was read ahead may be about to change
  if (f.writeFill > 0 && f.position != f.writeStart + f.writeFill && !flushWrites(call, f))
    return -1;
  int64_t done = 0;
  while (done < count) {
    if (f.writeFill == 0) f.writeStart = f.position;
    // The first piece ends on a page boundary, so every later flush is page-aligned.
    const int64_t room =
        kFileBufferBytes - f.writeStart % kPageBytes - static_cast<int64_t>(f.writeFill);
    if (f.writeFill == 0 && count - done >= room) {
      // A request as large as the buffer is written from the caller's memory.
      if (flushFaultHit(call) || !writeAt(f.fd, from + done, count - done, f.position)) {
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
    if (n == room && !flushWrites(call, f)) return -1;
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
}  // namespace hostkernel

using namespace hostkernel;

extern "C" {

HOST_KERNEL_API HostFileHandle FLT_CALL hostFileOpen(const char* fileName,
                                                     int32_t access,
                                                     int32_t permission) {
  Queue& q = queue();
  QueuedCall call(q);
  bool refuse = !fileName;
  if (call.queued()) {
    ++q.openCalls;
    refuse = refuse || nthHit(q.openCalls, q.faults.failOpenNth, 1);
  }
  HostFileHandle handle = HOST_INVALID_FILE;
  if (!refuse) {
    const int flags = translateAccess(access);
    int fd = osOpen(fileName, flags, translatePermission(permission));
    if (fd >= 0) {
      auto file = std::make_unique<OpenFile>();
      file->fd = fd;
      file->readable = (flags & (O_WRONLY | O_RDWR)) != O_WRONLY;
      file->writable = (flags & (O_WRONLY | O_RDWR)) != 0;
      if (!(flags & O_APPEND) && isRegularFile(fd)) {
        file->buffer = takeFileBuffer();
        file->buffered = file->buffer != nullptr;
        // Where the descriptor starts (0, unless the OS says otherwise).
        const long long at = osSeek(fd, 0, SEEK_CUR);
        file->position = at > 0 ? at : 0;
      }
      handle = fd;
      FileShard& shard = fileTable().shards[fileShard(handle)];
      std::lock_guard<std::mutex> lock(shard.mutex);
      shard.files[handle] = std::move(file);
    }
  }
  call.log(KERNEL_FILE_OPEN, handle, fileName, access, permission, 0, handle);
  return handle;
}

HOST_KERNEL_API int32_t FLT_CALL hostFileClose(HostFileHandle file) {
  Queue& q = queue();
  QueuedCall call(q);
  std::unique_ptr<OpenFile> f;
  {
    FileShard& shard = fileTable().shards[fileShard(file)];
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.files.find(file);
    if (it != shard.files.end()) {
      f = std::move(it->second);
      shard.files.erase(it);
    }
  }

  int32_t result = -1;
  if (f) {
    // A write that failed only at a flush is reported here, and counted for callers that
    // cannot see this result.
    const bool written = !f->buffered || flushWrites(call, *f);
    const bool closed = osClose(f->fd) == 0;
    if (!written) ++closeWriteErrors;
    result = written && closed ? 0 : -1;
  }

  call.log(KERNEL_FILE_CLOSE, file, nullptr, 0, 0, 0, result);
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
  Queue& q = queue();
  QueuedCall call(q);
  TransferFaults t{byteCount};
  if (call.queued()) {
    t = queuedTransferFaults(q, kReadRule, byteCount);
    if (q.faults.endReadsFrom && q.readCalls >= q.faults.endReadsFrom) t.limit = 0;
    if (q.faults.readPieceMax > 0 && t.limit > q.faults.readPieceMax)
      t.limit = q.faults.readPieceMax;
  }
  OpenFile* f = findFile(file);

  int64_t result;
  if (transferRefused(f, t, buffer, byteCount))
    result = -1;
  else if (t.limit <= 0)
    result = 0;
  else if (f->buffered)
    result = bufferedRead(call, *f, static_cast<uint8_t*>(buffer), t.limit);
  else
    result = osRead(f->fd, buffer, static_cast<unsigned>(t.limit));
  if (result == 0 && byteCount > 0) ++endOfFileReads;
  result = overReported(result, byteCount, t.overReport);

  call.log(KERNEL_FILE_READ, file, buffer, byteCount, 0, 0, result);
  return static_cast<int32_t>(result);
}

HOST_KERNEL_API int32_t FLT_CALL hostFileWrite(HostFileHandle file,
                                               const void* buffer,
                                               int32_t byteCount) {
  Queue& q = queue();
  QueuedCall call(q);
  TransferFaults t{byteCount};
  if (call.queued()) t = queuedTransferFaults(q, kWriteRule, byteCount);
  OpenFile* f = findFile(file);

  int64_t result;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  if (transferRefused(f, t, buffer, byteCount)) {
    result = -1;
  } else if (f->buffered) {
    result = bufferedWrite(call, *f, bytes, t.limit);
  } else {
    // The OS may write less than asked at once; keep going so a short count means a real fault.
    result = 0;
    while (result < t.limit) {
      long long n = osWrite(f->fd, bytes + result, static_cast<unsigned>(t.limit - result));
      if (n <= 0) break;
      result += n;
    }
  }
  result = overReported(result, byteCount, t.overReport);

  call.log(KERNEL_FILE_WRITE, file, buffer, byteCount, 0, 0, result);
  return static_cast<int32_t>(result);
}

HOST_KERNEL_API int64_t FLT_CALL hostFileSeek(HostFileHandle file,
                                              uint32_t offsetLow,
                                              int32_t offsetHigh,
                                              int32_t origin) {
  Queue& q = queue();
  QueuedCall call(q);
  int64_t offset = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow);
  OpenFile* f = findFile(file);

  int64_t result = -1;
  if (f && (origin == HOST_SEEK_SET || origin == HOST_SEEK_CURRENT)) {
    if (f->buffered) {
      flushWrites(call, *f);
      result = seekTarget(origin == HOST_SEEK_SET ? 0 : f->position, offset);
      if (result >= 0) f->position = result;
    } else {
      result = osSeek(f->fd, offset, origin == HOST_SEEK_SET ? SEEK_SET : SEEK_CUR);
    }
  }

  call.log(KERNEL_FILE_SEEK, file, nullptr, offsetLow, offsetHigh, origin, result);
  return result;
}

HOST_KERNEL_API uint32_t kernelCloseWriteErrors(void) {
  return closeWriteErrors;
}

HOST_KERNEL_API uint32_t kernelOpenFiles(void) {
  return entriesInShards(fileTable().shards, &FileShard::files);
}

// Kept for compatibility (see kernel_host.h): no caller here, but exported by the shipped library.
HOST_KERNEL_API uint32_t kernelEndOfFileReads(void) {
  return endOfFileReads;
}

HOST_KERNEL_API void kernelResetEndOfFileReads(void) {
  endOfFileReads = 0;
}

}  // extern "C"
