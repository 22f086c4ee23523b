// The save driver: what it asks of the host's callbacks, the file it writes, and how every exit
// closes the file, returns its blocks and lets the host release, in that order.
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "api/filters/tga/common/tga.h"
#include "tests/kit/rle.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using Timeline = std::vector<std::string>;

// The kernel log merged with the host's callbacks, in the order they happened. Frees name the
// block they return by its allocation ("free 12 1"), so the order of releases shows.
Timeline timeline(const SaveHost& host) {
  // The log is read once and described from that same copy, so described[i] belongs to calls[i]
  // and the loop can switch between the raw record and its text by index.
  const std::vector<KernelCall> calls = callLog();
  const std::vector<std::string> described = describeCalls(calls);
  // Blocks currently held, keyed by address, with the text "size count" of the allocation that
  // returned them. A free record carries just the address, so this map is what turns it into "free
  // 12 1".
  std::map<const void*, std::string> allocated;
  Timeline out;
  // Adds the callbacks that ran when exactly `position` kernel calls had been logged. Callbacks
  // sharing a position keep the order the host recorded them in. A fetch also shows its row index,
  // as in "fetch 2".
  auto eventsAt = [&](size_t position) {
    for (const SaveHost::Event& e : host.events) {
      if (e.kernelCallsBefore != position) continue;
      out.push_back(e.what == "fetch" ? "fetch " + std::to_string(e.rowIndex) : e.what);
    }
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    // Callbacks noted after i calls happened before call i, so they go in ahead of it. With "open"
    // as call 0, a prepare that saw no calls before it lands in front of it.
    eventsAt(i);
    const KernelCall& c = calls[i];
    // A refused allocation has result 0 and gets no entry, because no block exists to be freed.
    // Its "alloc" line still reaches the timeline through the else branch below.
    if (c.service == KERNEL_ALLOC && c.result != 0) {
      allocated[reinterpret_cast<const void*>(c.result)] =
          std::to_string(c.args[0]) + " " + std::to_string(c.args[1]);
    }
    if (c.service == KERNEL_FREE) {
      auto it = allocated.find(c.pointer);
      out.push_back("free " + (it == allocated.end() ? std::string("?") : it->second));
      // The entry goes once the block is back, since an allocator may hand the same address out
      // again. A second free of the same block then shows as "free ?" instead of repeating the old
      // name.
      if (it != allocated.end()) allocated.erase(it);
    } else {
      out.push_back(described[i]);
    }
  }
  // The loop flushes callbacks ahead of a call, so those that follow the last call need this extra
  // pass. Without it the closing "release" after "close" would be missing.
  eventsAt(calls.size());
  return out;
}

