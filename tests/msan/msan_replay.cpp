// The filter alone under MemorySanitizer: a kernel of this file's own (plain POSIX files and
// malloc, so a block the filter did not write is uninitialised to the sanitizer, where the
// reference kernel would have poisoned it with a known byte), and a host that loads every input
// it is given, checks that every row handed over is initialised, saves the picture back raw
// and run-length (every byte written must be initialised) and loads the saved file again.
//
//   msan_replay FILE...
//
// Built with clang -fsanitize=memory from the filter's sources and this file, and nothing of
// the C++ run-time (which is not instrumented here and would report false findings): only the
// C library, which the sanitizer intercepts.
#include <fcntl.h>
#include <sanitizer/msan_interface.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"
#include "host_interface/flt_records.h"
#include "host_interface/host_services.h"
#include "tests/kit/picture_host.h"

// ---- the kernel ----

extern "C" {

HostFileHandle FLT_CALL hostFileOpen(const char* fileName, int32_t access, int32_t) {
  if (!fileName) return HOST_INVALID_FILE;
  const int flags = (access & HOST_OPEN_READ_WRITE) ? O_RDWR : O_RDONLY;
  const int fd =
      open(fileName, flags | ((access & HOST_OPEN_CREATE) ? O_CREAT | O_TRUNC : 0), 0644);
  return fd < 0 ? HOST_INVALID_FILE : fd;
}

int32_t FLT_CALL hostFileClose(HostFileHandle file) {
  return close(file) == 0 ? 0 : -1;
}

int32_t FLT_CALL hostFileRead(HostFileHandle file, void* buffer, int32_t byteCount) {
  if (byteCount < 0 || (!buffer && byteCount > 0)) return -1;
  return static_cast<int32_t>(read(file, buffer, static_cast<size_t>(byteCount)));
}

int32_t FLT_CALL hostFileWrite(HostFileHandle file, const void* buffer, int32_t byteCount) {
  if (byteCount < 0 || (!buffer && byteCount > 0)) return -1;
  // Every byte the filter writes must be one it set.
  __msan_check_mem_is_initialized(buffer, static_cast<size_t>(byteCount));
  return static_cast<int32_t>(write(file, buffer, static_cast<size_t>(byteCount)));
}

int64_t FLT_CALL hostFileSeek(HostFileHandle file, uint32_t low, int32_t high, int32_t origin) {
  const int64_t offset =
      static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
  return lseek(file, offset, origin == HOST_SEEK_CURRENT ? SEEK_CUR : SEEK_SET);
}

void* FLT_CALL hostAlloc(uint32_t count, uint32_t size, int32_t, const char16_t*) {
  const uint64_t bytes = static_cast<uint64_t>(count) * size;
  if (bytes > (64u << 20)) return nullptr;  // as the fuzzers cap it
  return malloc(bytes ? bytes : 1);         // uninitialised, as the sanitizer sees it
}

void FLT_CALL hostFree(void* block, int32_t, const char16_t*) {
  free(block);
}

int32_t FLT_CALL hostSetBitmapPalette(BitmapDesc*, const PaletteEntry* entries, int32_t count) {
  if (count > 0) __msan_check_mem_is_initialized(entries, sizeof(PaletteEntry) * count);
  return 1;
}

int32_t FLT_CALL hostRegisterModule(const void*) {
  return 1;
}

}  // extern "C"

// ---- the host ----

namespace {

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerPixel = 0;
  uint8_t* pixels = nullptr;  // rows in file order
  int32_t rows = 0;
};

int32_t FLT_CALL
takeRow(void* userData, BitmapDesc*, uint8_t* row, int32_t, int32_t delivered, int32_t, void*) {
  auto* picture = static_cast<Picture*>(userData);
  const size_t rowBytes = static_cast<size_t>(picture->width) * picture->bytesPerPixel;
  __msan_check_mem_is_initialized(row, rowBytes);  // a row handed over is wholly written
  if (delivered < picture->height)
    memcpy(picture->pixels + rowBytes * static_cast<size_t>(delivered), row, rowBytes);
  picture->rows = delivered + 1;
  return 1;
}

