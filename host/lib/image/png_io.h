// PNG files through libpng.
#pragma once

#include <string>
#include <vector>

#include "picture.h"
#include "safe_file.h"

namespace tgahost {

// What a PNG file was before readPng expanded it: its colour type (PNG_COLOR_TYPE_*, 3 for a
// palette) and whether it has a tRNS chunk; and what was read otherwise than the file says, one
// line each, for the caller to report as warnings.
struct PngFacts {
  int colourType = -1;
  bool transparency = false;
  std::vector<std::string> warnings;
  int bitDepth = 0;  // bits per channel (or palette index) as stored
};

// Reads any PNG as 8-bit channels: palettes become RGB (RGBA with transparency), grey stays grey
// (grey+alpha with transparency), low bit depths are widened and 16-bit channels keep their high
// byte. False with the reason in *error when the file is not a PNG, is damaged in its header or
// image data (nothing after the image data is read, so damage there changes no verdict), or
// holds more than maxPixels pixels (refused before the picture is allocated). *facts, when
// given, says what the file held.
bool readPng(const std::string& path,
             Picture* picture,
             std::string* error,
             uint64_t maxPixels = kDefaultMaxPixels,
             PngFacts* facts = nullptr);

// The deflate level PNGs are written at unless asked otherwise: zlib's scale (0 stores, 1 is
// fastest, 9 smallest).
constexpr int kDefaultPngLevel = 6;

// Writes the picture as an 8-bit PNG of its own channels (grey, grey+alpha, RGB or RGBA),
// through a temporary file so that a failed write leaves any earlier file untouched. Each row
// gets the filter whose output is smallest by the sum of its bytes' magnitudes; `level` (0 to
// 9, as zlib's) trades size for speed. `chunks` go between IHDR and the image data. The target
// may carry the identity its caller found already (else it is found here).
// A chunk written after IHDR, before the image data (gAMA, pHYs, tEXt, ...): its type and data;
// the length and CRC are the writer's.
struct PngChunk {
  char type[5] = {};
  std::vector<uint8_t> data;
};

bool writePng(const OutputTarget& path,
              const Picture& picture,
              std::string* error,
              int level = kDefaultPngLevel,
              const std::vector<PngChunk>& chunks = {});

}  // namespace tgahost
