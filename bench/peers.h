// What our figures are set beside: a floor (plain read() calls and copies, the cost of just
// moving the bytes) and stb_image / stb_image_write on the same files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "bench_images.h"

namespace bench {

constexpr size_t kFloorBlock = 8192;

// Reads the pixel data (from pixelStart on) in 8 KiB blocks and copies each row into its place
// in dest, a picture of picture.pixelBytes() bytes, top row first.
bool floorLoadRaw(const std::string& path,
                  const Picture& picture,
                  size_t pixelStart,
                  uint8_t* dest);

// For a run-length file: the same reads and a plain copy of every byte of the packets into dest
// (at least the file's size plus kFloorBlock bytes).
bool floorLoadBytes(const std::string& path, size_t pixelStart, uint8_t* dest);

// stb_image decodes the file; true when it gives a picture of the expected size.
bool stbLoad(const std::string& path, int width, int height);

// stb_image_write writes the picture to a new file, raw or run-length.
bool stbSave(const Picture& picture, const std::string& path, bool rle);

}  // namespace bench
