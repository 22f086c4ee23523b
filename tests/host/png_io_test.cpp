// PNG files as the host writes and reads them: rows filtered by the host and deflated whole,
// read back whole by libdeflate, or through libpng when a file is not as that path expects.
// Every file written is also read by libpng's own reader, so the writer and the reader do not
// only agree with each other.
#include <png.h>
#include <stdlib.h>
#include <zlib.h>

#include "libpng_file.h"
#include "png_io.h"
#include "tests/support/test_support.h"

namespace {

using namespace tgahost;
using testing_support::Bytes;

// Flat areas, gradients, noise and sharp edges, so that every row filter wins somewhere.
Picture mixedPicture(int32_t width, int32_t height, int32_t channels) {
  Picture p(width, height, channels);
  uint32_t seed = 99;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      for (int32_t c = 0; c < channels; ++c) {
        seed = seed * 1103515245u + 12345u;
        const int band = (y / 4) % 4;
        const int value = band == 0   ? 200                                     // flat
                          : band == 1 ? x * 3 + c * 40                          // across
                          : band == 2 ? y * 5 + x + c                           // diagonal
                                      : static_cast<int>((seed >> 16) & 0xFF);  // noise
        p.row(y)[static_cast<size_t>(x * channels + c)] = static_cast<uint8_t>(value);
      }
  return p;
}

// libpng's own reading of the file, as 8-bit channels of the file's own kind.
Bytes libpngPixels(const std::string& path, int32_t channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  static const png_uint_32 kFormats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                         PNG_FORMAT_RGBA};
  image.format = kFormats[channels - 1];
  Bytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
  png_image_free(&image);
  return pixels;
}

TEST(PngFiles, EveryChannelCountAndLevelRoundTripsAndLibpngReadsTheSame) {
  testing_support::TempDir dir;
  // Widths around the sixteen bytes the filters take at a time, and one pixel wide.
  for (const int32_t width : {1, 5, 17, 70})
    for (int32_t channels = 1; channels <= 4; ++channels)
      for (const int level : {0, 1, 6, 9}) {
        const Picture p = mixedPicture(width, 23, channels);
        const std::string what = std::to_string(width) + " wide, " + std::to_string(channels) +
                                 " channels, level " + std::to_string(level);
        const std::string path = dir.file("p.png");
        std::string error;
        ASSERT_TRUE(writePng(path, p, &error, level)) << what << ": " << error;
        Picture back;
        ASSERT_TRUE(readPng(path, &back, &error)) << what << ": " << error;
        EXPECT_EQ(back.channels, channels) << what;
        EXPECT_EQ(back.width, width) << what;
        EXPECT_EQ(back.pixels, p.pixels) << what;
        EXPECT_EQ(libpngPixels(path, channels), p.pixels) << what;
      }
}

// The picture written by libpng with every row filtered one way, so the reader meets each
// filter on every row whatever filter the host's own writer would choose.
bool writeWithLibpng(const std::string& path, const Picture& p, int filter) {
  static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  return libpng_file::write(
      path, static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height), 8,
      kTypes[p.channels - 1], p.pixels,
      [filter](png_structp png, png_infop) { png_set_filter(png, PNG_FILTER_TYPE_BASE, filter); });
}

TEST(PngFiles, EveryRowFilterIsUndoneForEveryChannelCount) {
  testing_support::TempDir dir;
  const struct {
    int filter;
    const char* name;
  } kFilters[] = {{PNG_FILTER_NONE, "none"},
                  {PNG_FILTER_SUB, "sub"},
                  {PNG_FILTER_UP, "up"},
                  {PNG_FILTER_AVG, "average"},
                  {PNG_FILTER_PAETH, "Paeth"}};
  for (const auto& f : kFilters)
    for (const int32_t width : {1, 6, 70})
      for (int32_t channels = 1; channels <= 4; ++channels) {
        const Picture p = mixedPicture(width, 19, channels);
        const std::string what = std::string(f.name) + ", " + std::to_string(width) + " wide, " +
                                 std::to_string(channels) + " channels";
        const std::string path = dir.file("f.png");
        ASSERT_TRUE(writeWithLibpng(path, p, f.filter)) << what;
        Picture back;
        std::string error;
        ASSERT_TRUE(readPng(path, &back, &error)) << what << ": " << error;
        EXPECT_EQ(back.pixels, p.pixels) << what;
      }
}

