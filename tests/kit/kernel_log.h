// The reference kernel's call log in the forms the checks use, and the kernel's own rule for
// refusing a block.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/kernel/kernel_control.h"

namespace kit {

std::vector<KernelCall> callLog();
// Just the calls of one service.
std::vector<KernelCall> callsOf(const std::vector<KernelCall>& calls, KernelService service);
// One line per call, e.g. "open 0 0x100", "read 18", "seek 60 0 1", "alloc 96 1", "free",
// "close", "palette 256", "write 18", "register".
std::vector<std::string> describeCalls(const std::vector<KernelCall>& calls);

// Whether the kernel, set up with `faults`, refuses the k-th hostAlloc (1-based) of `bytes`.
bool allocRefused(const KernelFaults& faults, uint32_t k, uint64_t bytes);

// Any fault that changes what reads deliver.
bool readFaultsActive(const KernelFaults& faults);

}  // namespace kit
