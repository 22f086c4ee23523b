// The colour-map step of a load: entry conversion, limits, grey ramps, the counts handed to the
// bitmap and the host calls made, driven directly on a file standing at the colour map.
#include <string.h>

#include <iterator>

#include "api/filters/tga/common/tga.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// A negative number that no row of the tables expects as a real result, so an output the reader
// never wrote stands apart from one it set to 0.
constexpr int32_t kUnset = -777;  // out-values and colorsUsed before the call

// The members follow the byte order of a 24- or 32-bit map entry, so expected colours can be
// written in the order of the file's bytes.
struct Rgba {
  uint8_t blue, green, red, fourth;
  bool operator==(const Rgba&) const = default;
};

// GoogleTest prints a failed comparison through this; the int casts are needed because a uint8_t
// would be streamed as a character.
std::ostream& operator<<(std::ostream& out, const Rgba& e) {
  return out << "(" << int(e.blue) << "," << int(e.green) << "," << int(e.red) << ","
             << int(e.fourth) << ")";
}

// What one read() left behind. Two of the fields are handed to the reader as its output arguments,
// so their kUnset start shows whether it wrote them.
struct MapOutcome {
  int32_t result = kUnset;
  int32_t colorMapBytes = kUnset;
  int32_t bytesPerPixel = kUnset;
  int32_t colorsUsed = kUnset;
  int32_t storedCount = -1;  // -1: no palette stored
  std::vector<Rgba> palette;
  std::vector<std::string> calls;
};

class ColorMapTest : public KernelTest {
 protected:
  // The base class goes first here and last in TearDown, so the palette is already dropped when
  // the base checks that no block is still live.
  void SetUp() override {
    KernelTest::SetUp();
    kernelForgetBitmapPalette(&bitmap_);
  }
  void TearDown() override {
    kernelForgetBitmapPalette(&bitmap_);
    KernelTest::TearDown();
  }

  // Writes the header and `afterHeader` to a file, opens it at the first byte after the header
  // and runs the reader on the header as given.
  MapOutcome read(const HeaderFields& fields, const Bytes& afterHeader) {
    // The same bytes go to the file and to the decoder, so the header the reader gets matches the
    // one on disk.
    const Bytes head = headerBytes(fields);
    const std::string path = dir_.write("map.tga", concat({head, afterHeader}));
    const HostFileHandle file =
        hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
    // ASSERT_NE would not compile here: it returns without a value, and this function returns a
    // MapOutcome.
    EXPECT_NE(file, HOST_INVALID_FILE);
    // A TGA header is 18 bytes; the offset is passed as a low and a high half.
    hostFileSeek(file, 18, 0, HOST_SEEK_SET);
    const tga::TgaHeader header = tga::decodeTgaHeader(head.data());
    // One test may call read() several times on the same bitmap, so the previous palette and
    // counts must go first.
    kernelForgetBitmapPalette(&bitmap_);
    bitmap_ = BitmapDesc{};
    bitmap_.colorsUsed = kUnset;
    FltLoadRequest request{};
    request.bitmap = &bitmap_;
    // Drops the calls of the set-up, the open and the seek, so the log holds just what the reader
    // itself calls.
    clearCallLog();

    MapOutcome out;
    out.result =
        tga::readColorMap(&request, file, header, &bitmap_, out.colorMapBytes, out.bytesPerPixel);
    // Taken before the palette query and the close, so neither can show up among the reader's
    // calls.
    out.calls = describedCallLog();
    out.colorsUsed = bitmap_.colorsUsed;
    PaletteEntry stored[256];
    // Without a palette the count is -1 and the loop below does not run; the bound of 256 keeps it
    // inside the array.
    out.storedCount = kernelBitmapPalette(&bitmap_, stored, 256);
    for (int32_t i = 0; i < out.storedCount && i < 256; ++i)
      out.palette.push_back({stored[i].blue, stored[i].green, stored[i].red, stored[i].fourth});
    // The base fixture requires that no file is open at the end of a test.
    hostFileClose(file);
    return out;
  }

  TempDir dir_;
  BitmapDesc bitmap_{};
};

// Image type 1 at 8 bits with a map present: the palette comes from the file.
HeaderFields mapped(uint16_t length, uint8_t entrySize, uint16_t first = 0) {
  HeaderFields f = kit::withColorMap(kit::imageHeader(1, 8), 1, length, entrySize);
  f.firstEntryIndex = first;
  return f;
}

// Map type and length are independent, so a header can give a length while saying it has no map.
HeaderFields image(uint8_t type,
                   uint8_t depth,
                   uint8_t mapType = 0,
                   uint16_t length = 0,
                   uint8_t entrySize = 0) {
  return kit::withColorMap(kit::imageHeader(type, depth), mapType, length, entrySize);
}

