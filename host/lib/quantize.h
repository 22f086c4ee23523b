// Palettes for 8-bit output: exact when the picture has at most 256 colours, median cut
// otherwise. Alpha plays no part: 8-bit TGA colour maps as the filter writes them hold colour only.
#pragma once

#include <stdint.h>

#include <vector>

#include "host_interface/flt_records.h"
#include "picture.h"

namespace tgahost {

struct IndexedPicture {
  std::vector<PaletteEntry> palette;  // at most 256 entries, fourth byte 0
  std::vector<uint8_t> indices;       // one per pixel, top row first
  bool exact = false;                 // every pixel's colour is in the palette
};

// Exact palette (sorted by colour) when there are at most maxColors colours, else median cut.
IndexedPicture quantize(const Picture& picture, int32_t maxColors = 256);

}  // namespace tgahost
