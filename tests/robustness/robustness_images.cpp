/*
 * Turns a table of shapes into complete TGA files in memory and keeps beside them the rows a
 * reader should deliver. For a shape, pixelRows makes one pixel stream, which is cut into the
 * expected rows and also written to the file, raw or through encodeRleStream, so both come from
 * the same bytes. decodeRleZeroFill goes the other way and copes with packets that stop early. The
 * noise is seeded from the shape, so a rerun builds identical files.
 */
#include "robustness_images.h"

#include <string.h>

#include <algorithm>

namespace robustness {

namespace {

using testing_support::HeaderFields;

struct Shape {
  const char* name;
  uint8_t imageType;
  uint8_t depth;
  uint8_t mapEntrySize;
  uint16_t mapLength;
  uint8_t idLength;
  uint8_t descriptor;
  uint16_t width;
  uint16_t height;
};

// Rows with runs of three at the left and noise at the right, different on every row.
Bytes pixelRows(const Shape& s, uint32_t pixelSize) {
  Bytes out;
  uint32_t noise = 0x9E3779B9u ^ s.depth ^ (s.imageType << 8);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      for (uint32_t k = 0; k < pixelSize; ++k) {
        uint32_t value;
        if (x < s.width / 2) {
          // In a 9-wide image the left half is x 0 to 3: one-byte pixels of row 1 are 11, 11, 11
          // and then 48, a run of three and a new value.
          value = (x / 3) * 37 + y * 11 + k * 5;
        } else {
          noise = noise * 1664525u + 1013904223u;
          value = noise >> 24;
        }
        // Keeps indexes inside the map: with 16 entries, 48 becomes 0.
        if (s.mapLength) value %= s.mapLength;
        out.push_back(static_cast<uint8_t>(value));
      }
    }
  }
  return out;
}

}  // namespace

Bytes encodeRleStream(const Bytes& pixels, uint32_t pixelSize) {
  Bytes out;
  // pixelSize must not be 0; bytes after the last whole pixel are left out.
  const size_t n = pixels.size() / pixelSize;
  auto same = [&](size_t a, size_t b) {
    return memcmp(&pixels[a * pixelSize], &pixels[b * pixelSize], pixelSize) == 0;
  };
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && same(i, i + run))
      ++run;
    if (run >= 2) {
      // The low seven bits hold the count less one, hence the limit of 128: a run of 3 gives 0x82,
      // one of 128 gives 0xFF.
      out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      out.insert(out.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i * pixelSize),
                 pixels.begin() + static_cast<std::ptrdiff_t>((i + 1) * pixelSize));
      i += run;
      continue;
    }
    size_t j = i + 1;
    // A raw packet ends before a pixel that equals its successor, leaving the pair to the next
    // pass. For A B C C it stops at j = 2, writes header 1 with A B, and C C follows as a run with
    // header 0x81.
    while (j < n && j - i < 128 && !(j + 1 < n && same(j, j + 1)))
      ++j;
    out.push_back(static_cast<uint8_t>(j - i - 1));
    out.insert(out.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i * pixelSize),
               pixels.begin() + static_cast<std::ptrdiff_t>(j * pixelSize));
    i = j;
  }
  return out;
}

Bytes decodeRleZeroFill(const uint8_t* data, size_t size, size_t pixels, uint32_t pixelSize) {
  const size_t wanted = pixels * pixelSize;
  Bytes out;
  size_t at = 0;
  while (out.size() < wanted && at < size) {
    const uint8_t header = data[at++];
    const size_t count = (header & 0x7Fu) + 1u;
    if (header & 0x80) {
      // A run whose value is cut short yields nothing; the final resize supplies its pixels as
      // zeros.
      if (size - at < pixelSize) break;
      for (size_t i = 0; i < count && out.size() < wanted; ++i)
        out.insert(out.end(), data + at, data + at + pixelSize);
      at += pixelSize;
    } else {
      // A raw packet gives whatever bytes are left, even part of a pixel: header 1 with 3-byte
      // pixels wants 6, and if 4 remain, those 4 are copied and 2 zeros follow.
      const size_t bytes = std::min({count * pixelSize, size - at, wanted - out.size()});
      out.insert(out.end(), data + at, data + at + bytes);
      at += bytes;
    }
  }
  out.resize(wanted, 0);
  return out;
}

