#include "tga_features.h"

#include <algorithm>

namespace tgahost {

namespace {

bool isText(const uint8_t* id, uint32_t size) {
  // Printable ASCII and UTF-8 lead and continuation bytes; the zeros that some writers put at
  // the end are text too.
  for (uint32_t i = 0; i < size; ++i) {
    if (id[i] == 0) return std::all_of(id + i, id + size, [](uint8_t c) { return c == 0; });
    if (id[i] < 0x20 || id[i] == 0x7F) return false;
  }
  return true;
}

}  // namespace

TgaFeatures tgaFeatures(const TgaMeaning& m) {
  const TgaMeaningHeader& h = m.header;
  const uint32_t alphaBits = h.descriptor & 0x0Fu;
  TgaFeatures f;
  f.runLength = m.runLength != 0;
  f.runCrossesRow = m.runPacketsCrossingRows > 0;
  f.rawCrossesRow = m.rawPacketsCrossingRows > 0;
  f.packetPastEnd = m.pixelsPastPicture > 0;
  f.truncated = m.pixelsPresent < uint64_t{h.width} * h.height;
  f.colorMapped = h.imageType == 1 || h.imageType == 9;
  f.colorMapPresent = h.colorMapType == 1;
  f.mapEntryBits = f.colorMapPresent ? h.colorMapEntrySize : 0;
  f.mapFirstAboveZero = f.colorMapped && h.colorMapFirst > 0;
  f.indexBeyondMap = m.pixelsBeyondMap > 0;
  f.largestIndex = m.largestIndex < 0 ? 0 : static_cast<uint32_t>(m.largestIndex);
  f.pixelDepth = h.pixelDepth;
  const uint8_t type = h.imageType & 7u;
  f.greyAlpha16 = type == 3 && h.pixelDepth == 16;
  f.directColor16 = type == 2 && (h.pixelDepth == 15 || h.pixelDepth == 16);
  f.bit15Set = m.pixelsBit15Set;
  f.bit15Clear = m.pixelsBit15Clear;
  f.originBottom = (h.descriptor & 0x20) == 0;
  f.originRight = (h.descriptor & 0x10) != 0;
  f.footer = m.footer != 0;
  f.footerOffsetOutOfRange = m.footer && ((m.extensionOffset && !m.extensionValid) ||
                                          (m.developerOffset && !m.developerValid));
  f.trailingBytes = m.trailingBytes;
  f.imageIdNotText = !isText(m.imageId, m.imageIdBytes);

  // Alpha as tgahost shows it: the attribute type first, then the descriptor's rule.
  const bool attributeSaysNone = m.alphaUse == TGA_MEANING_ALPHA_USE_IGNORE;
  const bool attributeSaysAlpha = m.alphaUse == TGA_MEANING_ALPHA_USE_STRAIGHT ||
                                  m.alphaUse == TGA_MEANING_ALPHA_USE_PREMULTIPLIED;
  const bool anyNot255 = m.alphaBytesNot255 > 0;
  if (h.pixelDepth == 32 && type == 2) {
    f.fourthBytesIgnored = attributeSaysNone && anyNot255;
    f.fourthBytesAllZero =
        !attributeSaysNone && m.pixelsPresent > 0 && m.alphaBytesZero == m.pixelsPresent;
    f.alphaShown = !attributeSaysNone && anyNot255;
  }
  if (f.directColor16 && !attributeSaysNone && alphaBits == 1) {
    // The bit is alpha when declared, unless no pixel sets it (such a file would be invisible).
    f.alpha16Shown = f.bit15Clear > 0 && (f.bit15Set > 0 || attributeSaysAlpha);
    f.alphaShown = f.alpha16Shown;
  }
  if (f.greyAlpha16 && !attributeSaysNone) f.alphaShown = anyNot255;
  f.alphaUndeclared = f.alphaShown && alphaBits == 0;
  return f;
}

}  // namespace tgahost
