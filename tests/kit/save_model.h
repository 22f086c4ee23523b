// What fltSave must do for a host's answers and the kernel's faults: the result, the flag word
// it leaves, the rows it fetches, the blocks it asks for and the file's bytes. Written from the
// file format and the host's rules, not from the filter's code.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "bytes.h"
#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "host_interface/flt_records.h"

namespace kit {

struct SaveCase {
  int32_t bitsPerPixel = 24;
  int32_t format = FORMAT_TGA_RLE;
  uint32_t saveFlags = 0;
  int32_t srcWidth = 0;
  int32_t srcHeight = 0;
  int32_t srcView = VIEW_BOTTOM_FIRST;
  int32_t convWidth = 0;
  int32_t convHeight = 0;
  int32_t convDepth = 24;
  int32_t prepareResult = 1;
  bool changeFlags = false;  // prepare ORs flagsOr into the flag word
  uint32_t flagsOr = 0;
  bool nullConverted = false;
  bool nullRowBuffer = false;
  bool nullColorTable = false;
  int32_t fetchStopAt = -1;  // the fetch (0-based) that returns fetchStopResult
  int32_t fetchStopResult = 1;
  KernelFaults faults{};
};

struct SaveModel {
  int32_t result = FLT_SUCCESS;
  bool prepared = false;
  uint32_t flagsAfter = 0;
  bool created = false;
  Bytes file;
  std::vector<int32_t> fetches;  // storage indices, in order
  std::vector<uint64_t> allocs;  // sizes asked of hostAlloc, in order
  bool encoderFailed = false;    // the row encoder failed: its block goes back after the close
};

bool acceptedSaveDepth(int32_t bits);
// A dimension the 16-bit header fields can hold.
bool fitsHeader(int32_t dimension);
// Bytes of one converted row.
uint32_t convertedRowBytes(const SaveCase& c);

// `colorTable` is the host's (8 + 256 x 4 bytes); rowAt(index, bytes) the host's converted row at
// a storage index.
SaveModel modelSave(const SaveCase& c,
                    const uint8_t* colorTable,
                    const std::function<Bytes(int32_t index, uint32_t bytes)>& rowAt);

}  // namespace kit
