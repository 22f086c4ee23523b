// PNG files through libpng.
#pragma once

#include <string>

#include "picture.h"

namespace tgahost {

// Reads any PNG as 8-bit channels: palettes become RGB (RGBA with transparency), grey stays grey
// (grey+alpha with transparency), low bit depths are widened and 16-bit channels keep their high
// byte. False with the reason in *error when the file is not a PNG, is damaged, or holds more
// than maxPixels pixels (refused before the picture is allocated).
bool readPng(const std::string& path,
             Picture* picture,
             std::string* error,
             uint64_t maxPixels = kDefaultMaxPixels);

// Writes the picture as an 8-bit PNG of its own channels (grey, grey+alpha, RGB or RGBA),
// through a temporary file so that a failed write leaves any earlier file untouched.
bool writePng(const std::string& path, const Picture& picture, std::string* error);

}  // namespace tgahost
