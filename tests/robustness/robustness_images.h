// Small TGA files of every image type, depth and encoding, built in memory with their rows as a
// reader must see them, for the fault sweep and the concurrency test.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace robustness {

using testing_support::Bytes;

struct TestImage {
  std::string name;
  Bytes file;
  std::vector<Bytes> rows;  // in file order, as the load hands them over
  size_t pixelStart = 0;    // offset of the pixel data in the file
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerPixel = 0;
  bool runLength = false;
  bool readsColorMap = false;  // the load reads the colour map (rather than skipping it)
};

// Raw and run-length files of 8-bit colour-mapped (15, 16, 24 and 32-bit maps), 8, 15, 16, 24
// and 32-bit true colour, 8 and 16-bit grey, with image IDs, skipped colour maps, both row
// orders, and run-length packets that run on from one row into the next.
std::vector<TestImage> testImages();

// Run-length packets for a whole pixel stream (packets may span rows).
Bytes encodeRleStream(const Bytes& pixels, uint32_t pixelSize);
// The pixels of `size` bytes of packets, zeros once the data runs out.
Bytes decodeRleZeroFill(const uint8_t* data, size_t size, size_t pixels, uint32_t pixelSize);

}  // namespace robustness
