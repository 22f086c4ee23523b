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
  const std::vector<KernelCall> calls = callLog();
  const std::vector<std::string> described = describeCalls(calls);
  std::map<const void*, std::string> allocated;
  Timeline out;
  auto eventsAt = [&](size_t position) {
    for (const SaveHost::Event& e : host.events) {
      if (e.kernelCallsBefore != position) continue;
      out.push_back(e.what == "fetch" ? "fetch " + std::to_string(e.rowIndex) : e.what);
    }
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    eventsAt(i);
    const KernelCall& c = calls[i];
    if (c.service == KERNEL_ALLOC && c.result != 0) {
      allocated[reinterpret_cast<const void*>(c.result)] =
          std::to_string(c.args[0]) + " " + std::to_string(c.args[1]);
    }
    if (c.service == KERNEL_FREE) {
      auto it = allocated.find(c.pointer);
      out.push_back("free " + (it == allocated.end() ? std::string("?") : it->second));
      if (it != allocated.end()) allocated.erase(it);
    } else {
      out.push_back(described[i]);
    }
  }
  eventsAt(calls.size());
  return out;
}

Timeline join(std::initializer_list<Timeline> parts) {
  Timeline out;
  for (const Timeline& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Bytes the kernel reports having written, failures counted as nothing.
size_t bytesWritten() {
  size_t total = 0;
  for (const KernelCall& c : callsOf(KERNEL_FILE_WRITE))
    if (c.result > 0) total += static_cast<size_t>(c.result);
  return total;
}

class SaveTest : public KernelTest {
 protected:
  int32_t save(SaveHost& host, int32_t bitsPerPixel, int32_t format, uint32_t saveFlags = 0) {
    request_ = host.request(path_, bitsPerPixel, format);
    request_.saveFlags = saveFlags;
    clearCallLog();
    return fltSave(&request_);
  }
  Bytes written() const { return readFile(path_); }

  TempDir dir_;
  const std::string path_ = dir_.file("saved.tga");
  FltSaveRequest request_{};
};

Bytes pixelRow(uint32_t bytes, uint8_t seed) {
  Bytes row(bytes);
  for (uint32_t i = 0; i < bytes; ++i)
    row[i] = static_cast<uint8_t>(seed + i * 7);
  return row;
}

TEST_F(SaveTest, UnsupportedDepthIsRefusedBeforeAnything) {
  for (int32_t bits : {0, 1, 4, 15, 12, 31, 33, 64, -24}) {
    SCOPED_TRACE(bits);
    SaveHost host(3, 2, 24, VIEW_BOTTOM_FIRST);
    EXPECT_EQ(save(host, bits, FORMAT_TGA_RLE, 0xABCD), FLT_ERROR_BITS_PER_PIXEL);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(kernelCallCount(), 0u);
    EXPECT_EQ(request_.saveFlags, 0xABCDu);
    EXPECT_FALSE(fileExists(path_));
  }
}

TEST_F(SaveTest, HeaderAndFileForEveryDepthAndFormat) {
  struct Case {
    int32_t bits;
    int32_t format;
    uint8_t colorMapType, imageType, entrySize, descriptor;
  };
  const Case cases[] = {
      {8, FORMAT_TGA_RLE, 1, 9, 24, 0},
      {8, FORMAT_TGA, 1, 1, 24, 0},
      {8, 0, 1, 1, 24, 0},
      {16, FORMAT_TGA_RLE, 0, 10, 0, 0},
      {16, FORMAT_TGA, 0, 2, 0, 0},
      {24, FORMAT_TGA_RLE, 0, 10, 0, 0},
      {24, FORMAT_TGA, 0, 2, 0, 0},
      {24, 263, 0, 2, 0, 0},
      {24, -262, 0, 2, 0, 0},
      {24, 262 + 0x10000, 0, 2, 0, 0},
      {32, FORMAT_TGA_RLE, 0, 10, 0, 8},
      {32, FORMAT_TGA, 0, 2, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + " format " + std::to_string(c.format));
    ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
    const uint32_t rowBytes = 5u * static_cast<uint32_t>(c.bits) / 8;
    SaveHost host(5, 2, c.bits, VIEW_BOTTOM_FIRST);
    host.setRows({pixelRow(rowBytes, 1), repeat({0x42}, rowBytes)});
    ASSERT_EQ(save(host, c.bits, c.format), FLT_SUCCESS);

    HeaderFields expected;
    expected.colorMapType = c.colorMapType;
    expected.imageType = c.imageType;
    expected.colorMapLength = c.colorMapType ? 256 : 0;
    expected.colorMapEntrySize = c.entrySize;
    expected.width = 5;
    expected.height = 2;
    expected.pixelDepth = static_cast<uint8_t>(c.bits);
    expected.imageDescriptor = c.descriptor;
    const Bytes file = written();
    ASSERT_GE(file.size(), 18u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), headerBytes(expected));

    const DecodedTga decoded = decodeTgaBytes(file);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.rows, host.rows);
    EXPECT_EQ(decoded.colorMap.size(), c.colorMapType ? 768u : 0u);
    if (c.imageType < 8) {
      // Rows carry no padding: a 24-bit picture 5 wide and 2 high makes 18 + 2 x 15 bytes.
      EXPECT_EQ(file.size(), 18u + decoded.colorMap.size() + 2 * rowBytes);
    }
  }
}

