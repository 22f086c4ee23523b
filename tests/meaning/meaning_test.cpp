// The meaning library (host/format) on files built by hand: where each part of the file is, the
// verdict, the packet scan, the palette and alpha the file means, and rows turned into the picture.
#include <string.h>

#include <algorithm>
#include <string>

#include "tests/support/test_support.h"
#include "tga_meaning.h"

namespace {

using namespace testing_support;

// A refused file still reads with TGA_MEANING_OK, because the refusal is a verdict inside m.
// Another status marks the test as failed here, but the caller still gets m and runs on.
TgaMeaning read(const Bytes& file) {
  TgaMeaning m;
  EXPECT_EQ(tgaMeaningReadBytes(file.data(), file.size(), &m), TGA_MEANING_OK);
  return m;
}

std::string verdictText(const TgaMeaning& m) {
  char text[200];
  tgaMeaningVerdictText(&m, text, sizeof text);
  return text;
}

// A 2 x 2 picture of 8-bit indices, so a whole uncompressed file has four pixel bytes. The map
// type is passed apart from the map's length and entry size, so the two can disagree: type 0 with
// four entries is a case below.
HeaderFields mapped(uint8_t mapType, uint16_t first, uint16_t length, uint8_t entrySize) {
  HeaderFields h;
  h.imageType = 1;
  h.colorMapType = mapType;
  h.firstEntryIndex = first;
  h.colorMapLength = length;
  h.colorMapEntrySize = entrySize;
  h.pixelDepth = 8;
  h.width = 2;
  h.height = 2;
  return h;
}

// The map, image ID and descriptor keep their defaults; a test that needs one of them sets it on
// the returned header.
HeaderFields image(uint8_t type, uint8_t depth, uint16_t width, uint16_t height) {
  HeaderFields h;
  h.imageType = type;
  h.pixelDepth = depth;
  h.width = width;
  h.height = height;
  return h;
}

// Red, green, blue, white as 16-bit entries.
const Bytes kMap16 = {0x00, 0x7c, 0xe0, 0x03, 0x1f, 0x00, 0xff, 0x7f};

// A footer that points to no area.
Bytes footerOnly() {
  Bytes footer(26, 0);
  // The count of 18 takes in the literal's terminating zero, which belongs to the signature: 17
  // characters and the zero fill bytes 8 to 25 of the footer. The eight bytes before it stay 0,
  // which means no extension area and no developer directory.
  memcpy(&footer[8], "TRUEVISION-XFILE.", 18);
  return footer;
}

TEST(MeaningTest, EachFileGetsOneVerdictAndThePlacesOfItsParts) {
  HeaderFields withId = image(2, 24, 1, 1);
  withId.idLength = 5;
  HeaderFields trueColourMap = image(2, 24, 1, 1);  // a map the pixels do not index: skipped
  trueColourMap.colorMapType = 1;
  trueColourMap.colorMapLength = 300;
  trueColourMap.colorMapEntrySize = 24;
  HeaderFields undeclaredMap = image(2, 24, 1, 1);  // type byte 0: no map, whatever the fields
  undeclaredMap.colorMapLength = 40;
  undeclaredMap.colorMapEntrySize = 24;
  HeaderFields mapType2 = image(2, 24, 1, 1);
  mapType2.colorMapType = 2;
  const struct {
    const char* what;
    Bytes file;
    TgaMeaningVerdict verdict;
    // The 18 header bytes plus the image ID and the colour map as declared: four 16-bit entries
    // give 18 + 8 = 26, an ID of five bytes gives 23, and 300 entries of three bytes give 918.
    uint64_t pixelDataOffset;
    const char* text;
  } cases[] = {
      {"a map declared by its fields alone", tgaFile(mapped(0, 0, 4, 16), kMap16, {0, 1, 2, 3}),
       TGA_MEANING_COMPLETE, 26, "complete"},
      {"an image ID", tgaFile(withId, {}, {1, 2, 3}), TGA_MEANING_COMPLETE, 23, "complete"},
      {"a true-colour map of 300 entries", tgaFile(trueColourMap, Bytes(900, 7), {1, 2, 3}),
       TGA_MEANING_COMPLETE, 918, "complete"},
      {"map fields without a map", tgaFile(undeclaredMap, {}, {1, 2, 3}), TGA_MEANING_COMPLETE, 18,
       "complete"},
      {"uncompressed, cut", tgaFile(image(3, 8, 2, 3), {}, {1, 2, 3}), TGA_MEANING_TRUNCATED, 18,
       "pixel data ends after row 1 of 3"},
      // The last pixel is the footer's first byte: whole, as the filter reads it; data that
      // needs more of the footer than its last pixel ends early.
      {"the last pixel in the footer",
       concat({tgaFile(image(3, 8, 2, 3), {}, {1, 2, 3, 4, 5}), footerOnly()}),
       TGA_MEANING_COMPLETE, 18, "complete"},
      {"cut before the footer", concat({tgaFile(image(3, 8, 2, 3), {}, {1, 2, 3}), footerOnly()}),
       TGA_MEANING_TRUNCATED, 18, "pixel data ends after row 1 of 3"},
      {"shorter than a header", Bytes(10, 0), TGA_MEANING_REFUSED, 0,
       "shorter than a TGA header (10 bytes)"},
      {"colour-map type 2", tgaFile(mapType2, {}, {1, 2, 3}), TGA_MEANING_REFUSED, 18,
       "colour-map type 2: only 0 and 1 are defined"},
      {"image type 0", tgaFile(image(0, 8, 1, 1), {}, {1}), TGA_MEANING_REFUSED, 18,
       "image type 0 is not one the filter reads"},
      {"colour-mapped at 16 bits",
       tgaFile(
           [] {
             // The helper fixes the depth at 8, so it is raised afterwards; at two bytes a pixel
             // the 2 x 2 picture then takes the eight pixel bytes passed below. The file is whole,
             // which leaves the depth as the ground for refusal.
             HeaderFields h = mapped(1, 0, 4, 16);
             h.pixelDepth = 16;
             return h;
           }(),
           kMap16, Bytes(8, 0)),
       TGA_MEANING_REFUSED, 26, "colour-mapped at 16 bits per pixel; only 8 is read"},
      {"colour-mapped without entries", tgaFile(mapped(0, 0, 0, 16), {}, {0, 1, 2, 3}),
       TGA_MEANING_REFUSED, 18, "colour-mapped without a colour map"},
      {"a depth of 12", tgaFile(image(2, 12, 1, 1), {}, {1, 2}), TGA_MEANING_REFUSED, 18,
       "a pixel depth of 12; the filter reads 8, 15, 16, 24 and 32"},
      {"grey at 24 bits", tgaFile(image(3, 24, 1, 1), {}, {1, 2, 3}), TGA_MEANING_REFUSED, 18,
       "image type 3 at 24 bits per pixel is not a layout this tool converts"},
      {"image ID cut", Bytes{4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 'a'},
       TGA_MEANING_REFUSED, 22, "image ID of 4 bytes runs past the end of the file"},
      {"257 entries", tgaFile(mapped(1, 0, 257, 16), Bytes(514, 0), {0, 0, 0, 0}),
       TGA_MEANING_REFUSED, 18 + 514, "colour map of 257 entries; at most 256 are read"},
      {"205 entries of 40 bits", tgaFile(mapped(1, 0, 205, 40), Bytes(1025, 0), {0, 0, 0, 0}),
       TGA_MEANING_REFUSED, 18 + 1025,
       "colour map of 205 entries of 40 bits (1025 bytes); at most 1024 bytes are read"},
      {"map cut short", tgaFile(mapped(1, 0, 4, 24), Bytes(5, 0), {}), TGA_MEANING_REFUSED, 30,
       "colour map of 12 bytes is cut short: the file holds 5 bytes after the header and image "
       "ID"},
  };
  for (const auto& c : cases) {
    const TgaMeaning m = read(c.file);
    EXPECT_EQ(m.verdict, c.verdict) << c.what;
    // Refused files are held to an offset too. It follows from the declared sizes even when they
    // pass the end of the file: an ID of 4 bytes gives 22 in a file of 19 bytes, and a map of 12
    // bytes gives 30 in a file of 23. Without a full header there is nothing to add up, and the
    // offset is 0.
    EXPECT_EQ(m.pixelDataOffset, c.pixelDataOffset) << c.what;
    EXPECT_EQ(verdictText(m), c.text) << c.what;
  }
  // The overlap is said, by how many bytes.
  const TgaMeaning into =
      read(concat({tgaFile(image(3, 8, 2, 3), {}, {1, 2, 3, 4, 5}), footerOnly()}));
  // Six pixels are needed and five bytes come before the footer, so the data spans offsets 18 to
  // 23 and its last byte is the footer's first. The verdict is still complete, so the overlap
  // shows up only as a problem. The assertion stops the test before problems[0] is read from an
  // empty list.
  ASSERT_EQ(into.problemCount, 1u);
  char text[200];
  tgaMeaningProblemText(&into.problems[0], text, sizeof text);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves its remaining words free.
  EXPECT_EQ(std::string(text).rfind("pixel data runs 1 byte(s) into the footer at 23", 0), 0u)
      << text;
}

// Each problem in words, with its own numbers in their places: distinct offset and values show a
// number shown twice, swapped or left over. The first comes from a file, the others as stored.
TEST(MeaningTest, EachProblemIsWordedWithItsOwnNumbers) {
  // The returned length must equal the text's length without its terminating zero.
  auto problemText = [](const TgaMeaningProblem& p) {
    char text[200];
    const size_t n = tgaMeaningProblemText(&p, text, sizeof text);
    EXPECT_EQ(n, strlen(text));
    return std::string(text);
  };
  Bytes cutId = tgaFile(image(2, 24, 1, 1), {}, {1, 2, 3});
  // Byte 0 is the ID length. It is patched after the file is built, because tgaFile would
  // otherwise write the 200 ID bytes that are meant to be absent; the file stays at 21 bytes.
  cutId[0] = 200;
  const TgaMeaning m = read(cutId);
  ASSERT_EQ(m.problemCount, 1u);
  EXPECT_EQ(problemText(m.problems[0]), "image ID of 200 bytes runs past the end of the file");

  // Every case gets offset 18 and the values 200 and 7, and a message shows only those it has a
  // place for. The developer tag message takes all three; the kinds 0 and 99 have no wording of
  // their own and fall back to the offset alone.
  const struct {
    int kind;
    const char* text;
  } cases[] = {
      {TGA_MEANING_PROBLEM_IMAGE_ID_CUT, "image ID of 200 bytes runs past the end of the file"},
      {TGA_MEANING_PROBLEM_EXTENSION_OUTSIDE,
       "extension area at 18 does not fit inside the file: ignored"},
      {TGA_MEANING_PROBLEM_EXTENSION_OVERLAPS,
       "extension area at 18 overlaps the pixel data (which ends at 200): ignored"},
      {TGA_MEANING_PROBLEM_EXTENSION_SIZE,
       "extension area at 18 gives its size as 200 bytes, not 495: ignored"},
      {TGA_MEANING_PROBLEM_EXTENSION_STRING,
       "extension area at 18 holds a string without its terminating zero: ignored"},
      {TGA_MEANING_PROBLEM_POSTAGE_STAMP,
       "postage stamp at 18 is outside the file or inside the pixel data: ignored"},
      {TGA_MEANING_PROBLEM_SCAN_LINE_TABLE,
       "scan-line table at 18 is outside the file or inside the pixel data"},
      {TGA_MEANING_PROBLEM_COLOR_CORRECTION,
       "colour-correction table at 18 is outside the file or inside the pixel data"},
      {TGA_MEANING_PROBLEM_DEVELOPER_OUTSIDE,
       "developer directory at 18 does not fit inside the file: ignored"},
      {TGA_MEANING_PROBLEM_DEVELOPER_OVERLAPS,
       "developer directory at 18 overlaps the pixel data: ignored"},
      {TGA_MEANING_PROBLEM_DEVELOPER_TOO_MANY,
       "developer directory at 18 lists 200 tags, more than fit inside the file: ignored"},
      {TGA_MEANING_PROBLEM_DEVELOPER_TAG, "developer tag 200 at 18 (7 bytes) is outside the file"},
      {0, "problem at 18"},
      {99, "problem at 18"},
  };
  for (const auto& c : cases) {
    const TgaMeaningProblem p = {c.kind, 18, 200, 7};
    EXPECT_EQ(problemText(p), c.text) << c.kind;
  }
}

// Run-length data is measured by walking its packets: a complete file is never called
// truncated however its packets fall across rows, and what a repair would need is noted.
TEST(MeaningTest, ThePacketScanFindsWhereTheDataEndsAndHowPacketsFall) {
  const struct {
    const char* what;
    uint16_t width, height;
    // A packet's first byte holds the run flag in its high bit and the pixel count less one in the
    // other seven: 0x85 is a run of six pixels, 0x04 five raw ones. The first case thus fills both
    // rows of three from two bytes.
    Bytes data;
    TgaMeaningVerdict verdict;
    uint32_t rowsComplete;
    // past counts the pixels a packet declares beyond the picture, trailing the bytes left after
    // the last packet needed. In {0x84, 7, 5, 5} a run of five meets a row of three, so two pixels
    // are past, two bytes trail and two bytes were needed. In {0x81, 7, 0x03, 1} the raw packet
    // declares four pixels where one is wanted: three are past, though their bytes are not in the
    // file.
    uint64_t runCross, rawCross, past, trailing, bytesNeeded;
  } cases[] = {
      {"one run over both rows", 3, 2, {0x85, 7}, TGA_MEANING_COMPLETE, 2, 1, 0, 0, 0, 2},
      {"a raw packet across rows",
       3,
       2,
       {0x04, 1, 2, 3, 4, 5, 0x80, 9},
       TGA_MEANING_COMPLETE,
       2,
       0,
       1,
       0,
       0,
       8},
      {"packets ending at rows",
       2,
       2,
       {0x81, 1, 0x01, 2, 3},
       TGA_MEANING_COMPLETE,
       2,
       0,
       0,
       0,
       0,
       5},
      {"a last run past the picture",
       3,
       1,
       {0x84, 7, 5, 5},
       TGA_MEANING_COMPLETE,
       1,
       0,
       0,
       2,
       2,
       2},
      {"a raw packet cut", 3, 2, {0x82, 7, 0x02, 1, 2}, TGA_MEANING_TRUNCATED, 1, 0, 0, 0, 0, 0},
      {"no data", 3, 2, {}, TGA_MEANING_TRUNCATED, 0, 0, 0, 0, 0, 0},
      {"a cut run gives nothing", 1, 2, {0x80, 1, 0x80}, TGA_MEANING_TRUNCATED, 1, 0, 0, 0, 0, 0},
      // The file ends inside a raw packet that declares more pixels than the picture has left:
      // the picture is whole, the packet still goes past it.
      {"a cut last packet past the picture",
       3,
       1,
       {0x81, 7, 0x03, 1},
       TGA_MEANING_COMPLETE,
       1,
       0,
       0,
       3,
       0,
       4},
  };
  for (const auto& c : cases) {
    // Type 11 at 8 bits is run-length grey with one byte a pixel, so packet bytes and pixels can
    // be counted by eye.
    const TgaMeaning m = read(tgaFile(image(11, 8, c.width, c.height), {}, c.data));
    EXPECT_EQ(m.verdict, c.verdict) << c.what;
    // Only whole rows count: with {0x82, 7, 0x02, 1, 2} the run fills the first row, and the two
    // raw pixels leave the second one short, giving 1.
    EXPECT_EQ(m.rowsComplete, c.rowsComplete) << c.what;
    EXPECT_EQ(m.runPacketsCrossingRows, c.runCross) << c.what;
    EXPECT_EQ(m.rawPacketsCrossingRows, c.rawCross) << c.what;
    EXPECT_EQ(m.pixelsPastPicture, c.past) << c.what;
    EXPECT_EQ(m.trailingBytes, c.trailing) << c.what;
    // A truncated file has no such length and reports 0, even when some of its rows are whole.
    EXPECT_EQ(m.pixelBytesNeeded, c.bytesNeeded) << c.what;
  }
}

TEST(MeaningTest, TheColourMapIsThePaletteFromItsFirstIndexWithFieldsWidened) {
  // File entry j is palette index first + j; 5-bit fields reach 255.
  const TgaMeaning m = read(tgaFile(mapped(0, 2, 4, 16), kMap16, {2, 3, 4, 5}));
  ASSERT_EQ(m.verdict, TGA_MEANING_COMPLETE);
  // The first two rows are the indices below the map's first entry, 2, and stay zero. The entries
  // are stored low byte first, so 0x00, 0x7c is 0x7c00: red 31, widened to 255. The fourth column
  // is alpha, which stays 0 for this map.
  const uint8_t expected[6][4] = {{0, 0, 0, 0},   {0, 0, 0, 0},   {255, 0, 0, 0},
                                  {0, 255, 0, 0}, {0, 0, 255, 0}, {255, 255, 255, 0}};
  EXPECT_EQ(memcmp(m.palette, expected, sizeof expected), 0);
  EXPECT_EQ(m.channels, 3);
  // This is the largest index the pixels use, here the last of {2, 3, 4, 5}, which is also the
  // map's last entry (2 + 4 - 1).
  EXPECT_EQ(m.largestIndex, 5);
  EXPECT_EQ(m.pixelsBeyondMap, 0u);
  // Indices below the first entry or past the map's end have no colour.
  const TgaMeaning beyond = read(tgaFile(mapped(1, 2, 4, 16), kMap16, {0, 3, 6, 200}));
  // An index counts towards the largest even when the map gives it no colour.
  EXPECT_EQ(beyond.largestIndex, 200);
  // The map covers indices 2 to 5, so of the pixels 0, 3, 6 and 200 only 3 has a colour.
  EXPECT_EQ(beyond.pixelsBeyondMap, 3u);
  // Entries that would land past index 255 are dropped.
  const TgaMeaning high =
      read(tgaFile(mapped(1, 254, 3, 24), {1, 2, 3, 4, 5, 6, 7, 8, 9}, {254, 255, 0, 0}));
  // Three entries from index 254 would take 254, 255 and 256, so the third has no place. Index 253
  // shows that nothing is written ahead of the first entry, and the next two show the file's blue,
  // green, red order turned into red, green, blue.
  EXPECT_EQ(Bytes(high.palette[253], high.palette[253] + 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(high.palette[254], high.palette[254] + 4), (Bytes{3, 2, 1, 0}));
  EXPECT_EQ(Bytes(high.palette[255], high.palette[255] + 4), (Bytes{6, 5, 4, 0}));
  // 32-bit entries carry alpha; 24-bit ones do not.
  EXPECT_EQ(read(tgaFile(mapped(1, 0, 1, 32), {1, 2, 3, 4}, {0, 0, 0, 0})).channels, 4);
  EXPECT_EQ(read(tgaFile(mapped(1, 0, 1, 24), {1, 2, 3}, {0, 0, 0, 0})).channels, 3);
}

// Appends an extension area and a footer that points to it. The area starts right where the image
// ends, so the image must hold all its pixels: an area that overlaps the pixel data is ignored,
// and the attribute type with it.
Bytes withExtension(const Bytes& image, uint8_t attributeType) {
  Bytes e(495, 0);
  e[0] = 495 & 0xFF;
  e[1] = 495 >> 8;
  // The attribute type is the area's last byte, and the only one set besides the size.
  e[494] = attributeType;
  Bytes footer(26, 0);
  const uint32_t at = static_cast<uint32_t>(image.size());
  // The first four footer bytes are the extension area's offset, low byte first; the next four,
  // for the developer directory, stay 0.
  for (int i = 0; i < 4; ++i)
    footer[static_cast<size_t>(i)] = static_cast<uint8_t>(at >> (8 * i));
  memcpy(&footer[8], "TRUEVISION-XFILE.", 18);
  return concat({image, e, footer});
}

TEST(MeaningTest, AlphaFollowsTheAttributeBitsThePixelsAndTheAttributeType) {
  HeaderFields b16 = image(2, 16, 2, 1);
  b16.imageDescriptor = 1;  // one attribute bit declared
  // The same picture with no attribute bits declared, so bit 15 in its pixels does not count as
  // alpha by itself.
  HeaderFields b16none = image(2, 16, 2, 1);
  HeaderFields b32 = image(2, 32, 1, 1);
  b32.imageDescriptor = 8;
  // Two pixels each, low byte first: 0xFFFF and 0x0000, then 0x7FFF and 0x0000. One pixel with bit
  // 15 set is enough for the picture to have alpha.
  const Bytes bitSet = {0xFF, 0xFF, 0x00, 0x00}, bitClear = {0xFF, 0x7F, 0x00, 0x00};
  const struct {
    const char* what;
    Bytes file;
    // Alpha adds one channel to the three of colour or the one of grey. When it is dropped the
    // count falls back, so a 32-bit file of attribute type 0 or 2 has three.
    int32_t channels;
    TgaMeaningAlpha alpha;
  } cases[] = {
      {"16-bit, declared and set", tgaFile(b16, {}, bitSet), 4, TGA_MEANING_ALPHA_STRAIGHT},
      {"16-bit, declared, never set", tgaFile(b16, {}, bitClear), 3, TGA_MEANING_ALPHA_NONE},
      {"16-bit, set but not declared", tgaFile(b16none, {}, bitSet), 3, TGA_MEANING_ALPHA_NONE},
      {"16-bit, attribute type 3", withExtension(tgaFile(b16none, {}, bitClear), 3), 4,
       TGA_MEANING_ALPHA_STRAIGHT},
      {"16-bit run-length, set",
       tgaFile(
           [&] {
             // The data is a raw packet of one pixel, 0x8000, then a run packet of one, 0x7FFF.
             // The set bit has to be found in the pixel, apart from the 0x80 that starts the run
             // packet.
             HeaderFields h = b16;
             h.imageType = 10;
             return h;
           }(),
           {}, {0x00, 0x00, 0x80, 0x80, 0xFF, 0x7F}),
       4, TGA_MEANING_ALPHA_STRAIGHT},
      {"15-bit never",
       tgaFile(
           [&] {
             // The descriptor still declares an attribute bit and the first pixel still has bit 15
             // set, yet at a depth of 15 neither gives alpha.
             HeaderFields h = b16;
             h.pixelDepth = 15;
             return h;
           }(),
           {}, bitSet),
       3, TGA_MEANING_ALPHA_NONE},
      {"32-bit", tgaFile(b32, {}, {1, 2, 3, 4}), 4, TGA_MEANING_ALPHA_STRAIGHT},
      {"32-bit, type 0", withExtension(tgaFile(b32, {}, {1, 2, 3, 4}), 0), 3,
       TGA_MEANING_ALPHA_NONE},
      {"32-bit, type 2", withExtension(tgaFile(b32, {}, {1, 2, 3, 4}), 2), 3,
       TGA_MEANING_ALPHA_NONE},
      {"32-bit, type 4", withExtension(tgaFile(b32, {}, {1, 2, 3, 4}), 4), 4,
       TGA_MEANING_ALPHA_PREMULTIPLIED},
      {"32-bit, type 9 (unknown)", withExtension(tgaFile(b32, {}, {1, 2, 3, 4}), 9), 4,
       TGA_MEANING_ALPHA_STRAIGHT},
      {"grey+alpha", tgaFile(image(3, 16, 1, 1), {}, {1, 2}), 2, TGA_MEANING_ALPHA_STRAIGHT},
      {"grey", tgaFile(image(3, 8, 1, 1), {}, {1}), 1, TGA_MEANING_ALPHA_NONE},
  };
  for (const auto& c : cases) {
    const TgaMeaning m = read(c.file);
    // An attribute type from the extension area outranks the pixels: type 3 gives 16-bit pixels
    // alpha though no bit is declared or set, and type 4 marks the colours as premultiplied. The
    // unknown type 9 leaves a 32-bit file as it is without an extension area, with straight alpha.
    EXPECT_EQ(m.channels, c.channels) << c.what;
    EXPECT_EQ(m.alpha, c.alpha) << c.what;
  }
}

// What the scan counts of the present pixels, for the compatibility rules: bit 15 of 15/16-bit
// colour, the alpha byte of 32-bit and grey+alpha pixels. A run counts once per pixel it
// covers, a cut file only the pixels it holds, and no other layout is counted.
TEST(MeaningTest, TheScanCountsBit15AndAlphaBytesOfThePresentPixels) {
  HeaderFields rle15 = image(10, 15, 4, 1);
  const struct {
    const char* what;
    Bytes file;
    // The alpha counts overlap, since a zero byte is also not 255: alphas of 255, 0 and 7 give two
    // not 255 and one zero. For the 15-bit file the run of three 0x8000 pixels gives three set,
    // and the raw 0x0005 one clear.
    uint64_t bit15Set, bit15Clear, not255, zero;
  } cases[] = {
      {"16-bit", tgaFile(image(2, 16, 3, 1), {}, {0, 0x80, 0, 0x7F, 0, 0xFF}), 2, 1, 0, 0},
      {"15-bit run of 3, raw of 1", tgaFile(rle15, {}, {0x82, 0, 0x80, 0x00, 5, 0}), 3, 1, 0, 0},
      {"16-bit cut after one pixel", tgaFile(image(2, 16, 3, 1), {}, {0, 0x80, 0}), 1, 0, 0, 0},
      {"32-bit", tgaFile(image(2, 32, 3, 1), {}, {1, 2, 3, 255, 1, 2, 3, 0, 1, 2, 3, 7}), 0, 0, 2,
       1},
      {"32-bit run of zeros", tgaFile(image(10, 32, 4, 1), {}, {0x83, 1, 2, 3, 0}), 0, 0, 4, 4},
      {"32-bit all opaque", tgaFile(image(2, 32, 2, 1), {}, {1, 2, 3, 255, 4, 5, 6, 255}), 0, 0, 0,
       0},
      {"grey+alpha", tgaFile(image(3, 16, 3, 1), {}, {9, 0, 9, 255, 0x80, 40}), 0, 0, 2, 1},
      {"24-bit", tgaFile(image(2, 24, 1, 1), {}, {0, 0x80, 0}), 0, 0, 0, 0},
      {"colour-mapped", tgaFile(mapped(1, 0, 1, 32), {1, 2, 3, 0}, {0, 0, 0, 0}), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const TgaMeaning m = read(c.file);
    // In the cut file three bytes hold one whole 16-bit pixel; the odd byte after it is counted
    // neither as set nor as clear.
    EXPECT_EQ(m.pixelsBit15Set, c.bit15Set) << c.what;
    EXPECT_EQ(m.pixelsBit15Clear, c.bit15Clear) << c.what;
    EXPECT_EQ(m.alphaBytesNot255, c.not255) << c.what;
    EXPECT_EQ(m.alphaBytesZero, c.zero) << c.what;
  }
}

// Where each delivered row belongs. The filter reads every origin but top-left as bottom row
// first (top-right included), and delivers a band of an uncompressed file from the band's file
// rows; run-length files arrive whole.
TEST(MeaningTest, DeliveredRowsArePlacedInThePictureForEveryOrigin) {
  const struct {
    uint8_t type, descriptor;
    // The band asked for, in picture rows from the top: 2 and 3 mean rows 2, 3 and 4 of ten.
    int32_t first, count;
    // The row to ask the filter for. A top-right file (0x30) has its top row first but is read as
    // bottom first, so the filter's row r is picture row 9 - r. Picture rows 2 to 4 are then its
    // rows 7 to 5, and the band starts at 10 - 2 - 3 = 5.
    int32_t filterFirst;
    std::vector<int32_t> rows;  // picture row of each delivered row
  } cases[] = {
      {2, 0x00, 2, 3, 2, {4, 3, 2}},
      {2, 0x10, 2, 3, 2, {4, 3, 2}},
      {2, 0x20, 2, 3, 2, {2, 3, 4}},
      {2, 0x30, 2, 3, 5, {2, 3, 4}},
      {2, 0x30, 0, 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {10, 0x00, 2, 3, 2, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {10, 0x30, 2, 3, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    HeaderFields h = image(c.type, 8, 1, 10);
    h.imageDescriptor = c.descriptor;
    // The picture is one pixel wide and ten rows high, so ten bytes fill it, or one run packet:
    // 0x89 is a run of ten.
    const TgaMeaning m = read(tgaFile(h, {}, c.type == 2 ? Bytes(10, 0) : Bytes{0x89, 0}));
    const int32_t filterFirst = tgaMeaningFilterFirstRow(&m, c.first, c.count);
    EXPECT_EQ(filterFirst, c.filterFirst) << int(c.descriptor);
    std::vector<int32_t> rows;
    // A negative row ends the delivery, so the loop also checks how many rows arrive: three for a
    // band of an uncompressed file, ten for a run-length file whatever band was asked for.
    for (int32_t k = 0; tgaMeaningPictureRow(&m, filterFirst, c.count, k) >= 0; ++k)
      rows.push_back(tgaMeaningPictureRow(&m, filterFirst, c.count, k));
    EXPECT_EQ(rows, c.rows) << int(c.type) << "/" << int(c.descriptor);
    // The rows from the start of the data that the load reads: up to the band's last row in
    // the file, or all of them.
    const int32_t last = *std::max_element(rows.begin(), rows.end());
    // With bit 0x20 set, file rows and picture rows have the same numbers. Otherwise file row f is
    // picture row 9 - f, and the row furthest into the file is the smallest picture row: for rows
    // 4, 3 and 2 it is file row 7, so eight rows are needed.
    const int32_t lastFileRow =
        (c.descriptor & 0x20) ? last : 9 - *std::min_element(rows.begin(), rows.end());
    // This takes the band in picture rows, c.first, and not the row translated for the filter.
    EXPECT_EQ(tgaMeaningFileRowsNeeded(&m, c.first, c.count),
              c.type == 10 ? 10u : static_cast<uint32_t>(lastFileRow + 1))
        << int(c.type) << "/" << int(c.descriptor);
  }
}

TEST(MeaningTest, RowsBecomeEightBitChannelsLeftToRight) {
  // Palette entries are red, green, blue, alpha. Entry 1 has red 9 and alpha 77, and entry 0 stays
  // all zero, so the indexed case can tell the two apart in every pixel.
  uint8_t palette[256][4] = {};
  palette[1][0] = 9;
  palette[1][3] = 77;
  const struct {
    const char* what;
    TgaMeaningLayout layout;
    TgaMeaningAlpha alpha;
    // Mirroring reverses whole pixels, not bytes: from {1, 2, 3, 4, 5, 6} the pixel 4, 5, 6 comes
    // first as red 6, green 5, blue 4, then the other as 3, 2, 1.
    int mirrored;
    Bytes row;
    // The channels asked for, which need not be what the layout holds: colour can go to one grey
    // channel, and grey with alpha to four. A fourth channel without a source is filled with 255.
    int32_t channels;
    // In the first case 0x0410 is red 1 and blue 16, widened to 8 and 132, with bit 15 clear and
    // so alpha 0. Premultiplied colour is divided by its alpha: red 60 at alpha 128 gives 60 x 255
    // / 128, rounded to 120, while alpha 0 gives zeros and no division. Pure red as grey is 0.299
    // x 255, about 76.
    Bytes out;
  } cases[] = {
      {"5-5-5 widened, bit 15 alpha",
       TGA_MEANING_LAYOUT_BGR555,
       TGA_MEANING_ALPHA_STRAIGHT,
       0,
       {0x1F, 0x80, 0x10, 0x04},
       4,
       {0, 0, 255, 255, 8, 0, 132, 0}},
      {"5-5-5 opaque",
       TGA_MEANING_LAYOUT_BGR555,
       TGA_MEANING_ALPHA_NONE,
       0,
       {0x1F, 0x00},
       4,
       {0, 0, 255, 255}},
      {"mirrored",
       TGA_MEANING_LAYOUT_BGR24,
       TGA_MEANING_ALPHA_NONE,
       1,
       {1, 2, 3, 4, 5, 6},
       3,
       {6, 5, 4, 3, 2, 1}},
      {"premultiplied",
       TGA_MEANING_LAYOUT_BGRA32,
       TGA_MEANING_ALPHA_PREMULTIPLIED,
       0,
       {10, 20, 60, 128, 1, 2, 3, 0},
       4,
       {120, 40, 20, 128, 0, 0, 0, 0}},
      {"alpha dropped",
       TGA_MEANING_LAYOUT_BGRA32,
       TGA_MEANING_ALPHA_NONE,
       0,
       {10, 20, 60, 128},
       4,
       {60, 20, 10, 255}},
      {"grey+alpha as RGBA",
       TGA_MEANING_LAYOUT_GREY_ALPHA16,
       TGA_MEANING_ALPHA_STRAIGHT,
       0,
       {7, 200},
       4,
       {7, 7, 7, 200}},
      {"colour as grey by luma",
       TGA_MEANING_LAYOUT_BGR24,
       TGA_MEANING_ALPHA_NONE,
       0,
       {0, 0, 255},
       1,
       {76}},
      {"indexed with alpha",
       TGA_MEANING_LAYOUT_INDEXED8,
       TGA_MEANING_ALPHA_STRAIGHT,
       0,
       {1, 0},
       4,
       {9, 0, 0, 77, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The filler 0xEE is in none of the expected rows, so a byte left unwritten fails the
    // comparison.
    Bytes out(c.out.size(), 0xEE);
    // The width comes from the expected output, so out must hold a whole number of pixels: eight
    // bytes at four channels are two.
    const int32_t width = static_cast<int32_t>(out.size()) / c.channels;
    tgaMeaningConvertPixels(c.layout, c.alpha, palette, c.mirrored, width, c.row.data(), c.channels,
                            out.data());
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST(MeaningTest, PathsAndBytesGiveTheSameReading) {
  TempDir dir;
  const Bytes file = tgaFile(mapped(0, 2, 4, 16), kMap16, {2, 3, 4, 5});
  TgaMeaning byPath, byBytes;
  ASSERT_EQ(tgaMeaningReadPath(dir.write("f.tga", file).c_str(), &byPath), TGA_MEANING_OK);
  ASSERT_EQ(tgaMeaningReadBytes(file.data(), file.size(), &byBytes), TGA_MEANING_OK);
  // The whole struct is compared, padding included, and neither copy is initialised above. Both
  // readings must therefore set every byte of it, or equal files could compare as different.
  EXPECT_EQ(memcmp(&byPath, &byBytes, sizeof byPath), 0);
  // A path that cannot be opened is an error status and not a refused verdict.
  EXPECT_EQ(tgaMeaningReadPath(dir.file("missing.tga").c_str(), &byPath), TGA_MEANING_ERROR_OPEN);
  // Null data with a size that is not zero is turned down as a bad argument, before there is a
  // file to judge.
  EXPECT_EQ(tgaMeaningReadBytes(nullptr, 4, &byPath), TGA_MEANING_ERROR_ARGUMENT);
}

}  // namespace
