/* A small host for the TGA filter, in C: loads the plug-in at run time, then for each file
 * probes it (fltInfo), loads it (fltLoad) and saves the loaded rows back, uncompressed and
 * run-length (fltSave). It prints what the filter reported, a checksum of every row as
 * delivered and of every file saved, so runs on different builds can be compared line by line.
 *
 *   host_example [--plugin PATH] [--save-dir DIR] FILE...
 *
 * It links the reference host kernel, which provides the services the filter imports; a real
 * host provides them from its own kernel. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>
#include <tga_filter/flt_version.h>
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_host.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* The plug-in's entry points, found by name. */
typedef struct Filter {
  FltInfoFunction info;
  FltLoadFunction load;
  FltSaveFunction save;
} Filter;

static void* findExport(void* library, const char* name) {
#if defined(_WIN32)
  void* address = NULL;
  FARPROC found = GetProcAddress((HMODULE)library, name);
  memcpy(&address, &found, sizeof address);
  return address;
#else
  return dlsym(library, name);
#endif
}

#if defined(_WIN32)
/* The records are laid out as these headers say only in a filter of the same major version:
 * read the DLL's version resource before loading it. (On Linux the plug-in belongs to the
 * installed package whose headers the host was built with.) */
static int checkVersion(const char* path) {
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &unused);
  void* data = size ? malloc(size) : NULL;
  void* value = NULL;
  UINT length = 0;
  int major = -1;
  if (data && GetFileVersionInfoA(path, 0, size, data) &&
      VerQueryValueA(data, "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const VS_FIXEDFILEINFO* fixed = (const VS_FIXEDFILEINFO*)value;
    major = (int)HIWORD(fixed->dwFileVersionMS);
    fprintf(stderr, "%s: version %d.%d.%d\n", path, major, (int)LOWORD(fixed->dwFileVersionMS),
            (int)HIWORD(fixed->dwFileVersionLS));
  }
  free(data);
  if (major != FLT_VERSION_MAJOR) {
    fprintf(stderr, "%s: not a filter of version %d.x\n", path, FLT_VERSION_MAJOR);
    return -1;
  }
  return 0;
}
#endif

/* Opens the plug-in, resolves the four exports and registers it. 0 on success. */
static int openFilter(const char* path, Filter* filter) {
#if defined(_WIN32)
  void* library = checkVersion(path) == 0 ? (void*)LoadLibraryA(path) : NULL;
#else
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  void* info = library ? findExport(library, FLT_EXPORT_INFO) : NULL;
  void* load = library ? findExport(library, FLT_EXPORT_LOAD) : NULL;
  void* save = library ? findExport(library, FLT_EXPORT_SAVE) : NULL;
  void* registration = library ? findExport(library, FLT_EXPORT_REGISTER) : NULL;
  FltRegisterFunction registerFilter;
  if (!info || !load || !save || !registration) {
    fprintf(stderr, "%s: not a loadable filter plug-in\n", path);
    return -1;
  }
  /* An exported function's address comes back as a data pointer: copy its bytes. */
  memcpy(&filter->info, &info, sizeof info);
  memcpy(&filter->load, &load, sizeof load);
  memcpy(&filter->save, &save, sizeof save);
  memcpy(&registerFilter, &registration, sizeof registration);
  if (registerFilter() < 1) {
    fprintf(stderr, "%s: the filter refused to register\n", path);
    return -1;
  }
  return 0;
}

