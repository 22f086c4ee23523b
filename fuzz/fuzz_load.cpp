// fltLoad on arbitrary bytes. The last 16 bytes of an input choose the request (bitmap depth and
// width, read buffer size, band, a row callback that stops) and a kernel fault; the rest is the
// file, loaded through the kernel's file services from a scratch file.
#include <limits.h>

#include "fuzz_support.h"

namespace {

constexpr size_t kParamBytes = 16;

int32_t pickDepth(uint8_t selector) {
  static const int32_t accepted[] = {32, 24, 16, 8, 4, 1};
  static const int32_t refused[] = {0, 2, 15, 33, -1, 64, 7, 12, 31, INT_MAX};
  const uint32_t s = selector % 32u;
  if (s >= 6 && s < 16) return refused[s - 6];
  return accepted[s % 6];
}

// Stop values a host might return; none of them is one of the filter's own codes.
int32_t pickStopResult(uint8_t selector) {
  static const int32_t values[] = {0, 2, -1000, INT_MIN, INT_MAX, 1, -2, 100};
  return values[selector % 8u];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Params p(data, size, kParamBytes);
  fuzz::LoadParams load;
  KernelFaults faults{};

  load.bitmapDepth = pickDepth(p.u8());
  const uint8_t widthMode = p.u8();
  const uint16_t widthValue = p.u16();
  switch (widthMode % 8u) {
    case 1:
    case 2:
      load.bitmapWidth = widthValue;
      break;
    case 3:
      load.bitmapWidth = widthValue + 65536;
      break;
    case 4:
      load.bitmapWidth = -static_cast<int32_t>(widthValue) - 1;
      break;
    case 5:
      load.bitmapWidth = INT_MAX;
      break;
    case 6:
      load.bitmapWidth = 0x20000000 + widthValue;
      break;
    default:
      load.bitmapWidth = 0;
      break;
  }
  const uint8_t bufferMode = p.u8();
  const uint16_t bufferValue = p.u16();
  switch (bufferMode % 8u) {
    case 1:
      load.readBufferSize = bufferValue % 64 + 1;
      break;
    case 2:
      load.readBufferSize = bufferValue + 1;
      break;
    case 3:
      load.readBufferSize = bufferValue + 34465;  // up to 100000
      break;
    case 4:
      load.readBufferSize = bufferValue % 300 + 1;
      break;
    case 5:
      load.readBufferSize = 0;
      break;
    case 6:
      load.readBufferSize = -static_cast<int32_t>(bufferValue) - 1;
      break;
    case 7:
      load.readBufferSize = 2048;
      break;
    default:
      load.readBufferSize = 4096;
      break;
  }
  const uint8_t bandMode = p.u8();
  const uint16_t bandFirst = p.u16();
  const uint16_t bandCount = p.u16();
  switch (bandMode % 4u) {
    case 1:
      load.firstRow = bandFirst % 512;
      load.rowCount = bandCount % 512;
      break;
    case 2:
      load.firstRow = static_cast<int16_t>(bandFirst) * 4099;
      load.rowCount = static_cast<int16_t>(bandCount) * 4099;
      break;
    case 3:
      load.firstRow = static_cast<int16_t>(bandFirst);
      load.rowCount = 0;
      break;
    default:
      break;
  }
  const uint8_t stop = p.u8();
  const uint8_t stopValue = p.u8();
  if (stop != 0) {
    load.stopAt = stop - 1;
    load.stopResult = pickStopResult(stopValue);
  }
  const uint8_t faultKind = p.u8();
  const uint8_t faultValue = p.u8();
  switch (faultKind % 16u) {
    case 8:
      faults.failAllocNth = faultValue % 16u + 1;
      break;
    case 9:
      // Several refusals in a row (all later ones from 128 up): a run-length load's halving
      // may end with a block under 128 bytes.
      faults.failAllocNth = faultValue % 16u + 1;
      faults.failAllocCount = faultValue >= 128 ? ~0u : faultValue / 16u + 2;
      break;
    case 10:
      faults.failReadNth = faultValue + 1u;
      faults.failReadResult = 0;
      break;
    case 11:
      faults.failReadNth = faultValue + 1u;
      faults.failReadResult = -1;
      break;
    case 12:
      faults.failReadNth = faultValue % 32u + 1;
      faults.failReadResult = faultValue / 32 * 7 + 1;
      break;
    case 13:
      faults.endReadsFrom = faultValue + 1u;
      break;
    case 14:
      faults.readPieceMax = faultValue < 128 ? 18 + faultValue * 8 : faultValue - 127;
      break;
    case 15:
      if (faultValue & 1)
        load.nullFileName = true;
      else
        faults.failOpenNth = 1;
      break;
    default:
      break;
  }

  const std::string& path = fuzz::scratchPath("load.tga");
  fuzz::writeBytes(path, p.payload(), p.payloadSize());
  fuzz::report(fuzz::runCheckedLoad(path, p.payload(), p.payloadSize(), load, faults));
  return 0;
}
