// The few POSIX names the host code uses that MinGW's C run-time lacks, for the Windows build:
// included ahead of every host source there (host/lib and host/tool CMakeLists.txt), so the
// sources stay as they are.
#pragma once

// localtime_r and gmtime_r, which MinGW's time.h offers under this name.
#if !defined(_POSIX_THREAD_SAFE_FUNCTIONS)
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif

#include <fcntl.h>
#include <stddef.h>
#include <sys/types.h>

// Windows' flag for a descriptor that child processes do not inherit, and binary: every open()
// of the host code passes O_CLOEXEC, and none wants the run-time's text translation.
#if !defined(O_CLOEXEC)
#define O_CLOEXEC (O_NOINHERIT | O_BINARY)
#endif

// Reads or writes at an offset of the file open as fd, as POSIX's pread and pwrite (through the
// file's handle, so the run-time's text translation never applies). -1 with errno set on failure.
ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset);
