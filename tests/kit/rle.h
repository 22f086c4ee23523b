// The reference run-length codec: one encoder and one decoder, written the plain way, one pixel
// at a time. Every test, fuzz target and benchmark input that needs packets, or needs to know
// what packets hold, comes here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bytes.h"

namespace kit {

// The packets of `pixelCount` pixels of `pixelSize` bytes, by the scan the filter's writer
// follows byte for byte: two or more equal pixels make run packets; a stretch of pixels that
// differ from their successor makes raw packets, flushed when a run begins; the last pixel,
// when it differs from the one before, is a raw packet of its own; no packet over 128 pixels.
// Given a whole picture, packets run on from one row into the next.
Bytes encodeRle(const uint8_t* pixels, size_t pixelCount, uint32_t pixelSize);
inline Bytes encodeRle(const Bytes& pixels, uint32_t pixelSize) {
  return encodeRle(pixels.data(), pixels.size() / pixelSize, pixelSize);
}
// Each row encoded on its own (packets end at row ends), as the filter writes a file.
Bytes encodeRleRows(const Bytes& pixels, size_t rowBytes, uint32_t pixelSize);

struct RleDecoded {
  Bytes pixels;           // exactly the pixels asked for
  bool complete = false;  // every byte came from the packets
  size_t consumed = 0;    // bytes of packets read
};
// `pixelCount` pixels from the packets at data. When the data runs out, the rest is zeros: a
// run whose pixel is cut yields nothing, a cut raw packet the bytes that are there.
RleDecoded decodeRle(const uint8_t* data, size_t size, uint64_t pixelCount, uint32_t pixelSize);

}  // namespace kit
