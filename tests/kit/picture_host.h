// The least host a save needs: a picture already in the file's byte layout, handed to fltSave as
// its own converted copy. Prepare gives back the bitmap itself, a row buffer and a colour table;
// fetching row i copies it into the row buffer; release has nothing to give back. Header-only
// and free of the C++ run-time, so the MemorySanitizer replay can use it as the benchmark does.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"
#include "host_interface/flt_records.h"

namespace kit {

struct PictureSource {
  BitmapDesc bitmap;      // width, height, bitsPerPixel and viewPerspective of the picture
  const uint8_t* pixels;  // rows in storage order, rowBytes apart
  size_t rowBytes;
  uint8_t* rowBuffer;   // rowBytes
  uint8_t* colorTable;  // COLOR_TABLE_MIN_BYTES
};

inline int32_t FLT_CALL preparePictureSource(BitmapDesc* bitmap,
                                             BitmapDesc** converted,
                                             int32_t,
                                             uint32_t*,
                                             uint8_t** rowBuffer,
                                             int32_t,
                                             void* userData,
                                             void*,
                                             uint8_t** colorTable) {
  auto* source = static_cast<PictureSource*>(userData);
  *converted = bitmap;
  *rowBuffer = source->rowBuffer;
  *colorTable = source->colorTable;
  return 1;
}

inline int32_t FLT_CALL fetchPictureSourceRow(BitmapDesc*,
                                              BitmapDesc*,
                                              uint8_t* rowBuffer,
                                              int32_t rowIndex,
                                              int32_t,
                                              uint32_t,
                                              void* userData,
                                              void*,
                                              uint8_t*) {
  const auto* source = static_cast<const PictureSource*>(userData);
  memcpy(rowBuffer, source->pixels + source->rowBytes * static_cast<size_t>(rowIndex),
         source->rowBytes);
  return 1;
}

inline int32_t FLT_CALL
releasePictureSource(BitmapDesc*, BitmapDesc**, uint32_t*, uint8_t**, uint8_t**) {
  return 1;
}

// A request that saves the source to path at its own depth, raw or run-length.
inline FltSaveRequest pictureSaveRequest(PictureSource& source, const char* path, bool rle) {
  FltSaveRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &source.bitmap;
  request.bitsPerPixel = source.bitmap.bitsPerPixel;
  request.format = rle ? FORMAT_TGA_RLE : FORMAT_TGA;
  request.userData = &source;
  request.prepareCallback = preparePictureSource;
  request.fetchRowCallback = fetchPictureSourceRow;
  request.releaseCallback = releasePictureSource;
  return request;
}

}  // namespace kit
