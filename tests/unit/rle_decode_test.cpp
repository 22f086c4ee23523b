// The run-length decoder, driven directly one row per call with buffers of every small size, so
// that refills fall inside packet headers, run values and raw pixels.
#include <string.h>

#include <algorithm>
#include <random>

#include "api/filters/tga/common/tga.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

constexpr uint8_t kStale = 0xA5;      // what the read buffer holds before any read
constexpr uint8_t kUntouched = 0xEE;  // the row buffer beyond the row

struct Decoded {
  std::vector<Bytes> rows;
  std::vector<uint32_t> readsPerRow;  // host reads made by each call
  std::vector<bool> endedAfterRow;    // reader.dataEnded after each call
  std::vector<KernelCall> reads;
  bool wroteBeyondRow = false;
};

class RleDecodeTest : public KernelTest {
 protected:
  // Decodes `rowCount` rows of `width` pixels from `stream` with a read buffer of bufferSize
  // bytes; `prefill`, when given, is what the buffer holds before the first call.
  Decoded decode(const Bytes& stream,
                 uint32_t width,
                 uint32_t rowCount,
                 uint32_t bytesPerPixel,
                 uint32_t bufferSize,
                 const Bytes& prefill = {}) {
    const std::string path = dir_.write("rle.bin", stream);
    const HostFileHandle file =
        hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
    EXPECT_NE(file, HOST_INVALID_FILE);
    Bytes buffer(bufferSize, kStale);
    std::copy(prefill.begin(), prefill.end(), buffer.begin());
    tga::RleReader reader;
    tga::initRleReader(reader, buffer.data(), bufferSize, bytesPerPixel);
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
    Bytes row(rowBytes + 4 * bytesPerPixel);
    clearCallLog();

    Decoded out;
    for (uint32_t r = 0; r < rowCount; ++r) {
      std::fill(row.begin(), row.end(), kUntouched);
      const size_t before = callsOf(KERNEL_FILE_READ).size();
      EXPECT_EQ(tga::readRlePixels(reader, file, row.data(), width), 0);
      out.readsPerRow.push_back(static_cast<uint32_t>(callsOf(KERNEL_FILE_READ).size() - before));
      out.endedAfterRow.push_back(reader.dataEnded);
      out.rows.emplace_back(row.begin(), row.begin() + static_cast<ptrdiff_t>(rowBytes));
      for (size_t i = rowBytes; i < row.size(); ++i)
        if (row[i] != kUntouched) out.wroteBeyondRow = true;
    }
    out.reads = callsOf(KERNEL_FILE_READ);
    hostFileClose(file);
    return out;
  }

  // Decodes a table case (its stream, width, pixel size and rows) with a buffer of `size`
  // bytes, and checks the rows it gives and that nothing was written past them.
  template <typename Case>
  Decoded decodeCase(const Case& c, uint32_t size) {
    Decoded out =
        decode(c.stream, c.width, static_cast<uint32_t>(c.rows.size()), c.bytesPerPixel, size);
    EXPECT_EQ(out.rows, c.rows);
    EXPECT_FALSE(out.wroteBeyondRow);
    return out;
  }

  TempDir dir_;
};

struct PacketCase {
  const char* name;
  uint32_t width;
  uint32_t bytesPerPixel;
  Bytes stream;
  std::vector<Bytes> rows;
};

std::vector<Bytes> repeatedRows(const Bytes& row, size_t count) {
  return std::vector<Bytes>(count, row);
}

