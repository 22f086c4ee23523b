// Request records, bitmap and file descriptions, and callback types shared by host and filter.
//
// The records belong to the host. Their layout is fixed byte by byte for the 32-bit target the
// host runs on; every field the filter uses sits at its agreed offset there, and the stretches in
// between (`reserved*`) are the host's own bytes, never touched by the filter. On 64-bit builds
// pointer fields take 8 bytes and keep their natural alignment, so offsets after the first
// pointer differ; the 32-bit offsets are checked below wherever pointers are 4 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flt_platform.h"

typedef int32_t HostFileHandle;  // -1 means "no file"
#define HOST_INVALID_FILE (-1)

typedef struct PaletteEntry {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t fourth;  // 0 unless taken from a 32-bit colour-map entry
} PaletteEntry;
FLT_STATIC_ASSERT(sizeof(PaletteEntry) == 4, "PaletteEntry is 4 bytes");

// The host's description of a picture in memory (load target, save source, converted copy).
typedef struct BitmapDesc {
  uint8_t reserved00[12];
  int32_t width;         // 12
  int32_t height;        // 16
  int32_t bitsPerPixel;  // 20
  uint8_t reserved24[16];
  int32_t colorsUsed;  // 40
  uint8_t reserved44[4];
  int32_t viewPerspective;  // 48: VIEW_TOP_FIRST or VIEW_BOTTOM_FIRST
  int32_t colorOrder;       // 52: 0 with a colour map at <= 8 bits per pixel, 1 otherwise
  uint8_t reserved56[8];
} BitmapDesc;

// What a file holds, as the probe reports it. Holds no pointer, so the layout is the same on
// every target.
typedef struct FileInfoRecord {
  uint8_t reserved0000[4];
  int32_t format;  // 4: FORMAT_TGA or FORMAT_TGA_RLE
  uint8_t reserved0008[1024];
  uint32_t width;        // 1032
  uint32_t height;       // 1036
  int32_t bitsPerPixel;  // 1040
  uint8_t reserved1044[8];
  uint32_t sizeInMemoryLow;   // 1052: low word of the 64-bit size in memory
  uint32_t sizeInMemoryHigh;  // 1056
  char16_t compression[20];   // 1060: written for run-length images only
  int32_t viewPerspective;    // 1100
  int32_t colorOrder;         // 1104
  uint8_t reserved1108[16];
  uint32_t flags;  // 1124: INFO_FLAG_16_BIT is OR-ed in for 16-bit images
  uint8_t reserved1128[4];
} FileInfoRecord;

typedef struct FltInfoRequest {
  uint8_t reserved0[8];
  HostFileHandle fileHandle;  // 8: opened by the host; the probe neither opens nor closes it
  FileInfoRecord* info;       // 12
} FltInfoRequest;

// Receives one decoded row of a load. Returns 1 to go on; any other value stops the load and
// becomes its result.
typedef int32_t(FLT_CALL* FltRowCallback)(void* userData,
                                          BitmapDesc* bitmap,
                                          uint8_t* row,
                                          int32_t rowFlags,
                                          int32_t rowsDelivered,
                                          int32_t rowCount,
                                          void* callbackParam);

typedef struct FltLoadRequest {
  const char* fileName;  // 0
  BitmapDesc* bitmap;    // 4
  uint8_t reserved08[4];
  FltRowCallback rowCallback;  // 12
  void* callbackParam;         // 16
  int32_t readBufferSize;      // 20
  uint8_t reserved24[12];
  int32_t firstRow;  // 36: counted from the top of the picture
  uint8_t reserved40[4];
  int32_t rowCount;  // 44
  uint8_t reserved48[8];
  void* userData;  // 56
} FltLoadRequest;

// Save callbacks. prepare: result >= 1 is success; fetchRow: exactly 1 is success.
typedef int32_t(FLT_CALL* FltPrepareCallback)(BitmapDesc* bitmap,
                                              BitmapDesc** convertedBitmap,
                                              int32_t bitsPerPixel,
                                              uint32_t* flags,
                                              uint8_t** rowBuffer,
                                              int32_t rowsPerFetch,
                                              void* userData,
                                              void* userData2,
                                              uint8_t** colorTable);
typedef int32_t(FLT_CALL* FltFetchRowCallback)(BitmapDesc* bitmap,
                                               BitmapDesc* convertedBitmap,
                                               uint8_t* rowBuffer,
                                               int32_t rowIndex,
                                               int32_t rowsPerFetch,
                                               uint32_t flags,
                                               void* userData,
                                               void* userData2,
                                               uint8_t* colorTable);
