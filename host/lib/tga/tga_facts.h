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

// The 18-byte header, field by field, as the reading found it (the fields are the meaning
// library's), with words for what its fields say.
struct TgaHeader : TgaMeaningHeader {
  TgaHeader() : TgaMeaningHeader{} {}
  explicit TgaHeader(const TgaMeaningHeader& fields) : TgaMeaningHeader(fields) {}

  uint32_t alphaBits() const { return descriptor & 0x0Fu; }
  bool rightToLeft() const { return (descriptor & 0x10) != 0; }
  bool topToBottom() const { return (descriptor & 0x20) != 0; }
  bool runLength() const { return imageType >= 9 && imageType <= 11; }
  bool colorMapped() const { return imageType == 1 || imageType == 9; }
};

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
  // The verdict, and the whole reading it came from.
  TgaMeaningVerdict verdict = TGA_MEANING_REFUSED;
  std::string verdictReason;  // "pixel data ends after row 1 of 2", the refusal, or "complete"
  TgaMeaning meaning{};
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
