// The file probe behind fltInfo: header validation and the record it fills.
#include <string.h>

#include "api/filters/tga/common/tga.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// A record the host prepared: every byte set, so a write to any field shows.
FileInfoRecord preparedRecord() {
  FileInfoRecord record;
  // Filling by memset also gives any padding a known value, which matters because the tests
  // compare whole records with memcmp.
  memset(&record, 0x5C, sizeof record);
  return record;
}

// The fixture owns one handle at a time. probe() overwrites handle_ without closing the old one,
// so a test that probes more than once must close the handle and reset it in between; TearDown
// closes whatever is left.
class ProbeTest : public KernelTest {
 protected:
  // Probes the bytes as a file the host opened itself; the handle is left open for the test.
  int32_t probe(const Bytes& bytes, FileInfoRecord& record) {
    const std::string path = dir_.write("probe.tga", bytes);
    handle_ = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
    EXPECT_NE(handle_, HOST_INVALID_FILE);
    // Drops the open from the log, so a test that inspects it sees just the calls fltInfo makes.
    clearCallLog();
    FltInfoRequest request{};
    request.fileHandle = handle_;
    request.info = &record;
    return fltInfo(&request);
  }
  // The handle goes back before the base fixture is torn down and before dir_ is destroyed.
  void TearDown() override {
    if (handle_ != HOST_INVALID_FILE) hostFileClose(handle_);
    KernelTest::TearDown();
  }

  TempDir dir_;
  HostFileHandle handle_ = HOST_INVALID_FILE;
};

// 24-bit true colour, 3 x 2, uncompressed, bottom row first.
const Bytes kTrueColor24 = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x18, 0x00};

// Rows that expect a failure stop after result: the defaults below are not compared for them,
// since the test then demands an unchanged record.
struct ProbeCase {
  const char* name;
  HeaderFields header;
  int32_t result;
  // Expected record fields when the result is 1.
  int32_t format = FORMAT_TGA;
  int32_t bitsPerPixel = 0;
  // In the table, 0 goes with 8-bit images whose colour map has entries, greyscale included. An
  // empty map (mappedEmptyMap) or a 24-bit image with a map (rgb24WithMap) expects 1.
  int32_t colorOrder = 1;
  // Descriptor bits 0x30 decide this: 0x20 alone expects 1 (top first), while 0x00, 0x10 and 0x30
  // all expect 4. The extra 0x08 in topFirstAttributes must make no difference.
  int32_t viewPerspective = VIEW_BOTTOM_FIRST;
  // Row bytes rounded up to a multiple of 4, times the height. For rgb24, 3 pixels of 3 bytes are
  // 9, padded to 12, and two rows give 24. rle15ReportedAs16 counts two bytes per pixel: 6 padded
  // to 8.
  uint64_t sizeInMemory = 0;
  // Expected for depth 15 as well as 16, since both are reported as 16 bits per pixel.
  bool flag16 = false;
};

// Named in test output by its name alone (gtest would otherwise print its bytes, padding too).
void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.name;
}

// The defaults describe an image without a colour map, stored bottom row first.
HeaderFields fields(uint8_t imageType,
                    uint8_t pixelDepth,
                    uint16_t width,
                    uint16_t height,
                    uint8_t colorMapType = 0,
                    uint16_t colorMapLength = 0,
                    uint8_t descriptor = 0) {
  // The map's entry size is 24 bits when it has entries and 0 otherwise, so a header without
  // entries carries no stray entry size.
  return kit::withColorMap(kit::imageHeader(imageType, pixelDepth, width, height, descriptor),
                           colorMapType, colorMapLength, colorMapLength ? 24 : 0);
}