TEST_F(SaveTest, ConvertedBitmapSetsHeaderAndRowLengthSourceSetsRowCount) {
  // The host converts to a copy 5 x 9 at 32 bits from a source 3 x 2 at 8 bits: the header
  // takes the copy's size and the requested depth, each row the copy's width and depth, and the
  // number of rows is the source's.
  SaveHost host(3, 2, 8, VIEW_BOTTOM_FIRST);
  host.converted.width = 5;
  host.converted.height = 9;
  host.converted.bitsPerPixel = 32;
  host.setRows({pixelRow(20, 1), pixelRow(20, 2)});
  ASSERT_EQ(save(host, 24, FORMAT_TGA), FLT_SUCCESS);
  const Bytes file = written();
  HeaderFields expected;
  expected.width = 5;
  expected.height = 9;
  expected.pixelDepth = 24;
  ASSERT_EQ(file.size(), 18u + 2 * 20);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), headerBytes(expected));
  EXPECT_EQ(Bytes(file.begin() + 18, file.end()), concat({host.rows[0], host.rows[1]}));
}

TEST_F(SaveTest, ColorMapComesFromTheColorTable) {
  for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
    SaveHost host(2, 1, 8, VIEW_BOTTOM_FIRST);
    host.source.colorsUsed = 2;  // still 256 entries
    host.setRows({{0, 1}});
    for (int i = 0; i < 8; ++i)
      host.colorTable[i] = 0xEE;  // not part of the palette
    host.colorTable[8] = 0x10;
    host.colorTable[9] = 0x20;
    host.colorTable[10] = 0x30;
    host.colorTable[11] = 0x40;
    ASSERT_EQ(save(host, 8, format), FLT_SUCCESS);
    Bytes expected;
    for (int i = 0; i < 256; ++i)
      for (int b = 0; b < 3; ++b)
        expected.push_back(host.colorTable[8 + 4 * i + b]);
    EXPECT_EQ(expected[0], 0x10);
    EXPECT_EQ(expected[2], 0x30);
    const Bytes file = written();
    ASSERT_GE(file.size(), 18u + 768);
    EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 18 + 768), expected);
  }
}

