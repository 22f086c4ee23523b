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
  // The one thing a plain call reads of the queue: whether the log is on or a fault is set.
  // Changed only under the mutex, by the controls.
  std::atomic<bool> active{false};
  bool logging = false;    // under the mutex
  bool faultsSet = false;  // any field of faults not zero; under the mutex
  std::vector<KernelCall> log;
  KernelFaults faults{};
  // Calls since the faults were set: counted only while they are (unset faults need no count).
  uint32_t allocCalls = 0;
  uint32_t readCalls = 0;
  uint32_t writeCalls = 0;
  uint32_t openCalls = 0;
  uint32_t flushCalls = 0;
};

// Inline, so that a plain call's look at the queue stays inside the service.
inline Queue& queue() {
  static Queue instance;
  return instance;
}

// One service call as the log keeps it: the tag is copied only when it is logged.
struct LoggedCall {
  KernelService service;
  HostFileHandle handle;
  const void* pointer;
  int64_t a0, a1, a2;
  int64_t result;
  const char16_t* tag = nullptr;
};

// Appends a call to the log when it is on; caller holds the mutex (see QueuedCall).
void logCall(Queue& q, const LoggedCall& call);

#if defined(__GNUC__)
#define KERNEL_RARELY(condition) __builtin_expect(!!(condition), 0)
#else
#define KERNEL_RARELY(condition) (condition)
#endif

// Takes the queue's mutex for the whole of a service call while the log is on or a fault is
// set: then calls count and log one at a time, in the order they happen. Otherwise a plain
// call costs one relaxed load and a branch that is not taken, here and at its log().
class QueuedCall {
 public:
  explicit QueuedCall(Queue& q) : queue_(q) {
    if (KERNEL_RARELY(q.active.load(std::memory_order_relaxed))) enter();
  }
  ~QueuedCall() {
    if (KERNEL_RARELY(queued_)) leave();
  }
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  // Whether the faults apply to this call (they are set only when it is queued).
  bool queued() const { return queued_; }
  // Logs the call, when it is queued and the log is on: the fields of a LoggedCall, in order.
  // They make one only then, so that a plain call stores none of them.
  template <typename... Fields>
  void log(const Fields&... fields) {
    if (KERNEL_RARELY(queued_)) logCall(queue_, LoggedCall{fields...});
  }

 private:
  void enter() {
    queue_.mutex.lock();
    queued_ = true;
  }
  void leave() { queue_.mutex.unlock(); }
  Queue& queue_;
  bool queued_ = false;
};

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
