/* The adapters' shared helper on its own, over a folder of TGA files: bands of the picture are
 * the whole picture's rows, bytes in memory and a descriptor give what the path gives, the row
 * reports cover the band, a report that says stop stops, a row-visiting load hands over every
 * row in order; and saving: every depth read back, an existing file replaced only by a complete
 * save, nothing left beside it.
 *
 *   adapter_check [FOLDER]      (default and override: $TGA_CORPUS_DIR)
 *
 * Saves go to a fresh folder in /tmp, removed at the end. One line for each failure and a
 * summary; exit 1 on failure, 77 without a folder. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tga_filter/kernel_control.h>

#include "check_failures.h"
#include "tga_adapter.h"

typedef struct Rows {
  int32_t height;
  unsigned char* seen; /* one flag a picture row */
  int outside;
  int stopAfter; /* stop at the n-th report (0: never) */
  int reports;
} Rows;

static int onRows(void* context, int32_t first, int32_t count) {
  Rows* r = (Rows*)context;
  int32_t y;
  if (first < 0 || count < 1 || first + count > r->height) r->outside = 1;
  for (y = first; y < first + count && y >= 0 && y < r->height; ++y)
    r->seen[y] = 1;
  return r->stopAfter > 0 && ++r->reports >= r->stopAfter;
}

/* What a row-visiting load handed over: each row against the whole picture's, in one direction. */
typedef struct Visits {
  const uint8_t* whole;
  size_t rowBytes;
  int32_t height, last, visited, stopAfter;
  int step;   /* +1 top row first, -1 bottom row first, 0 not yet known */
  int broken; /* a row out of order, outside the picture, or not the whole picture's */
} Visits;

static int onVisit(void* context, int32_t y, const uint8_t* row) {
  Visits* v = (Visits*)context;
  const int step = v->visited == 0 ? 0 : y > v->last ? 1 : -1;
  if (y < 0 || y >= v->height || (v->visited > 0 && y != v->last + step) ||
      (v->step != 0 && step != v->step) ||
      memcmp(row, v->whole + (size_t)y * v->rowBytes, v->rowBytes) != 0)
    v->broken = 1;
  if (v->visited > 0) v->step = step;
  v->last = y;
  ++v->visited;
  return v->stopAfter > 0 && v->visited >= v->stopAfter;
}

/* Loads rows first .. first+count-1 as RGBA; NULL with the reason printed on failure. */
static uint8_t* loadBand(const char* name,
                         const TgaAdapterSource* source,
                         const TgaAdapterInfo* info,
                         int32_t first,
                         int32_t count,
                         Rows* rows) {
  char error[TGA_ADAPTER_ERROR_CAPACITY];
  const size_t stride = (size_t)info->width * 4;
  const int32_t n = count ? count : info->height - first; /* 0: to the bottom */
  uint8_t* pixels = (uint8_t*)malloc(stride * (size_t)n);
  TgaAdapterTarget target = {pixels, stride, 4, rows ? onRows : NULL, rows};
  if (pixels && tgaAdapterLoad(source, info, first, count, &target, error, sizeof error) == 0)
    return pixels;
  fail(name, "rows %d+%d: %s", (int)first, (int)count, pixels ? error : "out of memory");
  free(pixels);
  return NULL;
}

