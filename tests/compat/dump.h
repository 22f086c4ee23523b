/* What every reader program of the compatibility check prints: "W H\n" and then W x H RGBA
   pixels, top row first, into the file named by its second argument. A reader that refuses the
   file says why on stderr and exits 1. */
#ifndef COMPAT_DUMP_H
#define COMPAT_DUMP_H

#include <stdio.h>
#include <stdlib.h>

static int refuse(const char* reader, const char* why) {
  fprintf(stderr, "%s: %s\n", reader, why ? why : "refused");
  return 1;
}

/* rows: `height` rows of width x 4 bytes, `stride` apart, the first at `top`. */
static int dumpRgba(const char* out, int width, int height, const unsigned char* top, long stride) {
  FILE* file = fopen(out, "wb");
  if (!file) return refuse("dump", "cannot write the output");
  fprintf(file, "%d %d\n", width, height);
  for (int y = 0; y < height; ++y)
    fwrite(top + stride * y, 4, (size_t)width, file);
  return fclose(file) == 0 ? 0 : refuse("dump", "cannot write the output");
}

#endif
