/* Every installed header, included by a C11 translation unit, with the records' layout checked
 * again from C: the sizes and offsets a C host compiles against must be the C++ filter's. */
#include <stddef.h>
#include <stdint.h>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>
#include <tga_filter/flt_platform.h>
#include <tga_filter/flt_records.h>
#include <tga_filter/flt_version.h>
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_control.h>
#include <tga_filter/kernel_host.h>

/* Fixed-size records: the same on every target. */
FLT_STATIC_ASSERT(sizeof(PaletteEntry) == 4, "PaletteEntry");
FLT_STATIC_ASSERT(sizeof(BitmapDesc) == 64, "BitmapDesc size");
FLT_STATIC_ASSERT(sizeof(FileInfoRecord) == 1132, "FileInfoRecord size");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, compression) == 1060, "FileInfoRecord.compression");
FLT_STATIC_ASSERT(sizeof(((FileInfoRecord*)0)->compression[0]) == 2, "16-bit characters");
FLT_STATIC_ASSERT(offsetof(FileInfoRecord, flags) == 1124, "FileInfoRecord.flags");
FLT_STATIC_ASSERT(COLOR_TABLE_MIN_BYTES == 1032, "colour table");
FLT_STATIC_ASSERT(FLT_VERSION ==
                      FLT_VERSION_MAJOR * 10000 + FLT_VERSION_MINOR * 100 + FLT_VERSION_PATCH,
                  "version number");

#if UINTPTR_MAX == 0xFFFFFFFFu
/* The host's 32-bit layout, whole records included. */
FLT_STATIC_ASSERT(sizeof(FltInfoRequest) == 16, "FltInfoRequest size");
FLT_STATIC_ASSERT(offsetof(FltInfoRequest, info) == 12, "FltInfoRequest.info");
FLT_STATIC_ASSERT(sizeof(FltLoadRequest) == 60, "FltLoadRequest size");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, rowCallback) == 12, "FltLoadRequest.rowCallback");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, readBufferSize) == 20, "FltLoadRequest.readBufferSize");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, firstRow) == 36, "FltLoadRequest.firstRow");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, rowCount) == 44, "FltLoadRequest.rowCount");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, userData) == 56, "FltLoadRequest.userData");
FLT_STATIC_ASSERT(sizeof(FltSaveRequest) == 872, "FltSaveRequest size");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, userData2) == 24, "FltSaveRequest.userData2");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, prepareCallback) == 860, "prepareCallback");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, releaseCallback) == 864, "releaseCallback");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, fetchRowCallback) == 868, "fetchRowCallback");
#endif

/* The callback and export types as a C host writes them. */
static int32_t FLT_CALL row(void* userData,
                            BitmapDesc* bitmap,
                            uint8_t* data,
                            int32_t flags,
                            int32_t delivered,
                            int32_t count,
                            void* param) {
  (void)userData, (void)bitmap, (void)data, (void)flags, (void)delivered, (void)count, (void)param;
  return FLT_SUCCESS;
}

int main(void) {
  FltLoadRequest load = {0};
  FltInfoFunction info = NULL; /* a host resolves it at run time */
  const char16_t* tag = u"c-host";
  load.rowCallback = row;
  /* A result code's meaning, and none for a host's own code. */
  return (info == NULL && tag[0] == 'c' && load.rowCallback == row &&
          fltResultMeaning(FLT_ERROR_INVALID_FORMAT) != NULL && fltResultMeaning(-1000) == NULL &&
          KERNEL_POISON_BYTE == 0xA5)
             ? 0
             : 1;
}
