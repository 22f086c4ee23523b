// The TGA filter as the Qt plug-in uses it: the plug-in found and loaded once, through the
// reference kernel, a file read into picture rows with the meaning library, and a picture saved
// through the filter's own writer. Nothing here knows Qt, so the handler stays about Qt alone.
#pragma once

#include <stdint.h>

#include <string>

#include <tga_filter/flt_exports.h>
#include <tga_filter/tga_meaning.h>

namespace tgaqt {

// The plug-in's entry points, or why there are none.
struct Filter {
  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;
  FltSaveFunction save = nullptr;
  std::string path;
  std::string error;  // non-empty when the plug-in could not be loaded
};

// Finds the plug-in once per process: $TGA_FILTER_PLUGIN when set, else the installation's
// plug-in folder seen from this library's own file (TGA_QT_FILTER_RELATIVE).
const Filter& filter();

// Where the picture rows go: rowFor(y) gives the bytes picture row y (counted from the top) is
// converted into (width x channels), or null to skip it; rowFilled(y) follows each conversion.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual uint8_t* rowFor(int32_t y) = 0;
  virtual void rowFilled(int32_t y) { (void)y; }
};

// What a file holds, read once: the meaning, and the filter's probe of it. False, with the
// reason, when the filter or the meaning library does not give a picture of it.
struct FileMeaning {
  TgaMeaning meaning{};
  int32_t bitsPerPixel = 0;  // as the probe reports, for the load's bitmap
};
bool readMeaning(const char* path, FileMeaning* file, std::string* error);

// Loads picture rows first .. first+count-1 of a file readMeaning accepted into sink, `channels`
// 8-bit channels a pixel (1 grey, 3 RGB, 4 RGBA), holding nothing but one row of the filter's.
bool loadRows(const char* path,
              const FileMeaning& file,
              int32_t channels,
              int32_t first,
              int32_t count,
              RowSink* sink,
              std::string* error);

// Where the rows of a picture to save come from: row y (counted from the top) as `depth` bits
// of the file's own bytes (8: colour-map indices; 16: 5-bit blue, green, red little-endian; 24:
// blue, green, red; 32: blue, green, red, alpha), width x depth / 8 bytes.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual void fillRow(int32_t y, uint8_t* out) = 0;
};

// Saves a width x height picture to the file at path through the filter, at `depth` bits,
// run-length when `runLength`; palette (256 entries of blue, green, red) for 8 bits.
bool saveRows(const char* path,
              int32_t width,
              int32_t height,
              int32_t depth,
              bool runLength,
              const uint8_t (*palette)[3],
              RowSource* source,
              std::string* error);

}  // namespace tgaqt