// Joins the parts end to end with nothing between them, which lets the expected timelines below be
// put together from shared pieces.
Timeline join(std::initializer_list<Timeline> parts) {
  Timeline out;
  for (const Timeline& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Bytes the kernel reports having written, failures counted as nothing.
size_t bytesWritten() {
  // A short write counts with the bytes it did report: a header write cut to 17 adds 17, one that
  // returns -1 adds nothing. SaveExit compares the total with the size of the file left on disk.
  size_t total = 0;
  for (const KernelCall& c : callsOf(KERNEL_FILE_WRITE))
    if (c.result > 0) total += static_cast<size_t>(c.result);
  return total;
}

class SaveTest : public KernelTest {
 protected:
  // Builds the request, sets the caller's flag word on it and empties the log last, so that what
  // the tests read afterwards starts with fltSave itself. Faults have to be set before this call
  // because the save runs inside it.
  int32_t save(SaveHost& host, int32_t bitsPerPixel, int32_t format, uint32_t saveFlags = 0) {
    request_ = host.request(path_, bitsPerPixel, format);
    request_.saveFlags = saveFlags;
    clearCallLog();
    return fltSave(&request_);
  }
  Bytes written() const { return readFile(path_); }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are constructed in
  // declaration order.
  const std::string path_ = dir_.file("saved.tga");
  // Kept as a member so that a test can look at saveFlags after fltSave has returned and see what
  // was stored back.
  FltSaveRequest request_{};
};

// Cases print as their names (GoogleTest would otherwise show their bytes).
template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  // The return type names c.name inside decltype, so this overload drops out for types without a
  // `name` and they keep their usual printing. The comma expression has the type of `os`, which
  // makes the return type a stream reference.
  return os << c.name;
}

// A table of cases, one test each, named by the case's `name`.
template <class Case>
class SaveCaseTest : public SaveTest, public ::testing::WithParamInterface<Case> {
 public:
  // Passed as the last argument of the INSTANTIATE macros below. GoogleTest wants these names
  // unique within a suite and made of letters, digits and underscores, which is why the tables
  // write "bitsMinus24" and not "bits-24".
  static std::string name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
};

// Steps by 7 modulo 256: seed 1 gives 1, 8, 15, 22. As 7 is odd, the first 256 bytes are all
// different, so a short row from here has no equal neighbouring pixels and encodes without runs.
Bytes pixelRow(uint32_t bytes, uint8_t seed) {
  Bytes row(bytes);
  for (uint32_t i = 0; i < bytes; ++i)
    row[i] = static_cast<uint8_t>(seed + i * 7);
  return row;
}

// ---- depths and formats ----

struct DepthCase {
  std::string name;
  int32_t bits;
};

using UnsupportedDepth = SaveCaseTest<DepthCase>;

TEST_P(UnsupportedDepth, IsRefusedBeforeAnything) {
  const int32_t bits = GetParam().bits;
  // Just the requested depth is bad here; the host's own picture is an ordinary 24-bit one. The
  // refusal comes before prepare, so release is not called either and the event list stays empty.
  SaveHost host(3, 2, 24, VIEW_BOTTOM_FIRST);
  EXPECT_EQ(save(host, bits, FORMAT_TGA_RLE, 0xABCD), FLT_ERROR_BITS_PER_PIXEL);
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(kernelCallCount(), 0u);
  // Bit 0x1000 is clear in 0xABCD. Had the save merged it in for the depths above 8 before
  // checking the depth, the word would read 0xBBCD.
  EXPECT_EQ(request_.saveFlags, 0xABCDu);
  EXPECT_FALSE(fileExists(path_));
}

INSTANTIATE_TEST_SUITE_P(Depths,
                         UnsupportedDepth,
                         ::testing::Values(DepthCase{"bits0", 0},
                                           DepthCase{"bits1", 1},
                                           DepthCase{"bits4", 4},
                                           DepthCase{"bits15", 15},
                                           DepthCase{"bits12", 12},
                                           DepthCase{"bits31", 31},
                                           DepthCase{"bits33", 33},
                                           DepthCase{"bits64", 64},
                                           DepthCase{"bitsMinus24", -24}),
                         UnsupportedDepth::name);

struct HeaderCase {
  std::string name;
  int32_t bits;
  int32_t format;
  // Expected header bytes. A non-zero colorMapType also makes the test expect a map length of 256
  // and 768 bytes of map. Image types below 8 are the uncompressed ones, and the 32-bit cases have
  // 8 in the descriptor.
  uint8_t colorMapType, imageType, entrySize, descriptor;
};

using HeaderAndFile = SaveCaseTest<HeaderCase>;

TEST_P(HeaderAndFile, ForEveryDepthAndFormat) {
  const HeaderCase& c = GetParam();
  // Multiplies before dividing: 5 pixels at 24 bits are 120 / 8 = 15 bytes.
  const uint32_t rowBytes = 5u * static_cast<uint32_t>(c.bits) / 8;
  SaveHost host(5, 2, c.bits, VIEW_BOTTOM_FIRST);
  // The first row has no equal neighbours and the second is one value throughout, so the
  // compressed cases produce raw packets as well as runs.
  host.setRows({pixelRow(rowBytes, 1), repeat({0x42}, rowBytes)});
  ASSERT_EQ(save(host, c.bits, c.format), FLT_SUCCESS);

  const HeaderFields expected{.colorMapType = c.colorMapType,
                              .imageType = c.imageType,
                              .colorMapLength = static_cast<uint16_t>(c.colorMapType ? 256 : 0),
                              .colorMapEntrySize = c.entrySize,
                              .width = 5,
                              .height = 2,
                              .pixelDepth = static_cast<uint8_t>(c.bits),
                              .imageDescriptor = c.descriptor};
  const Bytes file = written();
  // Must stop the test on a shorter file, because the next line builds a range 18 bytes into the
  // buffer.
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), headerBytes(expected));

  // Decoding puts raw and compressed files on the same footing. The rows can be compared with
  // host.rows directly because a bottom-first host is fetched from index 0 upwards, so file order
  // equals stored order.
  const DecodedTga decoded = decodeTgaBytes(file);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.rows, host.rows);
  EXPECT_EQ(decoded.colorMap.size(), c.colorMapType ? 768u : 0u);
  // The size is fixed for uncompressed files alone. At 8 bits it comes to 18 + 768 + 2 x 5 = 796
  // bytes.
  if (c.imageType < 8) {
    // Rows carry no padding: a 24-bit picture 5 wide and 2 high makes 18 + 2 x 15 bytes.
    EXPECT_EQ(file.size(), 18u + decoded.colorMap.size() + 2 * rowBytes);
  }
}

// Compression is chosen by the exact format value. Zero, 263 and -262 all give the uncompressed
// type, and so does 262 + 0x10000, which equals 262 in its low 16 bits: comparing a truncated
// value would break that case.
INSTANTIATE_TEST_SUITE_P(Formats,
                         HeaderAndFile,
                         ::testing::Values(HeaderCase{"mapped8Rle", 8, FORMAT_TGA_RLE, 1, 9, 24, 0},
                                           HeaderCase{"mapped8Raw", 8, FORMAT_TGA, 1, 1, 24, 0},
                                           HeaderCase{"mapped8FormatZero", 8, 0, 1, 1, 24, 0},
                                           HeaderCase{"true16Rle", 16, FORMAT_TGA_RLE, 0, 10, 0, 0},
                                           HeaderCase{"true16Raw", 16, FORMAT_TGA, 0, 2, 0, 0},
                                           HeaderCase{"true24Rle", 24, FORMAT_TGA_RLE, 0, 10, 0, 0},
                                           HeaderCase{"true24Raw", 24, FORMAT_TGA, 0, 2, 0, 0},
                                           HeaderCase{"true24FormatAboveRle", 24, 263, 0, 2, 0, 0},
                                           HeaderCase{"true24FormatNegative", 24, -262, 0, 2, 0, 0},
                                           HeaderCase{"true24FormatRlePlusHighBits", 24,
                                                      262 + 0x10000, 0, 2, 0, 0},
                                           HeaderCase{"true32Rle", 32, FORMAT_TGA_RLE, 0, 10, 0, 8},
                                           HeaderCase{"true32Raw", 32, FORMAT_TGA, 0, 2, 0, 8}),
                         HeaderAndFile::name);

