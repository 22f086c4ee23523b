// The rules by which the host shows what a TGA file means (origin, colour maps, alpha), and the
// text it writes for file names and strings, each checked against a table.
#include "json_text.h"
#include "tests/support/test_support.h"
#include "tga_meaning.h"

namespace {

using namespace tgahost;
using namespace testing_support;

// A 3 x 2 grey image whose pixels are numbered in storage order, as the filter places them:
// rows top first by the row order it reports, pixels as stored.
RawImage numbered() {
  RawImage raw;
  raw.width = 3;
  raw.height = 2;
  raw.layout = Layout::Grey8;
  raw.pixels = {1, 2, 3, 4, 5, 6};
  return raw;
}

TEST(OriginTest, EveryOriginIsShownTopLeftFirst) {
  // What the filter placed for each origin, and the picture the file describes. Bottom-left
  // and top-left come placed already; right-to-left rows are mirrored; a top-right file the
  // filter takes as bottom row first, so its rows are also put back in order.
  const struct {
    uint8_t descriptor;
    Bytes shown;
  } cases[] = {
      {0x00, {1, 2, 3, 4, 5, 6}}, {0x20, {1, 2, 3, 4, 5, 6}}, {0x10, {3, 2, 1, 6, 5, 4}},
      {0x30, {6, 5, 4, 3, 2, 1}}, {0x3F, {6, 5, 4, 3, 2, 1}},  // the alpha bits do not matter
  };
  for (const auto& c : cases) {
    RawImage raw = numbered();
    orientRows(c.descriptor, &raw);
    EXPECT_EQ(raw.pixels, c.shown) << int(c.descriptor);
  }
  // Wider pixels move whole.
  RawImage wide;
  wide.width = 2;
  wide.height = 1;
  wide.layout = Layout::Bgr24;
  wide.pixels = {1, 2, 3, 4, 5, 6};
  orientRows(0x10, &wide);
  EXPECT_EQ(wide.pixels, (Bytes{4, 5, 6, 1, 2, 3}));
  // Without pixels (a zero width) there is nothing to move, and no null buffer is touched.
  RawImage empty = numbered();
  empty.width = 0;
  empty.pixels.clear();
  orientRows(0x30, &empty);
  EXPECT_TRUE(empty.pixels.empty());
}

TEST(OriginTest, ABandOfATopRightFileIsAskedOfTheFilterFromTheOtherEnd) {
  EXPECT_EQ(filterFirstRow(0x30, 10, 0, 3), 7);
  EXPECT_EQ(filterFirstRow(0x30, 10, 7, 3), 0);
  EXPECT_EQ(filterFirstRow(0x30, 10, 0, 10), 0);
  for (uint8_t descriptor : {0x00, 0x10, 0x20})
    EXPECT_EQ(filterFirstRow(descriptor, 10, 2, 3), 2);
}

TEST(ColorMapTest, EntriesOfEverySizeBecomePaletteEntries) {
  const struct {
    uint8_t size;
    Bytes bytes;
    PaletteEntry expected;  // blue, green, red, fourth
  } cases[] = {
      // 5-bit fields widen as 5-bit pixels do: 31 -> 255, 16 -> 132, 1 -> 8.
      {15, {0xFF, 0x7F}, {255, 255, 255, 0}},
      {16, {0xFF, 0xFF}, {255, 255, 255, 0}},  // bit 15 is no alpha in a colour map
      {16, {0x10, 0x04}, {132, 0, 8, 0}},
      {24, {10, 20, 30}, {10, 20, 30, 0}},
      {32, {10, 20, 30, 40}, {10, 20, 30, 40}},
  };
  for (const auto& c : cases) {
    const PaletteEntry e = colorMapEntry(c.bytes.data(), c.size);
    EXPECT_EQ(Bytes({e.blue, e.green, e.red, e.fourth}),
              Bytes({c.expected.blue, c.expected.green, c.expected.red, c.expected.fourth}))
        << int(c.size);
  }
}

TEST(ColorMapTest, FileEntryJIsPaletteIndexFirstPlusJ) {
  TgaHeader header;
  header.colorMapType = 1;
  header.colorMapEntrySize = 24;
  header.colorMapFirst = 254;
  header.colorMapLength = 3;  // the third entry would land past index 255
  const Bytes map = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<PaletteEntry> palette = paletteFromColorMap(map.data(), map.size(), header);
  ASSERT_EQ(palette.size(), 256u);
  EXPECT_EQ(palette[253].blue, 0);
  EXPECT_EQ(Bytes({palette[254].blue, palette[254].red, palette[255].blue, palette[255].red}),
            (Bytes{1, 3, 4, 6}));
  // A map cut short gives the entries it holds, the rest black.
  header.colorMapFirst = 0;
  const std::vector<PaletteEntry> cut = paletteFromColorMap(map.data(), 5, header);
  EXPECT_EQ(Bytes({cut[0].red, cut[1].red, cut[1].blue}), (Bytes{3, 0, 0}));
}

TEST(AlphaTest, TheAttributeTypeDecidesWhatAlphaMeans) {
  const struct {
    bool valid;
    uint8_t type;
    AlphaUse use;
  } cases[] = {
      {false, 3, AlphaUse::Stored},  {true, 0, AlphaUse::Ignore},
      {true, 1, AlphaUse::Ignore},   {true, 2, AlphaUse::Ignore},
      {true, 3, AlphaUse::Straight}, {true, 4, AlphaUse::Premultiplied},
      {true, 5, AlphaUse::Stored},   {true, 255, AlphaUse::Stored},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alphaUseOf(c.valid, c.type), c.use) << int(c.type);
}

TEST(AlphaTest, PremultipliedColourIsDividedByAlpha) {
  const struct {
    uint8_t channel, alpha, expected;
  } cases[] = {{0, 0, 0},      {50, 0, 0},      {100, 255, 100},
               {64, 128, 128}, {127, 254, 128}, {200, 100, 255}};  // colour above alpha is clamped
  for (const auto& c : cases)
    EXPECT_EQ(unpremultiplied(c.channel, c.alpha), c.expected)
        << int(c.channel) << "/" << int(c.alpha);
}

TEST(AlphaTest, ToPictureShowsAlphaAsTheFileMeansIt) {
  RawImage bgra;
  bgra.width = 2;
  bgra.height = 1;
  bgra.layout = Layout::Bgra32;
  bgra.pixels = {10, 20, 60, 128, 1, 2, 3, 0};
  RawImage bits;  // 5-5-5 with bit 15 declared but set in no pixel
  bits.width = 2;
  bits.height = 1;
  bits.layout = Layout::Bgr555;
  bits.alphaBit = true;
  bits.pixels = {0xFF, 0x7F, 0x00, 0x00};
  const struct {
    const char* what;
    RawImage raw;
    AlphaUse use;
    int32_t channels;
    Bytes pixels;
  } cases[] = {
      {"stored", bgra, AlphaUse::Stored, 4, {60, 20, 10, 128, 3, 2, 1, 0}},
      {"ignored", bgra, AlphaUse::Ignore, 3, {60, 20, 10, 3, 2, 1}},
      {"premultiplied", bgra, AlphaUse::Premultiplied, 4, {120, 40, 20, 128, 0, 0, 0, 0}},
      {"no bit set: opaque", bits, AlphaUse::Stored, 3, {255, 255, 255, 0, 0, 0}},
      {"no bit set, but alpha", bits, AlphaUse::Straight, 4, {255, 255, 255, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    RawImage raw = c.raw;
    raw.alphaUse = c.use;
    const Picture picture = toPicture(raw);
    EXPECT_EQ(picture.channels, c.channels) << c.what;
    EXPECT_EQ(picture.pixels, c.pixels) << c.what;
  }
}

TEST(JsonTextTest, EveryStringBecomesValidUtf8Json) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"plain.tga", "\"plain.tga\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnew\nline\x01\x7f", "\"tab\\tnew\\nline\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
      {"latin1 \xe9.tga", "\"latin1 \\ufffd.tga\""},             // a lone lead byte
      {"\x80\xbf", "\"\\ufffd\\ufffd\""},                        // stray continuation bytes
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},                // a sequence cut short
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsonString(c.bytes), c.json) << c.json;
}

TEST(JsonTextTest, PrintableTextEscapesEverythingElse) {
  EXPECT_EQ(printableText("Truevision(R) Sample"), "Truevision(R) Sample");
  EXPECT_EQ(printableText(std::string("a\\b\x01\xff\0", 6)), "a\\\\b\\x01\\xff\\x00");
}

}  // namespace
