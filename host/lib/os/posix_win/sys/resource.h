// The resource limits of POSIX, for the Windows build, which has none a process can read: every
// getrlimit fails (ENOSYS), so the host code sees no limit and plans with none.
#pragma once

#include <errno.h>
#include <stdint.h>

#define RLIMIT_DATA 2
#define RLIMIT_AS 9
#define RLIM_INFINITY (~uint64_t{0})

typedef uint64_t rlim_t;
struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};

inline int getrlimit(int, struct rlimit*) {
  errno = ENOSYS;
  return -1;
}