// Two kinds of refusal are kept apart: a bad image type, colour map type or mapped depth gives
// FLT_ERROR_INVALID_FORMAT, while an unsupported depth in an unmapped image gives FLT_FAILURE.
// rgba32Max has a size beyond 32 bits, which exercises the high half of the result.
const ProbeCase kCases[] = {
    {"rgb24", fields(2, 24, 3, 2), 1, FORMAT_TGA, 24, 1, 4, 24},
    {"topFirst", fields(2, 24, 3, 2, 0, 0, 0x20), 1, FORMAT_TGA, 24, 1, 1, 24},
    {"topFirstAttributes", fields(2, 24, 3, 2, 0, 0, 0x28), 1, FORMAT_TGA, 24, 1, 1, 24},
    {"rightToLeftIsBottomFirst", fields(2, 24, 3, 2, 0, 0, 0x10), 1, FORMAT_TGA, 24, 1, 4, 24},
    {"bothOrderBitsIsBottomFirst", fields(2, 24, 3, 2, 0, 0, 0x30), 1, FORMAT_TGA, 24, 1, 4, 24},
    {"rle15ReportedAs16", fields(10, 15, 3, 1), 1, FORMAT_TGA_RLE, 16, 1, 4, 8, true},
    {"raw16", fields(2, 16, 3, 1), 1, FORMAT_TGA, 16, 1, 4, 8, true},
    {"grey8", fields(3, 8, 1, 1), 1, FORMAT_TGA, 8, 1, 4, 4},
    {"rgba32Max", fields(2, 32, 65535, 65535), 1, FORMAT_TGA, 32, 1, 4, 17179344900ull},
    {"mappedWithoutTypeButEntries", fields(1, 8, 2, 2, 0, 256), 1, FORMAT_TGA, 8, 0, 4, 8},
    {"mappedEmptyMap", fields(1, 8, 2, 2, 1, 0), 1, FORMAT_TGA, 8, 1, 4, 8},
    {"mappedRle", fields(9, 8, 5, 1, 1, 2), 1, FORMAT_TGA_RLE, 8, 0, 4, 8},
    {"greyWithMap", fields(3, 8, 1, 1, 1, 10), 1, FORMAT_TGA, 8, 0, 4, 4},
    {"rgb24WithMap", fields(2, 24, 1, 1, 1, 10), 1, FORMAT_TGA, 24, 1, 4, 4},
    {"zeroSize", fields(2, 24, 0, 0), 1, FORMAT_TGA, 24, 1, 4, 0},
    {"mappedNoMapAtAll", fields(1, 8, 2, 2, 0, 0), FLT_ERROR_INVALID_FORMAT},
    {"mapped16Bit", fields(1, 16, 2, 2, 1, 2), FLT_ERROR_INVALID_FORMAT},
    {"mappedRle16Bit", fields(9, 16, 2, 2, 1, 2), FLT_ERROR_INVALID_FORMAT},
    {"colorMapType2", fields(2, 24, 1, 1, 2, 0), FLT_ERROR_INVALID_FORMAT},
    {"colorMapType2Mapped", fields(1, 8, 1, 1, 2, 2), FLT_ERROR_INVALID_FORMAT},
    {"imageType0", fields(0, 24, 1, 1), FLT_ERROR_INVALID_FORMAT},
    {"imageType4", fields(4, 24, 1, 1), FLT_ERROR_INVALID_FORMAT},
    {"imageType32", fields(32, 24, 1, 1), FLT_ERROR_INVALID_FORMAT},
    {"depth12", fields(2, 12, 1, 1), FLT_FAILURE},
    {"depth0Grey", fields(3, 0, 1, 1), FLT_FAILURE},
    {"depth33Rle", fields(10, 33, 1, 1), FLT_FAILURE},
};

class ProbeTable : public ProbeTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTable, ResultAndRecord) {
  const ProbeCase& c = GetParam();
  FileInfoRecord record = preparedRecord();
  const FileInfoRecord before = record;
  ASSERT_EQ(probe(headerBytes(c.header), record), c.result);
  // Checked before the result is looked at, so refused headers too must cost exactly one seek to
  // the start and one 18-byte read.
  EXPECT_EQ(describedCallLog(), (std::vector<std::string>{"seek 0 0 0", "read 18"}));
  if (c.result != FLT_SUCCESS) {
    EXPECT_EQ(memcmp(&record, &before, sizeof record), 0) << "the record was written on failure";
    return;
  }
  EXPECT_EQ(record.format, c.format);
  EXPECT_EQ(record.width, c.header.width);
  EXPECT_EQ(record.height, c.header.height);
  EXPECT_EQ(record.bitsPerPixel, c.bitsPerPixel);
  EXPECT_EQ(record.colorOrder, c.colorOrder);
  EXPECT_EQ(record.viewPerspective, c.viewPerspective);
  EXPECT_EQ(record.sizeInMemoryLow, static_cast<uint32_t>(c.sizeInMemory));
  // For rgba32Max, 65535 * 4 * 65535 = 17179344900, which splits into a high half of 3 and a low
  // half of 4294443012.
  EXPECT_EQ(record.sizeInMemoryHigh, static_cast<uint32_t>(c.sizeInMemory >> 32));
  // The flag is added to the bits the host had set; the others must survive.
  EXPECT_EQ(record.flags, before.flags | (c.flag16 ? INFO_FLAG_16_BIT : 0u));
  if (c.format == FORMAT_TGA_RLE) {
    EXPECT_EQ(std::u16string(record.compression), u"Run Length");
  } else {
    EXPECT_EQ(memcmp(record.compression, before.compression, sizeof record.compression), 0)
        << "compression written for an uncompressed image";
  }
  // Nothing outside the listed fields is touched.
  FileInfoRecord masked = record;
  // Putting the old values back into the checked fields leaves any remaining difference to a field
  // that should not have been written.
  masked.format = before.format;
  masked.width = before.width;
  masked.height = before.height;
  masked.bitsPerPixel = before.bitsPerPixel;
  masked.colorOrder = before.colorOrder;
  masked.viewPerspective = before.viewPerspective;
  masked.sizeInMemoryLow = before.sizeInMemoryLow;
  masked.sizeInMemoryHigh = before.sizeInMemoryHigh;
  masked.flags = before.flags;
  memcpy(masked.compression, before.compression, sizeof masked.compression);
  EXPECT_EQ(memcmp(&masked, &before, sizeof masked), 0);
}

