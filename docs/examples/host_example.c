/* A small host for the TGA filter, in C: loads the plug-in at run time, then for each file
 * probes it (fltInfo), loads it (fltLoad), turns the rows into the picture the file means with
 * the meaning library (tga_meaning.h), and can write that picture out as a PAM file and save it
 * back, uncompressed and run-length (fltSave). It prints what the filter reported, a checksum of
 * every row as delivered and of every file saved, so runs on different builds can be compared
 * line by line.
 *
 *   host_example [--plugin PATH] [--save-dir DIR] [--pam-dir DIR] FILE...
 *
 * The filter hands over each row exactly as the file stores it: in the file's row order (a
 * top-right file bottom row first), right to left when the file is, in the file's own pixel
 * layout, grey+alpha and 16-bit colour alike. The meaning library reads what the probe does not
 * report (image type, origin, colour map, alpha) and says which picture row each delivered row is.
 *
 * It links the meaning library and the reference host kernel, which provides the services the
 * filter imports; a real host provides them from its own kernel. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>
#include <tga_filter/flt_version.h>
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_host.h>
#include <tga_filter/tga_meaning.h>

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

/* A loaded file: its rows as the file stores their pixels, put in picture order (top row
 * first, left to right), and the picture they mean, four 8-bit channels a pixel (red, green,
 * blue, alpha), top row first. */
typedef struct Picture {
  TgaMeaning meaning;
  BitmapDesc bitmap;
  int32_t firstRow, rowCount; /* the band asked for, as the load request holds it */
  size_t pixelBytes;          /* of a stored pixel: the probe's depth in bytes */
  size_t rowBytes;
  int32_t rows;    /* rows received so far */
  int quiet;       /* no row checksums: a save read back */
  uint8_t* stored; /* height rows of rowBytes */
  uint8_t* rgba;   /* height rows of width x 4 */
} Picture;

static void freePicture(Picture* picture) {
  if (!picture) return;
  free(picture->stored);
  free(picture->rgba);
  free(picture);
}

/* fltLoad's row callback. The rowsDelivered-th row is not the picture's row of that number:
 * the meaning library says which it is. The stored pixels are kept left to right, the picture
 * as meant is made at once, and the row's checksum as delivered is printed. 1 goes on. */
static int32_t FLT_CALL receiveRow(void* userData,
                                   BitmapDesc* bitmap,
                                   uint8_t* row,
                                   int32_t rowFlags,
                                   int32_t rowsDelivered,
                                   int32_t rowCount,
                                   void* callbackParam) {
  Picture* picture = (Picture*)userData;
  const size_t width = (size_t)picture->bitmap.width, size = picture->pixelBytes;
  const int32_t y =
      tgaMeaningPictureRow(&picture->meaning, picture->firstRow, picture->rowCount, rowsDelivered);
  uint8_t* stored;
  size_t x;
  (void)bitmap, (void)rowFlags, (void)rowCount, (void)callbackParam;
  if (rowsDelivered != picture->rows || y < 0 || y >= picture->bitmap.height) return -100;
  stored = picture->stored + (size_t)y * picture->rowBytes;
  if (picture->meaning.origin == TGA_MEANING_BOTTOM_RIGHT ||
      picture->meaning.origin == TGA_MEANING_TOP_RIGHT) {
    for (x = 0; x < width; ++x)
      memcpy(stored + x * size, row + (width - 1 - x) * size, size);
  } else {
    memcpy(stored, row, picture->rowBytes);
  }
  tgaMeaningConvertRow(&picture->meaning, row, 4, picture->rgba + (size_t)y * width * 4);
  if (!picture->quiet)
    printf("row %d %08x\n", (int)rowsDelivered, (unsigned)checksum(row, picture->rowBytes));
  ++picture->rows;
  return FLT_SUCCESS;
}

/* Probes path, reads its meaning and loads it whole. NULL when the file cannot be read at all;
 * otherwise the picture, with the load's result in *result. Prints what it finds unless quiet. */
