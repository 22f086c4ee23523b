/* Wuffs' TARGA decoder (the single-file release beside the corpus) decoding TGA files to RGBA:
   read_wuffs OUT_DIR FILE... */
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__TARGA
#include "wuffs-v0.4.c"

#include "dump.h"

/* Each file is read into this shared buffer, overwriting the last one, and decoded in two steps by
   a decoder of its own: the image config first, then the frame. Both steps take the same source,
   so the second goes on from where the first stopped reading. A null repr in a status means
   success; otherwise it is the text given to refuse. */
static uint8_t gData[1 << 20];

static void readOne(const char* dir, const char* file) {
  FILE* in = fopen(file, "rb");
  if (!in) {
    refuse(dir, file, "cannot open the file");
    return;
  }
  const size_t size = fread(gData, 1, sizeof gData, in);
  fclose(in);

  wuffs_targa__decoder* decoder = wuffs_targa__decoder__alloc();
  /* The true marks the data as complete: no more bytes will follow. */
  wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader(gData, size, true);
  wuffs_base__image_config config = {0};
  wuffs_base__status status = wuffs_targa__decoder__decode_image_config(decoder, &config, &source);
  if (status.repr) {
    refuse(dir, file, status.repr);
    free(decoder);
    return;
  }
  const uint32_t width = wuffs_base__pixel_config__width(&config.pixcfg);
  const uint32_t height = wuffs_base__pixel_config__height(&config.pixcfg);
  /* Replaces the file's own pixel format, so the decoder itself converts to R G B A with alpha not
     multiplied in. */
  wuffs_base__pixel_config__set(&config.pixcfg, WUFFS_BASE__PIXEL_FORMAT__RGBA_NONPREMUL,
                                WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
  uint8_t* rgba = calloc((size_t)width * height * 4 + 1, 1);
  wuffs_base__pixel_buffer buffer = {0};
  status = wuffs_base__pixel_buffer__set_from_slice(
      &buffer, &config.pixcfg, wuffs_base__make_slice_u8(rgba, (size_t)width * height * 4));
  const uint64_t workLength = wuffs_targa__decoder__workbuf_len(decoder).max_incl;
  uint8_t* work = malloc(workLength + 1);
  /* A failed buffer setup skips the decode and keeps its status for the check below. */
  if (!status.repr)
    status =
        wuffs_targa__decoder__decode_frame(decoder, &buffer, &source, WUFFS_BASE__PIXEL_BLEND__SRC,
                                           wuffs_base__make_slice_u8(work, workLength), NULL);
  /* A frame that fails part way is refused whole; its partly filled pixels are not written. */
  if (status.repr)
    refuse(dir, file, status.repr);
  else
    dumpRgba(dir, file, (int)width, (int)height, rgba, (long)width * 4);
  free(work);
  free(rgba);
  free(decoder);
}

int main(int argc, char** argv) {
  return readEach(argc, argv, "read_wuffs", readOne);
}
