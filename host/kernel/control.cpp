// The reference kernel's call log and fault injection, and the controls of kernel_control.h
// that set and read them. The services consult them only through the queue (kernel_internal.h).

#include <string.h>

#include "kernel_internal.h"

namespace hostkernel {

namespace {

// Writes at most 39 units plus the terminator, so a longer tag is cut short and a null one becomes
// empty.
void copyTag(char16_t* to, const char16_t* from) {
  size_t i = 0;
  if (from) {
    for (; i + 1 < 40 && from[i]; ++i)
      to[i] = from[i];
  }
  to[i] = 0;
}

// A fault field missing from this list would leave faultsSet false when it is the only one set.
bool anyFault(const KernelFaults& f) {
  return f.failAllocNth || f.failAllocCount || f.failAllocAbove || f.failReadNth ||
         f.failReadResult || f.endReadsFrom || f.readPieceMax || f.failWriteNth ||
         f.failWriteResult || f.failOpenNth || f.overReportReadsFrom || f.overReportWritesFrom ||
         f.overReportBytes || f.failFlushNth;
}

// The caller holds q.mutex. Zeroing the counters makes every nth count from here, so setting the
// same faults again rearms them.
void setFaults(Queue& q, const KernelFaults& faults) {
  q.faults = faults;
  q.faultsSet = anyFault(faults);
  q.active = q.logging || q.faultsSet;
  q.allocCalls = q.readCalls = q.writeCalls = q.openCalls = q.flushCalls = 0;
}

}  // namespace

// Takes no lock itself: the caller must hold q.mutex, under which the controls read and clear the
// log.
void logCall(Queue& q, const LoggedCall& call) {
  if (!q.logging) return;
  KernelCall entry{};
  entry.service = call.service;
  entry.handle = call.handle;
  entry.pointer = call.pointer;
  entry.args[0] = call.a0;
  entry.args[1] = call.a1;
  entry.args[2] = call.a2;
  entry.result = call.result;
  copyTag(entry.tag, call.tag);
  q.log.push_back(entry);
}

// With nth 3 and count 2, calls 3 and 4 hit (differences 0 and 1) and call 5 does not. A count of
// 0 means one call, ~0u every call from nth on. Testing calls < nth first keeps the unsigned
// subtraction from wrapping.
bool nthHit(uint32_t calls, uint32_t nth, uint32_t count) {
  if (nth == 0 || calls < nth) return false;
  if (count == 0) count = 1;
  return count == ~0u || calls - nth < count;
}

}  // namespace hostkernel

using namespace hostkernel;

extern "C" {

// Logging stays as it was, so q.active remains true if it was on.
HOST_KERNEL_API void kernelReset(void) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.log.clear();
  setFaults(q, KernelFaults{});
}

HOST_KERNEL_API void kernelClearLog(void) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.log.clear();
}

HOST_KERNEL_API void kernelSetFaults(const KernelFaults* faults) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  setFaults(q, faults ? *faults : KernelFaults{});
}

HOST_KERNEL_API void kernelSetLogging(int32_t enabled) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.logging = enabled != 0;
  // Faults still set keep the queue active after logging is turned off.
  q.active = q.logging || q.faultsSet;
}

HOST_KERNEL_API uint32_t kernelCallCount(void) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return static_cast<uint32_t>(q.log.size());
}

HOST_KERNEL_API int32_t kernelCallAt(uint32_t index, KernelCall* call) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (!call || index >= q.log.size()) return 0;
  *call = q.log[index];
  return 1;
}

}  // extern "C"
