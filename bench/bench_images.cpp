/*
 * Paints synthetic pictures and turns them into TGA file bytes, with helpers that write and read
 * whole files. makePicture sizes the pixel buffer, then one painter fills it: the photo painter
 * computes each pixel from its position, the graphic painter draws colour indices and stores them
 * or looks them up in a palette. encodeTga takes the finished picture, reverses its rows and joins
 * header, colour map and pixels. The random generators start from constant seeds, so equal
 * arguments give equal bytes, and an added or reordered draw changes what is painted after it.
 */
#include "bench_images.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tests/kit/rle.h"
#include "tests/kit/tga_file.h"

namespace bench {

namespace {

// splitmix64: small, fast and the same on every machine.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Yields 0 to bound - 1. A bound of 0 or less gives 0 without a draw, leaving the sequence where
  // it was.
  int below(int bound) { return bound > 0 ? static_cast<int>(next() % bound) : 0; }
};

uint8_t clampByte(int value) {
  return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Gradients in every channel plus a little independent noise per channel.
void paintPhoto(Picture& p) {
  Random random{0x5EED0001};
  const int w = p.width, h = p.height;
  uint8_t* out = p.pixels.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint64_t noise = random.next();
      // One 64-bit draw serves the whole pixel: each call takes a value from -6 to 6, then drops 8
      // bits so the next channel gets a different remainder. The capture is by reference so that
      // the shift lasts between calls.
      auto jitter = [&noise]() {
        const int n = static_cast<int>(noise % 13) - 6;
        noise >>= 8;
        return n;
      };
      // The divisor is kept at 1 or more, so a picture one pixel wide or high does not divide by
      // zero.
      const int gx = x * 255 / std::max(1, w - 1);
      const int gy = y * 255 / std::max(1, h - 1);
      if (p.kind == Kind::TrueColor && p.bytesPerPixel == 2) {
        // 5 bits a channel, the top bit set (the attribute bit).
        const int b = clampByte((gx + 2 * gy) / 3 + jitter()) >> 3;
        const int g = clampByte(gy + jitter()) >> 3;
        const int r = clampByte(255 - gx + jitter()) >> 3;
        // Stored low byte first: r = 31 with g = b = 0 gives 0xFC00, written as 00 FC.
        const int v = 0x8000 | r << 10 | g << 5 | b;
        *out++ = static_cast<uint8_t>(v);
        *out++ = static_cast<uint8_t>(v >> 8);
      } else if (p.kind == Kind::TrueColor) {
        *out++ = clampByte((gx + 2 * gy) / 3 + jitter());  // blue
        *out++ = clampByte(gy + jitter());                 // green
        *out++ = clampByte(255 - gx + jitter());           // red
        if (p.bytesPerPixel == 4) *out++ = 255;
      } else {
        *out++ = clampByte((gx + gy) / 2 + jitter());
      }
    }
  }
}

// Colour indices: banded background, rectangles, discs, a one-pixel grid, diagonal strokes and
// dithered patches (which give short raw stretches among the runs).
Bytes paintGraphicIndices(int w, int h) {
  Bytes index(static_cast<size_t>(w) * h);
  Random random{0x5EED0002};
  auto at = [&](int x, int y) -> uint8_t& { return index[static_cast<size_t>(y) * w + x]; };
  const double scale = w / 4096.0;
  // The count follows the square of the width: 4096 gives 400 shapes, 2048 gives 100, and small
  // widths get the minimum of 8. At 8 the divisions below leave one disc and no dithered patches
  // or strokes.
  const int shapes = std::max(8, static_cast<int>(400 * scale * scale));

  // Eight bands cycle through indices 1 to 4. Index 0 is kept for the grid and 5 to 255 for the
  // shapes, a split that paintGraphic relies on for alpha.
  for (int y = 0; y < h; ++y)
    memset(&at(0, y), 1 + (y * 8 / std::max(1, h)) % 4, static_cast<size_t>(w));

  for (int i = 0; i < shapes; ++i) {
    const int x0 = random.below(w), y0 = random.below(h);
    const int x1 = std::min(w, x0 + 8 + random.below(w / 6 + 1));
    const int y1 = std::min(h, y0 + 8 + random.below(h / 6 + 1));
    const int colour = 5 + random.below(251);
    for (int y = y0; y < y1; ++y)
      memset(&at(x0, y), colour, static_cast<size_t>(x1 - x0));
  }
  for (int i = 0; i < shapes / 5; ++i) {
    const int cx = random.below(w), cy = random.below(h);
    const int r = 8 + random.below(w / 10 + 1);
    const int colour = 5 + random.below(251);
    for (int y = std::max(0, cy - r); y < std::min(h, cy + r + 1); ++y) {
      const int dy = y - cy;
      // Half the disc's width on this row: r = 10 and dy = 6 give dx = 8, a span of 17 pixels
      // before clipping. dy stays within -r to r, so the root's argument is not negative.
      const int dx = static_cast<int>(std::sqrt(static_cast<double>(r * r - dy * dy)));
      const int xa = std::max(0, cx - dx), xb = std::min(w, cx + dx + 1);
      if (xb > xa) memset(&at(xa, y), colour, static_cast<size_t>(xb - xa));
    }
  }
  for (int i = 0; i < shapes / 20; ++i) {
    const int x0 = random.below(w), y0 = random.below(h);
    const int size = 32 + random.below(static_cast<int>(224 * scale) + 1);
    const int a = 5 + random.below(251), b = 5 + random.below(251);
    for (int y = y0; y < std::min(h, y0 + size); ++y)
      for (int x = x0; x < std::min(w, x0 + size); ++x)
        at(x, y) = static_cast<uint8_t>(((x + y) & 1) ? a : b);
  }
  for (int i = 0; i < shapes / 10; ++i) {
    int x = random.below(w), y = random.below(h);
    const int length = random.below(w / 2 + 1);
    const int dx = random.below(2) ? 1 : -1;
    const int colour = 5 + random.below(251);
    // Strokes are two pixels wide, hence the test on x + 1. y only grows, so it needs no lower
    // bound.
    for (int s = 0; s < length && x >= 0 && x + 1 < w && y < h; ++s, x += dx, ++y) {
      at(x, y) = static_cast<uint8_t>(colour);
      at(x + 1, y) = static_cast<uint8_t>(colour);
    }
  }
  // Drawn last so that the grid cuts through every shape and breaks up long runs.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (x % 128 == 0 || y % 128 == 0) at(x, y) = 0;
    }
  }
  return index;
}

