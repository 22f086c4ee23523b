// Files the save writes, read back by the load: every depth, both formats, both row orders.
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "api/filters/tga/common/tga.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

class RoundTripTest : public KernelTest {
 protected:
  TempDir dir_;
};

// Rows of a picture, top row first: long runs (across the 128-pixel packet limit), single
// repeats and stretches of noise, so both packet kinds and their limits occur.
std::vector<Bytes> picture(uint32_t width, uint32_t height, uint32_t pixelSize, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row;
    const size_t rowBytes = static_cast<size_t>(width) * pixelSize;
    while (row.size() < rowBytes) {
      const bool run = random() % 2 == 0;
      const uint32_t length = 1 + random() % (run ? 200 : 150);
      Bytes pixel(pixelSize);
      for (uint8_t& b : pixel)
        b = static_cast<uint8_t>(random());
      for (uint32_t k = 0; k < length && row.size() < rowBytes; ++k) {
        if (!run)
          for (uint8_t& b : pixel)
            b = static_cast<uint8_t>(random());
        row.insert(row.end(), pixel.begin(), pixel.end());
      }
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_F(RoundTripTest, SavedFilesLoadBackRowForRow) {
  for (int32_t bits : {8, 16, 24, 32}) {
    for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE}) {
      for (int32_t view : {VIEW_TOP_FIRST, VIEW_BOTTOM_FIRST}) {
        for (uint32_t width : {1u, 300u}) {
          const std::string name = "bits" + std::to_string(bits) + "_format" +
                                   std::to_string(format) + "_view" + std::to_string(view) +
                                   "_width" + std::to_string(width);
          SCOPED_TRACE(name);
          const uint32_t pixelSize = static_cast<uint32_t>(bits) / 8;
          const uint32_t height = 5;
          const std::vector<Bytes> top = picture(width, height, pixelSize, width + bits);

          // The host stores the picture in its own row order.
          SaveHost host(static_cast<int32_t>(width), height, bits, view);
          std::vector<Bytes> stored = top;
          if (view == VIEW_BOTTOM_FIRST) std::reverse(stored.begin(), stored.end());
          host.setRows(stored);
          const std::string path = dir_.file(name + ".tga");
          FltSaveRequest request = host.request(path, bits, format);
          ASSERT_EQ(fltSave(&request), FLT_SUCCESS);

          LoadSetup load(path, width * pixelSize, bits, static_cast<int32_t>(width));
          ASSERT_EQ(load.run(), FLT_SUCCESS);
          // The file holds the bottom row first, and the load hands rows over in file order.
          std::vector<Bytes> bottomFirst = top;
          std::reverse(bottomFirst.begin(), bottomFirst.end());
          EXPECT_EQ(load.capture.rows, bottomFirst);
          EXPECT_EQ(load.bitmap.viewPerspective, VIEW_BOTTOM_FIRST);
          EXPECT_EQ(load.bitmap.colorOrder, bits == 8 ? 0 : 1);

          if (bits == 8) {
            PaletteEntry palette[257];
            ASSERT_EQ(kernelBitmapPalette(&load.bitmap, palette, 257), 256);
            EXPECT_EQ(load.bitmap.colorsUsed, 256);
            for (int i = 0; i < 256; ++i) {
              const uint8_t* entry = host.colorTable.data() + 8 + 4 * i;
              EXPECT_EQ(palette[i].blue, entry[0]) << i;
              EXPECT_EQ(palette[i].green, entry[1]) << i;
              EXPECT_EQ(palette[i].red, entry[2]) << i;
              EXPECT_EQ(palette[i].fourth, 0) << i;
            }
            kernelForgetBitmapPalette(&load.bitmap);
          }
        }
      }
    }
  }
}

}  // namespace
