// Writes the files on which the example host's pictures are compared with tgahost's: every
// origin (bottom-left, bottom-right, top-left, top-right), raw and run-length, of each kind a
// host has to turn into its picture: 24 and 32-bit colour, grey+alpha at 16 bits (which probes
// like 16-bit colour), 16-bit colour with its alpha bit, colour maps of 15 and 16-bit entries
// counted from a first index above 0, and 32-bit colour whose TGA 2.0 attribute type says the
// alpha is premultiplied or to be ignored. Pictures are 5 x 3 with no two pixels alike, so a row
// out of place or a row read the wrong way round changes the picture.
//
//   example_pam_pictures FOLDER
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/kit/rle.h"
#include "tests/kit/tga_file.h"

namespace {

constexpr uint16_t kWidth = 5;
constexpr uint16_t kHeight = 3;

struct Kind {
  const char* name;
  uint8_t imageType;  // uncompressed; the run-length type is this + 8
  uint8_t pixelDepth;
  uint8_t alphaBits;
  uint8_t entrySize;    // colour-mapped: bits of a map entry
  uint16_t firstIndex;  // colour-mapped: the first entry's index
  int attributeType;    // >= 0: a TGA 2.0 extension area with this attribute type
};

const Kind kKinds[] = {
    {"true24", 2, 24, 0, 0, 0, -1},
    {"true32", 2, 32, 8, 0, 0, -1},
    {"true32-premultiplied", 2, 32, 8, 0, 0, 4},
    {"true32-alpha-ignored", 2, 32, 8, 0, 0, 2},
    {"grey-alpha16", 3, 16, 8, 0, 0, -1},
    {"true16-alpha-bit", 2, 16, 1, 0, 0, -1},
    {"cmap15-first7", 1, 8, 0, 15, 7, -1},
    {"cmap16-first3", 1, 8, 0, 16, 3, -1},
};

const struct {
  const char* name;
  uint8_t bits;  // descriptor bits 4 (right to left) and 5 (top to bottom)
} kOrigins[] = {{"bl", 0x00}, {"br", 0x10}, {"tl", 0x20}, {"tr", 0x30}};

// The stored pixel at position i of the file's pixel data: every byte differs from pixel to
// pixel; 16-bit colour sets bit 15 on every other pixel, grey+alpha has an alpha ramp.
kit::Bytes pixel(const Kind& kind, uint32_t i) {
  const uint8_t v = static_cast<uint8_t>(17 + 13 * i);
  if (kind.imageType == 1) return {static_cast<uint8_t>(kind.firstIndex + i)};
  switch (kind.pixelDepth) {
    case 16:
      if (kind.imageType == 3) return {v, static_cast<uint8_t>(255 - 16 * i)};
      return {static_cast<uint8_t>(v * 7), static_cast<uint8_t>(((v >> 1) & 0x7F) | (i & 1) << 7)};
    case 24:
      return {v, static_cast<uint8_t>(v * 3), static_cast<uint8_t>(v * 5)};
    default:
      return {v, static_cast<uint8_t>(v * 3), static_cast<uint8_t>(v * 5),
              static_cast<uint8_t>(20 + 15 * i)};
  }
}

// One entry for every pixel, distinct, in the entry size's own layout.
kit::Bytes colorMap() {
  kit::Bytes map;
  for (uint32_t j = 0; j < kWidth * kHeight; ++j) {
    const uint32_t v = (j * 2117u + 1000u) & 0x7FFFu;
    map.push_back(static_cast<uint8_t>(v));
    map.push_back(static_cast<uint8_t>((v >> 8) | (j & 1) << 7));
  }
  return map;
}

// A TGA 2.0 extension area holding only its size and the attribute type, and the footer that
// points at it.
kit::Bytes withAttributeType(kit::Bytes file, int attributeType) {
  const uint32_t offset = static_cast<uint32_t>(file.size());
  kit::Bytes extension(495, 0);
  extension[0] = 495 & 0xFF;
  extension[1] = 495 >> 8;
  extension[494] = static_cast<uint8_t>(attributeType);
  return kit::concat({file, extension, kit::tgaFooter(offset, 0)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  int files = 0;
  for (const Kind& kind : kKinds) {
    kit::Bytes pixels;
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
      const kit::Bytes p = pixel(kind, i);
      pixels.insert(pixels.end(), p.begin(), p.end());
    }
    const kit::Bytes map = kind.imageType == 1 ? colorMap() : kit::Bytes();
    for (const auto& origin : kOrigins) {
      for (const bool runLength : {false, true}) {
        kit::TgaHeader header{
            .colorMapType = static_cast<uint8_t>(kind.imageType == 1),
            .imageType = static_cast<uint8_t>(kind.imageType + (runLength ? 8 : 0)),
            .firstEntryIndex = kind.firstIndex,
            .colorMapLength = static_cast<uint16_t>(map.size() / 2),
            .colorMapEntrySize = kind.entrySize,
            .width = kWidth,
            .height = kHeight,
            .pixelDepth = kind.pixelDepth,
            .imageDescriptor = static_cast<uint8_t>(kind.alphaBits | origin.bits)};
        const uint32_t size = header.bytesPerPixel();
        kit::Bytes file = kit::tgaFile(
            header, map, runLength ? kit::encodeRleRows(pixels, kWidth * size, size) : pixels);
        if (kind.attributeType >= 0) file = withAttributeType(file, kind.attributeType);
        const std::string path = std::string(argv[1]) + "/" + kind.name + "-" +
                                 (runLength ? "rle" : "raw") + "-" + origin.name + ".tga";
        if (!kit::writeBytes(path, file)) {
          fprintf(stderr, "cannot write %s\n", path.c_str());
          return 1;
        }
        ++files;
      }
    }
  }
  printf("%d files\n", files);
  return 0;
}