// Loads path into picture (whose size comes from the file's header); the filter's result.
int32_t load(const char* path,
             int32_t depth,
             int32_t readBufferSize,
             int32_t firstRow,
             int32_t rowCount,
             Picture& picture) {
  BitmapDesc bitmap;
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.bitsPerPixel = depth;
  FltLoadRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &bitmap;
  request.rowCallback = takeRow;
  request.userData = &picture;
  request.readBufferSize = readBufferSize;
  request.firstRow = firstRow;
  request.rowCount = rowCount;
  return fltLoad(&request);
}

int32_t save(const Picture& p, const char* path, bool rle) {
  const size_t rowBytes = static_cast<size_t>(p.width) * p.bytesPerPixel;
  uint8_t colorTable[COLOR_TABLE_MIN_BYTES];
  for (size_t i = 0; i < sizeof colorTable; ++i)
    colorTable[i] = static_cast<uint8_t>(i * 7);
  kit::PictureSource source;
  memset(&source, 0, sizeof source);
  source.bitmap.width = p.width;
  source.bitmap.height = p.height;
  source.bitmap.bitsPerPixel = p.bytesPerPixel * 8;
  source.bitmap.viewPerspective = VIEW_BOTTOM_FIRST;
  source.pixels = p.pixels;
  source.rowBytes = rowBytes;
  source.rowBuffer = static_cast<uint8_t*>(malloc(rowBytes + 1));
  source.colorTable = colorTable;
  FltSaveRequest request = kit::pictureSaveRequest(source, path, rle);
  unlink(path);
  const int32_t result = fltSave(&request);
  free(source.rowBuffer);
  return result;
}

int32_t probe(const char* path) {
  const HostFileHandle file = hostFileOpen(path, HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  if (file == HOST_INVALID_FILE) return -1;
  FileInfoRecord info;
  memset(&info, 0, sizeof info);
  FltInfoRequest request;
  memset(&request, 0, sizeof request);
  request.fileHandle = file;
  request.info = &info;
  const int32_t result = fltInfo(&request);
  hostFileClose(file);
  return result;
}

uint16_t le16(const uint8_t* b) {
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// Every request variant on one input; the number of saves that went through.
int replay(const char* path, const char* scratch) {
  probe(path);
  uint8_t header[18];
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  const bool haveHeader = read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
  close(fd);
  if (!haveHeader) {
    Picture none;
    load(path, 32, 4096, 0, 0x7FFFFFFF, none);
    return 0;
  }
  Picture p;
  p.width = le16(header + 12);
  p.height = le16(header + 14);
  p.bytesPerPixel = (header[16] + 7) / 8;
  const size_t pixelBytes = static_cast<size_t>(p.width) * p.bytesPerPixel * p.height;
  if (pixelBytes > (64u << 20)) return 0;
  p.pixels = static_cast<uint8_t*>(malloc(pixelBytes + 1));
  static const struct {
    int32_t depth, readBufferSize, firstRow, rowCount;
  } variants[] = {{8, 16, 1, 2}, {24, 100, 0, 0x7FFFFFFF}, {32, 4096, 0, 0x7FFFFFFF}};
  int32_t result = FLT_FAILURE;
  for (const auto& v : variants) {
    p.rows = 0;
    result = load(path, v.depth, v.readBufferSize, v.firstRow, v.rowCount, p);
  }
  int saves = 0;
  const int depth = p.bytesPerPixel * 8;
  if (result == FLT_SUCCESS && p.rows == p.height &&
      (depth == 8 || depth == 16 || depth == 24 || depth == 32)) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool rle = pass == 1;
      if (save(p, scratch, rle) != FLT_SUCCESS) continue;
      ++saves;
      Picture back = p;
      back.pixels = static_cast<uint8_t*>(malloc(pixelBytes + 1));
      if (load(scratch, 32, 4096, 0, 0x7FFFFFFF, back) == FLT_SUCCESS &&
          memcmp(back.pixels, p.pixels, pixelBytes) != 0) {
        fprintf(stderr, "%s: the %s save does not load back as the picture\n", path,
                rle ? "run-length" : "raw");
        exit(1);
      }
      free(back.pixels);
    }
  }
  free(p.pixels);
  unlink(scratch);
  return saves;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  char scratch[64];
  snprintf(scratch, sizeof scratch, "/tmp/tga-msan-%d.tga", static_cast<int>(getpid()));
  int saves = 0;
  for (int i = 1; i < argc; ++i)
    saves += replay(argv[i], scratch);
  printf("msan replay: %d inputs loaded, %d saves loaded back\n", argc - 1, saves);
  return 0;
}
