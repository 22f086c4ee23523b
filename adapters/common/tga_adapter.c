/* The adapters' shared host side of the TGA filter: tga_adapter.h says what each call does. */
#define _GNU_SOURCE /* memfd_create, dladdr */

#include "tga_adapter.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_host.h>

/* ---- messages ---- */

static int failWith(char* error, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static int failWith(char* error, size_t capacity, const char* format, ...) {
  va_list args;
  if (error && capacity > 0) {
    va_start(args, format);
    vsnprintf(error, capacity, format, args);
    va_end(args);
  }
  return TGA_ADAPTER_ERROR;
}

/* A filter result in tgahost's words: "not a TGA file this filter accepts (-9)". */
static const char* resultText(int32_t code) {
  const char* meaning = fltResultMeaning(code);
  return meaning ? meaning : "unexpected result";
}

/* ---- the plug-in ---- */

typedef struct Filter {
  FltInfoFunction info;
  FltLoadFunction load;
  FltSaveFunction save;
  char path[PATH_MAX];
  char error[TGA_ADAPTER_ERROR_CAPACITY];
  int ready;
} Filter;

static Filter filter;
static pthread_once_t filterOnce = PTHREAD_ONCE_INIT;

static int isFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static void* openPlugin(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void *info, *load, *save, *registration;
  FltRegisterFunction registerFilter;
  int32_t registered;
  if (!library) {
    const char* reason = dlerror();
    snprintf(filter.error, sizeof filter.error, "plug-in %s: %s", path,
             reason ? reason : "cannot load the library");
    return NULL;
  }
  info = dlsym(library, FLT_EXPORT_INFO);
  load = dlsym(library, FLT_EXPORT_LOAD);
  save = dlsym(library, FLT_EXPORT_SAVE);
  registration = dlsym(library, FLT_EXPORT_REGISTER);
  if (!info || !load || !save || !registration) {
    snprintf(filter.error, sizeof filter.error,
             "plug-in %s: not a filter plug-in: it does not export all of %s, %s, %s, %s", path,
             FLT_EXPORT_REGISTER, FLT_EXPORT_INFO, FLT_EXPORT_LOAD, FLT_EXPORT_SAVE);
    dlclose(library);
    return NULL;
  }
  /* An exported function's address comes back as a data pointer: copy its bytes. */
  memcpy(&filter.info, &info, sizeof info);
  memcpy(&filter.load, &load, sizeof load);
  memcpy(&filter.save, &save, sizeof save);
  memcpy(&registerFilter, &registration, sizeof registration);
  registered = registerFilter();
  if (registered < 1) {
    snprintf(filter.error, sizeof filter.error,
             "plug-in %s: the plug-in's registration returned %d", path, (int)registered);
    dlclose(library);
    return NULL;
  }
  return library;
}

/* An object inside the adapter's own file (this code is linked into it), for dladdr. */
static const char anchor = 0;

static void findFilter(void) {
  const char* env = getenv("TGA_FILTER_PLUGIN");
  Dl_info self;
  char dir[PATH_MAX];
  char tried[3 * PATH_MAX] = "";
  char candidate[PATH_MAX + 32];
  char* slash;
  int up;
  if (env && *env) {
    snprintf(filter.path, sizeof filter.path, "%s", env);
    filter.ready = openPlugin(filter.path) != NULL;
    return;
  }
  if (!dladdr(&anchor, &self) || !self.dli_fname || !*self.dli_fname ||
      !realpath(self.dli_fname, dir)) {
    snprintf(filter.error, sizeof filter.error,
             "no plug-in found (the adapter cannot tell its own folder); give one with "
             "$TGA_FILTER_PLUGIN");
    return;
  }
  slash = strrchr(dir, '/');
  if (slash) *slash = '\0';
  /* Beside the adapter (a build tree), else tga_filter/ in its folder or one above it. */
  snprintf(candidate, sizeof candidate, "%s/libtga.so", dir);
  snprintf(tried, sizeof tried, "%s", candidate);
  for (up = -1; up <= 6; ++up) {
    if (up >= 0) {
      snprintf(candidate, sizeof candidate, "%s/tga_filter/libtga.so", dir);
      if (up == 0 || up == 6)
        snprintf(tried + strlen(tried), sizeof tried - strlen(tried), "%s %s",
                 up == 0 ? "," : " ...", candidate);
    }
    if (isFile(candidate)) {
      snprintf(filter.path, sizeof filter.path, "%s", candidate);
      filter.ready = openPlugin(filter.path) != NULL;
      return;
    }
    if (up >= 0) {
      slash = strrchr(dir, '/');
      if (!slash || slash == dir) break;
      *slash = '\0';
    }
  }
  snprintf(filter.error, sizeof filter.error,
           "no plug-in found (looked for %s); give one with $TGA_FILTER_PLUGIN", tried);
}

int tgaAdapterReady(char* error, size_t capacity) {
  pthread_once(&filterOnce, findFilter);
  if (filter.ready) return TGA_ADAPTER_OK;
  return failWith(error, capacity, "%s", filter.error);
}

const char* tgaAdapterPluginPath(void) {
  return filter.ready ? filter.path : "";
}

/* ---- sources ---- */

static void clearSource(TgaAdapterSource* source) {
  source->path[0] = '\0';
  source->ownedFd = -1;
  source->unlinkPath = 0;
}

/* An empty in-memory file the filter can open by name: a memfd, else an unnamed file in $TMPDIR
 * reached the same way, else a named one there (removed on close). */
static int makeMemoryFile(TgaAdapterSource* source, char* error, size_t capacity) {
  const char* tmp = getenv("TMPDIR");
  int fd = memfd_create("tga-filter", MFD_CLOEXEC);
  if (fd < 0) fd = open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    snprintf(source->path, sizeof source->path, "/proc/self/fd/%d", fd);
    if (access(source->path, R_OK | W_OK) == 0) {
      source->ownedFd = fd;
      return TGA_ADAPTER_OK;
    }
    close(fd); /* no /proc: the filter could not open it */
  }
  snprintf(source->path, sizeof source->path, "%s/tga-filter-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  fd = mkstemp(source->path);
  if (fd < 0) {
    const int cause = errno;
    source->path[0] = '\0';
    return failWith(error, capacity, "cannot make an in-memory file: %s", strerror(cause));
  }
  source->ownedFd = fd;
  source->unlinkPath = 1;
  return TGA_ADAPTER_OK;
}

static int writeAll(int fd, const void* bytes, size_t size) {
  const uint8_t* at = (const uint8_t*)bytes;
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    at += n;
    size -= (size_t)n;
  }
  return 0;
}

