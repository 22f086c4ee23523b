// The host's picture model: row layouts to 8-bit channels and back, the quantizer, PNG files.
#include <algorithm>
#include <set>

#include "png_io.h"
#include "quantize.h"
#include "tests/support/test_support.h"

namespace {

using namespace tgahost;
using testing_support::Bytes;

// Builds a raw image from stored bytes, working out the height itself so that a case gives just a
// width. Layout and width are set before rowBytes() is called, because the length of a row depends
// on them.
RawImage rawOf(Layout layout, int32_t width, const Bytes& pixels, int32_t view = VIEW_TOP_FIRST) {
  RawImage raw;
  raw.layout = layout;
  raw.width = width;
  // Six Grey8 bytes at width 2 give 3 rows. The division drops a partial last row, so callers pass
  // whole rows.
  raw.height = static_cast<int32_t>(pixels.size() / raw.rowBytes());
  raw.viewPerspective = view;
  raw.pixels = pixels;
  // A full table of 256 zero entries gives any 8-bit index something to look up; an entry the test
  // leaves alone reads as black with alpha 0.
  raw.palette.assign(256, PaletteEntry{0, 0, 0, 0});
  return raw;
}

// The given bytes replace the buffer the constructor made and their count is not checked, so a
// caller must pass width x height x channels of them.
Picture pictureOf(int32_t width, int32_t height, int32_t channels, const Bytes& pixels) {
  Picture p(width, height, channels);
  p.pixels = pixels;
  return p;
}

struct LayoutCase {
  const char* what;
  Layout layout;
  bool alphaBit;
  Bytes raw;
  int32_t channels;
  Bytes expected;
};

// Sixteen-bit cases list the low byte first: {0x10, 0x42} is 0x4210, which holds 16 in each
// colour, and 16 widens to 16 x 8 + 16 / 4 = 132.
TEST(ConversionTest, EachRowLayoutBecomesEightBitChannels) {
  const LayoutCase cases[] = {
      {"grey", Layout::Grey8, false, {0, 128, 255}, 1, {0, 128, 255}},
      {"grey+alpha", Layout::GreyAlpha16, false, {10, 200, 30, 0}, 2, {10, 200, 30, 0}},
      {"BGR", Layout::Bgr24, false, {1, 2, 3}, 3, {3, 2, 1}},
      {"BGRA", Layout::Bgra32, false, {1, 2, 3, 4}, 4, {3, 2, 1, 4}},
      // 5-5-5: red in bits 10-14, green 5-9, blue 0-4; 5-bit values widen to reach 0 and 255.
      {"5-5-5 white", Layout::Bgr555, false, {0xFF, 0x7F}, 3, {255, 255, 255}},
      {"5-5-5 primaries",
       Layout::Bgr555,
       false,
       {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C},
       3,
       {0, 0, 255, 0, 255, 0, 255, 0, 0}},
      {"5-5-5 value 1 and 16",
       Layout::Bgr555,
       false,
       {0x21, 0x04, 0x10, 0x42},
       3,
       {8, 8, 8, 132, 132, 132}},
      {"attribute bit ignored", Layout::Bgr555, false, {0x00, 0x80}, 3, {0, 0, 0}},
      {"attribute bit as alpha",
       Layout::Bgr555,
       true,
       {0x00, 0x80, 0xFF, 0x7F},
       4,
       {0, 0, 0, 255, 255, 255, 255, 0}},
      // Declared but never set: the picture stays visible.
      {"alpha bit never set", Layout::Bgr555, true, {0xFF, 0x7F}, 3, {255, 255, 255}},
  };
  for (const LayoutCase& c : cases) {
    // The width is the byte count over the bytes per pixel, so each case is a single row: six
    // bytes of 5-5-5 make 3 pixels.
    RawImage raw =
        rawOf(c.layout, static_cast<int32_t>(c.raw.size()) / bytesPerPixel(c.layout), c.raw);
    raw.alphaBit = c.alphaBit;
    const Picture picture = toPicture(raw);
    EXPECT_EQ(picture.channels, c.channels) << c.what;
    EXPECT_EQ(picture.pixels, c.expected) << c.what;
  }
}

TEST(ConversionTest, IndexedRowsLookUpThePaletteWithAlphaOnlyFromFourByteEntries) {
  RawImage raw = rawOf(Layout::Indexed8, 3, {0, 1, 200});
  // Entries are initialised blue, green, red, alpha, while pictures hold red first; this one
  // therefore comes out as 30, 20, 10, 40.
  raw.palette[1] = PaletteEntry{10, 20, 30, 40};
  raw.palette[200] = PaletteEntry{1, 2, 3, 4};
  EXPECT_EQ(toPicture(raw).pixels, (Bytes{0, 0, 0, 30, 20, 10, 3, 2, 1}));
  // The same indices and palette are converted again with just this flag changed, which turns
  // three channels into four.
  raw.paletteAlpha = true;
  EXPECT_EQ(toPicture(raw).pixels, (Bytes{0, 0, 0, 0, 30, 20, 10, 40, 3, 2, 1, 4}));
}

TEST(ConversionTest, BottomFirstRowsComeOutTopFirst) {
  // Three rows of two pixels, stored from the bottom: the last stored row, 5 6, must come out
  // first, with the pixels inside each row keeping their order.
  const RawImage raw = rawOf(Layout::Grey8, 2, {1, 2, 3, 4, 5, 6}, VIEW_BOTTOM_FIRST);
  EXPECT_EQ(toPicture(raw).pixels, (Bytes{5, 6, 3, 4, 1, 2}));
}

TEST(ConversionTest, FiveBitWideningIsUndoneByNarrowing) {
  for (uint32_t v = 0; v < 32; ++v) {
    EXPECT_EQ(narrow5(widen5(v)), v);
    // Plain multiplication by 8 reaches just 248 for 31, where widen5 gives 255; narrowing must
    // recover the same 5 bits from either form.
    EXPECT_EQ(narrow5(static_cast<uint8_t>(v * 8)), v) << "the filter's colour-map widening";
    // Zero has no predecessor, and v - 1 would wrap round because v is unsigned.
    if (v > 0) {
      EXPECT_GT(widen5(v), widen5(v - 1));
    }
  }
  EXPECT_EQ(widen5(31), 255);
}

TEST(ConversionTest, PicturesBecomeTheLayoutsOfEachSaveDepth) {
  const Picture rgba = pictureOf(2, 1, 4, {255, 128, 8, 200, 0, 0, 0, 127});
  RawImage raw = fromPicture(rgba, 32);
  EXPECT_EQ(raw.layout, Layout::Bgra32);
  EXPECT_EQ(raw.pixels, (Bytes{8, 128, 255, 200, 0, 0, 0, 127}));
  raw = fromPicture(rgba, 24);
  EXPECT_EQ(raw.pixels, (Bytes{8, 128, 255, 0, 0, 0}));
  raw = fromPicture(rgba, 16);  // red 31, green 16, blue 1; bit 15 from alpha >= 128
  // The first pixel is 31 << 10 | 16 << 5 | 1 = 0x7E01, and alpha 200 adds bit 15 to make 0xFE01,
  // stored low byte first. Alpha 127 falls just short of the threshold, so the second pixel stays
  // 0.
  EXPECT_EQ(raw.pixels, (Bytes{0x01, 0xFE, 0x00, 0x00}));

  const Picture grey = pictureOf(2, 1, 1, {7, 250});
  EXPECT_EQ(fromPicture(grey, 24).pixels, (Bytes{7, 7, 7, 250, 250, 250}));
  // Grey has no alpha of its own, so a 32-bit save fills in 255, fully opaque.
  EXPECT_EQ(fromPicture(grey, 32).pixels, (Bytes{7, 7, 7, 255, 250, 250, 250, 255}));
  raw = fromPicture(grey, 8);
  ASSERT_EQ(raw.palette.size(), 256u);
  // Reading back gives three channels, not one, so the 8-bit form of a grey picture is indexed
  // through its palette. The check goes through toPicture and does not fix which index each grey
  // gets.
  EXPECT_EQ(toPicture(raw).pixels, (Bytes{7, 7, 7, 250, 250, 250}));
}

TEST(ConversionTest, ColourRowsOfEveryWidthSwapRedAndBlue) {
  // Widths around the several pixels a step that colour rows take, and the row ends.
  for (int32_t width = 1; width <= 23; ++width)
    for (const int32_t channels : {3, 4}) {
      Bytes pixels(static_cast<size_t>(width) * channels);
      // The step 37 is odd, so values repeat only after 256 bytes. The longest row here has 92, so
      // its bytes all differ and one taken from the wrong place shows up.
      for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 37 + 11);
      const RawImage raw = fromPicture(pictureOf(width, 1, channels, pixels), channels * 8);
      Bytes expected = pixels;
      // Only the first and third byte of a pixel change places; with four channels the alpha at i
      // + 3 stays where it is.
      for (size_t i = 0; i < expected.size(); i += channels)
        std::swap(expected[i], expected[i + 2]);
      EXPECT_EQ(raw.pixels, expected) << width << " pixels of " << channels;
    }
}

