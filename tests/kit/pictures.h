// Small TGA files of every image type, depth and encoding, built in memory together with the
// rows a reader must see, for the load tests, the fault sweep, the concurrency test and the
// fuzzers' seeds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "tga_file.h"

namespace kit {

struct ImageSpec {
  const char* name = "";
  uint8_t imageType = 2;
  uint8_t depth = 24;
  uint8_t mapEntrySize = 0;
  uint16_t mapLength = 0;  // a colour map of this many entries is stored when not 0
  uint8_t idLength = 0;
  uint8_t descriptor = 0;
  uint16_t width = 9;
  uint16_t height = 5;
};

struct TestImage {
  std::string name;
  TgaHeader header;
  Bytes file;
  std::vector<Bytes> rows;  // in file order, as the load hands them over
  size_t pixelStart = 0;    // offset of the pixel data in the file
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerPixel = 0;
  bool runLength = false;
  bool readsColorMap = false;  // the load reads the colour map (rather than skipping it)
};

// Rows with runs of three at the left and noise at the right, different on every row (indices
// below mapLength when there is a map), a colour map of distinct bytes, and run-length packets
// that run on from one row into the next.
TestImage makeTestImage(const ImageSpec& spec);

// Raw and run-length files of 8-bit colour-mapped (15, 16, 24 and 32-bit maps), 8, 15, 16, 24
// and 32-bit true colour, 8 and 16-bit grey, with image IDs, skipped colour maps, both row
// orders, and one large enough for several buffer refills.
std::vector<TestImage> testImages();

}  // namespace kit
