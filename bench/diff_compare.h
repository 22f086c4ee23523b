// The differential's comparison: one load or save run on a fresh kernel with the call log on,
// everything a host can observe of it recorded, and old and new held to be equal.
#pragma once

#include <stdint.h>

#include <string>

#include "bench_images.h"
#include "diff_host.h"
#include "diff_requests.h"

namespace diff {

// Everything a host sees of one call.
struct Observed {
  int32_t result = 0;
  std::string rows;  // each row's index, flags and row-buffer bytes
  std::string records;
  std::string log;
  bench::Bytes file;
  uint64_t peak = 0;
  uint32_t liveAfter = 0;
  uint32_t openAfter = 0;
};

bool operator==(const Observed& a, const Observed& b);

Observed observeLoad(const Plugin& plugin, const std::string& path, const LoadCase& c);
// Saves into path, which is removed before and after.
Observed observeSave(const Plugin& plugin,
                     const bench::Picture& picture,
                     const SaveCase& c,
                     const std::string& path);

struct Tally {
  uint32_t compared = 0;
  uint32_t differed = 0;
};

// Counts the pair, and reports the first of its differences (for the first 20 that differ).
void compare(Tally& tally, const std::string& what, const Observed& a, const Observed& b);

}  // namespace diff
