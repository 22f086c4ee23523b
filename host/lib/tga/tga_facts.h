// The host's C++ view of one reading of a TGA file. The C library in host/format/ reads the
// file once and decides everything: where the image ID, the colour map and the pixel data are,
// how far the pixel data reaches, the TGA 2.0 footer, extension area and developer directory,
// what the rows mean, and the verdict (tga_meaning.h there). This header gives those facts the
// names and types the host's tools use (std::string, std::vector) and words for them.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "tga_meaning.h"

namespace tgahost {

// The TGA 2.0 extension area (495 bytes), strings without their terminating zeros.
struct TgaExtensionArea {
  uint16_t size = 0;
  std::string author;
  std::array<std::string, 4> comments;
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

using TgaDeveloperTag = TgaMeaningDeveloperTag;

// Whether the pixel data covers fewer pixels than the header declares (the verdict says
// truncated only for a file that is not refused).
inline bool pixelsMissing(const TgaMeaning& m) {
  return m.pixelsPresent < uint64_t{m.header.width} * m.header.height;
}

// Image type 1 or 9.
inline bool isColorMapped(const TgaMeaningHeader& h) {
  return h.imageType == 1 || h.imageType == 9;
}

// The extension area as the host's tools write it.
TgaExtensionArea extensionArea(const TgaMeaningExtension& x);

// One reading of a file. Every fact is read from `meaning`, the one record of it; what is here
// besides is what that record cannot hold (developer tags past those it keeps) and its facts in
// the host's types (std::string, std::vector, words), worked out when asked for.
struct TgaFileFacts {
  TgaMeaning meaning{};
  // The developer tags past the TGA_MEANING_MAX_DEVELOPER_TAGS the reading keeps, read again
  // from the file when factsOf was given it; empty otherwise.
  std::vector<TgaDeveloperTag> laterDeveloperTags;

  // The image ID's bytes as stored.
  std::string imageId() const;
  // Whether the pixel data covers fewer pixels than the header declares, refused or not.
  bool truncated() const { return pixelsMissing(meaning); }
  // The extension area in the host's types (an empty one unless meaning.extensionValid).
  TgaExtensionArea extension() const;
  // Every developer tag known: those the reading keeps, then the later ones.
  std::vector<TgaDeveloperTag> developerTags() const;
  // One line each ("extension area ... outside the file"), then "and N more problems" for those
  // the reading counted but did not keep.
  std::vector<std::string> problems() const;
};

// The facts of one reading. Developer tags beyond those the reading keeps are read again from
// `source` when one is given.
void factsOf(const TgaMeaning& meaning, const TgaMeaningSource* source, TgaFileFacts* facts);

// Reads the facts of a file of at least 18 bytes. False with the reason when the file cannot
// be read or is shorter than a header.
bool readTgaFileFacts(const std::string& path, TgaFileFacts* facts, std::string* error);

// "uncompressed true-colour", "run-length colour-mapped", ..., "unknown (163)".
std::string imageTypeName(uint8_t imageType);
// "bottom-left", "bottom-right", "top-left", "top-right".
const char* originName(uint8_t descriptor);

// "complete", "truncated" or "refused".
const char* verdictName(TgaMeaningVerdict verdict);
// The verdict's reason: "complete", "pixel data ends after row 3 of 10", or why it is refused.
std::string verdictReason(const TgaMeaning& meaning);
// "complete", "truncated: pixel data ends after row 3 of 10", or "refused: " and why.
std::string verdictText(const TgaMeaning& meaning);

}  // namespace tgahost
