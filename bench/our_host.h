// Our side of the benchmark: the filter called as a host calls it, through the reference
// kernel, with the least work a host does around it (rows copied into a picture on a load, rows
// copied out of one on a save), and the kernel ledger's peaks during one call.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_images.h"
#include "host_interface/flt_records.h"
#include "tests/kit/picture_host.h"

namespace bench {

// The filter's own cost shows with the 8 KiB read buffer; a host passes a larger one (the host
// library's default, chosen by this benchmark) so that uncompressed rows come in few large reads.
constexpr int32_t kReadBufferSize = 8192;
constexpr int32_t kHostReadBufferSize = 256 * 1024;

// Loads the file into destination (picture.pixelBytes() bytes, top row first); the filter's
// result code.
int32_t ourLoad(const std::string& path,
                const Picture& picture,
                uint8_t* destination,
                int32_t readBufferSize = kReadBufferSize);

// What a save reads from: the picture is already in the layout the file stores, so the
// "converted" copy is the picture itself and fetching a row is one copy.
struct SaveSource {
  const Picture* picture = nullptr;
  Bytes rowBuffer;
  Bytes colorTable;
  kit::PictureSource host{};  // the callbacks' view of the above (tests/kit/picture_host.h)
};

std::unique_ptr<SaveSource> saveSource(const Picture& picture);

// Writes the picture to a new file at path, raw or run-length; the filter's result code.
int32_t ourSave(SaveSource& source, const std::string& path, bool rle);

// The ledger's peak during one call, and the bound it must stay within.
struct Peak {
  std::string what;
  int side;
  uint64_t peak;
  uint64_t bound;
};

// Loads and saves of a 24-bit graphic picture at two sizes, in files under dir; allOk is false
// when a call failed, leaked or passed its bound.
std::vector<Peak> measurePeaks(const std::string& dir, bool& allOk);

}  // namespace bench
