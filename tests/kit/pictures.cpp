/*
 * Builds TGA files in memory from short specs, keeping next to each file the rows and offsets it
 * was made from. One run of pixel bytes is generated per image and used twice, cut into the
 * expected rows and stored raw or as packets, so the two agree by construction. The contents
 * depend on the spec alone, which makes every build of a spec identical.
 */
#include "pictures.h"

#include "rle.h"

namespace kit {

namespace {

// The noise state carries on across rows, so the right part doesn't restart on each line. Seeding
// it with depth and type gives images of different kinds different noise.
Bytes pixelRows(const ImageSpec& s, uint32_t pixelSize) {
  Bytes out;
  uint32_t noise = 0x9E3779B9u ^ s.depth ^ (static_cast<uint32_t>(s.imageType) << 8);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      for (uint32_t k = 0; k < pixelSize; ++k) {
        uint32_t value;
        // With width 9 the left part is columns 0 to 3: in the first row, byte 0 of those pixels
        // is 0, 0, 0, 37, a run of three and then a change.
        if (x < s.width / 2u) {
          value = (x / 3) * 37 + y * 11 + k * 5;
        } else {
          noise = noise * 1664525u + 1013904223u;
          // The top byte is taken because the low bits of such a generator repeat after short
          // periods.
          value = noise >> 24;
        }
        // Applied to true-colour images with a skipped map as well, so their bytes also stay below
        // mapLength.
        if (s.mapLength) value %= s.mapLength;
        out.push_back(static_cast<uint8_t>(value));
      }
    }
  }
  return out;
}

}  // namespace

TestImage makeTestImage(const ImageSpec& s) {
  TestImage image;
  image.name = s.name;
  image.width = s.width;
  image.height = s.height;
  image.bytesPerPixel = (s.depth + 7u) / 8u;
  image.runLength = s.imageType > 8;
  image.header = {.idLength = s.idLength,
                  .colorMapType = static_cast<uint8_t>(s.mapLength ? 1 : 0),
                  .imageType = s.imageType,
                  .colorMapLength = s.mapLength,
                  .colorMapEntrySize = s.mapEntrySize,
                  .width = s.width,
                  .height = s.height,
                  .pixelDepth = s.depth,
                  .imageDescriptor = s.descriptor};
  Bytes map(image.header.colorMapBytes());
  // The step 13 is odd, so 256 bytes in a row all differ before the pattern repeats.
  for (size_t i = 0; i < map.size(); ++i)
    map[i] = static_cast<uint8_t>(i * 13 + 1);
  // A map in a deeper image is still stored in the file and counted in pixelStart.
  image.readsColorMap = s.mapLength > 0 && s.depth <= 8;
  const Bytes pixels = pixelRows(s, image.bytesPerPixel);
  const size_t rowBytes = static_cast<size_t>(s.width) * image.bytesPerPixel;
  for (uint32_t y = 0; y < s.height; ++y)
    image.rows.push_back(slice(pixels, y * rowBytes, rowBytes));
  // Depth 0 has no pixel bytes, and the encoder would divide by a pixel size of zero.
  const bool packets = image.runLength && image.bytesPerPixel > 0;
  image.file =
      tgaFile(image.header, map, packets ? encodeRle(pixels, image.bytesPerPixel) : pixels);
  image.pixelStart = kHeaderBytes + s.idLength + map.size();
  return image;
}

std::vector<TestImage> testImages() {
  // Fields left out take the ImageSpec defaults, a 9 by 5 picture without map or ID; those named
  // must follow the order of declaration.
  static const ImageSpec specs[] = {
      {.name = "mapped8-map24-raw",
       .imageType = 1,
       .depth = 8,
       .mapEntrySize = 24,
       .mapLength = 16,
       .idLength = 4},
      {.name = "mapped8-map16-rle",
       .imageType = 9,
       .depth = 8,
       .mapEntrySize = 16,
       .mapLength = 16,
       .descriptor = 0x20},
      {.name = "mapped8-map15-raw",
       .imageType = 1,
       .depth = 8,
       .mapEntrySize = 15,
       .mapLength = 20,
       .descriptor = 0x20},
      {.name = "mapped8-map32-rle",
       .imageType = 9,
       .depth = 8,
       .mapEntrySize = 32,
       .mapLength = 256,
       .idLength = 2},
      {.name = "true8-raw", .imageType = 2, .depth = 8},
      {.name = "true15-rle", .imageType = 10, .depth = 15},
      {.name = "true16-raw", .imageType = 2, .depth = 16, .idLength = 3, .descriptor = 0x20},
      {.name = "true24-raw", .imageType = 2, .depth = 24},
      {.name = "true24-rle-top", .imageType = 10, .depth = 24, .descriptor = 0x20},
      {.name = "true24-skipped-map-raw",
       .imageType = 2,
       .depth = 24,
       .mapEntrySize = 24,
       .mapLength = 40},
      {.name = "true32-raw-top", .imageType = 2, .depth = 32, .descriptor = 0x28},
      {.name = "true32-rle", .imageType = 10, .depth = 32, .descriptor = 0x08},
      {.name = "grey8-raw", .imageType = 3, .depth = 8},
      {.name = "grey8-rle", .imageType = 11, .depth = 8, .idLength = 1, .descriptor = 0x20},
      {.name = "grey16-rle", .imageType = 11, .depth = 16},
      // Several buffer refills.
      {.name = "true24-rle-large", .imageType = 10, .depth = 24, .width = 64, .height = 40},
  };
  std::vector<TestImage> images;
  for (const ImageSpec& s : specs)
    images.push_back(makeTestImage(s));
  return images;
}

}  // namespace kit