TEST(ConversionTest, SixteenBitPixelsSurviveAPassThroughEightBits) {
  Bytes raw;
  // Stepping by 7 samples the 16-bit range on both sides of 0x8000. Some pixels therefore set bit
  // 15, which keeps the alpha channel: a set bit becomes 255 and a clear one 0, and the threshold
  // of 128 turns each back.
  for (uint32_t v = 0; v < 0x10000; v += 7) {
    raw.push_back(static_cast<uint8_t>(v));
    raw.push_back(static_cast<uint8_t>(v >> 8));
  }
  RawImage in = rawOf(Layout::Bgr555, static_cast<int32_t>(raw.size() / 2), raw);
  in.alphaBit = true;
  EXPECT_EQ(fromPicture(toPicture(in), 16).pixels, raw);
}

// Red depends on x alone and green on y alone, so no two pixels share a colour as long as nothing
// wraps. Sides up to 64 keep that: 63 x 4 and (63 + 63) x 2 are both 252.
Picture gradient(int32_t width, int32_t height) {
  Picture p(width, height, 3);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* d = p.row(y) + 3 * x;
      d[0] = static_cast<uint8_t>(x * 4);
      d[1] = static_cast<uint8_t>(y * 4);
      d[2] = static_cast<uint8_t>((x + y) * 2);
    }
  return p;
}

