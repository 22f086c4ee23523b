// The load driver behind fltLoad: the exits and what each releases, the band of an
// uncompressed load, the read buffers and their refills, and the rows handed to the host.
#include <limits.h>
#include <string.h>

#include <iterator>
#include <map>

#include "api/filters/tga/common/tga.h"
#include "tests/kit/load_check.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

using Log = std::vector<std::string>;

// The call log with every free naming the block it returns by the number of the alloc that
// obtained it ("free #2"); also checks that every block is obtained as count x 1 and that
// every alloc and free carries the filter's tag.
Log annotatedLog() {
  // describeCalls gives one line per call in the same order, so text[i] can be rewritten in place
  // from calls[i].
  const std::vector<KernelCall> calls = callLog();
  Log text = describeCalls(calls);
  std::map<int64_t, int> allocNumber;
  int allocs = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const KernelCall& c = calls[i];
    if (c.service == KERNEL_ALLOC) {
      // Refused allocs take a number too, so the numbers match the alloc lines of a log counted
      // from the top. With five refusals after the row buffer, the read buffer that is finally
      // granted is #7.
      ++allocs;
      // A refused alloc has no address to remember. When the kernel hands an address out again,
      // the later number replaces the earlier one, so a free names the latest owner.
      if (c.result) allocNumber[c.result] = allocs;
      EXPECT_EQ(c.args[1], 1) << "blocks are obtained with a size of 1";
    }
    if (c.service == KERNEL_FREE) {
      const auto it =
          allocNumber.find(static_cast<int64_t>(reinterpret_cast<uintptr_t>(c.pointer)));
      // "free ?" matches no expected log, so freeing a pointer that no logged alloc returned fails
      // the comparison.
      text[i] = it == allocNumber.end() ? "free ?" : "free #" + std::to_string(it->second);
    }
    if (c.service == KERNEL_ALLOC || c.service == KERNEL_FREE) {
      EXPECT_EQ(std::u16string(c.tag), u"api/filters/tga/common/tga");
    }
  }
  return text;
}

// Pixel bytes that are never 0 and never the kernel's poison, so both show in a row.
uint8_t pattern(size_t row, size_t i) {
  // The sum wraps at 256: row 6, byte 3 gives 222 + 33 + 1 = 256, which becomes 0 and is therefore
  // replaced by 0x5A.
  uint8_t v = static_cast<uint8_t>(row * 37 + i * 11 + 1);
  if (v == 0 || v == KERNEL_POISON_BYTE) v = 0x5A;
  return v;
}

// Rows are in file order: index 0 is the row stored first, whichever end of the picture the
// descriptor puts it at.
std::vector<Bytes> patternRows(size_t height, size_t rowBytes) {
  std::vector<Bytes> rows(height, Bytes(rowBytes));
  for (size_t r = 0; r < height; ++r)
    for (size_t i = 0; i < rowBytes; ++i)
      rows[r][i] = pattern(r, i);
  return rows;
}

Bytes joined(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const Bytes& row : rows)
    out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Each row as raw packets of at most 128 pixels.
Bytes rawPackets(const std::vector<Bytes>& rows, uint32_t bytesPerPixel) {
  // The packet header is count - 1 with the top bit clear, which marks raw pixels. A row of 200
  // pixels becomes 0x7F with 128 pixels, then 0x47 with 72. Packets end with their row;
  // mixedStream builds the ones that cross rows.
  Bytes out;
  for (const Bytes& row : rows) {
    const size_t pixels = row.size() / bytesPerPixel;
    for (size_t at = 0; at < pixels; at += 128) {
      const size_t count = std::min<size_t>(128, pixels - at);
      out.push_back(static_cast<uint8_t>(count - 1));
      out.insert(out.end(), row.begin() + static_cast<ptrdiff_t>(at * bytesPerPixel),
                 row.begin() + static_cast<ptrdiff_t>((at + count) * bytesPerPixel));
    }
  }
  return out;
}

class LoadTest : public KernelTest {
 protected:
  TempDir dir_;
};

// ---- refusals before anything is opened ----

TEST_F(LoadTest, BitmapDepthAndFileNameAreCheckedBeforeTheFileIsOpened) {
  // The null file name is a second fault on purpose: getting the depth error back shows that the
  // depth is checked first.
  for (int32_t depth : {0, 2, 15, 33, -1, 64}) {
    LoadSetup load("", 0, depth);
    load.request.fileName = nullptr;
    EXPECT_EQ(load.run(), FLT_ERROR_BITS_PER_PIXEL) << depth;
  }
  LoadSetup unnamed("", 0, 32);
  unnamed.request.fileName = nullptr;
  EXPECT_EQ(unnamed.run(), FLT_ERROR_NULL_FILE_NAME);
  // Neither kind of refusal may reach the kernel, so the log is still empty after seven loads.
  EXPECT_EQ(describedCallLog(), Log{});

  const std::string path =
      dir_.write("ok.tga", tgaFile(kit::imageHeader(2, 24, 2, 1), {}, Bytes(6, 9)));
  // The bitmap's depth does not convert anything: the file's two 24-bit pixels arrive as the same
  // 6 bytes at each accepted depth.
  for (int32_t depth : {1, 4, 8, 16, 24, 32}) {
    LoadSetup load(path, 6, depth);
    EXPECT_EQ(load.run(), FLT_SUCCESS) << depth;
    EXPECT_EQ(load.capture.rows, (std::vector<Bytes>{Bytes(6, 9)})) << depth;
  }
}