static Picture* loadFile(const Filter* filter, const char* path, int quiet, int32_t* result) {
  FileInfoRecord info;
  FltInfoRequest probe;
  FltLoadRequest load;
  Picture* picture;
  HostFileHandle file;
  char verdict[160];

  /* The probe reads a file the host opened; the host closes it. */
  file = hostFileOpen(path, HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  if (file == HOST_INVALID_FILE) {
    if (!quiet) printf("open failed\n");
    return NULL;
  }
  memset(&info, 0, sizeof info);
  memset(&probe, 0, sizeof probe);
  probe.fileHandle = file;
  probe.info = &info;
  *result = filter->info(&probe);
  hostFileClose(file);
  if (!quiet)
    printf("probe %d format %d size %u x %u bpp %d view %d order %d flags 0x%x\n", (int)*result,
           (int)info.format, (unsigned)info.width, (unsigned)info.height, (int)info.bitsPerPixel,
           (int)info.viewPerspective, (int)info.colorOrder, (unsigned)info.flags);
  if (*result != FLT_SUCCESS) {
    const char* meaning = fltResultMeaning(*result);
    if (!quiet) printf("probe refused: %s\n", meaning ? meaning : "a host's own code");
    return NULL;
  }

  /* What the probe does not say: image type, origin, colour map, alpha, and whether every pixel
   * is there. The header is read again, by the meaning library. */
  picture = (Picture*)calloc(1, sizeof *picture);
  if (!picture) return NULL;
  if (tgaMeaningReadPath(path, &picture->meaning) != TGA_MEANING_OK) {
    if (!quiet) printf("meaning: the file cannot be read\n");
    free(picture);
    return NULL;
  }
  tgaMeaningVerdictText(&picture->meaning, verdict, sizeof verdict);
  if (!quiet)
    printf("meaning %s, %s, %s, %d channels\n", verdict,
           tgaMeaningImageTypeName(picture->meaning.header.imageType)
               ? tgaMeaningImageTypeName(picture->meaning.header.imageType)
               : "unknown type",
           tgaMeaningOriginName(picture->meaning.header.descriptor),
           (int)picture->meaning.channels);

  picture->quiet = quiet;
  picture->bitmap.width = (int32_t)info.width;
  picture->bitmap.height = (int32_t)info.height;
  picture->bitmap.bitsPerPixel = info.bitsPerPixel;
  picture->pixelBytes = (size_t)((info.bitsPerPixel + 7) / 8);
  picture->rowBytes = (size_t)info.width * picture->pixelBytes;
  /* The whole picture in memory, twice; a size that does not fit size_t is refused, not
   * wrapped. */
  if (info.height == 0 || (size_t)info.width <= (SIZE_MAX - 1) / 4 / info.height) {
    picture->stored = (uint8_t*)malloc(picture->rowBytes * info.height + 1);
    picture->rgba = (uint8_t*)malloc((size_t)info.width * 4 * info.height + 1);
  }
  if (!picture->stored || !picture->rgba) {
    if (!quiet)
      printf("load skipped: no memory for %u x %u\n", (unsigned)info.width, (unsigned)info.height);
    freePicture(picture);
    return NULL;
  }
  /* A band is asked for counted from the top; the filter takes a top-right file as bottom row
   * first, so the library turns the band into the request. Here the band is the whole picture. */
  picture->rowCount = (int32_t)info.height;
  picture->firstRow = tgaMeaningFilterFirstRow(&picture->meaning, 0, picture->rowCount);
  memset(&load, 0, sizeof load);
  load.fileName = path;
  load.bitmap = &picture->bitmap;
  load.rowCallback = receiveRow;
  load.userData = picture;
  load.readBufferSize = 65536;
  load.firstRow = picture->firstRow;
  load.rowCount = picture->rowCount;
  *result = filter->load(&load);
  if (!quiet)
    printf("load %d rows %d view %d colours %d\n", (int)*result, (int)picture->rows,
           (int)picture->bitmap.viewPerspective, (int)picture->bitmap.colorsUsed);
  /* The reference kernel keeps the palette the filter stored with the bitmap. This host takes
   * the colour map from the meaning library instead: the filter's palette is the file's entries
   * from index 0 as stored, without the first entry index applied or 15/16-bit entries widened. */
  if (picture->bitmap.bitsPerPixel <= 8) kernelForgetBitmapPalette(&picture->bitmap);
  return picture;
}

/* What fltSave is given: the file's rows at the file's own depth when a file of that depth, as
 * the filter writes it, means the same picture; otherwise the picture as meant, at 24 or 32
 * bits. */
typedef struct SaveSource {
  const Picture* picture;
  BitmapDesc bitmap; /* top row first: fetchRow's index is then the picture's row */
  int asStored;
  uint8_t rowBuffer[4 * 65536]; /* a save's row: at most 65535 pixels of 4 bytes */
  uint8_t colorTable[COLOR_TABLE_MIN_BYTES];
} SaveSource;

/* The filter writes a bottom-left file, 8 attribute bits at 32 bits and none below, a 24-bit
 * colour map of 256 entries from index 0, no TGA 2.0 areas. Returns NULL when the file's own
 * rows saved so keep its picture, or why they do not. */
static const char* whyNotAsStored(const TgaMeaning* m) {
  switch (m->layout) {
    case TGA_MEANING_LAYOUT_GREY_ALPHA16:
      return "grey+alpha: a 16-bit save is RGB";
    case TGA_MEANING_LAYOUT_INDEXED8:
      return m->alpha != TGA_MEANING_ALPHA_NONE ? "colour-map alpha: a save's map has none" : NULL;
    case TGA_MEANING_LAYOUT_BGR555:
      return m->alpha != TGA_MEANING_ALPHA_NONE ? "alpha bit: a 16-bit save declares none" : NULL;
    case TGA_MEANING_LAYOUT_BGRA32:
      if (m->alpha == TGA_MEANING_ALPHA_NONE) return "alpha to be ignored: a 32-bit save has it";
      return m->alpha == TGA_MEANING_ALPHA_PREMULTIPLIED ? "premultiplied: a save is straight"
                                                         : NULL;
    default:
      return NULL;
  }
}

/* fltSave's callbacks. The "converted" bitmap is the source's own. */
static int32_t FLT_CALL prepareRows(BitmapDesc* bitmap,
                                    BitmapDesc** convertedBitmap,
                                    int32_t bitsPerPixel,
                                    uint32_t* flags,
                                    uint8_t** rowBuffer,
                                    int32_t rowsPerFetch,
                                    void* userData,
                                    void* userData2,
                                    uint8_t** colorTable) {
  SaveSource* source = (SaveSource*)userData;
  (void)flags, (void)rowsPerFetch, (void)userData2;
  if (bitsPerPixel != bitmap->bitsPerPixel) return -101;
  *convertedBitmap = bitmap;
  *rowBuffer = source->rowBuffer;
  *colorTable = source->colorTable;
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
  const SaveSource* source = (const SaveSource*)userData;
  const Picture* picture = source->picture;
  const size_t width = (size_t)picture->bitmap.width;
  const uint8_t* rgba;
  size_t x;
  (void)bitmap, (void)convertedBitmap, (void)rowsPerFetch, (void)flags, (void)userData2;
  (void)colorTable;
  /* The index counts rows in the source bitmap's order: from the top. */
  if (rowIndex < 0 || rowIndex >= picture->bitmap.height) return -102;
  if (source->asStored) {
    memcpy(rowBuffer, picture->stored + (size_t)rowIndex * picture->rowBytes, picture->rowBytes);
    return FLT_SUCCESS;
  }
  rgba = picture->rgba + (size_t)rowIndex * width * 4;
  for (x = 0; x < width; ++x) {
    uint8_t* out = rowBuffer + x * (source->bitmap.bitsPerPixel == 32 ? 4 : 3);
    out[0] = rgba[4 * x + 2]; /* blue, green, red(, alpha) */
    out[1] = rgba[4 * x + 1];
    out[2] = rgba[4 * x];
    if (source->bitmap.bitsPerPixel == 32) out[3] = rgba[4 * x + 3];
  }
  return FLT_SUCCESS;
}

static int32_t FLT_CALL releaseRows(BitmapDesc* bitmap,
                                    BitmapDesc** convertedBitmap,
                                    uint32_t* flags,
                                    uint8_t** rowBuffer,
                                    uint8_t** colorTable) {
  /* Everything prepareRows handed over belongs to the SaveSource; nothing to free here. */
  (void)bitmap, (void)flags;
  *convertedBitmap = NULL;
  *rowBuffer = NULL;
  *colorTable = NULL;
  return FLT_SUCCESS;
}

/* Whether the file at path, loaded as any file is, means the picture. */
static int keepsPicture(const Filter* filter, const char* path, const Picture* picture) {
  int32_t result = FLT_FAILURE;
  Picture* back = loadFile(filter, path, 1, &result);
  const size_t bytes = (size_t)picture->bitmap.width * 4 * (size_t)picture->bitmap.height;
  const int same = back && result == FLT_SUCCESS && back->meaning.verdict == TGA_MEANING_COMPLETE &&
                   back->bitmap.width == picture->bitmap.width &&
                   back->bitmap.height == picture->bitmap.height &&
                   memcmp(back->rgba, picture->rgba, bytes) == 0;
  freePicture(back);
  return same;
}

/* Saves the source to path and prints the result, the size, a checksum and how the picture was
 * saved; then loads the file back. FLT_SUCCESS only when the saved file means the picture. */
static int32_t savePicture(const Filter* filter,
                           SaveSource* source,
                           const char* path,
                           int32_t format,
                           const char* label,
                           const char* why) {
  FltSaveRequest request;
  FILE* file;
  uint8_t* bytes = NULL;
  long size = 0;
  int32_t result;
  int kept;
  /* The filter writes into an existing file without shortening it: save to new files only. */
  file = fopen(path, "rb");
  if (file) {
    fclose(file);
    printf("save %s: %s exists, not replaced\n", label, path);
    return FLT_FAILURE;
  }
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &source->bitmap;
  request.bitsPerPixel = source->bitmap.bitsPerPixel;
  request.format = format;
  request.userData = source;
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
  kept = result == FLT_SUCCESS && keepsPicture(filter, path, source->picture);
  printf("save %s %d bytes %ld %08x: %d bits %s%s%s%s, %s\n", label, (int)result, size,
         (unsigned)(bytes ? checksum(bytes, (size_t)size) : 0), (int)source->bitmap.bitsPerPixel,
         source->asStored ? "as stored" : "as meant", why ? " (" : "", why ? why : "",
         why ? ")" : "", kept ? "picture kept" : "picture NOT kept");
  free(bytes);
  return kept ? FLT_SUCCESS : FLT_FAILURE;
}

/* Saves the picture raw and run-length into dir as N-raw.tga and N-rle.tga. 0 when both keep
 * the picture. */
static int saveBoth(const Filter* filter, const Picture* picture, const char* dir, int index) {
  const TgaMeaning* m = &picture->meaning;
  const char* why = whyNotAsStored(m);
  SaveSource* source = (SaveSource*)calloc(1, sizeof *source);
  char target[4096];
  int failed = 0, i;
  if (!source) return 1;
  source->picture = picture;
  source->asStored = why == NULL;
  source->bitmap.width = picture->bitmap.width;
  source->bitmap.height = picture->bitmap.height;
  source->bitmap.viewPerspective = VIEW_TOP_FIRST;
  source->bitmap.bitsPerPixel = source->asStored                     ? picture->bitmap.bitsPerPixel
                                : m->alpha == TGA_MEANING_ALPHA_NONE ? 24
                                                                     : 32;
  if (source->asStored && source->bitmap.bitsPerPixel == 8) {
    /* The colour map as meant (first entry index applied, entries widened), or a grey ramp. */
    PaletteEntry* entries = (PaletteEntry*)(source->colorTable + COLOR_TABLE_ENTRIES_OFFSET);
    for (i = 0; i < 256; ++i) {
      const int indexed = m->layout == TGA_MEANING_LAYOUT_INDEXED8;
      entries[i].red = indexed ? m->palette[i][0] : (uint8_t)i;
      entries[i].green = indexed ? m->palette[i][1] : (uint8_t)i;
      entries[i].blue = indexed ? m->palette[i][2] : (uint8_t)i;
    }
  }
  snprintf(target, sizeof target, "%s/%d-raw.tga", dir, index);
  failed |= savePicture(filter, source, target, FORMAT_TGA, "raw", why) != FLT_SUCCESS;
  snprintf(target, sizeof target, "%s/%d-rle.tga", dir, index);
  failed |= savePicture(filter, source, target, FORMAT_TGA_RLE, "rle", why) != FLT_SUCCESS;
  free(source);
  return failed;
}

/* Writes the picture as meant to dir/NAME.pam, NAME being the file's name without its folder
 * and its .tga; never over an existing file. 0 on success. */
static int writePam(const char* dir, const char* path, const Picture* picture) {
  const char* name = path;
  const char* end;
  const size_t bytes = (size_t)picture->bitmap.width * 4 * (size_t)picture->bitmap.height;
  char target[4096];
  FILE* file;
  int written;
  for (end = path; *end; ++end)
    if (*end == '/' || *end == '\\') name = end + 1;
  if (end - name > 4 && end[-4] == '.' && tolower((unsigned char)end[-3]) == 't' &&
      tolower((unsigned char)end[-2]) == 'g' && tolower((unsigned char)end[-1]) == 'a')
    end -= 4;
  snprintf(target, sizeof target, "%s/%.*s.pam", dir, (int)(end - name), name);
  file = fopen(target, "rb");
  if (file) {
    fclose(file);
    printf("pam %.*s.pam exists, not replaced\n", (int)(end - name), name);
    return 1;
  }
  file = fopen(target, "wb");
  written =
      file != NULL &&
      fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
              (int)picture->bitmap.width, (int)picture->bitmap.height) > 0 &&
      fwrite(picture->rgba, 1, bytes, file) == bytes;
  if (file && fclose(file) != 0) written = 0;
  printf("pam %.*s.pam %s %08x\n", (int)(end - name), name, written ? "written" : "FAILED",
         (unsigned)checksum(picture->rgba, bytes));
  return !written;
}

