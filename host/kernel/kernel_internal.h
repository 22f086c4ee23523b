// What the reference kernel's services share, private to the kernel: the queue that serves one
// call at a time while the call log is on or a fault is set (control.cpp), and the per-thread
// keeping that memory.cpp and files.cpp both do.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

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

namespace hostkernel {

// The call log and the faults, with the call counts the faults refer to.
struct Queue {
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

  // Whether a call takes the mutex for its whole length.
  bool queued() const {
    return logging.load(std::memory_order_relaxed) || faultsSet.load(std::memory_order_relaxed);
  }
};

Queue& queue();

// Whether this thread's service call holds the queue's mutex (see QueuedCall).
extern thread_local bool inQueuedCall;

// Takes the queue's mutex for the whole of a service call while the log is on or a fault is
// set: then calls count and log one at a time, in the order they happen. Otherwise nothing.
class QueuedCall {
 public:
  explicit QueuedCall(Queue& q) : lock_(q.mutex, std::defer_lock) {
    if (q.queued()) {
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

// Appends a call to the log; caller holds the mutex (held for the whole call while logging).
void logCall(Queue& q,
             KernelService service,
             HostFileHandle handle,
             const void* pointer,
             int64_t a0,
             int64_t a1,
             int64_t a2,
             int64_t result,
             const char16_t* tag = nullptr);

// Whether the calls-th call is among the count from the nth on (nth 0: never; count ~0u: all).
bool nthHit(uint32_t calls, uint32_t nth, uint32_t count);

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

}  // namespace hostkernel