static void checkFile(const char* path, const char* name, int* loaded) {
  char error[TGA_ADAPTER_ERROR_CAPACITY];
  TgaAdapterSource source, bytesSource, fdSource;
  TgaAdapterInfo info, bytesInfo;
  uint8_t *whole, *bytes = NULL;
  Rows rows;
  long size = 0;
  FILE* f;
  int fd, i;
  if (tgaAdapterSourcePath(&source, path, error, sizeof error) != 0 ||
      tgaAdapterProbe(&source, &info, error, sizeof error) != 0)
    return; /* refused: the adapters' own checks compare refusals with tgahost */
  ++*loaded;
  rows.height = info.height;
  rows.seen = (unsigned char*)calloc((size_t)info.height, 1);
  rows.outside = rows.stopAfter = rows.reports = 0;
  whole = loadBand(name, &source, &info, 0, 0, &rows);
  if (!whole) {
    free(rows.seen);
    return;
  }
  for (i = 0; i < info.height; ++i)
    if (!rows.seen[i] || rows.outside) {
      fail(name, "row %d not reported%s", i, rows.outside ? " (a report outside the picture)" : "");
      break;
    }
  /* Bands: the top row, the bottom row, one from the middle, the middle third. */
  {
    const int32_t h = info.height;
    const int32_t bands[][2] = {{0, 1}, {h - 1, 1}, {h / 2, 1}, {h / 3, h / 3 > 0 ? h / 3 : 1}};
    for (i = 0; i < 4; ++i) {
      const size_t stride = (size_t)info.width * 4;
      uint8_t* band = loadBand(name, &source, &info, bands[i][0], bands[i][1], NULL);
      if (band && memcmp(band, whole + stride * (size_t)bands[i][0], stride * (size_t)bands[i][1]))
        fail(name, "rows %d+%d differ from the whole picture's", (int)bands[i][0],
             (int)bands[i][1]);
      free(band);
    }
  }
  /* The same file as bytes in memory and as a descriptor. */
  f = fopen(path, "rb");
  if (f && fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0 &&
      (bytes = (uint8_t*)malloc((size_t)size)) != NULL &&
      fread(bytes, 1, (size_t)size, f) == (size_t)size) {
    if (tgaAdapterSourceBytes(&bytesSource, bytes, (size_t)size, error, sizeof error) != 0 ||
        tgaAdapterProbe(&bytesSource, &bytesInfo, error, sizeof error) != 0) {
      fail(name, "from memory: %s", error);
    } else {
      uint8_t* fromBytes;
      memset(bytes, 0, (size_t)size); /* the copy must not need the caller's buffer */
      fromBytes = loadBand(name, &bytesSource, &bytesInfo, 0, 0, NULL);
      if (fromBytes && memcmp(fromBytes, whole, (size_t)info.width * 4 * (size_t)info.height))
        fail(name, "from memory: not the file's picture");
      free(fromBytes);
    }
    tgaAdapterSourceClose(&bytesSource);
  }
  if (f) fclose(f);
  free(bytes);
  fd = open(path, O_RDONLY);
  if (fd >= 0 && lseek(fd, 5, SEEK_SET) == 5) { /* read from its start whatever the position */
    if (tgaAdapterSourceFd(&fdSource, fd, error, sizeof error) != 0 ||
        tgaAdapterProbe(&fdSource, &bytesInfo, error, sizeof error) != 0) {
      fail(name, "from a descriptor: %s", error);
    } else {
      uint8_t* fromFd = loadBand(name, &fdSource, &bytesInfo, 0, 0, NULL);
      if (fromFd && memcmp(fromFd, whole, (size_t)info.width * 4 * (size_t)info.height))
        fail(name, "from a descriptor: not the file's picture");
      free(fromFd);
    }
    tgaAdapterSourceClose(&fdSource);
  }
  if (fd >= 0) close(fd);
  /* Row by row: every row once, the whole picture's, from one end to the other; a visit that
   * says stop stops the load. */
  {
    Visits v;
    memset(&v, 0, sizeof v);
    v.whole = whole;
    v.rowBytes = (size_t)info.width * 4;
    v.height = info.height;
    if (tgaAdapterLoadRows(&source, &info, 0, 0, 4, onVisit, &v, error, sizeof error) != 0)
      fail(name, "row by row: %s", error);
    else if (v.broken || v.visited != info.height)
      fail(name, "row by row: %d rows handed over, %s", (int)v.visited,
           v.broken ? "not the picture's rows in order" : "not every row");
    memset(&v, 0, sizeof v);
    v.whole = whole;
    v.rowBytes = (size_t)info.width * 4;
    v.height = info.height;
    v.stopAfter = 1;
    if (info.height > 1 && (tgaAdapterLoadRows(&source, &info, 0, 0, 4, onVisit, &v, error,
                                               sizeof error) != TGA_ADAPTER_STOPPED ||
                            v.visited != 1))
      fail(name, "row by row: a visit said stop and the load went on");
  }
  /* A report that says stop stops the load, with its own result. */
  {
    TgaAdapterTarget target;
    uint8_t* pixels = (uint8_t*)malloc((size_t)info.width * 4 * (size_t)info.height);
    rows.stopAfter = 1;
    rows.reports = 0;
    target.pixels = pixels;
    target.stride = (size_t)info.width * 4;
    target.channels = 4;
    target.rows = onRows;
    target.context = &rows;
    if (pixels &&
        tgaAdapterLoad(&source, &info, 0, 0, &target, error, sizeof error) != TGA_ADAPTER_STOPPED)
      fail(name, "a report said stop and the load went on");
    free(pixels);
  }
  free(rows.seen);
  free(whole);
}

