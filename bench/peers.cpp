/*
 * Gives the benchmark its points of comparison: floors that do little beyond the reading, copying
 * and writing, and the decoders and encoders of stb, Wuffs and Pillow. Floors, stb and Wuffs run
 * in this process and report success as a bool, while Pillow runs as a separate script that
 * returns rates as text. The run-length save floor depends on rleRowLengths having measured the
 * file it replays. Wuffs is chosen at build time; without it the same functions exist but report
 * that nothing can be read.
 */
#include "peers.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "wuffs_peer.h"

namespace bench {

namespace {

// Like any TGA reader, the floor reads the header (and colour map) first and the pixel data
// after it in 8 KiB blocks, so its reads start at the same file offsets as the filter's: how
// fast read() copies depends on the offset's alignment on some machines, and that is the
// format's doing, not the reader's.
int openAtPixels(const std::string& path, size_t pixelStart) {
  const int fd = open(path.c_str(), O_RDONLY);
  uint8_t header[18 + 768];
  // Accepts at most 786 bytes before the pixels and needs them all from one read. On success the
  // file position is at pixelStart and the caller closes the descriptor; otherwise the result is
  // negative.
  if (fd >= 0 && (pixelStart > sizeof header ||
                  read(fd, header, pixelStart) != static_cast<ssize_t>(pixelStart))) {
    close(fd);
    return -1;
  }
  return fd;
}

// stb passes back the FILE pointer it was given as context.
void writeToFile(void* context, void* data, int size) {
  fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE*>(context));
}

}  // namespace

// Copies raw pixel data into dest row by row, the first row of the file going to the bottom.
// readFrom must be 0 or pixelStart, because those are the two positions the file is opened at.
// False means the data ended before the last row; bytes after the picture are ignored.
bool floorLoadRaw(const std::string& path,
                  const Picture& p,
                  size_t pixelStart,
                  size_t readFrom,
                  uint8_t* dest) {
  const int fd = readFrom == 0 ? open(path.c_str(), O_RDONLY) : openAtPixels(path, pixelStart);
  if (fd < 0) return false;
  alignas(64) uint8_t block[kFloorBlock];
  const size_t rowBytes = p.rowBytes();
  size_t inRow = 0;
  size_t skip = pixelStart - readFrom;  // header bytes still to pass over
  int rowsLeft = p.height;
  uint8_t* row = dest + rowBytes * static_cast<size_t>(p.height - 1);  // bottom row first
  ssize_t got;
  while (rowsLeft > 0 && (got = read(fd, block, sizeof block)) > 0) {
    // Reading from 0 with pixels at 18, the first 8192-byte block yields 8174 pixel bytes; when
    // opened at the pixels, skip is 0 from the start.
    const size_t passed = std::min(skip, static_cast<size_t>(got));
    skip -= passed;
    const uint8_t* from = block + passed;
    size_t left = static_cast<size_t>(got) - passed;
    while (left > 0 && rowsLeft > 0) {
      // A piece ends at the block's end or the row's end, whichever is nearer. With 6144-byte
      // rows, an 8192-byte block gives one full row and 2048 bytes of the next, and inRow carries
      // that 2048 into the next block.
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

// Copies everything after pixelStart in file order, without regard to rows, so dest must have room
// for the rest of the file. A read error leaves got at -1 and gives false.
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

// Reads the whole file and writes pixelBytes bytes of output, spread over the blocks. For a
// 16384-byte file and 65536 pixel bytes, each 8192-byte block leads to 32768 bytes written.
bool floorLoadOnce(const std::string& path, size_t fileBytes, size_t pixelBytes, uint8_t* dest) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || fileBytes == 0) return false;
  alignas(64) uint8_t block[kFloorBlock];
  // The underscore keeps this variable from hiding the read() function called in the loop.
  size_t read_ = 0, written = 0;
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0) {
    read_ += static_cast<size_t>(got);
    // The picture's bytes in proportion to the file's read so far, from what was read.
    const size_t upTo =
        read_ >= fileBytes
            ? pixelBytes
            : static_cast<size_t>(static_cast<double>(pixelBytes) * read_ / fileBytes);
    // The fill value comes from the block just read, so the output depends on the input. Once
    // fileBytes have been read, upTo is exactly pixelBytes, so rounding in the division cannot
    // leave a gap.
    memset(dest + written, block[got / 2], upTo - written);
    written = upTo;
  }
  close(fd);
  return got == 0 && written == pixelBytes;
}