typedef int32_t(FLT_CALL* FltReleaseCallback)(BitmapDesc* bitmap,
                                              BitmapDesc** convertedBitmap,
                                              uint32_t* flags,
                                              uint8_t** rowBuffer,
                                              uint8_t** colorTable);

// The colour table that prepare hands over for 8-bit output: 8 bytes the filter does not read,
// then 256 PaletteEntry records.
#define COLOR_TABLE_ENTRIES_OFFSET 8u
#define COLOR_TABLE_MIN_BYTES (COLOR_TABLE_ENTRIES_OFFSET + 256u * 4u)

typedef struct FltSaveRequest {
  const char* fileName;  // 0
  BitmapDesc* bitmap;    // 4
  int32_t bitsPerPixel;  // 8: 8, 16, 24 or 32
  int32_t format;        // 12: FORMAT_TGA_RLE selects run-length output
  uint32_t saveFlags;    // 16
  void* userData;        // 20
  void* userData2;       // 24
  uint8_t reserved28[832];
  FltPrepareCallback prepareCallback;    // 860
  FltReleaseCallback releaseCallback;    // 864
  FltFetchRowCallback fetchRowCallback;  // 868
} FltSaveRequest;

FLT_STATIC_ASSERT(offsetof(BitmapDesc, width) == 12, "BitmapDesc.width");
FLT_STATIC_ASSERT(offsetof(BitmapDesc, height) == 16, "BitmapDesc.height");
FLT_STATIC_ASSERT(offsetof(BitmapDesc, bitsPerPixel) == 20, "BitmapDesc.bitsPerPixel");
FLT_STATIC_ASSERT(offsetof(BitmapDesc, colorsUsed) == 40, "BitmapDesc.colorsUsed");
FLT_STATIC_ASSERT(offsetof(BitmapDesc, viewPerspective) == 48, "BitmapDesc.viewPerspective");
FLT_STATIC_ASSERT(offsetof(BitmapDesc, colorOrder) == 52, "BitmapDesc.colorOrder");

FLT_STATIC_ASSERT(offsetof(FileInfoRecord, format) == 4, "FileInfoRecord.format");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, width) == 1032, "FileInfoRecord.width");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, height) == 1036, "FileInfoRecord.height");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, bitsPerPixel) == 1040, "FileInfoRecord.bitsPerPixel");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, sizeInMemoryLow) == 1052, "FileInfoRecord.sizeInMemory");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, sizeInMemoryHigh) == 1056,
                  "FileInfoRecord.sizeInMemory");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, compression) == 1060, "FileInfoRecord.compression");
FLT_STATIC_ASSERT(sizeof(((FileInfoRecord*)0)->compression) == 40, "FileInfoRecord.compression");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, viewPerspective) == 1100,
                  "FileInfoRecord.viewPerspective");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, colorOrder) == 1104, "FileInfoRecord.colorOrder");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, flags) == 1124, "FileInfoRecord.flags");

FLT_STATIC_ASSERT(offsetof(FltInfoRequest, fileHandle) == 8, "FltInfoRequest.fileHandle");

#if UINTPTR_MAX == 0xFFFFFFFFu
// The host's 32-bit layout, pointer fields included.
FLT_STATIC_ASSERT(offsetof(FltInfoRequest, info) == 12, "FltInfoRequest.info");

FLT_STATIC_ASSERT(offsetof(FltLoadRequest, fileName) == 0, "FltLoadRequest.fileName");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, bitmap) == 4, "FltLoadRequest.bitmap");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, rowCallback) == 12, "FltLoadRequest.rowCallback");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, callbackParam) == 16, "FltLoadRequest.callbackParam");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, readBufferSize) == 20, "FltLoadRequest.readBufferSize");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, firstRow) == 36, "FltLoadRequest.firstRow");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, rowCount) == 44, "FltLoadRequest.rowCount");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, userData) == 56, "FltLoadRequest.userData");

FLT_STATIC_ASSERT(offsetof(FltSaveRequest, fileName) == 0, "FltSaveRequest.fileName");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, bitmap) == 4, "FltSaveRequest.bitmap");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, bitsPerPixel) == 8, "FltSaveRequest.bitsPerPixel");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, format) == 12, "FltSaveRequest.format");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, saveFlags) == 16, "FltSaveRequest.saveFlags");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, userData) == 20, "FltSaveRequest.userData");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, userData2) == 24, "FltSaveRequest.userData2");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, prepareCallback) == 860,
                  "FltSaveRequest.prepareCallback");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, releaseCallback) == 864,
                  "FltSaveRequest.releaseCallback");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, fetchRowCallback) == 868,
                  "FltSaveRequest.fetchRowCallback");
#endif
