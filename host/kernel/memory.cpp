// The reference kernel's memory: tagged blocks with guard bytes, poisoned when obtained, and the
// ledger of live blocks (sharded by address, with atomic figures) that every grant and return
// passes through. Each thread keeps a few freed blocks for its next requests of the same size.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel_internal.h"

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

namespace hostkernel {
namespace {

// Bytes after every block that must still hold this pattern when it is freed.
constexpr size_t kGuardBytes = 16;
constexpr uint8_t kGuardByte = 0x5A;

struct Block {
  uint64_t size;
  int32_t line;
  const std::u16string* file;  // in Ledger::tags
};

// The ledger's blocks, in shards chosen by address, so threads working on different blocks
// rarely meet at a lock. A run-length save obtains and returns a block for every row, each thread
// the same few blocks again and again: among 64 shards, four jobs' blocks met at a lock often
// enough to put threads to sleep hundreds of times a batch, hence this many.
constexpr size_t kBlockShards = 1024;
constexpr int kBlockShardBits = 10;
static_assert(kBlockShards == size_t{1} << kBlockShardBits, "a shard for every hash");

struct alignas(64) BlockShard {
  std::mutex mutex;
  std::unordered_map<const void*, Block> blocks;
};

size_t blockShard(const void* block) {
  // malloc's blocks are 16-byte aligned; mix the bits above that.
  const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) >> 4;
  return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kBlockShardBits));
}

struct Ledger {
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
};

Ledger& ledger() {
  static Ledger instance;
  return instance;
}

// Blocks refused on this thread (kernelAllocRefusals).
thread_local uint32_t allocRefusals = 0;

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
const std::u16string* internTag(Ledger& k, const char16_t* tag) {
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

void reportLedgerError(Ledger& k, const std::string& what) {
  std::lock_guard<std::mutex> lock(k.errorMutex);
  k.lastLedgerError = what;
  k.ledgerErrors.fetch_add(1);
  fprintf(stderr, "kernel ledger: %s\n", what.c_str());
}

// Obtains a block of bytes plus the guard, poisoned, and enters it in the ledger; null when
// malloc has none.
void* obtainBlock(Ledger& k, uint64_t bytes, int32_t line, const char16_t* tag) {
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
void releaseBlock(Ledger& k, void* block, int32_t line, const char16_t* tag) {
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

}  // namespace
}  // namespace hostkernel

using namespace hostkernel;

extern "C" {

HOST_KERNEL_API void* FLT_CALL hostAlloc(uint32_t count,
                                         uint32_t size,
                                         int32_t sourceLine,
                                         const char16_t* sourceFile) {
  Queue& q = queue();
  QueuedCall call(q);
  uint64_t bytes = static_cast<uint64_t>(count) * size;
  // count x size must fit the 32-bit size it stands for
  bool refuse = bytes > 0xFFFFFFFFull;
  if (call.queued()) {
    ++q.allocCalls;
    refuse = refuse || nthHit(q.allocCalls, q.faults.failAllocNth, q.faults.failAllocCount) ||
             (q.faults.failAllocAbove && bytes > q.faults.failAllocAbove);
  }
  void* block = refuse ? nullptr : obtainBlock(ledger(), bytes, sourceLine, sourceFile);
  if (!block) ++allocRefusals;
  call.log(KERNEL_ALLOC, 0, nullptr, count, size, sourceLine,
           static_cast<int64_t>(reinterpret_cast<uintptr_t>(block)), sourceFile);
  return block;
}

HOST_KERNEL_API void FLT_CALL hostFree(void* block,
                                       int32_t sourceLine,
                                       const char16_t* sourceFile) {
  Queue& q = queue();
  QueuedCall call(q);
  call.log(KERNEL_FREE, 0, block, sourceLine, 0, 0, 0, sourceFile);
  if (block) releaseBlock(ledger(), block, sourceLine, sourceFile);
}

HOST_KERNEL_API uint32_t kernelLiveBlocks(void) {
  return entriesInShards(ledger().blockShards, &BlockShard::blocks);
}

HOST_KERNEL_API uint64_t kernelLiveBytes(void) {
  return ledger().liveBytes.load();
}

HOST_KERNEL_API uint64_t kernelPeakBytes(void) {
  return ledger().peakBytes.load();
}

HOST_KERNEL_API void kernelResetPeak(void) {
  Ledger& k = ledger();
  k.peakBytes = k.liveBytes.load();
}

HOST_KERNEL_API uint32_t kernelLedgerErrors(void) {
  return ledger().ledgerErrors.load();
}

HOST_KERNEL_API const char* kernelLastLedgerError(void) {
  Ledger& k = ledger();
  std::lock_guard<std::mutex> lock(k.errorMutex);
  return k.lastLedgerError.c_str();
}

HOST_KERNEL_API uint32_t kernelDescribeLiveBlocks(char* text, uint32_t capacity) {
  Ledger& k = ledger();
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

HOST_KERNEL_API uint32_t kernelAllocRefusals(void) {
  return allocRefusals;
}

}  // extern "C"