bool floorSaveRaw(const Picture& p, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Encoded from an empty Picture, not from p: only the 18 bytes written matter here.
  const Bytes header = encodeTga(Picture{}, false);
  bool ok = write(fd, header.data(), 18) == 18;
  const size_t rowBytes = p.rowBytes();
  for (int y = p.height - 1; ok && y >= 0; --y)
    ok = write(fd, p.row(y), rowBytes) == static_cast<ssize_t>(rowBytes);
  // close comes first in the condition so that it runs even after a failed write.
  return close(fd) == 0 && ok;
}

bool floorSaveRle(const Picture& p,
                  const Bytes& file,
                  const std::vector<uint32_t>& rowBytes,
                  uint8_t* rowBuffer,
                  const std::string& path) {
  if (rowBytes.size() != static_cast<size_t>(p.height)) return false;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Takes the rows to be the last bytes of the file and steps back over them: 1000 bytes with rows
  // of 300 and 200 put the first row at 500. What precedes it is written in one piece.
  size_t at = file.size();
  for (const uint32_t n : rowBytes)
    at -= n;
  bool ok = write(fd, file.data(), at) == static_cast<ssize_t>(at);
  for (int i = 0; ok && i < p.height; ++i) {
    memcpy(rowBuffer, p.row(p.height - 1 - i), p.rowBytes());
    // Nothing else reads rowBuffer, so without this the compiler could drop the copy that is meant
    // to be timed.
    benchmark::DoNotOptimize(rowBuffer);
    const uint32_t n = rowBytes[static_cast<size_t>(i)];
    ok = write(fd, file.data() + at, n) == static_cast<ssize_t>(n);
    at += n;
  }
  return close(fd) == 0 && ok;
}

// Walks the packets to find how many file bytes each row takes. With 3-byte pixels, header 0x82 is
// a run of 3 pixels in 4 bytes, and 0x02 is 3 separate pixels in 10 bytes. On false, rowBytes may
// hold the rows measured so far.
bool rleRowLengths(const Bytes& file,
                   const Picture& p,
                   size_t pixelStart,
                   std::vector<uint32_t>& rowBytes) {
  rowBytes.clear();
  const size_t size = static_cast<size_t>(p.bytesPerPixel);
  size_t at = pixelStart;
  for (int y = 0; y < p.height; ++y) {
    const size_t start = at;
    int pixels = 0;
    while (pixels < p.width) {
      if (at >= file.size()) return false;
      const uint8_t header = file[at++];
      const int count = (header & 0x7F) + 1;
      at += header & 0x80 ? size : size * static_cast<size_t>(count);
      pixels += count;
    }
    // Fails when a packet runs over the end of its row, or when its data would pass the end of the
    // file.
    if (pixels != p.width || at > file.size()) return false;
    rowBytes.push_back(static_cast<uint32_t>(at - start));
  }
  return true;
}

#if defined(TGA_BENCH_WUFFS)
bool wuffsAvailable() {
  return true;
}

// Offers a destination of zero bytes and takes only the size reported through need, which stays 0
// if none is given.
size_t wuffsPixelBytes(const Bytes& file) {
  size_t need = 0;
  uint8_t none = 0;
  wuffsPeerLoadMemory(file.data(), file.size(), &none, 0, &need);
  return need;
}

