// Control of the reference kernel for tests: the call log and fault injection, beside what a
// host has from kernel_host.h. Not part of what the filter sees, nor of what a production host
// needs. C or C++.
//
// All functions are safe to call from several threads; the log and the faults are process-wide,
// so tests that use them run one operation at a time (while either is on, the kernel serves
// one call at a time).
#pragma once

#include <stdint.h>

#include "../../host_interface/flt_platform.h"
#include "../../host_interface/flt_records.h"
#include "kernel_host.h"

enum KernelService {
  KERNEL_FILE_OPEN = 1,
  KERNEL_FILE_CLOSE,
  KERNEL_FILE_READ,
  KERNEL_FILE_WRITE,
  KERNEL_FILE_SEEK,
  KERNEL_ALLOC,
  KERNEL_FREE,
  KERNEL_SET_PALETTE,
  KERNEL_REGISTER_MODULE,
};
typedef enum KernelService KernelService;

// One logged service call. Argument meanings by service:
//   open:     pointer = file name,   args = {access, permission}
//   close:    handle
//   read:     handle, pointer = buffer, args = {byte count asked}
//   write:    handle, pointer = buffer, args = {byte count asked}
//   seek:     handle, args = {offset low, offset high, origin}
//   alloc:    args = {count, size, line}, tag = source file; result = block address
//   free:     pointer = block, args = {line}, tag = source file
//   palette:  pointer = bitmap, args = {entry count}
//   register: pointer = address
// `result` is what the service returned (a count, an offset, a handle, an address or 0).
typedef struct KernelCall KernelCall;
struct KernelCall {
  KernelService service;
  HostFileHandle handle;
  const void* pointer;
  int64_t args[3];
  int64_t result;
  char16_t tag[40];  // copy of the tag string, cut at 39 characters
};

// Fault injection. Counters are 1-based and count calls since the last kernelReset(); 0 means off.
typedef struct KernelFaults KernelFaults;
struct KernelFaults {
  uint32_t failAllocNth;    // refuse the n-th hostAlloc ...
  uint32_t failAllocCount;  // ... and the count-1 after it (0 or 1: just that one; ~0u: all later)
  uint64_t failAllocAbove;  // refuse every block larger than this many bytes (0: off)
  uint32_t failReadNth;     // the n-th hostFileRead ...
  int32_t failReadResult;   // ... reads at most this many bytes (>= 0), or returns -1 unread (< 0)
  uint32_t endReadsFrom;    // from the n-th hostFileRead on, every read delivers 0 bytes
  int32_t readPieceMax;     // every read delivers at most this many bytes (0: off)
  uint32_t failWriteNth;    // the n-th hostFileWrite ...
  int32_t failWriteResult;  // ... writes at most this many bytes (>= 0), or returns -1 unwritten
  uint32_t failOpenNth;     // the n-th hostFileOpen returns -1
  // A host that lies: from the n-th hostFileRead (hostFileWrite) on, every call that moved any
  // bytes reports overReportBytes more than it was asked for.
  uint32_t overReportReadsFrom;
  uint32_t overReportWritesFrom;
  int32_t overReportBytes;
  // The n-th time the kernel writes a file's gathered bytes to the OS, the OS refuses them as a
  // full disk would. The write is then lost: the service call that flushed (a write) or any
  // later write returns -1, and the close returns -1 and counts in kernelCloseWriteErrors.
  uint32_t failFlushNth;
};

FLT_EXTERN_C HOST_KERNEL_API void kernelReset(void);     // log, counters, faults; not the ledger
FLT_EXTERN_C HOST_KERNEL_API void kernelClearLog(void);  // just the log
// Sets the faults and restarts the call counters they refer to.
FLT_EXTERN_C HOST_KERNEL_API void kernelSetFaults(const KernelFaults* faults);
FLT_EXTERN_C HOST_KERNEL_API void kernelSetLogging(int32_t enabled);  // off by default
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelCallCount(void);
FLT_EXTERN_C HOST_KERNEL_API int32_t kernelCallAt(uint32_t index, KernelCall* call);

// The byte every new block is filled with, so code that relies on cleared blocks shows it.
#define KERNEL_POISON_BYTE ((uint8_t)0xA5)

// The address last passed to hostRegisterModule, and how often it was called.
FLT_EXTERN_C HOST_KERNEL_API const void* kernelRegisteredModule(void);
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelRegistrations(void);
