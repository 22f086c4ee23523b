/*
 * Builds the pictures to save and the list of files to load. savePictures fills small pictures
 * from a fixed-seed generator and adds some from bench::makePicture; loadFiles encodes those same
 * pictures, each with and without run-length packets, and lists them after the corpus and the
 * kit's images. The folder for the written files must already be usable, since nothing here
 * creates it.
 */
#include "diff_inputs.h"

#include <stdint.h>

#include <algorithm>
#include <filesystem>

#include "tests/kit/pictures.h"

namespace diff {

std::vector<bench::Picture> savePictures() {
  std::vector<bench::Picture> pictures;
  // The fixed seed and the wrapping 32-bit arithmetic give the same pictures on each call; next
  // yields the upper 16 bits, 0 to 65535.
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (const int bytesPerPixel : {1, 2, 3, 4}) {
    // Widths 129 and 130 lie just past the 128 pixels one run-length packet can hold.
    for (const int width : {1, 2, 3, 5, 8, 17, 31, 64, 129, 130, 257, 1000}) {
      bench::Picture picture;
      picture.width = width;
      picture.height = 9;
      picture.bytesPerPixel = bytesPerPixel;
      picture.kind = bytesPerPixel == 1 ? bench::Kind::ColorMapped : bench::Kind::TrueColor;
      picture.pixels.resize(picture.pixelBytes());
      if (bytesPerPixel == 1) {
        picture.palette.resize(256 * 3);
        for (size_t i = 0; i < picture.palette.size(); ++i)
          picture.palette[i] = static_cast<uint8_t>(i * 5 + 1);
      }
      for (int y = 0; y < picture.height; ++y) {
        // Row y: runs of up to 2^y pixels (y 0: noise; the last rows: runs past a packet),
        // values from a small set so that equal neighbours also appear by chance.
        uint8_t* row = picture.pixels.data() + picture.rowBytes() * static_cast<size_t>(y);
        int x = 0;
        while (x < width) {
          // Row 0 takes the remainder by 1, so its runs are one pixel long; row 8 takes it by 256,
          // so runs reach 256 pixels unless the row ends first.
          const int run = 1 + static_cast<int>(next() % (1u << std::min(y, 8)));
          const uint32_t value = next() % (y % 3 == 0 ? 4 : 65536);
          for (int k = 0; k < run && x < width; ++k, ++x) {
            // Each byte is the value shifted three bits further: 0x1234 gives 0x34, 0x46, 0x48 and
            // so on.
            for (int b = 0; b < bytesPerPixel; ++b)
              row[static_cast<size_t>(x) * bytesPerPixel + b] =
                  static_cast<uint8_t>(value >> (3 * b));
          }
        }
      }
      pictures.push_back(std::move(picture));
    }
  }
  for (const auto content : {bench::Content::Photo, bench::Content::Graphic}) {
    pictures.push_back(bench::makePicture(content, bench::Kind::TrueColor, 3, 300, 40));
    pictures.push_back(bench::makePicture(content, bench::Kind::TrueColor, 4, 300, 40));
    // (graphic content comes at 8, 24 and 32 bits only)
    if (content == bench::Content::Photo)
      pictures.push_back(bench::makePicture(content, bench::Kind::TrueColor, 2, 300, 40));
    pictures.push_back(bench::makePicture(content, bench::Kind::ColorMapped, 1, 300, 40));
  }
  return pictures;
}

std::vector<std::string> loadFiles(const std::string& corpusDir,
                                   const std::string& dir,
                                   size_t* corpusFiles) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  if (!corpusDir.empty() && fs::is_directory(corpusDir)) {
    for (const auto& entry : fs::recursive_directory_iterator(corpusDir)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order; sorting keeps the list the same from run to run.
    std::sort(files.begin(), files.end());
  }
  *corpusFiles = files.size();
  // One counter numbers both groups, so no two written files share a name.
  int made_files = 0;
  for (const kit::TestImage& image : kit::testImages()) {
    const std::string path = dir + "/kit-" + std::to_string(made_files++) + ".tga";
    bench::writeFile(path, image.file);
    files.push_back(path);
  }
  for (const bench::Picture& picture : savePictures()) {
    for (const bool rle : {true, false}) {
      const std::string path = dir + "/made-" + std::to_string(made_files++) + ".tga";
      bench::writeFile(path, bench::encodeTga(picture, rle));
      files.push_back(path);
    }
  }
  return files;
}

}  // namespace diff
