// The OS's side of the kernel's files, with one twin for POSIX and one for the Windows C
// run-time (os_files.cpp): descriptors, positioned reads and writes, page-aligned buffers, and
// the C run-time's open flags and permissions translated to the OS's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hostkernel {

constexpr int64_t kPageBytes = 4096;

int osOpen(const char* name, int flags, int mode);
int osClose(int fd);
// Reads and writes retry when a signal interrupts them; a count of -1 is a failure.
long long osRead(int fd, void* buffer, unsigned count);
long long osWrite(int fd, const void* buffer, unsigned count);
long long osSeek(int fd, long long offset, int origin);
long long osReadAt(int fd, void* buffer, unsigned count, long long offset);
long long osWriteAt(int fd, const void* buffer, unsigned count, long long offset);
bool isRegularFile(int fd);
// A block aligned to a page, or null; returned through alignedFree.
void* alignedAlloc(size_t bytes);
void alignedFree(void* block);

// The C run-time's open flags (access) and permission values, as the OS's own.
int translateAccess(int32_t access);
int translatePermission(int32_t permission);

}  // namespace hostkernel