TEST(QuantizeTest, AtMost256ColoursGiveAnExactSortedPalette) {
  Picture p = gradient(16, 16);  // 256 colours
  IndexedPicture indexed = quantize(p);
  EXPECT_TRUE(indexed.exact);
  ASSERT_EQ(indexed.palette.size(), 256u);
  EXPECT_TRUE(std::is_sorted(indexed.palette.begin(), indexed.palette.end(),
                             [](const PaletteEntry& a, const PaletteEntry& b) {
                               return std::tie(a.red, a.green, a.blue) <
                                      std::tie(b.red, b.green, b.blue);
                             }));
  // An exact palette must give back each pixel unchanged. The stride of 3 relies on the gradient
  // having three channels.
  for (size_t i = 0; i < indexed.indices.size(); ++i) {
    const PaletteEntry& e = indexed.palette[indexed.indices[i]];
    EXPECT_EQ((Bytes{e.red, e.green, e.blue}), Bytes(&p.pixels[3 * i], &p.pixels[3 * i + 3]));
  }
  // Two pixels that differ only in alpha must share one palette entry.
  EXPECT_EQ(quantize(pictureOf(2, 1, 4, {9, 9, 9, 0, 9, 9, 9, 255})).palette.size(), 1u)
      << "alpha takes no part";
}

TEST(QuantizeTest, MoreColoursAreMedianCutToCloseOnes) {
  const Picture p = gradient(64, 64);  // 4096 colours in a smooth cube slice
  const IndexedPicture indexed = quantize(p);
  EXPECT_FALSE(indexed.exact);
  EXPECT_EQ(indexed.palette.size(), 256u);
  int worst = 0;
  double total = 0;
  for (size_t i = 0; i < indexed.indices.size(); ++i) {
    const PaletteEntry& e = indexed.palette[indexed.indices[i]];
    // A pixel's error is its largest channel difference. The bytes are promoted to int before
    // subtracting, so a negative difference reaches std::abs intact.
    const int error =
        std::max({std::abs(e.red - p.pixels[3 * i]), std::abs(e.green - p.pixels[3 * i + 1]),
                  std::abs(e.blue - p.pixels[3 * i + 2])});
    worst = std::max(worst, error);
    total += error;
  }
  EXPECT_LE(worst, 24);
  EXPECT_LE(total / static_cast<double>(indexed.indices.size()), 8.0);
  const IndexedPicture again = quantize(p);
  EXPECT_EQ(again.indices, indexed.indices) << "the same picture gives the same palette";
}

// Mean absolute channel error of the picture as quantize indexes it.
double meanError(const Picture& p, const IndexedPicture& indexed) {
  // Needs a three-channel picture with at least one pixel, and the indices made from that same
  // picture. A single pixel off by 3, 0 and 6 gives 9 / 3 = 3.
  double total = 0;
  for (size_t i = 0; i < indexed.indices.size(); ++i) {
    const PaletteEntry& e = indexed.palette[indexed.indices[i]];
    total += std::abs(e.red - p.pixels[3 * i]) + std::abs(e.green - p.pixels[3 * i + 1]) +
             std::abs(e.blue - p.pixels[3 * i + 2]);
  }
  return total / (3.0 * static_cast<double>(indexed.indices.size()));
}

