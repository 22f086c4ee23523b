// The 18-byte header: decoding, validation, the two host-value rules and the probe.
#include "tga.h"

namespace tga {

namespace {

// "Run Length", as the probe reports the compression of run-length images.
constexpr char16_t kRunLengthName[] = u"Run Length";
constexpr uint32_t kCompressionCapacity = 20;

}  // namespace

// Fields are picked out byte by byte because the 16-bit ones start at odd offset 3 and are
// little-endian; copying over the struct would depend on padding and byte order. Nothing is
// checked here.
TgaHeader decodeTgaHeader(const uint8_t bytes[kHeaderBytes]) {
  TgaHeader header;
  header.idLength = bytes[0];
  header.colorMapType = bytes[1];
  header.imageType = bytes[2];
  header.firstEntryIndex = readLe16(bytes + 3);
  header.colorMapLength = readLe16(bytes + 5);
  header.colorMapEntrySize = bytes[7];
  header.xOrigin = readLe16(bytes + 8);
  header.yOrigin = readLe16(bytes + 10);
  header.width = readLe16(bytes + 12);
  header.height = readLe16(bytes + 14);
  header.pixelDepth = bytes[16];
  header.imageDescriptor = bytes[17];
  return header;
}

// Mirror of decodeTgaHeader: the offsets in both must change together. All 18 bytes are written.
void encodeTgaHeader(const TgaHeader& header, uint8_t bytes[kHeaderBytes]) {
  bytes[0] = header.idLength;
  bytes[1] = header.colorMapType;
  bytes[2] = header.imageType;
  writeLe16(bytes + 3, header.firstEntryIndex);
  writeLe16(bytes + 5, header.colorMapLength);
  bytes[7] = header.colorMapEntrySize;
  writeLe16(bytes + 8, header.xOrigin);
  writeLe16(bytes + 10, header.yOrigin);
  writeLe16(bytes + 12, header.width);
  writeLe16(bytes + 14, header.height);
  bytes[16] = header.pixelDepth;
  bytes[17] = header.imageDescriptor;
}

// Run this before headerColorOrder or readColorMap, as both read the colorMapType it may change.
// Depth is checked only for colour-mapped types; for the others, callers apply their own limits.
int32_t validateTgaHeader(TgaHeader& header) {
  if (header.colorMapType > 1) return FLT_ERROR_INVALID_FORMAT;
  switch (header.imageType) {
    case 1:
    case 9:
      if (header.pixelDepth != 8) return FLT_ERROR_INVALID_FORMAT;
      if (header.colorMapType == 0) {
        // With type byte 0, a length of 16 is promoted below, while a length of 0 leaves the
        // indices without a palette and is refused.
        if (header.colorMapLength == 0) return FLT_ERROR_INVALID_FORMAT;
        // Declared entries mean the map is there, whatever the type byte says.
        header.colorMapType = 1;
      }
      return FLT_SUCCESS;
    case 2:
    case 3:
    case 10:
    case 11:
      return FLT_SUCCESS;
    default:
      return FLT_ERROR_INVALID_FORMAT;
  }
}

// Descriptor 0x20 gives 2, top first; 0x00, 0x10 and 0x30 give 0, 1 and 3, all bottom first. The
// loader also uses the result to place the requested row band in the file.
int32_t headerViewPerspective(const TgaHeader& header) {
  // Only "top row first, left to right" (bit 5 alone) is top-first; bit 4 never reorders pixels.
  return ((header.imageDescriptor >> 4) & 3) == 2 ? VIEW_TOP_FIRST : VIEW_BOTTOM_FIRST;
}

// Gives 0 under the same conditions in which readColorMap reads the file's map as a palette; an
// 8-bit grey image without a map gives 1.
int32_t headerColorOrder(const TgaHeader& header) {
  return (header.colorMapType == 1 && header.colorMapLength > 0 && header.pixelDepth <= 8) ? 0 : 1;
}

// The info record is written only after every check has passed, so a refused file leaves it
// untouched. The file stays open, positioned just after the header.
int32_t probeTgaFile(FltInfoRequest* request) {
  const HostFileHandle file = request->fileHandle;
  hostFileSeek(file, 0, 0, HOST_SEEK_SET);
  uint8_t bytes[kHeaderBytes];
  if (!readExact(file, bytes, kHeaderBytes)) return FLT_FAILURE;
  TgaHeader header = decodeTgaHeader(bytes);
  const int32_t valid = validateTgaHeader(header);
  if (valid != FLT_SUCCESS) return valid;
  // This depth list belongs to the probe; loadTgaFile does not apply it.
  switch (header.pixelDepth) {
    case 8:
    case 15:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return FLT_FAILURE;
  }

  FileInfoRecord* info = request->info;
  info->format = isRunLength(header) ? FORMAT_TGA_RLE : FORMAT_TGA;
  info->width = header.width;
  info->height = header.height;
  // 15-bit pixels occupy two bytes in the file, so they are reported, and sized below, as 16.
  info->bitsPerPixel = header.pixelDepth == 15 ? 16 : header.pixelDepth;
  info->colorOrder = headerColorOrder(header);
  info->viewPerspective = headerViewPerspective(header);
  // At most 32 x 65535 + 31 bits: no overflow in 32 bits.
  const uint32_t rowStride =
      4 * ((static_cast<uint32_t>(info->bitsPerPixel) * info->width + 31) / 32);
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, so 12 bytes. The largest picture,
  // 262140 x 65535, exceeds 32 bits, hence the wide product split into two halves.
  const uint64_t sizeInMemory = static_cast<uint64_t>(rowStride) * info->height;
  info->sizeInMemoryLow = static_cast<uint32_t>(sizeInMemory);
  info->sizeInMemoryHigh = static_cast<uint32_t>(sizeInMemory >> 32);
  if (isRunLength(header)) {
    // The name is 10 characters and a terminator, so the break after copying the zero ends the
    // loop before it reads past the literal. Other images leave the field as it was.
    for (uint32_t i = 0; i < kCompressionCapacity; ++i) {
      info->compression[i] = kRunLengthName[i];
      if (kRunLengthName[i] == 0) break;
    }
  }
  // Tests the reported depth, so 15-bit files get the flag too; OR keeps the bits already set in
  // the record.
  if (info->bitsPerPixel == 16) info->flags |= INFO_FLAG_16_BIT;
  return FLT_SUCCESS;
}

}  // namespace tga