static void walk(const char* dir, int* files, int* loaded) {
  DIR* d = opendir(dir);
  struct dirent* e;
  if (!d) return;
  while ((e = readdir(d)) != NULL) {
    char path[4096];
    struct stat st;
    const size_t len = strlen(e->d_name);
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (stat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, files, loaded);
    } else if (len > 4 && strcasecmp(e->d_name + len - 4, ".tga") == 0) {
      ++*files;
      checkFile(path, path, loaded);
    }
  }
  closedir(d);
}

/* ---- origins ---- */

/* Small uncompressed files of each origin, written here pixel by pixel from the picture they
 * mean (pixel x, y is red x * 40, green y * 30, blue 9): every band of each is that picture's
 * rows. (The corpus has no uncompressed right-origin file, where a band is asked for from the
 * other end.) */
static void checkOrigins(const char* work) {
  enum { W = 5, H = 7 };
  static const struct {
    const char* name;
    uint8_t descriptor;
  } origins[] = {
      {"bottom-left", 0x00}, {"bottom-right", 0x10}, {"top-left", 0x20}, {"top-right", 0x30}};
  char path[4096], error[TGA_ADAPTER_ERROR_CAPACITY];
  size_t i;
  snprintf(path, sizeof path, "%s/origin.tga", work);
  for (i = 0; i < sizeof origins / sizeof origins[0]; ++i) {
    const int top = (origins[i].descriptor & 0x20) != 0,
              right = (origins[i].descriptor & 0x10) != 0;
    uint8_t file[18 + W * H * 3];
    TgaAdapterSource source;
    TgaAdapterInfo info;
    FILE* f;
    int32_t first, count, k, x;
    memset(file, 0, 18);
    file[2] = 2;
    file[12] = W, file[14] = H, file[16] = 24, file[17] = origins[i].descriptor;
    for (k = 0; k < H; ++k) /* the k-th stored row */
      for (x = 0; x < W; ++x) {
        const int32_t py = top ? k : H - 1 - k, px = right ? W - 1 - x : x;
        uint8_t* out = file + 18 + (k * W + x) * 3;
        out[0] = 9, out[1] = (uint8_t)(py * 30), out[2] = (uint8_t)(px * 40);
      }
    f = fopen(path, "wb");
    if (!f || fwrite(file, 1, sizeof file, f) != sizeof file || fclose(f) != 0) {
      fail(origins[i].name, "cannot write the file");
      continue;
    }
    if (tgaAdapterSourcePath(&source, path, error, sizeof error) != 0 ||
        tgaAdapterProbe(&source, &info, error, sizeof error) != 0) {
      fail(origins[i].name, "%s", error);
      continue;
    }
    for (first = 0; first < H; ++first)
      for (count = 1; count <= H - first; ++count) {
        uint8_t pixels[W * H * 3];
        TgaAdapterTarget target = {pixels, W * 3, 3, NULL, NULL};
        int32_t y, bad = 0;
        if (tgaAdapterLoad(&source, &info, first, count, &target, error, sizeof error) != 0) {
          fail(origins[i].name, "rows %d+%d: %s", (int)first, (int)count, error);
          continue;
        }
        for (y = 0; y < count && !bad; ++y)
          for (x = 0; x < W && !bad; ++x) {
            const uint8_t* p = pixels + (y * W + x) * 3;
            if (p[0] != x * 40 || p[1] != (first + y) * 30 || p[2] != 9) {
              fail(origins[i].name, "rows %d+%d: pixel %d,%d is %d,%d,%d", (int)first, (int)count,
                   (int)x, (int)(first + y), p[0], p[1], p[2]);
              bad = 1;
            }
          }
      }
  }
  unlink(path);
}

