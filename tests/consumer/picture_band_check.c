/* The guide's band example (docs/examples/picture_band.c) against the example host's pictures:
 * for each file, every band of one row and every band from a row to the bottom, loaded through
 * the filter and the meaning library, must be those rows of the picture the example host wrote
 * as NAME.pam (the whole picture, loaded top to bottom).
 *
 *   picture_band_check PAM_DIR FILE...
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tga_filter/flt_codes.h>
#include <tga_filter/flt_exports.h>

int32_t loadPictureBand(FltLoadFunction load,
                        const char* path,
                        int32_t first,
                        int32_t count,
                        uint8_t* rgba);

/* The RGBA pixels of dir/NAME.pam (NAME: path's file name without .tga); NULL when absent. */
static uint8_t* readPam(const char* dir, const char* path, int* width, int* height) {
  const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
  const size_t length = strlen(name) > 4 ? strlen(name) - 4 : strlen(name);
  char target[4096], line[256];
  uint8_t* pixels = NULL;
  FILE* file;
  snprintf(target, sizeof target, "%s/%.*s.pam", dir, (int)length, name);
  file = fopen(target, "rb");
  if (!file) return NULL;
  *width = *height = 0;
  while (fgets(line, sizeof line, file) && strcmp(line, "ENDHDR\n") != 0) {
    sscanf(line, "WIDTH %d", width);
    sscanf(line, "HEIGHT %d", height);
  }
  if (*width > 0 && *height > 0) {
    const size_t bytes = (size_t)*width * (size_t)*height * 4;
    pixels = (uint8_t*)malloc(bytes);
    if (pixels && fread(pixels, 1, bytes, file) != bytes) {
      free(pixels);
      pixels = NULL;
    }
  }
  fclose(file);
  return pixels;
}

int main(int argc, char** argv) {
  int files = 0, bands = 0, failures = 0, i;
  if (argc < 3) {
    fprintf(stderr, "usage: %s PAM_DIR FILE...\n", argv[0]);
    return 2;
  }
  for (i = 2; i < argc; ++i) {
    int width = 0, height = 0, first, count;
    uint8_t* whole = readPam(argv[1], argv[i], &width, &height);
    ++files;
    if (!whole) {
      printf("FAILED %s: no picture from the example host\n", argv[i]);
      ++failures;
      continue;
    }
    for (first = 0; first < height; ++first) {
      for (count = 1; count <= height - first; count = count == 1 ? height - first : count + 1) {
        const size_t rowBytes = (size_t)width * 4;
        uint8_t* band = (uint8_t*)malloc(rowBytes * (size_t)count);
        const int32_t result = band ? loadPictureBand(fltLoad, argv[i], first, count, band) : -1;
        ++bands;
        if (result != FLT_SUCCESS ||
            memcmp(band, whole + rowBytes * (size_t)first, rowBytes * (size_t)count) != 0) {
          printf("FAILED %s: rows %d to %d (%d)\n", argv[i], first, first + count - 1, (int)result);
          ++failures;
        }
        free(band);
        if (count == height - first) break;
      }
    }
    free(whole);
  }
  printf("%d files, %d bands: %s\n", files, bands, failures ? "FAILED" : "all equal");
  return failures ? 1 : 0;
}