// ---- every exit: result, host calls and the order things are released in ----

// The result, the rows and the release order of each come from the load model (the kit's
// checked load); the table spells out the calls in between, which the model leaves open.
struct ExitCase {
  const char* name;
  Bytes file;
  Log log;
  // The members from here on have defaults, so a case in the table spells out just the ones it
  // needs, in this order.
  KernelFaults faults{};
  int32_t readBufferSize = 4096;
  int32_t bitmapWidth = 0;
  // Row at which the callback returns stopResult; -1 names no row, so the load runs to its end.
  int32_t stopAtRow = -1;
  int32_t stopResult = 0;
};

// GoogleTest finds this overload by its name and prints the case name in a failure instead of a
// dump of the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* out) {
  *out << c.name;
}

// from counts allocs starting at 1. In a load the first is the row buffer and the second the first
// try at a read buffer, so (2, 1) refuses one read buffer and (2, ~0u) refuses that and all later
// ones.
KernelFaults refuseAllocs(uint32_t from, uint32_t count) {
  KernelFaults f{};
  f.failAllocNth = from;
  f.failAllocCount = count;
  return f;
}

// 18 header bytes and 3 rows of 12, 54 bytes in all. The run-length twin below holds the same rows
// as three packets of 1 + 12 bytes, 39 bytes of pixel data.
const Bytes kRgb4x3 = tgaFile(kit::imageHeader(2, 24, 4, 3), {}, joined(patternRows(3, 12)));
const Bytes kRle4x3 =
    tgaFile(kit::imageHeader(10, 24, 4, 3), {}, rawPackets(patternRows(3, 12), 3));

// entries is what the header declares and mapBytesPresent what the file holds, so a map can be cut
// short. There is no pixel data, because these loads have to end at the map.
Bytes mappedFile(uint16_t entries, size_t mapBytesPresent) {
  HeaderFields f = kit::imageHeader(1, 8, 2, 1);
  f.colorMapType = 1;
  f.colorMapLength = entries;
  f.colorMapEntrySize = 24;
  return tgaFile(f, Bytes(mapBytesPresent, 3), {});
}

// Declares idLength bytes of ID but stores idBytesPresent of them, and nothing after.
Bytes withId(HeaderFields f, uint8_t idLength, size_t idBytesPresent) {
  f.idLength = idLength;
  return concat({headerBytes(f), Bytes(idBytesPresent, 'I')});
}

