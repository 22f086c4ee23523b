#include "kernel_log.h"

#include <stdio.h>

namespace kit {

std::vector<KernelCall> callLog() {
  std::vector<KernelCall> calls(kernelCallCount());
  for (uint32_t i = 0; i < calls.size(); ++i)
    kernelCallAt(i, &calls[i]);
  return calls;
}

std::vector<KernelCall> callsOf(const std::vector<KernelCall>& calls, KernelService service) {
  std::vector<KernelCall> out;
  for (const KernelCall& c : calls)
    if (c.service == service) out.push_back(c);
  return out;
}

std::vector<std::string> describeCalls(const std::vector<KernelCall>& calls) {
  std::vector<std::string> out;
  char text[128];
  for (const KernelCall& c : calls) {
    const long long a0 = static_cast<long long>(c.args[0]);
    const long long a1 = static_cast<long long>(c.args[1]);
    const long long a2 = static_cast<long long>(c.args[2]);
    switch (c.service) {
      case KERNEL_FILE_OPEN:
        snprintf(text, sizeof text, "open %lld 0x%llx", a0, static_cast<unsigned long long>(a1));
        break;
      case KERNEL_FILE_CLOSE:
        snprintf(text, sizeof text, "close");
        break;
      case KERNEL_FILE_READ:
        snprintf(text, sizeof text, "read %lld", a0);
        break;
      case KERNEL_FILE_WRITE:
        snprintf(text, sizeof text, "write %lld", a0);
        break;
      case KERNEL_FILE_SEEK:
        snprintf(text, sizeof text, "seek %lld %lld %lld", a0, a1, a2);
        break;
      case KERNEL_ALLOC:
        snprintf(text, sizeof text, "alloc %lld %lld", a0, a1);
        break;
      case KERNEL_FREE:
        snprintf(text, sizeof text, "free");
        break;
      case KERNEL_SET_PALETTE:
        snprintf(text, sizeof text, "palette %lld", a0);
        break;
      case KERNEL_REGISTER_MODULE:
        snprintf(text, sizeof text, "register");
        break;
      default:
        snprintf(text, sizeof text, "?%d", static_cast<int>(c.service));
        break;
    }
    out.push_back(text);
  }
  return out;
}

bool allocRefused(const KernelFaults& faults, uint32_t k, uint64_t bytes) {
  bool nth = false;
  if (faults.failAllocNth != 0 && k >= faults.failAllocNth) {
    const uint32_t count = faults.failAllocCount == 0 ? 1 : faults.failAllocCount;
    nth = count == ~0u || k - faults.failAllocNth < count;
  }
  const bool tooLarge = faults.failAllocAbove != 0 && bytes > faults.failAllocAbove;
  return nth || tooLarge || bytes > 0xFFFFFFFFull;
}

bool readFaultsActive(const KernelFaults& faults) {
  return faults.failReadNth != 0 || faults.endReadsFrom != 0 || faults.readPieceMax != 0;
}

}  // namespace kit
