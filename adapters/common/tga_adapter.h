/* What every adapter (gdk-pixbuf loader, Qt plug-in, Python module) needs to put the TGA filter
 * behind another image stack: find the plug-in relative to the adapter and load it through the
 * reference kernel; name a file, a descriptor or bytes in memory so the filter can open it by
 * name; probe it; load its picture as meant, band by band, straight into the host's own picture
 * memory; save a host's 8-bit picture at a depth and compression.
 *
 * The picture comes from the meaning library's conversion of the rows the filter delivers, the
 * same calls tgahost makes, so every adapter shows the pixels `tgahost decode --rgba` writes. No
 * decoding happens here.
 *
 * Errors are returned as a negative result with a sentence in the caller's buffer, worded as
 * tgahost words them ("probe failed: not a TGA file this filter accepts (-9)", "declares 10 x 10
 * (100 pixels) but holds 12 bytes of pixel data (400 needed)"). When the cause is the system's
 * (a file that cannot be opened or read), errno holds it on return, as open() would give it, so a
 * host can raise its own kind of error; otherwise errno is 0. Nothing here aborts, exits or
 * prints.
 *
 * Memory: a load holds nothing beyond the caller's picture (the filter's own row buffer aside).
 * Bytes in memory become an in-memory file (a memfd; where there is none, an unlinked file in
 * $TMPDIR) that the filter opens as /proc/self/fd/N: the reference kernel serves files by name
 * only.
 *
 * Thread-safe: the plug-in is loaded once per process; every other call works on its own
 * records. C11; callable from C++. */
#ifndef TGA_ADAPTER_H
#define TGA_ADAPTER_H

#include <stddef.h>
#include <stdint.h>

#include <tga_filter/flt_records.h>
#include <tga_filter/tga_meaning.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results: 0 success, negative failure with the reason in `error`. */
enum { TGA_ADAPTER_OK = 0, TGA_ADAPTER_ERROR = -1, TGA_ADAPTER_STOPPED = -2 };

/* The length an error buffer needs for any message here. */
#define TGA_ADAPTER_ERROR_CAPACITY 512

/* tgahost's limit on the pixels a file may declare for a picture to be made of it. */
#define TGA_ADAPTER_DEFAULT_MAX_PIXELS 178956970u

/* The most read from a stream (a pipe, a FIFO, a character device) into memory: 1 GiB, as
 * tgahost reads standard input. */
#define TGA_ADAPTER_STREAM_LIMIT ((size_t)1 << 30)

/* Loads the plug-in, once per process: from $TGA_FILTER_PLUGIN when set, else libtga.so beside
 * the adapter (a build tree), else tga_filter/libtga.so in the adapter's folder or one of its
 * parents up to six levels (an installation: lib/tga_filter/ beside lib/<triplet>/gdk-pixbuf-2.0/
 * 2.10.0/loaders/, lib/python3/dist-packages/tga_filter/, ...). Every later call returns the
 * first one's outcome; tgaAdapterPluginPath then names the plug-in loaded (empty before). */
int tgaAdapterReady(char* error, size_t capacity);
const char* tgaAdapterPluginPath(void);

/* A file the filter can open by name. */
typedef struct TgaAdapterSource {
  char path[4096]; /* what the filter and the meaning library open */
  int ownedFd;     /* the in-memory copy this source made, or -1 */
  int unlinkPath;  /* the copy is a named file in $TMPDIR, removed on close */
} TgaAdapterSource;

/* A file by path: a regular file is used as it is (a missing one is left for the probe to say);
 * anything that cannot be seeked (a FIFO, a character device) is read to its end into an
 * in-memory file, as tgahost reads one; a folder is refused. */
int tgaAdapterSourcePath(TgaAdapterSource* source, const char* path, char* error, size_t capacity);
/* Bytes the caller holds: copied into an in-memory file (the caller's buffer may go at once). */
int tgaAdapterSourceBytes(TgaAdapterSource* source,
                          const void* bytes,
                          size_t size,
                          char* error,
                          size_t capacity);
/* An open descriptor: a regular file is opened again by name (/proc/self/fd/N), from its start,
 * without reading it here; anything else (a pipe) is read to its end into an in-memory file, up
 * to TGA_ADAPTER_STREAM_LIMIT bytes. */
int tgaAdapterSourceFd(TgaAdapterSource* source, int fd, char* error, size_t capacity);
/* Closes what the source made; safe on a cleared or failed source. */
void tgaAdapterSourceClose(TgaAdapterSource* source);

/* What a file is: the probe's record and the file's meaning. */
typedef struct TgaAdapterInfo {
  int32_t probeResult; /* fltInfo's result */
  FileInfoRecord probe;
  TgaMeaning meaning;
  int32_t width, height;
  int32_t channels; /* the picture's own: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA */
  int hasAlpha;
  int examined; /* the probe ran and the meaning was read: a failure is the file's refusal */
} TgaAdapterInfo;

/* Probes the file and reads its meaning. 0 when it holds a picture the adapters show (the probe
 * accepts it and the verdict is complete); otherwise an error, with `info` filled as far as it
 * went (a truncated file's size is known, say). */
int tgaAdapterProbe(const TgaAdapterSource* source,
                    TgaAdapterInfo* info,
                    char* error,
                    size_t capacity);

/* The same, refusing as well a file that declares more than maxPixels pixels (UINT64_MAX: no
 * limit; TGA_ADAPTER_DEFAULT_MAX_PIXELS is tgahost's), before anyone allocates for it. */
