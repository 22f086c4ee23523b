// Everything a TGA file holds besides its rows, read by the host itself: the header, the image
// ID, the colour map, where the pixel data ends, and the TGA 2.0 footer with its extension area
// and developer directory. Every offset is checked against the file's length before anything
// is read there; an area that does not fit, overlaps the pixel data or is malformed is reported
// in `problems` and not used.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "plugin.h"
#include "tga_files.h"
#include "tga_meaning.h"

namespace tgahost {

// The TGA 2.0 extension area (495 bytes), strings without their terminating zeros.
struct TgaExtensionArea {
  uint16_t size = 0;
  std::string author;
  std::string comments[4];
  uint16_t date[6] = {};  // month, day, year, hour, minute, second
  std::string jobName;
  uint16_t jobTime[3] = {};  // hours, minutes, seconds
  std::string software;
  uint16_t softwareVersion = 0;  // times 100
  char softwareLetter = ' ';     // ' ' when none
  uint32_t keyColor = 0;         // A8R8G8B8
  uint16_t pixelAspect[2] = {};  // width, height; 0 as width: none given
  uint16_t gamma[2] = {};        // numerator, denominator; 0 as denominator: none given
  uint32_t colorCorrectionOffset = 0;
  uint32_t postageStampOffset = 0;
  uint32_t scanLineOffset = 0;
  uint8_t attributeType = 0;
  // Read from the postage stamp's first two bytes when its offset is inside the file.
  bool postageStamp = false;
  uint8_t postageStampWidth = 0;
  uint8_t postageStampHeight = 0;
};

struct TgaDeveloperTag {
  uint16_t tag = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct TgaFileFacts {
  uint64_t fileSize = 0;
  TgaHeader header;
  std::string imageId;  // the bytes as stored
  // The colour map's bytes, as far as they can reach palette index 255.
  std::vector<uint8_t> colorMap;
  // Pixel data: from pixelDataOffset, the bytes the header declares (uncompressed) or the
  // packets need to cover every pixel (run-length; only known once they are all there), the
  // bytes present, and what follows them before the TGA 2.0 areas.
  uint64_t pixelDataOffset = 0;
  uint64_t pixelBytesNeeded = 0;
  uint64_t pixelBytesPresent = 0;
  bool truncated = false;
  uint64_t pixelsPresent = 0;  // pixels the present data covers
  uint64_t trailingBytes = 0;
  // TGA 2.0 footer: the signature in the last 26 bytes, and the areas it points to.
  bool footer = false;
  uint32_t extensionOffset = 0;
  uint32_t developerOffset = 0;
  bool extensionValid = false;
  TgaExtensionArea extension;
  bool developerValid = false;
  std::vector<TgaDeveloperTag> developerTags;
  std::vector<std::string> problems;  // one line each, e.g. "extension area ... outside the file"
};

// Reads the facts of a file of at least 18 bytes. False with the reason when the file cannot
// be read or is shorter than a header.
bool readTgaFileFacts(const std::string& path, TgaFileFacts* facts, std::string* error);

// After the filter's rows are in place (top row first, the band asked for): shows what the file
// means. Orients the rows, takes the palette from the file's colour map where the filter's cannot
// give it (a first entry index above 0, 15/16-bit entries), and decides the alpha: by the
// extension area's attribute type, else by the layout's rule, which for 16-bit pixels looks at
// the whole file (a band is checked by a pass over the file that only looks at bit 15).
bool applyFileMeaning(const Plugin& plugin,
                      const std::string& path,
                      const TgaInfo& info,
                      int32_t fullHeight,
                      int32_t readBufferSize,
                      RawImage* raw,
                      std::string* error);

}  // namespace tgahost