TEST_F(SaveTest, ConvertedBitmapSetsHeaderAndRowLengthSourceSetsRowCount) {
  // The host converts to a copy 5 x 9 at 32 bits from a source 3 x 2 at 8 bits: the header
  // takes the copy's size and the requested depth, each row the copy's width and depth, and the
  // number of rows is the source's.
  SaveHost host(3, 2, 8, VIEW_BOTTOM_FIRST);
  host.converted.width = 5;
  host.converted.height = 9;
  host.converted.bitsPerPixel = 32;
  // Each row has the copy's length, 5 pixels x 4 bytes = 20. Two rows are enough although the copy
  // claims a height of 9, as the walk follows the source's height.
  host.setRows({pixelRow(20, 1), pixelRow(20, 2)});
  ASSERT_EQ(save(host, 24, FORMAT_TGA), FLT_SUCCESS);
  const Bytes file = written();
  // 18 + 40 = 58 bytes. The header checked next still says 9 rows and 24 bits, so the three sizes
  // come from three different places and must not be merged into one.
  ASSERT_EQ(file.size(), 18u + 2 * 20);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 18),
            headerBytes({.width = 5, .height = 9, .pixelDepth = 24}));
  EXPECT_EQ(Bytes(file.begin() + 18, file.end()), concat({host.rows[0], host.rows[1]}));
}

struct FormatCase {
  std::string name;
  int32_t format;
};
const auto kBothFormats =
    ::testing::Values(FormatCase{"raw", FORMAT_TGA}, FormatCase{"rle", FORMAT_TGA_RLE});

using ColorMap = SaveCaseTest<FormatCase>;

TEST_P(ColorMap, ComesFromTheColorTable) {
  SaveHost host(2, 1, 8, VIEW_BOTTOM_FIRST);
  host.source.colorsUsed = 2;  // still 256 entries
  host.setRows({{0, 1}});
  // Palette entries start at offset 8 and take 4 bytes each. The marker 0xEE would turn up in the
  // file if the save started reading at the front of the table.
  for (int i = 0; i < 8; ++i)
    host.colorTable[i] = 0xEE;  // not part of the palette
  host.colorTable[8] = 0x10;
  host.colorTable[9] = 0x20;
  host.colorTable[10] = 0x30;
  // The fourth byte of an entry is dropped: entry 0 is written as 0x10, 0x20, 0x30, and the next
  // byte in the file comes from offset 12.
  host.colorTable[11] = 0x40;
  ASSERT_EQ(save(host, 8, GetParam().format), FLT_SUCCESS);
  Bytes expected;
  for (int i = 0; i < 256; ++i)
    for (int b = 0; b < 3; ++b)
      expected.push_back(host.colorTable[8 + 4 * i + b]);
  // Checks the expectation itself against the literal values set above, so a slip in the offset
  // formula cannot agree with the same slip in the save.
  EXPECT_EQ(expected[0], 0x10);
  EXPECT_EQ(expected[2], 0x30);
  const Bytes file = written();
  ASSERT_GE(file.size(), 18u + 768);
  EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 18 + 768), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, ColorMap, kBothFormats, ColorMap::name);

// ---- rows and the flag word ----

struct FetchOrderCase {
  std::string name;
  int32_t bits;
  int32_t format;
  int32_t viewPerspective;
  int32_t height;
  // Host row indices in the order the save must ask for them; empty when the picture has no rows.
  std::vector<int32_t> fetched;
};

// Crosses the orders with two depths and two formats, 2 x 2 x 11 = 44 cases. VIEW_BOTTOM_FIRST
// alone is walked from 0 upwards; each other value in the table, unknown and negative ones
// included, is treated like top first and walked from height - 1 down to 0.
std::vector<FetchOrderCase> fetchOrderCases() {
  struct Order {
    const char* name;
    int32_t viewPerspective;
    int32_t height;
    std::vector<int32_t> fetched;
  };
  const Order orders[] = {
      {"topFirst3", VIEW_TOP_FIRST, 3, {2, 1, 0}},
      {"bottomFirst3", VIEW_BOTTOM_FIRST, 3, {0, 1, 2}},
      {"view0", 0, 3, {2, 1, 0}},
      {"view2", 2, 3, {2, 1, 0}},
      {"view3", 3, 3, {2, 1, 0}},
      {"view5", 5, 3, {2, 1, 0}},
      {"viewMinus4", -4, 3, {2, 1, 0}},
      {"topFirst1", VIEW_TOP_FIRST, 1, {0}},
      {"bottomFirst1", VIEW_BOTTOM_FIRST, 1, {0}},
      {"topFirstEmpty", VIEW_TOP_FIRST, 0, {}},
      {"bottomFirstEmpty", VIEW_BOTTOM_FIRST, 0, {}},
  };
  std::vector<FetchOrderCase> cases;
  for (int32_t bits : {8, 24})
    for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE})
      for (const Order& o : orders)
        cases.push_back({std::string(o.name) + "_bits" + std::to_string(bits) +
                             (format == FORMAT_TGA ? "_raw" : "_rle"),
                         bits, format, o.viewPerspective, o.height, o.fetched});
  return cases;
}

