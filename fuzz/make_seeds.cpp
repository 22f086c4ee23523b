// Writes small seed inputs for every fuzz target into OUTDIR/<target>/: TGA files of every image
// type, depth and encoding with the parameter tails the targets expect, and rows and packet
// streams for the codec. With a corpus folder, every .tga file in it is added too (as the info
// target's input, and with a neutral parameter tail as the load target's).
//
//   make_seeds OUTDIR [CORPUS_DIR]
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tests/kit/pictures.h"
#include "tests/kit/tga_file.h"

namespace fs = std::filesystem;
using fuzz::Bytes;

namespace {

// Pictures of every type and depth, 7 x 4 unless told (fields as in kit::ImageSpec).
std::vector<Bytes> pictures() {
  std::vector<kit::ImageSpec> list;
  for (uint8_t rle : {0, 8}) {
    const auto type = [rle](int base) { return static_cast<uint8_t>(base + rle); };
    for (uint8_t depth : {8, 15, 16, 24, 32})
      list.push_back({.imageType = type(2), .depth = depth, .width = 7, .height = 4});
    for (uint8_t depth : {8, 16})
      list.push_back({.imageType = type(3), .depth = depth, .width = 7, .height = 4});
    for (uint8_t entry : {15, 16, 24, 32})
      list.push_back({.imageType = type(1),
                      .depth = 8,
                      .mapEntrySize = entry,
                      .mapLength = 12,
                      .width = 7,
                      .height = 4});
    list.push_back({.imageType = type(1),
                    .depth = 8,
                    .mapEntrySize = 24,
                    .mapLength = 256,
                    .idLength = 5,
                    .descriptor = 0x20,
                    .width = 7,
                    .height = 4});
    // A colour map the true-colour load skips.
    list.push_back({.imageType = type(2),
                    .depth = 24,
                    .mapEntrySize = 24,
                    .mapLength = 300,
                    .descriptor = 0x20,
                    .width = 3,
                    .height = 2});
    list.push_back({.imageType = type(2),
                    .depth = 32,
                    .idLength = 9,
                    .descriptor = 0x28,
                    .width = 1,
                    .height = 1});
    list.push_back({.imageType = type(3), .depth = 8, .descriptor = 0x30, .width = 0, .height = 3});
  }
  // A depth the probe refuses and the load takes; no depth at all.
  list.push_back({.imageType = 2, .depth = 12, .width = 7, .height = 4});
  list.push_back({.imageType = 2, .depth = 0, .width = 4, .height = 2});
  std::vector<Bytes> files;
  for (const kit::ImageSpec& spec : list)
    files.push_back(kit::makeTestImage(spec).file);
  // A run that spans three rows, and run-length data cut short.
  files.push_back(kit::tgaFile({.imageType = 11, .width = 3, .height = 4, .pixelDepth = 8}, {},
                               {0xFF, 0x42, 0x02, 1, 2, 3}));
  Bytes cut = kit::makeTestImage({.imageType = 10, .depth = 24, .width = 7, .height = 4}).file;
  cut.resize(cut.size() - 10);
  files.push_back(cut);
  return files;
}

void writeSeed(const fs::path& dir, size_t& counter, const Bytes& bytes) {
  char name[32];
  snprintf(name, sizeof name, "seed-%04zu", counter++);
  fuzz::writeBytes((dir / name).generic_string(), bytes.data(), bytes.size());
}

Bytes withTail(Bytes bytes, const Bytes& tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUTDIR [CORPUS_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  for (const char* target : {"info", "load", "save", "codec"})
    fs::create_directories(out / target);
  size_t info = 0, load = 0, save = 0, codec = 0;

  // Load parameter tails (16 bytes): plain; a 5-byte read buffer; a band of rows 1 and 2; a
  // callback that stops at the second row; the second block refused; reads ending at the third.
  const std::vector<Bytes> loadTails = {
      Bytes(16, 0),
      {0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 2, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, 2},
  };
  const std::vector<Bytes> files = pictures();
  for (size_t i = 0; i < files.size(); ++i) {
    writeSeed(out / "info", info, files[i]);
    writeSeed(out / "load", load, withTail(files[i], loadTails[0]));
    writeSeed(out / "load", load, withTail(files[i], loadTails[1 + i % (loadTails.size() - 1)]));
  }
  if (argc > 2) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(argv[2], error)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".tga") continue;
      const Bytes bytes = fuzz::readBytes(entry.path().generic_string());
      writeSeed(out / "info", info, bytes);
      writeSeed(out / "load", load, withTail(bytes, loadTails[0]));
    }
  }

  // Save: 48 pixel bytes, then the 32 parameter bytes: depth, format, flags, a 7 x 5 picture
  // stored bottom or top row first.
  Bytes pixels;
  for (int i = 0; i < 48; ++i)
    pixels.push_back(static_cast<uint8_t>(i / 5 * 17));
  for (uint8_t depth = 0; depth < 4; ++depth)
    for (uint8_t format = 0; format < 2; ++format)
      for (uint8_t view = 0; view < 2; ++view) {
        Bytes tail(32, 0);
        tail[0] = depth;
        tail[1] = format;
        tail[6] = 7;
        tail[9] = 5;
        tail[10] = view;
        writeSeed(out / "save", save, withTail(pixels, tail));
      }

  // Codec, encode (mode 0): rows with runs and raw stretches for every pixel size.
  for (uint8_t size = 0; size < 4; ++size) {
    Bytes row;
    for (int i = 0; i < 300; ++i)
      row.push_back(static_cast<uint8_t>(i < 140 ? 9 : i * 7));
    writeSeed(out / "codec", codec, withTail(row, {0, size, 3, 1, 0, 0, 0, 0}));
    writeSeed(out / "codec", codec, withTail(row, {0, size, 200, 7, 0, 0, 0, 3}));
  }
  // Codec, decode (mode 1): packet streams, with a 4-byte buffer, 1-byte and 2-byte pixels.
  const std::vector<Bytes> streams = {{0x82, 0x05},
                                      {0x02, 0x01, 0x02, 0x03},
                                      {0x80, 0x07, 0x01, 0x08, 0x09},
                                      {0x84, 0x07, 0x00, 0x09},
                                      {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80, 0x09},
                                      {0xFF, 0x0A, 0x7F}};
  for (const Bytes& stream : streams)
    writeSeed(out / "codec", codec, withTail(stream, {1, 0, 3, 5, 0, 0, 0, 1}));
  writeSeed(out / "codec", codec,
            withTail({0x02, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32}, {1, 1, 3, 5, 0, 0, 0, 1}));

  printf("seeds: info %zu, load %zu, save %zu, codec %zu\n", info, load, save, codec);
  return 0;
}
