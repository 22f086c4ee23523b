/* Wuffs' TARGA decoder (the single-file release beside the corpus) decoding a TGA file to RGBA. */
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__TARGA
#include "wuffs-v0.4.c"

#include "dump.h"

/* Reads the input into memory, then decodes it in two steps: the image config gives the size, and
   the frame decode fills the pixels. Between them the output format is set and the buffers are
   made, since both depend on the config. A null status.repr means success; otherwise its text goes
   to refuse. */
int main(int argc, char** argv) {
  if (argc != 3) return refuse("wuffs", "usage: read_wuffs IN.tga OUT.rgba");
  FILE* file = fopen(argv[1], "rb");
  if (!file) return refuse("wuffs", "cannot open the file");
  /* Static, to keep 1 MiB off the stack; the input has to fit in it. */
  static uint8_t data[1 << 20];
  const size_t size = fread(data, 1, sizeof data, file);
  fclose(file);

  wuffs_targa__decoder* decoder = wuffs_targa__decoder__alloc();
  /* true marks the data as complete, with no more to follow. */
  wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader(data, size, true);
  wuffs_base__image_config config = {0};
  wuffs_base__status status = wuffs_targa__decoder__decode_image_config(decoder, &config, &source);
  if (status.repr) return refuse("wuffs", status.repr);
  const uint32_t width = wuffs_base__pixel_config__width(&config.pixcfg);
  const uint32_t height = wuffs_base__pixel_config__height(&config.pixcfg);
  /* Replaces the file's own pixel format, so the decoder itself converts to RGBA; the pixel buffer
     below is laid out from this config. */
  wuffs_base__pixel_config__set(&config.pixcfg, WUFFS_BASE__PIXEL_FORMAT__RGBA_NONPREMUL,
                                WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
  uint8_t* rgba = calloc((size_t)width * height * 4 + 1, 1);
  wuffs_base__pixel_buffer buffer = {0};
  status = wuffs_base__pixel_buffer__set_from_slice(
      &buffer, &config.pixcfg, wuffs_base__make_slice_u8(rgba, (size_t)width * height * 4));
  if (status.repr) return refuse("wuffs", status.repr);
  const uint64_t workLength = wuffs_targa__decoder__workbuf_len(decoder).max_incl;
  uint8_t* work = malloc(workLength + 1);
  status =
      wuffs_targa__decoder__decode_frame(decoder, &buffer, &source, WUFFS_BASE__PIXEL_BLEND__SRC,
                                         wuffs_base__make_slice_u8(work, workLength), NULL);
  if (status.repr) return refuse("wuffs", status.repr);
  return dumpRgba(argv[2], (int)width, (int)height, rgba, (long)width * 4);
}
