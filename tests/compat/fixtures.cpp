#include "fixtures.h"

#include <string.h>

#include "tests/kit/tga_file.h"

namespace compat {

namespace {

using kit::Bytes;
using kit::concat;
using kit::TgaHeader;

constexpr uint16_t kWidth = 4;
constexpr uint16_t kHeight = 3;

// Pixel i of the file's order (row by row as stored): every pixel a colour of its own, so a
// mirrored, flipped or shifted picture shows.
Bytes bgr(int i) {
  return {static_cast<uint8_t>(200 - 13 * i), static_cast<uint8_t>(30 + 17 * i),
          static_cast<uint8_t>(40 + 19 * i)};
}

Bytes pixels24(int first, int count) {
  Bytes out;
  for (int i = first; i < first + count; ++i)
    out = concat({out, bgr(i)});
  return out;
}

Bytes raw(int first, int count) {
  return concat({{static_cast<uint8_t>(count - 1)}, pixels24(first, count)});
}

Bytes run(int pixel, int count) {
  return concat({{static_cast<uint8_t>(0x80 | (count - 1))}, bgr(pixel)});
}

TgaHeader header(uint8_t imageType, uint8_t depth, uint8_t descriptor = 0) {
  return kit::imageHeader(imageType, depth, kWidth, kHeight, descriptor);
}

void put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The file followed by an extension area saying `attributeType`, and the footer.
Bytes withExtension(const Bytes& file, uint8_t attributeType) {
  Bytes e(495, 0);
  put16(&e, 0, 495);
  e[494] = attributeType;
  return concat({file, e, kit::tgaFooter(static_cast<uint32_t>(file.size()), 0)});
}

// 16-bit pixels (5-5-5 and bit 15), each distinct; bit 15 set on every other pixel.
Bytes pixels16() {
  Bytes out;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const uint16_t v = static_cast<uint16_t>((i * 2 + 3) | ((31 - 2 * i) << 5) | ((i + 9) << 10) |
                                             (i % 2 ? 0x8000 : 0));
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// Indices 0 .. 11 (+ first) into a map of 12 entries of `entryBits`.
Bytes colorMap(int entryBits) {
  Bytes map;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    if (entryBits == 15 || entryBits == 16) {
      const uint16_t v = static_cast<uint16_t>((31 - 2 * i) | ((i * 2 + 5) << 5) | ((i + 3) << 10));
      map.push_back(static_cast<uint8_t>(v));
      map.push_back(static_cast<uint8_t>(v >> 8));
      continue;
    }
    map = concat({map, bgr(i)});
    if (entryBits == 32) map.push_back(static_cast<uint8_t>(i % 3 == 0 ? 255 : 40 + 15 * i));
  }
  return map;
}

Bytes indexed(int entryBits, uint16_t first, const Bytes& indices) {
  TgaHeader h = header(1, 8);
  h.colorMapType = 1;
  h.firstEntryIndex = first;
  h.colorMapLength = kWidth * kHeight;
  h.colorMapEntrySize = static_cast<uint8_t>(entryBits);
  return kit::tgaFile(h, colorMap(entryBits), indices);
}

Bytes indices(int first) {
  Bytes out;
  for (int i = 0; i < kWidth * kHeight; ++i)
    out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

std::vector<Fixture> build() {
  const Bytes plain = kit::tgaFile(header(2, 24), {}, pixels24(0, 12));
  std::vector<Fixture> list;
  list.push_back({"plain", "", plain});
  list.push_back({"origin-top-left", "", kit::tgaFile(header(2, 24, 0x20), {}, pixels24(0, 12))});
  list.push_back(
      {"origin-right", "origin-right", kit::tgaFile(header(2, 24, 0x10), {}, pixels24(0, 12))});
  // Rows of four: the run of three starts at the last pixel of the first row.
  list.push_back(
      {"run-crosses-row", "run-crosses-row",
       kit::tgaFile(header(10, 24), {}, concat({raw(0, 3), run(3, 3), raw(6, 2), raw(8, 4)}))});
  list.push_back({"raw-crosses-row", "raw-crosses-row",
                  kit::tgaFile(header(10, 24), {}, concat({raw(0, 6), raw(6, 2), raw(8, 4)}))});
  // The last run says three pixels where one is left.
  list.push_back(
      {"packet-past-end", "packet-past-end",
       kit::tgaFile(header(10, 24), {}, concat({raw(0, 4), raw(4, 4), raw(8, 3), run(11, 3)}))});
  list.push_back({"truncated", "truncated", kit::slice(plain, 0, plain.size() - 5)});
  list.push_back({"map-first-10", "map-first-above-0", indexed(24, 10, indices(10))});
  {
    Bytes beyond = indices(0);
    beyond[5] = 12;  // just past the map
    beyond[10] = 200;
    list.push_back({"index-beyond-map", "index-beyond-map", indexed(24, 0, beyond)});
  }
  list.push_back({"map-15bit", "map-15bit", indexed(15, 0, indices(0))});
  list.push_back({"map-16bit", "map-16bit", indexed(16, 0, indices(0))});
  list.push_back({"map-32bit", "map-32bit", indexed(32, 0, indices(0))});
  {
    TgaHeader h = header(2, 24);
    h.colorMapType = 1;
    h.colorMapLength = 4;
    h.colorMapEntrySize = 24;
    list.push_back({"truecolour-with-map", "truecolour-with-map",
                    kit::tgaFile(h, pixels24(20, 4), pixels24(0, 12))});
  }
  list.push_back({"bits-16", "bits-16", kit::tgaFile(header(2, 16), {}, pixels16())});
  {
    TgaHeader h = header(2, 16);
    h.colorMapType = 1;
    h.colorMapLength = 4;
    h.colorMapEntrySize = 15;
    list.push_back({"truecolour16-with-map", "truecolour16-with-map",
                    kit::tgaFile(h, kit::slice(pixels16(), 0, 8), pixels16())});
  }
  list.push_back({"alpha-bit-16", "alpha-bit-16", kit::tgaFile(header(2, 16, 1), {}, pixels16())});
  {
    // Fourth bytes that vary, in a file whose attribute type says they are no alpha.
    Bytes px;
    for (int i = 0; i < 12; ++i)
      px = concat({px, bgr(i), {static_cast<uint8_t>(i % 4 == 0 ? 255 : 20 * i)}});
    list.push_back({"attribute-no-alpha", "attribute-no-alpha",
                    withExtension(kit::tgaFile(header(2, 32, 8), {}, px), 0)});
  }
  {
    Bytes file = concat({plain, kit::tgaFooter(0, 0)});
    put32(&file, plain.size(), 100000);  // the extension offset, far past the end
    list.push_back({"extension-past-end", "footer-offset-out-of-range", file});
  }
  {
    Bytes px;
    for (int i = 0; i < 12; ++i)
      px = concat(
          {px,
           {static_cast<uint8_t>(10 + 20 * i), static_cast<uint8_t>(i % 3 ? 60 + 10 * i : 255)}});
    list.push_back({"grey-alpha-16", "grey-alpha-16", kit::tgaFile(header(3, 16, 8), {}, px)});
  }
  return list;
}

}  // namespace

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> kFixtures = build();
  return kFixtures;
}

}  // namespace compat
