/* Wuffs' TGA decoder as a benchmark peer: only its base and targa modules are built, from the
 * release file in ../shared/peers (never part of the filter, the kernel or the host). It decodes
 * into its own native pixel format, streaming the file through a buffer or from memory. */
#include "wuffs_peer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__TARGA
#include WUFFS_PEER_SOURCE

/* Refills src from fd after a short read; returns 0 at the end of the file or on an error. */
static int refill(int fd, wuffs_base__io_buffer* src) {
  wuffs_base__io_buffer__compact(src);
  if (src->meta.wi >= src->data.len) return 0;
  ssize_t n = read(fd, src->data.ptr + src->meta.wi, src->data.len - src->meta.wi);
  if (n <= 0) {
    src->meta.closed = true;
    return n == 0;
  }
  src->meta.wi += (size_t)n;
  return 1;
}

/* Decodes from src (refilled from fd when fd >= 0) into dest; 1 on success. */
static int decode(int fd,
                  wuffs_base__io_buffer* src,
                  uint8_t* dest,
                  size_t destBytes,
                  size_t* pixbufBytes) {
  wuffs_targa__decoder decoder;
  if (wuffs_targa__decoder__initialize(&decoder, sizeof decoder, WUFFS_VERSION,
                                       WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED)
          .repr)
    return 0;
  wuffs_base__image_config config = wuffs_base__null_image_config();
  for (;;) {
    wuffs_base__status s = wuffs_targa__decoder__decode_image_config(&decoder, &config, src);
    if (!s.repr) break;
    if (s.repr != wuffs_base__suspension__short_read || fd < 0 || !refill(fd, src)) return 0;
  }
  const uint64_t need = wuffs_base__pixel_config__pixbuf_len(&config.pixcfg);
  if (pixbufBytes) *pixbufBytes = (size_t)need;
  if (need > destBytes) return 0;
  wuffs_base__pixel_buffer pb;
  if (wuffs_base__pixel_buffer__set_from_slice(&pb, &config.pixcfg,
                                               wuffs_base__make_slice_u8(dest, (size_t)need))
          .repr)
    return 0;
  for (;;) {
    wuffs_base__status s = wuffs_targa__decoder__decode_frame(
        &decoder, &pb, src, WUFFS_BASE__PIXEL_BLEND__SRC, wuffs_base__empty_slice_u8(), NULL);
    if (!s.repr) return 1;
    if (s.repr != wuffs_base__suspension__short_read || fd < 0 || !refill(fd, src)) return 0;
  }
}

int wuffsPeerLoadStream(const char* path,
                        uint8_t* block,
                        size_t blockBytes,
                        uint8_t* dest,
                        size_t destBytes,
                        size_t* pixbufBytes) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  wuffs_base__io_buffer src = wuffs_base__ptr_u8__reader(block, blockBytes, false);
  src.meta.wi = 0;
  const int ok = decode(fd, &src, dest, destBytes, pixbufBytes);
  close(fd);
  return ok;
}

int wuffsPeerLoadMemory(const uint8_t* file,
                        size_t fileBytes,
                        uint8_t* dest,
                        size_t destBytes,
                        size_t* pixbufBytes) {
  wuffs_base__io_buffer src = wuffs_base__ptr_u8__reader((uint8_t*)file, fileBytes, true);
  return decode(-1, &src, dest, destBytes, pixbufBytes);
}
