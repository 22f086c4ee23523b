// The few POSIX names the host code uses that MinGW's C run-time lacks, for the Windows build:
// included ahead of every host source there (host/lib/CMakeLists.txt), so the
// sources stay as they are. (<sys/resource.h>, which MinGW has not at all, is in posix_win/.)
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

// fcntl for the questions the host code asks of a descriptor: F_GETFD, whether it is open (0, or
// -1 with EBADF), and F_GETFL, which Windows answers with O_RDWR for any open descriptor (its
// run-time keeps no access mode to tell). Any other command fails with EINVAL.
#define F_GETFD 1
#define F_GETFL 3
int fcntl(int fd, int command, ...);

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails with EPIPE anyway.
// signal(SIGPIPE, ...) is refused (EINVAL) and changes nothing.
#if !defined(SIGPIPE)
#define SIGPIPE 13
#endif

// Makes a new folder named after pattern, whose last six characters ("XXXXXX") it replaces;
// pattern, or null with errno set.
char* mkdtemp(char* pattern);

// sysconf for _SC_PAGESIZE, the page size Windows reports; -1 with EINVAL for anything else.
#define _SC_PAGESIZE 30
long sysconf(int name);
