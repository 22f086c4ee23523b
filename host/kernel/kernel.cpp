// Reference host kernel: files over the OS's descriptors, tagged memory with a ledger, the
// palette store and module registration, plus the call log and fault injection of
// kernel_control.h.
//
// Threads are served side by side: the ledger and the table of open files are split into
// shards with a lock each, the ledger's figures are atomic, blocks are poisoned outside any
// lock, and each thread keeps a few freed blocks for its next requests of the same size. The
// one kernel-wide mutex is taken only while the call log is on or a fault is set, and then for
// the whole call, so the log's order and the faults' call counts are exactly a single queue's.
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

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What each thread keeps for its next requests (freed blocks, the buffers of closed files) is
// returned by thread-local destructors. Windows runs those for a DLL under its loader lock, and
// a process whose threads kept anything there does not exit under Wine: no keeping there.
#if defined(_WIN32)
#define KERNEL_KEEPS_PER_THREAD 0
#else
#define KERNEL_KEEPS_PER_THREAD 1
#endif

// Blocks kept for reuse would hide a use after free from the memory checkers: they get every
// block from malloc and back to free.
#if !KERNEL_KEEPS_PER_THREAD || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KERNEL_KEEPS_FREED_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define KERNEL_KEEPS_FREED_BLOCKS 0
#endif
#endif
#ifndef KERNEL_KEEPS_FREED_BLOCKS
#define KERNEL_KEEPS_FREED_BLOCKS 1
#endif
#if KERNEL_KEEPS_FREED_BLOCKS && defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KERNEL_UNDER_VALGRIND() RUNNING_ON_VALGRIND
#endif
#endif
#ifndef KERNEL_UNDER_VALGRIND
#define KERNEL_UNDER_VALGRIND() 0
#endif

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

// The ledger's blocks and the open files, each in shards chosen by address or handle, so threads
// working on different blocks and files rarely meet at a lock. A run-length save obtains and
// returns a block for every row, each thread the same few blocks again and again: among 64
// shards, four jobs' blocks met at a lock often enough to put threads to sleep hundreds of times
// a batch, hence many more shards for the blocks. Open files are few, their handles distinct.
constexpr size_t kBlockShards = 1024;
constexpr int kBlockShardBits = 10;
static_assert(kBlockShards == size_t{1} << kBlockShardBits, "a shard for every hash");
constexpr size_t kFileShards = 64;

struct alignas(64) BlockShard {
  std::mutex mutex;
  std::unordered_map<const void*, Block> blocks;
};

struct alignas(64) FileShard {
  std::mutex mutex;
  std::map<HostFileHandle, std::unique_ptr<OpenFile>> files;
};

size_t blockShard(const void* block) {
  // malloc's blocks are 16-byte aligned; mix the bits above that.
  const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) >> 4;
  return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kBlockShardBits));
}

size_t fileShard(HostFileHandle handle) {
  return static_cast<size_t>(static_cast<uint32_t>(handle)) % kFileShards;
}

struct Kernel {
  // Held for the whole of every service call while the log is on or a fault is set, and by the
  // controls; never on the plain paths.
  std::mutex mutex;
  std::atomic<bool> logging{false};
  std::atomic<bool> faultsSet{false};  // any field of faults not zero
  std::vector<KernelCall> log;
  KernelFaults faults{};
  // Calls since the faults were set: counted only while they are (unset faults need no count).
  uint32_t allocCalls = 0;
  uint32_t readCalls = 0;
  uint32_t writeCalls = 0;
  uint32_t openCalls = 0;
  uint32_t flushCalls = 0;
  BlockShard blockShards[kBlockShards];
  // Each on a cache line of its own: every block obtained or returned changes liveBytes, while
  // peakBytes is mostly only read.
  alignas(64) std::atomic<uint64_t> liveBytes{0};
  alignas(64) std::atomic<uint64_t> peakBytes{0};
  // Every tag a block was obtained with, kept for the kernel's lifetime: the few distinct tags
  // are stored once instead of a copy per block, and a stored tag never moves.
  std::mutex tagMutex;
  std::set<std::u16string, std::less<>> tags;
  std::mutex errorMutex;
  std::atomic<uint32_t> ledgerErrors{0};
  std::string lastLedgerError;
  FileShard fileShards[kFileShards];
  std::mutex paletteMutex;
  std::map<const BitmapDesc*, std::vector<PaletteEntry>> palettes;
  std::atomic<const void*> registered{nullptr};
  std::atomic<uint32_t> registrations{0};

