/* stb_image (Debian's libstb) decoding TGA files to RGBA: read_stb OUT_DIR FILE... */
#include <stb/stb_image.h>

#include "dump.h"

static void readOne(const char* dir, const char* file) {
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load(file, &width, &height, &channels, 4);
  if (!pixels) {
    refuse(dir, file, stbi_failure_reason());
    return;
  }
  dumpRgba(dir, file, width, height, pixels, (long)width * 4);
  stbi_image_free(pixels);
}

int main(int argc, char** argv) {
  return readEach(argc, argv, "read_stb", readOne);
}