int tgaAdapterSourcePath(TgaAdapterSource* source, const char* path, char* error, size_t capacity) {
  clearSource(source);
  if (!path || !*path) return failWith(error, capacity, "no file name");
  if (strlen(path) >= sizeof source->path)
    return failWith(error, capacity, "the file name is too long");
  memcpy(source->path, path, strlen(path) + 1);
  return TGA_ADAPTER_OK;
}

int tgaAdapterSourceBytes(TgaAdapterSource* source,
                          const void* bytes,
                          size_t size,
                          char* error,
                          size_t capacity) {
  clearSource(source);
  if (!bytes && size > 0) return failWith(error, capacity, "no bytes");
  if (makeMemoryFile(source, error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  if (writeAll(source->ownedFd, bytes, size) != 0) {
    const int cause = errno;
    tgaAdapterSourceClose(source);
    return failWith(error, capacity, "cannot hold the bytes in memory: %s", strerror(cause));
  }
  return TGA_ADAPTER_OK;
}

int tgaAdapterSourceFd(TgaAdapterSource* source, int fd, char* error, size_t capacity) {
  struct stat st;
  uint8_t buffer[65536];
  clearSource(source);
  if (fd < 0 || fstat(fd, &st) != 0) return failWith(error, capacity, "no open file");
  if (S_ISREG(st.st_mode)) {
    snprintf(source->path, sizeof source->path, "/proc/self/fd/%d", fd);
    if (access(source->path, R_OK) == 0) return TGA_ADAPTER_OK;
  }
  /* A pipe, or no /proc: the bytes from here on are what there is. */
  if (makeMemoryFile(source, error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && writeAll(source->ownedFd, buffer, (size_t)n) != 0)) {
      const int cause = errno;
      tgaAdapterSourceClose(source);
      return failWith(error, capacity, "cannot read the file: %s", strerror(cause));
    }
    if (n == 0) return TGA_ADAPTER_OK;
  }
}

void tgaAdapterSourceClose(TgaAdapterSource* source) {
  if (!source) return;
  if (source->unlinkPath && source->path[0]) unlink(source->path);
  if (source->ownedFd >= 0) close(source->ownedFd);
  clearSource(source);
}

/* ---- probe ---- */

int tgaAdapterProbe(const TgaAdapterSource* source,
                    TgaAdapterInfo* info,
                    char* error,
                    size_t capacity) {
  FltInfoRequest request;
  HostFileHandle handle;
  int read;
  memset(info, 0, sizeof *info);
  if (tgaAdapterReady(error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  errno = 0;
  handle = hostFileOpen(source->path, HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  if (handle == HOST_INVALID_FILE) {
    const int cause = errno;
    return failWith(error, capacity, "cannot open: %s",
                    cause ? strerror(cause) : "the host refused it");
  }
  memset(&request, 0, sizeof request);
  request.fileHandle = handle;
  request.info = &info->probe;
  info->probeResult = filter.info(&request);
  hostFileClose(handle);
  /* The probe gives no image type, origin, colour map or alpha: the meaning library reads them. */
  read = tgaMeaningReadPath(source->path, &info->meaning);
  if (info->probeResult != FLT_SUCCESS)
    return failWith(error, capacity, "probe failed: %s (%d)%s", resultText(info->probeResult),
                    (int)info->probeResult,
                    info->probeResult == FLT_FAILURE
                        ? ": shorter than a TGA header, or a pixel depth other than 8, 15, 16, "
                          "24 or 32"
                        : "");
  if (read != TGA_MEANING_OK)
    return failWith(error, capacity, "cannot read the file again: %s", strerror(errno));
  info->width = (int32_t)info->probe.width;
  info->height = (int32_t)info->probe.height;
  info->channels = info->meaning.channels;
  info->hasAlpha = info->channels == 2 || info->channels == 4;
  if (info->meaning.verdict != TGA_MEANING_COMPLETE) {
    char why[256];
    tgaMeaningVerdictText(&info->meaning, why, sizeof why);
    return failWith(error, capacity, "%s%s",
                    info->meaning.verdict == TGA_MEANING_TRUNCATED ? "truncated: " : "", why);
  }
  if (info->width < 1 || info->height < 1)
    return failWith(error, capacity, "a picture of %d x %d pixels", (int)info->width,
                    (int)info->height);
  return TGA_ADAPTER_OK;
}

/* ---- load ---- */

enum { STOP_CODE = -1000 }; /* outside the filter's own codes */

typedef struct LoadState {
  const TgaMeaning* meaning;
  const TgaAdapterTarget* target;
  int32_t first, count;               /* picture rows wanted; target row 0 is `first` */
  int32_t requestFirst, requestCount; /* as asked of the filter */
  int32_t bandRows;
  int32_t low, high; /* picture rows converted and not yet reported (low > high: none) */
  int32_t converted;
  int stopped;
} LoadState;

static int report(LoadState* state) {
  const TgaAdapterTarget* target = state->target;
  int32_t low = state->low, high = state->high;
  state->low = INT32_MAX;
  state->high = -1;
  if (low > high || !target->rows) return 0;
  if (target->rows(target->context, low, high - low + 1) != 0) state->stopped = 1;
  return state->stopped;
}

static int32_t FLT_CALL receiveRow(void* userData,
                                   BitmapDesc* bitmap,
                                   uint8_t* row,
                                   int32_t rowFlags,
                                   int32_t rowsDelivered,
                                   int32_t rowCount,
                                   void* callbackParam) {
  LoadState* state = (LoadState*)userData;
  const int32_t y =
      tgaMeaningPictureRow(state->meaning, state->requestFirst, state->requestCount, rowsDelivered);
  (void)bitmap, (void)rowFlags, (void)rowCount, (void)callbackParam;
  /* A run-length load delivers every row, whatever the band. */
  if (y < state->first || y >= state->first + state->count) return FLT_SUCCESS;
  tgaMeaningConvertRow(state->meaning, row, state->target->channels,
                       state->target->pixels + (size_t)(y - state->first) * state->target->stride);
  ++state->converted;
  if (y < state->low) state->low = y;
  if (y > state->high) state->high = y;
  if (state->high - state->low + 1 >= state->bandRows && report(state)) return STOP_CODE;
  return FLT_SUCCESS;
}

/* One fltLoad of picture rows first .. first+count-1 (all rows for a run-length file). */
static int loadOnce(const TgaAdapterSource* source,
                    const TgaAdapterInfo* info,
                    LoadState* state,
                    int32_t first,
                    int32_t count,
                    char* error,
                    size_t capacity) {
  BitmapDesc bitmap;
  FltLoadRequest request;
  uint32_t refusals;
  int32_t result;
  memset(&bitmap, 0, sizeof bitmap);
  bitmap.width = info->width;
  bitmap.height = info->height;
  bitmap.bitsPerPixel = info->probe.bitsPerPixel;
  state->requestFirst = tgaMeaningFilterFirstRow(&info->meaning, first, count);
  state->requestCount = count;
  memset(&request, 0, sizeof request);
  request.fileName = source->path;
  request.bitmap = &bitmap;
  request.rowCallback = receiveRow;
  request.userData = state;
  request.readBufferSize = 65536;
  request.firstRow = state->requestFirst;
  request.rowCount = count;
  refusals = kernelAllocRefusals();
  result = filter.load(&request);
  /* The palette the filter stored for the bitmap is the file's as stored, not the one the file
   * means (the library's): drop it. */
  kernelForgetBitmapPalette(&bitmap);
  if (state->stopped) return TGA_ADAPTER_STOPPED;
  if (result != FLT_SUCCESS) {
    if (result != FLT_ERROR_NO_MEMORY && kernelAllocRefusals() != refusals)
      return failWith(error, capacity,
                      "load failed: out of memory: the plug-in could not get a buffer (%s (%d))",
                      resultText(result), (int)result);
    return failWith(error, capacity, "load failed: %s (%d)", resultText(result), (int)result);
  }
  if (report(state)) return TGA_ADAPTER_STOPPED;
  return TGA_ADAPTER_OK;
}

int tgaAdapterLoad(const TgaAdapterSource* source,
                   const TgaAdapterInfo* info,
                   int32_t first,
                   int32_t count,
                   const TgaAdapterTarget* target,
                   char* error,
                   size_t capacity) {
  LoadState state;
  size_t rowBytes;
  int result = TGA_ADAPTER_OK;
  if (tgaAdapterReady(error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  if (info->meaning.verdict != TGA_MEANING_COMPLETE || info->probeResult != FLT_SUCCESS)
    return failWith(error, capacity, "the file holds no picture to load");
  if (count == 0) count = info->height - first;
  if (first < 0 || count < 1 || count > info->height - first)
    return failWith(error, capacity, "rows %d to %d are outside the picture's %d", (int)first,
                    (int)(first + count - 1), (int)info->height);
  if (!target || !target->pixels || target->channels < 1 || target->channels > 4 ||
      target->stride < (size_t)info->width * (size_t)target->channels)
    return failWith(error, capacity, "no room for the picture");
  memset(&state, 0, sizeof state);
  state.meaning = &info->meaning;
  state.target = target;
  state.first = first;
  state.count = count;
  state.low = INT32_MAX;
  state.high = -1;
  /* Bands of about 64 KiB of picture: area updates often enough, calls few enough. */
  rowBytes = (size_t)info->width * (size_t)target->channels;
  state.bandRows = rowBytes >= 65536 ? 1 : (int32_t)(65536 / rowBytes);
  if (state.bandRows > count) state.bandRows = count;
  if (info->meaning.runLength) {
    result = loadOnce(source, info, &state, first, count, error, capacity);
  } else {
    int32_t at;
    for (at = first; at < first + count && result == TGA_ADAPTER_OK; at += state.bandRows) {
      const int32_t rows =
          first + count - at < state.bandRows ? first + count - at : state.bandRows;
      result = loadOnce(source, info, &state, at, rows, error, capacity);
    }
  }
  if (result == TGA_ADAPTER_STOPPED)
    return failWith(error, capacity, "the load was stopped"), result;
  if (result != TGA_ADAPTER_OK) return result;
  if (state.converted != count)
    return failWith(error, capacity, "the plug-in delivered %d of %d rows", (int)state.converted,
                    (int)count);
  return TGA_ADAPTER_OK;
}

/* ---- save ---- */

int32_t tgaAdapterDefaultDepth(const TgaAdapterImage* image) {
  return image->channels == 2 || image->channels == 4 ? 32 : 24;
}

typedef struct SaveSource {
  const TgaAdapterImage* image;
  int32_t depth;
  BitmapDesc bitmap;
  uint8_t* rowBuffer;
  uint8_t colorTable[COLOR_TABLE_MIN_BYTES];
  /* 8 bits: the picture's colours (0xRRGGBB) in an open-addressed table, with their indices. */
  uint32_t colorKeys[512];
  int16_t colorIndex[512];
  int32_t colors;
} SaveSource;

static void pixelAt(const TgaAdapterImage* image, const uint8_t* p, uint8_t rgba[4]) {
  switch (image->channels) {
    case 1:
      rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = 255;
      break;
    case 2:
      rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = p[1];
      break;
    case 3:
      rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2], rgba[3] = 255;
      break;
    default:
      rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2], rgba[3] = p[3];
      break;
  }
}

/* The slot of a colour in the table: its own, or the empty one where it would go. */
static size_t colorSlot(const SaveSource* save, uint32_t key) {
  size_t slot = (key * 2654435761u) >> 23; /* 9 bits */
  while (save->colorIndex[slot] >= 0 && save->colorKeys[slot] != key)
    slot = (slot + 1) & 511;
  return slot;
}

/* 0 when the picture has at most 256 colours, which become the colour map. */
static int collectColors(SaveSource* save) {
  const TgaAdapterImage* image = save->image;
  PaletteEntry* entries = (PaletteEntry*)(save->colorTable + COLOR_TABLE_ENTRIES_OFFSET);
  int32_t x, y;
  memset(save->colorIndex, 0xff, sizeof save->colorIndex);
  for (y = 0; y < image->height; ++y) {
    const uint8_t* row = image->pixels + (size_t)y * image->stride;
    for (x = 0; x < image->width; ++x) {
      uint8_t rgba[4];
      uint32_t key;
      size_t slot;
      pixelAt(image, row + (size_t)x * (size_t)image->channels, rgba);
      key = (uint32_t)rgba[0] << 16 | (uint32_t)rgba[1] << 8 | rgba[2];
      slot = colorSlot(save, key);
      if (save->colorIndex[slot] >= 0) continue;
      if (save->colors == 256) return -1;
      save->colorKeys[slot] = key;
      save->colorIndex[slot] = (int16_t)save->colors;
      entries[save->colors].red = rgba[0];
      entries[save->colors].green = rgba[1];
      entries[save->colors].blue = rgba[2];
      ++save->colors;
    }
  }
  return 0;
}

static int32_t FLT_CALL prepareRows(BitmapDesc* bitmap,
                                    BitmapDesc** convertedBitmap,
                                    int32_t bitsPerPixel,
                                    uint32_t* flags,
                                    uint8_t** rowBuffer,
                                    int32_t rowsPerFetch,
                                    void* userData,
                                    void* userData2,
                                    uint8_t** colorTable) {
  SaveSource* save = (SaveSource*)userData;
  (void)bitmap, (void)flags, (void)rowsPerFetch, (void)userData2;
  if (bitsPerPixel != save->depth) return -101;
  *convertedBitmap = &save->bitmap;
  *rowBuffer = save->rowBuffer;
  *colorTable = save->colorTable;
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
  const SaveSource* save = (const SaveSource*)userData;
  const TgaAdapterImage* image = save->image;
  const uint8_t* row;
  int32_t x;
  (void)bitmap, (void)convertedBitmap, (void)rowsPerFetch, (void)flags, (void)userData2;
  (void)colorTable;
  /* Counted in the source's order, which is top row first. */
  if (rowIndex < 0 || rowIndex >= image->height) return -102;
  row = image->pixels + (size_t)rowIndex * image->stride;
  for (x = 0; x < image->width; ++x) {
    uint8_t rgba[4];
    pixelAt(image, row + (size_t)x * (size_t)image->channels, rgba);
    switch (save->depth) {
      case 8: {
        const uint32_t key = (uint32_t)rgba[0] << 16 | (uint32_t)rgba[1] << 8 | rgba[2];
        rowBuffer[x] = (uint8_t)save->colorIndex[colorSlot(save, key)];
        break;
      }
      case 16: {
        const uint32_t v = (uint32_t)(rgba[0] >> 3) << 10 | (uint32_t)(rgba[1] >> 3) << 5 |
                           (uint32_t)(rgba[2] >> 3) | (rgba[3] >= 128 ? 0x8000u : 0u);
        rowBuffer[2 * x] = (uint8_t)v;
        rowBuffer[2 * x + 1] = (uint8_t)(v >> 8);
        break;
      }
      default: {
        uint8_t* out = rowBuffer + (size_t)x * (size_t)(save->depth / 8);
        out[0] = rgba[2];
        out[1] = rgba[1];
        out[2] = rgba[0];
        if (save->depth == 32) out[3] = rgba[3];
        break;
      }
    }
  }
  return FLT_SUCCESS;
}

static int32_t FLT_CALL releaseRows(BitmapDesc* bitmap,
                                    BitmapDesc** convertedBitmap,
                                    uint32_t* flags,
                                    uint8_t** rowBuffer,
                                    uint8_t** colorTable) {
  /* Everything prepareRows handed over belongs to the SaveSource. */
  (void)bitmap, (void)flags;
  *convertedBitmap = NULL;
  *rowBuffer = NULL;
  *colorTable = NULL;
  return FLT_SUCCESS;
}

static int imageHasAlpha(const TgaAdapterImage* image) {
  int32_t x, y;
  if (image->channels != 2 && image->channels != 4) return 0;
  for (y = 0; y < image->height; ++y)
    for (x = 0; x < image->width; ++x)
      if (image->pixels[(size_t)y * image->stride + (size_t)x * (size_t)image->channels +
                        (size_t)image->channels - 1] != 255)
        return 1;
  return 0;
}

/* Saves into the file `path` names, whose descriptor `fd` this side holds. */
static int saveInto(const char* path,
                    int fd,
                    const TgaAdapterImage* image,
                    int32_t depth,
                    int rle,
                    char* error,
                    size_t capacity) {
  SaveSource* save;
  FltSaveRequest request;
  uint32_t refusals;
  int32_t result;
  if (tgaAdapterReady(error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  if (!image || !image->pixels || image->channels < 1 || image->channels > 4 || image->width < 1 ||
      image->height < 1 || image->stride < (size_t)image->width * (size_t)image->channels)
    return failWith(error, capacity, "no picture to save");
  if (image->width > 65535 || image->height > 65535)
    return failWith(error, capacity,
                    "a picture of %d x %d pixels does not fit a TGA file (at most 65535 x 65535)",
                    (int)image->width, (int)image->height);
  if (depth == 0) depth = tgaAdapterDefaultDepth(image);
  if (depth != 8 && depth != 16 && depth != 24 && depth != 32)
    return failWith(error, capacity, "a depth of %d bits: TGA files here take 8, 16, 24 or 32",
                    (int)depth);
  save = (SaveSource*)calloc(1, sizeof *save);
  if (!save) return failWith(error, capacity, "out of memory");
  save->image = image;
  save->depth = depth;
  save->rowBuffer = (uint8_t*)malloc((size_t)image->width * 4);
  if (!save->rowBuffer) {
    free(save);
    return failWith(error, capacity, "out of memory");
  }
  if (depth == 8 && collectColors(save) != 0) {
    free(save->rowBuffer);
    free(save);
    return failWith(error, capacity,
                    "the picture has more than 256 colours: an 8-bit save takes at most 256");
  }
  save->bitmap.width = image->width;
  save->bitmap.height = image->height;
  save->bitmap.bitsPerPixel = depth;
  save->bitmap.viewPerspective = VIEW_TOP_FIRST;
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &save->bitmap;
  request.bitsPerPixel = depth;
  request.format = rle ? FORMAT_TGA_RLE : FORMAT_TGA;
  request.userData = save;
  request.prepareCallback = prepareRows;
  request.fetchRowCallback = fetchRow;
  request.releaseCallback = releaseRows;
  refusals = kernelAllocRefusals();
  result = filter.save(&request);
  free(save->rowBuffer);
  free(save);
  if (result != FLT_SUCCESS) {
    if (result != FLT_ERROR_NO_MEMORY && kernelAllocRefusals() != refusals)
      return failWith(error, capacity,
                      "save failed: out of memory: the plug-in could not get a buffer (%s (%d))",
                      resultText(result), (int)result);
    return failWith(error, capacity, "save failed: %s (%d)", resultText(result), (int)result);
  }
  /* The filter declares no attribute bits at 16 bits, so readers would take bit 15 for nothing:
   * a picture with alpha declares the one bit it has. */
  if (depth == 16 && imageHasAlpha(image)) {
    uint8_t descriptor;
    if (pread(fd, &descriptor, 1, 17) != 1 ||
        (descriptor = (uint8_t)((descriptor & 0xf0u) | 1u), pwrite(fd, &descriptor, 1, 17) != 1))
      return failWith(error, capacity, "save failed: cannot mark the alpha bit: %s",
                      strerror(errno));
  }
  return TGA_ADAPTER_OK;
}

int tgaAdapterSaveTo(const TgaAdapterImage* image,
                     int32_t depth,
                     int rle,
                     int (*write)(void* context, const void* bytes, size_t size),
                     void* context,
                     char* error,
                     size_t capacity) {
  TgaAdapterSource memory;
  uint8_t buffer[65536];
  off_t at = 0;
  int result;
  clearSource(&memory);
  if (makeMemoryFile(&memory, error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  result = saveInto(memory.path, memory.ownedFd, image, depth, rle, error, capacity);
  while (result == TGA_ADAPTER_OK) {
    const ssize_t n = pread(memory.ownedFd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = failWith(error, capacity, "save failed: %s", strerror(errno));
    if (n <= 0) break;
    if (write(context, buffer, (size_t)n) != 0)
      result = failWith(error, capacity, "save failed: the picture could not be written out");
    at += n;
  }
  tgaAdapterSourceClose(&memory);
  return result;
}

static _Atomic unsigned freshCounter;

static int writeToFd(void* context, const void* bytes, size_t size) {
  return writeAll(*(const int*)context, bytes, size);
}

int tgaAdapterSavePath(const char* path,
                       const TgaAdapterImage* image,
                       int32_t depth,
                       int rle,
                       char* error,
                       size_t capacity) {
  char fresh[PATH_MAX + 32];
  const char* slash;
  struct stat st;
  int existing, fd, result, attempt;
  if (!path || !*path) return failWith(error, capacity, "no file name");
  existing = stat(path, &st) == 0;
  if (existing && S_ISDIR(st.st_mode)) return failWith(error, capacity, "%s is a folder", path);
  if (existing && !S_ISREG(st.st_mode)) {
    /* A FIFO or a device is written straight through. */
    fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failWith(error, capacity, "cannot open %s: %s", path, strerror(errno));
    result = tgaAdapterSaveTo(image, depth, rle, writeToFd, &fd, error, capacity);
    close(fd);
    return result;
  }
  /* A fresh file beside the target, which takes the target's name once complete; made 0666
   * under the umask, as a new file is. */
  slash = strrchr(path, '/');
  if (strlen(path) + 32 >= sizeof fresh)
    return failWith(error, capacity, "the file name is too long");
  fd = -1;
  for (attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    snprintf(fresh, sizeof fresh, "%.*s.%s.tmp-%ld-%u", slash ? (int)(slash - path + 1) : 0, path,
             slash ? slash + 1 : path, (long)getpid(), ++freshCounter);
    fd = open(fresh, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return failWith(error, capacity, "cannot create a file beside %s: %s", path, strerror(errno));
  result = saveInto(fresh, fd, image, depth, rle, error, capacity);
  if (result == TGA_ADAPTER_OK) {
    if ((existing && fchmod(fd, st.st_mode & 07777) != 0) || fsync(fd) != 0 ||
        rename(fresh, path) != 0)
      result =
          failWith(error, capacity, "save failed: cannot replace %s: %s", path, strerror(errno));
  }
  close(fd);
  if (result != TGA_ADAPTER_OK) unlink(fresh);
  return result;
}
