// PNG files written by libpng itself, for what tgahost's own writer does not make: 16-bit
// channels, palettes, text chunks, every row filtered one way.
#pragma once

#include <png.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace libpng_file {

// Sets what goes between the header and the pixels (palette, transparency, text) and how the
// rows are written (their filter).
using Chunks = std::function<void(png_structp, png_infop)>;

// Writes a non-interlaced PNG of width x height pixels of the colour type and bit depth given,
// from `pixels`: the rows top first, without padding. False when the file cannot be written or
// `pixels` holds fewer rows.
inline bool write(const std::string& path,
                  uint32_t width,
                  uint32_t height,
                  int bitDepth,
                  int colorType,
                  const std::vector<uint8_t>& pixels,
                  const Chunks& chunks = nullptr) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool written = false;
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (chunks) chunks(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (pixels.size() / rowBytes < height) png_error(png, "fewer pixel bytes than the rows need");
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y)
      png_write_row(png, pixels.data() + rowBytes * y);
    png_write_end(png, nullptr);
    written = true;
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  return fclose(file) == 0 && written;
}

}  // namespace libpng_file