TEST_F(SaveTest, RowsAreFetchedBottomFirst) {
  struct Case {
    int32_t viewPerspective;
    int32_t height;
    std::vector<int32_t> fetched;
  };
  const Case cases[] = {
      {VIEW_TOP_FIRST, 3, {2, 1, 0}},
      {VIEW_BOTTOM_FIRST, 3, {0, 1, 2}},
      {0, 3, {2, 1, 0}},
      {2, 3, {2, 1, 0}},
      {3, 3, {2, 1, 0}},
      {5, 3, {2, 1, 0}},
      {-4, 3, {2, 1, 0}},
      {VIEW_TOP_FIRST, 1, {0}},
      {VIEW_BOTTOM_FIRST, 1, {0}},
      {VIEW_TOP_FIRST, 0, {}},
      {VIEW_BOTTOM_FIRST, 0, {}},
  };
  for (int32_t bits : {8, 24}) {
    for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE}) {
      for (const Case& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " format " + std::to_string(format) +
                     " view " + std::to_string(c.viewPerspective) + " height " +
                     std::to_string(c.height));
        ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
        const uint32_t rowBytes = 4u * static_cast<uint32_t>(bits) / 8;
        SaveHost host(4, c.height, bits, c.viewPerspective);
        std::vector<Bytes> rows;
        for (int32_t r = 0; r < c.height; ++r)
          rows.push_back(repeat({static_cast<uint8_t>(0x30 + r)}, rowBytes));
        host.setRows(rows);
        ASSERT_EQ(save(host, bits, format), FLT_SUCCESS);

        std::vector<int32_t> fetched;
        std::vector<Bytes> expectedRows;
        for (const SaveHost::Event& e : host.events) {
          if (e.what != "fetch") continue;
          fetched.push_back(e.rowIndex);
          expectedRows.push_back(host.rows[static_cast<size_t>(e.rowIndex)]);
        }
        EXPECT_EQ(fetched, c.fetched);
        const Bytes file = written();
        const DecodedTga decoded = decodeTgaBytes(file);
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.rows, expectedRows) << "rows reach the file in the order fetched";
        if (c.height == 0) {
          EXPECT_EQ(file.size(), bits == 8 ? 18u + 768 : 18u);
        }
      }
    }
  }
}

TEST_F(SaveTest, FlagWordAndPrepareArguments) {
  // 0x1000 is added above 8 bits; the word prepare leaves is stored back and handed to every
  // fetch, also when prepare fails.
  for (int32_t bits : {8, 16, 24, 32}) {
    for (uint32_t flags : {0u, 0x1000u, 0x80000005u}) {
      for (int32_t prepareResult : {1, 0}) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " flags " + std::to_string(flags) +
                     " prepare " + std::to_string(prepareResult));
        ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
        SaveHost host(2, 3, bits, VIEW_TOP_FIRST);
        host.setFlags = true;
        host.flagsFromPrepare = 0x40000;
        host.prepareResult = prepareResult;
        EXPECT_EQ(save(host, bits, FORMAT_TGA_RLE, flags), prepareResult);
        const uint32_t handed = flags | (bits > 8 ? 0x1000u : 0u);
        EXPECT_EQ(host.preparedFlagsIn, handed);
        EXPECT_EQ(host.preparedDepth, bits);
        EXPECT_EQ(host.preparedConstant, 1);
        EXPECT_EQ(request_.saveFlags, handed | 0x40000u);
        int fetches = 0;
        for (const SaveHost::Event& e : host.events) {
          if (e.what != "fetch") continue;
          ++fetches;
          EXPECT_EQ(e.flags, handed | 0x40000u);
        }
        EXPECT_EQ(fetches, prepareResult == 1 ? 3 : 0);
      }
    }
  }
}

// Callbacks that record every argument, for the one test below.
struct ArgumentHost {
  BitmapDesc source{};
  BitmapDesc converted{};
  Bytes rowBuffer = Bytes(64);
  Bytes colorTable = Bytes(COLOR_TABLE_MIN_BYTES);
  int userData2 = 0;
  int32_t prepareResult = 1;
  bool prepareSetsRowBuffer = true;
  std::vector<std::string> problems;
  int32_t releases = 0;
};
ArgumentHost* gArgumentHost = nullptr;  // the release callback gets no user data

int32_t FLT_CALL argumentPrepare(BitmapDesc* bitmap,
                                 BitmapDesc** convertedBitmap,
                                 int32_t,
                                 uint32_t*,
                                 uint8_t** rowBuffer,
                                 int32_t,
                                 void* userData,
                                 void* userData2,
                                 uint8_t** colorTable) {
  auto* host = static_cast<ArgumentHost*>(userData);
  if (bitmap != &host->source) host->problems.push_back("prepare: bitmap");
  if (userData2 != &host->userData2) host->problems.push_back("prepare: userData2");
  if (*convertedBitmap || *rowBuffer || *colorTable) host->problems.push_back("prepare: not null");
  *convertedBitmap = &host->converted;
  if (host->prepareSetsRowBuffer) *rowBuffer = host->rowBuffer.data();
  *colorTable = host->colorTable.data();
  return host->prepareResult;
}

