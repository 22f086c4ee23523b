// The differential's request kinds: the loads each file is read with and the saves each picture
// is written with, each with the kernel faults it runs under.
#pragma once

#include <stdint.h>

#include <vector>

#include "host/kernel/kernel_control.h"

namespace diff {

struct LoadCase {
  int32_t bitsPerPixel;
  int32_t readBufferSize;
  int32_t firstRow;
  int32_t rowCount;
  int32_t stopAt;  // the row callback refuses this row (-1: never)
  KernelFaults faults;
};

struct SaveCase {
  bool rle;
  bool bottomFirst;
  KernelFaults faults;
};

// For a file or picture of this many rows.
std::vector<LoadCase> loadCases(uint32_t height);
std::vector<SaveCase> saveCases(uint32_t height);

}  // namespace diff
