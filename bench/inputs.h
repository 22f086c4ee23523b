// The benchmark's inputs as a table: the pictures, which of them are loaded from which kind of
// file, which are saved, and the ratio each row is held to; and the checks, made once before
// anything is timed, that each timed operation does its work.
#pragma once

#include <stddef.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_images.h"
#include "our_host.h"

namespace bench {

struct PictureSpec {
  const char* name;
  Content content;
  Kind kind;
  int bytesPerPixel;
};

struct LoadCase {
  const char* picture;  // a PictureSpec name
  bool rle;
};

// A file made for a LoadCase, written and read once (so it is in the page cache).
struct LoadInput {
  std::string name;  // the picture's name and "raw" or "rle"
  const Picture* picture;
  bool rle;
  bool photo;  // photo content: few runs
  std::string path;
  size_t pixelStart;  // header and colour map come first
  size_t fileBytes;
  Bytes file;         // its bytes, for the peers that decode from memory
  size_t wuffsBytes;  // the picture in Wuffs' pixel format (0: Wuffs cannot read it)
};

// Every picture is saved raw and run-length.
struct SaveInput {
  std::string name;
  const Picture* picture;
  std::unique_ptr<SaveSource> source;
  std::string rawFile;                // the picture as a raw file (Pillow's source)
  Bytes rleFile;                      // our run-length save of it, and its rows' lengths,
  std::vector<uint32_t> rleRowBytes;  // for the run-length write floor
};

struct Inputs {
  std::string dir;                // private folder, removed by the destructor
  std::vector<Picture> pictures;  // one per PictureSpec, never resized after making
  std::vector<LoadInput> loads;
  std::vector<SaveInput> saves;
  Bytes scratch;     // one destination for every load, large enough for any of them
  Bytes rowScratch;  // a row of any picture
  std::string ourOutput, stbOutput, floorOutput, pillowOutput;

  Inputs() = default;
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  ~Inputs();
};

// Makes the pictures (side x side) and the load files in a private folder (in memory when
// /dev/shm is there, or $TGA_BENCH_DIR).
void makeInputs(int side, Inputs& inputs);

// Runs each operation once: our loads give the picture back, stb and Wuffs read each file, our
// saves load back as the picture (and give the run-length floor its bytes). Returns the names of
// the benchmarks that failed ("load/<input>/ours", "save-rle/<input>/ours", ...), reporting them on
// standard error.
std::set<std::string> checkInputs(Inputs& inputs);

}  // namespace bench