// 5-bit fields become v x 8: never stretched to 255, bit 15 ignored; 15- and 16-bit entries
// with the same bytes give the same colour.
TEST_F(ColorMapTest, FifteenAndSixteenBitEntries) {
  struct Entry {
    uint8_t low, high;
    Rgba colour;
  };
  // Bytes 0x34 0x12 make 0x1234: bits 0-4 are 20, bits 5-9 are 17 and bits 10-14 are 4, which
  // times 8 gives blue 160, green 136, red 32.
  const Entry entries[] = {
      {0xFF, 0x7F, {248, 248, 248, 0}}, {0x00, 0x80, {0, 0, 0, 0}},
      {0x1F, 0x00, {248, 0, 0, 0}},     {0xE0, 0x03, {0, 248, 0, 0}},
      {0x00, 0x7C, {0, 0, 248, 0}},     {0x21, 0x04, {8, 8, 8, 0}},
      {0x34, 0x12, {160, 136, 32, 0}},  {0xFF, 0xFF, {248, 248, 248, 0}},
  };
  Bytes map;
  for (const Entry& e : entries) {
    map.push_back(e.low);
    map.push_back(e.high);
  }
  // Both sizes take two bytes per entry, so one map serves for both.
  for (uint8_t size : {uint8_t{15}, uint8_t{16}}) {
    SCOPED_TRACE(int(size));
    const uint16_t count = static_cast<uint16_t>(std::size(entries));
    const MapOutcome out = read(mapped(count, size), map);
    ASSERT_EQ(out.result, FLT_SUCCESS);
    EXPECT_EQ(out.colorMapBytes, 2 * count);
    EXPECT_EQ(out.colorsUsed, count);
    // Fatal on a mismatch, because the loop below indexes the palette up to this count.
    ASSERT_EQ(out.storedCount, count);
    for (size_t i = 0; i < std::size(entries); ++i)
      EXPECT_EQ(out.palette[i], entries[i].colour) << "entry " << i;
    EXPECT_EQ(out.calls, (std::vector<std::string>{"read 16", "palette 8"}));
  }
}

