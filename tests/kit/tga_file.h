// TGA files built from their header fields, and read back the way any reader of the format
// must, independently of the filter.
//
//   kit::tgaFile({.imageType = 10, .width = 4, .height = 3, .pixelDepth = 24}, {}, packets)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "bytes.h"

namespace kit {

// The 18-byte header; the defaults are a 1 x 1 uncompressed 24-bit true-colour picture.
struct TgaHeader {
  uint8_t idLength = 0;
  uint8_t colorMapType = 0;
  uint8_t imageType = 2;
  uint16_t firstEntryIndex = 0;
  uint16_t colorMapLength = 0;
  uint8_t colorMapEntrySize = 0;
  uint16_t width = 1;
  uint16_t height = 1;
  uint8_t pixelDepth = 24;
  uint8_t imageDescriptor = 0;

  bool runLength() const { return imageType > 8; }
  uint32_t bytesPerPixel() const { return (pixelDepth + 7u) / 8u; }
  size_t colorMapBytes() const {
    return static_cast<size_t>(colorMapLength) * ((colorMapEntrySize + 7u) / 8u);
  }
};

constexpr size_t kHeaderBytes = 18;

// A header of the given type, pixel depth, size and descriptor byte, without a colour map.
TgaHeader imageHeader(uint8_t imageType,
                      uint8_t pixelDepth,
                      uint16_t width = 1,
                      uint16_t height = 1,
                      uint8_t imageDescriptor = 0);
// `header` with the given colour-map fields.
TgaHeader withColorMap(TgaHeader header,
                       uint8_t colorMapType,
                       uint16_t colorMapLength,
                       uint8_t colorMapEntrySize);

Bytes headerBytes(const TgaHeader& header);
// The fields of the first 18 bytes at `bytes`.
TgaHeader readHeader(const uint8_t* bytes);

// Header, then the image ID (idLength bytes of 'I'), colour map and pixel data, as given.
Bytes tgaFile(const TgaHeader& header, const Bytes& colorMap, const Bytes& pixels);

// The 26-byte TGA 2.0 footer: the extension area's and developer directory's offsets (0: none)
// and the signature.
Bytes tgaFooter(uint32_t extension, uint32_t developer);

struct DecodedTga {
  TgaHeader header;
  Bytes colorMap;
  std::vector<Bytes> rows;  // in file order
  bool ok = false;          // every part was there
};
// Header, image ID, colour map when the type field says there is one, and the raw or
// run-length pixels of every row.
DecodedTga decodeTga(const Bytes& file);

}  // namespace kit