int32_t FLT_CALL argumentFetch(BitmapDesc* bitmap,
                               BitmapDesc* convertedBitmap,
                               uint8_t* rowBuffer,
                               int32_t,
                               int32_t,
                               uint32_t,
                               void* userData,
                               void* userData2,
                               uint8_t* colorTable) {
  auto* host = static_cast<ArgumentHost*>(userData);
  if (bitmap != &host->source) host->problems.push_back("fetch: bitmap");
  if (convertedBitmap != &host->converted) host->problems.push_back("fetch: converted");
  if (rowBuffer != host->rowBuffer.data()) host->problems.push_back("fetch: rowBuffer");
  if (userData2 != &host->userData2) host->problems.push_back("fetch: userData2");
  if (colorTable != host->colorTable.data()) host->problems.push_back("fetch: colorTable");
  return 1;
}

int32_t FLT_CALL argumentRelease(BitmapDesc* bitmap,
                                 BitmapDesc** convertedBitmap,
                                 uint32_t* flags,
                                 uint8_t** rowBuffer,
                                 uint8_t** colorTable) {
  ArgumentHost* host = gArgumentHost;
  ++host->releases;
  if (bitmap != &host->source) host->problems.push_back("release: bitmap");
  if (!flags) host->problems.push_back("release: flags");
  if (*convertedBitmap != &host->converted) host->problems.push_back("release: converted");
  if (*rowBuffer != (host->prepareSetsRowBuffer ? host->rowBuffer.data() : nullptr))
    host->problems.push_back("release: rowBuffer");
  if (*colorTable != host->colorTable.data()) host->problems.push_back("release: colorTable");
  return 1;
}

TEST_F(SaveTest, CallbacksGetTheHostsValuesBack) {
  // On success, and after a failed prepare that set only some of its out-values.
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    ArgumentHost host;
    gArgumentHost = &host;
    host.source.width = host.converted.width = 4;
    host.source.height = host.converted.height = 2;
    host.source.bitsPerPixel = host.converted.bitsPerPixel = 8;
    host.prepareResult = succeed ? 1 : -3;
    host.prepareSetsRowBuffer = succeed;
    FltSaveRequest request{};
    request.fileName = path_.c_str();
    request.bitmap = &host.source;
    request.bitsPerPixel = 8;
    request.format = FORMAT_TGA_RLE;
    request.userData = &host;
    request.userData2 = &host.userData2;
    request.prepareCallback = argumentPrepare;
    request.fetchRowCallback = argumentFetch;
    request.releaseCallback = argumentRelease;
    EXPECT_EQ(fltSave(&request), host.prepareResult);
    EXPECT_EQ(host.releases, 1);
    EXPECT_EQ(host.problems, std::vector<std::string>{});
    gArgumentHost = nullptr;
  }
}

// Every way a save ends, with the host calls and callbacks in order. The picture: 3 x 2, rows
// that encode to 4 and 8 bytes at 24 bits (2 and 4 at 8 bits).
struct ExitCase {
  const char* name;
  int32_t bits;
  int32_t format;
  KernelFaults faults;
  int32_t prepareResult;
  int32_t fetchFailAt;
  int32_t fetchResult;
  int32_t result;
  Timeline timeline;
};

KernelFaults noFaults() {
  return KernelFaults{};
}
KernelFaults refuseAlloc(uint32_t nth) {
  KernelFaults f{};
  f.failAllocNth = nth;
  return f;
}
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
const Timeline kEncoder24 = {"alloc 1 3", "alloc 1 3", "alloc 9 1"};
const Timeline kFreeEncoder24 = {"free 1 3", "free 1 3", "free 9 1"};
const Timeline kRow0 =
    join({{"fetch 0", "alloc 12 1"}, kEncoder24, {"write 4"}, kFreeEncoder24, {"free 12 1"}});
