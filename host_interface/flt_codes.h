// Result codes, host format codes and flag bits that cross the plug-in boundary.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The enumerations are the names of int32_t values (an int on every target): records and
// functions carry int32_t, never the enumeration types.
//
// Every operation returns a signed 32-bit result: 1 for success, 0 or a negative code for
// failure. A host callback's result that stops an operation is passed back unchanged, so hosts
// may also see values outside this list.
enum FltResult {
  FLT_SUCCESS = 1,
  FLT_FAILURE = 0,
  FLT_ERROR_NO_MEMORY = -1,
  FLT_ERROR_FILE_WRITE = -5,
  FLT_ERROR_FILE_READ = -7,
  FLT_ERROR_NULL_FILE_NAME = -8,
  FLT_ERROR_INVALID_FORMAT = -9,
  FLT_ERROR_FILE_OPEN = -10,
  FLT_ERROR_IMAGE_TYPE = -12,
  FLT_ERROR_NULL_REQUEST = -13,
  FLT_ERROR_FILE_CREATE = -14,
  FLT_ERROR_BITS_PER_PIXEL = -27,
  // The picture's width or height does not fit the TGA header's 16-bit fields (or is negative).
  FLT_ERROR_IMAGE_SIZE = -28,
  // The host's prepare step reported success but left a buffer the save needs unset.
  FLT_ERROR_HOST_PREPARE = -29,
};

// Host format codes reported by the probe; FORMAT_TGA_RLE also selects run-length output on save.
enum FltFormat {
  FORMAT_TGA = 4,
  FORMAT_TGA_RLE = 262,
};

// Bits of the `rowFlags` word handed to the load's row callback.
enum FltRowFlags {
  ROW_ALWAYS = 0x3,  // bits 0x1 and 0x2 are set on every row
  ROW_FIRST = 0x4,
  ROW_LAST = 0x8,
  ROW_UNCOMPRESSED = 0x20,
};

// Bit added to the save's working flag word when more than 8 bits per pixel are written.
#define SAVE_FLAG_TRUE_COLOR 0x1000u

// Bit OR-ed into FileInfoRecord.flags by the probe for 15- and 16-bit images.
#define INFO_FLAG_16_BIT 0x800u

// Row orders of BitmapDesc.viewPerspective.
enum FltViewPerspective {
  VIEW_TOP_FIRST = 1,     // the first stored row is the top row of the picture
  VIEW_BOTTOM_FIRST = 4,  // the first stored row is the bottom row
};

// hostFileOpen arguments; the values are the C run-time library's open and permission flags.
#define HOST_OPEN_READ_ONLY 0x0
#define HOST_OPEN_READ_WRITE 0x2
#define HOST_OPEN_CREATE 0x100
#define HOST_PERMISSION_READ 0x100
#define HOST_PERMISSION_WRITE 0x80

// hostFileSeek origins.
#define HOST_SEEK_SET 0
#define HOST_SEEK_CURRENT 1

// A short human-readable meaning for a filter result, for hosts' messages; null when the value is
// not one of the filter's own codes (for example a callback's result passed back).
static inline const char* fltResultMeaning(int32_t code) {
  switch (code) {
    case FLT_SUCCESS:
      return "success";
    case FLT_FAILURE:
      return "failure";
    case FLT_ERROR_NO_MEMORY:
      return "the host refused a memory block";
    case FLT_ERROR_FILE_WRITE:
      return "the file could not be written in full";
    case FLT_ERROR_FILE_READ:
      return "the file ended early or could not be read";
    case FLT_ERROR_NULL_FILE_NAME:
      return "no file name given";
    case FLT_ERROR_INVALID_FORMAT:
      return "not a TGA file this filter accepts";
    case FLT_ERROR_FILE_OPEN:
      return "the file could not be opened";
    case FLT_ERROR_IMAGE_TYPE:
      return "unsupported TGA image type";
    case FLT_ERROR_NULL_REQUEST:
      return "no request given";
    case FLT_ERROR_FILE_CREATE:
      return "the file could not be created";
    case FLT_ERROR_BITS_PER_PIXEL:
      return "unsupported bits per pixel";
    case FLT_ERROR_IMAGE_SIZE:
      return "the picture's size does not fit a TGA file";
    case FLT_ERROR_HOST_PREPARE:
      return "the host's prepared picture is incomplete";
    default:
      return NULL;
  }
}
