// The run-length row encoder: the packets of one row, the working blocks it borrows from the host
// and its single write.
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/filters/tga/common/tga.h"
#include "tests/kit/rle.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// The packets the kit's reference scan makes of the row's whole pixels: the encoder under test
// scans the row in place, and its bytes must be exactly these.
Bytes referenceRleRow(const Bytes& row, uint32_t pixelSize) {
  return kit::encodeRle(row.data(), row.size() / pixelSize, pixelSize);
}

// Values first, first + 1, ... (count of them, wrapping at 256).
Bytes sequence(uint32_t first, uint32_t count) {
  Bytes out(count);
  for (uint32_t i = 0; i < count; ++i)
    out[i] = static_cast<uint8_t>(first + i);
  return out;
}

class RleEncodeTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    path_ = dir_.file("rows.tga");
    file_ =
        hostFileOpen(path_.c_str(), HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE, HOST_PERMISSION_WRITE);
    ASSERT_NE(file_, HOST_INVALID_FILE);
    clearCallLog();
  }
  void TearDown() override {
    closeFile();
    KernelTest::TearDown();
  }
  void closeFile() {
    if (file_ != HOST_INVALID_FILE) hostFileClose(file_);
    file_ = HOST_INVALID_FILE;
  }

  // Encodes one row into a block one byte longer than the largest encoding the row can have
  // (that byte a sentinel; a write further on shows under the address sanitizer), checks that
  // the one write handed the file the block's first bytes and that nothing after them was
  // touched, and returns those bytes.
  Bytes encode(const Bytes& row, int32_t bitsPerPixel, int32_t* result = nullptr) {
    const uint32_t pixelSize = static_cast<uint32_t>(bitsPerPixel) / 8;
    const size_t bound = row.size() / pixelSize * (pixelSize + 1);
    std::unique_ptr<uint8_t[]> block(new uint8_t[bound + 1]);
    memset(block.get(), 0xC3, bound + 1);
    const uint32_t callsBefore = kernelCallCount();
    const int32_t r = tga::writeRleRow(file_, row.data(), block.get(),
                                       static_cast<uint32_t>(row.size()), bitsPerPixel);
    if (result) {
      *result = r;
    } else {
      EXPECT_EQ(r, FLT_SUCCESS);
    }

    std::vector<KernelCall> writes;
    for (uint32_t i = callsBefore; i < kernelCallCount(); ++i) {
      KernelCall call;
      kernelCallAt(i, &call);
      if (call.service == KERNEL_FILE_WRITE) writes.push_back(call);
    }
    if (writes.size() != 1) {
      ADD_FAILURE() << "expected one write, saw " << writes.size();
      return {};
    }
    EXPECT_EQ(writes[0].pointer, block.get());
    const size_t length = static_cast<size_t>(writes[0].args[0]);
    EXPECT_LE(length, bound);
    for (size_t i = length; i <= bound; ++i) {
      if (block[i] != 0xC3) {
        ADD_FAILURE() << "byte " << i << " of the block touched beyond the " << length
                      << " bytes written";
        break;
      }
    }
    return Bytes(block.get(), block.get() + length);
  }

  TempDir dir_;
  std::string path_;
  HostFileHandle file_ = HOST_INVALID_FILE;
};

struct RowCase {
  std::string name;
  int32_t bitsPerPixel;
  Bytes row;
  Bytes written;
};

