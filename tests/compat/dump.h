/* What every reader program of the compatibility check writes. A reader program is run once
   over many files: `read_X OUT_DIR FILE...`. For each file it writes OUT_DIR/NAME.rgba ("W H\n"
   and then W x H RGBA pixels, top row first) when it gives a picture, and OUT_DIR/NAME.err with
   the reason when it refuses, NAME being the file's name without its folder. */
#ifndef COMPAT_DUMP_H
#define COMPAT_DUMP_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void outPath(char* out, size_t size, const char* dir, const char* file, const char* ext) {
  const char* base = strrchr(file, '/');
  snprintf(out, size, "%s/%s%s", dir, base ? base + 1 : file, ext);
}

/* Records that the reader refused `file`, and why; returns 1 (the file's status). */
static int refuse(const char* dir, const char* file, const char* why) {
  char path[4096];
  outPath(path, sizeof path, dir, file, ".err");
  FILE* out = fopen(path, "wb");
  if (!out) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
  fprintf(out, "%s\n", why && *why ? why : "refused");
  fclose(out);
  return 1;
}

/* rows: `height` rows of width x 4 bytes, `stride` apart, the first at `top`. */
static int dumpRgba(const char* dir,
                    const char* file,
                    int width,
                    int height,
                    const unsigned char* top,
                    long stride) {
  char path[4096];
  outPath(path, sizeof path, dir, file, ".rgba");
  FILE* out = fopen(path, "wb");
  if (!out) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
  fprintf(out, "%d %d\n", width, height);
  for (int y = 0; y < height; ++y)
    fwrite(top + stride * y, 4, (size_t)width, out);
  if (fclose(out) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
  return 0;
}

#endif
