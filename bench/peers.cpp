#include "peers.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace bench {

namespace {

// Like any TGA reader, the floor reads the header (and colour map) first and the pixel data
// after it in 8 KiB blocks, so its reads start at the same file offsets as the filter's: how
// fast read() copies depends on the offset's alignment on some machines, and that is the
// format's doing, not the reader's.
int openAtPixels(const std::string& path, size_t pixelStart) {
  const int fd = open(path.c_str(), O_RDONLY);
  uint8_t header[18 + 768];
  if (fd >= 0 && (pixelStart > sizeof header ||
                  read(fd, header, pixelStart) != static_cast<ssize_t>(pixelStart))) {
    close(fd);
    return -1;
  }
  return fd;
}

void writeToFile(void* context, void* data, int size) {
  fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE*>(context));
}

}  // namespace

bool floorLoadRaw(const std::string& path, const Picture& p, size_t pixelStart, uint8_t* dest) {
  const int fd = openAtPixels(path, pixelStart);
  if (fd < 0) return false;
  alignas(64) uint8_t block[kFloorBlock];
  const size_t rowBytes = p.rowBytes();
  size_t inRow = 0;
  int rowsLeft = p.height;
  uint8_t* row = dest + rowBytes * static_cast<size_t>(p.height - 1);  // bottom row first
  ssize_t got;
  while (rowsLeft > 0 && (got = read(fd, block, sizeof block)) > 0) {
    const uint8_t* from = block;
    size_t left = static_cast<size_t>(got);
    while (left > 0 && rowsLeft > 0) {
      const size_t piece = std::min(left, rowBytes - inRow);
      memcpy(row + inRow, from, piece);
      from += piece;
      left -= piece;
      inRow += piece;
      if (inRow == rowBytes) {
        inRow = 0;
        --rowsLeft;
        row -= rowBytes;
      }
    }
  }
  close(fd);
  return rowsLeft == 0;
}

bool floorLoadBytes(const std::string& path, size_t pixelStart, uint8_t* dest) {
  const int fd = openAtPixels(path, pixelStart);
  if (fd < 0) return false;
  alignas(64) uint8_t block[kFloorBlock];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0) {
    memcpy(dest, block, static_cast<size_t>(got));
    dest += got;
  }
  close(fd);
  return got == 0;
}

// stb converts too: BGR to RGB, colour-map indices to colours, and it flips the rows.
bool stbLoad(const std::string& path, int width, int height) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  int x = 0, y = 0, comp = 0;
  stbi_uc* decoded = stbi_load_from_file(f, &x, &y, &comp, 0);
  fclose(f);
  benchmark::DoNotOptimize(decoded);
  stbi_image_free(decoded);
  return decoded != nullptr && x == width && y == height;
}

bool stbSave(const Picture& p, const std::string& path, bool rle) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  stbi_write_tga_with_rle = rle ? 1 : 0;
  const int ok =
      stbi_write_tga_to_func(writeToFile, f, p.width, p.height, p.bytesPerPixel, p.pixels.data());
  return fclose(f) == 0 && ok != 0;
}

}  // namespace bench