void paintGraphic(Picture& p) {
  const Bytes index = paintGraphicIndices(p.width, p.height);
  Random random{0x5EED0003};
  Bytes palette(256 * 3);
  for (auto& byte : palette)
    byte = static_cast<uint8_t>(random.next());
  uint8_t* out = p.pixels.data();
  for (const uint8_t i : index) {
    // Colour-mapped and grey pictures store the index itself; for grey it then acts as the level.
    if (p.kind != Kind::TrueColor) {
      *out++ = i;
      continue;
    }
    memcpy(out, &palette[i * 3u], 3);
    out += 3;
    // Grid and background (indices 0 to 4) become transparent, shapes opaque.
    if (p.bytesPerPixel == 4) *out++ = i < 5 ? 0 : 255;
  }
  if (p.kind == Kind::ColorMapped) p.palette = palette;
}

}  // namespace

Picture makePicture(Content content, Kind kind, int bytesPerPixel, int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.bytesPerPixel = bytesPerPixel;
  p.kind = kind;
  // Must follow the size fields, which pixelBytes() reads, and precede painting, since the
  // painters write through a raw pointer and do not grow the buffer.
  p.pixels.resize(p.pixelBytes());
  if (content == Content::Photo)
    paintPhoto(p);
  else
    paintGraphic(p);
  // A grey ramp, entry i being (i, i, i). Colour-mapped photos need it because paintPhoto leaves
  // the palette empty; graphic ones already have theirs.
  if (kind == Kind::Grey || (kind == Kind::ColorMapped && p.palette.empty())) {
    p.palette.resize(256 * 3);
    for (int i = 0; i < 256; ++i)
      memset(&p.palette[i * 3u], i, 3);
  }
  return p;
}

Bytes encodeTga(const Picture& p, bool rle) {
  const bool mapped = p.kind == Kind::ColorMapped;
  // Adding 8 selects the run-length form of a type, so true colour goes from 2 to 10.
  const uint8_t type = (p.kind == Kind::ColorMapped ? 1 : p.kind == Kind::TrueColor ? 2 : 3);
  const Bytes header = kit::headerBytes({
      .colorMapType = static_cast<uint8_t>(mapped ? 1 : 0),
      .imageType = static_cast<uint8_t>(type + (rle ? 8 : 0)),
      .colorMapLength = static_cast<uint16_t>(mapped ? 256 : 0),
      .colorMapEntrySize = static_cast<uint8_t>(mapped ? 24 : 0),
      .width = static_cast<uint16_t>(p.width),
      .height = static_cast<uint16_t>(p.height),
      .pixelDepth = static_cast<uint8_t>(p.bytesPerPixel * 8),
      .imageDescriptor = static_cast<uint8_t>(p.bytesPerPixel == 4 ? 8 : 0),  // bottom row first
  });
  // Pictures are held top row first, so the rows are copied in reverse to match the header's
  // descriptor. Encoding comes after this, with the row length passed along so that packets can
  // end at row ends.
  Bytes bottomFirst;
  bottomFirst.reserve(p.pixelBytes());
  for (int y = p.height - 1; y >= 0; --y)
    bottomFirst.insert(bottomFirst.end(), p.row(y), p.row(y) + p.rowBytes());
  const Bytes pixels =
      rle ? kit::encodeRleRows(bottomFirst, p.rowBytes(), static_cast<uint32_t>(p.bytesPerPixel))
          : bottomFirst;
  return kit::concat({header, mapped ? p.palette : Bytes(), pixels});
}

void writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  // fclose is checked too, because buffered bytes may fail to reach the file only at that point.
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
    throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  Bytes bytes;
  uint8_t block[65536];
  size_t n;
  // Appends block by block until fread returns 0, so the size need not be known beforehand and an
  // empty file gives an empty result.
  while ((n = fread(block, 1, sizeof block, f)) > 0)
    bytes.insert(bytes.end(), block, block + n);
  fclose(f);
  return bytes;
}

}  // namespace bench