std::vector<RowCase> rowCases() {
  const Bytes run7 = {0x07};
  return {
      {"empty", 8, {}, {}},
      {"single", 8, {0x05}, {0x00, 0x05}},
      {"pair", 8, {0x05, 0x05}, {0x81, 0x05}},
      {"triple", 8, {0x01, 0x01, 0x01}, {0x82, 0x01}},
      {"twoDifferent", 8, {0x01, 0x02}, {0x00, 0x01, 0x00, 0x02}},
      {"threeDifferent", 8, {0x01, 0x02, 0x03}, {0x01, 0x01, 0x02, 0x00, 0x03}},
      {"runThenSingle", 8, {0x01, 0x01, 0x02}, {0x81, 0x01, 0x00, 0x02}},
      {"singleThenRun", 8, {0x01, 0x02, 0x02}, {0x00, 0x01, 0x81, 0x02}},
      {"runAmidDifferent", 8, {0x01, 0x02, 0x02, 0x03}, {0x00, 0x01, 0x81, 0x02, 0x00, 0x03}},
      {"twoRuns", 8, {0x01, 0x01, 0x02, 0x02}, {0x81, 0x01, 0x81, 0x02}},
      {"rawRunSingle",
       8,
       {0x01, 0x02, 0x03, 0x03, 0x03, 0x04},
       {0x01, 0x01, 0x02, 0x82, 0x03, 0x00, 0x04}},
      {"runRunSameValueAfterRaw",
       8,
       {0x01, 0x01, 0x02, 0x01, 0x01},
       {0x81, 0x01, 0x00, 0x02, 0x81, 0x01}},
      // Runs at the packet limit.
      {"run128", 8, repeat(run7, 128), {0xFF, 0x07}},
      {"run129", 8, repeat(run7, 129), {0xFF, 0x07, 0x80, 0x07}},
      {"run130", 8, repeat(run7, 130), {0xFF, 0x07, 0x81, 0x07}},
      {"run256", 8, repeat(run7, 256), {0xFF, 0x07, 0xFF, 0x07}},
      {"run257", 8, repeat(run7, 257), {0xFF, 0x07, 0xFF, 0x07, 0x80, 0x07}},
      {"run300", 8, repeat(run7, 300), {0xFF, 0x07, 0xFF, 0x07, 0xAB, 0x07}},
      // Raw stretches at the packet limit; the last pixel always has a packet of its own.
      {"different128", 8, sequence(0x01, 128), concat({{0x7E}, sequence(0x01, 127), {0x00, 0x80}})},
      {"different129", 8, sequence(0x01, 129), concat({{0x7F}, sequence(0x01, 128), {0x00, 0x81}})},
      {"different130", 8, sequence(0x01, 130),
       concat({{0x7F}, sequence(0x01, 128), {0x00, 0x81, 0x00, 0x82}})},
      {"different131", 8, sequence(0x01, 131),
       concat({{0x7F}, sequence(0x01, 128), {0x01, 0x81, 0x82, 0x00, 0x83}})},
      {"different257", 8, sequence(0x01, 257),
       concat({{0x7F}, sequence(0x01, 128), {0x7F}, sequence(0x81, 128), {0x00, 0x01}})},
      {"different258", 8, sequence(0x01, 258),
       concat(
           {{0x7F}, sequence(0x01, 128), {0x7F}, sequence(0x81, 128), {0x00, 0x01}, {0x00, 0x02}})},
      {"raw128ThenRun", 8, concat({sequence(0x0A, 128), {0x01, 0x01, 0x01}}),
       concat({{0x7F}, sequence(0x0A, 128), {0x82, 0x01}})},
      {"raw129ThenRun", 8, concat({sequence(0x0A, 129), {0x01, 0x01, 0x01}}),
       concat({{0x7F}, sequence(0x0A, 128), {0x00, 0x8A, 0x82, 0x01}})},
      // Wider pixels: equal only when every byte is.
      {"rgb24",
       24,
       {0x0A, 0x14, 0x1E, 0x0A, 0x14, 0x1E, 0x0A, 0x14, 0x1F},
       {0x81, 0x0A, 0x14, 0x1E, 0x00, 0x0A, 0x14, 0x1F}},
      {"rgb24ShiftedBytesAreNotARun",
       24,
       {0x01, 0x01, 0x01, 0x01, 0x01, 0x02},
       {0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01, 0x02}},
      {"argb32FourthByte",
       32,
       {0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x05, 0x01, 0x02, 0x03, 0x05, 0x01, 0x02, 0x03,
        0x05},
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x82, 0x01, 0x02, 0x03, 0x05}},
      {"rgb16TopBit",
       16,
       {0x01, 0x00, 0x01, 0x80, 0x01, 0x80},
       {0x00, 0x01, 0x00, 0x81, 0x01, 0x80}},
      {"run24Of129",
       24,
       repeat({0x10, 0x20, 0x30}, 129),
       {0xFF, 0x10, 0x20, 0x30, 0x80, 0x10, 0x20, 0x30}},
      // Bytes after the last whole pixel are not encoded.
      {"rgb16FiveBytes", 16, {0x07, 0x07, 0x07, 0x07, 0x07}, {0x81, 0x07, 0x07}},
      {"rgb16OneByte", 16, {0x07}, {}},
      {"rgb32SevenBytes", 32, {1, 2, 3, 4, 9, 9, 9}, {0x00, 1, 2, 3, 4}},
  };
}