/* Probes and loads one file, then with a PAM folder writes its picture as meant and with a save
 * folder saves it back. The result: 0 when all went well, 1 when the file could not be read, 2
 * when a PAM or a save failed, 3 when it loaded but there is no picture as meant to write. */
static int processFile(const Filter* filter,
                       const char* path,
                       const char* saveDir,
                       const char* pamDir,
                       int index) {
  int32_t result = FLT_FAILURE;
  Picture* picture;
  int outcome = 0;

  printf("file %s\n", path);
  picture = loadFile(filter, path, 0, &result);
  if (!picture) return 1;
  if (result != FLT_SUCCESS) {
    freePicture(picture);
    return 1;
  }
  if (picture->meaning.verdict != TGA_MEANING_COMPLETE || picture->bitmap.width < 1 ||
      picture->bitmap.height < 1) {
    /* A run-length file that ends early loads, the filter completing its rows without file
     * data; a layout the library gives no meaning loads too. Neither is the file's picture. */
    if (pamDir || saveDir) printf("no picture as meant: nothing written\n");
    outcome = 3;
  } else {
    if (pamDir && writePam(pamDir, path, picture) != 0) outcome = 2;
    if (saveDir && saveBoth(filter, picture, saveDir, index) != 0) outcome = 2;
  }
  freePicture(picture);
  return outcome;
}

