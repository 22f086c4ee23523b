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
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_host.h>

/* ---- messages ---- */

static int failVia(int cause, char* error, size_t capacity, const char* format, va_list args) {
  /* The message is optional: with a null buffer or no capacity, the failure is carried by errno
     and the result alone. errno is set after the formatting, which may change it. */
  if (error && capacity > 0) vsnprintf(error, capacity, format, args);
  errno = cause;
  return TGA_ADAPTER_ERROR;
}

/* A failure that is the file's or the caller's: errno 0. */
static int failWith(char* error, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Sets errno to 0 so that a value left by some earlier library call is not taken for the cause of
   this failure. */
static int failWith(char* error, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  failVia(0, error, capacity, format, args);
  va_end(args);
  return TGA_ADAPTER_ERROR;
}

/* A failure the system gave as errno `cause`, which is left in errno for the caller. */
static int failCause(int cause, char* error, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* Callers that close something before reporting copy errno into a local first, since the cleanup
   may overwrite it. That copy is what arrives here as `cause` and is put back. */
static int failCause(int cause, char* error, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  failVia(cause, error, capacity, format, args);
  va_end(args);
  return TGA_ADAPTER_ERROR;
}

/* A filter result in tgahost's words: "not a TGA file this filter accepts (-9)". */
static const char* resultText(int32_t code) {
  /* The lookup may know no text for a code. The fallback keeps a null pointer from reaching a %s
     in the messages built from this. */
  const char* meaning = fltResultMeaning(code);
  return meaning ? meaning : "unexpected result";
}

/* A filter call that failed ("load", "save"): out of memory when the kernel refused it a buffer
 * since `refusals`, whatever result the filter gave for that. */
static int failedCall(const char* what,
                      int32_t result,
                      uint32_t refusals,
                      char* error,
                      size_t capacity) {
  /* Callers sample the refusal counter just before the filter call, so a different value now means
     that a buffer was refused since then. The no-memory result needs no such hint because its own
     text already says it. */
  if (result != FLT_ERROR_NO_MEMORY && kernelAllocRefusals() != refusals)
    return failWith(error, capacity,
                    "%s failed: out of memory: the plug-in could not get a buffer (%s (%d))", what,
                    resultText(result), (int)result);
  return failWith(error, capacity, "%s failed: %s (%d)", what, resultText(result), (int)result);
}

/* ---- the plug-in ---- */

typedef struct Filter {
  /* The three entry points are to be called only once `ready` is set: openPlugin fills them in
     before registration has succeeded, so a non-null pointer alone proves nothing. */
  FltInfoFunction info;
  FltLoadFunction load;
  FltSaveFunction save;
  char path[PATH_MAX];
  /* Kept after a failed search, so that each later tgaAdapterReady can repeat the same reason
     without searching again. */
  char error[TGA_ADAPTER_ERROR_CAPACITY];
  int ready;
} Filter;

/* One plug-in serves the whole process. findFilter fills this in under filterOnce, and code that
   calls the filter goes through tgaAdapterReady first. */
static Filter filter;
static pthread_once_t filterOnce = PTHREAD_ONCE_INIT;

/* stat follows symbolic links, so a link to a regular file counts. A missing path or a folder
   gives 0, which lets the search go on to its next candidate. */
static int isFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* Returns the library handle, or NULL with the reason in filter.error. The caller tests the handle
   and then drops it: on success the library is left loaded for the life of the process, which
   keeps the copied function pointers valid. */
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
  /* The four names are looked up before anything in `filter` is touched, so a library that lacks
     one of them is closed without leaving pointers into it behind. */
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
  /* Registration must report at least one filter. On failure the library is closed although its
     pointers were already copied; they stay unused because `ready` remains 0. */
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

/* Runs once, through pthread_once, and leaves its outcome in `filter`: either path and ready, or
   an error text. A plug-in named in the environment is final: if it does not load, the folders are
   not searched, so a mistaken setting shows up instead of being masked by another copy. */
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
    if (!filter.ready) {
      /* Appends the variable's name to the reason openPlugin wrote, so the user can see where the
         path came from. */
      const size_t used = strlen(filter.error);
      snprintf(filter.error + used, sizeof filter.error - used, " ($TGA_FILTER_PLUGIN)");
    }
    return;
  }
  /* dladdr finds which loaded file holds `anchor`, and realpath resolves links in its name, so the
     climb below goes through the real parent folders and not those of a link. */
  if (!dladdr(&anchor, &self) || !self.dli_fname || !*self.dli_fname ||
      !realpath(self.dli_fname, dir)) {
    snprintf(filter.error, sizeof filter.error,
             "no plug-in found (the adapter cannot tell its own folder); give one with "
             "$TGA_FILTER_PLUGIN");
    return;
  }
  slash = strrchr(dir, '/');
  if (slash) *slash = '\0';
  /* Beside the adapter (a build tree), else tga_filter/ in its folder or one above it, or in
   * lib/<multiarch>/ below one of them (a Python package in lib/python3/ finds a plug-in
   * installed in lib/<multiarch>/tga_filter/ so). */
  snprintf(candidate, sizeof candidate, "%s/libtga.so", dir);
  /* `tried` is wording for the error, not the full list of places: the file beside the adapter,
     the first tga_filter folder, and after " ..." the last one if the climb gets that far. */
  snprintf(tried, sizeof tried, "%s", candidate);
  /* Step -1 tests the file beside the adapter, step 0 the adapter's own folder, steps 1 to 6 its
     parents. For an adapter in /opt/app/lib, step 0 looks for /opt/app/lib/tga_filter/libtga.so
     and step 1 for /opt/app/tga_filter/libtga.so. */
  for (up = -1; up <= 6; ++up) {
    if (up >= 0) {
      snprintf(candidate, sizeof candidate, "%s/tga_filter/libtga.so", dir);
      if (up == 0 || up == 6)
        snprintf(tried + strlen(tried), sizeof tried - strlen(tried), "%s %s",
                 up == 0 ? "," : " ...", candidate);
#if defined(TGA_MULTIARCH)
      if (!isFile(candidate))
        snprintf(candidate, sizeof candidate, "%s/" TGA_MULTIARCH "/tga_filter/libtga.so", dir);
#endif
    }
    /* The first candidate that exists ends the search even if it does not load, so the error is
       about that very file and not a vague "not found". */
    if (isFile(candidate)) {
      snprintf(filter.path, sizeof filter.path, "%s", candidate);
      filter.ready = openPlugin(filter.path) != NULL;
      return;
    }
    if (up >= 0) {
      slash = strrchr(dir, '/');
      /* Stops when cutting the last name would leave the root folder or nothing, so `dir` does not
         become an empty string. */
      if (!slash || slash == dir) break;
      *slash = '\0';
    }
  }
  snprintf(filter.error, sizeof filter.error,
           "no plug-in found (looked for %s); give one with $TGA_FILTER_PLUGIN", tried);
}