const Timeline kRow1 =
    join({{"fetch 1", "alloc 12 1"}, kEncoder24, {"write 8"}, kFreeEncoder24, {"free 12 1"}});
const Timeline kEnd = {"close", "release"};
const Timeline kOpenRefused = {"prepare", "open 258 0x80", "release"};

std::vector<ExitCase> exitCases() {
  const int32_t rle = FORMAT_TGA_RLE;
  return {
      {"prepareZero", 24, rle, noFaults(), 0, -1, 1, 0, {"prepare", "release"}},
      {"prepareNegative", 24, rle, noFaults(), -1, -1, 1, -1, {"prepare", "release"}},
      {"prepareTwoIsSuccess", 24, rle, noFaults(), 2, -1, 1, 1, join({kStart, kRow0, kRow1, kEnd})},
      {"success", 24, rle, noFaults(), 1, -1, 1, 1, join({kStart, kRow0, kRow1, kEnd})},
      {"openFails", 24, rle, refuseOpen(), 1, -1, 1, FLT_ERROR_FILE_CREATE, kOpenRefused},
      {"headerShort", 24, rle, shortWrite(1, 17), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart, kEnd})},
      {"headerFails", 24, FORMAT_TGA, shortWrite(1, -1), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart, kEnd})},
      {"colorMapShort", 8, rle, shortWrite(2, 767), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart, {"write 768"}, kEnd})},
      {"colorMapFails", 8, FORMAT_TGA, shortWrite(2, -1), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart, {"write 768"}, kEnd})},
      {"firstFetchZero", 24, rle, noFaults(), 1, 0, 0, 0, join({kStart, {"fetch 0"}, kEnd})},
      {"firstFetchTwo", 24, FORMAT_TGA, noFaults(), 1, 0, 2, 2, join({kStart, {"fetch 0"}, kEnd})},
      {"secondFetchNegative", 24, rle, noFaults(), 1, 1, -1, -1,
       join({kStart, kRow0, {"fetch 1"}, kEnd})},
      {"outputBlockRefused", 24, rle, refuseAlloc(1), 1, -1, 1, FLT_ERROR_NO_MEMORY,
       join({kStart, {"fetch 0", "alloc 12 1"}, kEnd})},
      {"secondOutputBlockRefused", 24, rle, refuseAlloc(5), 1, -1, 1, FLT_ERROR_NO_MEMORY,
       join({kStart, kRow0, {"fetch 1", "alloc 12 1"}, kEnd})},
      // The encoder fails: the file is closed, then the row's block returned, then the release.
      {"currentPixelRefused", 24, rle, refuseAlloc(2), 1, -1, 1, FLT_ERROR_NO_MEMORY,
       join({kStart, {"fetch 0", "alloc 12 1", "alloc 1 3", "close", "free 12 1", "release"}})},
      {"previousPixelRefused", 24, rle, refuseAlloc(3), 1, -1, 1, FLT_ERROR_NO_MEMORY,
       join({kStart,
             {"fetch 0", "alloc 12 1", "alloc 1 3", "alloc 1 3", "free 1 3", "close", "free 12 1",
              "release"}})},
      {"rawPixelsRefused", 24, rle, refuseAlloc(4), 1, -1, 1, FLT_ERROR_NO_MEMORY,
       join({kStart,
             {"fetch 0", "alloc 12 1"},
             kEncoder24,
             {"free 1 3", "free 1 3", "close", "free 12 1", "release"}})},
      {"rleRowShort", 24, rle, shortWrite(2, 3), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart,
             {"fetch 0", "alloc 12 1"},
             kEncoder24,
             {"write 4"},
             kFreeEncoder24,
             {"close", "free 12 1", "release"}})},
      {"secondRleRowFails", 24, rle, shortWrite(3, -1), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart,
             kRow0,
             {"fetch 1", "alloc 12 1"},
             kEncoder24,
             {"write 8"},
             kFreeEncoder24,
             {"close", "free 12 1", "release"}})},
      {"rawSuccess", 24, FORMAT_TGA, noFaults(), 1, -1, 1, 1,
       join({kStart, {"fetch 0", "write 9", "fetch 1", "write 9"}, kEnd})},
      {"rawRowShort", 24, FORMAT_TGA, shortWrite(2, 8), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart, {"fetch 0", "write 9"}, kEnd})},
      {"secondRawRowFails", 24, FORMAT_TGA, shortWrite(3, -1), 1, -1, 1, FLT_ERROR_FILE_WRITE,
       join({kStart, {"fetch 0", "write 9", "fetch 1", "write 9"}, kEnd})},
      {"rawSecondFetchTwo", 24, FORMAT_TGA, noFaults(), 1, 1, 2, 2,
       join({kStart, {"fetch 0", "write 9", "fetch 1"}, kEnd})},
      {"colorMappedRleSuccess", 8, rle, noFaults(), 1, -1, 1, 1,
       join({kStart,
             {"write 768", "fetch 0",   "alloc 6 1", "alloc 1 1", "alloc 1 1", "alloc 3 1",
              "write 2",   "free 1 1",  "free 1 1",  "free 3 1",  "free 6 1",  "fetch 1",
              "alloc 6 1", "alloc 1 1", "alloc 1 1", "alloc 3 1", "write 4",   "free 1 1",
              "free 1 1",  "free 3 1",  "free 6 1"},
             kEnd})},
      {"colorMappedRawSuccess", 8, FORMAT_TGA, noFaults(), 1, -1, 1, 1,
       join({kStart, {"write 768", "fetch 0", "write 3", "fetch 1", "write 3"}, kEnd})},
  };
}

