// The colour-map step of a load: the file's colour map (or a grey ramp) becomes the bitmap's
// palette, and the driver learns the map's length in the file and the bytes per pixel.
#include <string.h>

#include "tga.h"

namespace tga {

namespace {

// Bit i of the input lands in bit 7 - i of the result, so 0x01 becomes 0x80 and 0x10 becomes 0x08.
constexpr uint8_t reverseBits(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    r = static_cast<uint8_t>(r | (((v >> i) & 1) << (7 - i)));
  return r;
}

struct ReverseTable {
  uint8_t bytes[256];
  constexpr ReverseTable() : bytes() {
    for (int i = 0; i < 256; ++i)
      bytes[i] = reverseBits(static_cast<uint8_t>(i));
  }
};

constexpr ReverseTable kReverseTable;

constexpr uint32_t kPaletteEntries = 256;
// Room for 256 entries of 4 bytes; readColorMap checks a map against this before reading it onto
// the stack.
constexpr uint32_t kColorMapBufferBytes = 1024;

}  // namespace

// The macros expand to indices 0 to 255 in order, all constant expressions, so the table is ready
// before any code runs. The extern declaration in tga.h gives this const array external linkage.
const uint8_t bitReverseTable[256] = {
#define R(i) kReverseTable.bytes[(i)]
#define R4(i) R(i), R((i) + 1), R((i) + 2), R((i) + 3)
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
#define R64(i) R16(i), R16((i) + 16), R16((i) + 32), R16((i) + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

// Reads bits from the lowest of each byte upwards and shifts them in from the right, so a field
// comes out bit-reversed and right-aligned. Fields may cross byte boundaries. At least one
// destination byte is written, and a bitCount of 0 stores 0 without touching the source.
void extractBitField(const uint8_t* source,
                     uint32_t bitOffset,
                     uint32_t bitCount,
                     uint8_t* destination) {
  source += bitOffset / 8;
  bitOffset %= 8;
  destination[0] = 0;
  uint32_t collected = 0;
  for (uint32_t i = 0; i < bitCount; ++i) {
    if (collected == 8) {
      ++destination;
      destination[0] = 0;
      collected = 0;
    }
    const uint32_t bit = bitOffset + i;
    const uint8_t value = (source[bit / 8] >> (bit % 8)) & 1;
    destination[0] = static_cast<uint8_t>(destination[0] * 2 + value);
    ++collected;
  }
}

// Works from the current file position, which must be the first byte after the image ID. The
// header must have been through validateTgaHeader, whose promotion of colorMapType decides whether
// a map is read. bytesPerPixel is set only once the image type is accepted, so it is not usable
// after a failure.
int32_t readColorMap(FltLoadRequest* request,
                     HostFileHandle fileHandle,
                     const TgaHeader& header,
                     BitmapDesc* bitmap,
                     int32_t& colorMapBytes,
                     int32_t& bytesPerPixel) {
  PaletteEntry palette[kPaletteEntries];
  // Entries that the map does not supply stay zero, including those below firstEntryIndex.
  memset(palette, 0, sizeof palette);

  const uint32_t bytesPerEntry = (header.colorMapEntrySize + 7u) / 8u;
  const uint32_t mapBytes = header.colorMapLength * bytesPerEntry;  // at most 65535 x 32
  // Set even when the map is skipped, because loadTgaFile adds it to the header and ID lengths to
  // find the pixels.
  colorMapBytes = static_cast<int32_t>(mapBytes);
  int32_t colorCount = header.colorMapLength;

  if (header.colorMapType != 1) {
    colorMapBytes = 0;
  } else if (header.colorMapLength > 0) {
    if (header.pixelDepth > 8) {
      // The pixels do not index this map: step over it, however large it claims to be.
      hostFileSeek(fileHandle, mapBytes, 0, HOST_SEEK_CURRENT);
    } else {
      // Both limits are needed: 1000 one-byte entries fit the buffer but would overrun the
      // palette, while 256 five-byte entries fit the palette but not the buffer.
      if (mapBytes > kColorMapBufferBytes || header.colorMapLength > kPaletteEntries)
        return FLT_ERROR_INVALID_FORMAT;
      uint8_t map[kColorMapBufferBytes];
      if (!readExact(fileHandle, map, mapBytes)) return FLT_ERROR_FILE_READ;

      // Three equal fields, capped at 8 bits: entry sizes 15 and 16 give 5, 24 gives 8, and 32
      // gives 10, cut to 8. The fields therefore never reach past the entry's own bytes.
      const uint32_t fieldBits =
          header.colorMapEntrySize / 3 < 8 ? header.colorMapEntrySize / 3 : 8;
      // Palette entry i is file entry i, from firstEntryIndex up to the map's end.
      for (uint32_t i = header.firstEntryIndex; i < header.colorMapLength; ++i) {
        const uint8_t* entry = map + static_cast<size_t>(i) * bytesPerEntry;
        PaletteEntry& out = palette[i];
        if (fieldBits == 8) {
          out.blue = entry[0];
          out.green = entry[1];
          out.red = entry[2];
          if (bytesPerEntry == 4) out.fourth = entry[3];
        } else {
          // 5-bit fields become v x 8, as the host reads them (host_interface/README.md).
          uint8_t field;
          // The table undoes the reversal and left-aligns the field in one step: a 5-bit 1 is
          // extracted as 10000 binary (0x10), and its reverse is 0x08.
          extractBitField(entry, 0, fieldBits, &field);
          out.blue = bitReverseTable[field];
          extractBitField(entry, fieldBits, fieldBits, &field);
          out.green = bitReverseTable[field];
          extractBitField(entry, 2 * fieldBits, fieldBits, &field);
          out.red = bitReverseTable[field];
        }
      }
    }
  } else {
    colorCount = 0;
  }

  switch (header.imageType) {
    case 1:
    case 9:
    case 2:
    case 10:
    case 3:
    case 11:
      break;
    default:
      return FLT_ERROR_IMAGE_TYPE;
  }
  bytesPerPixel = (header.pixelDepth + 7) / 8;

  const bool grey = header.imageType == 3 || header.imageType == 11;
  const bool trueColor = header.imageType == 2 || header.imageType == 10;
  // Grey images, and true-colour ones of at most 8 bits, get an identity ramp that overwrites any
  // map colours read above.
  if (grey || (trueColor && bytesPerPixel <= 1)) {
    for (uint32_t i = 0; i < kPaletteEntries; ++i) {
      palette[i].blue = palette[i].green = palette[i].red = static_cast<uint8_t>(i);
    }
    colorCount = kPaletteEntries;
  }

  request->bitmap->colorsUsed = colorCount;
  if (colorCount == 0) return FLT_SUCCESS;
  // Only pixels deeper than 8 bits can get here with more than 256 entries, since their map was
  // skipped unchecked: a 300-entry map is reported as 256.
  if (colorCount > static_cast<int32_t>(kPaletteEntries)) {
    colorCount = kPaletteEntries;
    request->bitmap->colorsUsed = colorCount;
  }
  // Deeper pixels are not indices, so for them only the colour count is reported.
  if (header.pixelDepth <= 8) hostSetBitmapPalette(bitmap, palette, colorCount);
  return FLT_SUCCESS;
}

}  // namespace tga
