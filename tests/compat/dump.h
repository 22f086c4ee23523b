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

/* Stops the program: an output it cannot write leaves the check without an answer. */
static void cannotWrite(const char* path) {
  fprintf(stderr, "cannot write %s\n", path);
  exit(2);
}

/* OUT_DIR/NAME.ext, opened for writing, its path in `path`. */
static FILE* openOut(char* path, size_t size, const char* dir, const char* file, const char* ext) {
  outPath(path, size, dir, file, ext);
  FILE* out = fopen(path, "wb");
  if (!out) cannotWrite(path);
  return out;
}

/* Records that the reader refused `file`, and why; returns 1 (the file's status). */
static int refuse(const char* dir, const char* file, const char* why) {
  char path[4096];
  FILE* out = openOut(path, sizeof path, dir, file, ".err");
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
  FILE* out = openOut(path, sizeof path, dir, file, ".rgba");
  fprintf(out, "%d %d\n", width, height);
  for (int y = 0; y < height; ++y)
    fwrite(top + stride * y, 4, (size_t)width, out);
  if (fclose(out) != 0) cannotWrite(path);
  return 0;
}

/* A reader program's main: `read_NAME OUT_DIR FILE...`, each file through readOne. */
static int readEach(int argc,
                    char** argv,
                    const char* name,
                    void (*readOne)(const char* dir, const char* file)) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUT_DIR FILE...\n", name);
    return 2;
  }
  for (int i = 2; i < argc; ++i)
    readOne(argv[1], argv[i]);
  return 0;
}

#endif