using FetchOrder = SaveCaseTest<FetchOrderCase>;

TEST_P(FetchOrder, RowsAreFetchedBottomFirst) {
  const FetchOrderCase& c = GetParam();
  const uint32_t rowBytes = 4u * static_cast<uint32_t>(c.bits) / 8;
  SaveHost host(4, c.height, c.bits, c.viewPerspective);
  std::vector<Bytes> rows;
  // Each row is filled with one value of its own, 0x30 for row 0 and 0x32 for row 2, so a swapped
  // or repeated row is visible in the decoded picture.
  for (int32_t r = 0; r < c.height; ++r)
    rows.push_back(repeat({static_cast<uint8_t>(0x30 + r)}, rowBytes));
  host.setRows(rows);
  ASSERT_EQ(save(host, c.bits, c.format), FLT_SUCCESS);

  // Built from the order the save really used, not from the table. A wrong order then fails the
  // check on fetched() alone, while the check on the decoded rows answers only whether they were
  // written as they came.
  std::vector<Bytes> expectedRows;
  for (const int32_t index : host.fetched())
    expectedRows.push_back(host.rows[static_cast<size_t>(index)]);
  EXPECT_EQ(host.fetched(), c.fetched);
  const Bytes file = written();
  const DecodedTga decoded = decodeTgaBytes(file);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.rows, expectedRows) << "rows reach the file in the order fetched";
  // A picture without rows is still a complete file: the header, plus the 768-byte colour map at 8
  // bits, 786 bytes in all.
  if (c.height == 0) {
    EXPECT_EQ(file.size(), c.bits == 8 ? 18u + 768 : 18u);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders,
                         FetchOrder,
                         ::testing::ValuesIn(fetchOrderCases()),
                         FetchOrder::name);

struct FlagCase {
  std::string name;
  int32_t bits;
  uint32_t flags;
  int32_t prepareResult;
};

// Gives 4 x 3 x 2 = 24 cases. The word 0x1000 already holds the bit the save sets, so adding
// arithmetically would show as 0x2000; 0x80000005 checks that the top bit survives.
std::vector<FlagCase> flagCases() {
  std::vector<FlagCase> cases;
  for (int32_t bits : {8, 16, 24, 32})
    for (uint32_t flags : {0u, 0x1000u, 0x80000005u})
      for (int32_t prepareResult : {1, 0}) {
        char name[64];
        snprintf(name, sizeof name, "bits%d_flags%x_%s", bits, flags,
                 prepareResult == 1 ? "prepared" : "prepareFails");
        cases.push_back({name, bits, flags, prepareResult});
      }
  return cases;
}

using FlagWord = SaveCaseTest<FlagCase>;