Log joined(std::initializer_list<Log> parts) {
  Log out;
  for (const Log& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The calls up to the row block: open, the header, the seek to the pixels at 18, the block.
const Log kUpToRowBlock = {"open 0 0x100", "read 18", "seek 18 0 0", "alloc 32 1"};

// A run-length load's read buffer asked for again at half the size after each refusal, from
// `from` bytes down to `to`.
Log halvingReadBuffers(uint32_t from, uint32_t to) {
  Log out;
  for (uint32_t size = from; size >= to; size /= 2)
    out.push_back("alloc " + std::to_string(size) + " 1");
  return out;
}

const Log kRleAllRefusedFrom2048 =
    joined({kUpToRowBlock, halvingReadBuffers(2048, 64), {"close", "free #1"}});

// A whole load of kRgb4x3 or kRle4x3, all in one read.
const Log kWholeLoad =
    joined({kUpToRowBlock, {"alloc 4096 1", "read 4096", "free #2", "free #1", "close"}});

std::vector<ExitCase> exitCases() {
  std::vector<ExitCase> cases;
  {
    KernelFaults refuseOpen{};
    refuseOpen.failOpenNth = 1;
    cases.push_back({"openFails", kRgb4x3, {"open 0 0x100"}, refuseOpen});
  }
  cases.push_back({"headerShort",
                   Bytes(kRgb4x3.begin(), kRgb4x3.begin() + 10),
                   {"open 0 0x100", "read 18", "close"}});
  {
    HeaderFields f = kit::imageHeader(2, 24, 1, 1);
    f.colorMapType = 2;
    cases.push_back(
        {"headerRefused", tgaFile(f, {}, Bytes(3, 1)), {"open 0 0x100", "read 18", "close"}});
  }
  // A run-length depth the decoder cannot hold is refused before the ID is read.
  for (uint8_t depth : {uint8_t{0}, uint8_t{40}}) {
    HeaderFields f = kit::imageHeader(10, depth, 1, 1);
    f.idLength = 4;
    cases.push_back({depth ? "rleDepth40" : "rleDepth0",
                     tgaFile(f, {}, Bytes(16, 0x80)),
                     {"open 0 0x100", "read 18", "close"}});
  }
  cases.push_back({"imageIdShort",
                   withId(kit::imageHeader(2, 24, 1, 1), 5, 2),
                   {"open 0 0x100", "read 18", "read 5", "close"}});
  cases.push_back({"colorMapTooLong", mappedFile(300, 900), {"open 0 0x100", "read 18", "close"}});
  cases.push_back(
      {"colorMapShort", mappedFile(4, 5), {"open 0 0x100", "read 18", "read 12", "close"}});
  cases.push_back({"rowBufferRefused",
                   kRgb4x3,
                   {"open 0 0x100", "read 18", "seek 18 0 0", "alloc 32 1", "close"},
                   refuseAllocs(1, 1)});
  cases.push_back({"rowBufferBeyond32Bits",
                   kRgb4x3,
                   {"open 0 0x100", "read 18", "seek 18 0 0", "close"},
                   {},
                   4096,
                   INT32_MAX});
  cases.push_back(
      {"readBufferRefused",
       kRgb4x3,
       {"open 0 0x100", "read 18", "seek 18 0 0", "alloc 32 1", "alloc 4096 1", "close", "free #1"},
       refuseAllocs(2, 1)});
  cases.push_back(
      {"rleBufferAlwaysRefused", kRle4x3, kRleAllRefusedFrom2048, refuseAllocs(2, ~0u), 100});
  cases.push_back({"rleBufferAlwaysRefusedFrom8192", kRle4x3,
                   joined({kUpToRowBlock, halvingReadBuffers(8192, 64), {"close", "free #1"}}),
                   refuseAllocs(2, ~0u), 100000});
  cases.push_back(
      {"rleOnly64Granted", kRle4x3,
       joined({kUpToRowBlock, halvingReadBuffers(2048, 64), {"free #7", "close", "free #1"}}),
       refuseAllocs(2, 5), 100});
  cases.push_back({"rle128IsEnough", kRle4x3,
                   joined({kUpToRowBlock,
                           halvingReadBuffers(2048, 128),
                           {"read 128", "free #6", "free #1", "close"}}),
                   refuseAllocs(2, 4), 100});
  // 30 of 36 bytes: the second refill asks for the 30 the first one delivered.
  cases.push_back({"rawRowShort",
                   Bytes(kRgb4x3.begin(), kRgb4x3.end() - 6),
                   {"open 0 0x100", "read 18", "seek 18 0 0", "alloc 32 1", "alloc 4096 1",
                    "read 4096", "read 30", "free #2", "free #1", "close"}});
  for (int32_t stop : {0, 2, -5}) {
    ExitCase c{"", kRgb4x3, kWholeLoad};
    c.name = stop == 0   ? "callbackStopsWith0"
             : stop == 2 ? "callbackStopsWith2"
                         : "callbackStopsNegative";
    c.stopAtRow = 1;
    c.stopResult = stop;
    cases.push_back(c);
  }
  {
    ExitCase c{"rleCallbackStops", kRle4x3, kWholeLoad};
    c.stopAtRow = 1;
    c.stopResult = 2;
    cases.push_back(c);
  }
  cases.push_back({"allRowsAccepted", kRgb4x3, kWholeLoad});
  return cases;
}

class LoadExits : public LoadTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(LoadExits, ResultCallsAndReleaseOrder) {
  const ExitCase& c = GetParam();
  const std::string path = dir_.write("exit.tga", c.file);
  kit::LoadParams params;
  params.bitmapWidth = c.bitmapWidth;
  params.readBufferSize = c.readBufferSize;
  params.stopAt = c.stopAtRow;
  params.stopResult = c.stopResult;
  kit::Failures failures;
  // Runs the load under the case's faults and collects mismatches in failures instead of stopping,
  // so the log below is still compared when the model disagrees.
  kit::checkedLoad(path, c.file.data(), c.file.size(), params, c.faults, failures);
  EXPECT_TRUE(failures.empty()) << failures.text();
  EXPECT_EQ(annotatedLog(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Exits, LoadExits, ::testing::ValuesIn(exitCases()), CaseName());

// ---- what a load sets and hands over ----

TEST_F(LoadTest, FullLoadOfAColourMappedImageWithAnId) {
  // The pixels start at 18 + 3 + 6 = 27: header, ID, then two map entries of 3 bytes. That is the
  // absolute seek expected below.
  HeaderFields f = kit::imageHeader(1, 8, 3, 2, 0x20);
  f.idLength = 3;
  f.colorMapType = 1;
  f.colorMapLength = 2;
  f.colorMapEntrySize = 24;
  const Bytes map = {1, 2, 3, 4, 5, 6};
  const Bytes pixels = {0, 1, 1, 1, 0, 0};
  const std::string path = dir_.write("mapped.tga", tgaFile(f, map, pixels));
  LoadSetup load(path, 3, 8);
  // Runs inside load.run() for each row, so it sees the bitmap as the host would during the load,
  // not just afterwards.
  load.capture.onRow = [&load](const uint8_t*) {
    // Row and colour order are set before the first row.
    EXPECT_EQ(load.bitmap.viewPerspective, VIEW_TOP_FIRST);
    EXPECT_EQ(load.bitmap.colorOrder, 0);
  };
  EXPECT_EQ(load.run(), FLT_SUCCESS);
  EXPECT_EQ(annotatedLog(),
            (Log{"open 0 0x100", "read 18", "read 3", "read 6", "palette 2", "seek 27 0 0",
                 "alloc 7 1", "alloc 4096 1", "read 4096", "free #2", "free #1", "close"}));
  // The rows hold the indices as stored; the colours reach the host through the palette alone. In
  // the flags, 0x04 marks the first row and 0x08 the last, over a base of 0x23.
  EXPECT_EQ(load.capture.rows, (std::vector<Bytes>{{0, 1, 1}, {1, 0, 0}}));
  EXPECT_EQ(load.capture.flags, (std::vector<int32_t>{0x27, 0x2B}));
  EXPECT_EQ(load.bitmap.colorsUsed, 2);
  // Room for four entries, so that a count of 2 comes from the store and not from the size of this
  // array.
  PaletteEntry palette[4];
  EXPECT_EQ(kernelBitmapPalette(&load.bitmap, palette, 4), 2);
  // The palette is kept under the bitmap's address, and this bitmap goes out of scope with the
  // test.
  kernelForgetBitmapPalette(&load.bitmap);
}

struct SeenCall {
  void* userData;
  BitmapDesc* bitmap;
  int32_t rowCount;
  void* param;
};

// Stands in for the capturing callback of LoadSetup. param must point to a std::vector<SeenCall>,
// and returning 1 keeps the load going.
int32_t FLT_CALL noteArguments(void* userData,
                               BitmapDesc* bitmap,
                               uint8_t*,
                               int32_t,
                               int32_t,
                               int32_t rowCount,
                               void* param) {
  static_cast<std::vector<SeenCall>*>(param)->push_back({userData, bitmap, rowCount, param});
  return 1;
}

TEST_F(LoadTest, RowCallbackArguments) {
  const std::string path = dir_.write("args.tga", kRgb4x3);
  LoadSetup load(path, 12);
  std::vector<SeenCall> seen;
  // param is not compared afterwards: seen can reach three entries only if this pointer came
  // through unchanged.
  load.request.callbackParam = &seen;
  load.request.rowCallback = noteArguments;
  ASSERT_EQ(load.run(), FLT_SUCCESS);
  ASSERT_EQ(seen.size(), 3u);
  for (const SeenCall& s : seen) {
    EXPECT_EQ(s.userData, &load.capture);
    EXPECT_EQ(s.bitmap, &load.bitmap);
    EXPECT_EQ(s.rowCount, 1);
  }
}

// Row and colour order stay set when the load then fails for want of memory.
TEST_F(LoadTest, OrdersAreSetBeforeTheRowBufferIsObtained) {
  const std::string path = dir_.write("rgb.tga", kRgb4x3);
  LoadSetup load(path, 12);
  // Cleared beforehand, so that the colour order of 1 found below can only have been set by the
  // load.
  load.bitmap.viewPerspective = 0;
  load.bitmap.colorOrder = 0;
  setFaults(refuseAllocs(1, 1));
  EXPECT_EQ(load.run(), FLT_ERROR_NO_MEMORY);
  EXPECT_EQ(load.bitmap.viewPerspective, VIEW_BOTTOM_FIRST);
  EXPECT_EQ(load.bitmap.colorOrder, 1);
}

// ---- the band of an uncompressed load ----

struct BandCase {
  const char* name;
  uint8_t descriptor;  // 0x20: top row first
  // Counted from the top of the picture, whatever the file's row order. The pair may lie partly or
  // wholly outside the picture, be negative, or add up to more than an int32_t holds; the load
  // clips it and still succeeds.
  int32_t firstRow, rowCount;
  // Positions in the file, in the order delivered. For a bottom-first file, picture rows 2 to 4 of
  // 10 are file rows 5 to 7.
  std::vector<size_t> fileRows;
  // Each reads "seek low high origin", with origin 1 for the current position. File row 5 lies 5 *
  // 12 = 60 bytes on, hence "seek 60 0 1"; a band that starts at file row 0 needs no such seek.
  Log seeks;  // relative seeks after the one to the pixel data
};

void PrintTo(const BandCase& c, std::ostream* out) {
  *out << c.name;
}

// A 24-bit image 4 pixels wide and 10 rows high: rows of 12 bytes.
const BandCase kBands[] = {
    {"bottomFirst", 0x00, 2, 3, {5, 6, 7}, {"seek 60 0 1"}},
    {"topFirst", 0x20, 2, 3, {2, 3, 4}, {"seek 24 0 1"}},
    {"topFirstFromRow0", 0x20, 0, 3, {0, 1, 2}, {}},
    {"bottomFirstAtTheBottom", 0x00, 7, 3, {0, 1, 2}, {}},
    {"singleRow", 0x20, 4, 1, {4}, {"seek 48 0 1"}},
    {"wholePicture", 0x00, 0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
    {"noRows", 0x20, 3, 0, {}, {}},
    // Bands reaching outside the picture: only the rows inside it.
    {"aboveTheTopBottomFirst", 0x00, -2, 5, {7, 8, 9}, {"seek 84 0 1"}},
    {"aboveTheTopTopFirst", 0x20, -2, 5, {0, 1, 2}, {}},
    {"belowTheBottomBottomFirst", 0x00, 8, 5, {0, 1}, {}},
    {"belowTheBottomTopFirst", 0x20, 8, 5, {8, 9}, {"seek 96 0 1"}},
    {"rowCountOverflows", 0x20, 5, INT32_MAX, {5, 6, 7, 8, 9}, {"seek 60 0 1"}},
    {"everythingBottomFirst", 0x00, 0, INT32_MAX, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
    {"entirelyBelow", 0x00, 10, 3, {}, {}},
    {"entirelyAbove", 0x20, -5, 3, {}, {}},
    {"negativeRowCount", 0x00, 3, -2, {}, {}},
    {"mostNegativeFirstRow", 0x20, INT32_MIN, INT32_MAX, {}, {}},
};

class LoadBands : public LoadTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(LoadBands, RowsSeekAndFlags) {
  const BandCase& c = GetParam();
  const std::vector<Bytes> rows = patternRows(10, 12);
  const std::string path = dir_.write(
      "band.tga", tgaFile(kit::imageHeader(2, 24, 4, 10, c.descriptor), {}, joined(rows)));
  LoadSetup load(path, 12);
  load.request.firstRow = c.firstRow;
  load.request.rowCount = c.rowCount;
  EXPECT_EQ(load.run(), FLT_SUCCESS);

  std::vector<Bytes> expected;
  std::vector<int32_t> flags, delivered;
  for (size_t i = 0; i < c.fileRows.size(); ++i) {
    expected.push_back(rows[c.fileRows[i]]);
    // A band of one row is both first and last, which gives 0x2F. The 0x20 in the base is there
    // for both row orders, so it is not the descriptor's top-first bit.
    flags.push_back(0x23 | (i == 0 ? ROW_FIRST : 0) | (i + 1 == c.fileRows.size() ? ROW_LAST : 0));
    // The row number handed to the callback counts from 0 within the band, not within the picture.
    delivered.push_back(static_cast<int32_t>(i));
  }
  EXPECT_EQ(load.capture.rows, expected);
  EXPECT_EQ(load.capture.flags, flags);
  EXPECT_EQ(load.capture.delivered, delivered);
  Log seeks;
  // The seek to the pixel data right after the header is common to these loads and is left out, so
  // the list holds what the band itself causes.
  for (const std::string& line : describedCallLog())
    if (line.rfind("seek", 0) == 0 && line != "seek 18 0 0") seeks.push_back(line);
  EXPECT_EQ(seeks, c.seeks);
}

INSTANTIATE_TEST_SUITE_P(Bands, LoadBands, ::testing::ValuesIn(kBands), CaseName());

// Band offsets beyond 2^31 bytes are seeked to in 64 bits: rows of 262140 bytes.
TEST_F(LoadTest, BandSeeksPastTwoGigabytes) {
  // 9000 * 262140 = 2359260000 passes 2^31 but fits the low word. 65000 * 262140 = 17039100000
  // does not: it is 3 * 2^32 + 4154198112, so the high word must be 3.
  const std::pair<int32_t, const char*> cases[] = {
      {9000, "seek 2359260000 0 1"},
      {65000, "seek 4154198112 3 1"},
  };
  for (const auto& [firstRow, seek] : cases) {
    // The header declares a picture of about 17 GB but only 64 bytes follow it. Seeking past the
    // end is allowed, so the offset can be checked without a file of that size.
    const std::string path = dir_.write(
        "huge.tga", tgaFile(kit::imageHeader(2, 32, 65535, 65535, 0x20), {}, Bytes(64, 1)));
    clearCallLog();
    LoadSetup load(path, 0);
    load.request.firstRow = firstRow;
    load.request.rowCount = 1;
    EXPECT_EQ(load.run(), FLT_ERROR_FILE_READ);  // nothing there to read
    const Log log = describedCallLog();
    ASSERT_GE(log.size(), 6u);
    // Entry 5 follows the open, the header read, the absolute seek and the two allocs: the band
    // seek comes after both buffers are obtained.
    EXPECT_EQ(log[5], seek);
  }
}

// A run-length image is always delivered whole, whatever band is asked for.
TEST_F(LoadTest, RunLengthImagesIgnoreTheBand) {
  const std::vector<Bytes> rows = patternRows(10, 6);
  const std::string path =
      dir_.write("rle.tga", tgaFile(kit::imageHeader(10, 24, 2, 10), {}, rawPackets(rows, 3)));
  LoadSetup load(path, 6);
  load.request.firstRow = 2;
  load.request.rowCount = 3;
  EXPECT_EQ(load.run(), FLT_SUCCESS);
  EXPECT_EQ(load.capture.rows, rows);
  // Run-length rows carry 0x03, without the 0x20 that uncompressed rows have.
  std::vector<int32_t> flags(10, 0x03);
  flags.front() = 0x07;
  flags.back() = 0x0B;
  EXPECT_EQ(load.capture.flags, flags);
  EXPECT_EQ(load.capture.delivered, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Packets vary in length, so a row's place in the file is unknown until the rows before it are
  // decoded; a relative seek would land in the middle of the stream.
  for (const std::string& line : describedCallLog())
    EXPECT_FALSE(line.rfind("seek", 0) == 0 && line != "seek 18 0 0") << line;

  // 0x82 is a run of three pixels of value 0x44: one whole row, both first and last, hence 0x0F.
  const std::string one =
      dir_.write("one.tga", tgaFile(kit::imageHeader(10, 8, 3, 1), {}, {0x82, 0x44}));
  LoadSetup single(one, 3, 8);
  EXPECT_EQ(single.run(), FLT_SUCCESS);
  EXPECT_EQ(single.capture.flags, (std::vector<int32_t>{0x0F}));

  // A height of 0 is a successful load that hands over no rows.
  const std::string none = dir_.write("none.tga", tgaFile(kit::imageHeader(10, 24, 5, 0), {}, {}));
  LoadSetup empty(none, 0);
  EXPECT_EQ(empty.run(), FLT_SUCCESS);
  EXPECT_TRUE(empty.capture.rows.empty());
}

// ---- read buffers ----

TEST_F(LoadTest, ReadBufferSizes) {
  struct Case {
    uint8_t type;
    int32_t readBufferSize;
    const char* alloc;
  };
  // Run-length sizes are held between 2048 and 8192, and -1 ends up at the upper limit.
  // Uncompressed loads take the size as given, even when it is smaller than would be useful for
  // run-length data.
  const Case cases[] = {
      {10, 100, "alloc 2048 1"},     {10, 2048, "alloc 2048 1"}, {10, 5000, "alloc 5000 1"},
      {10, 100000, "alloc 8192 1"},  {10, -1, "alloc 8192 1"},   {2, 100, "alloc 100 1"},
      {2, 100000, "alloc 100000 1"},
  };
  for (const Case& c : cases) {
    const std::vector<Bytes> rows = patternRows(3, 12);
    const Bytes pixels = c.type == 10 ? rawPackets(rows, 3) : joined(rows);
    const std::string path =
        dir_.write("size.tga", tgaFile(kit::imageHeader(c.type, 24, 4, 3), {}, pixels));
    clearCallLog();
    LoadSetup load(path, 12, 32, 0, c.readBufferSize);
    EXPECT_EQ(load.run(), FLT_SUCCESS) << c.readBufferSize;
    EXPECT_EQ(load.capture.rows, rows);
    const Log log = describedCallLog();
    ASSERT_GE(log.size(), 5u);
    // Entry 4 is the read buffer; the row buffer's alloc comes just before it.
    EXPECT_EQ(log[4], c.alloc) << int(c.type) << " " << c.readBufferSize;
  }
}

// Rows of 12 bytes from a 5-byte buffer: every row spans several refills.
TEST_F(LoadTest, ReadBufferSmallerThanARow) {
  const std::vector<Bytes> rows = patternRows(3, 12);
  const std::string path =
      dir_.write("small.tga", tgaFile(kit::imageHeader(2, 24, 4, 3), {}, joined(rows)));
  LoadSetup load(path, 12, 32, 0, 5);
  EXPECT_EQ(load.run(), FLT_SUCCESS);
  EXPECT_EQ(load.capture.rows, rows);
  const std::vector<KernelCall> reads = callsOf(KERNEL_FILE_READ);
  // 36 bytes take seven full refills and an eighth that asks for 5 and gets the last 1.
  ASSERT_EQ(reads.size(), 1u + 8u);  // the header, then 36 bytes in fives
  for (size_t i = 1; i < reads.size(); ++i)
    EXPECT_EQ(reads[i].args[0], 5);
  EXPECT_EQ(reads.back().result, 1);
}

// A refill asks for what the previous refill delivered.
TEST_F(LoadTest, RefillsAskForTheLastFillsCount) {
  // Rows of 100 bytes; 50 rows present of the 51 declared.
  const std::vector<Bytes> rows = patternRows(50, 100);
  // The 5000 bytes present arrive as 4096 + 904. Row 50 then finds nothing, and unlike a cut
  // run-length image this is a read error, though the 50 complete rows have already been handed
  // over.
  const std::string path =
      dir_.write("refill.tga", tgaFile(kit::imageHeader(2, 32, 25, 51), {}, joined(rows)));
  LoadSetup load(path, 100);
  EXPECT_EQ(load.run(), FLT_ERROR_FILE_READ);
  EXPECT_EQ(load.capture.rows, rows);
  const std::vector<KernelCall> reads = callsOf(KERNEL_FILE_READ);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1].args[0], 4096);
  EXPECT_EQ(reads[1].result, 4096);
  EXPECT_EQ(reads[2].args[0], 4096);
  EXPECT_EQ(reads[2].result, 904);
  EXPECT_EQ(reads[3].args[0], 904);
  EXPECT_EQ(reads[3].result, 0);
}

// Packets of 3-byte pixels with runs and raw stretches that cross rows of 7 pixels.
Bytes mixedStream(size_t pixels) {
  Bytes out;
  // Nine lengths, an odd number, while runs and raw packets alternate: on the second pass through
  // the table each length takes the other kind.
  const size_t lengths[] = {5, 9, 1, 13, 3, 128, 2, 30, 7};
  size_t done = 0;
  for (size_t k = 0; done < pixels; ++k) {
    // The last packet is trimmed so that the stream holds exactly the pixels asked for. For 280,
    // one pass gives 198, the next five packets add 31, and the 128 after them is cut to 51.
    const size_t count = std::min(lengths[k % std::size(lengths)], pixels - done);
    const bool run = k % 2 == 0;
    out.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (count - 1)));
    // A run stores its pixel once, a raw packet stores each of its count pixels.
    for (size_t p = 0; p < (run ? 1 : count) * 3; ++p)
      out.push_back(pattern(k, p));
    done += count;
  }
  return out;
}

// A host that delivers only a few bytes per read (never fewer than the header): the rows come
// out the same, the run-length refills split headers and pixels at shifting places, and the
// uncompressed refills shrink to the piece size.
TEST_F(LoadTest, HostDeliversSmallPieces) {
  const Bytes rleFile = tgaFile(kit::imageHeader(10, 24, 7, 40), {}, mixedStream(7 * 40));
  // The expected rows come from the test support's own decoder, not from the filter.
  const DecodedTga rleExpected = decodeTgaBytes(rleFile);
  ASSERT_TRUE(rleExpected.ok);
  const std::vector<Bytes> rawRows = patternRows(40, 21);
  const std::string rle = dir_.write("pieces.tga", rleFile);
  const std::string raw =
      dir_.write("pieces-raw.tga", tgaFile(kit::imageHeader(2, 24, 7, 40), {}, joined(rawRows)));

  // 18 is the least that still delivers the header in one read. The range goes on past the row
  // size of 21 bytes, so pieces shorter than, equal to and longer than a row are covered.
  for (int32_t piece = 18; piece <= 26; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    KernelFaults faults{};
    faults.readPieceMax = piece;
    setFaults(faults);
    LoadSetup rleLoad(rle, 21);
    EXPECT_EQ(rleLoad.run(), FLT_SUCCESS);
    EXPECT_EQ(rleLoad.capture.rows, rleExpected.rows);

    // The reads are indexed from the raw load's own header read, so those of the run-length load
    // must go first.
    clearCallLog();
    LoadSetup rawLoad(raw, 21, 32, 0, 1000);
    EXPECT_EQ(rawLoad.run(), FLT_SUCCESS);
    EXPECT_EQ(rawLoad.capture.rows, rawRows);
    const std::vector<KernelCall> reads = callsOf(KERNEL_FILE_READ);
    ASSERT_GE(reads.size(), 3u);
    // The first fill asks for the whole buffer; it gets one piece, and from then on each refill
    // asks for that much. A shorter last piece changes no request, because no read follows it.
    EXPECT_EQ(reads[1].args[0], 1000);
    for (size_t i = 2; i < reads.size(); ++i)
      EXPECT_EQ(reads[i].args[0], piece);
  }
}

// The rowBuffer is sized for the larger of the file's and the bitmap's row; only the file's
// bytes of it are ever written.
TEST_F(LoadTest, RowBufferSizedForTheLargerRowAndWrittenOnlyForTheFilesRow) {
  struct Case {
    HeaderFields header;
    int32_t bitmapDepth, bitmapWidth;
    // The buffer sizes follow (larger width + 4) * larger bytes per pixel. In the first case the
    // bitmap sets both, (10 + 4) * 4 = 56; in the second the file does, (4 + 4) * 3 = 24.
    size_t fileRowBytes, bufferBytes;
  };
  const Case cases[] = {
      {kit::imageHeader(3, 8, 3, 2), 32, 10, 3, 56},  // bitmap wider and deeper
      {kit::imageHeader(2, 24, 4, 2), 1, 1, 12, 24},  // bitmap narrower and shallower
      {kit::imageHeader(2, 12, 3, 2), 8, 3, 6, 14},   // depths the probe refuses still load
      {kit::imageHeader(10, 12, 3, 2), 8, 3, 6, 14},
      {kit::imageHeader(2, 40, 2, 2), 32, 2, 10, 30},  // uncompressed: any depth
      {kit::imageHeader(2, 0, 3, 2), 32, 3, 0, 28},    // rows of no bytes
      {kit::imageHeader(11, 32, 2, 2), 8, 0, 8, 24},
  };
  for (const Case& c : cases) {
    const std::vector<Bytes> rows = patternRows(2, c.fileRowBytes);
    // Part bytes round up: 12 bits take 2 bytes and 40 take 5. Depth 0 gives 0, which rawPackets
    // could not divide by, so that case is an uncompressed one.
    const uint32_t bytesPerPixel = (c.header.pixelDepth + 7u) / 8u;
    const Bytes pixels = c.header.imageType > 8 ? rawPackets(rows, bytesPerPixel) : joined(rows);
    const std::string path = dir_.write("wide.tga", tgaFile(c.header, {}, pixels));
    clearCallLog();
    // The capture is told to copy the whole buffer rather than the file's row, which makes the
    // bytes behind the row visible below.
    LoadSetup load(path, c.bufferBytes, c.bitmapDepth, c.bitmapWidth);
    EXPECT_EQ(load.run(), FLT_SUCCESS);
    const std::vector<KernelCall> allocs = callsOf(KERNEL_ALLOC);
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0].args[0], static_cast<int64_t>(c.bufferBytes));
    ASSERT_EQ(load.capture.rows.size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
      const Bytes& row = load.capture.rows[r];
      EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<ptrdiff_t>(c.fileRowBytes)), rows[r]);
      // The kernel fills new blocks with its poison byte, so any write past the file's row shows
      // up here, in the second row as well as the first.
      EXPECT_EQ(Bytes(row.begin() + static_cast<ptrdiff_t>(c.fileRowBytes), row.end()),
                Bytes(c.bufferBytes - c.fileRowBytes, KERNEL_POISON_BYTE));
    }
    // Each round has its own bitmap, possibly at the same address, so whatever was stored for this
    // one is dropped.
    kernelForgetBitmapPalette(&load.bitmap);
  }
}

