/*
 * Converts between header fields, whole files and decoded rows. Building goes from a TgaHeader
 * through headerBytes to tgaFile, which joins the parts without checking that they agree, so a
 * caller can make broken files on purpose. decodeTga goes the other way, moving one offset past
 * header, image ID and colour map and testing the file's size before each read.
 */
#include "tga_file.h"

#include <string.h>

#include "rle.h"

namespace kit {

TgaHeader imageHeader(uint8_t imageType,
                      uint8_t pixelDepth,
                      uint16_t width,
                      uint16_t height,
                      uint8_t imageDescriptor) {
  TgaHeader h;
  h.imageType = imageType;
  h.pixelDepth = pixelDepth;
  h.width = width;
  h.height = height;
  h.imageDescriptor = imageDescriptor;
  return h;
}

TgaHeader withColorMap(TgaHeader header,
                       uint8_t colorMapType,
                       uint16_t colorMapLength,
                       uint8_t colorMapEntrySize) {
  header.colorMapType = colorMapType;
  header.colorMapLength = colorMapLength;
  header.colorMapEntrySize = colorMapEntrySize;
  return header;
}

// Two-byte fields go low byte first: a width of 300 is written 0x2C, 0x01. The four zeros fill
// bytes 8 to 11, which readHeader skips.
Bytes headerBytes(const TgaHeader& h) {
  return Bytes{h.idLength,
               h.colorMapType,
               h.imageType,
               static_cast<uint8_t>(h.firstEntryIndex),
               static_cast<uint8_t>(h.firstEntryIndex >> 8),
               static_cast<uint8_t>(h.colorMapLength),
               static_cast<uint8_t>(h.colorMapLength >> 8),
               h.colorMapEntrySize,
               0,
               0,
               0,
               0,
               static_cast<uint8_t>(h.width),
               static_cast<uint8_t>(h.width >> 8),
               static_cast<uint8_t>(h.height),
               static_cast<uint8_t>(h.height >> 8),
               h.pixelDepth,
               h.imageDescriptor};
}

// Reads up to b[17] without a length, so the caller must hold 18 bytes.
TgaHeader readHeader(const uint8_t* b) {
  return TgaHeader{.idLength = b[0],
                   .colorMapType = b[1],
                   .imageType = b[2],
                   .firstEntryIndex = le16(b + 3),
                   .colorMapLength = le16(b + 5),
                   .colorMapEntrySize = b[7],
                   .width = le16(b + 12),
                   .height = le16(b + 14),
                   .pixelDepth = b[16],
                   .imageDescriptor = b[17]};
}

Bytes tgaFile(const TgaHeader& header, const Bytes& colorMap, const Bytes& pixels) {
  return concat({headerBytes(header), Bytes(header.idLength, 'I'), colorMap, pixels});
}

// Two offsets of 4 bytes, low byte first, then 18 bytes of signature from byte 8 fill the 26
// exactly.
Bytes tgaFooter(uint32_t extension, uint32_t developer) {
  Bytes f(26, 0);
  for (int i = 0; i < 4; ++i) {
    f[i] = static_cast<uint8_t>(extension >> (8 * i));
    f[4 + i] = static_cast<uint8_t>(developer >> (8 * i));
  }
  memcpy(&f[8], "TRUEVISION-XFILE.", 18);  // with its terminating zero
  return f;
}

// Each early return leaves ok false but keeps the header and colour map read so far.
DecodedTga decodeTga(const Bytes& file) {
  DecodedTga d;
  if (file.size() < kHeaderBytes) return d;
  d.header = readHeader(file.data());
  size_t at = kHeaderBytes + d.header.idLength;
  if (d.header.colorMapType == 1) {
    const size_t mapBytes = d.header.colorMapBytes();
    if (at + mapBytes > file.size()) return d;
    d.colorMap = slice(file, at, mapBytes);
    at += mapBytes;
  }
  // An image ID can run past the end of the file; without this test the subtractions below would
  // wrap to a huge size.
  if (at > file.size()) return d;
  const uint32_t pixelSize = d.header.bytesPerPixel();
  const size_t rowBytes = static_cast<size_t>(d.header.width) * pixelSize;
  const size_t pixels = static_cast<size_t>(d.header.width) * d.header.height;
  Bytes stream;
  if (d.header.runLength()) {
    const RleDecoded decoded = decodeRle(file.data() + at, file.size() - at, pixels, pixelSize);
    if (!decoded.complete) return d;
    stream = decoded.pixels;
  } else {
    if (file.size() - at < pixels * pixelSize) return d;
    stream = slice(file, at, pixels * pixelSize);
  }
  // Rows are cut in stored order; the descriptor's origin bits are not applied.
  for (uint32_t r = 0; r < d.header.height; ++r)
    d.rows.push_back(slice(stream, r * rowBytes, rowBytes));
  d.ok = true;
  return d;
}

}  // namespace kit
