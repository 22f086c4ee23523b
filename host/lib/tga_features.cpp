#include "tga_features.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace tgahost {

namespace {

// What one pass over the pixels learns: each pixel's value goes to `pixel`, each packet's
// placement to the flags.
struct PixelScan {
  const TgaHeader& header;
  TgaFeatures* f;
  uint64_t pixels = 0;  // width x height
  uint64_t seen = 0;
  bool anyFourthNot255 = false;
  bool anyFourthNotZero = false;

  void pixel(const uint8_t* p) {
    ++seen;
    switch (header.pixelDepth) {
      case 8:
        if (f->colorMapped) {
          f->largestIndex = std::max<uint32_t>(f->largestIndex, p[0]);
          if (p[0] < header.colorMapFirst ||
              p[0] >= uint32_t{header.colorMapFirst} + header.colorMapLength)
            f->indexBeyondMap = true;
        }
        break;
      case 15:
      case 16:
        if (f->greyAlpha16)
          anyFourthNot255 = anyFourthNot255 || p[1] != 255;  // the alpha byte
        else
          ++((p[1] & 0x80) ? f->bit15Set : f->bit15Clear);
        break;
      case 32:
        if (p[3] != 255) anyFourthNot255 = true;
        if (p[3] != 0) anyFourthNotZero = true;
        break;
      default:
        break;
    }
  }

  // A packet of `count` pixels starting at pixel `at`.
  void packet(bool isRun, uint64_t at, uint64_t count) {
    const uint64_t width = header.width;
    if (at + count > pixels) f->packetPastEnd = true;
    const uint64_t last = std::min(at + count, pixels) - 1;
    if (width && count > 1 && at / width != last / width)
      (isRun ? f->runCrossesRow : f->rawCrossesRow) = true;
  }
};

void scan(const std::vector<uint8_t>& data, PixelScan* s) {
  const TgaHeader& h = s->header;
  const size_t size = (h.pixelDepth + 7u) / 8u;
  if (size == 0) return;
  if (!h.runLength()) {
    for (size_t at = 0; at + size <= data.size() && s->seen < s->pixels; at += size)
      s->pixel(&data[at]);
    return;
  }
  size_t at = 0;
  while (at < data.size() && s->seen < s->pixels) {
    const uint8_t head = data[at++];
    const uint64_t count = (head & 0x7Fu) + 1u;
    const bool isRun = (head & 0x80) != 0;
    s->packet(isRun, s->seen, count);
    const uint64_t take = std::min(count, s->pixels - s->seen);
    if (isRun) {
      if (at + size > data.size()) return;
      for (uint64_t i = 0; i < take; ++i)
        s->pixel(&data[at]);
      at += size;
    } else {
      for (uint64_t i = 0; i < take; ++i, at += size) {
        if (at + size > data.size()) return;
        s->pixel(&data[at]);
      }
      at += (count - take) * size;
    }
  }
}

bool isText(const std::string& id) {
  // Printable ASCII and UTF-8 lead and continuation bytes; the zero that some writers put at
  // the end is text too.
  for (size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c == 0 && id.find_first_not_of('\0', i) == std::string::npos) return true;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool tgaFeatures(const std::string& path,
                 const TgaFileFacts& facts,
                 TgaFeatures* features,
                 std::string* error) {
  const TgaHeader& h = facts.header;
  TgaFeatures f;
  f.runLength = h.runLength();
  f.truncated = facts.truncated;
  f.colorMapped = h.colorMapped();
  f.colorMapPresent = h.colorMapType == 1;
  f.mapEntryBits = f.colorMapPresent ? h.colorMapEntrySize : 0;
  f.mapFirstAboveZero = f.colorMapped && h.colorMapFirst > 0;
  f.pixelDepth = h.pixelDepth;
  const uint8_t type = h.imageType & 7u;
  f.greyAlpha16 = type == 3 && h.pixelDepth == 16;
  f.directColor16 = type == 2 && (h.pixelDepth == 15 || h.pixelDepth == 16);
  f.originBottom = !h.topToBottom();
  f.originRight = h.rightToLeft();
  f.footer = facts.footer;
  f.footerOffsetOutOfRange = facts.footer && ((facts.extensionOffset && !facts.extensionValid) ||
                                              (facts.developerOffset && !facts.developerValid));
  f.trailingBytes = facts.trailingBytes;
  f.imageIdNotText = !isText(facts.imageId);

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open the file";
    return false;
  }
  // For run-length data the packets present; for uncompressed data the rows present.
  std::vector<uint8_t> data(static_cast<size_t>(facts.pixelBytesPresent));
  in.seekg(static_cast<std::streamoff>(facts.pixelDataOffset));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (static_cast<size_t>(in.gcount()) != data.size()) {
    *error = "cannot read the pixel data";
    return false;
  }
  PixelScan s{h, &f, uint64_t{h.width} * h.height};
  scan(data, &s);

  // Alpha as tgahost shows it: the attribute type first, then the descriptor's rule.
  const bool attributeSaysNone = facts.extensionValid && facts.extension.attributeType <= 2;
  const bool attributeSaysAlpha = facts.extensionValid && (facts.extension.attributeType == 3 ||
                                                           facts.extension.attributeType == 4);
  if (h.pixelDepth == 32 && type == 2) {
    f.fourthBytesIgnored = attributeSaysNone && s.anyFourthNot255;
    f.fourthBytesAllZero = !attributeSaysNone && !s.anyFourthNotZero && s.seen > 0;
    f.alphaShown = !attributeSaysNone && s.anyFourthNot255;
  }
  if (f.directColor16 && !attributeSaysNone && h.alphaBits() == 1) {
    // The bit is alpha when declared, unless no pixel sets it (such a file would be invisible).
    f.alpha16Shown = f.bit15Clear > 0 && (f.bit15Set > 0 || attributeSaysAlpha);
    f.alphaShown = f.alpha16Shown;
  }
  if (f.greyAlpha16 && !attributeSaysNone) f.alphaShown = s.anyFourthNot255;
  f.alphaUndeclared = f.alphaShown && h.alphaBits() == 0;
  *features = f;
  return true;
}

}  // namespace tgahost