  // Whether a call takes the mutex for its whole length.
  bool queued() const {
    return logging.load(std::memory_order_relaxed) || faultsSet.load(std::memory_order_relaxed);
  }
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

// Whether this thread's service call holds the kernel's mutex (see QueuedCall).
thread_local bool inQueuedCall = false;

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

// The tags this thread interned last, by address, and the kernel's copies of them: a filter
// passes a literal per source file, a few files take turns.
struct RecentTag {
  const char16_t* address = nullptr;
  const std::u16string* stored = nullptr;
};
constexpr size_t kRecentTags = 8;
thread_local RecentTag recentTags[kRecentTags];
thread_local size_t nextRecentTag = 0;

// Whether the text at tag is still the stored copy's (the same address may hold another text by
// now), in one pass over it.
bool sameTag(const char16_t* tag, const std::u16string& stored) {
  const char16_t* text = stored.c_str();
  size_t i = 0;
  while (i < 1024 && tag[i] && tag[i] == text[i])
    ++i;
  return i == stored.size() && (i == 1024 || tag[i] == 0);
}

// The kernel's stored copy of a tag.
const std::u16string* internTag(Kernel& k, const char16_t* tag) {
  // Callers pass the same literals again and again: the recent ones are checked first.
  if (tag) {
    for (const RecentTag& recent : recentTags)
      if (recent.address == tag && sameTag(tag, *recent.stored)) return recent.stored;
  }
  const std::u16string_view view = tagView(tag);
  const std::u16string* stored;
  {
    std::lock_guard<std::mutex> lock(k.tagMutex);
    auto it = k.tags.find(view);
    if (it == k.tags.end()) it = k.tags.emplace(view).first;
    stored = &*it;
  }
  if (tag) {
    recentTags[nextRecentTag] = RecentTag{tag, stored};
    nextRecentTag = (nextRecentTag + 1) % kRecentTags;
  }
  return stored;
}

// Freed blocks this thread keeps for its next requests of the same size: a run-length save
// obtains and returns the same few blocks for every row, and malloc would take its arena's lock
// for each (tgahost runs its jobs on one arena). Few and small, so a thread holds little.
constexpr size_t kKeptBlocks = 8;
constexpr uint64_t kKeptBlockBytesMax = uint64_t{256} << 10;
constexpr uint64_t kKeptBytesMax = uint64_t{1} << 20;

class KeptBlocks {
 public:
  ~KeptBlocks() {
    for (size_t i = 0; i < count_; ++i)
      free(blocks_[i].raw);
  }
  // A kept block of exactly this size, or null.
  uint8_t* take(uint64_t bytes) {
    for (size_t i = count_; i-- > 0;) {
      if (blocks_[i].bytes != bytes) continue;
      uint8_t* raw = blocks_[i].raw;
      kept_ -= bytes;
      blocks_[i] = blocks_[--count_];
      return raw;
    }
    return nullptr;
  }
  // Keeps the block, or says no (then the caller frees it).
  bool keep(uint8_t* raw, uint64_t bytes) {
    if (!enabled() || count_ == kKeptBlocks || bytes > kKeptBlockBytesMax ||
        kept_ + bytes > kKeptBytesMax)
      return false;
    blocks_[count_++] = Kept{raw, bytes};
    kept_ += bytes;
    return true;
  }

 private:
  static bool enabled() {
    static const bool on = KERNEL_KEEPS_FREED_BLOCKS && !KERNEL_UNDER_VALGRIND();
    return on;
  }
  struct Kept {
    uint8_t* raw;
    uint64_t bytes;
  };
  Kept blocks_[kKeptBlocks] = {};
  size_t count_ = 0;
  uint64_t kept_ = 0;
};

#if KERNEL_KEEPS_FREED_BLOCKS
thread_local KeptBlocks keptBlocks;

uint8_t* takeKeptBlock(uint64_t bytes) {
  return keptBlocks.take(bytes);
}
bool keepBlock(uint8_t* raw, uint64_t bytes) {
  return keptBlocks.keep(raw, bytes);
}
#else
uint8_t* takeKeptBlock(uint64_t) {
  return nullptr;
}
bool keepBlock(uint8_t*, uint64_t) {
  return false;
}
#endif

std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s)
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Appends a call to the log; caller holds the mutex (held for the whole call while logging).
void logCall(Kernel& k,
             KernelService service,
             HostFileHandle handle,
             const void* pointer,
             int64_t a0,
             int64_t a1,
             int64_t a2,
             int64_t result,
             const char16_t* tag = nullptr) {
  if (!inQueuedCall || !k.logging) return;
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
  std::lock_guard<std::mutex> lock(k.errorMutex);
  k.lastLedgerError = what;
  k.ledgerErrors.fetch_add(1);
  fprintf(stderr, "kernel ledger: %s\n", what.c_str());
}