TEST_F(SaveTest, EveryExitClosesReturnsAndReleasesInOrder) {
  for (const ExitCase& c : exitCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
    SaveHost host(3, 2, c.bits, VIEW_BOTTOM_FIRST);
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
    const bool opened = !opens.empty() && opens[0].result >= 0;
    EXPECT_EQ(fileExists(path_), opened);
    // Whatever reached the file stays there.
    if (opened) {
      EXPECT_EQ(written().size(), bytesWritten());
    }
    expectKernelClean();
  }
}

TEST_F(SaveTest, IncompletePreparationIsRefusedBeforeTheFile) {
  struct Case {
    const char* name;
    int32_t bits;
    bool convertedNull, rowBufferNull, colorTableNull;
    int32_t result;
  };
  const Case cases[] = {
      {"noConvertedBitmap", 24, true, false, false, FLT_ERROR_HOST_PREPARE},
      {"noRowBuffer", 24, false, true, false, FLT_ERROR_HOST_PREPARE},
      {"noRowBuffer8", 8, false, true, false, FLT_ERROR_HOST_PREPARE},
      {"noColorTable8", 8, false, false, true, FLT_ERROR_HOST_PREPARE},
      {"nothing", 8, true, true, true, FLT_ERROR_HOST_PREPARE},
      // True-colour output never reads the colour table.
      {"noColorTable24", 24, false, false, true, FLT_SUCCESS},
  };
  for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
      ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
      SaveHost host(3, 2, c.bits, VIEW_BOTTOM_FIRST);
      host.setRows({pixelRow(9, 1), pixelRow(9, 2)});
      host.leaveConvertedNull = c.convertedNull;
      host.leaveRowBufferNull = c.rowBufferNull;
      host.leaveColorTableNull = c.colorTableNull;
      EXPECT_EQ(save(host, c.bits, format), c.result);
      EXPECT_EQ(host.releaseCalls, 1);
      EXPECT_EQ(host.events.back().what, "release");
      if (c.result != FLT_SUCCESS) {
        EXPECT_EQ(timeline(host), (Timeline{"prepare", "release"}));
        EXPECT_FALSE(fileExists(path_));
      }
    }
  }
}

