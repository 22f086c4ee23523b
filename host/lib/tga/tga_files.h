// Probing, loading and saving TGA files through the plug-in: the host side of fltInfo, fltLoad
// and fltSave, with the row, prepare, fetch and release callbacks.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "host_interface/flt_records.h"
#include "picture.h"
#include "plugin.h"
#include "safe_file.h"
#include "tga_facts.h"

namespace tgahost {

// Results this host's callbacks return to stop an operation; the filter passes them back.
enum HostResult : int32_t {
  HOST_ERROR_NO_MEMORY = -1001,
  HOST_ERROR_EXTRA_ROW = -1002,
  HOST_ERROR_ROW_INDEX = -1003,
};

// "not a TGA file this filter accepts (-9)": the meaning of a result from the filter or from one
// of this host's callbacks, with the code.
std::string describeResult(int32_t code);

struct TgaInfo {
  bool probed = false;      // fltInfo was called (the file could be opened)
  int32_t result = 0;       // what fltInfo returned
  FileInfoRecord record{};  // as fltInfo filled it; cleared before the call
  // Everything the probe does not report, read once through the probe's own handle by the
  // meaning library: the header, where each part of the file is, what the rows mean, the TGA 2.0
  // areas, and the verdict. Set when factsRead.
  bool factsRead = false;
  TgaFileFacts facts;
  // When the verdict is truncated: how many rows, in the file's order, are complete.
  int32_t truncatedAfterRow = -1;

  const TgaMeaning& meaning() const { return facts.meaning; }
  uint64_t sizeInMemory() const {
    return (uint64_t{record.sizeInMemoryHigh} << 32) | record.sizeInMemoryLow;
  }
  bool runLength() const { return record.format == FORMAT_TGA_RLE; }
  std::string compression() const;  // the probe's wide string, or "" when it wrote none
  bool truncated() const { return factsRead && facts.meaning.verdict == TGA_MEANING_TRUNCATED; }
};

// "truncated: pixel data ends after row 3 of 10", for a file whose pixel data ends early.
std::string truncationMessage(const TgaInfo& info);
// The same without "truncated: ", for a list that already says so.
std::string truncationPlace(const TgaInfo& info);

// Opens the file with the host's file services, asks fltInfo about it and reads its facts through
// the same handle (info->facts, also when the probe refuses the file). False with a one-line
// reason ("probe failed: ...", "no such file") in *error.
bool probeTga(const Plugin& plugin, const std::string& path, TgaInfo* info, std::string* error);

struct LoadOptions {
  int32_t readBufferSize = 256 * 1024;
  int32_t firstRow = 0;   // band of rows wanted, counted from the top
  int32_t rowCount = -1;  // -1: to the bottom
  // The most pixels (width x height) a file may declare; larger ones are refused before
  // anything is allocated.
  uint64_t maxPixels = kDefaultMaxPixels;
  // Load files whose pixel data ends early as far as it goes (the rest of the rows as the filter
  // completes them) instead of refusing them; info->truncatedAfterRow tells where it ended.
  bool allowTruncated = false;
  // loadPicture: the picture's channels (1 to 4, as withChannels gives them), each row converted
  // as it arrives; 0 for the channels the file means.
  int32_t channels = 0;
  // 32-bit files whose fourth bytes are all 0 and unexplained (TgaMeaning::zeroAlphaIgnored):
  // that alpha as stored, rather than the opaque picture such files mean.
  bool keepZeroAlpha = false;
};

// Probes and loads the file: *raw receives the band of rows, top row first and left to right
// whatever the file's origin, in the file's layout, with the palette and alpha the file means
// (tga_facts.h). Run-length files always arrive whole; the host keeps the band. Before anything is
// allocated the file's verdict is looked at (a refused file fails with why; a truncated one, unless
// allowTruncated, with where its data ends, when the band needs rows it does not hold) and the
// declared size is held against the pixel limit.
bool loadTga(const Plugin& plugin,
             const std::string& path,
             const LoadOptions& options,
             TgaInfo* info,
             RawImage* raw,
             std::string* error);

// loadTga without keeping the rows: each row is looked at as it arrives and dropped, so checking
// a file costs one row of memory whatever its size.
bool checkTga(const Plugin& plugin,
              const std::string& path,
              const LoadOptions& options,
              TgaInfo* info,
              std::string* error);

// loadTga as a picture (what toPicture makes of the rows), each row converted into its place as
// it arrives: a load holds the picture and a row, never the file's rows besides.
bool loadPicture(const Plugin& plugin,
                 const std::string& path,
                 const LoadOptions& options,
                 Picture* picture,
                 std::string* error,
                 TgaInfo* info = nullptr);

// loadPicture without keeping the picture: each row of the band, converted to options.channels
// (0: the channels the file means) and counted from the band's top, is handed to visit as it
// arrives, in the order the file stores its rows, and dropped. A load holds one row whatever the
// picture's size. A file whose data ends early is refused even with allowTruncated (its missing
// rows would never come).
bool visitPictureRows(const Plugin& plugin,
                      const std::string& path,
                      const LoadOptions& options,
                      const std::function<void(int32_t y, const uint8_t* row)>& visit,
                      std::string* error,
                      TgaInfo* info = nullptr);

struct TgaExtras;  // tga_extras.h

// Saves the picture at depth 8, 16, 24 or 32, run-length or not, through a temporary file that
// replaces `path` only when fltSave succeeded and the file is complete. With `extras`, what
// fltSave does not write (the image ID, the alpha bit a 16-bit picture with alpha declares, the
// TGA 2.0 areas and footer) is added to the temporary file before it is put in place; a FIFO or
// pipe gets the finished file from a scratch copy. A picture wider or taller than 65535 is
// refused before anything is opened. With `choice`, a run-length save whose pixel data comes out
// larger than uncompressed data would be is made again uncompressed, in the same temporary file,
// before anything replaces `path`; *choice says which was kept. `path` is taken as its identity
// describes it (a name alone is looked at once, when it becomes an OutputTarget).
struct RunLengthChoice {
  bool kept = false;      // the file written is run-length
  uint64_t runBytes = 0;  // the run-length pixel data's bytes, when it was measured and dropped
  uint64_t rawBytes = 0;  // what uncompressed pixel data takes
};

bool saveTga(const Plugin& plugin,
             const Picture& picture,
             const OutputTarget& path,
             int32_t depth,
             bool runLength,
             std::string* error,
             const TgaExtras* extras = nullptr,
             RunLengthChoice* choice = nullptr);

}  // namespace tgahost