bool nthHit(uint32_t calls, uint32_t nth, uint32_t count) {
  if (nth == 0 || calls < nth) return false;
  if (count == 0) count = 1;
  return count == ~0u || calls - nth < count;
}

// How many entries all the shards hold, each shard counted under its own lock.
template <typename Shards, typename Member>
uint32_t entriesInShards(Shards& shards, Member entries) {
  uint32_t count = 0;
  for (auto& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    count += static_cast<uint32_t>((shard.*entries).size());
  }
  return count;
}

// The n-th read or write fault: that call moves at most `result` bytes (>= 0), or fails (< 0).
void applyNthFault(uint32_t calls, uint32_t nth, int32_t result, int64_t* limit, bool* fail) {
  if (!nthHit(calls, nth, 1)) return;
  if (result < 0)
    *fail = true;
  else if (*limit > result)
    *limit = result;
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

// Takes the kernel's mutex for the whole of a service call while the log is on or a fault is
// set: then calls count and log one at a time, in the order they happen. Otherwise nothing.
class QueuedCall {
 public:
  explicit QueuedCall(Kernel& k) : lock_(k.mutex, std::defer_lock) {
    if (k.queued()) {
      lock_.lock();
      inQueuedCall = true;
    }
  }
  ~QueuedCall() { inQueuedCall = false; }
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  // Whether the faults apply to this call (they are set only when it is queued).
  bool queued() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Whether the next flush is to fail as a full disk would (fault injection).
bool flushFaultHit(Kernel& k) {
  if (!inQueuedCall) return false;
  ++k.flushCalls;
  return nthHit(k.flushCalls, k.faults.failFlushNth, 1);
}

// The open file a handle names, or null.
OpenFile* findFile(Kernel& k, HostFileHandle handle) {
  FileShard& shard = k.fileShards[fileShard(handle)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.files.find(handle);
  return it != shard.files.end() ? it->second.get() : nullptr;
}

// Obtains a block of bytes plus the guard, poisoned, and enters it in the ledger; null when
// malloc has none.
void* obtainBlock(Kernel& k, uint64_t bytes, int32_t line, const char16_t* tag) {
  uint8_t* raw = takeKeptBlock(bytes);
  if (!raw) raw = static_cast<uint8_t*>(malloc(static_cast<size_t>(bytes) + kGuardBytes));
  if (!raw) return nullptr;
  memset(raw, KERNEL_POISON_BYTE, static_cast<size_t>(bytes));
  memset(raw + bytes, kGuardByte, kGuardBytes);
  const Block entry{bytes, line, internTag(k, tag)};
  BlockShard& shard = k.blockShards[blockShard(raw)];
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.blocks.emplace(raw, entry);
  }
  const uint64_t live = k.liveBytes.fetch_add(bytes) + bytes;
  uint64_t peak = k.peakBytes.load();
  while (live > peak && !k.peakBytes.compare_exchange_weak(peak, live)) {
  }
  return raw;
}

// Takes a block out of the ledger, checks its guard and returns it; a block the ledger does not
// hold is reported instead.
void releaseBlock(Kernel& k, void* block, int32_t line, const char16_t* tag) {
  BlockShard& shard = k.blockShards[blockShard(block)];
  Block entry{};
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.blocks.find(block);
    if (it != shard.blocks.end()) {
      entry = it->second;
      shard.blocks.erase(it);
      known = true;
    }
  }
  if (!known) {
    char text[160];
    snprintf(text, sizeof text, "free of an unknown or already freed block %p (line %d, %s)", block,
             static_cast<int>(line), narrow(tagString(tag)).c_str());
    reportLedgerError(k, text);
    return;
  }
  // Out of the ledger, the block is this call's alone.
  uint8_t* raw = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (raw[entry.size + i] != kGuardByte) {
      char text[200];
      snprintf(text, sizeof text,
               "bytes after the block of %llu bytes from line %d (%s) were overwritten",
               static_cast<unsigned long long>(entry.size), static_cast<int>(entry.line),
               narrow(*entry.file).c_str());
      reportLedgerError(k, text);
      break;
    }
  }
  k.liveBytes.fetch_sub(entry.size);
  if (!keepBlock(raw, entry.size)) free(raw);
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
  QueuedCall call(k);
  bool refuse = !fileName;
  if (call.queued()) {
    ++k.openCalls;
    refuse = refuse || nthHit(k.openCalls, k.faults.failOpenNth, 1);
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
      FileShard& shard = k.fileShards[fileShard(handle)];
      std::lock_guard<std::mutex> lock(shard.mutex);
      shard.files[handle] = std::move(file);
    }
  }
  logCall(k, KERNEL_FILE_OPEN, handle, fileName, access, permission, 0, handle);
  return handle;
}

