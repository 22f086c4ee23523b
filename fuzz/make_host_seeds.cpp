// Seeds for fuzz_host_save: small PNGs of every colour type and bit depth libpng writes
// (palette at 1, 2, 4 and 8 bits, grey at 1 to 16, grey+alpha, RGB and RGBA at 8 and 16), with
// and without tRNS, plain and interlaced, each followed by one byte that picks the save's depth
// and run-length. Usage: make_host_seeds DIR
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// One PNG format to write. The transparency flag is set only for types without an alpha channel,
// since PNG forbids tRNS beside one.
struct Shape {
  int colourType;
  int bitDepth;
  bool transparency;
};

int channelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Writes one PNG and then the choice byte after its end. On failure it returns false and may leave
// a partial file.
bool writeSeed(const std::string& path, const Shape& shape, bool interlaced, int choice) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back here with a nonzero value, so this branch cleans up for
  // both failed creation and later write errors. Testing info first keeps png_jmpbuf from touching
  // a null png.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    fclose(file);
    return false;
  }
  // A width of 7 leaves unused bits at the end of rows at depths 1, 2 and 4 with one channel.
  const png_uint_32 width = 7, height = 5;
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, shape.bitDepth, shape.colourType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Gives 2, 4, 16 or 256 palette entries, so every index the pixel bytes can form has an entry.
  const int levels = 1 << (shape.bitDepth > 8 ? 8 : shape.bitDepth);
  if (shape.colourType == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette(static_cast<size_t>(levels));
    for (int i = 0; i < levels; ++i)
      palette[static_cast<size_t>(i)] = {static_cast<png_byte>(i * 37),
                                         static_cast<png_byte>(255 - i),
                                         static_cast<png_byte>(i * 11)};
    png_set_PLTE(png, info, palette.data(), levels);
    if (shape.transparency) {
      std::vector<png_byte> alpha(static_cast<size_t>(levels), 255);
      alpha[0] = 0;
      // A 1-bit palette has just two entries, so it keeps one transparent and one opaque; larger
      // ones also get a half-transparent entry.
      if (levels > 2) alpha[1] = 128;
      png_set_tRNS(png, info, alpha.data(), levels, nullptr);
    }
  } else if (shape.transparency) {
    // Without a palette, tRNS names a single transparent colour. Grey 1 fits even a 1-bit sample.
    png_color_16 key{};
    key.gray = 1;
    key.red = 1;
    key.green = 2;
    key.blue = 3;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  const int samples = channelsOf(shape.colourType);
  // Rounds bits up to whole bytes: 4-bit grey needs 28 bits, so 4 bytes; 16-bit RGBA needs 448
  // bits, so 56.
  const size_t rowBytes = (static_cast<size_t>(width) * samples * shape.bitDepth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(rowBytes));
  for (png_uint_32 y = 0; y < height; ++y)
    for (size_t i = 0; i < rowBytes; ++i)
      rows[y][i] = static_cast<png_byte>(i * 29 + y * 71 + (i ^ y));
  std::vector<png_bytep> pointers;
  // These point into rows, which must stay unchanged until png_write_image returns. That call
  // takes the whole picture and makes the interlace passes itself.
  for (auto& row : rows)
    pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  const bool written = fputc(choice, file) != EOF;
  // fclose comes first so the file is closed even if the extra byte failed, and so that flush
  // errors count.
  return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_host_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The loops build 8 palette, 10 grey and 8 other shapes; writing each plain and interlaced gives
  // 52 files.
  std::vector<Shape> shapes;
  for (int depth : {1, 2, 4, 8})
    for (bool t : {false, true})
      shapes.push_back({PNG_COLOR_TYPE_PALETTE, depth, t});
  for (int depth : {1, 2, 4, 8, 16})
    for (bool t : {false, true})
      shapes.push_back({PNG_COLOR_TYPE_GRAY, depth, t});
  for (int depth : {8, 16}) {
    shapes.push_back({PNG_COLOR_TYPE_GRAY_ALPHA, depth, false});
    shapes.push_back({PNG_COLOR_TYPE_RGB, depth, false});
    shapes.push_back({PNG_COLOR_TYPE_RGB, depth, true});
    shapes.push_back({PNG_COLOR_TYPE_RGB_ALPHA, depth, false});
  }
  int count = 0;
  for (const Shape& shape : shapes) {
    for (bool interlaced : {false, true}) {
      // Each varying property is in the name, so no seed overwrites another. DIR must already
      // exist, as fopen doesn't create it.
      const std::string name =
          dir + "/png-" + std::to_string(shape.colourType) + "-" + std::to_string(shape.bitDepth) +
          (shape.transparency ? "-trns" : "") + (interlaced ? "-interlaced" : "") + ".png";
      // The choice cycles through 0 to 7. As the two layouts alternate, plain files get even
      // values and interlaced ones odd.
      if (!writeSeed(name, shape, interlaced, count % 8)) {
        fprintf(stderr, "make_host_seeds: cannot write %s\n", name.c_str());
        return 1;
      }
      ++count;
    }
  }
  printf("make_host_seeds: %d PNG seeds in %s\n", count, dir.c_str());
  return 0;
}