/* 32-bit FNV-1a. */
static uint32_t checksum(const uint8_t* bytes, size_t count) {
  uint32_t hash = 2166136261u;
  size_t i;
  for (i = 0; i < count; ++i)
    hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

/* The picture as loaded: rows in the file's own layout and order. */
typedef struct Picture {
  BitmapDesc bitmap;
  size_t rowBytes;
  int32_t rows; /* rows received so far */
  uint8_t* pixels;
  uint8_t rowBuffer[4 * 65536]; /* a save's row: at most 65535 pixels of 4 bytes */
  uint8_t colorTable[COLOR_TABLE_MIN_BYTES];
} Picture;

/* fltLoad's row callback: keeps the row and prints its checksum. 1 goes on. */
static int32_t FLT_CALL receiveRow(void* userData,
                                   BitmapDesc* bitmap,
                                   uint8_t* row,
                                   int32_t rowFlags,
                                   int32_t rowsDelivered,
                                   int32_t rowCount,
                                   void* callbackParam) {
  Picture* picture = (Picture*)userData;
  (void)bitmap, (void)rowFlags, (void)rowCount, (void)callbackParam;
  if (rowsDelivered != picture->rows || rowsDelivered >= picture->bitmap.height) return -100;
  memcpy(picture->pixels + (size_t)rowsDelivered * picture->rowBytes, row, picture->rowBytes);
  printf("row %d %08x\n", (int)rowsDelivered, (unsigned)checksum(row, picture->rowBytes));
  ++picture->rows;
  return FLT_SUCCESS;
}

/* fltSave's callbacks. The picture is saved at its own depth, so the "converted" bitmap is the
 * picture itself; for 8-bit output the colour table holds the palette the load stored. */
static int32_t FLT_CALL prepareRows(BitmapDesc* bitmap,
                                    BitmapDesc** convertedBitmap,
                                    int32_t bitsPerPixel,
                                    uint32_t* flags,
                                    uint8_t** rowBuffer,
                                    int32_t rowsPerFetch,
                                    void* userData,
                                    void* userData2,
                                    uint8_t** colorTable) {
  Picture* picture = (Picture*)userData;
  (void)flags, (void)rowsPerFetch, (void)userData2;
  if (bitsPerPixel != bitmap->bitsPerPixel) return -101;
  *convertedBitmap = bitmap;
  *rowBuffer = picture->rowBuffer;
  *colorTable = picture->colorTable;
  return FLT_SUCCESS;
}

static int32_t FLT_CALL fetchRow(BitmapDesc* bitmap,
                                 BitmapDesc* convertedBitmap,
                                 uint8_t* rowBuffer,
                                 int32_t rowIndex,
                                 int32_t rowsPerFetch,
                                 uint32_t flags,
                                 void* userData,
                                 void* userData2,
                                 uint8_t* colorTable) {
  Picture* picture = (Picture*)userData;
  (void)bitmap, (void)convertedBitmap, (void)rowsPerFetch, (void)flags, (void)userData2;
  (void)colorTable;
  /* The index counts rows in the picture's storage order, which is the file's. */
  if (rowIndex < 0 || rowIndex >= picture->rows) return -102;
  memcpy(rowBuffer, picture->pixels + (size_t)rowIndex * picture->rowBytes, picture->rowBytes);
  return FLT_SUCCESS;
}

static int32_t FLT_CALL releaseRows(BitmapDesc* bitmap,
                                    BitmapDesc** convertedBitmap,
                                    uint32_t* flags,
                                    uint8_t** rowBuffer,
                                    uint8_t** colorTable) {
  /* Everything prepareRows handed over belongs to the Picture; nothing to free here. */
  (void)bitmap, (void)flags;
  *convertedBitmap = NULL;
  *rowBuffer = NULL;
  *colorTable = NULL;
  return FLT_SUCCESS;
}

/* Saves the loaded picture to path and prints the result, the size and a checksum. */
static int32_t savePicture(const Filter* filter,
                           Picture* picture,
                           const char* path,
                           int32_t format,
                           const char* label) {
  FltSaveRequest request;
  FILE* file;
  uint8_t* bytes = NULL;
  long size = 0;
  int32_t result;
  /* The filter writes into an existing file without shortening it: save to new files only. */
  file = fopen(path, "rb");
  if (file) {
    fclose(file);
    printf("save %s: %s exists, not replaced\n", label, path);
    return FLT_FAILURE;
  }
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &picture->bitmap;
  request.bitsPerPixel = picture->bitmap.bitsPerPixel;
  request.format = format;
  request.userData = picture;
  request.prepareCallback = prepareRows;
  request.fetchRowCallback = fetchRow;
  request.releaseCallback = releaseRows;
  result = filter->save(&request);
  file = fopen(path, "rb");
  if (file && fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) > 0 &&
      fseek(file, 0, SEEK_SET) == 0 && (bytes = (uint8_t*)malloc((size_t)size)) != NULL &&
      fread(bytes, 1, (size_t)size, file) != (size_t)size)
    size = -1;
  if (file) fclose(file);
  printf("save %s %d bytes %ld %08x\n", label, (int)result, size,
         (unsigned)(bytes ? checksum(bytes, (size_t)size) : 0));
  free(bytes);
  return result;
}

/* Probes, loads and (with a save folder) saves one file. The result: 0 when all went well, 1
 * when the file could not be read, 2 when a save failed. */
