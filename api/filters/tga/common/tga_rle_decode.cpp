// Run-length decoding of a load: one row per call from a buffered read of the file.
//
// A packet is a header byte (bit 7: run, bits 0-6: pixels - 1) followed by one pixel value (run)
// or by that many pixel values (raw). Pixels are copied as opaque byte strings, and a packet may
// run on from one row into the next.
#include <string.h>

#include "tga.h"

namespace tga {

namespace {

void refill(RleReader& reader, HostFileHandle fileHandle) {
  const int32_t got =
      hostFileRead(fileHandle, reader.buffer, static_cast<int32_t>(reader.readSize));
  // A count that is not positive means the data has ended; never trust more than was asked.
  reader.bufferFill = got > 0 ? static_cast<uint32_t>(got) : 0;
  if (reader.bufferFill > reader.readSize) reader.bufferFill = reader.readSize;
  reader.position = 0;
}

// Takes one byte of the stream; false when the file has none left.
inline bool takeByte(RleReader& reader, HostFileHandle fileHandle, uint8_t& byte) {
  if (reader.position >= reader.bufferFill) {
    refill(reader, fileHandle);
    if (reader.bufferFill == 0) return false;
  }
  byte = reader.buffer[reader.position++];
  return true;
}

// Writes `count` copies of a pixel of `size` bytes.
inline void fillPixels(uint8_t* out, const uint8_t* pixel, uint32_t size, uint32_t count) {
  if (size == 1) {
    memset(out, pixel[0], count);
    return;
  }
  const size_t total = static_cast<size_t>(size) * count;
  if (count <= 8) {
    for (uint32_t i = 0; i < count; ++i, out += size)
      memcpy(out, pixel, size);
    return;
  }
  // Seed a few pixels, then double the filled stretch.
  for (uint32_t i = 0; i < 4; ++i)
    memcpy(out + i * size, pixel, size);
  size_t filled = 4 * static_cast<size_t>(size);
  while (filled < total) {
    const size_t chunk = filled < total - filled ? filled : total - filled;
    memcpy(out + filled, out, chunk);
    filled += chunk;
  }
}

}  // namespace

void initRleReader(RleReader& reader, uint8_t* buffer, uint32_t size, uint32_t bytesPerPixel) {
  reader.buffer = buffer;
  reader.bufferFill = size;
  reader.position = size + 1;  // so the first call refills before it takes a byte
  reader.readSize = size;
  reader.bytesPerPixel = bytesPerPixel;
  reader.packetKind = 0;
  reader.pixelsLeft = 0;
  memset(reader.runPixel, 0, sizeof reader.runPixel);
  reader.dataEnded = false;
}

int32_t readRlePixels(RleReader& reader,
                      HostFileHandle fileHandle,
                      uint8_t* rowBuffer,
                      uint32_t pixelCount) {
  const uint32_t size = reader.bytesPerPixel;
  uint8_t* out = rowBuffer;
  uint8_t* const end = rowBuffer + static_cast<size_t>(pixelCount) * size;
  uint32_t wanted = pixelCount;

  while (wanted > 0 && !reader.dataEnded) {
    if (reader.position >= reader.bufferFill) refill(reader, fileHandle);
    if (reader.pixelsLeft == 0) {
      uint8_t header;
      if (!takeByte(reader, fileHandle, header)) {
        reader.dataEnded = true;
        break;
      }
      reader.packetKind = header & kRunPacket;
      reader.pixelsLeft = (header & 0x7Fu) + 1;
      if (reader.packetKind) {
        for (uint32_t i = 0; i < size; ++i) {
          if (!takeByte(reader, fileHandle, reader.runPixel[i])) {
            reader.dataEnded = true;
            break;
          }
        }
        if (reader.dataEnded) break;
      }
    }

    const uint32_t n = reader.pixelsLeft < wanted ? reader.pixelsLeft : wanted;
    reader.pixelsLeft -= n;
    wanted -= n;
    if (reader.packetKind) {
      fillPixels(out, reader.runPixel, size, n);
      out += static_cast<size_t>(n) * size;
      continue;
    }
    // Raw pixels: copy straight out of the buffer, one piece per buffer fill.
    size_t remaining = static_cast<size_t>(n) * size;
    while (remaining > 0) {
      const size_t there = reader.bufferFill - reader.position;
      if (remaining <= there) {
        memcpy(out, reader.buffer + reader.position, remaining);
        reader.position += static_cast<uint32_t>(remaining);
        out += remaining;
        break;
      }
      if (there) {
        memcpy(out, reader.buffer + reader.position, there);
        out += there;
        remaining -= there;
      }
      refill(reader, fileHandle);
      if (reader.bufferFill == 0) {
        reader.dataEnded = true;
        break;
      }
    }
  }
  // Pixel data that ended early: the rest of the image is zeros, never stale buffer bytes.
  if (out < end) memset(out, 0, static_cast<size_t>(end - out));
  return 0;
}

}  // namespace tga
