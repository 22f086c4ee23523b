// Palettes for 8-bit output: exact when the picture has at most 256 colours, median cut
// otherwise. Alpha plays no part: 8-bit TGA colour maps as the filter writes them hold colour only.
#pragma once

#include <stdint.h>

#include <vector>

#include "host_interface/flt_records.h"
#include "picture.h"

namespace tgahost {

// The palette for a picture, made in one pass over it, and the indices of its rows, made one row
// at a time, so a save holds the picture and a row rather than a second, indexed copy.
//
// With at most maxColors colours the palette is exact, sorted by colour. Otherwise the colours
// are counted in buckets of 5 bits per channel, the buckets are median cut into maxColors boxes,
// each box becomes the mean of its pixels, and every pixel takes its nearest palette entry. Each
// bucket keeps the few entries that can be nearest to a colour inside it, so the search is
// short whatever the number of colours; the memory used is a few megabytes.
class Quantizer {
 public:
  explicit Quantizer(const Picture& picture, int32_t maxColors = 256);

  const std::vector<PaletteEntry>& palette() const { return palette_; }  // fourth byte 0
  bool exact() const { return exact_; }  // every pixel's colour is in the palette

  // The palette indices of row y of `picture`, the picture given to the constructor: width bytes.
  void indexRow(const Picture& picture, int32_t y, uint8_t* out) const;

 private:
  uint8_t nearest(uint32_t colour) const;

  std::vector<PaletteEntry> palette_;
  bool exact_ = false;
  std::vector<uint32_t> exactColours_;  // exact: the palette's colours as 0x00RRGGBB, ascending
  // Median cut: for bucket b, candidates_[candidateStart_[b] .. candidateStart_[b + 1]).
  std::vector<uint32_t> candidateStart_;
  std::vector<uint8_t> candidates_;
};

struct IndexedPicture {
  std::vector<PaletteEntry> palette;  // at most 256 entries, fourth byte 0
  std::vector<uint8_t> indices;       // one per pixel, top row first
  bool exact = false;                 // every pixel's colour is in the palette
};

// The whole picture indexed through a Quantizer.
IndexedPicture quantize(const Picture& picture, int32_t maxColors = 256);

}  // namespace tgahost
