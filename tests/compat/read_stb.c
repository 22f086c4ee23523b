/* stb_image (Debian's libstb) decoding a TGA file to RGBA. */
#include <stb/stb_image.h>

#include "dump.h"

/* Asks stb_image for 4 channels whatever the file holds, so a row handed to dumpRgba is width * 4
   bytes, without padding. */
int main(int argc, char** argv) {
  if (argc != 3) return refuse("stb", "usage: read_stb IN.tga OUT.rgba");
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load(argv[1], &width, &height, &channels, 4);
  if (!pixels) return refuse("stb", stbi_failure_reason());
  const int status = dumpRgba(argv[2], width, height, pixels, (long)width * 4);
  stbi_image_free(pixels);
  return status;
}
