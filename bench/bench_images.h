// Deterministic pictures and TGA files for the benchmark: photo-like content (smooth gradients
// with noise, so adjacent pixels rarely repeat) and graphic-like content (flat shapes and edges,
// so long runs), written by the test kit's reference encoder (tests/kit) so the inputs do not
// depend on the filter under test.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

enum class Content { Photo, Graphic };
enum class Kind { TrueColor, ColorMapped, Grey };

// A picture in memory, top row first, pixels in the byte layout a TGA file stores (blue, green,
// red, alpha; or one index or grey level).
struct Picture {
  int width = 0;
  int height = 0;
  int bytesPerPixel = 0;
  Kind kind = Kind::TrueColor;
  Bytes pixels;
  Bytes palette;  // 256 x (blue, green, red) for colour-mapped pictures

  size_t rowBytes() const { return static_cast<size_t>(width) * bytesPerPixel; }
  size_t pixelBytes() const { return rowBytes() * height; }
  const uint8_t* row(int y) const { return pixels.data() + rowBytes() * y; }
};

Picture makePicture(Content content, Kind kind, int bytesPerPixel, int width, int height);

// The whole file: header, colour map for colour-mapped pictures, rows bottom first, run-length
// packets when rle is set (packets end at row ends).
Bytes encodeTga(const Picture& picture, bool rle);

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);

}  // namespace bench