int main(int argc, char** argv) {
  const char* pluginPath = NULL;
  const char* saveDir = NULL;
  const char* pamDir = NULL;
  Filter filter;
  int files = 0, unreadable = 0, incomplete = 0, failures = 0;
  int i;
#if defined(TGA_EXAMPLE_PLUGIN)
  pluginPath = TGA_EXAMPLE_PLUGIN;
#endif
  for (i = 1; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--plugin") == 0)
      pluginPath = argv[i + 1];
    else if (strcmp(argv[i], "--save-dir") == 0)
      saveDir = argv[i + 1];
    else if (strcmp(argv[i], "--pam-dir") == 0)
      pamDir = argv[i + 1];
    else
      break;
  }
  if (!pluginPath || i >= argc || strncmp(argv[i], "--", 2) == 0) {
    fprintf(stderr, "usage: %s [--plugin PATH] [--save-dir DIR] [--pam-dir DIR] FILE...\n",
            argv[0]);
    return 2;
  }
  fprintf(stderr, "built against tga_filter %s\n", FLT_VERSION_STRING);
  if (openFilter(pluginPath, &filter) != 0) return 1;
  for (; i < argc; ++i) {
    const int outcome = processFile(&filter, argv[i], saveDir, pamDir, ++files);
    unreadable += outcome == 1;
    failures += outcome == 2;
    incomplete += outcome == 3;
  }
  printf("files %d unreadable %d incomplete %d write failures %d\n", files, unreadable, incomplete,
         failures);
  /* Files that are not TGA files this filter reads, or not whole, are reported, not an error of
   * the host. */
  return failures ? 1 : 0;
}
