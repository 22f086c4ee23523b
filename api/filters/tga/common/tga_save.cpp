// The save driver: the host prepares a converted copy, the driver writes header, colour map and
// rows (bottom row first), then the host releases what it prepared.
#include "tga.h"

namespace tga {

namespace {

constexpr uint32_t kColorMapEntries = 256;
constexpr uint32_t kColorMapFileBytes = kColorMapEntries * 3;
constexpr int32_t kMaxDimension = 0xFFFF;  // the header's width and height are 16-bit

bool acceptedSaveDepth(int32_t bitsPerPixel) {
  return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

// What prepareCallback hands over; releaseCallback gets it back exactly once, when the
// save ends, whichever way it ends.
struct Prepared {
  FltSaveRequest* request;
  BitmapDesc* convertedBitmap = nullptr;
  uint32_t flags = 0;
  uint8_t* rowBuffer = nullptr;
  uint8_t* colorTable = nullptr;

  explicit Prepared(FltSaveRequest* r) : request(r) {}
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    request->releaseCallback(request->bitmap, &convertedBitmap, &flags, &rowBuffer, &colorTable);
  }
};

bool fitsHeader(int32_t dimension) {
  return dimension >= 0 && dimension <= kMaxDimension;
}

}  // namespace

int32_t saveTgaFile(FltSaveRequest* request) {
  const int32_t bitsPerPixel = request->bitsPerPixel;
  if (!acceptedSaveDepth(bitsPerPixel)) return FLT_ERROR_BITS_PER_PIXEL;
  const bool runLength = request->format == FORMAT_TGA_RLE;
  const bool colorMapped = bitsPerPixel == 8;
  BitmapDesc* const bitmap = request->bitmap;

  Prepared prepared(request);
  prepared.flags = request->saveFlags | (colorMapped ? 0 : SAVE_FLAG_TRUE_COLOR);
  const int32_t prepareResult = request->prepareCallback(
      bitmap, &prepared.convertedBitmap, bitsPerPixel, &prepared.flags, &prepared.rowBuffer, 1,
      request->userData, request->userData2, &prepared.colorTable);
  request->saveFlags = prepared.flags;
  if (prepareResult < 1) return prepareResult;

  BitmapDesc* const converted = prepared.convertedBitmap;
  if (!converted || !prepared.rowBuffer || (colorMapped && !prepared.colorTable))
    return FLT_ERROR_HOST_PREPARE;
  // A size the 16-bit header fields cannot hold would give a file that lies about its
  // picture; a negative height would leave the row walk without an end.
  if (!fitsHeader(converted->width) || !fitsHeader(converted->height) ||
      !fitsHeader(bitmap->height))
    return FLT_ERROR_IMAGE_SIZE;

  HostFile file(hostFileOpen(request->fileName, HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE,
                             HOST_PERMISSION_WRITE));
  if (!file.isOpen()) return FLT_ERROR_FILE_CREATE;

  const uint32_t rowByteCount =
      static_cast<uint32_t>(converted->width) * static_cast<uint32_t>(converted->bitsPerPixel) / 8;

  TgaHeader header{};
  header.colorMapType = colorMapped ? 1 : 0;
  header.imageType = static_cast<uint8_t>((colorMapped ? 1 : 2) + (runLength ? 8 : 0));
  header.colorMapLength = colorMapped ? kColorMapEntries : 0;
  header.colorMapEntrySize = colorMapped ? 24 : 0;
  header.width = static_cast<uint16_t>(converted->width);
  header.height = static_cast<uint16_t>(converted->height);
  header.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
  header.imageDescriptor = bitsPerPixel == 32 ? 8 : 0;  // 8 attribute bits; bottom row first
  uint8_t headerBytes[kHeaderBytes];
  encodeTgaHeader(header, headerBytes);
  if (!writeAll(file.get(), headerBytes, kHeaderBytes)) return FLT_ERROR_FILE_WRITE;

  if (colorMapped) {
    uint8_t colorMap[kColorMapFileBytes];
    const uint8_t* entry = prepared.colorTable + COLOR_TABLE_ENTRIES_OFFSET;
    for (size_t i = 0; i < kColorMapEntries; ++i, entry += 4) {
      colorMap[3 * i] = entry[0];
      colorMap[3 * i + 1] = entry[1];
      colorMap[3 * i + 2] = entry[2];
    }
    if (!writeAll(file.get(), colorMap, kColorMapFileBytes)) return FLT_ERROR_FILE_WRITE;
  }

  const uint32_t pixelSize = static_cast<uint32_t>(bitsPerPixel) / 8;
  const int64_t encodedBound =
      static_cast<int64_t>(rleRowBound(rowByteCount / pixelSize, pixelSize));

  const int32_t height = bitmap->height;
  const bool bottomFirst = bitmap->viewPerspective == VIEW_BOTTOM_FIRST;
  const int32_t step = bottomFirst ? 1 : -1;
  const int32_t last = bottomFirst ? height : -1;
  for (int32_t index = bottomFirst ? 0 : height - 1; index != last; index += step) {
    const int32_t fetched =
        request->fetchRowCallback(bitmap, converted, prepared.rowBuffer, index, 1, prepared.flags,
                                  request->userData, request->userData2, prepared.colorTable);
    if (fetched != 1) return fetched;

    if (!runLength) {
      if (!writeAll(file.get(), prepared.rowBuffer, rowByteCount)) return FLT_ERROR_FILE_WRITE;
      continue;
    }
    // The encoded row needs up to N x (pixel bytes + 1); the source width plus the row's bytes
    // covers that unless the host's converted copy is wider than the source, and then the
    // true bound is used instead.
    int64_t wanted = static_cast<int64_t>(bitmap->width) + rowByteCount;
    if (wanted < encodedBound) wanted = encodedBound;
    uint32_t outputBlockBytes = 0;
    const int32_t sized = checkedByteCount(static_cast<uint64_t>(wanted), 1, outputBlockBytes);
    if (sized != FLT_SUCCESS) return sized;
    HostBlock outputBlock(TGA_ALLOC(outputBlockBytes, 1));
    if (!outputBlock) return FLT_ERROR_NO_MEMORY;
    const int32_t encoded =
        writeRleRow(file.get(), prepared.rowBuffer, outputBlock.get(), rowByteCount, bitsPerPixel);
    if (encoded != FLT_SUCCESS) {
      // A row that fails: the file closes, then the row's block goes back, then the host
      // releases.
      file.close();
      return encoded;
    }
  }
  // The guards: the file closes, then the host releases.
  return FLT_SUCCESS;
}

}  // namespace tga
