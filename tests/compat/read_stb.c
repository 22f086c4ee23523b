/* stb_image (Debian's libstb) decoding TGA files to RGBA: read_stb OUT_DIR FILE... */
#include <stb/stb_image.h>

#include "dump.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: read_stb OUT_DIR FILE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load(argv[i], &width, &height, &channels, 4);
    if (!pixels) {
      refuse(argv[1], argv[i], stbi_failure_reason());
      continue;
    }
    dumpRgba(argv[1], argv[i], width, height, pixels, (long)width * 4);
    stbi_image_free(pixels);
  }
  return 0;
}