// Many-colour pictures: every colour of a scattered sample of the cube, and gradients with noise.
// The figures are what the earlier quantizer (median cut over every distinct colour, each colour
// taking its box's mean) reached on the same pictures; the bucketed one must do no worse.
TEST(QuantizeTest, ManyColoursAreAtLeastAsCloseAsTheExactColourMedianCut) {
  Picture scattered(256, 256, 3), noisy(256, 256, 3);
  // The fixed seed advances once per pixel in row order, so each run builds the same noise.
  // Changing the seed or the loop order changes the picture that the limit below was measured on.
  uint32_t seed = 12345;
  for (int32_t y = 0; y < 256; ++y)
    for (int32_t x = 0; x < 256; ++x) {
      // The product wraps at 32 bits and is then masked to 24. An odd multiplier maps different
      // inputs below 2^24 to different results, so the 65536 pixels have 65536 distinct colours.
      const uint32_t c = static_cast<uint32_t>(y * 256 + x) * 2654435761u & 0xFFFFFF;
      uint8_t* d = scattered.row(y) + 3 * x;
      d[0] = static_cast<uint8_t>(c >> 16);
      d[1] = static_cast<uint8_t>(c >> 8);
      d[2] = static_cast<uint8_t>(c);
      seed = seed * 1103515245 + 12345;
      // The remainder 0 to 16 becomes noise from -8 to 8.
      const int n = static_cast<int>((seed >> 16) % 17) - 8;
      d = noisy.row(y) + 3 * x;
      // Clamping comes before the cast: 255 + 8 = 263 would otherwise wrap to 7 and put a dark
      // speck in a bright area.
      d[0] = static_cast<uint8_t>(std::clamp(x + n, 0, 255));
      d[1] = static_cast<uint8_t>(std::clamp(y - n, 0, 255));
      // The sum of x and y reaches 510, scaled here to 0 to 255. The XOR touches just the low
      // three bits, so the value stays in range.
      d[2] = static_cast<uint8_t>(std::clamp(((x + y) * 255 / 510) ^ (n & 7), 0, 255));
    }
  EXPECT_LE(meanError(scattered, quantize(scattered)), 10.6527);
  EXPECT_LE(meanError(noisy, quantize(noisy)), 4.0991);
}

TEST(PngTest, EveryChannelCountRoundTrips) {
  testing_support::TempDir dir;
  for (int32_t channels = 1; channels <= 4; ++channels) {
    Picture p(5, 3, channels);
    for (size_t i = 0; i < p.pixels.size(); ++i)
      p.pixels[i] = static_cast<uint8_t>(i * 37);
    const std::string path = dir.file("p" + std::to_string(channels) + ".png");
    std::string error;
    ASSERT_TRUE(writePng(path, p, &error)) << error;
    Picture back;
    ASSERT_TRUE(readPng(path, &back, &error)) << error;
    EXPECT_EQ(back.channels, channels);
    EXPECT_EQ(back.width, 5);
    EXPECT_EQ(back.pixels, p.pixels);
  }
}

TEST(PngTest, FilesThatAreNotPngsSayWhy) {
  testing_support::TempDir dir;
  Picture p(4, 4, 3);
  std::string error;
  ASSERT_TRUE(writePng(dir.file("good.png"), p, &error));
  Bytes cut = testing_support::readFile(dir.file("good.png"));
  // Half of a valid file still has the PNG signature, so the reader must recognise the format and
  // then report damage, unlike the text case.
  cut.resize(cut.size() / 2);

  const std::pair<std::string, std::string> cases[] = {
      {dir.write("text.png", Bytes{'h', 'e', 'l', 'l', 'o'}), "not a PNG file"},
      {dir.write("cut.png", cut), "damaged PNG file"},
      {dir.file("missing.png"), "cannot open"},
  };
  for (const auto& [path, message] : cases) {
    Picture back;
    // The string is shared by the cases, so it is emptied to keep an earlier message from
    // satisfying the next check.
    error.clear();
    EXPECT_FALSE(readPng(path, &back, &error)) << path;
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

TEST(PngTest, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  testing_support::TempDir dir;
  // Three marker bytes stand for the earlier file; they must survive unchanged when the write to
  // the same path fails.
  const std::string path = dir.write("out.png", Bytes{1, 2, 3});
  std::string error;
  // A picture of zero width cannot be written, so this call fails for its content and the next one
  // for its missing folder.
  EXPECT_FALSE(writePng(path, Picture(0, 4, 3), &error));
  EXPECT_FALSE(writePng(dir.file("no/such/folder.png"), Picture(1, 1, 3), &error));
  EXPECT_NE(error.find("cannot create a file in"), std::string::npos) << error;
  EXPECT_EQ(testing_support::readFile(path), (Bytes{1, 2, 3}));
  // The one entry left is out.png itself, so neither failed call left a temporary behind.
  EXPECT_EQ(testing_support::listFiles(dir.path(), "").size(), 1u);
}

}  // namespace
