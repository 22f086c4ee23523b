/* FreeImage decoding a TGA file to RGBA. */
#include <FreeImage.h>
#include <string.h>

#include "dump.h"

/* Loads the input as TARGA, widens it to 32 bits and hands it to dumpRgba top row first, as R G B
   A. FreeImage gives the reason for a failed load through the message callback, so onMessage must
   be set before the load. It keeps the latest text here for refuse; the initial word stands if no
   message came. */
static char gMessage[512] = "refused";

static void onMessage(FREE_IMAGE_FORMAT format, const char* message) {
  (void)format;
  /* Copies at most 511 characters, so the static buffer's last byte stays zero and ends the text. */
  strncpy(gMessage, message, sizeof gMessage - 1);
}

int main(int argc, char** argv) {
  if (argc != 3) return refuse("freeimage", "usage: read_freeimage IN.tga OUT.rgba");
  FreeImage_Initialise(FALSE);
  FreeImage_SetOutputMessage(onMessage);
  FIBITMAP* loaded = FreeImage_Load(FIF_TARGA, argv[1], 0);
  if (!loaded) return refuse("freeimage", gMessage);
  FIBITMAP* bgra = FreeImage_ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  if (!bgra) return refuse("freeimage", "cannot convert to 32 bits");
  const int width = (int)FreeImage_GetWidth(bgra), height = (int)FreeImage_GetHeight(bgra);
  unsigned char* rgba = malloc((size_t)width * (size_t)height * 4 + 1);
  /* FreeImage keeps the bottom row first, B G R A on little-endian machines. */
  for (int y = 0; y < height; ++y) {
    const BYTE* in = FreeImage_GetScanLine(bgra, height - 1 - y);
    unsigned char* out = rgba + (size_t)y * (size_t)width * 4;
    for (int x = 0; x < width; ++x) {
      out[4 * x + 0] = in[4 * x + FI_RGBA_RED];
      out[4 * x + 1] = in[4 * x + FI_RGBA_GREEN];
      out[4 * x + 2] = in[4 * x + FI_RGBA_BLUE];
      out[4 * x + 3] = in[4 * x + FI_RGBA_ALPHA];
    }
  }
  const int status = dumpRgba(argv[2], width, height, rgba, (long)width * 4);
  free(rgba);
  FreeImage_Unload(bgra);
  FreeImage_DeInitialise();
  return status;
}