INSTANTIATE_TEST_SUITE_P(Headers, ProbeTable, ::testing::ValuesIn(kCases), CaseName());

TEST_F(ProbeTest, ExampleHeaderBytes) {
  FileInfoRecord record = preparedRecord();
  ASSERT_EQ(probe(kTrueColor24, record), FLT_SUCCESS);
  EXPECT_EQ(record.format, FORMAT_TGA);
  EXPECT_EQ(record.width, 3u);
  EXPECT_EQ(record.height, 2u);
  EXPECT_EQ(record.sizeInMemoryLow, 24u);
  EXPECT_EQ(record.sizeInMemoryHigh, 0u);
  // The host's file stands just after the header.
  EXPECT_EQ(hostFileSeek(handle_, 0, 0, HOST_SEEK_CURRENT), 18);
}

TEST_F(ProbeTest, ShortFilesFailWithoutTouchingTheRecord) {
  // Every length from an empty file to 17 bytes, one short of a full header.
  for (size_t length = 0; length < 18; ++length) {
    SCOPED_TRACE(length);
    FileInfoRecord record = preparedRecord();
    const FileInfoRecord before = record;
    EXPECT_EQ(probe(Bytes(kTrueColor24.begin(), kTrueColor24.begin() + length), record),
              FLT_FAILURE);
    EXPECT_EQ(memcmp(&record, &before, sizeof record), 0);
    // Closed in each pass because the next probe() replaces handle_; the reset keeps TearDown from
    // closing the last one twice.
    hostFileClose(handle_);
    handle_ = HOST_INVALID_FILE;
  }
}

TEST_F(ProbeTest, ReadsFromTheStartWhereverTheHandleStood) {
  FileInfoRecord record = preparedRecord();
  // The 100 zero bytes put offset 50 inside the file. A read from there would still get 18 bytes,
  // but all zero, with image type 0, so success and width 3 show that the probe went back to the
  // start.
  const std::string path = dir_.write("moved.tga", concat({kTrueColor24, Bytes(100, 0)}));
  handle_ = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  hostFileSeek(handle_, 50, 0, HOST_SEEK_SET);
  FltInfoRequest request{};
  request.fileHandle = handle_;
  request.info = &record;
  EXPECT_EQ(fltInfo(&request), FLT_SUCCESS);
  EXPECT_EQ(record.width, 3u);
}

TEST_F(ProbeTest, AShortReadFromTheHostIsAFailure) {
  KernelFaults faults{};
  // The file holds the whole header, but the first read reports 17 bytes, so the failure must come
  // from checking the read's count.
  faults.failReadNth = 1;
  faults.failReadResult = 17;
  setFaults(faults);
  FileInfoRecord record = preparedRecord();
  EXPECT_EQ(probe(kTrueColor24, record), FLT_FAILURE);
}

// validateTgaHeader's promotion of colorMapType, seen directly.
TEST(ValidateHeader, PromotesColorMapTypeOnlyForMappedImagesThatDeclareEntries) {
  using tga::TgaHeader;
  struct Case {
    uint8_t type, mapType;
    uint16_t length;
    uint8_t depth;
    int32_t result;
    uint8_t mapTypeAfter;
  };
  // Promotion needs image type 1 or 9, a non-zero length and an accepted depth. The last row has 5
  // entries but 16-bit pixels, so it is refused with its map type still 0; types 2 and 3 keep 0
  // despite their entries.
  const Case cases[] = {
      {1, 0, 256, 8, FLT_SUCCESS, 1},
      {9, 0, 1, 8, FLT_SUCCESS, 1},
      {1, 0, 0, 8, FLT_ERROR_INVALID_FORMAT, 0},
      {1, 1, 0, 8, FLT_SUCCESS, 1},
      {2, 0, 40, 24, FLT_SUCCESS, 0},
      {3, 0, 10, 8, FLT_SUCCESS, 0},
      {1, 0, 5, 16, FLT_ERROR_INVALID_FORMAT, 0},
  };
  for (const Case& c : cases) {
    // Starts from zeros, so the result depends on just the four fields set below.
    TgaHeader header{};
    header.imageType = c.type;
    header.colorMapType = c.mapType;
    header.colorMapLength = c.length;
    header.pixelDepth = c.depth;
    // The call changes the header in place, so the map type is compared after it. The casts to int
    // print the type as a number, not as a character.
    EXPECT_EQ(tga::validateTgaHeader(header), c.result) << int(c.type) << "/" << c.length;
    EXPECT_EQ(header.colorMapType, c.mapTypeAfter) << int(c.type) << "/" << c.length;
  }
}

}  // namespace