TEST_F(RleEncodeTest, RowsEncodeToTheirPackets) {
  Bytes fileBytes;
  for (const RowCase& c : rowCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.row, c.bitsPerPixel), c.written);
    fileBytes.insert(fileBytes.end(), c.written.begin(), c.written.end());
  }
  closeFile();
  EXPECT_EQ(readFile(path_), fileBytes)
      << "each row's packets go to the file, one row after the other";
}

TEST_F(RleEncodeTest, HostCallsOfARow) {
  // Three working blocks in order, one write (even of nothing), the blocks back in the same order.
  for (const RowCase& c : rowCases()) {
    SCOPED_TRACE(c.name);
    clearCallLog();
    encode(c.row, c.bitsPerPixel);
    const uint32_t pixelSize = static_cast<uint32_t>(c.bitsPerPixel) / 8;
    const std::vector<std::string> expected = {"alloc 1 " + std::to_string(pixelSize),
                                               "alloc 1 " + std::to_string(pixelSize),
                                               "alloc " + std::to_string(c.row.size()) + " 1",
                                               "write " + std::to_string(c.written.size()),
                                               "free",
                                               "free",
                                               "free"};
    ASSERT_EQ(describedCallLog(), expected);
    const std::vector<KernelCall> calls = callLog();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(calls[4 + i].pointer, reinterpret_cast<const void*>(calls[i].result))
          << "block " << i << " returned out of order";
      EXPECT_EQ(std::u16string(calls[i].tag), u"api/filters/tga/common/tga");
      EXPECT_EQ(std::u16string(calls[4 + i].tag), u"api/filters/tga/common/tga");
      EXPECT_GT(calls[i].args[2], 0) << "alloc tagged with its source line";
    }
  }
}

TEST_F(RleEncodeTest, MatchesTheReferenceScanAndDecodesBack) {
  std::mt19937 random(20240611);
  struct Shape {
    const char* name;
    uint32_t alphabet;  // distinct pixel values to draw from; 0: any value
    uint32_t longestRun;
  };
  // Noise with hardly any equal neighbours, short runs among few values, and long runs that
  // cross the 128-pixel packet limit.
  const Shape shapes[] = {{"noise", 0, 1},
                          {"fewValues", 3, 1},
                          {"shortRuns", 0, 6},
                          {"longRuns", 0, 400},
                          {"mixed", 2, 140}};
  Bytes fileBytes;
  for (uint32_t pixelSize = 1; pixelSize <= 4; ++pixelSize) {
    // Rows past 1024 pixels are classified a block at a time: runs and raw stretches that
    // cross from one block into the next.
    std::vector<uint32_t> lengths = {0,   1,   2,   3,    127,  128,  129,  130,
                                     255, 256, 257, 1000, 1023, 1025, 2049, 3000};
    for (int i = 0; i < 40; ++i)
      lengths.push_back(random() % 1001);
    for (const Shape& shape : shapes) {
      Bytes palette(static_cast<size_t>(shape.alphabet) * pixelSize);
      for (uint8_t& b : palette)
        b = static_cast<uint8_t>(random());
      for (uint32_t length : lengths) {
        Bytes row;
        while (row.size() < static_cast<size_t>(length) * pixelSize) {
          Bytes pixel(pixelSize);
          if (shape.alphabet) {
            const size_t pick = random() % shape.alphabet;
            std::copy(palette.begin() + static_cast<ptrdiff_t>(pick * pixelSize),
                      palette.begin() + static_cast<ptrdiff_t>((pick + 1) * pixelSize),
                      pixel.begin());
          } else {
            for (uint8_t& b : pixel)
              b = static_cast<uint8_t>(random());
            // Pixels that differ only in one byte (the last, or the first) break runs too.
            if (random() % 4 == 0 && row.size() >= pixelSize) {
              std::copy(row.end() - pixelSize, row.end(), pixel.begin());
              pixel[random() % 2 ? pixelSize - 1 : 0] ^= 0x80;
            }
          }
          const uint32_t runLength = 1 + random() % shape.longestRun;
          for (uint32_t k = 0; k < runLength && row.size() < length * pixelSize; ++k)
            row.insert(row.end(), pixel.begin(), pixel.end());
        }
        // Now and then a few bytes short of one more pixel, which must be left out.
        const size_t tail = random() % 3 == 0 ? random() % pixelSize : 0;
        for (size_t k = 0; k < tail; ++k)
          row.push_back(static_cast<uint8_t>(random()));

        SCOPED_TRACE(std::string(shape.name) + " pixelSize " + std::to_string(pixelSize) +
                     " pixels " + std::to_string(length) + " tail " + std::to_string(tail));
        const Bytes written = encode(row, static_cast<int32_t>(pixelSize * 8));
        ASSERT_EQ(written, referenceRleRow(row, pixelSize));
        ASSERT_LE(written.size(), static_cast<size_t>(length) * (pixelSize + 1));
        const kit::RleDecoded decoded =
            kit::decodeRle(written.data(), written.size(), length, pixelSize);
        ASSERT_TRUE(decoded.complete);
        ASSERT_EQ(decoded.pixels, kit::slice(row, 0, length * pixelSize));
        ASSERT_EQ(decoded.consumed, written.size());
        fileBytes.insert(fileBytes.end(), written.begin(), written.end());
      }
    }
  }
  closeFile();
  EXPECT_EQ(readFile(path_), fileBytes);
}