/* The gate before use of the filter. Threads that arrive together wait in pthread_once until the
   single search is over and then see the same outcome; a failed search is not retried, even if the
   environment changes later. */
int tgaAdapterReady(char* error, size_t capacity) {
  pthread_once(&filterOnce, findFilter);
  if (filter.ready) return TGA_ADAPTER_OK;
  return failWith(error, capacity, "%s", filter.error);
}

/* Does not start the search itself: the answer is an empty string until a tgaAdapterReady call has
   found the plug-in. */
const char* tgaAdapterPluginPath(void) {
  return filter.ready ? filter.path : "";
}

/* ---- sources ---- */

static void clearSource(TgaAdapterSource* source) {
  /* Sets the state of a source that owns nothing. It closes and removes nothing, so a source that
     still holds a descriptor must go through tgaAdapterSourceClose instead. */
  source->path[0] = '\0';
  source->ownedFd = -1;
  source->unlinkPath = 0;
}

/* An empty in-memory file the filter can open by name: a memfd, else an unnamed file in $TMPDIR
 * reached the same way, else a named one there (removed on close). */
static int makeMemoryFile(TgaAdapterSource* source, char* error, size_t capacity) {
  /* The filter opens its file by name, so a bare descriptor is not enough: the result must have a
     path. On success the source owns the descriptor, and that path is good only while it stays
     open, or for the named file until it is unlinked on close. */
  const char* tmp = getenv("TMPDIR");
  int fd = memfd_create("tga-filter", MFD_CLOEXEC);
  /* Needs support from the file system as well as the kernel; when it fails too, the named file
     below is the last resort. */
  if (fd < 0) fd = open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    snprintf(source->path, sizeof source->path, "/proc/self/fd/%d", fd);
    /* A descriptor is kept only if its /proc name can be both read and written, because the same
       helper serves loads, which read through it, and saves, which write through it. */
    if (access(source->path, R_OK | W_OK) == 0) {
      source->ownedFd = fd;
      return TGA_ADAPTER_OK;
    }
    close(fd); /* no /proc: the filter could not open it */
  }
  snprintf(source->path, sizeof source->path, "%s/tga-filter-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  fd = mkstemp(source->path);
  if (fd < 0) {
    /* Saved before anything else can change errno. The path is emptied because no file of that
       name was made, so a later close finds nothing to unlink. */
    const int cause = errno;
    source->path[0] = '\0';
    return failWith(error, capacity, "cannot make an in-memory file: %s", strerror(cause));
  }
  source->ownedFd = fd;
  source->unlinkPath = 1;
  return TGA_ADAPTER_OK;
}

/* write may take fewer bytes than asked, so the loop moves on by what was accepted. An interrupted
   call is repeated. Returns -1 with errno from the failed write, and bytes already written stay
   written. */