int tgaAdapterProbeWithin(const TgaAdapterSource* source,
                          uint64_t maxPixels,
                          TgaAdapterInfo* info,
                          char* error,
                          size_t capacity);

/* Why an examined file has no picture to load, in tgahost's words, as the probe gives it: the
 * probe's refusal, the verdict's, a truncated file worded by what its length alone shows, or more
 * pixels than maxPixels (UINT64_MAX: no limit). 0 with an empty text when it has a picture (a
 * picture of no rows or columns included). */
int tgaAdapterRefusal(const TgaAdapterInfo* info, uint64_t maxPixels, char* error, size_t capacity);

/* Where a load puts the picture: height rows of stride bytes, top row first, each row width x
 * channels 8-bit channels (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA, in that order; colour becomes
 * grey by its luma, missing alpha is 255). `rows`, when set, is told after each band of picture
 * rows is in place (first counted from the top); a non-zero return stops the load with
 * TGA_ADAPTER_STOPPED. */
typedef struct TgaAdapterTarget {
  uint8_t* pixels;
  size_t stride;
  int32_t channels;
  int (*rows)(void* context, int32_t first, int32_t count);
  void* context;
} TgaAdapterTarget;

/* Loads picture rows first .. first+count-1 (count 0: to the bottom) of a probed file into the
 * target, whose row 0 is picture row `first`. Uncompressed files are read one band at a time, top
 * band first; run-length files, which the filter always delivers whole, in one pass, bands being
 * reported in the file's row order. */
int tgaAdapterLoad(const TgaAdapterSource* source,
                   const TgaAdapterInfo* info,
                   int32_t first,
                   int32_t count,
                   const TgaAdapterTarget* target,
                   char* error,
                   size_t capacity);

/* Where a row-visiting load hands each row: picture row y (counted from the top), width x
 * channels 8-bit channels, valid during the call; a non-zero return stops the load with
 * TGA_ADAPTER_STOPPED. */
typedef int (*TgaAdapterRowVisitor)(void* context, int32_t y, const uint8_t* row);

/* Loads picture rows first .. first+count-1 (count 0: to the bottom) of a probed file, `channels`
 * as a target's, in one pass in the file's own row order (bottom row first for a file stored so),
 * handing each converted row to visit: holds one row, for a host that reduces the picture as it
 * comes (a scaled read) and never holds it whole. */
int tgaAdapterLoadRows(const TgaAdapterSource* source,
                       const TgaAdapterInfo* info,
                       int32_t first,
                       int32_t count,
                       int32_t channels,
                       TgaAdapterRowVisitor visit,
                       void* context,
                       char* error,
                       size_t capacity);

/* A host's picture to save: top row first, 8-bit channels (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA). */
typedef struct TgaAdapterImage {
  int32_t width, height, channels;
  const uint8_t* pixels;
  size_t stride;
} TgaAdapterImage;

/* The depth a save takes when none is asked: 32 with alpha, 24 without. */
int32_t tgaAdapterDefaultDepth(const TgaAdapterImage* image);

/* Saves the picture at depth 8 (colour-mapped: a grey picture the grey ramp, any other its own
 * colours, at most 256; alpha is dropped), 16 (5 bits a channel, bit 15 set where alpha is 128 or
 * more, declared as one attribute bit when the picture has alpha), 24 (alpha dropped) or 32;
 * run-length when rle. What the path names is kept, and never left half written: a new file or a
 * regular file of one link is made beside it under a fresh name (with the old file's permission
 * bits, and owner where this process may give it) and takes its name only once complete, so a
 * failure leaves an existing file as it was; a symbolic link is followed and its target saved so;
 * a file of several hard links is rewritten in place, under a lock, once the new file is complete
 * in memory, so every link sees it; a FIFO or a device is written straight through. */
int tgaAdapterSavePath(const char* path,
                       const TgaAdapterImage* image,
                       int32_t depth,
                       int rle,
                       char* error,
                       size_t capacity);

/* How a save goes beyond its depth and compression. */
typedef struct TgaAdapterSaveOptions {
  int32_t depth; /* 8, 16, 24 or 32; 0: tgaAdapterDefaultDepth */
  int rle;
  /* 8 bits, a picture of more than 256 colours: 256 chosen by median cut, not a refusal. */
  int quantize;
  /* 16 bits: no attribute bit declared, as tgahost writes them (bit 15 is still set where alpha
   * is 128 or more). */
  int plainSixteen;
} TgaAdapterSaveOptions;

/* tgaAdapterSavePath and tgaAdapterSaveTo with options. */
int tgaAdapterSavePathWith(const char* path,
                           const TgaAdapterImage* image,
                           const TgaAdapterSaveOptions* options,
                           char* error,
                           size_t capacity);
int tgaAdapterSaveToWith(const TgaAdapterImage* image,
                         const TgaAdapterSaveOptions* options,
                         int (*write)(void* context, const void* bytes, size_t size),
                         void* context,
                         char* error,
                         size_t capacity);

/* The same into the caller's writer (a stream, a callback): the file is made in memory and
 * handed over in pieces once complete; write returns 0 on success, non-zero stops. */
int tgaAdapterSaveTo(const TgaAdapterImage* image,
                     int32_t depth,
                     int rle,
                     int (*write)(void* context, const void* bytes, size_t size),
                     void* context,
                     char* error,
                     size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TGA_ADAPTER_H */
