/*
 * Builds the lists of load and save requests, each pairing request settings with the kernel faults
 * it runs under. Each loop pass starts from a fresh KernelFaults, so one pass's faults do not
 * carry into the next. Row windows, stop rows and the later faults are worked out from height, so
 * they follow the size of the file or picture.
 */
#include "diff_requests.h"

namespace diff {
namespace {

KernelFaults noFaults() {
  KernelFaults faults{};
  return faults;
}

}  // namespace

// The load requests each file is read with: buffer sizes either side of the clamp and below a
// row, reads cut into small pieces, data that ends early, refused blocks, a stopping host, bands.
std::vector<LoadCase> loadCases(uint32_t height) {
  std::vector<LoadCase> cases;
  const int32_t tall = static_cast<int32_t>(height);
  for (const int32_t depth : {8, 24, 32, 16})
    cases.push_back(LoadCase{depth, 8192, 0, tall, -1, noFaults()});
  for (const int32_t size : {5, 100, 2048, 3000, 8192, 100000, 262144})
    cases.push_back(LoadCase{32, size, 0, tall, -1, noFaults()});
  // For 10 rows this asks for 5 rows from row 3; for a single row both divisions give 0.
  cases.push_back(LoadCase{32, 8192, tall / 3, tall / 2, -1, noFaults()});
  cases.push_back(LoadCase{32, 8192, 0, tall, tall / 2, noFaults()});
  for (const int32_t piece : {1, 3, 7, 129}) {
    KernelFaults faults{};
    faults.readPieceMax = piece;
    cases.push_back(LoadCase{32, 2048, 0, tall, -1, faults});
  }
  for (const uint32_t from : {2u, 3u, 4u, 5u, 8u}) {
    KernelFaults faults{};
    faults.endReadsFrom = from;
    cases.push_back(LoadCase{32, 2048, 0, tall, -1, faults});
    // The same struct serves both cases, so the early end is cleared before the failing read is
    // set.
    faults.endReadsFrom = 0;
    faults.failReadNth = from;
    faults.failReadResult = 77;
    cases.push_back(LoadCase{32, 2048, 0, tall, -1, faults});
  }
  for (const uint32_t nth : {1u, 2u, 3u}) {
    KernelFaults faults{};
    faults.failAllocNth = nth;
    faults.failAllocCount = nth == 3 ? 4 : 1;
    cases.push_back(LoadCase{32, 8192, 0, tall, -1, faults});
  }
  KernelFaults over{};
  over.overReportReadsFrom = 3;
  over.overReportBytes = 5;
  cases.push_back(LoadCase{32, 2048, 0, tall, -1, over});
  return cases;
}

std::vector<SaveCase> saveCases(uint32_t height) {
  std::vector<SaveCase> cases;
  for (const bool rle : {false, true}) {
    for (const bool bottomFirst : {false, true})
      cases.push_back(SaveCase{rle, bottomFirst, noFaults()});
    // The last two grow with the picture: for 64 rows they are 193 and 256. For one row both are
    // 4, repeating the entry before them.
    for (const uint32_t nth : {1u, 2u, 3u, 4u, 3 * height + 1, 4 * height}) {
      KernelFaults faults{};
      faults.failAllocNth = nth;
      cases.push_back(SaveCase{rle, true, faults});
    }
    for (const uint32_t nth : {1u, 2u, 3u, height}) {
      KernelFaults faults{};
      faults.failWriteNth = nth;
      faults.failWriteResult = 3;
      cases.push_back(SaveCase{rle, true, faults});
    }
  }
  return cases;
}

}  // namespace diff
