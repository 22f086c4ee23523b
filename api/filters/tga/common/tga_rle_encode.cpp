// Run-length encoding of a save: one row's packets, written with one call.
#include <string.h>

#include "tga.h"

namespace tga {

namespace {

#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Index of the lowest non-zero byte of a non-zero word. Done on 32-bit halves so 32-bit targets
// need no helper from the compiler's run-time library.
inline size_t firstDifferentByte(uint64_t difference) {
  const uint32_t low = static_cast<uint32_t>(difference);
  if (low) return static_cast<size_t>(__builtin_ctz(low)) / 8;
  return 4 + static_cast<size_t>(__builtin_ctz(static_cast<uint32_t>(difference >> 32))) / 8;
}
#endif

// How many pixels from `index` on equal the pixel at `index` (at least 1).
inline uint32_t runLength(const uint8_t* row, uint32_t index, uint32_t pixelCount, uint32_t size) {
  // Pixels index..index+L-1 are equal exactly when each of their bytes equals the byte one
  // pixel before it, so compare the row with itself shifted by one pixel, a word at a time.
  const uint8_t* a = row + static_cast<size_t>(index) * size;
  const uint8_t* b = a + size;
  const size_t limit = static_cast<size_t>(pixelCount - index - 1) * size;
  size_t same = 0;
  while (same + 8 <= limit) {
    uint64_t x, y;
    memcpy(&x, a + same, 8);
    memcpy(&y, b + same, 8);
    if (x != y) {
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      same += firstDifferentByte(x ^ y);
      return 1 + static_cast<uint32_t>(same / size);
#else
      break;
#endif
    }
    same += 8;
  }
  while (same < limit && a[same] == b[same])
    ++same;
  return 1 + static_cast<uint32_t>(same / size);
}

struct PacketWriter {
  uint8_t* out;
  size_t length;

  void raw(const uint8_t* pixels, uint32_t count, uint32_t size) {
    while (count > 0) {
      const uint32_t n = count < kMaxPacketPixels ? count : kMaxPacketPixels;
      out[length++] = static_cast<uint8_t>(n - 1);
      memcpy(out + length, pixels, static_cast<size_t>(n) * size);
      length += static_cast<size_t>(n) * size;
      pixels += static_cast<size_t>(n) * size;
      count -= n;
    }
  }

  void run(const uint8_t* pixel, uint32_t count, uint32_t size) {
    while (count > 0) {
      const uint32_t n = count < kMaxPacketPixels ? count : kMaxPacketPixels;
      out[length++] = static_cast<uint8_t>(kRunPacket | (n - 1));
      memcpy(out + length, pixel, size);
      length += size;
      count -= n;
    }
  }
};

}  // namespace

int32_t writeRleRow(HostFileHandle fileHandle,
                    const uint8_t* rowBuffer,
                    uint8_t* outputBlock,
                    uint32_t rowByteCount,
                    int32_t bitsPerPixel) {
  uint32_t size;
  switch (bitsPerPixel) {
    case 8:
      size = 1;
      break;
    case 16:
      size = 2;
      break;
    case 24:
      size = 3;
      break;
    case 32:
      size = 4;
      break;
    default:
      return FLT_ERROR_BITS_PER_PIXEL;
  }

  // The working blocks are part of the encoder's contract with the host (obtained and returned
  // per row, in this order). The scan itself reads the row in place: a raw stretch is always a
  // contiguous piece of the row, so nothing needs to be staged.
  void* blocks[3] = {TGA_ALLOC(1, size), nullptr, nullptr};
  if (blocks[0]) blocks[1] = TGA_ALLOC(1, size);
  if (blocks[1]) blocks[2] = TGA_ALLOC(rowByteCount, 1);

  int32_t result = FLT_ERROR_NO_MEMORY;
  if (blocks[2]) {
    const uint32_t pixelCount = rowByteCount / size;
    PacketWriter writer{outputBlock, 0};
    uint32_t rawStart = 0;
    uint32_t index = 0;
    while (index < pixelCount) {
      const uint32_t run = runLength(rowBuffer, index, pixelCount, size);
      if (run < 2) {
        ++index;
        continue;
      }
      writer.raw(rowBuffer + static_cast<size_t>(rawStart) * size, index - rawStart, size);
      writer.run(rowBuffer + static_cast<size_t>(index) * size, run, size);
      index += run;
      rawStart = index;
    }
    if (rawStart < pixelCount) {
      // A last pixel outside any run goes out as a one-pixel packet of its own.
      writer.raw(rowBuffer + static_cast<size_t>(rawStart) * size, pixelCount - 1 - rawStart, size);
      writer.raw(rowBuffer + static_cast<size_t>(pixelCount - 1) * size, 1, size);
    }
    const int32_t length = static_cast<int32_t>(writer.length);
    result = hostFileWrite(fileHandle, outputBlock, length) == length ? FLT_SUCCESS
                                                                      : FLT_ERROR_FILE_WRITE;
  }

  for (void* block : blocks) {
    if (block) TGA_FREE(block);
  }
  return result;
}

}  // namespace tga