static int processFile(const Filter* filter, const char* path, const char* saveDir, int index) {
  FileInfoRecord info;
  FltInfoRequest probe;
  FltLoadRequest load;
  Picture* picture;
  HostFileHandle file;
  int32_t result;
  int i;
  int outcome = 0;

  printf("file %s\n", path);
  /* The probe reads a file the host opened; the host closes it. */
  file = hostFileOpen(path, HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  if (file == HOST_INVALID_FILE) {
    printf("open failed\n");
    return 1;
  }
  memset(&info, 0, sizeof info);
  memset(&probe, 0, sizeof probe);
  probe.fileHandle = file;
  probe.info = &info;
  result = filter->info(&probe);
  hostFileClose(file);
  printf("probe %d format %d size %u x %u bpp %d view %d order %d flags 0x%x\n", (int)result,
         (int)info.format, (unsigned)info.width, (unsigned)info.height, (int)info.bitsPerPixel,
         (int)info.viewPerspective, (int)info.colorOrder, (unsigned)info.flags);
  if (result != FLT_SUCCESS) {
    const char* meaning = fltResultMeaning(result);
    printf("probe refused: %s\n", meaning ? meaning : "a host's own code");
    return 1;
  }

  picture = (Picture*)calloc(1, sizeof *picture);
  if (!picture) return 1;
  picture->bitmap.width = (int32_t)info.width;
  picture->bitmap.height = (int32_t)info.height;
  picture->bitmap.bitsPerPixel = info.bitsPerPixel;
  picture->rowBytes = (size_t)info.width * (size_t)((info.bitsPerPixel + 7) / 8);
  /* The whole picture in memory; a size that does not fit size_t is refused, not wrapped. */
  if (info.height == 0 || picture->rowBytes <= (SIZE_MAX - 1) / info.height)
    picture->pixels = (uint8_t*)malloc(picture->rowBytes * info.height + 1);
  if (!picture->pixels) {
    printf("load skipped: no memory for %u x %u\n", (unsigned)info.width, (unsigned)info.height);
    free(picture);
    return 1;
  }
  memset(&load, 0, sizeof load);
  load.fileName = path;
  load.bitmap = &picture->bitmap;
  load.rowCallback = receiveRow;
  load.userData = picture;
  load.readBufferSize = 65536;
  load.firstRow = 0;
  load.rowCount = (int32_t)info.height; /* the whole picture */
  result = filter->load(&load);
  printf("load %d rows %d view %d colours %d\n", (int)result, (int)picture->rows,
         (int)picture->bitmap.viewPerspective, (int)picture->bitmap.colorsUsed);

  if (picture->bitmap.bitsPerPixel == 8) {
    /* The reference kernel keeps the palette the filter stored; a grey ramp when there is none. */
    PaletteEntry* entries = (PaletteEntry*)(picture->colorTable + COLOR_TABLE_ENTRIES_OFFSET);
    if (kernelBitmapPalette(&picture->bitmap, entries, 256) < 0)
      for (i = 0; i < 256; ++i)
        entries[i].blue = entries[i].green = entries[i].red = (uint8_t)i;
    kernelForgetBitmapPalette(&picture->bitmap);
  }
  if (result == FLT_SUCCESS && saveDir) {
    char target[4096];
    snprintf(target, sizeof target, "%s/%d-raw.tga", saveDir, index);
    if (savePicture(filter, picture, target, FORMAT_TGA, "raw") != FLT_SUCCESS) outcome = 2;
    snprintf(target, sizeof target, "%s/%d-rle.tga", saveDir, index);
    if (savePicture(filter, picture, target, FORMAT_TGA_RLE, "rle") != FLT_SUCCESS) outcome = 2;
  }
  free(picture->pixels);
  free(picture);
  return result == FLT_SUCCESS ? outcome : 1;
}

int main(int argc, char** argv) {
  const char* pluginPath = NULL;
  const char* saveDir = NULL;
  Filter filter;
  int files = 0, unreadable = 0, saveFailures = 0;
  int i;
#if defined(TGA_EXAMPLE_PLUGIN)
  pluginPath = TGA_EXAMPLE_PLUGIN;
#endif
  for (i = 1; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--plugin") == 0)
      pluginPath = argv[i + 1];
    else if (strcmp(argv[i], "--save-dir") == 0)
      saveDir = argv[i + 1];
    else
      break;
  }
  if (!pluginPath || i >= argc) {
    fprintf(stderr, "usage: %s [--plugin PATH] [--save-dir DIR] FILE...\n", argv[0]);
    return 2;
  }
  fprintf(stderr, "built against tga_filter %s\n", FLT_VERSION_STRING);
  if (openFilter(pluginPath, &filter) != 0) return 1;
  for (; i < argc; ++i) {
    const int outcome = processFile(&filter, argv[i], saveDir, ++files);
    unreadable += outcome == 1;
    saveFailures += outcome == 2;
  }
  printf("files %d unreadable %d save failures %d\n", files, unreadable, saveFailures);
  /* Files that are not TGA files this filter reads are reported, not an error of the host. */
  return saveFailures ? 1 : 0;
}