std::vector<PacketCase> packetCases() {
  std::vector<PacketCase> cases = {
      {"run", 3, 1, {0x82, 0x05}, {{0x05, 0x05, 0x05}}},
      {"raw", 3, 1, {0x02, 0x01, 0x02, 0x03}, {{0x01, 0x02, 0x03}}},
      {"runThenRaw", 3, 1, {0x80, 0x07, 0x01, 0x08, 0x09}, {{0x07, 0x08, 0x09}}},
      {"runAcrossRows", 3, 1, {0x84, 0x07, 0x00, 0x09}, {{0x07, 0x07, 0x07}, {0x07, 0x07, 0x09}}},
      {"rawAcrossRows",
       3,
       1,
       {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80, 0x09},
       {{0x01, 0x02, 0x03}, {0x04, 0x05, 0x09}}},
      {"oneRunThreeRows", 1, 1, {0x82, 0x0A}, {{0x0A}, {0x0A}, {0x0A}}},
      {"twoBytePixelsRaw",
       3,
       2,
       {0x02, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32},
       {{0x11, 0x12, 0x21, 0x22, 0x31, 0x32}}},
      {"threeBytePixels",
       2,
       3,
       {0x81, 0x11, 0x22, 0x33, 0x01, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99},
       {{0x11, 0x22, 0x33, 0x11, 0x22, 0x33}, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99}}},
      {"fourBytePixelsRunCutByRow",
       2,
       4,
       {0x82, 1, 2, 3, 4, 0x00, 5, 6, 7, 8},
       {{1, 2, 3, 4, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}},
  };

  // A 128-pixel run in rows of 3: 42 full rows and two pixels of the 43rd, whose last pixel
  // comes from the next packet.
  PacketCase longRun{"run128", 3, 1, {0xFF, 0x07, 0x00, 0x09}, repeatedRows({7, 7, 7}, 42)};
  longRun.rows.push_back({7, 7, 9});
  cases.push_back(longRun);

  // A 128-pixel raw packet of two-byte pixels over rows of 50 pixels, then a run.
  PacketCase longRaw{"raw128", 50, 2, {0x7F}, {}};
  Bytes all;
  for (int i = 0; i < 128; ++i) {
    longRaw.stream.push_back(static_cast<uint8_t>(i));
    longRaw.stream.push_back(static_cast<uint8_t>(0x80 | i));
    all.push_back(static_cast<uint8_t>(i));
    all.push_back(static_cast<uint8_t>(0x80 | i));
  }
  longRaw.stream.insert(longRaw.stream.end(), {0x95, 0xAB, 0xCD});  // run of 22
  for (int i = 0; i < 22; ++i)
    all.insert(all.end(), {0xAB, 0xCD});
  for (size_t at = 0; at < all.size(); at += 100)
    longRaw.rows.emplace_back(all.begin() + static_cast<ptrdiff_t>(at),
                              all.begin() + static_cast<ptrdiff_t>(at + 100));
  cases.push_back(longRaw);
  return cases;
}

void PrintTo(const PacketCase& c, std::ostream* out) {
  *out << c.name;
}

class RlePackets : public RleDecodeTest, public ::testing::WithParamInterface<PacketCase> {};

// Every buffer size from 1 byte puts a refill at every point of the stream: inside a header's
// packet, between a header and its pixels, inside a pixel value.
TEST_P(RlePackets, RowsForEveryBufferSize) {
  const PacketCase& c = GetParam();
  std::vector<uint32_t> sizes;
  for (uint32_t s = 1; s <= c.stream.size() + 1; ++s)
    sizes.push_back(s);
  sizes.push_back(2048);
  for (uint32_t size : sizes) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    const Decoded out = decodeCase(c, size);
    EXPECT_FALSE(out.endedAfterRow.back());
    for (const KernelCall& read : out.reads)
      EXPECT_EQ(read.args[0], size) << "every refill asks for the buffer's size";
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, RlePackets, ::testing::ValuesIn(packetCases()), CaseName());

TEST_F(RleDecodeTest, PixelSplitAcrossTwoRefills) {
  const Decoded out = decode({0x02, 0x11, 0x12, 0x21, 0x22, 0x31, 0x32}, 3, 1, 2, 4);
  EXPECT_EQ(out.rows, (std::vector<Bytes>{{0x11, 0x12, 0x21, 0x22, 0x31, 0x32}}));
  ASSERT_EQ(out.reads.size(), 2u);
  EXPECT_EQ(out.reads[0].result, 4);
  EXPECT_EQ(out.reads[1].result, 3);
}

// Whatever the buffer holds before the first call is never taken as file data.
TEST_F(RleDecodeTest, FirstCallRefillsBeforeTakingAByte) {
  const Decoded out = decode({0x82, 0x05}, 3, 1, 1, 8, {0x82, 0x77, 0x82, 0x77});
  EXPECT_EQ(out.rows, (std::vector<Bytes>{{0x05, 0x05, 0x05}}));
  ASSERT_EQ(out.reads.size(), 1u);
  EXPECT_EQ(describedCallLog().front(), "read 8");
}

// After the file's last byte a run still supplies its pixels, although each row's refill
// delivers nothing.
TEST_F(RleDecodeTest, RunOutlivesTheLastByteOfTheFile) {
  const Decoded out = decode({0x82, 0x0A}, 1, 3, 1, 2);
  EXPECT_EQ(out.rows, (std::vector<Bytes>{{0x0A}, {0x0A}, {0x0A}}));
  EXPECT_EQ(out.endedAfterRow, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(out.readsPerRow, (std::vector<uint32_t>{1, 1, 1}));
}

struct TruncatedCase {
  const char* name;
  uint32_t width;
  uint32_t bytesPerPixel;
  uint32_t bufferSize;
  Bytes stream;
  std::vector<Bytes> rows;  // the bytes the file gave, then zeros
};

const TruncatedCase kTruncated[] = {
    {"nothingAtAll", 3, 1, 16, {}, {{0, 0, 0}, {0, 0, 0}}},
    {"insideRaw", 4, 1, 16, {0x03, 0x01, 0x02}, {{0x01, 0x02, 0, 0}, {0, 0, 0, 0}}},
    {"insideRawPixel", 3, 2, 16, {0x02, 0x11, 0x12, 0x21}, {{0x11, 0x12, 0x21, 0, 0, 0}}},
    {"insideRunValue", 2, 3, 16, {0x81, 0x11, 0x22}, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}},
    {"headerMissing", 2, 1, 16, {0x81, 0x07}, {{0x07, 0x07}, {0, 0}, {0, 0}}},
    {"headerMissingMidRow", 3, 1, 16, {0x80, 0x07}, {{0x07, 0, 0}, {0, 0, 0}}},
    // Second fill is short (01 DD): the stale BB CC behind it must not be taken.
    {"shortFillLeavesStaleBytes",
     8,
     1,
     4,
     {0x02, 0xAA, 0xBB, 0xCC, 0x01, 0xDD},
     {{0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0}}},
    {"runOverAfterEnd",
     2,
     2,
     16,
     {0x80, 0x01, 0x02, 0x81, 0x03},
     {{0x01, 0x02, 0, 0}, {0, 0, 0, 0}}},
};

