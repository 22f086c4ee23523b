// The differential's timing: old and new on the benchmark's kinds of picture, interleaved in the
// same rounds, printed as medians and new / old speed.
#pragma once

#include <stdint.h>

#include <string>

#include "diff_host.h"

namespace diff {

// Times the loads and saves whose picture and operation name contain `only`, in files made in
// dir; exits with status 1 when an operation fails.
void timeBoth(const Plugin& old,
              const Plugin& neu,
              const std::string& dir,
              int side,
              int rounds,
              const std::string& only,
              int32_t readBufferSize);

}  // namespace diff
