/*
 * Turns the raw bytes of a TGA header, colour map and descriptor into the picture they describe,
 * as small functions that keep no state between calls. A caller parses the 18 header bytes first,
 * since the palette is built from the parsed header. For a band of rows, filterFirstRow chooses
 * what to ask of the filter and orientRows then puts the delivered rows right in place; the two
 * must be used together with the same descriptor.
 */
#include "tga_meaning.h"

#include <string.h>

#include <algorithm>

namespace tgahost {

namespace {

uint16_t word16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

bool parseTgaHeader(const uint8_t* bytes, size_t size, TgaHeader* header) {
  if (size < 18) return false;
  header->idLength = bytes[0];
  header->colorMapType = bytes[1];
  header->imageType = bytes[2];
  header->colorMapFirst = word16(bytes + 3);
  header->colorMapLength = word16(bytes + 5);
  header->colorMapEntrySize = bytes[7];
  header->xOrigin = word16(bytes + 8);
  header->yOrigin = word16(bytes + 10);
  header->width = word16(bytes + 12);
  header->height = word16(bytes + 14);
  header->pixelDepth = bytes[16];
  header->descriptor = bytes[17];
  return true;
}

std::string imageTypeName(uint8_t imageType) {
  switch (imageType) {
    case 0:
      return "no image data";
    case 1:
      return "uncompressed colour-mapped";
    case 2:
      return "uncompressed true-colour";
    case 3:
      return "uncompressed grey-scale";
    case 9:
      return "run-length colour-mapped";
    case 10:
      return "run-length true-colour";
    case 11:
      return "run-length grey-scale";
    default:
      return "unknown (" + std::to_string(imageType) + ")";
  }
}

const char* originName(uint8_t descriptor) {
  static const char* const kNames[] = {"bottom-left", "bottom-right", "top-left", "top-right"};
  return kNames[(descriptor >> 4) & 3];
}

// With height 10, a band of 3 rows from row 2 is asked for at 10 - 2 - 3 = 5. The filter's rows 5,
// 6, 7 are picture rows 4, 3, 2, which orientRows turns back into 2, 3, 4.
int32_t filterFirstRow(uint8_t descriptor, int32_t height, int32_t first, int32_t count) {
  return (descriptor & 0x30) == 0x30 ? height - first - count : first;
}

void orientRows(uint8_t descriptor, RawImage* raw) {
  if (raw->pixels.empty()) return;  // no pixels (a zero width or height): nothing to move
  const size_t rowBytes = raw->rowBytes();
  const size_t pixelBytes = static_cast<size_t>(bytesPerPixel(raw->layout));
  if ((descriptor & 0x30) == 0x30) {
    // Stored top row first, but the filter placed the rows as bottom row first.
    std::vector<uint8_t> swap(rowBytes);
    // Rows are exchanged in pairs from both ends inward, so the middle row of an odd height stays
    // where it is.
    for (int32_t y = 0, z = raw->height - 1; y < z; ++y, --z) {
      uint8_t* a = raw->pixels.data() + rowBytes * static_cast<size_t>(y);
      uint8_t* b = raw->pixels.data() + rowBytes * static_cast<size_t>(z);
      memcpy(swap.data(), a, rowBytes);
      memcpy(a, b, rowBytes);
      memcpy(b, swap.data(), rowBytes);
    }
  }
  // Only the right-to-left bit is tested here, so a top-right picture is mirrored as well as
  // turned upside down.
  if ((descriptor & 0x10) == 0 || raw->width < 2) return;
  uint8_t pixel[4];
  for (int32_t y = 0; y < raw->height; ++y) {
    uint8_t* row = raw->pixels.data() + rowBytes * static_cast<size_t>(y);
    for (size_t x = 0, z = static_cast<size_t>(raw->width) - 1; x < z; ++x, --z) {
      memcpy(pixel, row + x * pixelBytes, pixelBytes);
      memcpy(row + x * pixelBytes, row + z * pixelBytes, pixelBytes);
      memcpy(row + z * pixelBytes, pixel, pixelBytes);
    }
  }
}

PaletteEntry colorMapEntry(const uint8_t* bytes, uint8_t entrySize) {
  PaletteEntry e{0, 0, 0, 0};
  if (entrySize == 15 || entrySize == 16) {
    const uint32_t v = word16(bytes);
    e.red = widen5(v >> 10);
    e.green = widen5(v >> 5);
    e.blue = widen5(v);
  } else if (entrySize == 24 || entrySize == 32) {
    e.blue = bytes[0];
    e.green = bytes[1];
    e.red = bytes[2];
    if (entrySize == 32) e.fourth = bytes[3];
  }
  return e;
}

std::vector<PaletteEntry> paletteFromColorMap(const uint8_t* map,
                                              size_t mapBytes,
                                              const TgaHeader& header) {
  std::vector<PaletteEntry> palette(256, PaletteEntry{0, 0, 0, 0});
  const size_t entryBytes = header.entryBytes();
  if (entryBytes == 0) return palette;
  for (size_t j = 0; j < header.colorMapLength; ++j) {
    const size_t index = header.colorMapFirst + j;
    // Indexes only rise, so the first entry past 255 or past the bytes given ends the loop. With
    // first 250 and length 10, entries 0 to 5 fill 250 to 255 and entry 6 stops it.
    if (index >= palette.size() || (j + 1) * entryBytes > mapBytes) break;
    palette[index] = colorMapEntry(map + j * entryBytes, header.colorMapEntrySize);
  }
  return palette;
}

AlphaUse alphaUseOf(bool validExtensionArea, uint8_t attributeType) {
  if (!validExtensionArea) return AlphaUse::Stored;
  switch (attributeType) {
    case 0:
    case 1:
    case 2:
      return AlphaUse::Ignore;
    case 3:
      return AlphaUse::Straight;
    case 4:
      return AlphaUse::Premultiplied;
    default:
      return AlphaUse::Stored;
  }
}

uint8_t unpremultiplied(uint8_t channel, uint8_t alpha) {
  if (alpha == 0) return 0;
  // Adding half of alpha rounds to nearest: channel 64 at alpha 128 gives 16384 / 128 = 128. A
  // channel larger than its alpha would pass 255, so the result is capped before the cast.
  return static_cast<uint8_t>(std::min(255u, (channel * 255u + alpha / 2u) / alpha));
}

}  // namespace tgahost
