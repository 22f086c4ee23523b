// The differential's timing: old and new on the benchmark's kinds of picture, interleaved in the
// same rounds, printed as medians and new / old speed.
#pragma once

#include <stdint.h>

#include <string>

#include "diff_host.h"

namespace diff {

// What is timed: side x side pictures, in `rounds` rounds, the loads and saves whose picture and
// operation name contain `only`, loads reading readBufferSize bytes at a time; the files are
// made in dir.
struct Timing {
  int side = 2048;
  int rounds = 11;
  std::string only;
  int32_t readBufferSize = 8192;
  std::string dir;
};

// Exits with status 1 when an operation fails.
void timeBoth(const Plugin& old, const Plugin& neu, const Timing& timing);

}  // namespace diff