void PrintTo(const TruncatedCase& c, std::ostream* out) {
  *out << c.name;
}

class RleTruncated : public RleDecodeTest, public ::testing::WithParamInterface<TruncatedCase> {};

// Pixel data that ends early: the row is completed with zeros, and from then on nothing more
// is read, whatever rows are still asked for.
TEST_P(RleTruncated, RowsEndInZerosAndReadingStops) {
  const TruncatedCase& c = GetParam();
  for (uint32_t size : {1u, 2u, 3u, c.bufferSize}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    const Decoded out = decodeCase(c, size);
    ASSERT_TRUE(out.endedAfterRow.back());
    bool ended = false;
    for (size_t r = 0; r < out.rows.size(); ++r) {
      if (ended) {
        EXPECT_EQ(out.readsPerRow[r], 0u) << "read after the data ended, row " << r;
      }
      ended = ended || out.endedAfterRow[r];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, RleTruncated, ::testing::ValuesIn(kTruncated), CaseName());

// Random packet streams whose packets run across rows, against the pixels they were built from:
// narrow rows through buffers of every small size (refills anywhere), and rows and buffers as wide
// as a load has them, with short packets among long ones (the many packets decoded whole, with
// neither a refill nor a row end inside them).
TEST_F(RleDecodeTest, RandomStreamsMatchTheirPixels) {
  struct Shape {
    const char* name;
    uint32_t maxWidth;
    uint32_t minBuffer, maxBuffer;
    uint32_t maxRows;
  };
  const Shape shapes[] = {{"narrow", 90, 1, 200, 12}, {"wide", 1500, 128, 8192, 6}};
  std::mt19937 random(20240611);
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 60; ++round) {
      const uint32_t bpp = 1 + random() % 4;
      const uint32_t width = 1 + random() % shape.maxWidth;
      const uint32_t rowCount = 1 + random() % shape.maxRows;
      const uint32_t total = width * rowCount;
      Bytes stream, pixels;
      for (uint32_t done = 0; done < total;) {
        const uint32_t longest = random() % 3 == 0 ? 128 : 6;
        const uint32_t count = std::min<uint32_t>(1 + random() % longest, total - done);
        const bool run = random() % 2 == 0;
        stream.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (count - 1)));
        Bytes value(bpp);
        for (uint32_t p = 0; p < (run ? 1 : count); ++p) {
          for (uint8_t& b : value)
            b = static_cast<uint8_t>(random());
          stream.insert(stream.end(), value.begin(), value.end());
          for (uint32_t k = 0; k < (run ? count : 1); ++k)
            pixels.insert(pixels.end(), value.begin(), value.end());
        }
        done += count;
      }
      std::vector<Bytes> rows;
      for (uint32_t r = 0; r < rowCount; ++r)
        rows.emplace_back(pixels.begin() + static_cast<ptrdiff_t>(r * width * bpp),
                          pixels.begin() + static_cast<ptrdiff_t>((r + 1) * width * bpp));
      const uint32_t bufferSize =
          shape.minBuffer + random() % (shape.maxBuffer - shape.minBuffer + 1);
      SCOPED_TRACE(std::string(shape.name) + " round " + std::to_string(round) + " bpp " +
                   std::to_string(bpp) + " width " + std::to_string(width) + " buffer " +
                   std::to_string(bufferSize));
      const Decoded out = decode(stream, width, rowCount, bpp, bufferSize);
      EXPECT_EQ(out.rows, rows);
      EXPECT_FALSE(out.wroteBeyondRow);
      // Each byte of the stream is read once, in fills of the buffer's size (reads at the end of
      // the file, made at the start of a pass that still has a run's pixels to give, get none).
      const auto filled = std::count_if(out.reads.begin(), out.reads.end(),
                                        [](const KernelCall& read) { return read.result > 0; });
      EXPECT_EQ(static_cast<size_t>(filled), (stream.size() + bufferSize - 1) / bufferSize);
    }
  }
}

}  // namespace
