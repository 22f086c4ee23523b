// The load driver: open, header, image ID, colour map, then one row at a time to the host.
#include <string.h>

#include "tga.h"

namespace tga {

namespace {

constexpr uint32_t kRleBufferMin = 2048;
constexpr uint32_t kRleBufferMax = 8192;
constexpr uint32_t kRleBufferUsable = 128;  // a smaller grant is handed straight back

bool acceptedBitmapDepth(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
}

// The run-length read buffer: `requested` bytes brought into 2048..8192, the request halved
// after each refusal while it is at least 128 bytes. A grant under 128 bytes goes straight
// back; the guard is empty when nothing usable was granted, and `size` holds the last request.
HostBlock obtainRleReadBuffer(int32_t requested, uint32_t& size) {
  // A negative request is taken as the host takes any byte count: 32 bits, unsigned.
  size = static_cast<uint32_t>(requested);
  if (size > kRleBufferMax) size = kRleBufferMax;
  if (size < kRleBufferMin) size = kRleBufferMin;
  HostBlock block(TGA_ALLOC(size, 1));
  while (!block && size >= kRleBufferUsable) {
    size /= 2;
    block.reset(TGA_ALLOC(size, 1));
  }
  if (size < kRleBufferUsable) block.release();
  return block;
}

// Buffered copying of uncompressed rows.
struct RawReader {
  uint8_t* buffer;
  int32_t readFill;
  int32_t readPosition;
};

// Copies `count` bytes of the file into `destination`; false when the data ends first.
bool copyRawRow(RawReader& reader, HostFileHandle file, uint8_t* destination, int32_t count) {
  while (count > 0) {
    if (reader.readPosition >= reader.readFill) {
      // Asks for what the last refill delivered: after a short read, only ever that much.
      const int32_t asked = reader.readFill;
      reader.readFill = hostFileRead(file, reader.buffer, asked);
      reader.readPosition = 0;
      if (reader.readFill <= 0) return false;
      // A host may report more than it was asked for: never copy more than the buffer holds.
      if (reader.readFill > asked) reader.readFill = asked;
    }
    const int32_t there = reader.readFill - reader.readPosition;
    const int32_t n = there < count ? there : count;
    memcpy(destination, reader.buffer + reader.readPosition, static_cast<size_t>(n));
    reader.readPosition += n;
    destination += n;
    count -= n;
  }
  return true;
}

struct Band {
  int32_t startRow;
  int32_t endRow;
};

// The rows of an uncompressed load, in file order. The host asks for `rowCount` rows from
// `firstRow` rows below the top; only the part of that band inside the picture is delivered,
// so the driver never seeks before the pixel data or beyond the last row. An empty band gives
// no row.
Band uncompressedBand(int32_t firstRow, int32_t rowCount, int32_t height, int32_t viewPerspective) {
  int64_t top = firstRow;
  int64_t bottom = static_cast<int64_t>(firstRow) + rowCount;  // exclusive
  if (top < 0) top = 0;
  if (bottom > height) bottom = height;
  if (rowCount <= 0 || top >= bottom) return Band{0, 0};
  const int64_t start = viewPerspective == VIEW_BOTTOM_FIRST ? height - bottom : top;
  return Band{static_cast<int32_t>(start), static_cast<int32_t>(start + (bottom - top))};
}

}  // namespace

int32_t loadTgaFile(FltLoadRequest* request) {
  BitmapDesc* const bitmap = request->bitmap;
  if (!acceptedBitmapDepth(bitmap->bitsPerPixel)) return FLT_ERROR_BITS_PER_PIXEL;
  if (!request->fileName) return FLT_ERROR_NULL_FILE_NAME;

  HostFile file(hostFileOpen(request->fileName, HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ));
  if (!file.isOpen()) return FLT_ERROR_FILE_OPEN;

  uint8_t headerBytes[kHeaderBytes];
  if (!readExact(file.get(), headerBytes, kHeaderBytes)) return FLT_ERROR_FILE_READ;
  TgaHeader header = decodeTgaHeader(headerBytes);
  if (validateTgaHeader(header) != FLT_SUCCESS) return FLT_ERROR_INVALID_FORMAT;
  const bool runLength = isRunLength(header);
  // The decoder holds a run's pixel in 4 bytes: refuse run-length depths it cannot represent.
  if (runLength && (header.pixelDepth == 0 || header.pixelDepth > 32))
    return FLT_ERROR_INVALID_FORMAT;

  if (header.idLength > 0) {
    uint8_t imageIdArea[256];
    if (!readExact(file.get(), imageIdArea, header.idLength)) return FLT_ERROR_FILE_READ;
  }

  int32_t colorMapBytes = 0;
  int32_t bytesPerPixel = 0;
  // Every colour-map failure is one code to the host (host_interface/README.md).
  if (readColorMap(request, file.get(), header, bitmap, colorMapBytes, bytesPerPixel) !=
      FLT_SUCCESS)
    return FLT_ERROR_INVALID_FORMAT;

  const int32_t fileRowBytes = header.width * bytesPerPixel;  // at most 65535 x 32
  const uint32_t pixelStart = kHeaderBytes + header.idLength + static_cast<uint32_t>(colorMapBytes);
  hostFileSeek(file.get(), pixelStart, 0, HOST_SEEK_SET);

  bitmap->viewPerspective = headerViewPerspective(header);
  bitmap->colorOrder = headerColorOrder(header);

  // A row at the larger of the file's and the bitmap's depth and width, plus 4 pixels; in 64 bits,
  // since the bitmap's width is the host's and may be anything.
  const int64_t depth =
      header.pixelDepth > bitmap->bitsPerPixel ? header.pixelDepth : bitmap->bitsPerPixel;
  const int64_t width = bitmap->width > header.width ? bitmap->width : header.width;
  uint32_t rowBufferBytes = 0;
  const int32_t sized = checkedByteCount(static_cast<uint64_t>((depth + 7) / 8),
                                         static_cast<uint64_t>(width + 4), rowBufferBytes);
  if (sized != FLT_SUCCESS) return sized;
  HostBlock rowBuffer(TGA_ALLOC(rowBufferBytes, 1));
  if (!rowBuffer) return FLT_ERROR_NO_MEMORY;

  HostBlock readBuffer;
  RleReader rle;
  RawReader raw{};
  Band band{0, header.height};
  if (runLength) {
    uint32_t size = 0;
    readBuffer = obtainRleReadBuffer(request->readBufferSize, size);
    if (!readBuffer) {
      file.close();  // without a read buffer the file closes before the row buffer goes back
      return FLT_FAILURE;
    }
    initRleReader(rle, readBuffer.get(), size, static_cast<uint32_t>(bytesPerPixel));
  } else {
    // A negative size is taken as the host takes any byte count: 32 bits, unsigned.
    readBuffer.reset(TGA_ALLOC(static_cast<uint32_t>(request->readBufferSize), 1));
    if (!readBuffer) {
      file.close();  // as above: the file first, then the row buffer
      return FLT_FAILURE;
    }
    raw.buffer = readBuffer.get();
    raw.readFill = request->readBufferSize;
    raw.readPosition = raw.readFill;  // at the fill's end, so the first row begins with a refill
    band = uncompressedBand(request->firstRow, request->rowCount, header.height,
                            bitmap->viewPerspective);
    if (band.startRow != 0) {
      // Up to 65535 rows of 65535 x 4 bytes: widened, and handed to the host's seek as its low
      // and high 32-bit halves.
      const int64_t offset = static_cast<int64_t>(band.startRow) * fileRowBytes;
      hostFileSeek(file.get(), static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32),
                   HOST_SEEK_CURRENT);
    }
  }

  const int32_t baseFlags = ROW_ALWAYS | (runLength ? 0 : ROW_UNCOMPRESSED);
  int32_t result = FLT_SUCCESS;
  int32_t rowsDelivered = 0;
  for (int32_t row = band.startRow; row < band.endRow; ++row) {
    if (runLength) {
      readRlePixels(rle, file.get(), rowBuffer.get(), header.width);
    } else if (!copyRawRow(raw, file.get(), rowBuffer.get(), fileRowBytes)) {
      result = FLT_ERROR_FILE_READ;
      break;
    }
    int32_t flags = baseFlags;
    if (row == band.startRow) flags |= ROW_FIRST;
    if (row == band.endRow - 1) flags |= ROW_LAST;
    const int32_t accepted = request->rowCallback(request->userData, bitmap, rowBuffer.get(), flags,
                                                  rowsDelivered, 1, request->callbackParam);
    if (accepted != 1) {
      result = accepted;
      break;
    }
    ++rowsDelivered;
  }
  // The guards release in the order the host expects: read buffer, row buffer, file.
  return result;
}

}  // namespace tga
