/*
 * Copies the kernel's current call log into a vector, picks calls out of it by service or writes
 * them as text, and tells from a fault setup which blocks are refused. Just callLog asks the
 * kernel; the other functions work on their arguments alone.
 */
#include "kernel_log.h"

#include <stdio.h>

#include <string>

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

namespace {

// How each call is written: its word, then as many of its arguments in decimal. An open's
// second argument, the mode flags, is written in hex instead.
struct CallWords {
  KernelService service;
  const char* word;
  int args;
};

// A count of 1 for an open covers args[0]; describeCalls adds the hex flags from args[1] itself.
constexpr CallWords kCallWords[] = {
    {KERNEL_FILE_OPEN, "open", 1},
    {KERNEL_FILE_CLOSE, "close", 0},
    {KERNEL_FILE_READ, "read", 1},
    {KERNEL_FILE_WRITE, "write", 1},
    {KERNEL_FILE_SEEK, "seek", 3},
    {KERNEL_ALLOC, "alloc", 2},
    {KERNEL_FREE, "free", 0},
    {KERNEL_SET_PALETTE, "palette", 1},
    {KERNEL_REGISTER_MODULE, "register", 0},
};

}  // namespace

std::vector<std::string> describeCalls(const std::vector<KernelCall>& calls) {
  std::vector<std::string> out;
  for (const KernelCall& c : calls) {
    const CallWords* words = nullptr;
    for (const CallWords& w : kCallWords)
      if (w.service == c.service) words = &w;
    if (!words) {
      // A service without words still gets an entry, so the output keeps one line per call.
      out.push_back("?" + std::to_string(static_cast<int>(c.service)));
      continue;
    }
    std::string text = words->word;
    for (int i = 0; i < words->args; ++i)
      text += " " + std::to_string(static_cast<long long>(c.args[i]));
    if (c.service == KERNEL_FILE_OPEN) {
      char flags[24];
      snprintf(flags, sizeof flags, " 0x%llx", static_cast<unsigned long long>(c.args[1]));
      text += flags;
    }
    out.push_back(text);
  }
  return out;
}

// With failAllocNth 3, a failAllocCount of 0 refuses the 3rd block alone, 2 refuses the 3rd and
// 4th, and ~0u refuses from the 3rd on. A block over 0xFFFFFFFF bytes is refused under any faults.
bool allocRefused(const KernelFaults& faults, uint32_t k, uint64_t bytes) {
  bool nth = false;
  // Testing k first keeps the unsigned difference below from wrapping for earlier blocks.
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