TEST_P(FlagWord, AndPrepareArguments) {
  // 0x1000 is added above 8 bits; the word prepare leaves is stored back and handed to every
  // fetch, also when prepare fails.
  const FlagCase& c = GetParam();
  SaveHost host(2, 3, c.bits, VIEW_TOP_FIRST);
  host.setFlags = true;
  host.flagsFromPrepare = 0x40000;
  host.prepareResult = c.prepareResult;
  // Prepare's 0 comes back unchanged as the result of the save, and its 1 is the success value, so
  // one comparison covers both outcomes.
  EXPECT_EQ(save(host, c.bits, FORMAT_TGA_RLE, c.flags), c.prepareResult);
  // The word prepare must see. At 24 bits 0x80000005 becomes 0x80001005, and with the bit prepare
  // adds it ends as 0x80041005 in the request and in every fetch.
  const uint32_t handed = c.flags | (c.bits > 8 ? 0x1000u : 0u);
  EXPECT_EQ(host.preparedFlagsIn, handed);
  EXPECT_EQ(host.preparedDepth, c.bits);
  EXPECT_EQ(host.preparedConstant, 1);
  EXPECT_EQ(request_.saveFlags, handed | 0x40000u);
  int fetches = 0;
  for (const SaveHost::Event& e : host.events) {
    if (e.what != "fetch") continue;
    ++fetches;
    EXPECT_EQ(e.flags, handed | 0x40000u);
  }
  // One fetch for each of the three rows, none after a failed prepare. The count also keeps the
  // loop above from passing merely because no fetch was recorded.
  EXPECT_EQ(fetches, c.prepareResult == 1 ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, FlagWord, ::testing::ValuesIn(flagCases()), FlagWord::name);

struct ArgumentCase {
  std::string name;
  int32_t prepareResult;
  bool prepareSetsRowBuffer;
};

using CallbackArguments = SaveCaseTest<ArgumentCase>;

TEST_P(CallbackArguments, AreTheHostsValues) {
  // Every callback gets the bitmap, the second user datum and prepare's out-values back (the
  // fake notes any other value as a problem, checked when it goes), on success and after a
  // failed prepare that set only some of its out-values.
  const ArgumentCase& c = GetParam();
  SaveHost host(4, 2, 8, VIEW_BOTTOM_FIRST);
  host.setRows({{1, 2, 3, 4}, {5, 6, 7, 8}});
  host.prepareResult = c.prepareResult;
  // With prepare failing at -3 and the row buffer left null, the result has to be -3: prepare's
  // own code wins over the check for missing out-values, which would give FLT_ERROR_HOST_PREPARE.
  host.leaveRowBufferNull = !c.prepareSetsRowBuffer;
  EXPECT_EQ(save(host, 8, FORMAT_TGA_RLE), c.prepareResult);
  EXPECT_EQ(host.releaseCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(Outcomes,
                         CallbackArguments,
                         ::testing::Values(ArgumentCase{"success", 1, true},
                                           ArgumentCase{"prepareFailsHalfway", -3, false}),
                         CallbackArguments::name);

// ---- every exit ----

// Every way a save ends, with the host calls and callbacks in order. The picture: 3 x 2, rows
// that encode to 4 and 8 bytes at 24 bits (2 and 4 at 8 bits).
struct ExitCase {
  // The defaults describe a compressed 24-bit save with no faults, so a case names just what
  // differs. Designated initialisers must follow the order of declaration, so moving a field means
  // reordering the table too.
  std::string name;
  int32_t bits = 24;
  int32_t format = FORMAT_TGA_RLE;
  KernelFaults faults{};
  int32_t prepareResult = 1;
  // Index of the row whose fetch returns fetchResult; -1 lets all fetches succeed.
  int32_t fetchFailAt = -1;
  int32_t fetchResult = 1;
  int32_t result = FLT_SUCCESS;
  Timeline timeline;
};

// Counted from 1 over the whole save. A compressed row takes four blocks, its output block and the
// encoder's three, so the 5th allocation is the output block of the second row.
KernelFaults refuseAlloc(uint32_t nth) {
  KernelFaults f{};
  f.failAllocNth = nth;
  return f;
}
// `result` is what the write reports in place of the full length: a smaller byte count for a short
// write, or -1 for a failure.
KernelFaults shortWrite(uint32_t nth, int32_t result) {
  KernelFaults f{};
  f.failWriteNth = nth;
  f.failWriteResult = result;
  return f;
}
KernelFaults refuseOpen() {
  KernelFaults f{};
  f.failOpenNth = 1;
  return f;
}

const Timeline kStart = {"prepare", "open 258 0x80", "write 18"};
// Two blocks of one 3-byte pixel and one of the whole 9-byte row. The joined timelines below copy
// this constant while they are initialised, so it has to stay above them.
const Timeline kEncoder24 = {"alloc 1 3", "alloc 1 3", "alloc 9 1"};
const Timeline kFreeEncoder24 = {"free 1 3", "free 1 3", "free 9 1"};
// The output block is the width plus the row's bytes, 3 + 9 = 12. Three equal pixels make one run
// packet, a count byte and a pixel, hence 4 bytes written.
const Timeline kRow0 =
    join({{"fetch 0", "alloc 12 1"}, kEncoder24, {"write 4"}, kFreeEncoder24, {"free 12 1"}});
// One single pixel, then a pair: two packets of 1 + 3 bytes, 8 in all. The output block is
// allocated and freed anew for each row.
const Timeline kRow1 =
    join({{"fetch 1", "alloc 12 1"}, kEncoder24, {"write 8"}, kFreeEncoder24, {"free 12 1"}});
const Timeline kEnd = {"close", "release"};
// The refused open is still in the log, but no handle came of it, so no close may follow. The
// host's release is due all the same.
const Timeline kOpenRefused = {"prepare", "open 258 0x80", "release"};

// Prepare and fetch are judged differently. A prepare result of 2 counts as success and the save
// returns 1, while a fetch that returns 0, 2 or -1 ends the save with that very value. Once the
// file is open, every exit closes it before release; a row's output block still held at that point
// is freed between the two.
std::vector<ExitCase> exitCases() {
  // Fault numbers depend on the case. Write 1 is the header; write 2 is the colour map at 8 bits
  // but the first row at 24 bits. Allocation 1 is the row's output block, and 2 to 4 are the
  // encoder's.
  return {
      {.name = "prepareZero", .prepareResult = 0, .result = 0, .timeline = {"prepare", "release"}},
      {.name = "prepareNegative",
       .prepareResult = -1,
       .result = -1,
       .timeline = {"prepare", "release"}},
      {.name = "prepareTwoIsSuccess",
       .prepareResult = 2,
       .result = 1,
       .timeline = join({kStart, kRow0, kRow1, kEnd})},
      {.name = "success", .result = 1, .timeline = join({kStart, kRow0, kRow1, kEnd})},
      {.name = "openFails",
       .faults = refuseOpen(),
       .result = FLT_ERROR_FILE_CREATE,
       .timeline = kOpenRefused},
      {.name = "headerShort",
       .faults = shortWrite(1, 17),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart, kEnd})},
      {.name = "headerFails",
       .format = FORMAT_TGA,
       .faults = shortWrite(1, -1),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart, kEnd})},
      {.name = "colorMapShort",
       .bits = 8,
       .faults = shortWrite(2, 767),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart, {"write 768"}, kEnd})},
      {.name = "colorMapFails",
       .bits = 8,
       .format = FORMAT_TGA,
       .faults = shortWrite(2, -1),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart, {"write 768"}, kEnd})},
      {.name = "firstFetchZero",
       .fetchFailAt = 0,
       .fetchResult = 0,
       .result = 0,
       .timeline = join({kStart, {"fetch 0"}, kEnd})},
      {.name = "firstFetchTwo",
       .format = FORMAT_TGA,
       .fetchFailAt = 0,
       .fetchResult = 2,
       .result = 2,
       .timeline = join({kStart, {"fetch 0"}, kEnd})},
      {.name = "secondFetchNegative",
       .fetchFailAt = 1,
       .fetchResult = -1,
       .result = -1,
       .timeline = join({kStart, kRow0, {"fetch 1"}, kEnd})},
      {.name = "outputBlockRefused",
       .faults = refuseAlloc(1),
       .result = FLT_ERROR_NO_MEMORY,
       .timeline = join({kStart, {"fetch 0", "alloc 12 1"}, kEnd})},
      {.name = "secondOutputBlockRefused",
       .faults = refuseAlloc(5),
       .result = FLT_ERROR_NO_MEMORY,
       .timeline = join({kStart, kRow0, {"fetch 1", "alloc 12 1"}, kEnd})},
      // The encoder fails: the file is closed, then the row's block returned, then the release.
      {.name = "currentPixelRefused",
       .faults = refuseAlloc(2),
       .result = FLT_ERROR_NO_MEMORY,
       .timeline =
           join({kStart, {"fetch 0", "alloc 12 1", "alloc 1 3", "close", "free 12 1", "release"}})},
      {.name = "previousPixelRefused",
       .faults = refuseAlloc(3),
       .result = FLT_ERROR_NO_MEMORY,
       .timeline = join({kStart,
                         {"fetch 0", "alloc 12 1", "alloc 1 3", "alloc 1 3", "free 1 3", "close",
                          "free 12 1", "release"}})},
      {.name = "rawPixelsRefused",
       .faults = refuseAlloc(4),
       .result = FLT_ERROR_NO_MEMORY,
       .timeline = join({kStart,
                         {"fetch 0", "alloc 12 1"},
                         kEncoder24,
                         {"free 1 3", "free 1 3", "close", "free 12 1", "release"}})},
      {.name = "rleRowShort",
       .faults = shortWrite(2, 3),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart,
                         {"fetch 0", "alloc 12 1"},
                         kEncoder24,
                         {"write 4"},
                         kFreeEncoder24,
                         {"close", "free 12 1", "release"}})},
      {.name = "secondRleRowFails",
       .faults = shortWrite(3, -1),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart,
                         kRow0,
                         {"fetch 1", "alloc 12 1"},
                         kEncoder24,
                         {"write 8"},
                         kFreeEncoder24,
                         {"close", "free 12 1", "release"}})},
      {.name = "rawSuccess",
       .format = FORMAT_TGA,
       .result = 1,
       .timeline = join({kStart, {"fetch 0", "write 9", "fetch 1", "write 9"}, kEnd})},
      {.name = "rawRowShort",
       .format = FORMAT_TGA,
       .faults = shortWrite(2, 8),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart, {"fetch 0", "write 9"}, kEnd})},
      {.name = "secondRawRowFails",
       .format = FORMAT_TGA,
       .faults = shortWrite(3, -1),
       .result = FLT_ERROR_FILE_WRITE,
       .timeline = join({kStart, {"fetch 0", "write 9", "fetch 1", "write 9"}, kEnd})},
      {.name = "rawSecondFetchTwo",
       .format = FORMAT_TGA,
       .fetchFailAt = 1,
       .fetchResult = 2,
       .result = 2,
       .timeline = join({kStart, {"fetch 0", "write 9", "fetch 1"}, kEnd})},
      {.name = "colorMappedRleSuccess",
       .bits = 8,
       .result = 1,
       .timeline =
           join({kStart,
                 {"write 768", "fetch 0",   "alloc 6 1", "alloc 1 1", "alloc 1 1", "alloc 3 1",
                  "write 2",   "free 1 1",  "free 1 1",  "free 3 1",  "free 6 1",  "fetch 1",
                  "alloc 6 1", "alloc 1 1", "alloc 1 1", "alloc 3 1", "write 4",   "free 1 1",
                  "free 1 1",  "free 3 1",  "free 6 1"},
                 kEnd})},
      {.name = "colorMappedRawSuccess",
       .bits = 8,
       .format = FORMAT_TGA,
       .result = 1,
       .timeline = join({kStart, {"write 768", "fetch 0", "write 3", "fetch 1", "write 3"}, kEnd})},
  };
}