HOST_KERNEL_API int32_t FLT_CALL hostFileClose(HostFileHandle file) {
  Kernel& k = kernel();
  QueuedCall call(k);
  std::unique_ptr<OpenFile> f;
  {
    FileShard& shard = k.fileShards[fileShard(file)];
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
    const bool written = !f->buffered || flushWrites(k, *f);
    const bool closed = osClose(f->fd) == 0;
    if (!written) ++closeWriteErrors;
    result = written && closed ? 0 : -1;
  }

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
  QueuedCall call(k);
  int64_t limit = byteCount;
  bool fail = false;
  int32_t overReport = 0;
  if (call.queued()) {
    ++k.readCalls;
    applyNthFault(k.readCalls, k.faults.failReadNth, k.faults.failReadResult, &limit, &fail);
    if (k.faults.endReadsFrom && k.readCalls >= k.faults.endReadsFrom) limit = 0;
    if (k.faults.readPieceMax > 0 && limit > k.faults.readPieceMax) limit = k.faults.readPieceMax;
    overReport =
        nthHit(k.readCalls, k.faults.overReportReadsFrom, ~0u) ? k.faults.overReportBytes : 0;
  }
  OpenFile* f = findFile(k, file);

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

  logCall(k, KERNEL_FILE_READ, file, buffer, byteCount, 0, 0, result);
  return static_cast<int32_t>(result);
}

HOST_KERNEL_API int32_t FLT_CALL hostFileWrite(HostFileHandle file,
                                               const void* buffer,
                                               int32_t byteCount) {
  Kernel& k = kernel();
  QueuedCall call(k);
  int64_t limit = byteCount;
  bool fail = false;
  int32_t overReport = 0;
  if (call.queued()) {
    ++k.writeCalls;
    applyNthFault(k.writeCalls, k.faults.failWriteNth, k.faults.failWriteResult, &limit, &fail);
    overReport =
        nthHit(k.writeCalls, k.faults.overReportWritesFrom, ~0u) ? k.faults.overReportBytes : 0;
  }
  OpenFile* f = findFile(k, file);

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

  logCall(k, KERNEL_FILE_WRITE, file, buffer, byteCount, 0, 0, result);
  return static_cast<int32_t>(result);
}

HOST_KERNEL_API int64_t FLT_CALL hostFileSeek(HostFileHandle file,
                                              uint32_t offsetLow,
                                              int32_t offsetHigh,
                                              int32_t origin) {
  Kernel& k = kernel();
  QueuedCall call(k);
  int64_t offset = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | offsetLow);
  OpenFile* f = findFile(k, file);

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

  logCall(k, KERNEL_FILE_SEEK, file, nullptr, offsetLow, offsetHigh, origin, result);
  return result;
}

HOST_KERNEL_API void* FLT_CALL hostAlloc(uint32_t count,
                                         uint32_t size,
                                         int32_t sourceLine,
                                         const char16_t* sourceFile) {
  Kernel& k = kernel();
  QueuedCall call(k);
  uint64_t bytes = static_cast<uint64_t>(count) * size;
  // count x size must fit the 32-bit size it stands for
  bool refuse = bytes > 0xFFFFFFFFull;
  if (call.queued()) {
    ++k.allocCalls;
    refuse = refuse || nthHit(k.allocCalls, k.faults.failAllocNth, k.faults.failAllocCount) ||
             (k.faults.failAllocAbove && bytes > k.faults.failAllocAbove);
  }
  void* block = refuse ? nullptr : obtainBlock(k, bytes, sourceLine, sourceFile);
  if (!block) ++allocRefusals;
  logCall(k, KERNEL_ALLOC, 0, nullptr, count, size, sourceLine,
          static_cast<int64_t>(reinterpret_cast<uintptr_t>(block)), sourceFile);
  return block;
}

