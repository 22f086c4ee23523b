/* SDL2_image decoding a TGA file to RGBA. */
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include "dump.h"

int main(int argc, char** argv) {
  if (argc != 3) return refuse("sdl-image", "usage: read_sdl IN.tga OUT.rgba");
  SDL_RWops* source = SDL_RWFromFile(argv[1], "rb");
  if (!source) return refuse("sdl-image", SDL_GetError());
  SDL_Surface* loaded = IMG_LoadTGA_RW(source);
  SDL_RWclose(source);
  if (!loaded) return refuse("sdl-image", IMG_GetError());
  /* RGBA bytes in memory order, whatever the machine's byte order. */
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
  SDL_FreeSurface(loaded);
  if (!rgba) return refuse("sdl-image", SDL_GetError());
  SDL_LockSurface(rgba);
  const int status = dumpRgba(argv[2], rgba->w, rgba->h, rgba->pixels, rgba->pitch);
  SDL_UnlockSurface(rgba);
  SDL_FreeSurface(rgba);
  return status;
}
