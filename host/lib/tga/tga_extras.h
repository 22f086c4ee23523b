// What a TGA file holds besides its header and pixels, as the host writes it: the image ID, the
// descriptor's attribute bits, and the TGA 2.0 areas (developer fields, postage stamp, colour
// correction table, extension area) with the footer that points to them. fltSave writes a plain
// file of header, colour map and rows; finishTga (in place) or finishTgaInto (into another file)
// turns that file into the one the user asked for before it is put in place.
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
// correction table, developer fields and the size of its postage stamp, read from `path` (the
// developer tags past those the facts hold are read there too). An area is kept only when it
// lies inside the file and shares no byte with the header, the image ID, the colour map, the
// pixel data, the extension area, the developer directory, the footer or another area; this is
// judged before anything is read or allocated for it, so what is kept never exceeds the file.
// Sets *dropped to what cannot be kept, one line for each reason (a scan-line table indexes the
// old pixel data; areas past the end; areas that overlap). False with the reason only when the
// source cannot be read again.
bool keptExtras(const std::string& path,
                const TgaFileFacts& facts,
                TgaExtras* extras,
                std::vector<std::string>* dropped,
                std::string* error);

// Whether a picture saved at `depth` needs finishTga after fltSave (an alpha bit to declare, an
// image ID, a footer).
bool needsFinishing(const Picture& picture, int32_t depth, const TgaExtras& extras);

// Completes the file fltSave wrote at `path` (a regular file, written in place) where nothing
// goes before its pixel data: the descriptor declaring one attribute bit for a 16-bit picture
// with alpha, and the TGA 2.0 areas and footer after the pixel data. An image ID needs
// finishTgaInto. A postage stamp is the picture scaled down, in the file's own pixel layout
// (palette indices by nearest colour at 8 bits).
bool finishTga(const std::string& path,
               const Picture& picture,
               int32_t depth,
               const TgaExtras& extras,
               std::string* error);

// The same, from the file fltSave wrote (open as `from`, read at offsets) into `to` (written from
// its position on, in one pass: the header, the ID, the colour map and pixel data, the areas and
// footer), so that nothing already written has to move.
bool finishTgaInto(int from,
                   int to,
                   const Picture& picture,
                   int32_t depth,
                   const TgaExtras& extras,
                   std::string* error);

// What a picture loses when saved at `depth`, one phrase each ("alpha dropped: ..."); empty when
// the file holds it exactly.
std::vector<std::string> savingLosses(const Picture& picture, int32_t depth);

}  // namespace tgahost