static int writeAll(int fd, const void* bytes, size_t size) {
  const uint8_t* at = (const uint8_t*)bytes;
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    /* A write that accepts nothing counts as a failure too, otherwise the loop could spin for ever
       on the same bytes. */
    if (n <= 0) return -1;
    at += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Reads fd to its end into a fresh in-memory file: what a stream holds is all there is. */
static int readStream(TgaAdapterSource* source, int fd, char* error, size_t capacity) {
  /* The caller keeps ownership of `fd`. The source owns the copy, and each failure path after its
     creation closes that copy again. */
  uint8_t buffer[65536];
  size_t held = 0;
  if (makeMemoryFile(source, error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    /* Compared by subtraction so that the sum cannot overflow: `held` does not pass the limit,
       because a chunk that would take it over is refused before being written. A stream of exactly
       the limit is accepted. */
    if (n > 0 && (size_t)n > TGA_ADAPTER_STREAM_LIMIT - held) {
      tgaAdapterSourceClose(source);
      return failWith(error, capacity, "holds more than 1 GiB, the most read from a stream");
    }
    /* Read and write failures share this exit. errno is copied first because closing the source
       makes system calls of its own. */
    if (n < 0 || (n > 0 && writeAll(source->ownedFd, buffer, (size_t)n) != 0)) {
      const int cause = errno;
      tgaAdapterSourceClose(source);
      return failCause(cause, error, capacity, "cannot read the file: %s", strerror(cause));
    }
    if (n == 0) return TGA_ADAPTER_OK;
    held += (size_t)n;
  }
}

/* For a regular file just the name is stored, so the file is opened anew by the probe and by each
   load and must stay in place meanwhile. Anything else that is not a folder is copied into memory
   here, once. */
int tgaAdapterSourcePath(TgaAdapterSource* source, const char* path, char* error, size_t capacity) {
  struct stat st;
  clearSource(source);
  if (!path || !*path) return failWith(error, capacity, "no file name");
  if (strlen(path) >= sizeof source->path)
    return failWith(error, capacity, "the file name is too long");
  /* Treating a missing file as a regular one puts off the error, so that it is reported with the
     errno of the real open. */
  if (stat(path, &st) != 0) st.st_mode = S_IFREG; /* missing: the probe says so */
  if (S_ISDIR(st.st_mode)) return failWith(error, capacity, "is a folder");
  if (!S_ISREG(st.st_mode)) {
    /* The filter and the meaning library both seek. */
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    int result;
    if (fd < 0) {
      const int cause = errno;
      return failCause(cause, error, capacity, "cannot open: %s", strerror(cause));
    }
    result = readStream(source, fd, error, capacity);
    close(fd);
    return result;
  }
  /* The length was checked against the array above, so the terminator fits as well. */
  memcpy(source->path, path, strlen(path) + 1);
  return TGA_ADAPTER_OK;
}

/* Copies the bytes, so the caller may reuse or free its buffer once this returns. A null pointer
   with size 0 is accepted and gives an empty file, which is left for the probe to judge. */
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

/* The source does not take over `fd`. For a regular file it stores just the /proc name, so the
   caller must keep the descriptor open until the last load from this source. Opening by that name
   starts at the beginning of the file, whatever position `fd` is at. */
int tgaAdapterSourceFd(TgaAdapterSource* source, int fd, char* error, size_t capacity) {
  struct stat st;
  clearSource(source);
  if (fd < 0 || fstat(fd, &st) != 0) return failWith(error, capacity, "no open file");
  if (S_ISREG(st.st_mode)) {
    snprintf(source->path, sizeof source->path, "/proc/self/fd/%d", fd);
    if (access(source->path, R_OK) == 0) return TGA_ADAPTER_OK;
  }
  /* A pipe, or no /proc: the bytes from here on are what there is. */
  return readStream(source, fd, error, capacity);
}

void tgaAdapterSourceClose(TgaAdapterSource* source) {
  if (!source) return;
  /* Only a file made by mkstemp is unlinked; a path given by the caller has unlinkPath 0. Clearing
     the source afterwards makes a second close do nothing. */
  if (source->unlinkPath && source->path[0]) unlink(source->path);
  if (source->ownedFd >= 0) close(source->ownedFd);
  clearSource(source);
}

/* ---- probe ---- */

static void describePixelCount(uint64_t pixels, char* text, size_t capacity) {
  /* Ten million and more are rounded to the nearest million: 65535 x 65535 is 4294836225 pixels
     and prints as "4295 M pixels", while 640 x 480 prints in full as "307200 pixels". */
  if (pixels >= 10000000)
    snprintf(text, capacity, "%llu M pixels", (unsigned long long)((pixels + 500000) / 1000000));
  else
    snprintf(text, capacity, "%llu pixel%s", (unsigned long long)pixels, pixels == 1 ? "" : "s");
}

static void declaredSize(const TgaMeaning* m, char* text, size_t capacity) {
  char count[64];
  /* One factor is widened before the multiplication so that the product is computed in 64 bits. */
  describePixelCount((uint64_t)m->header.width * m->header.height, count, sizeof count);
  snprintf(text, capacity, "declares %u x %u (%s)", (unsigned)m->header.width,
           (unsigned)m->header.height, count);
}

/* Judges an info that a probe has filled in, without opening the file again, so it can be asked
   again with another pixel limit. The order matters: the filter's own refusal first, then the
   meaning library's, then truncation, then the limit. OK leaves an empty message. */
int tgaAdapterRefusal(const TgaAdapterInfo* info,
                      uint64_t maxPixels,
                      char* error,
                      size_t capacity) {
  const TgaMeaning* m = &info->meaning;
  char why[256], size[128];
  if (error && capacity > 0) error[0] = '\0';
  if (info->probeResult != FLT_SUCCESS)
    return failWith(error, capacity, "probe failed: %s (%d)%s", resultText(info->probeResult),
                    (int)info->probeResult,
                    info->probeResult == FLT_FAILURE
                        ? ": shorter than a TGA header, or a pixel depth other than 8, 15, 16, "
                          "24 or 32"
                        : "");
  tgaMeaningVerdictText(m, why, sizeof why);
  if (m->verdict == TGA_MEANING_REFUSED) return failWith(error, capacity, "%s", why);
  declaredSize(m, size, sizeof size);
  if (m->verdict == TGA_MEANING_TRUNCATED) {
    /* Worded by what the file's length alone shows: the bytes an uncompressed picture needs, or
     * the least its run-length packets can take, when the file holds fewer. */
    const uint32_t rows = tgaMeaningFileRowsNeeded(m, 0, m->header.height);
    /* A file that ends before its pixel data would make the subtraction wrap, so it counts as
       holding 0 bytes. */
    const uint64_t held = m->fileBytes > m->pixelDataOffset ? m->fileBytes - m->pixelDataOffset : 0;
    /* Rounds up to whole bytes: 15 bits take (15 + 7) / 8 = 2. */
    const uint64_t bytesPerPixel = (m->header.pixelDepth + 7u) / 8u;
    /* A run-length packet covers at most 128 pixels and takes one header byte and at least one
       pixel. A picture of 100 x 100 at 24 bits thus needs at least 79 packets of 4 bytes, 316 in
       all. An uncompressed one needs its rows times the bytes in a row. */
    const uint64_t needed = m->runLength ? ((uint64_t)m->header.width * m->header.height + 127) /
                                               128 * (1 + bytesPerPixel)
                                         : (uint64_t)rows * m->rowBytes;
    /* The length alone does not prove the shortage here, as when run-length packets run out early,
       so the meaning library's explanation is given instead of a byte count that would look
       sufficient. */
    if (held >= needed) return failWith(error, capacity, "truncated: %s", why);
    return failWith(error, capacity, "%s but holds %llu byte%s of pixel data (%s%llu needed)", size,
                    (unsigned long long)held, held == 1 ? "" : "s", m->runLength ? "at least " : "",
                    (unsigned long long)needed);
  }
  /* The limit itself is allowed; one pixel more is refused. */
  if ((uint64_t)m->header.width * m->header.height > maxPixels) {
    char limit[64];
    describePixelCount(maxPixels, limit, sizeof limit);
    return failWith(error, capacity, "%s, more than the limit of %s", size, limit);
  }
  return TGA_ADAPTER_OK;
}

/* Two readers look at the file: the plug-in's info call, which decides whether the filter accepts
   it, and the meaning library, which gives what the plug-in does not report. A refusal by the
   plug-in is stored and not returned at once, so both results are in `info` when tgaAdapterRefusal
   words the answer. */
int tgaAdapterProbeWithin(const TgaAdapterSource* source,
                          uint64_t maxPixels,
                          TgaAdapterInfo* info,
                          char* error,
                          size_t capacity) {
  FltInfoRequest request;
  HostFileHandle handle;
  int read, cause;
  /* Cleared before the first possible return, so a failed probe leaves no old picture behind and
     `examined` at 0. */
  memset(info, 0, sizeof *info);
  if (tgaAdapterReady(error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  /* The host may refuse an open without setting errno. Clearing it first lets the code below tell
     such a refusal from a system error. */
  errno = 0;
  handle = hostFileOpen(source->path, HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  if (handle == HOST_INVALID_FILE) {
    cause = errno;
    return failCause(cause, error, capacity, "cannot open: %s",
                     cause ? strerror(cause) : "the host refused it");
  }
  memset(&request, 0, sizeof request);
  request.fileHandle = handle;
  request.info = &info->probe;
  info->probeResult = filter.info(&request);
  hostFileClose(handle);
  /* The probe gives no image type, origin, colour map or alpha: the meaning library reads them. */
  errno = 0;
  read = tgaMeaningReadPath(source->path, &info->meaning);
  cause = errno;
  if (read == TGA_MEANING_ERROR_OPEN)
    return failCause(cause, error, capacity, "cannot open: %s",
                     cause ? strerror(cause) : "not a file");
  if (read != TGA_MEANING_OK)
    return failCause(cause, error, capacity, "cannot read the file: %s",
                     cause ? strerror(cause) : "read failed");
  /* Set once both readers have run, before the verdict is known: a caller can therefore find a
     refused file's `info` filled in and `examined` at 1. */
  info->examined = 1;
  info->width = (int32_t)info->probe.width;
  info->height = (int32_t)info->probe.height;
  info->channels = info->meaning.channels;
  info->hasAlpha = info->channels == 2 || info->channels == 4;
  if (tgaAdapterRefusal(info, maxPixels, error, capacity) != TGA_ADAPTER_OK)
    return TGA_ADAPTER_ERROR;
  /* Loading divides by the bytes in a row, so a picture with no columns or no rows must not get
     past the probe. */
  if (info->width < 1 || info->height < 1)
    return failWith(error, capacity, "a picture of %d x %d pixels", (int)info->width,
                    (int)info->height);
  return TGA_ADAPTER_OK;
}

int tgaAdapterProbe(const TgaAdapterSource* source,
                    TgaAdapterInfo* info,
                    char* error,
                    size_t capacity) {
  return tgaAdapterProbeWithin(source, UINT64_MAX, info, error, capacity);
}

/* ---- load ---- */

enum { STOP_CODE = -1000 }; /* outside the filter's own codes */

/* Carried through the filter as userData, from loadOnce to receiveRow. It outlives a single filter
   call: an uncompressed load makes one call for each band with the same state, so `converted` adds
   up over them. */
typedef struct LoadState {
  const TgaMeaning* meaning;
  const TgaAdapterTarget* target;
  int32_t first, count;               /* picture rows wanted; target row 0 is `first` */
  /* These two change with each filter call, unlike first and count, and receiveRow needs them to
     turn a delivery number back into a picture row. */
  int32_t requestFirst, requestCount; /* as asked of the filter */
  /* Number of rows gathered before a report is sent. It stays 0 in a row-visiting load, which
     returns from receiveRow before using it. */
  int32_t bandRows;
  int32_t low, high; /* picture rows converted and not yet reported (low > high: none) */
  int32_t converted;
  int stopped;
  TgaAdapterRowVisitor visit; /* a row-visiting load's; the target is then its one row */
  void* visitContext;
} LoadState;

/* Sends the gathered range to the target's row callback and empties it. Returns nonzero when the
   load is to stop. */
static int report(LoadState* state) {
  const TgaAdapterTarget* target = state->target;
  int32_t low = state->low, high = state->high;
  /* The range is emptied before the callback is called, so a second call with no new rows reports
     nothing; loadOnce relies on this when it flushes at its end. */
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
  /* Called by the filter for each row it delivers. It works out which picture row this is, skips
     it if not wanted, converts it into the target, and then hands it to the visitor or adds it to
     the range to be reported. */
  LoadState* state = (LoadState*)userData;
  const int32_t y =
      tgaMeaningPictureRow(state->meaning, state->requestFirst, state->requestCount, rowsDelivered);
  (void)bitmap, (void)rowFlags, (void)rowCount, (void)callbackParam;
  /* A run-length load delivers every row, whatever the band. */
  if (y < state->first || y >= state->first + state->count) return FLT_SUCCESS;
  tgaMeaningConvertRow(state->meaning, row, state->target->channels,
                       state->target->pixels + (size_t)(y - state->first) * state->target->stride);
  /* Counts converted rows but not skipped ones, which finishLoad compares with the number asked
     for. */
  ++state->converted;
  /* A visitor gets the row at once from the start of the target, because the target's stride is 0
     and each row lands in the same place. The pixels are therefore good only until the next row is
     converted. */
  if (state->visit) {
    if (state->visit(state->visitContext, y, state->target->pixels) == 0) return FLT_SUCCESS;
    state->stopped = 1;
    /* The code makes the filter give up early; the outcome is read from `stopped`, so it does not
       matter what the filter returns for it. */
    return STOP_CODE;
  }
  /* Both ends are tracked because rows may arrive bottom first. After rows 9, 8 and 7 the range is
     7 to 9, and with bandRows 3 it is reported as first row 7, count 3. */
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
  /* The filter counts rows in its own way, so the band's first row is translated. The same pair
     goes into the request and into receiveRow's mapping back; if they differed, rows would land in
     the wrong place. */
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
  /* Sampled right before the call so that failedCall sees refusals made during it. */
  refusals = kernelAllocRefusals();
  result = filter.load(&request);
  /* The palette the filter stored for the bitmap is the file's as stored, not the one the file
   * means (the library's): drop it. */
  kernelForgetBitmapPalette(&bitmap);
  /* Tested before the result, since a stopped load also comes back from the filter as a failure
     and would otherwise be reported as one. */
  if (state->stopped) return TGA_ADAPTER_STOPPED;
  if (result != FLT_SUCCESS) return failedCall("load", result, refusals, error, capacity);
  /* Flushes the rows gathered since the last full band. The target can still ask to stop here,
     after the filter has finished. */
  if (report(state)) return TGA_ADAPTER_STOPPED;
  return TGA_ADAPTER_OK;
}

/* Checks a load's request and readies its state; count 0 becomes the rows to the bottom. */
static int startLoad(const TgaAdapterInfo* info,
                     int32_t first,
                     int32_t* count,
                     const TgaAdapterTarget* target,
                     LoadState* state,
                     char* error,
                     size_t capacity) {
  /* A source that was probed earlier has already passed this, but `info` may come from elsewhere,
     so the entry points are checked again before filter.load is used. */
  if (tgaAdapterReady(error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  if (info->meaning.verdict != TGA_MEANING_COMPLETE || info->probeResult != FLT_SUCCESS)
    return failWith(error, capacity, "the file holds no picture to load");
  /* Happens before the range check, so a `first` at or below the bottom edge yields a count below
     1 and is refused there. */
  if (*count == 0) *count = info->height - first;
  if (first < 0 || *count < 1 || *count > info->height - first)
    return failWith(error, capacity, "rows %d to %d are outside the picture's %d", (int)first,
                    (int)(first + *count - 1), (int)info->height);
  if (!target || !target->pixels || target->channels < 1 || target->channels > 4 ||
      target->stride < (size_t)info->width * (size_t)target->channels)
    return failWith(error, capacity, "no room for the picture");
  memset(state, 0, sizeof *state);
  state->meaning = &info->meaning;
  state->target = target;
  state->first = first;
  state->count = *count;
  /* low above high marks an empty range, and these values also make the first row's two
     comparisons in receiveRow succeed. */
  state->low = INT32_MAX;
  state->high = -1;
  return TGA_ADAPTER_OK;
}

/* A load's outcome once its filter calls are over. */
static int finishLoad(const LoadState* state, int result, char* error, size_t capacity) {
  /* A stop keeps its own result, so callers can tell it from an error, and still gets a message. */
  if (result == TGA_ADAPTER_STOPPED)
    return failWith(error, capacity, "the load was stopped"), result;
  if (result != TGA_ADAPTER_OK) return result;
  /* The filter may report success after delivering fewer rows than asked, which would leave part
     of the target unwritten. */
  if (state->converted != state->count)
    return failWith(error, capacity, "the plug-in delivered %d of %d rows", (int)state->converted,
                    (int)state->count);
  return TGA_ADAPTER_OK;
}

int tgaAdapterLoad(const TgaAdapterSource* source,
                   const TgaAdapterInfo* info,
                   int32_t first,
                   int32_t count,
                   const TgaAdapterTarget* target,
                   char* error,
                   size_t capacity) {
  /* The state lives on this stack frame and points at the caller's target and info, so nothing of
     it may be kept past the call. */
  LoadState state;
  size_t rowBytes;
  int result = startLoad(info, first, &count, target, &state, error, capacity);
  if (result != TGA_ADAPTER_OK) return result;
  /* Bands of about 64 KiB of picture: area updates often enough, calls few enough. */
  rowBytes = (size_t)info->width * (size_t)target->channels;
  /* Rows wider than 64 KiB go one at a time. With 1000 pixels of 4 channels a row takes 4000 bytes
     and a band has 16 rows, so 100 rows go as six bands of 16 and one of 4. */
  state.bandRows = rowBytes >= 65536 ? 1 : (int32_t)(65536 / rowBytes);
  if (state.bandRows > count) state.bandRows = count;
  /* A run-length file is decoded from its start whatever band is asked for, so a call for each
     band would decode it over and over. One call serves it, and receiveRow cuts the reports into
     bands. */
  if (info->meaning.runLength) {
    result = loadOnce(source, info, &state, first, count, error, capacity);
  } else {
    int32_t at;
    /* Each pass is a complete filter call with its own open file; a stop or an error ends the loop
       through `result`. */
    for (at = first; at < first + count && result == TGA_ADAPTER_OK; at += state.bandRows) {
      const int32_t rows =
          first + count - at < state.bandRows ? first + count - at : state.bandRows;
      result = loadOnce(source, info, &state, at, rows, error, capacity);
    }
  }
  return finishLoad(&state, result, error, capacity);
}

int tgaAdapterLoadRows(const TgaAdapterSource* source,
                       const TgaAdapterInfo* info,
                       int32_t first,
                       int32_t count,
                       int32_t channels,
                       TgaAdapterRowVisitor visit,
                       void* context,
                       char* error,
                       size_t capacity) {
  /* Every row is converted into the same one: a target of that row with no stride. */
  TgaAdapterTarget row;
  LoadState state;
  int result;
  memset(&row, 0, sizeof row);
  row.channels = channels;
  /* Invalid channels or width skip the allocation and leave the pointer null, which startLoad then
     refuses, as it does when malloc fails. */
  if (channels >= 1 && channels <= 4 && info->width > 0)
    row.pixels = (uint8_t*)malloc((size_t)info->width * (size_t)channels);
  row.stride = (size_t)info->width * (size_t)channels;
  result = startLoad(info, first, &count, &row, &state, error, capacity);
  if (result == TGA_ADAPTER_OK && !visit)
    result = failWith(error, capacity, "no one to hand the rows to");
  if (result == TGA_ADAPTER_OK) {
    /* Set to 0 only after startLoad, which demands a stride of at least one full row. The state
       holds a pointer to `row`, so receiveRow sees the change and writes each row to the same
       place. */
    row.stride = 0;
    state.visit = visit;
    state.visitContext = context;
    result = finishLoad(&state, loadOnce(source, info, &state, first, count, error, capacity),
                        error, capacity);
  }
  free(row.pixels);
  return result;
}

/* ---- save ---- */

int32_t tgaAdapterDefaultDepth(const TgaAdapterImage* image) {
  /* Two and four channels end in alpha, which needs the 32-bit form to be kept in full; grey or
     colour without alpha gets 24. */
  return image->channels == 2 || image->channels == 4 ? 32 : 24;
}

/* What the three save callbacks share through userData. saveInto owns it with its buffers and
   frees them after the filter returns, so the callbacks allocate and free nothing. */
typedef struct SaveSource {
  const TgaAdapterImage* image;
  int32_t depth;
  BitmapDesc bitmap;
  uint8_t* rowBuffer;
  uint8_t colorTable[COLOR_TABLE_MIN_BYTES];
  /* 8 bits: the picture's colours (0xRRGGBB) in an open-addressed table, with their indices. */
  uint32_t colorKeys[512];
  /* -1 marks an empty slot. The key cannot do that, because 0 is a real colour, black. */
  int16_t colorIndex[512];
  int32_t colors;
  int grey;          /* 8 bits, a grey picture: the grey ramp, each pixel its own index */
  /* Null unless quantize ran; fetchRow takes its presence as the sign to look pixels up by bin
     instead of by exact colour. */
  uint8_t* binEntry; /* 8 bits, quantized: the entry of each colour of 5 bits a channel */
} SaveSource;

/* Expands a pixel of 1 to 4 channels to RGBA, so the rest of the save handles one layout. Grey is
   repeated in all three colours, and missing alpha becomes 255. The default case is four channels,
   as saveInto has refused other counts. */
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
  /* Multiplying spreads similar colours apart, and the top 9 of the 32 bits give a slot from 0 to
     511. A taken slot sends the search to the next one, wrapping at the end. At most 256 colours
     are stored, so half the slots stay empty and the search ends. */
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
  /* Bytes of 0xff make each 16-bit index -1, the mark of an empty slot. */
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
      /* A colour already known keeps its first index. Indices are thus given in the order colours
         appear, row by row from the top, and alpha plays no part. */
      if (save->colorIndex[slot] >= 0) continue;
      /* Reached by the 257th different colour. The tables are then left partly filled, so saveInto
         clears the colour table before quantizing. */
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

/* A colour's bin in a histogram of 5 bits a channel. */
static uint32_t binOf(const uint8_t rgba[4]) {
  /* Drops the low three bits of each channel and packs the rest: 255, 128, 7 become 31, 16, 0 and
     bin 31 * 1024 + 16 * 32 + 0 = 32256. */
  return (uint32_t)(rgba[0] >> 3) << 10 | (uint32_t)(rgba[1] >> 3) << 5 | (uint32_t)(rgba[2] >> 3);
}

enum { BINS = 1 << 15 };

typedef struct Box {
  int lo[3], hi[3]; /* inclusive, in 5-bit units */
  uint64_t pixels;
} Box;

/* Shrinks the box to the bins it holds and counts their pixels. */
static void weighBox(Box* box, const uint64_t* count) {
  /* Starts with the ends reversed so that the first bin with pixels sets them. The tight fit
     matters to quantize: the planes at both ends of each side then hold pixels, so a cut between
     them leaves neither half empty. */
  int lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0}, r, g, b, k;
  box->pixels = 0;
  for (r = box->lo[0]; r <= box->hi[0]; ++r)
    for (g = box->lo[1]; g <= box->hi[1]; ++g)
      for (b = box->lo[2]; b <= box->hi[2]; ++b) {
        const uint64_t n = count[r << 10 | g << 5 | b];
        const int v[3] = {r, g, b};
        if (!n) continue;
        box->pixels += n;
        for (k = 0; k < 3; ++k) {
          if (v[k] < lo[k]) lo[k] = v[k];
          if (v[k] > hi[k]) hi[k] = v[k];
        }
      }
  if (box->pixels)
    for (k = 0; k < 3; ++k)
      box->lo[k] = lo[k], box->hi[k] = hi[k];
}

/* More than 256 colours at 8 bits: median cut over a histogram of 5 bits a channel. The box
 * holding the most pixels is split at its median along its longest side until there are 256
 * boxes (or none can be split); each box's colour is the mean of its pixels, and each pixel takes
 * its box's entry. 0, or -1 when the memory is not there. */
static int quantize(SaveSource* save) {
  const TgaAdapterImage* image = save->image;
  PaletteEntry* entries = (PaletteEntry*)(save->colorTable + COLOR_TABLE_ENTRIES_OFFSET);
  uint64_t* count = (uint64_t*)calloc(BINS, sizeof *count);
  uint64_t* sum = (uint64_t*)calloc((size_t)BINS * 3, sizeof *sum);
  Box boxes[256];
  size_t used = 1, e;
  int32_t x, y;
  /* Owned by `save` and freed by saveInto on success and on failure alike, which is why the exit
     below frees just the two histograms. */
  save->binEntry = (uint8_t*)calloc(BINS, 1);
  if (!count || !sum || !save->binEntry) {
    free(count), free(sum);
    return -1;
  }
  for (y = 0; y < image->height; ++y)
    for (x = 0; x < image->width; ++x) {
      uint8_t rgba[4];
      uint32_t bin;
      pixelAt(image,
              image->pixels + (size_t)y * image->stride + (size_t)x * (size_t)image->channels,
              rgba);
      bin = binOf(rgba);
      ++count[bin];
      /* The full 8-bit values are summed, so the colour of a box is averaged from the real pixels
         and not from the 5-bit units. */
      sum[bin * 3] += rgba[0], sum[bin * 3 + 1] += rgba[1], sum[bin * 3 + 2] += rgba[2];
    }
  boxes[0].lo[0] = boxes[0].lo[1] = boxes[0].lo[2] = 0;
  boxes[0].hi[0] = boxes[0].hi[1] = boxes[0].hi[2] = 31;
  weighBox(&boxes[0], count);
  while (used < 256) {
    uint64_t plane[32], below;
    /* `used` is no valid box index here, so it stands for "none found yet" until a box that can be
       split turns up. */
    size_t pick = used, i;
    int axis = 0, k, r, g, b, cut;
    Box box, low, high;
    for (i = 0; i < used; ++i) {
      const Box* c = &boxes[i];
      /* A box of a single bin cannot be divided further, however many pixels it holds. */
      const int splittable = c->lo[0] < c->hi[0] || c->lo[1] < c->hi[1] || c->lo[2] < c->hi[2];
      if (splittable && (pick == used || c->pixels > boxes[pick].pixels)) pick = i;
    }
    if (pick == used) break;
    box = boxes[pick];
    /* On a tie the earlier channel keeps the axis, red before green before blue. */
    for (k = 1; k < 3; ++k)
      if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis]) axis = k;
    /* The pixels in each plane along the axis, to cut where half of them lie below. */
    memset(plane, 0, sizeof plane);
    for (r = box.lo[0]; r <= box.hi[0]; ++r)
      for (g = box.lo[1]; g <= box.hi[1]; ++g)
        for (b = box.lo[2]; b <= box.hi[2]; ++b) {
          const int v[3] = {r, g, b};
          plane[v[axis]] += count[r << 10 | g << 5 | b];
        }
    cut = box.lo[axis];
    below = plane[cut];
    /* Leaves at least the last plane for the upper half. With planes of 10, 30, 25 and 35 pixels,
       the sum goes 10, 40, 65 and stops in the third plane, since 65 * 2 is not below 100; the
       lower box gets 65 pixels and the upper 35. */
    while (cut + 1 < box.hi[axis] && below * 2 < box.pixels)
      below += plane[++cut];
    low = box, high = box;
    low.hi[axis] = cut;
    high.lo[axis] = cut + 1;
    weighBox(&low, count);
    weighBox(&high, count);
    /* The lower half takes the place of the box that was split and the upper goes at the end, so
       boxes 0 to used-1 stay filled without gaps. */
    boxes[pick] = low;
    boxes[used++] = high;
  }
  for (e = 0; e < used; ++e) {
    const Box* box = &boxes[e];
    uint64_t total[3] = {0, 0, 0}, n;
    int r, g, b;
    for (r = box->lo[0]; r <= box->hi[0]; ++r)
      for (g = box->lo[1]; g <= box->hi[1]; ++g)
        for (b = box->lo[2]; b <= box->hi[2]; ++b) {
          const int bin = r << 10 | g << 5 | b;
          /* The boxes do not overlap, and a bin with pixels lies in one of them, so each pixel of
             the picture finds its entry here. */
          save->binEntry[bin] = (uint8_t)e;
          total[0] += sum[bin * 3], total[1] += sum[bin * 3 + 1], total[2] += sum[bin * 3 + 2];
        }
    /* Avoids a division by zero for a box without pixels. */
    n = box->pixels ? box->pixels : 1;
    /* Adding half of n rounds to the nearest value: a total of 383 over 2 pixels gives 192, not
       191. */
    entries[e].red = (uint8_t)((total[0] + n / 2) / n);
    entries[e].green = (uint8_t)((total[1] + n / 2) / n);
    entries[e].blue = (uint8_t)((total[2] + n / 2) / n);
  }
  free(count);
  free(sum);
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
  /* The rows were laid out for one depth, and rowBuffer and colorTable match it. Going on with
     another would misread them, so the save is refused. */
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
  /* Fills the shared row buffer with one picture row in the file's pixel layout. It reads the
     SaveSource without changing it, so a row can be fetched in any order. */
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
        if (save->grey)
          rowBuffer[x] = rgba[0];
        else if (save->binEntry)
          rowBuffer[x] = save->binEntry[binOf(rgba)];
        else
          rowBuffer[x] = (uint8_t)save->colorIndex[colorSlot(save, key)];
        break;
      }
      case 16: {
        /* Five bits for each colour, with alpha in the top bit when it is at least 128. The pixel
           255, 128, 0, 200 becomes 0xFE00, stored low byte first as 00 FE. */
        const uint32_t v = (uint32_t)(rgba[0] >> 3) << 10 | (uint32_t)(rgba[1] >> 3) << 5 |
                           (uint32_t)(rgba[2] >> 3) | (rgba[3] >= 128 ? 0x8000u : 0u);
        rowBuffer[2 * x] = (uint8_t)v;
        rowBuffer[2 * x + 1] = (uint8_t)(v >> 8);
        break;
      }
      default: {
        /* TGA stores colours as blue, green, red, and at 32 bits alpha after them. */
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
  /* Looks for a pixel that is not fully opaque and stops at the first. An alpha channel of 255
     throughout counts as no alpha. */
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
                    const TgaAdapterSaveOptions* options,
                    char* error,
                    size_t capacity) {
  /* The path is what the filter writes to, and the descriptor must refer to that same file,
     because the alpha mark below is read and written through it. */
  SaveSource* save;
  FltSaveRequest request;
  uint32_t refusals, closeErrors;
  int32_t result, depth = options->depth;
  if (tgaAdapterReady(error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  /* A picture of no rows or columns makes a file of none. */
  if (!image || !image->pixels || image->channels < 1 || image->channels > 4 || image->width < 0 ||
      image->height < 0 || image->stride < (size_t)image->width * (size_t)image->channels)
    return failWith(error, capacity, "no picture to save");
  /* Width and height are 16-bit fields in a TGA header. */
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
  /* Four bytes a pixel is enough for the deepest format, and the extra 4 keep the size above zero
     for a picture with no columns, where malloc might return NULL. */
  save->rowBuffer = (uint8_t*)malloc((size_t)image->width * 4 + 4);
  if (!save->rowBuffer) {
    free(save);
    return failWith(error, capacity, "out of memory");
  }
  /* With one or two channels the grey value is its own index into a ramp of 256 greys, so no
     colours need counting and the 256-colour refusal cannot arise. */
  if (depth == 8 && image->channels <= 2) {
    PaletteEntry* entries = (PaletteEntry*)(save->colorTable + COLOR_TABLE_ENTRIES_OFFSET);
    int i;
    for (i = 0; i < 256; ++i)
      entries[i].red = entries[i].green = entries[i].blue = (uint8_t)i;
    save->grey = 1;
  } else if (depth == 8 && collectColors(save) != 0) {
    int failed = 0;
    if (options->quantize) {
      /* Removes the entries collectColors stored before it gave up, so that none of them survives
         beyond the boxes quantize makes. */
      memset(save->colorTable, 0, sizeof save->colorTable);
      failed = quantize(save) != 0;
    }
    if (!options->quantize || failed) {
      free(save->binEntry);
      free(save->rowBuffer);
      free(save);
      return failed ? failWith(error, capacity, "out of memory")
                    : failWith(error, capacity,
                               "the picture has more than 256 colours: an 8-bit save takes at "
                               "most 256");
    }
  }
  save->bitmap.width = image->width;
  save->bitmap.height = image->height;
  save->bitmap.bitsPerPixel = depth;
  /* Tells the filter that row 0 is the top one, which matches how fetchRow reads the image. */
  save->bitmap.viewPerspective = VIEW_TOP_FIRST;
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &save->bitmap;
  request.bitsPerPixel = depth;
  request.format = options->rle ? FORMAT_TGA_RLE : FORMAT_TGA;
  request.userData = save;
  request.prepareCallback = prepareRows;
  request.fetchRowCallback = fetchRow;
  request.releaseCallback = releaseRows;
  refusals = kernelAllocRefusals();
  /* Sampled before the save and compared after it, because a write error that appears at close
     does not show in the filter's result. */
  closeErrors = kernelCloseWriteErrors();
  result = filter.save(&request);
  free(save->binEntry);
  free(save->rowBuffer);
  free(save);
  if (result != FLT_SUCCESS) return failedCall("save", result, refusals, error, capacity);
  if (kernelCloseWriteErrors() != closeErrors)
    return failWith(error, capacity,
                    "save failed: the file could not be written in full (the disk may be full)");
  /* The filter declares no attribute bits at 16 bits, so readers would take bit 15 for nothing:
   * a picture with alpha declares the one bit it has, unless the file is to be as tgahost's. */
  if (depth == 16 && !options->plainSixteen && imageHasAlpha(image)) {
    /* Byte 17 of the header is the image descriptor; its low four bits count the attribute bits
       and the upper ones hold the origin. A descriptor of 0x20 becomes 0x21, so the origin is
       kept. */
    uint8_t descriptor;
    if (pread(fd, &descriptor, 1, 17) != 1 ||
        (descriptor = (uint8_t)((descriptor & 0xf0u) | 1u), pwrite(fd, &descriptor, 1, 17) != 1))
      return failCause(errno, error, capacity, "save failed: cannot mark the alpha bit: %s",
                       strerror(errno));
  }
  return TGA_ADAPTER_OK;
}

static TgaAdapterSaveOptions plainOptions(int32_t depth, int rle) {
  TgaAdapterSaveOptions options;
  /* Zeroing leaves the options not set here, such as quantize and plainSixteen, switched off. */
  memset(&options, 0, sizeof options);
  options.depth = depth;
  options.rle = rle;
  return options;
}

int tgaAdapterSaveToWith(const TgaAdapterImage* image,
                         const TgaAdapterSaveOptions* options,
                         int (*write)(void* context, const void* bytes, size_t size),
                         void* context,
                         char* error,
                         size_t capacity) {
  /* The filter writes a complete file in memory first, and its bytes go to `write` in chunks of up
     to 64 KiB afterwards. A save the filter refuses therefore sends nothing, while a failing
     callback may already have taken some chunks. */
  TgaAdapterSource memory;
  uint8_t buffer[65536];
  off_t at = 0;
  int result;
  clearSource(&memory);
  if (makeMemoryFile(&memory, error, capacity) != TGA_ADAPTER_OK) return TGA_ADAPTER_ERROR;
  result = saveInto(memory.path, memory.ownedFd, image, options, error, capacity);
  while (result == TGA_ADAPTER_OK) {
    /* Reads at an explicit offset, so it does not depend on the descriptor's own position. */
    const ssize_t n = pread(memory.ownedFd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = failCause(errno, error, capacity, "save failed: %s", strerror(errno));
    if (n <= 0) break;
    /* A nonzero return ends the loop, and the errno the callback leaves is passed on as the cause. */
    if (write(context, buffer, (size_t)n) != 0)
      result =
          failCause(errno, error, capacity, "save failed: the picture could not be written out");
    at += n;
  }
  tgaAdapterSourceClose(&memory);
  return result;
}

int tgaAdapterSaveTo(const TgaAdapterImage* image,
                     int32_t depth,
                     int rle,
                     int (*write)(void* context, const void* bytes, size_t size),
                     void* context,
                     char* error,
                     size_t capacity) {
  const TgaAdapterSaveOptions options = plainOptions(depth, rle);
  return tgaAdapterSaveToWith(image, &options, write, context, error, capacity);
}

/* Atomic, so that threads saving at the same time get different numbers for their temporary names. */
static _Atomic unsigned freshCounter;

static int writeToFd(void* context, const void* bytes, size_t size) {
  return writeAll(*(const int*)context, bytes, size);
}

/* A file of several links, rewritten in place from the complete new file: its space reserved
 * first, under an exclusive lock, and cut to the new length. */
typedef struct InPlace {
  int fd;
  off_t written;
  int cause;
} InPlace;

static int writeInPlace(void* context, const void* bytes, size_t size) {
  InPlace* place = (InPlace*)context;
  /* A short write counts as a failure. The cause is kept in the struct, with EIO in place of a
     zero errno, so the caller does not report an error without a reason. */
  if (pwrite(place->fd, bytes, size, place->written) != (ssize_t)size) {
    place->cause = errno ? errno : EIO;
    return -1;
  }
  place->written += (off_t)size;
  return 0;
}

/* The file a path names once symbolic links are followed (the link stays: its target is what is
 * written), even when the last one points at nothing yet. */
static void finalTarget(const char* path, char* target, size_t capacity) {
  struct stat st;
  int hops;
  snprintf(target, capacity, "%s", path);
  /* The limit on hops ends the walk when links point at each other in a circle. */
  for (hops = 0; hops < 40 && lstat(target, &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
    char next[PATH_MAX];
    const ssize_t n = readlink(target, next, sizeof next - 1);
    char* slash;
    if (n <= 0) break;
    next[n] = '\0';
    slash = strrchr(target, '/');
    /* A relative link counts from the folder that holds it: if /a/b points to c, the next name is
       /a/c. With no slash in the current name, that folder is the working directory and the link's
       text serves as it is. */
    if (next[0] == '/' || !slash) {
      snprintf(target, capacity, "%s", next);
    } else {
      char joined[2 * PATH_MAX + 2];
      snprintf(joined, sizeof joined, "%.*s/%s", (int)(slash - target), target, next);
      snprintf(target, capacity, "%s", joined);
    }
  }
}

static int savePlainFile(const char* path,
                         const TgaAdapterImage* image,
                         const TgaAdapterSaveOptions* options,
                         char* error,
                         size_t capacity) {
  /* Chooses between three ways to write: straight through for a FIFO or device, in place for a
     file with several links, and otherwise a fresh file renamed over the target. A rename would
     put a plain file where the device was, or part the name from its other links. */
  char target[PATH_MAX], fresh[PATH_MAX + 64];
  const char* slash;
  struct stat st;
  int existing, fd, result, attempt;
  if (strlen(path) >= sizeof target) return failWith(error, capacity, "the file name is too long");
  finalTarget(path, target, sizeof target);
  /* Fails for a dangling link as well; its target is then created as a new file. */
  existing = stat(target, &st) == 0;
  if (existing && S_ISDIR(st.st_mode)) return failWith(error, capacity, "is a folder");
  if (existing && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
    /* A FIFO or a device is written straight through; a file of several links in place. */
    const int regular = S_ISREG(st.st_mode);
    fd = open(target, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      const int cause = errno;
      return failCause(cause, error, capacity, "cannot open for writing: %s", strerror(cause));
    }
    if (!regular) {
      result = tgaAdapterSaveToWith(image, options, writeToFd, &fd, error, capacity);
    } else {
      /* The whole file is made in memory first, so a refused save leaves this one as it was. */
      TgaAdapterSource memory;
      clearSource(&memory);
      result = makeMemoryFile(&memory, error, capacity);
      if (result == TGA_ADAPTER_OK)
        result = saveInto(memory.path, memory.ownedFd, image, options, error, capacity);
      if (result == TGA_ADAPTER_OK) {
        const off_t size = lseek(memory.ownedFd, 0, SEEK_END);
        InPlace place = {fd, 0, 0};
        int reserved;
        flock(fd, LOCK_EX);
        /* The space is reserved before the first byte is overwritten, so a full disk is found
           while the old contents are still there. posix_fallocate refuses a length of 0, hence the
           test, and returns its error instead of setting errno. */
        reserved = size > 0 ? posix_fallocate(fd, 0, size) : 0;
        if (reserved != 0) {
          result = failCause(reserved, error, capacity, "save failed: cannot reserve the space: %s",
                             strerror(reserved));
        } else {
          uint8_t buffer[65536];
          off_t at = 0;
          while (result == TGA_ADAPTER_OK && at < size) {
            const ssize_t n = pread(memory.ownedFd, buffer, sizeof buffer, at);
            if (n <= 0 || writeInPlace(&place, buffer, (size_t)n) != 0)
              result = failCause(place.cause ? place.cause : errno, error, capacity,
                                 "save failed: cannot write: %s",
                                 strerror(place.cause ? place.cause : errno));
            else
              at += n;
          }
          /* Cutting comes last: a longer old file would otherwise keep its tail after the new
             picture. */
          if (result == TGA_ADAPTER_OK && ftruncate(fd, size) != 0)
            result = failCause(errno, error, capacity, "save failed: %s", strerror(errno));
        }
      }
      tgaAdapterSourceClose(&memory);
    }
    /* close can report a write error that was put off until now. An earlier failure keeps its own
       message. */
    if (close(fd) != 0 && result == TGA_ADAPTER_OK)
      result = failCause(errno, error, capacity, "save failed: %s", strerror(errno));
    return result;
  }
  /* A fresh file beside the target, which takes the target's name once complete; made 0666
   * under the umask, as a new file is, or with the old file's bits and owner. */
  slash = strrchr(target, '/');
  fd = -1;
  for (attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    /* For pics/a.tga, process 123 and counter 1 the name is pics/.a.tga.tmp-123-1. Staying in the
       target's folder keeps both on one file system, which rename needs. */
    snprintf(fresh, sizeof fresh, "%.*s.%s.tmp-%ld-%u", slash ? (int)(slash - target + 1) : 0,
             target, slash ? slash + 1 : target, (long)getpid(), ++freshCounter);
    fd = open(fresh, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    /* With O_EXCL an existing file is not reused. A taken name leads to another try with the next
       number, while other errors end the loop at once. */
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int cause = errno;
    return failCause(cause, error, capacity, "cannot create a file in %.*s: %s",
                     slash ? (int)(slash == target ? 1 : slash - target) : 1, slash ? target : ".",
                     strerror(cause));
  }
  if (existing) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      /* Not this process's to give away: the file stays its own, with the same bits. */
    }
  }
  result = saveInto(fresh, fd, image, options, error, capacity);
  if (result == TGA_ADAPTER_OK) {
    /* The old mode is applied after the save, as a read-only one could keep the filter from
       opening the file by name. fsync comes before rename, so the target's name does not pass to
       data that has not reached the disk. */
    if ((existing && fchmod(fd, st.st_mode & 07777) != 0) || fsync(fd) != 0 ||
        rename(fresh, target) != 0)
      result = failCause(errno, error, capacity, "save failed: cannot replace %s: %s", target,
                         strerror(errno));
  }
  close(fd);
  /* Until the rename succeeds the target still has its old contents, so removing the fresh file
     undoes the save. */
  if (result != TGA_ADAPTER_OK) unlink(fresh);
  return result;
}

int tgaAdapterSavePathWith(const char* path,
                           const TgaAdapterImage* image,
                           const TgaAdapterSaveOptions* options,
                           char* error,
                           size_t capacity) {
  /* Checks just the name; the image and the depth are checked in saveInto, before the filter is
     called. */
  if (!path || !*path) return failWith(error, capacity, "no file name");
  return savePlainFile(path, image, options, error, capacity);
}

int tgaAdapterSavePath(const char* path,
                       const TgaAdapterImage* image,
                       int32_t depth,
                       int rle,
                       char* error,
                       size_t capacity) {
  const TgaAdapterSaveOptions options = plainOptions(depth, rle);
  return tgaAdapterSavePathWith(path, image, &options, error, capacity);
}
