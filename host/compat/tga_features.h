// The features of a TGA file that decide how other readers take it: its origin, how its
// packets lie against its rows, its colour map, its pixel depth and what its alpha is. Worked
// out from the one reading of the file (tga_meaning.h), whose scan of the pixel data records
// all that is needed, in this one place, so that the compatibility rules (tga_compat.h) never
// look at a file themselves.
#pragma once

#include <stdint.h>

#include "tga_meaning.h"

namespace tgahost {

struct TgaFeatures {
  // Pixel data: how packets lie (run-length files only).
  bool runLength = false;
  bool runCrossesRow = false;  // a run packet goes on from one row into the next
  bool rawCrossesRow = false;  // a raw packet does
  bool packetPastEnd = false;  // the last packet declares pixels beyond the picture
  bool truncated = false;
  // Colour map.
  bool colorMapped = false;      // image type 1 or 9
  bool colorMapPresent = false;  // the header says a map is there (whatever the image type)
  uint32_t mapEntryBits = 0;     // bits of a colour-map entry, when there is a map
  bool mapFirstAboveZero = false;
  bool indexBeyondMap = false;  // a pixel's index lies outside the entries the map has
  uint32_t largestIndex = 0;
  // Pixels.
  uint32_t pixelDepth = 0;
  bool greyAlpha16 = false;    // 16-bit grey-scale: grey and alpha bytes
  bool directColor16 = false;  // 15/16-bit true-colour pixels
  // Alpha, as tgahost shows it: `alphaShown` when the picture has an alpha channel that is not
  // everywhere opaque.
  bool alphaShown = false;
  bool alpha16Shown = false;  // and it comes from bit 15 of 16-bit pixels
  bool fourthBytesIgnored =
      false;  // 32-bit fourth bytes, not all 255, that the file says are no alpha
  bool fourthBytesAllZero = false;  // 32-bit, every fourth byte 0
  // And no attribute type explains them: tgahost shows the picture opaque, as a writer that left
  // the bytes unset meant it (unless asked to keep them, tgaMeaningKeepZeroAlpha).
  bool zeroAlphaIgnored = false;
  bool alphaUndeclared = false;  // the picture has alpha, the descriptor declares no alpha bits
  uint64_t bit15Set = 0, bit15Clear = 0;  // 16-bit pixels by their bit 15
  bool partialAlpha = false;              // the alpha tgahost shows has values between 0 and 255
  bool associationLossy = false;   // and some pixel's colour is lost to 8-bit premultiplication
  bool premultiplied = false;      // the attribute type says premultiplied, and alpha is shown
  bool greyAlphaIgnored = false;   // 16-bit grey, alpha bytes not all 255, said to be no alpha
  bool alphaBitsWithout = false;   // 24-bit pixels, or 16-bit grey, whose alpha bits mismatch
  bool depth15 = false;            // true-colour pixels declared as 15 bits
  uint32_t alphaBitsDeclared = 0;  // the descriptor's alpha bits
  // Origin.
  bool originBottom = false;
  bool originRight = false;
  // Areas.
  bool footer = false;
  bool footerOffsetOutOfRange = false;  // the footer points outside the file or into the pixels
  bool extensionPastEnd = false;        // the footer's extension offset leaves no room for the area
  bool intoFooter = false;              // the pixel data runs into the footer's bytes
  // Pixel data that ends early, but that the bytes after it (the footer) would complete:
  // readers that know no footer take them as the last pixels.
  bool footerAsPixels = false;
  bool zeroSize = false;        // width or height 0
  bool index16 = false;         // colour-map indices of 16 bits
  bool attributeType0 = false;  // a valid extension area whose attribute type is 0
  // Set by the caller: tgahost itself does not read the file (the features are the header's).
  bool refusedByTgahost = false;
  uint64_t trailingBytes = 0;
  bool imageIdNotText = false;
};

// The features of the file read into `meaning`. Nothing is read again.
TgaFeatures tgaFeatures(const TgaMeaning& meaning);

}  // namespace tgahost