// The filtered rows of a PNG written by writePng: its IDAT chunks inflated by zlib.
Bytes filteredRows(const Bytes& file, size_t size) {
  Bytes stream;
  for (size_t at = 8; at + 12 <= file.size();) {
    const size_t length = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 |
                          size_t{file[at + 2]} << 8 | file[at + 3];
    if (memcmp(&file[at + 4], "IDAT", 4) == 0)
      stream.insert(stream.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
    at += length + 12;
  }
  Bytes rows(size);
  uLongf got = size;
  if (uncompress(rows.data(), &got, stream.data(), stream.size()) != Z_OK || got != size) return {};
  return rows;
}

// Each row's filter sums, counted here one byte at a time: the filter a row was written with must
// have the least of them, whichever wide path the writer took.
TEST(PngFiles, EachRowTakesTheFilterWithTheLeastSum) {
  testing_support::TempDir dir;
  // Row lengths below, at and past the 16 and 32 bytes the filter sums take at a time.
  for (const int32_t width : {3, 11, 16, 33, 101})
    for (const int32_t channels : {1, 3, 4}) {
      const Picture p = mixedPicture(width, 40, channels);
      const std::string what = std::to_string(width) + " wide, " + std::to_string(channels);
      std::string error;
      ASSERT_TRUE(writePng(dir.file("s.png"), p, &error)) << what << ": " << error;
      const size_t rowBytes = p.rowBytes(), pixel = static_cast<size_t>(channels);
      const Bytes rows = filteredRows(testing_support::readFile(dir.file("s.png")),
                                      (rowBytes + 1) * static_cast<size_t>(p.height));
      ASSERT_FALSE(rows.empty()) << what;
      for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = p.row(y);
        const Bytes zeros(rowBytes, 0);
        const uint8_t* above = y > 0 ? p.row(y - 1) : zeros.data();
        uint32_t sums[5] = {};
        for (size_t i = 0; i < rowBytes; ++i) {
          const int a = i >= pixel ? row[i - pixel] : 0, b = above[i],
                    c = i >= pixel ? above[i - pixel] : 0;
          const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
          const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          const int predicted[5] = {0, a, b, (a + b) / 2, paeth};
          for (int f = 0; f < 5; ++f) {
            const int v = (row[i] - predicted[f]) & 0xFF;
            sums[f] += static_cast<uint32_t>(v < 128 ? v : 256 - v);
          }
        }
        const uint8_t chosen = rows[(rowBytes + 1) * static_cast<size_t>(y)];
        ASSERT_LT(chosen, 5) << what << ", row " << y;
        EXPECT_EQ(sums[chosen], *std::min_element(sums, sums + 5)) << what << ", row " << y;
      }
    }
}

TEST(PngFiles, RowFiltersAndLevelsShrinkWhatTheyShould) {
  // A gradient that only the row filters see as repeats: filtered, deflate packs it to almost
  // nothing; at level 0 nothing is filtered or compressed.
  testing_support::TempDir dir;
  Picture p(256, 256, 3);
  for (int32_t y = 0; y < 256; ++y)
    for (int32_t x = 0; x < 256; ++x)
      for (int32_t c = 0; c < 3; ++c)
        p.row(y)[x * 3 + c] = static_cast<uint8_t>(x * (c + 1) + y * 3);
  std::string error;
  size_t sizes[10] = {};
  for (const int level : {0, 1, 6}) {
    const std::string path = dir.file("l" + std::to_string(level) + ".png");
    ASSERT_TRUE(writePng(path, p, &error, level)) << error;
    sizes[level] = testing_support::readFile(path).size();
  }
  EXPECT_GT(sizes[0], p.pixels.size());
  EXPECT_LT(sizes[1] * 50, p.pixels.size()) << sizes[1];
  EXPECT_LE(sizes[6], sizes[1]);
}

TEST(PngFiles, FilesTheWholeReadDoesNotTakeAreReadOrRefusedByLibpng) {
  testing_support::TempDir dir;
  std::string error;
  // Over a MiB of image data: several IDAT chunks.
  const Picture big = mixedPicture(700, 600, 3);
  const std::string bigPath = dir.file("big.png");
  ASSERT_TRUE(writePng(bigPath, big, &error)) << error;
  Picture back;
  ASSERT_TRUE(readPng(bigPath, &back, &error)) << error;
  EXPECT_EQ(back.pixels, big.pixels);

  // A byte of the image data changed: the chunk's CRC no longer holds, and libpng says so.
  const Picture small = mixedPicture(40, 30, 4);
  ASSERT_TRUE(writePng(dir.file("good.png"), small, &error)) << error;
  Bytes damaged = testing_support::readFile(dir.file("good.png"));
  const size_t idat = std::string(damaged.begin(), damaged.end()).find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  damaged[idat + 10] ^= 0x40;
  EXPECT_FALSE(readPng(dir.write("crc.png", damaged), &back, &error));
  EXPECT_NE(error.find("damaged PNG file"), std::string::npos) << error;

  // 16-bit grey, which libpng narrows to its high bytes: through libpng.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 2;
  image.format = PNG_FORMAT_LINEAR_Y;
  const uint16_t grey[6] = {0, 1000, 20000, 40000, 60000, 65535};
  const std::string wide = dir.file("wide.png");
  ASSERT_TRUE(png_image_write_to_file(&image, wide.c_str(), 0, grey, 0, nullptr));
  ASSERT_TRUE(readPng(wide, &back, &error)) << error;
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.pixels, (Bytes{0, 3, 78, 156, 234, 255}));
}

}  // namespace
