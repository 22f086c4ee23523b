/* FreeImage decoding TGA files to RGBA: read_freeimage OUT_DIR FILE... */
#include <FreeImage.h>

#include "dump.h"

/* Each file is loaded, converted to 32 bits and copied into an RGBA buffer for dumpRgba, or passed
   to refuse when a step fails. FreeImage hands its error text to a callback, so this buffer
   carries it from onMessage to readOne. */
static char gMessage[512];

static void onMessage(FREE_IMAGE_FORMAT format, const char* message) {
  (void)format;
  /* Copies at most 511 characters; the last byte stays zero from static storage, so a long message
     still ends. */
  strncpy(gMessage, message, sizeof gMessage - 1);
}

static void readOne(const char* dir, const char* file) {
  /* Reset for each file, or a load that fails without a message would report the previous file's. */
  strcpy(gMessage, "refused");
  FIBITMAP* loaded = FreeImage_Load(FIF_TARGA, file, 0);
  if (!loaded) {
    refuse(dir, file, gMessage);
    return;
  }
  FIBITMAP* bgra = FreeImage_ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  if (!bgra) {
    refuse(dir, file, "cannot convert to 32 bits");
    return;
  }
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
  dumpRgba(dir, file, width, height, rgba, (long)width * 4);
  free(rgba);
  FreeImage_Unload(bgra);
}

int main(int argc, char** argv) {
  FreeImage_Initialise(FALSE);
  FreeImage_SetOutputMessage(onMessage);
  const int status = readEach(argc, argv, "read_freeimage", readOne);
  FreeImage_DeInitialise();
  return status;
}