std::vector<TestImage> testImages() {
  static const Shape shapes[] = {
      {"mapped8-map24-raw", 1, 8, 24, 16, 4, 0x00, 9, 5},
      {"mapped8-map16-rle", 9, 8, 16, 16, 0, 0x20, 9, 5},
      {"mapped8-map15-raw", 1, 8, 15, 20, 0, 0x20, 9, 5},
      {"mapped8-map32-rle", 9, 8, 32, 256, 2, 0x00, 9, 5},
      {"true8-raw", 2, 8, 0, 0, 0, 0x00, 9, 5},
      {"true15-rle", 10, 15, 0, 0, 0, 0x00, 9, 5},
      {"true16-raw", 2, 16, 0, 0, 3, 0x20, 9, 5},
      {"true24-raw", 2, 24, 0, 0, 0, 0x00, 9, 5},
      {"true24-rle-top", 10, 24, 0, 0, 0, 0x20, 9, 5},
      {"true24-skipped-map-raw", 2, 24, 24, 40, 0, 0x00, 9, 5},
      {"true32-raw-top", 2, 32, 0, 0, 0, 0x28, 9, 5},
      {"true32-rle", 10, 32, 0, 0, 0, 0x08, 9, 5},
      {"grey8-raw", 3, 8, 0, 0, 0, 0x00, 9, 5},
      {"grey8-rle", 11, 8, 0, 0, 1, 0x20, 9, 5},
      {"grey16-rle", 11, 16, 0, 0, 0, 0x00, 9, 5},
      {"true24-rle-large", 10, 24, 0, 0, 0, 0x00, 64, 40},  // several buffer refills
  };
  std::vector<TestImage> images;
  for (const Shape& s : shapes) {
    TestImage image;
    image.name = s.name;
    image.width = s.width;
    image.height = s.height;
    image.bytesPerPixel = (s.depth + 7u) / 8u;
    image.runLength = s.imageType > 8;
    HeaderFields h;
    h.idLength = s.idLength;
    h.colorMapType = s.mapLength ? 1 : 0;
    h.imageType = s.imageType;
    h.colorMapLength = s.mapLength;
    h.colorMapEntrySize = s.mapEntrySize;
    h.width = s.width;
    h.height = s.height;
    h.pixelDepth = s.depth;
    h.imageDescriptor = s.descriptor;
    // Entry sizes round up to whole bytes, so 20 entries of 15 bits take 40 bytes.
    Bytes map(static_cast<size_t>(s.mapLength) * ((s.mapEntrySize + 7u) / 8u));
    for (size_t i = 0; i < map.size(); ++i)
      map[i] = static_cast<uint8_t>(i * 13 + 1);
    // A map on a 24-bit image is present in the file but not needed for its pixels, so this stays
    // false there.
    image.readsColorMap = s.mapLength > 0 && s.depth <= 8;
    const Bytes pixels = pixelRows(s, image.bytesPerPixel);
    const size_t rowBytes = static_cast<size_t>(s.width) * image.bytesPerPixel;
    for (uint32_t y = 0; y < s.height; ++y)
      image.rows.emplace_back(pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                              pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    image.file = testing_support::tgaFile(
        h, map, image.runLength ? encodeRleStream(pixels, image.bytesPerPixel) : pixels);
    // Header, ID and map come before the pixels: the first shape gives 18 + 4 + 48 = 70.
    image.pixelStart = 18 + s.idLength + map.size();
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace robustness
