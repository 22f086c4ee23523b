// What a TGA file holds besides its header and pixels, as the host writes it: the image ID, the
// descriptor's attribute bits, and the TGA 2.0 areas (developer fields, postage stamp, colour
// correction table, extension area) with the footer that points to them. fltSave writes a plain
// file of header, colour map and rows; finishTga turns that file into the one the user asked for
// before it is put in place.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "picture.h"
#include "tga_facts.h"

namespace tgahost {

struct TgaDeveloperField {
  uint16_t tag = 0;
  std::vector<uint8_t> bytes;
};

struct TgaExtras {
  std::string imageId;  // at most 255 bytes
  // The top row stored first (descriptor bit 5), the postage stamp's too; else the bottom row.
  bool topLeft = false;
  // A TGA 2.0 extension area and footer. The area's offsets, its postage stamp size and, unless
  // it is 2 at 32 bits (fourth bytes kept as they were), its attribute type are set on writing.
  bool footer = false;
  TgaExtensionArea extension;
  std::vector<uint8_t> colorCorrection;  // the 2048-byte table as stored, or empty
  std::vector<TgaDeveloperField> developer;
  // A postage stamp of this size made from the picture; 0 for none.
  int32_t stampWidth = 0;
  int32_t stampHeight = 0;
};

// The image ID holds at most this many bytes (its length is one header byte).
constexpr size_t kMaxImageId = 255;

// A fresh extension area for `software` at `version` ("1.2.0": 120), dated now (local time).
TgaExtensionArea newExtensionArea(const std::string& software, const std::string& version);

// What a source file holds that a conversion keeps: its image ID, extension area, colour
// correction table, developer fields and the size of its postage stamp, read from `path`. Sets
// *dropped to what cannot be kept (a scan-line table indexes the old pixel data). False with the
// reason when an area the facts place inside the file cannot be read.
bool keptExtras(const std::string& path,
                const TgaFileFacts& facts,
                TgaExtras* extras,
                std::vector<std::string>* dropped,
                std::string* error);

// Whether a picture saved at `depth` needs finishTga after fltSave (an alpha bit to declare, an
// image ID, a footer).
bool needsFinishing(const Picture& picture, int32_t depth, const TgaExtras& extras);

// Rewrites the file fltSave wrote at `path` (a regular file, read and written in place): the ID
// after the header, the descriptor declaring one attribute bit for a 16-bit picture with alpha,
// and the TGA 2.0 areas and footer at the end. A postage stamp is the picture scaled down, in
// the file's own pixel layout (palette indices by nearest colour at 8 bits).
bool finishTga(const std::string& path,
               const Picture& picture,
               int32_t depth,
               const TgaExtras& extras,
               std::string* error);

// What a picture loses when saved at `depth`, one phrase each ("alpha dropped: ..."); empty when
// the file holds it exactly.
std::vector<std::string> savingLosses(const Picture& picture, int32_t depth);

}  // namespace tgahost
