/* The picture a TGA file means, through the filter and the meaning library: rows first ..
 * first+count-1 of the picture, counted from the top, as 8-bit red, green, blue, alpha, left to
 * right, whatever the file's origin, pixel layout, colour map or alpha. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>
#include <tga_filter/kernel_host.h>
#include <tga_filter/tga_meaning.h>

typedef struct Band {
  const TgaMeaning* meaning;
  int32_t first, count; /* the band, counted from the top */
  int32_t requestFirst; /* what FltLoadRequest.firstRow says for it */
  uint8_t* rgba;        /* count rows of width x 4 bytes */
} Band;

/* The k-th row delivered is not the picture's k-th: the library says which it is. */
static int32_t FLT_CALL receiveBandRow(void* userData,
                                       BitmapDesc* bitmap,
                                       uint8_t* row,
                                       int32_t rowFlags,
                                       int32_t rowsDelivered,
                                       int32_t rowCount,
                                       void* callbackParam) {
  const Band* band = (const Band*)userData;
  const int32_t y =
      tgaMeaningPictureRow(band->meaning, band->requestFirst, band->count, rowsDelivered);
  const size_t rowBytes = (size_t)band->meaning->header.width * 4;
  (void)bitmap, (void)rowFlags, (void)rowCount, (void)callbackParam;
  /* A run-length load delivers every row, whatever the band. */
  if (y >= band->first && y < band->first + band->count)
    tgaMeaningConvertRow(band->meaning, row, 4, band->rgba + (size_t)(y - band->first) * rowBytes);
  return FLT_SUCCESS;
}

/* Loads the band of the file at path into rgba through `load` (the plug-in's fltLoad).
 * FLT_SUCCESS; FLT_ERROR_INVALID_FORMAT when the file has no picture as meant (the library
 * refuses it, or its pixel data ends early); FLT_FAILURE for a band outside the picture; or the
 * load's own error. */
int32_t loadPictureBand(FltLoadFunction load,
                        const char* path,
                        int32_t first,
                        int32_t count,
                        uint8_t* rgba) {
  TgaMeaning meaning;
  BitmapDesc bitmap;
  FltLoadRequest request;
  Band band;
  int32_t result;
  if (tgaMeaningReadPath(path, &meaning) != TGA_MEANING_OK) return FLT_ERROR_FILE_OPEN;
  if (meaning.verdict != TGA_MEANING_COMPLETE) return FLT_ERROR_INVALID_FORMAT;
  if (meaning.header.width < 1 || first < 0 || count < 1 || count > meaning.header.height - first)
    return FLT_FAILURE;
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.width = meaning.header.width;
  bitmap.height = meaning.header.height;
  bitmap.bitsPerPixel = (meaning.header.pixelDepth + 7) / 8 * 8; /* as the probe says */
  band.meaning = &meaning;
  band.first = first;
  band.count = count;
  band.rgba = rgba;
  /* A top-right file is read as if bottom row first: its band is asked for from the other end. */
  band.requestFirst = tgaMeaningFilterFirstRow(&meaning, first, count);
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &bitmap;
  request.rowCallback = receiveBandRow;
  request.userData = &band;
  request.readBufferSize = 65536;
  request.firstRow = band.requestFirst;
  request.rowCount = count;
  result = load(&request);
  /* The palette the filter gave the reference kernel is not the one the file means (the
   * library's is): drop it. */
  if (bitmap.bitsPerPixel == 8) kernelForgetBitmapPalette(&bitmap);
  return result;
}
