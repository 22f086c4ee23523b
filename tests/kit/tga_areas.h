// TGA files put together piece by piece, with the TGA 2.0 areas (developer directory, extension
// area, footer) at the offsets a test chooses, true or not: for the hostile-area tests and the
// seeds of the fuzz target that reads those areas.
#pragma once

#include <stdint.h>

#include <vector>

#include "bytes.h"

namespace kit {

// One developer directory entry: a tag and the bytes it says are its own.
struct DeveloperTag {
  uint16_t tag;
  uint32_t offset;
  uint32_t size;
};

// A file being put together: its bytes so far; each area goes where the next byte goes, and
// its offset is returned for the footer or another area to name.
struct TgaBuilder {
  Bytes bytes;

  // width x height at 24 bits, pixel bytes 0, 7, 14, ... (modulo 256), and nothing after them.
  static TgaBuilder picture24(uint16_t width, uint16_t height);

  uint32_t at() const { return static_cast<uint32_t>(bytes.size()); }
  void add(const Bytes& more);
  // The count, then each tag's number, offset and size.
  uint32_t directory(const std::vector<DeveloperTag>& tags);
  // 495 bytes, zero but for the size, the author's name (at most 40 bytes) and the offsets of
  // the colour-correction table and the postage stamp.
  uint32_t extension(uint32_t table, uint32_t stamp, const Bytes& author = {});
  void footer(uint32_t extension, uint32_t developer);
};

// A 1 x 1 picture and a developer directory of `count` tags, each naming the whole file from
// the header to the end of the footer.
Bytes tagsNamingTheWholeFile(uint16_t count);

}  // namespace kit
