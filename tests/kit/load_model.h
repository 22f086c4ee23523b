// What fltLoad must do with a file's bytes and a request: the result, the step it stops in, the
// blocks it asks for, the records it writes and the rows it hands over. Written from the file
// format and the host's rules, not from the filter's code; the load tests, the fault sweep and
// the fuzzers all take their expectations from here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "bytes.h"
#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"

namespace kit {

struct LoadParams {
  int32_t bitmapDepth = 32;
  int32_t bitmapWidth = 0;
  int32_t readBufferSize = 4096;
  int32_t firstRow = 0;
  int32_t rowCount = 0x7FFFFFFF;
  int32_t stopAt = -1;  // the row callback's call (0-based) that returns stopResult
  int32_t stopResult = 0;
  bool nullFileName = false;
  // Bytes the host takes (each row counted with 64 more) before its row callback returns
  // budgetStop; 0: no limit.
  uint64_t rowBudget = 0;
  int32_t budgetStop = 0;
};

// The steps of a load, in order.
enum class LoadStop {
  Depth,
  NullName,
  Open,
  Header,
  Invalid,
  ImageId,
  ColorMap,
  RowBuffer,
  ReadBuffer,  // run-length: no block of at least 128 bytes; uncompressed: refused
  Rows,
};
const char* stopName(LoadStop stop);

struct LoadModel {
  int32_t result = FLT_SUCCESS;
  LoadStop stop = LoadStop::Depth;
  bool runLength = false;
  uint32_t width = 0;
  uint32_t bytesPerPixel = 0;
  uint32_t fileRowBytes = 0;
  uint64_t pixelStart = 0;
  int32_t startRow = 0;  // the file rows handed over: [startRow, endRow)
  int32_t endRow = 0;
  int32_t viewPerspective = 0;
  int32_t colorOrder = 0;
  int32_t colorsUsed = 0;
  int32_t paletteCount = -1;            // entries stored for the bitmap; -1 none
  bool smallBlockGranted = false;       // run-length: a block under 128 bytes came back at once
  std::vector<uint64_t> allocRequests;  // sizes asked of hostAlloc, in order
  uint32_t readsBeforePixels = 0;       // header, image ID and colour map reads
  bool readsColorMap = false;           // the last of them is the colour map's
  int32_t stopAt = -1;                  // effective: the budget included
  int32_t stopResult = 0;
  std::vector<Bytes> rows;  // what the host receives, in order
};

// The load of `size` bytes of file, when the only faults are the kernel's refusals of blocks
// and a failed open (and, for readsBeforePixels, nothing else).
LoadModel modelLoad(const uint8_t* file,
                    size_t size,
                    const LoadParams& params,
                    const KernelFaults& faults);

// The result of a load whose k-th read (1-based, k <= model.readsBeforePixels) ends, fails or
// comes back short: the header and image ID reads end in a read failure, the colour map's in
// an invalid file.
int32_t resultOfFailedHeaderRead(const LoadModel& model, uint32_t k);

}  // namespace kit
