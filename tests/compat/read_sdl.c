/* SDL2_image decoding TGA files to RGBA: read_sdl OUT_DIR FILE... */
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include "dump.h"

static void readOne(const char* dir, const char* file) {
  SDL_ClearError();
  SDL_RWops* source = SDL_RWFromFile(file, "rb");
  if (!source) {
    refuse(dir, file, SDL_GetError());
    return;
  }
  SDL_Surface* loaded = IMG_LoadTGA_RW(source);
  SDL_RWclose(source);
  if (!loaded) {
    refuse(dir, file, IMG_GetError());
    return;
  }
  /* RGBA bytes in memory order, whatever the machine's byte order. */
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
  SDL_FreeSurface(loaded);
  if (!rgba) {
    refuse(dir, file, SDL_GetError());
    return;
  }
  SDL_LockSurface(rgba);
  dumpRgba(dir, file, rgba->w, rgba->h, rgba->pixels, rgba->pitch);
  SDL_UnlockSurface(rgba);
  SDL_FreeSurface(rgba);
}

int main(int argc, char** argv) {
  return readEach(argc, argv, "read_sdl", readOne);
}
