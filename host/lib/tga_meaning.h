// What a TGA file means beyond the rows the filter hands over. The filter delivers rows as they
// are stored and builds colour maps its own way; a converter has to show the picture the file
// describes. Each rule below is one small function so it can be checked against a table:
//   - origin: descriptor bits 4 (right to left) and 5 (top to bottom) place the first stored
//     pixel; the picture is shown top-left first for all four origins;
//   - colour maps: entry j of the file's map is palette index firstEntryIndex + j, and 15/16-bit
//     entries widen each 5-bit field as (v << 3) | (v >> 2), as 15/16-bit pixels do;
//   - alpha: a valid TGA 2.0 extension area's attribute type says what the alpha channel is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host_interface/flt_records.h"
#include "picture.h"

namespace tgahost {

// The 18-byte header, field by field.
struct TgaHeader {
  uint8_t idLength = 0;
  uint8_t colorMapType = 0;
  uint8_t imageType = 0;
  uint16_t colorMapFirst = 0;  // first entry index
  uint16_t colorMapLength = 0;
  uint8_t colorMapEntrySize = 0;  // bits
  uint16_t xOrigin = 0;
  uint16_t yOrigin = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t pixelDepth = 0;
  uint8_t descriptor = 0;

  uint32_t alphaBits() const { return descriptor & 0x0Fu; }
  bool rightToLeft() const { return (descriptor & 0x10) != 0; }
  bool topToBottom() const { return (descriptor & 0x20) != 0; }
  bool runLength() const { return imageType >= 9 && imageType <= 11; }
  bool colorMapped() const { return imageType == 1 || imageType == 9; }
  // Bytes of one colour-map entry and of the whole map (what the file holds before the pixels).
  uint32_t entryBytes() const { return (colorMapEntrySize + 7u) / 8u; }
  uint64_t colorMapBytes() const {
    return colorMapType == 1 ? uint64_t{colorMapLength} * entryBytes() : 0;
  }
  uint64_t pixelDataOffset() const { return 18u + idLength + colorMapBytes(); }
};

// False when fewer than 18 bytes are given.
bool parseTgaHeader(const uint8_t* bytes, size_t size, TgaHeader* header);

// "uncompressed true-colour", "run-length colour-mapped", ..., "unknown (163)".
std::string imageTypeName(uint8_t imageType);
// "bottom-left", "bottom-right", "top-left", "top-right".
const char* originName(uint8_t descriptor);

// ---- origin ----

// The filter reads a file with both origin bits set (top right) as bottom row first. A band
// of `count` rows from row `first` of the picture (counted from its top) is therefore asked of
// the filter from the returned row, so that after orientRows the band is the one wanted.
int32_t filterFirstRow(uint8_t descriptor, int32_t height, int32_t first, int32_t count);

// Turns rows placed by the filter's row order (top row first) into the picture the file
// describes: mirrored when stored right to left, upside down for a top-right origin, which
// the filter takes as bottom row first.
void orientRows(uint8_t descriptor, RawImage* raw);

// ---- colour maps ----

// One colour-map entry of 15, 16, 24 or 32 bits (the file's bytes, little-endian) as a palette
// entry: 5-bit fields widened as 15/16-bit pixels are, `fourth` the alpha of a 32-bit entry
// (0 otherwise, as the filter stores it).
PaletteEntry colorMapEntry(const uint8_t* bytes, uint8_t entrySize);

// The 256-entry palette a colour map means: file entry j at index first + j, entries beyond
// the map black. `map` holds the map's first `mapBytes` bytes (entries that would land past
// index 255 are not needed, so a caller may give fewer than the whole map).
std::vector<PaletteEntry> paletteFromColorMap(const uint8_t* map,
                                              size_t mapBytes,
                                              const TgaHeader& header);

// ---- alpha ----

// What the alpha channel means. No valid extension area, or an attribute type this host does
// not know: AlphaUse::Stored (the layout's own rule). 0 (no alpha), 1 and 2 (undefined data,
// ignore it): AlphaUse::Ignore. 3: AlphaUse::Straight. 4: AlphaUse::Premultiplied.
AlphaUse alphaUseOf(bool validExtensionArea, uint8_t attributeType);

// Un-premultiplies an 8-bit colour channel by its alpha (rounded; alpha 0 gives 0).
uint8_t unpremultiplied(uint8_t channel, uint8_t alpha);

}  // namespace tgahost