using SaveExit = SaveCaseTest<ExitCase>;

TEST_P(SaveExit, ClosesReturnsAndReleasesInOrder) {
  const ExitCase& c = GetParam();
  SaveHost host(3, 2, c.bits, VIEW_BOTTOM_FIRST);
  // The 8-bit rows have the same shape as the 24-bit ones, three equal pixels and then a single
  // with a pair, so both depths go through the same packets: {5, 5, 5} takes 2 bytes and {1, 2, 2}
  // takes 4.
  if (c.bits == 8)
    host.setRows({{5, 5, 5}, {1, 2, 2}});
  else
    host.setRows({repeat({0x10, 0x20, 0x30}, 3), {1, 2, 3, 4, 5, 6, 4, 5, 6}});
  host.prepareResult = c.prepareResult;
  host.fetchFailAt = c.fetchFailAt;
  host.fetchResult = c.fetchResult;
  setFaults(c.faults);
  EXPECT_EQ(save(host, c.bits, c.format, 0x7), c.result);
  EXPECT_EQ(timeline(host), c.timeline);
  EXPECT_EQ(host.releaseCalls, 1);
  const std::vector<KernelCall> opens = callsOf(KERNEL_FILE_OPEN);
  // Taken from the log, not from the case: an open never tried and an open refused both count as
  // not opened, and then no file may exist.
  const bool opened = !opens.empty() && opens[0].result >= 0;
  EXPECT_EQ(fileExists(path_), opened);
  // Whatever reached the file stays there.
  if (opened) {
    // A failed save does not delete its file. After a header write cut to 17 bytes, a 17-byte file
    // remains.
    EXPECT_EQ(written().size(), bytesWritten());
  }
}