bool wuffsLoadStream(const std::string& path, size_t blockBytes, uint8_t* dest, size_t destBytes) {
  // One block, as large as the largest asked for, so columns of different sizes taking turns do
  // not allocate inside the timed part.
  static std::vector<uint8_t> block;
  // The buffer only grows and is shared by all calls, so calls must not overlap. blockBytes, not
  // the buffer's size, is passed on, so a small block stays small after a large one.
  if (block.size() < blockBytes) block.assign(blockBytes, 0);
  return wuffsPeerLoadStream(path.c_str(), block.data(), blockBytes, dest, destBytes, nullptr) == 1;
}

bool wuffsLoadMemory(const Bytes& file, uint8_t* dest, size_t destBytes) {
  return wuffsPeerLoadMemory(file.data(), file.size(), dest, destBytes, nullptr) == 1;
}
#else
bool wuffsAvailable() {
  return false;
}
size_t wuffsPixelBytes(const Bytes&) {
  return 0;
}
bool wuffsLoadStream(const std::string&, size_t, uint8_t*, size_t) {
  return false;
}
bool wuffsLoadMemory(const Bytes&, uint8_t*, size_t) {
  return false;
}
#endif

// A job without a usable figure is simply absent from the result, so callers must expect missing
// names.
std::map<std::string, double> runPillow(const std::vector<PillowJob>& jobs, int repetitions) {
  std::map<std::string, double> rates;
  // Holds the path of the Python interpreter, not a list of jobs.
  const std::string list = "/usr/bin/python3";
  if (access(list.c_str(), X_OK) != 0) {
    std::cerr << "Pillow: no " << list << "; its column is left out\n";
    return rates;
  }
  // The jobs go through a file, the figures come back on the script's standard output.
  char jobsPath[] = "/tmp/tga-bench-pillow-XXXXXX";
  const int fd = mkstemp(jobsPath);
  if (fd < 0) return rates;
  std::string text;
  for (const PillowJob& job : jobs) {
    // Tabs separate the fields because names contain spaces, as in "photo-24 rle". A load line has
    // four fields; a save line has six, with the output path and the run-length flag before the
    // byte count.
    text += (job.save ? "save\t" : "load\t") + job.name + "\t" + job.file + "\t";
    if (job.save) text += job.output + "\t" + (job.rle ? "1\t" : "0\t");
    text += std::to_string(job.pixelBytes) + "\n";
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const std::string command =
      list + " " TGA_BENCH_PILLOW_SCRIPT " " + std::to_string(repetitions) + " < " + jobsPath;
  std::cerr << "Pillow, in its own process: " << jobs.size() << " jobs\n";
  FILE* pipe = written ? popen(command.c_str(), "r") : nullptr;
  if (pipe) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
      // The text before the first tab is the name and the rest is the rate. Lines without a tab
      // are skipped, and text that is not a number reads as 0 and is dropped.
      char* tab = strchr(line, '\t');
      if (!tab) continue;
      *tab = 0;
      const double rate = atof(tab + 1);
      if (rate > 0) rates[line] = rate;
    }
    if (pclose(pipe) != 0) std::cerr << "Pillow: the script failed; its column may be partial\n";
  }
  // Must follow pclose, since the shell opens this file by name when the command starts.
  unlink(jobsPath);
  return rates;
}

// stb converts too: BGR to RGB, colour-map indices to colours, and it flips the rows.
bool stbLoad(const std::string& path, int width, int height) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  int x = 0, y = 0, comp = 0;
  // The final 0 keeps the number of channels stb finds in the file.
  stbi_uc* decoded = stbi_load_from_file(f, &x, &y, &comp, 0);
  fclose(f);
  benchmark::DoNotOptimize(decoded);
  stbi_image_free(decoded);
  return decoded != nullptr && x == width && y == height;
}

bool stbSave(const Picture& p, const std::string& path, bool rle) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // A global setting of stb, so it is set on every call and does not carry over from the previous
  // save.
  stbi_write_tga_with_rle = rle ? 1 : 0;
  const int ok =
      stbi_write_tga_to_func(writeToFile, f, p.width, p.height, p.bytesPerPixel, p.pixels.data());
  // fclose writes out what is still buffered, so its result counts as part of the save.
  return fclose(f) == 0 && ok != 0;
}

}  // namespace bench
