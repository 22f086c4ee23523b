// The host kernel's services, as the filter sees them. The real kernel exports them by ordinal
// (given beside each); the filter relies only on the argument lists and results below.
#pragma once

#include <stdint.h>

#include "flt_platform.h"
#include "flt_records.h"

#if defined(__cplusplus)
extern "C" {
#endif

// 184. Opens a file; access and permission are the C run-time's flag values. -1 on failure.
HOST_KERNEL_API HostFileHandle FLT_CALL hostFileOpen(const char* fileName,
                                                     int32_t access,
                                                     int32_t permission);
// 183.
HOST_KERNEL_API int32_t FLT_CALL hostFileClose(HostFileHandle file);
// 185. Number of bytes read; 0 or less when nothing could be read.
HOST_KERNEL_API int32_t FLT_CALL hostFileRead(HostFileHandle file, void* buffer, int32_t byteCount);
// 188. Number of bytes written.
HOST_KERNEL_API int32_t FLT_CALL hostFileWrite(HostFileHandle file,
                                               const void* buffer,
                                               int32_t byteCount);
// 187. Origin HOST_SEEK_SET or HOST_SEEK_CURRENT; the new offset, or -1.
HOST_KERNEL_API int64_t FLT_CALL hostFileSeek(HostFileHandle file,
                                              uint32_t offsetLow,
                                              int32_t offsetHigh,
                                              int32_t origin);
// 135. A block of count x size bytes, or null. Tagged with the caller's line and source path.
HOST_KERNEL_API void* FLT_CALL hostAlloc(uint32_t count,
                                         uint32_t size,
                                         int32_t sourceLine,
                                         const char16_t* sourceFile);
// 137.
HOST_KERNEL_API void FLT_CALL hostFree(void* block, int32_t sourceLine, const char16_t* sourceFile);
// 216. Stores a copy of the entries as the bitmap's palette.
HOST_KERNEL_API int32_t FLT_CALL hostSetBitmapPalette(BitmapDesc* bitmap,
                                                      const PaletteEntry* entries,
                                                      int32_t entryCount);
// 1402. Registers the calling module by an address inside it.
HOST_KERNEL_API int32_t FLT_CALL hostRegisterModule(const void* moduleAddress);

#if defined(__cplusplus)
}  // extern "C"
#endif
