// What our figures are set beside: floors (plain read() and write() calls and copies, the cost
// of just moving the bytes), and stb_image / stb_image_write, Wuffs and Pillow on the same files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "bench_images.h"

namespace bench {

constexpr size_t kFloorBlock = 8192;

// Reads the file in 8 KiB blocks from readFrom (0, or pixelStart: the pixel data on) and copies
// each row of the pixel data into its place in dest, a picture of picture.pixelBytes() bytes,
// top row first.
bool floorLoadRaw(const std::string& path,
                  const Picture& picture,
                  size_t pixelStart,
                  size_t readFrom,
                  uint8_t* dest);

// For a run-length file: the same reads and a plain copy of every byte of the packets into dest
// (at least the file's size plus kFloorBlock bytes).
bool floorLoadBytes(const std::string& path, size_t pixelStart, uint8_t* dest);

// For a run-length file: reads it once in 8 KiB blocks from byte 0 and writes every byte of the
// picture once (pixelBytes into dest, in step with the reads): what any decoder must move.
bool floorLoadOnce(const std::string& path, size_t fileBytes, size_t pixelBytes, uint8_t* dest);

// A save's floor: a fresh file, the header, then one write() a row of the picture.
bool floorSaveRaw(const Picture& picture, const std::string& path);

// A run-length save's floor: every row copied once into rowBuffer (what fetching it costs) and
// the run-length file's bytes written, one write() a row as our save hands them over.
// rowBytes[i] is the length of the file's i-th encoded row; the header is the rest.
bool floorSaveRle(const Picture& picture,
                  const Bytes& file,
                  const std::vector<uint32_t>& rowBytes,
                  uint8_t* rowBuffer,
                  const std::string& path);

// The length of each encoded row of a run-length file of the picture (packets never span rows
// in files we write), and where the first row starts; false if the file does not parse.
bool rleRowLengths(const Bytes& file,
                   const Picture& picture,
                   size_t pixelStart,
                   std::vector<uint32_t>& rowBytes);

// Wuffs' TGA decoder (when built in), into dest in its own pixel format: streaming the file
// through a block of blockBytes, or decoding the whole file from memory. wuffsPixelBytes gives
// the destination size it needs (0 when Wuffs is absent or cannot read the file).
bool wuffsAvailable();
size_t wuffsPixelBytes(const Bytes& file);
bool wuffsLoadStream(const std::string& path, size_t blockBytes, uint8_t* dest, size_t destBytes);
bool wuffsLoadMemory(const Bytes& file, uint8_t* dest, size_t destBytes);

// Pillow in a process of its own (bench/pillow_peer.py): each job's median MB/s by name, or no
// entry when Pillow is missing or cannot do the job.
struct PillowJob {
  std::string name;
  bool save;
  std::string file;    // the load's input, or the save's source picture (a raw file)
  std::string output;  // saves only
  bool rle;
  size_t pixelBytes;
};
std::map<std::string, double> runPillow(const std::vector<PillowJob>& jobs, int repetitions);

// stb_image decodes the file; true when it gives a picture of the expected size.
bool stbLoad(const std::string& path, int width, int height);

// stb_image_write writes the picture to a new file, raw or run-length.
bool stbSave(const Picture& picture, const std::string& path, bool rle);

}  // namespace bench