HOST_KERNEL_API void FLT_CALL hostFree(void* block,
                                       int32_t sourceLine,
                                       const char16_t* sourceFile) {
  Kernel& k = kernel();
  QueuedCall call(k);
  logCall(k, KERNEL_FREE, 0, block, sourceLine, 0, 0, 0, sourceFile);
  if (block) releaseBlock(k, block, sourceLine, sourceFile);
}

HOST_KERNEL_API int32_t FLT_CALL hostSetBitmapPalette(BitmapDesc* bitmap,
                                                      const PaletteEntry* entries,
                                                      int32_t entryCount) {
  Kernel& k = kernel();
  QueuedCall call(k);
  int32_t result = 0;
  if (bitmap && entryCount >= 0 && (entries || entryCount == 0)) {
    std::lock_guard<std::mutex> lock(k.paletteMutex);
    k.palettes[bitmap].assign(entries, entries + entryCount);
    result = 1;
  }
  logCall(k, KERNEL_SET_PALETTE, 0, bitmap, entryCount, 0, 0, result);
  return result;
}

HOST_KERNEL_API int32_t FLT_CALL hostRegisterModule(const void* moduleAddress) {
  Kernel& k = kernel();
  QueuedCall call(k);
  k.registered = moduleAddress;
  ++k.registrations;
  logCall(k, KERNEL_REGISTER_MODULE, 0, moduleAddress, 0, 0, 0, 1);
  return 1;
}

// ---- control ----

namespace {

bool anyFault(const KernelFaults& f) {
  return f.failAllocNth || f.failAllocCount || f.failAllocAbove || f.failReadNth ||
         f.failReadResult || f.endReadsFrom || f.readPieceMax || f.failWriteNth ||
         f.failWriteResult || f.failOpenNth || f.overReportReadsFrom || f.overReportWritesFrom ||
         f.overReportBytes || f.failFlushNth;
}

void setFaults(Kernel& k, const KernelFaults& faults) {
  k.faults = faults;
  k.faultsSet = anyFault(faults);
  k.allocCalls = k.readCalls = k.writeCalls = k.openCalls = k.flushCalls = 0;
}

}  // namespace

HOST_KERNEL_API void kernelReset(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.log.clear();
  setFaults(k, KernelFaults{});
}

HOST_KERNEL_API void kernelClearLog(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.log.clear();
}

HOST_KERNEL_API void kernelSetFaults(const KernelFaults* faults) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.mutex);
  setFaults(k, faults ? *faults : KernelFaults{});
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
  return entriesInShards(kernel().blockShards, &BlockShard::blocks);
}

HOST_KERNEL_API uint64_t kernelLiveBytes(void) {
  return kernel().liveBytes.load();
}

HOST_KERNEL_API uint64_t kernelPeakBytes(void) {
  return kernel().peakBytes.load();
}

HOST_KERNEL_API void kernelResetPeak(void) {
  Kernel& k = kernel();
  k.peakBytes = k.liveBytes.load();
}

HOST_KERNEL_API uint32_t kernelLedgerErrors(void) {
  return kernel().ledgerErrors.load();
}

HOST_KERNEL_API const char* kernelLastLedgerError(void) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.errorMutex);
  return k.lastLedgerError.c_str();
}

HOST_KERNEL_API uint32_t kernelDescribeLiveBlocks(char* text, uint32_t capacity) {
  Kernel& k = kernel();
  std::vector<std::pair<const void*, Block>> live;
  for (BlockShard& shard : k.blockShards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    live.insert(live.end(), shard.blocks.begin(), shard.blocks.end());
  }
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return std::less<const void*>()(a.first, b.first);
  });
  std::string all;
  for (const auto& [address, block] : live) {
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
  return entriesInShards(kernel().fileShards, &FileShard::files);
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
  std::lock_guard<std::mutex> lock(k.paletteMutex);
  auto it = k.palettes.find(bitmap);
  if (it == k.palettes.end()) return -1;
  int32_t count = static_cast<int32_t>(it->second.size());
  for (int32_t i = 0; entries && i < count && i < capacity; ++i)
    entries[i] = it->second[static_cast<size_t>(i)];
  return count;
}

HOST_KERNEL_API void kernelForgetBitmapPalette(const BitmapDesc* bitmap) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.paletteMutex);
  k.palettes.erase(bitmap);
}

HOST_KERNEL_API const void* kernelRegisteredModule(void) {
  return kernel().registered.load();
}

HOST_KERNEL_API uint32_t kernelRegistrations(void) {
  return kernel().registrations.load();
}

}  // extern "C"
