// What the reference kernel offers a host beside the services the filter calls: the palette a
// load stored, what happened to this thread's reads and closes, and the ledger's figures.
// Production hosts (host/lib, tgahost, the benchmark) include this alone; the tests' call log
// and fault injection are in kernel_control.h. C or C++.
//
// All functions are safe to call from several threads.
#pragma once

#include <stdint.h>

#include "../../host_interface/flt_platform.h"
#include "../../host_interface/flt_records.h"

// Palette store: copies the palette stored for a bitmap into entries (at most capacity);
// returns the stored count, or -1 when none is stored. Forget drops it.
FLT_EXTERN_C HOST_KERNEL_API int32_t kernelBitmapPalette(const BitmapDesc* bitmap,
                                                         PaletteEntry* entries,
                                                         int32_t capacity);
FLT_EXTERN_C HOST_KERNEL_API void kernelForgetBitmapPalette(const BitmapDesc* bitmap);

// Closes on the calling thread that returned -1 because bytes the kernel had gathered for the
// file could not be written (a full disk found at a flush). A caller that closes through code
// which ignores the close's result (a filter) compares this count before and after.
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelCloseWriteErrors(void);

// hostAlloc calls on the calling thread that returned no block (out of memory, or a fault set
// here). A host compares it before and after an operation to tell a failure for want of memory
// from one the file caused, where the filter's result does not say which.
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelAllocRefusals(void);

// Reads made on the calling thread that asked for bytes and got none (the end of the file, or
// the endReadsFrom fault), since the thread's last kernelResetEndOfFileReads(). A host learns
// from it that a load ran out of data even when the filter completed the rows and succeeded.
// Kept for compatibility: nothing in this project calls these any more, but they are part of
// libhostkernel.so.1's and hostkernel.dll's interface, and hosts built against it may.
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelEndOfFileReads(void);
FLT_EXTERN_C HOST_KERNEL_API void kernelResetEndOfFileReads(void);

// The ledger of live blocks, over all threads.
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelLiveBlocks(void);
FLT_EXTERN_C HOST_KERNEL_API uint64_t kernelLiveBytes(void);
FLT_EXTERN_C HOST_KERNEL_API uint64_t kernelPeakBytes(void);  // since kernelResetPeak()
FLT_EXTERN_C HOST_KERNEL_API void kernelResetPeak(void);
// Frees of unknown blocks, double frees and overwritten guard bytes seen so far, and the last
// such report (also printed to stderr when it happens).
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelLedgerErrors(void);
FLT_EXTERN_C HOST_KERNEL_API const char* kernelLastLedgerError(void);
// Describes the live blocks (size and tag), one per line, into text; returns the length needed.
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelDescribeLiveBlocks(char* text, uint32_t capacity);

// Files opened through hostFileOpen and not yet closed.
FLT_EXTERN_C HOST_KERNEL_API uint32_t kernelOpenFiles(void);
