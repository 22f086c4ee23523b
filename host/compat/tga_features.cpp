#include "tga_features.h"

#include <algorithm>

#include "tga_facts.h"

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

// How the packets lie against the rows, and whether all the pixels are there.
void packetFeatures(const TgaMeaning& m, TgaFeatures* f) {
  f->runLength = m.runLength != 0;
  f->runCrossesRow = m.runPacketsCrossingRows > 0;
  f->rawCrossesRow = m.rawPacketsCrossingRows > 0;
  f->packetPastEnd = m.pixelsPastPicture > 0;
  f->truncated = pixelsMissing(m);
}

void colorMapFeatures(const TgaMeaning& m, TgaFeatures* f) {
  const TgaMeaningHeader& h = m.header;
  f->colorMapped = isColorMapped(h);
  f->colorMapPresent = h.colorMapType == 1;
  f->mapEntryBits = f->colorMapPresent ? h.colorMapEntrySize : 0;
  f->mapFirstAboveZero = f->colorMapped && h.colorMapFirst > 0;
  f->indexBeyondMap = m.pixelsBeyondMap > 0;
  f->largestIndex = m.largestIndex < 0 ? 0 : static_cast<uint32_t>(m.largestIndex);
  f->index16 = f->colorMapped && h.pixelDepth == 16;
}

// The pixels' layout and the origin.
void pixelFeatures(const TgaMeaning& m, TgaFeatures* f) {
  const TgaMeaningHeader& h = m.header;
  const uint8_t type = h.imageType & 7u;
  f->pixelDepth = h.pixelDepth;
  f->greyAlpha16 = type == 3 && h.pixelDepth == 16;
  f->directColor16 = type == 2 && (h.pixelDepth == 15 || h.pixelDepth == 16);
  f->depth15 = type == 2 && h.pixelDepth == 15;
  f->bit15Set = m.pixelsBit15Set;
  f->bit15Clear = m.pixelsBit15Clear;
  f->originBottom = m.origin == TGA_MEANING_BOTTOM_LEFT || m.origin == TGA_MEANING_BOTTOM_RIGHT;
  f->originRight = m.origin == TGA_MEANING_BOTTOM_RIGHT || m.origin == TGA_MEANING_TOP_RIGHT;
  f->zeroSize = h.width == 0 || h.height == 0;
}

// The footer and the areas it points to, what trails the pixels, and the image ID.
void areaFeatures(const TgaMeaning& m, TgaFeatures* f) {
  f->footer = m.footer != 0;
  f->footerOffsetOutOfRange = m.footer && ((m.extensionOffset && !m.extensionValid) ||
                                           (m.developerOffset && !m.developerValid));
  f->extensionPastEnd = m.footer && m.extensionOffset != 0 &&
                        uint64_t{m.extensionOffset} + TGA_MEANING_EXTENSION_BYTES > m.fileBytes;
  f->trailingBytes = m.trailingBytes;
  f->imageIdNotText = !isText(m.imageId, m.imageIdBytes);
  f->attributeType0 = m.extensionValid && m.extension.attributeType == 0;
  // Pixel data whose last bytes are the footer's first: whole, as tgahost and most readers
  // read it.
  for (uint32_t i = 0; i < m.problemCount && i < TGA_MEANING_MAX_PROBLEMS; ++i)
    if (m.problems[i].kind == TGA_MEANING_PROBLEM_PIXELS_INTO_FOOTER) f->intoFooter = true;
  f->footerAsPixels = m.footerBytesAsPixels > 0;
}

// Alpha as tgahost shows it: the attribute type first, then the descriptor's rule. Needs the
// colour map's and the pixels' features.
void alphaFeatures(const TgaMeaning& m, TgaFeatures* f) {
  const bool attributeSaysNone = m.alphaUse == TGA_MEANING_ALPHA_USE_IGNORE;
  const bool anyNot255 = m.alphaBytesNot255 > 0;
  const bool trueColour32 = m.header.pixelDepth == 32 && (m.header.imageType & 7u) == 2;
  if (trueColour32) {
    f->fourthBytesIgnored = attributeSaysNone && anyNot255;
    f->fourthBytesAllZero =
        !attributeSaysNone && m.pixelsPresent > 0 && m.alphaBytesZero == m.pixelsPresent;
    f->zeroAlphaIgnored = m.zeroAlphaIgnored != 0;
    f->alphaShown = !attributeSaysNone && anyNot255 && !f->zeroAlphaIgnored;
  }
  if (f->directColor16) {
    // Bit 15 is alpha where the reading keeps an alpha channel (the meaning library's rule for
    // bit 15), and some pixel clears it.
    f->alpha16Shown = m.alpha != TGA_MEANING_ALPHA_NONE && f->bit15Clear > 0;
    f->alphaShown = f->alpha16Shown;
  }
  if (f->greyAlpha16 && !attributeSaysNone) f->alphaShown = anyNot255;
  f->greyAlphaIgnored = f->greyAlpha16 && attributeSaysNone && anyNot255;
  const bool bytesAlpha = trueColour32 || f->greyAlpha16;
  f->partialAlpha = f->alphaShown && bytesAlpha && m.alphaBytesNot255 > m.alphaBytesZero;
  if (f->colorMapped && f->mapEntryBits == 32 && m.alpha != TGA_MEANING_ALPHA_NONE)
    for (uint32_t i = 0; i < 256; ++i)
      if (m.palette[i][3] != 0 && m.palette[i][3] != 255) f->partialAlpha = f->alphaShown = true;
  f->premultiplied = f->alphaShown && m.alpha == TGA_MEANING_ALPHA_PREMULTIPLIED;
  f->associationLossy =
      f->partialAlpha && !f->greyAlpha16 && (m.alphaBytesAssociationLossy > 0 || !bytesAlpha);
}

// The descriptor's alpha bits against the pixels and the alpha shown. Needs the alpha features.
void alphaBitsFeatures(const TgaMeaning& m, TgaFeatures* f) {
  const uint32_t alphaBits = m.alphaBits;
  const bool trueColour24 = (m.header.imageType & 7u) == 2 && m.header.pixelDepth == 24;
  f->alphaBitsDeclared = alphaBits;
  f->alphaBitsWithout = (trueColour24 && alphaBits > 0) || (f->greyAlpha16 && alphaBits == 0);
  f->alphaUndeclared = f->alphaShown && alphaBits == 0;
}

}  // namespace

TgaFeatures tgaFeatures(const TgaMeaning& m) {
  TgaFeatures f;
  packetFeatures(m, &f);
  colorMapFeatures(m, &f);
  pixelFeatures(m, &f);
  areaFeatures(m, &f);
  alphaFeatures(m, &f);
  alphaBitsFeatures(m, &f);
  return f;
}

}  // namespace tgahost