TEST_F(SaveTest, SizesTheHeaderCannotHoldAreRefusedBeforeTheFile) {
  struct Case {
    const char* name;
    int32_t convertedWidth, convertedHeight, sourceHeight;
    int32_t result;
  };
  const Case cases[] = {
      {"convertedWidthNegative", -1, 2, 2, FLT_ERROR_IMAGE_SIZE},
      {"convertedWidthTooLarge", 65536, 2, 2, FLT_ERROR_IMAGE_SIZE},
      {"convertedHeightNegative", 3, -1, 2, FLT_ERROR_IMAGE_SIZE},
      {"convertedHeightTooLarge", 3, 65536, 2, FLT_ERROR_IMAGE_SIZE},
      {"sourceHeightNegative", 3, 2, -1, FLT_ERROR_IMAGE_SIZE},
      {"sourceHeightTooLarge", 3, 2, 65536, FLT_ERROR_IMAGE_SIZE},
      {"sourceHeightMinimum", 3, 2, INT32_MIN, FLT_ERROR_IMAGE_SIZE},
      {"largestFits", 65535, 65535, 0, FLT_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
    SaveHost host(3, c.sourceHeight, 24, VIEW_BOTTOM_FIRST);
    host.converted.width = c.convertedWidth;
    host.converted.height = c.convertedHeight;
    host.fetchFailAt = 0;  // a row walk that should not happen stops at once
    host.fetchResult = 77;
    EXPECT_EQ(save(host, 24, FORMAT_TGA_RLE), c.result);
    EXPECT_EQ(host.releaseCalls, 1);
    if (c.result == FLT_SUCCESS) {
      HeaderFields expected;
      expected.imageType = 10;
      expected.width = 0xFFFF;
      expected.height = 0xFFFF;
      EXPECT_EQ(written(), headerBytes(expected));
    } else {
      EXPECT_EQ(timeline(host), (Timeline{"prepare", "release"}));
      EXPECT_FALSE(fileExists(path_));
    }
  }
}

TEST_F(SaveTest, OutputBlockHoldsTheLargestRowEvenForAWiderCopy) {
  // The block is the source width plus the row's bytes, unless the host's copy is wider or
  // deeper than the source so that this would not hold the row's longest encoding. Rows of
  // pixels that all differ from their neighbours encode to nearly that.
  struct Case {
    const char* name;
    int32_t bits;
    int32_t sourceWidth, convertedWidth, convertedBits;
    int64_t block;
  };
  const Case cases[] = {
      {"same8", 8, 7, 7, 8, 14},
      {"same16", 16, 7, 7, 16, 21},
      {"same24", 24, 300, 300, 24, 1200},
      {"same32", 32, 5, 5, 32, 25},
      {"narrowerCopy", 24, 10, 4, 24, 22},
      {"widerCopy8", 8, 1, 300, 8, 600},
      {"widerCopy32", 32, 1, 300, 32, 1500},
      {"widerCopyEmptySource", 16, 0, 2, 16, 6},
      {"deeperCopy", 8, 1, 1, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(!fileExists(path_) || std::remove(path_.c_str()) == 0);
    SaveHost host(c.sourceWidth, 1, c.bits, VIEW_BOTTOM_FIRST);
    host.converted.width = c.convertedWidth;
    host.converted.bitsPerPixel = c.convertedBits;
    const uint32_t rowBytes =
        static_cast<uint32_t>(c.convertedWidth) * static_cast<uint32_t>(c.convertedBits) / 8;
    Bytes row(rowBytes);
    for (uint32_t i = 0; i < rowBytes; ++i)
      row[i] = static_cast<uint8_t>(i * 5 + i / 256);
    host.setRows({row});
    ASSERT_EQ(save(host, c.bits, FORMAT_TGA_RLE), FLT_SUCCESS);
    const std::vector<KernelCall> allocs = callsOf(KERNEL_ALLOC);
    ASSERT_FALSE(allocs.empty());
    EXPECT_EQ(allocs[0].args[0], c.block);
    EXPECT_EQ(allocs[0].args[1], 1);

    const Bytes file = written();
    const size_t pixelsAt = 18u + (c.bits == 8 ? 768u : 0u);
    ASSERT_GE(file.size(), pixelsAt);
    const uint32_t pixelSize = static_cast<uint32_t>(c.bits) / 8;
    const kit::RleDecoded decoded = kit::decodeRle(file.data() + pixelsAt, file.size() - pixelsAt,
                                                   rowBytes / pixelSize, pixelSize);
    ASSERT_TRUE(decoded.complete);
    EXPECT_EQ(decoded.pixels, row);
  }
}

}  // namespace