INSTANTIATE_TEST_SUITE_P(Exits, SaveExit, ::testing::ValuesIn(exitCases()), SaveExit::name);

// ---- what is refused before the file ----

struct PreparationCase {
  std::string name;
  int32_t bits;
  int32_t format;
  // Which of prepare's out-values the host leaves null although prepare itself reports success.
  bool convertedNull, rowBufferNull, colorTableNull;
  int32_t result;
};

std::vector<PreparationCase> preparationCases() {
  const PreparationCase cases[] = {
      {"noConvertedBitmap", 24, 0, true, false, false, FLT_ERROR_HOST_PREPARE},
      {"noRowBuffer", 24, 0, false, true, false, FLT_ERROR_HOST_PREPARE},
      {"noRowBuffer8", 8, 0, false, true, false, FLT_ERROR_HOST_PREPARE},
      {"noColorTable8", 8, 0, false, false, true, FLT_ERROR_HOST_PREPARE},
      {"nothing", 8, 0, true, true, true, FLT_ERROR_HOST_PREPARE},
      // True-colour output never reads the colour table.
      {"noColorTable24", 24, 0, false, false, true, FLT_SUCCESS},
  };
  std::vector<PreparationCase> out;
  for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE})
    for (PreparationCase c : cases) {
      c.name += format == FORMAT_TGA ? "_raw" : "_rle";
      c.format = format;
      out.push_back(c);
    }
  return out;
}

using IncompletePreparation = SaveCaseTest<PreparationCase>;

TEST_P(IncompletePreparation, IsRefusedBeforeTheFile) {
  const PreparationCase& c = GetParam();
  SaveHost host(3, 2, c.bits, VIEW_BOTTOM_FIRST);
  // Nine bytes fit 3 pixels at 24 bits. The 8-bit cases are all refused before a row is fetched,
  // so the length does not matter there.
  host.setRows({pixelRow(9, 1), pixelRow(9, 2)});
  host.leaveConvertedNull = c.convertedNull;
  host.leaveRowBufferNull = c.rowBufferNull;
  host.leaveColorTableNull = c.colorTableNull;
  EXPECT_EQ(save(host, c.bits, c.format), c.result);
  EXPECT_EQ(host.releaseCalls, 1);
  // Release is the last thing the host hears, for the refused cases and for the one that succeeds.
  EXPECT_EQ(host.events.back().what, "release");
  if (c.result != FLT_SUCCESS) {
    EXPECT_EQ(timeline(host), (Timeline{"prepare", "release"}));
    EXPECT_FALSE(fileExists(path_));
  }
}

INSTANTIATE_TEST_SUITE_P(Preparations,
                         IncompletePreparation,
                         ::testing::ValuesIn(preparationCases()),
                         IncompletePreparation::name);

struct SizeCase {
  std::string name;
  // The copy's width and height go into the header, and the source's height sets the number of
  // rows. All three must lie within 0 to 65535, the range of a 16-bit header field.
  int32_t convertedWidth, convertedHeight, sourceHeight;
  int32_t result;
};

using HeaderSize = SaveCaseTest<SizeCase>;

TEST_P(HeaderSize, ThatTheHeaderCannotHoldIsRefusedBeforeTheFile) {
  const SizeCase& c = GetParam();
  SaveHost host(3, c.sourceHeight, 24, VIEW_BOTTOM_FIRST);
  host.converted.width = c.convertedWidth;
  host.converted.height = c.convertedHeight;
  host.fetchFailAt = 0;  // a row walk that should not happen stops at once
  // A fetch result is handed back as the save's result, so a row walk that did start would surface
  // as 77 instead of the expected code.
  host.fetchResult = 77;
  EXPECT_EQ(save(host, 24, FORMAT_TGA_RLE), c.result);
  EXPECT_EQ(host.releaseCalls, 1);
  if (c.result == FLT_SUCCESS) {
    // The source height is 0 in this case, so no row is fetched and the file is the 18-byte header
    // alone, with both sizes at their limit.
    EXPECT_EQ(written(), headerBytes({.imageType = 10, .width = 0xFFFF, .height = 0xFFFF}));
  } else {
    EXPECT_EQ(timeline(host), (Timeline{"prepare", "release"}));
    EXPECT_FALSE(fileExists(path_));
  }
}