/* ---- saving ---- */

static int entriesIn(const char* dir) {
  DIR* d = opendir(dir);
  struct dirent* e;
  int n = 0;
  if (!d) return -1;
  while ((e = readdir(d)) != NULL)
    n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  return n;
}

static void checkSaves(const char* work) {
  static const struct {
    int32_t depth, channels;
    int rle, few;
  } cases[] = {
      {32, 4, 0, 0}, {32, 4, 1, 0}, {24, 3, 0, 0}, {24, 4, 1, 0}, {16, 4, 0, 0},
      {16, 3, 1, 0}, {8, 3, 0, 1},  {8, 1, 1, 0},  {32, 2, 0, 0}, {0, 2, 1, 0},
  };
  enum { W = 29, H = 17 };
  char path[4096], error[TGA_ADAPTER_ERROR_CAPACITY];
  size_t i;
  snprintf(path, sizeof path, "%s/saved.tga", work);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int32_t n = cases[i].channels;
    const int32_t depth = cases[i].depth ? cases[i].depth : (n == 2 || n == 4 ? 32 : 24);
    uint8_t pixels[W * H * 4], back[W * H * 4];
    TgaAdapterImage image = {W, H, n, pixels, (size_t)W * (size_t)n};
    TgaAdapterSource source;
    TgaAdapterInfo info;
    char label[64];
    int x, y, c;
    snprintf(label, sizeof label, "save %d bits%s, %d channels", (int)depth,
             cases[i].rle ? " rle" : "", (int)n);
    for (y = 0; y < H; ++y)
      for (x = 0; x < W; ++x)
        for (c = 0; c < n; ++c)
          pixels[(y * W + x) * n + c] =
              (uint8_t)(cases[i].few ? ((x / 5 + y / 4 + c) % 3) * 100 : (x * 9 + y * 15 + c * 70));
    if (tgaAdapterSavePath(path, &image, cases[i].depth, cases[i].rle, error, sizeof error) != 0) {
      fail(label, "%s", error);
      continue;
    }
    if (tgaAdapterSourcePath(&source, path, error, sizeof error) != 0 ||
        tgaAdapterProbe(&source, &info, error, sizeof error) != 0) {
      fail(label, "read back: %s", error);
      continue;
    }
    {
      TgaAdapterTarget target = {back, (size_t)W * 4, 4, NULL, NULL};
      if (tgaAdapterLoad(&source, &info, 0, 0, &target, error, sizeof error) != 0) {
        fail(label, "read back: %s", error);
        continue;
      }
    }
    for (y = 0; y < H; ++y)
      for (x = 0; x < W; ++x) {
        const uint8_t* p = pixels + (y * W + x) * n;
        const uint8_t* b = back + (y * W + x) * 4;
        uint8_t want[4];
        want[0] = p[0], want[1] = p[n >= 3 ? 1 : 0], want[2] = p[n >= 3 ? 2 : 0];
        want[3] = n == 2 || n == 4 ? p[n - 1] : 255;
        for (c = 0; c < 3 && depth == 16; ++c)
          want[c] = (uint8_t)((want[c] >> 3) << 3 | (want[c] >> 3) >> 2);
        if (depth == 16) want[3] = want[3] >= 128 ? 255 : 0;
        if (depth == 24 || depth == 8) want[3] = 255;
        /* A 16-bit picture whose alpha bit is everywhere set reads back opaque either way. */
        if (memcmp(want, b, 4) != 0) {
          fail(label, "pixel %d,%d read back as %02x%02x%02x%02x, not %02x%02x%02x%02x", x, y, b[0],
               b[1], b[2], b[3], want[0], want[1], want[2], want[3]);
          x = W, y = H;
        }
      }
  }
  /* A save that fails leaves the existing file as it was, and nothing beside it. */
  {
    uint8_t pixels[W * H * 3], before[64], after[64];
    TgaAdapterImage image = {W, H, 3, pixels, W * 3};
    FILE* f;
    size_t got = 0, again = 0;
    int x;
    for (x = 0; x < W * H; ++x) /* a colour a pixel: 493 of them */
      pixels[3 * x] = (uint8_t)(x % W * 8), pixels[3 * x + 1] = (uint8_t)(x / W * 8),
                 pixels[3 * x + 2] = 0;
    f = fopen(path, "rb");
    if (f) got = fread(before, 1, sizeof before, f), fclose(f);
    if (tgaAdapterSavePath(path, &image, 8, 0, error, sizeof error) == 0)
      fail("save refused", "more than 256 colours saved at 8 bits");
    f = fopen(path, "rb");
    if (f) again = fread(after, 1, sizeof after, f), fclose(f);
    if (got == 0 || got != again || memcmp(before, after, got) != 0)
      fail("save refused", "the existing file was changed");
    if (entriesIn(work) != 1) fail("save refused", "%d files left in the folder", entriesIn(work));
    if (tgaAdapterSavePath(path, &image, 15, 0, error, sizeof error) == 0)
      fail("save refused", "a depth of 15 saved");
    /* A save that fails part-way, the disk refusing a write: the same. */
    {
      KernelFaults faults;
      int saved;
      memset(&faults, 0, sizeof faults);
      faults.failWriteNth = 2; /* after the header, so a save into the file itself shows */
      faults.failWriteResult = -1;
      kernelSetFaults(&faults);
      saved = tgaAdapterSavePath(path, &image, 24, 0, error, sizeof error) == 0;
      kernelReset();
      f = fopen(path, "rb");
      again = 0;
      if (f) again = fread(after, 1, sizeof after, f), fclose(f);
      if (saved) fail("save cut short", "a refused write, and the save succeeded");
      if (got == 0 || got != again || memcmp(before, after, got) != 0)
        fail("save cut short", "the existing file was changed");
      if (entriesIn(work) != 1)
        fail("save cut short", "%d files left in the folder", entriesIn(work));
    }
  }
  unlink(path);
}

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : getenv("TGA_CORPUS_DIR");
  char work[] = "/tmp/gdkpixbuf-adapter-check-XXXXXX";
  int files = 0, loaded = 0;
  struct stat st;
  if (argc > 2) {
    fprintf(stderr, "usage: %s [FOLDER]   (default $TGA_CORPUS_DIR)\n", argv[0]);
    return 2;
  }
  if (getenv("TGA_CORPUS_DIR") && *getenv("TGA_CORPUS_DIR")) folder = getenv("TGA_CORPUS_DIR");
  if (!folder || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    printf("no corpus (set TGA_CORPUS_DIR): the adapter helper check is skipped\n");
    return 77;
  }
  if (!mkdtemp(work)) {
    perror("mkdtemp");
    return 1;
  }
  walk(folder, &files, &loaded);
  if (loaded == 0) fail(folder, "no file there loads: is it the corpus?");
  checkOrigins(work);
  checkSaves(work);
  rmdir(work);
  printf(
      "%d files, %d loaded: bands, memory, descriptors, row visits and stops checked; saves; %d "
      "failures\n",
      files, loaded, failures);
  return failures ? 1 : 0;
}