TEST_F(RleEncodeTest, RefusedWorkingBlocks) {
  // A refusal returns the blocks obtained before it, in order, and writes nothing.
  struct Case {
    uint32_t refusedAlloc;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1, {"alloc 1 3"}},
      {2, {"alloc 1 3", "alloc 1 3", "free"}},
      {3, {"alloc 1 3", "alloc 1 3", "alloc 9 1", "free", "free"}},
  };
  const Bytes row = {1, 2, 3, 1, 2, 3, 4, 5, 6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusedAlloc);
    KernelFaults faults{};
    faults.failAllocNth = c.refusedAlloc;
    setFaults(faults);
    clearCallLog();
    uint8_t block[64];
    EXPECT_EQ(tga::writeRleRow(file_, row.data(), block, 9, 24), FLT_ERROR_NO_MEMORY);
    ASSERT_EQ(describedCallLog(), c.calls);
    const std::vector<KernelCall> calls = callLog();
    for (uint32_t i = 0; i + 1 < c.refusedAlloc; ++i)
      EXPECT_EQ(calls[c.refusedAlloc + i].pointer, reinterpret_cast<const void*>(calls[i].result));
  }
  closeFile();
  EXPECT_TRUE(readFile(path_).empty());
}

TEST_F(RleEncodeTest, ShortWriteIsAWriteFailure) {
  // Fewer bytes than the row's packets, nothing at all, or the host's failure value.
  const Bytes row = {1, 2, 3, 3, 3};
  for (int32_t hostWrites : {4, 0, -1}) {
    SCOPED_TRACE(hostWrites);
    KernelFaults faults{};
    faults.failWriteNth = 1;
    faults.failWriteResult = hostWrites;
    setFaults(faults);
    clearCallLog();
    int32_t result = 0;
    encode(row, 8, &result);
    EXPECT_EQ(result, FLT_ERROR_FILE_WRITE);
    EXPECT_EQ(describedCallLog(), (std::vector<std::string>{"alloc 1 1", "alloc 1 1", "alloc 5 1",
                                                            "write 5", "free", "free", "free"}));
  }
}

TEST_F(RleEncodeTest, EmptyRowSucceedsOnAWriteOfNothing) {
  int32_t result = 0;
  EXPECT_TRUE(encode({0x07}, 16, &result).empty());
  EXPECT_EQ(result, FLT_SUCCESS);
}

TEST_F(RleEncodeTest, UnknownDepthIsRefusedBeforeAnyHostCall) {
  const Bytes row = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t block[64];
  for (int32_t bits : {0, 1, 4, 15, 31, 33, 64, -8}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(tga::writeRleRow(file_, row.data(), block, 8, bits), FLT_ERROR_BITS_PER_PIXEL);
  }
  EXPECT_EQ(kernelCallCount(), 0u);
}

}  // namespace