// Run-length pixel data cut anywhere: every row is still handed over, each byte in the rows is
// either the image's own byte at that place or, from some point on, zero; nothing read after
// the end.
TEST_F(LoadTest, RunLengthDataCutAnywhere) {
  // A run of 7, 6 raw pixels, a run of 4 and 3 raw ones: 20 pixels for 4 rows of 5, with packets
  // crossing the row ends. No pixel byte is 0, so a zero in a row can only mean that the data had
  // run out.
  Bytes stream = {0x86, 0x11, 0x12, 0x13, 0x05};
  for (int i = 0; i < 18; ++i)
    stream.push_back(static_cast<uint8_t>(0x30 + i));
  stream.insert(stream.end(), {0x83, 0x21, 0x22, 0x23, 0x02});
  for (int i = 0; i < 9; ++i)
    stream.push_back(static_cast<uint8_t>(0x60 + i));
  const HeaderFields header = kit::imageHeader(10, 24, 5, 4);
  const DecodedTga full = decodeTgaBytes(tgaFile(header, {}, stream));
  ASSERT_TRUE(full.ok);
  const Bytes image = joined(full.rows);

  // From an empty stream up to one byte short of the full 37, so each packet header and each pixel
  // byte is once the first one missing.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Bytes partial(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
    const std::string path = dir_.write("cut.tga", tgaFile(header, {}, partial));
    clearCallLog();
    LoadSetup load(path, 15, 32, 0, 2048);
    EXPECT_EQ(load.run(), FLT_SUCCESS);
    ASSERT_EQ(load.capture.rows.size(), 4u);
    const Bytes got = joined(load.capture.rows);
    // Counts the bytes before the first zero. Those must equal the image's, and from there on no
    // other byte may appear, so decoding cannot pick up again after the end.
    size_t kept = 0;
    while (kept < got.size() && got[kept] != 0)
      ++kept;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(kept)),
              Bytes(image.begin(), image.begin() + static_cast<ptrdiff_t>(kept)));
    EXPECT_EQ(Bytes(got.begin() + static_cast<ptrdiff_t>(kept), got.end()),
              Bytes(got.size() - kept, 0));
    EXPECT_LT(kept, image.size());
    // A bounded number of refills: nothing reads on and on once the data has ended.
    EXPECT_LE(callsOf(KERNEL_FILE_READ).size(), 2u + 2u * 4u);
  }
}

}  // namespace