TEST_F(ColorMapTest, TwentyFourAndThirtyTwoBitEntries) {
  MapOutcome out = read(mapped(2, 24), {0x10, 0x20, 0x30, 0x01, 0x02, 0x03});
  ASSERT_EQ(out.result, FLT_SUCCESS);
  EXPECT_EQ(out.colorMapBytes, 6);
  ASSERT_EQ(out.storedCount, 2);
  EXPECT_EQ(out.palette[0], (Rgba{0x10, 0x20, 0x30, 0}));
  EXPECT_EQ(out.palette[1], (Rgba{0x01, 0x02, 0x03, 0}));

  out = read(mapped(2, 32), {0x10, 0x20, 0x30, 0x40, 0x01, 0x02, 0x03, 0x04});
  ASSERT_EQ(out.result, FLT_SUCCESS);
  EXPECT_EQ(out.colorMapBytes, 8);
  ASSERT_EQ(out.storedCount, 2);
  EXPECT_EQ(out.palette[0], (Rgba{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(out.palette[1], (Rgba{0x01, 0x02, 0x03, 0x04}));

  // Wider than 32 bits: the first three bytes, no fourth.
  out = read(mapped(1, 40), {0x10, 0x20, 0x30, 0x40, 0x50});
  ASSERT_EQ(out.result, FLT_SUCCESS);
  ASSERT_EQ(out.storedCount, 1);
  EXPECT_EQ(out.palette[0], (Rgba{0x10, 0x20, 0x30, 0}));
}

// Palette entry i is file entry i, from firstEntryIndex to the map's end; the count stays the
// header's length.
TEST_F(ColorMapTest, FirstEntryIndexSkipsLeadingEntriesInFileAndPalette) {
  // The high digit of each byte is the entry's place in the file, counted from 1, and the low
  // digit is its channel.
  const Bytes map = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33, 0x41, 0x42, 0x43};
  // All 12 bytes are still read; entries 0 and 1 stay zero, and entries 2 and 3 come from file
  // offsets 6 and 9.
  MapOutcome out = read(mapped(4, 24, 2), map);
  ASSERT_EQ(out.result, FLT_SUCCESS);
  EXPECT_EQ(out.calls, (std::vector<std::string>{"read 12", "palette 4"}));
  EXPECT_EQ(out.colorsUsed, 4);
  EXPECT_EQ(out.palette,
            (std::vector<Rgba>{
                {0, 0, 0, 0}, {0, 0, 0, 0}, {0x31, 0x32, 0x33, 0}, {0x41, 0x42, 0x43, 0}}));

  // A first index at or beyond the length leaves nothing to convert, yet the load succeeds with
  // four zero entries.
  for (uint16_t first : {uint16_t{4}, uint16_t{200}}) {
    out = read(mapped(4, 24, first), map);
    ASSERT_EQ(out.result, FLT_SUCCESS);
    EXPECT_EQ(out.calls, (std::vector<std::string>{"read 12", "palette 4"}));
    EXPECT_EQ(out.colorsUsed, 4);
    EXPECT_EQ(out.palette, std::vector<Rgba>(4, Rgba{0, 0, 0, 0})) << first;
  }
}

// The byte size is expected even for refused maps, since the reader sets it before it fails.
struct CountCase {
  const char* name;
  HeaderFields header;
  size_t mapBytesInFile;  // bytes after the header (patterned, not 0)
  int32_t result;
  int32_t colorMapBytes;
  int32_t bytesPerPixel;  // kUnset where the reader must not set it
  int32_t colorsUsed;     // kUnset where the bitmap must stay untouched
  std::vector<std::string> calls;
};

// Indexed and grey 8-bit maps must fit both limits: 256 x 4 = 1024 bytes passes, 257 x 2 = 514 has
// too many entries, 205 x 5 = 1025 too many bytes. These refusals come before any host call. Where
// the pixels are not indexed, the map is skipped by a seek whatever its size, and colorsUsed is
// the length capped at 256 (300 gives 256, 3 stays 3), or 256 for a length of 0. An image type the
// reader does not handle fails only after its map was read.
const CountCase kCountCases[] = {
    {"full256x32", mapped(256, 32), 1024, FLT_SUCCESS, 1024, 1, 256, {"read 1024", "palette 256"}},
    {"entryLimit257x16", mapped(257, 16), 514, FLT_ERROR_INVALID_FORMAT, 514, kUnset, kUnset, {}},
    {"byteLimit205x40", mapped(205, 40), 1025, FLT_ERROR_INVALID_FORMAT, 1025, kUnset, kUnset, {}},
    {"mapPresentButEmpty", mapped(0, 24), 0, FLT_SUCCESS, 0, 1, 0, {}},
    {"shortMap", mapped(4, 24), 11, FLT_ERROR_FILE_READ, 12, kUnset, kUnset, {"read 12"}},
    {"greyRamp", image(3, 8), 0, FLT_SUCCESS, 0, 1, 256, {"palette 256"}},
    {"greyRleRamp", image(11, 8), 0, FLT_SUCCESS, 0, 1, 256, {"palette 256"}},
    {"trueColour8Ramp", image(2, 8), 0, FLT_SUCCESS, 0, 1, 256, {"palette 256"}},
    {"trueColourRle8Ramp", image(10, 8), 0, FLT_SUCCESS, 0, 1, 256, {"palette 256"}},
    {"greyMapReadThenReplaced",
     image(3, 8, 1, 10, 24),
     30,
     FLT_SUCCESS,
     30,
     1,
     256,
     {"read 30", "palette 256"}},
    {"greyMapTooLong",
     image(3, 8, 1, 300, 24),
     900,
     FLT_ERROR_INVALID_FORMAT,
     900,
     kUnset,
     kUnset,
     {}},
    {"grey16NoPalette", image(3, 16), 0, FLT_SUCCESS, 0, 2, 256, {}},
    {"unindexedMapSkipped",
     image(2, 24, 1, 300, 24),
     900,
     FLT_SUCCESS,
     900,
     3,
     256,
     {"seek 900 0 1"}},
    {"unindexedMapSkippedWithoutLimits",
     image(10, 32, 1, 65535, 32),
     0,
     FLT_SUCCESS,
     65535 * 4,
     4,
     256,
     {"seek 262140 0 1"}},
    {"unindexedSmallMap", image(2, 32, 1, 3, 16), 6, FLT_SUCCESS, 6, 4, 3, {"seek 6 0 1"}},
    {"lengthWithoutMap", image(2, 24, 0, 40, 24), 0, FLT_SUCCESS, 0, 3, 40, {}},
    {"unhandledTypeAfterTheMap",
     image(4, 8, 1, 2, 24),
     6,
     FLT_ERROR_IMAGE_TYPE,
     6,
     kUnset,
     kUnset,
     {"read 6"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CountCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const CountCase& c, std::ostream* out) {
  *out << c.name;
}

// A class of its own, so that the TEST_F tests on the base fixture run without a parameter.
class ColorMapCounts : public ColorMapTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ColorMapCounts, ResultSizesAndHostCalls) {
  const CountCase& c = GetParam();
  Bytes map(c.mapBytesInFile);
  for (size_t i = 0; i < map.size(); ++i)
    map[i] = static_cast<uint8_t>(i * 7 + 1);
  const MapOutcome out = read(c.header, map);
  EXPECT_EQ(out.result, c.result);
  EXPECT_EQ(out.colorMapBytes, c.colorMapBytes);
  EXPECT_EQ(out.bytesPerPixel, c.bytesPerPixel);
  EXPECT_EQ(out.colorsUsed, c.colorsUsed);
  EXPECT_EQ(out.calls, c.calls);
  // Successes are not checked here because some store no palette, as in grey16NoPalette; the
  // expected "palette n" call covers the others.
  if (c.result != FLT_SUCCESS) {
    EXPECT_EQ(out.storedCount, -1);
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Maps, ColorMapCounts, ::testing::ValuesIn(kCountCases), CaseName());

// The ramp replaces the map's three colour bytes but not its fourth: entries 0 and 1 keep 0x40 and
// 0x41, and entries past the map get 0.
TEST_F(ColorMapTest, RampIsGreyAndKeepsTheFourthBytesOfAThirtyTwoBitMap) {
  const MapOutcome out = read(image(3, 8, 1, 2, 32), {1, 2, 3, 0x40, 4, 5, 6, 0x41});
  ASSERT_EQ(out.result, FLT_SUCCESS);
  ASSERT_EQ(out.storedCount, 256);
  for (int i = 0; i < 256; ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    const uint8_t fourth = i == 0 ? 0x40 : i == 1 ? 0x41 : 0;
    EXPECT_EQ(out.palette[i], (Rgba{v, v, v, fourth})) << i;
  }
}

// The expected values are (depth + 7) / 8 in whole numbers: 12 gives 2, 40 gives 5, and a depth of
// 0 gives 0 and still succeeds.
TEST_F(ColorMapTest, BytesPerPixelRoundsTheDepthUp) {
  const std::pair<uint8_t, int32_t> depths[] = {{8, 1},  {15, 2}, {16, 2}, {24, 3},
                                                {32, 4}, {12, 2}, {40, 5}, {0, 0}};
  for (const auto& [depth, bytes] : depths) {
    const MapOutcome out = read(image(2, depth), {});
    EXPECT_EQ(out.result, FLT_SUCCESS);
    EXPECT_EQ(out.bytesPerPixel, bytes) << int(depth);
  }
}

// No kernel fixture is needed, as the table and the extraction make no host call. Reversing 0x05
// (00000101) gives 0xA0 (10100000), and reversing twice must give back the start.
TEST(ColorMapBits, ReverseTableAndFieldExtraction) {
  EXPECT_EQ(tga::bitReverseTable[0x00], 0x00);
  EXPECT_EQ(tga::bitReverseTable[0x01], 0x80);
  EXPECT_EQ(tga::bitReverseTable[0x02], 0x40);
  EXPECT_EQ(tga::bitReverseTable[0x03], 0xC0);
  EXPECT_EQ(tga::bitReverseTable[0x05], 0xA0);
  EXPECT_EQ(tga::bitReverseTable[0xFE], 0x7F);
  EXPECT_EQ(tga::bitReverseTable[0xFF], 0xFF);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(tga::bitReverseTable[tga::bitReverseTable[i]], i);

  // 0xA5 0x3C: bits from 0 up are 1010 0101 0011 1100 read lowest first.
  const uint8_t source[2] = {0xA5, 0x3C};
  struct Case {
    uint32_t offset, count;
    uint8_t first, second;
  };
  // The first bit taken becomes the highest of its output byte, and a group of fewer than eight
  // bits sits at the low end: bits 11 and 12, both 1, give 0x03.
  const Case cases[] = {
      {0, 0, 0x00, 0xEE},   // nothing read, first byte still cleared
      {0, 5, 0x14, 0xEE},   // bits 1,0,1,0,0 -> 10100
      {9, 3, 0x03, 0xEE},   // past a whole byte: bits 9..11 = 0,1,1
      {3, 10, 0x29, 0x03},  // eight bits, then the next byte: 00101001, then 11
  };
  for (const Case& c : cases) {
    // The fillers differ from the expected results: 0x77 must be overwritten even for a count of
    // 0, and 0xEE must survive unless more than eight bits are taken.
    uint8_t out[2] = {0x77, 0xEE};
    tga::extractBitField(source, c.offset, c.count, out);
    EXPECT_EQ(out[0], c.first) << c.offset << "/" << c.count;
    EXPECT_EQ(out[1], c.second) << c.offset << "/" << c.count;
  }
}

}  // namespace