// INT32_MIN has no positive counterpart in 32 bits, so a range check that negates the height first
// would not be dependable. In "largestFits" the limit itself, 65535, is accepted.
INSTANTIATE_TEST_SUITE_P(
    Sizes,
    HeaderSize,
    ::testing::Values(SizeCase{"convertedWidthNegative", -1, 2, 2, FLT_ERROR_IMAGE_SIZE},
                      SizeCase{"convertedWidthTooLarge", 65536, 2, 2, FLT_ERROR_IMAGE_SIZE},
                      SizeCase{"convertedHeightNegative", 3, -1, 2, FLT_ERROR_IMAGE_SIZE},
                      SizeCase{"convertedHeightTooLarge", 3, 65536, 2, FLT_ERROR_IMAGE_SIZE},
                      SizeCase{"sourceHeightNegative", 3, 2, -1, FLT_ERROR_IMAGE_SIZE},
                      SizeCase{"sourceHeightTooLarge", 3, 2, 65536, FLT_ERROR_IMAGE_SIZE},
                      SizeCase{"sourceHeightMinimum", 3, 2, INT32_MIN, FLT_ERROR_IMAGE_SIZE},
                      SizeCase{"largestFits", 65535, 65535, 0, FLT_SUCCESS}),
    HeaderSize::name);

// ---- the run-length output block ----

struct BlockCase {
  std::string name;
  int32_t bits;
  int32_t sourceWidth, convertedWidth, convertedBits;
  // Expected size in bytes of the first allocation, the output block of the row.
  int64_t block;
};

using OutputBlock = SaveCaseTest<BlockCase>;

TEST_P(OutputBlock, HoldsTheLargestRowEvenForAWiderCopy) {
  // The block is the source width plus the row's bytes, unless the host's copy is wider or
  // deeper than the source so that this would not hold the row's longest encoding. Rows of
  // pixels that all differ from their neighbours encode to nearly that.
  const BlockCase& c = GetParam();
  SaveHost host(c.sourceWidth, 1, c.bits, VIEW_BOTTOM_FIRST);
  host.converted.width = c.convertedWidth;
  host.converted.bitsPerPixel = c.convertedBits;
  const uint32_t rowBytes =
      static_cast<uint32_t>(c.convertedWidth) * static_cast<uint32_t>(c.convertedBits) / 8;
  Bytes row(rowBytes);
  // Neighbouring bytes differ by 5, or by 6 where i / 256 steps up. i * 5 alone repeats after 256
  // bytes; the second term shifts each further stretch of 256 by one.
  for (uint32_t i = 0; i < rowBytes; ++i)
    row[i] = static_cast<uint8_t>(i * 5 + i / 256);
  host.setRows({row});
  ASSERT_EQ(save(host, c.bits, FORMAT_TGA_RLE), FLT_SUCCESS);
  // The output block is the first allocation of a compressed save, because the encoder asks for
  // its working blocks only after it has been given that one.
  const std::vector<KernelCall> allocs = callsOf(KERNEL_ALLOC);
  ASSERT_FALSE(allocs.empty());
  EXPECT_EQ(allocs[0].args[0], c.block);
  EXPECT_EQ(allocs[0].args[1], 1);

  const Bytes file = written();
  // The packets follow the 18-byte header, and at 8 bits the colour map as well, so they start at
  // 18 or at 786.
  const size_t pixelsAt = 18u + (c.bits == 8 ? 768u : 0u);
  ASSERT_GE(file.size(), pixelsAt);
  // The row is cut into pixels of the requested depth, not of the copy's. In "deeperCopy" one
  // 16-bit pixel is 2 bytes and is encoded as two 8-bit pixels.
  const uint32_t pixelSize = static_cast<uint32_t>(c.bits) / 8;
  const kit::RleDecoded decoded = kit::decodeRle(file.data() + pixelsAt, file.size() - pixelsAt,
                                                 rowBytes / pixelSize, pixelSize);
  ASSERT_TRUE(decoded.complete);
  EXPECT_EQ(decoded.pixels, row);
}

// The size is the larger of two sums. "narrowerCopy" keeps source width plus row bytes, 10 + 12 =
// 22, though its row needs at most 16. "widerCopy8" would get 1 + 300 = 301 that way, but 300
// one-byte pixels with a count byte each can take 600. "deeperCopy" needs 2 x 2 = 4 where the
// first sum gives 3.
INSTANTIATE_TEST_SUITE_P(Blocks,
                         OutputBlock,
                         ::testing::Values(BlockCase{"same8", 8, 7, 7, 8, 14},
                                           BlockCase{"same16", 16, 7, 7, 16, 21},
                                           BlockCase{"same24", 24, 300, 300, 24, 1200},
                                           BlockCase{"same32", 32, 5, 5, 32, 25},
                                           BlockCase{"narrowerCopy", 24, 10, 4, 24, 22},
                                           BlockCase{"widerCopy8", 8, 1, 300, 8, 600},
                                           BlockCase{"widerCopy32", 32, 1, 300, 32, 1500},
                                           BlockCase{"widerCopyEmptySource", 16, 0, 2, 16, 6},
                                           BlockCase{"deeperCopy", 8, 1, 1, 16, 4}),
                         OutputBlock::name);

}  // namespace
