#include "png_io.h"

#include <math.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "safe_file.h"

namespace tgahost {

namespace {

// libpng reports errors through a callback that must not return; it jumps back to the setjmp
// of the reading or writing function with the message kept here.
struct PngFailure {
  char message[256] = "";
  bool tooLarge = false;  // a sound file over the pixel limit, not a damaged one
};

void onPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  snprintf(failure->message, sizeof failure->message, "%s", message ? message : "libpng error");
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

class File {
 public:
  File(const std::string& path, const char* mode) : file_(fopen(path.c_str(), mode)) {}
  ~File() {
    if (file_) fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* get() const { return file_; }
  // Closes now and tells whether everything reached the file.
  bool close() {
    const bool good = file_ && fclose(file_) == 0;
    file_ = nullptr;
    return good;
  }

 private:
  FILE* file_;
};

// The setjmp frames hold nothing that needs destroying; everything they fill lives in the
// caller's frame.
bool decode(FILE* file,
            uint64_t maxPixels,
            Picture* picture,
            std::vector<png_bytep>* rows,
            PngFailure* failure,
            PngFacts* facts) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, onPngError, onPngWarning);
  if (!png) {
    snprintf(failure->message, sizeof failure->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, file);
  // libpng's own default refuses widths and heights above a million as damage; the pixel limit
  // below is what decides here.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  if (facts) {
    facts->colourType = png_get_color_type(png, info);
    facts->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  }
  // deflate packs at most 1032 bytes into one, so a file that cannot hold the declared rows even
  // so compressed is refused before the picture is allocated, as a TGA too short for its header.
  // (In floating point: rows of 2^31 pixels of 8 bytes, 2^31 times, do not fit 64 bits.)
  struct stat status;
  const png_uint_32 declaredWidth = png_get_image_width(png, info);
  const png_uint_32 declaredHeight = png_get_image_height(png, info);
  const double leastCompressed =
      double(declaredHeight) * (double(png_get_rowbytes(png, info)) + 1) / 1032;
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) &&
      double(status.st_size) < leastCompressed) {
    snprintf(failure->message, sizeof failure->message,
             "declares %u x %u (%s) but holds %llu bytes, fewer than its image data needs even "
             "compressed (at least %.0f)",
             static_cast<unsigned>(declaredWidth), static_cast<unsigned>(declaredHeight),
             describePixelCount(uint64_t{declaredWidth} * declaredHeight).c_str(),
             static_cast<unsigned long long>(status.st_size), ceil(leastCompressed));
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_expand(png);  // palette to RGB, low-depth grey to 8 bits, transparency to alpha
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  if (channels < 1 || channels > 4) png_error(png, "unsupported channel count");
  if (uint64_t{width} * height > maxPixels) {
    snprintf(failure->message, sizeof failure->message,
             "a PNG of %u x %u (%s) is larger than the limit of %s", static_cast<unsigned>(width),
             static_cast<unsigned>(height), describePixelCount(uint64_t{width} * height).c_str(),
             describePixelCount(maxPixels).c_str());
    failure->tooLarge = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  *picture = Picture(static_cast<int32_t>(width), static_cast<int32_t>(height), channels);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    (*rows)[y] = picture->row(static_cast<int32_t>(y));
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool encode(FILE* file, const Picture& picture, std::vector<png_bytep>* rows, PngFailure* failure) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onPngError, onPngWarning);
  if (!png) {
    snprintf(failure->message, sizeof failure->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  static const int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                     PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, kColourTypes[picture.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  rows->resize(static_cast<size_t>(picture.height));
  for (int32_t y = 0; y < picture.height; ++y)
    (*rows)[static_cast<size_t>(y)] = const_cast<png_bytep>(picture.row(y));
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool readPng(const std::string& path,
             Picture* picture,
             std::string* error,
             uint64_t maxPixels,
             PngFacts* facts) {
  File file(path, "rb");
  if (!file.get()) {
    *error = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  png_byte signature[8] = {};
  if (fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    *error = "not a PNG file";
    return false;
  }
  rewind(file.get());
  PngFailure failure;
  std::vector<png_bytep> rows;
  if (!decode(file.get(), maxPixels, picture, &rows, &failure, facts)) {
    *error = failure.tooLarge ? std::string(failure.message)
                              : std::string("damaged PNG file: ") + failure.message;
    return false;
  }
  return true;
}

bool writePng(const std::string& path, const Picture& picture, std::string* error) {
  if (picture.width <= 0 || picture.height <= 0) {
    *error = "a picture of " + std::to_string(picture.width) + " x " +
             std::to_string(picture.height) + " pixels cannot be written as PNG";
    return false;
  }
  if (picture.channels < 1 || picture.channels > 4) {
    *error = "unsupported channel count";
    return false;
  }
  ReplacingFile out(path);
  if (!out.ok()) {
    *error = out.error();
    return false;
  }
  File file(out.temporaryPath(), "wb");
  if (!file.get()) {
    *error = std::string("cannot write: ") + strerror(errno);
    return false;
  }
  PngFailure failure;
  std::vector<png_bytep> rows;
  if (!encode(file.get(), picture, &rows, &failure)) {
    *error = std::string("cannot write PNG: ") + failure.message;
    return false;
  }
  if (!file.close()) {
    *error = std::string("cannot write: ") + strerror(errno);
    return false;
  }
  if (!out.commit()) {
    *error = out.error();
    return false;
  }
  return true;
}

}  // namespace tgahost
