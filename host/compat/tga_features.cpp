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
  f.extensionPastEnd = m.footer && m.extensionOffset != 0 &&
                       uint64_t{m.extensionOffset} + TGA_MEANING_EXTENSION_BYTES > m.fileBytes;
  f.trailingBytes = m.trailingBytes;
  f.imageIdNotText = !isText(m.imageId, m.imageIdBytes);

  // Alpha as tgahost shows it: the attribute type first, then the descriptor's rule.
  const bool attributeSaysNone = m.alphaUse == TGA_MEANING_ALPHA_USE_IGNORE;
  const bool anyNot255 = m.alphaBytesNot255 > 0;
  if (h.pixelDepth == 32 && type == 2) {
    f.fourthBytesIgnored = attributeSaysNone && anyNot255;
    f.fourthBytesAllZero =
        !attributeSaysNone && m.pixelsPresent > 0 && m.alphaBytesZero == m.pixelsPresent;
    f.zeroAlphaIgnored = m.zeroAlphaIgnored != 0;
    f.alphaShown = !attributeSaysNone && anyNot255 && !f.zeroAlphaIgnored;
  }
  if (f.directColor16) {
    // Bit 15 is alpha where the reading keeps an alpha channel (the meaning library's rule for
    // bit 15), and some pixel clears it.
    f.alpha16Shown = m.alpha != TGA_MEANING_ALPHA_NONE && f.bit15Clear > 0;
    f.alphaShown = f.alpha16Shown;
  }
  if (f.greyAlpha16 && !attributeSaysNone) f.alphaShown = anyNot255;
  f.greyAlphaIgnored = f.greyAlpha16 && attributeSaysNone && anyNot255;
  const bool bytesAlpha = (h.pixelDepth == 32 && type == 2) || f.greyAlpha16;
  f.partialAlpha = f.alphaShown && bytesAlpha && m.alphaBytesNot255 > m.alphaBytesZero;
  if (f.colorMapped && f.mapEntryBits == 32 && m.alpha != TGA_MEANING_ALPHA_NONE)
    for (uint32_t i = 0; i < 256; ++i)
      if (m.palette[i][3] != 0 && m.palette[i][3] != 255) f.partialAlpha = f.alphaShown = true;
  f.premultiplied = f.alphaShown && m.alpha == TGA_MEANING_ALPHA_PREMULTIPLIED;
  f.associationLossy =
      f.partialAlpha && !f.greyAlpha16 && (m.alphaBytesAssociationLossy > 0 || !bytesAlpha);
  f.alphaBitsWithout =
      (type == 2 && h.pixelDepth == 24 && alphaBits > 0) || (f.greyAlpha16 && alphaBits == 0);
  f.depth15 = type == 2 && h.pixelDepth == 15;
  f.alphaBitsDeclared = alphaBits;
  f.zeroSize = h.width == 0 || h.height == 0;
  f.index16 = f.colorMapped && h.pixelDepth == 16;
  f.attributeType0 = m.extensionValid && m.extension.attributeType == 0;
  // Pixel data whose last bytes are the footer's first: whole, as tgahost and most readers
  // read it.
  for (uint32_t i = 0; i < m.problemCount && i < TGA_MEANING_MAX_PROBLEMS; ++i)
    if (m.problems[i].kind == TGA_MEANING_PROBLEM_PIXELS_INTO_FOOTER) f.intoFooter = true;
  f.footerAsPixels = m.footerBytesAsPixels > 0;
  f.alphaUndeclared = f.alphaShown && alphaBits == 0;
  return f;
}

}  // namespace tgahost
