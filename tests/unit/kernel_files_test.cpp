// The kernel's buffered file services: every count, position and file byte is what plain OS
// calls would give, and a write the OS refuses at a flush is reported, never lost.
#include <random>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

constexpr int32_t kWriteOnly = 0x1;  // the C run-time's O_WRONLY, which the filter never asks for

class KernelBufferedFiles : public KernelTest {
 protected:
  TempDir dir_;
};

// What a read, write or seek on a plain file gives: the model the buffered file must match.
struct FileModel {
  Bytes bytes;
  int64_t position = 0;

  int32_t read(uint8_t* to, int32_t count) {
    const int64_t left = static_cast<int64_t>(bytes.size()) - position;
    const int32_t n = left <= 0 ? 0 : static_cast<int32_t>(left < count ? left : count);
    if (n > 0) memcpy(to, bytes.data() + position, static_cast<size_t>(n));
    position += n;
    return n;
  }
  int32_t write(const uint8_t* from, int32_t count) {
    const size_t end = static_cast<size_t>(position) + static_cast<size_t>(count);
    if (bytes.size() < end) bytes.resize(end, 0);  // a write past the end leaves zeros between
    memcpy(bytes.data() + position, from, static_cast<size_t>(count));
    position += count;
    return count;
  }
  int64_t seek(int64_t offset, bool fromCurrent) {
    const int64_t target = (fromCurrent ? position : 0) + offset;
    if (target < 0) return -1;
    return position = target;
  }
};

TEST_F(KernelBufferedFiles, MixedReadsWritesAndSeeksMatchPlainFileCalls) {
  // Sizes from a byte to several times the kernel's buffer, at positions that straddle its
  // pages and edges, on a file that is read, rewritten and extended through one handle.
  std::mt19937 random(15);
  for (int round = 0; round < 6; ++round) {
    Bytes initial(static_cast<size_t>(random() % 700000));
    for (uint8_t& b : initial)
      b = static_cast<uint8_t>(random());
    const std::string path = dir_.write("mixed" + std::to_string(round), initial);
    FileModel model{initial};
    HostFileHandle h = hostFileOpen(path.c_str(), HOST_OPEN_READ_WRITE, HOST_PERMISSION_WRITE);
    ASSERT_NE(h, HOST_INVALID_FILE);
    const int32_t sizes[] = {1, 17, 4096, 8192, 65536, 131072, 131090, 400000};
    Bytes got(400000), want(400000), data(400000);
    for (int step = 0; step < 300; ++step) {
      const int32_t count =
          static_cast<int32_t>(random() % static_cast<uint32_t>(sizes[random() % 8])) + 1;
      switch (random() % 4) {
        case 0:
        case 1: {
          const int32_t n = hostFileRead(h, got.data(), count);
          ASSERT_EQ(n, model.read(want.data(), count)) << "step " << step;
          ASSERT_EQ(memcmp(got.data(), want.data(), static_cast<size_t>(n)), 0) << "step " << step;
          break;
        }
        case 2:
          for (int32_t i = 0; i < count; ++i)
            data[static_cast<size_t>(i)] = static_cast<uint8_t>(random());
          ASSERT_EQ(hostFileWrite(h, data.data(), count), model.write(data.data(), count));
          break;
        default: {
          const bool fromCurrent = random() % 2;
          const int64_t offset = fromCurrent ? static_cast<int64_t>(random() % 300000) - 150000
                                             : static_cast<int64_t>(random() % 800000);
          const uint64_t bits = static_cast<uint64_t>(offset);
          ASSERT_EQ(hostFileSeek(h, static_cast<uint32_t>(bits), static_cast<int32_t>(bits >> 32),
                                 fromCurrent ? HOST_SEEK_CURRENT : HOST_SEEK_SET),
                    model.seek(offset, fromCurrent))
              << "step " << step;
        }
      }
    }
    EXPECT_EQ(hostFileClose(h), 0);
    EXPECT_EQ(readFile(path), model.bytes) << "round " << round;
  }
}

TEST_F(KernelBufferedFiles, AccessModesHoldAsTheOsHoldsThem) {
  const std::string path = dir_.write("modes", Bytes{1, 2, 3});
  uint8_t byte = 0;
  HostFileHandle h = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  EXPECT_EQ(hostFileWrite(h, "x", 1), -1);
  EXPECT_EQ(hostFileRead(h, &byte, 1), 1);
  EXPECT_EQ(hostFileClose(h), 0);
  h = hostFileOpen(path.c_str(), kWriteOnly, HOST_PERMISSION_WRITE);
  EXPECT_EQ(hostFileRead(h, &byte, 1), -1);
  EXPECT_EQ(hostFileWrite(h, "x", 1), 1);
  EXPECT_EQ(hostFileClose(h), 0);
  EXPECT_EQ(readFile(path), (Bytes{'x', 2, 3}));
  EXPECT_EQ(hostFileClose(h), -1) << "a second close";
}

TEST_F(KernelBufferedFiles, AWriteRefusedAtAFlushIsReportedByTheCloseAndLaterWrites) {
  const uint32_t before = kernelCloseWriteErrors();
  struct Case {
    const char* what;
    int32_t firstWrite;  // bytes; a large one goes to the OS within the call
    int32_t firstResult;
  } cases[] = {{"gathered bytes, flushed at the close", 100, 100},
               {"a write larger than the buffer", 300000, -1}};
  uint32_t expected = before;
  for (const Case& c : cases) {
    KernelFaults faults{};
    faults.failFlushNth = 1;
    setFaults(faults);
    const std::string path = dir_.file(c.what);
    HostFileHandle h =
        hostFileOpen(path.c_str(), kWriteOnly | HOST_OPEN_CREATE, HOST_PERMISSION_WRITE);
    Bytes data(static_cast<size_t>(c.firstWrite), 7);
    EXPECT_EQ(hostFileWrite(h, data.data(), c.firstWrite), c.firstResult) << c.what;
    if (c.firstResult < 0) {
      EXPECT_EQ(hostFileWrite(h, data.data(), 10), -1) << c.what;
    }
    EXPECT_EQ(hostFileClose(h), -1) << c.what;
    EXPECT_EQ(kernelCloseWriteErrors(), ++expected) << c.what;
  }

  // Without the fault the same calls succeed and count nothing.
  const std::string path = dir_.file("fine");
  HostFileHandle h =
      hostFileOpen(path.c_str(), kWriteOnly | HOST_OPEN_CREATE, HOST_PERMISSION_WRITE);
  EXPECT_EQ(hostFileWrite(h, "abc", 3), 3);
  EXPECT_EQ(hostFileClose(h), 0);
  EXPECT_EQ(kernelCloseWriteErrors(), expected);
  EXPECT_EQ(readFile(path), (Bytes{'a', 'b', 'c'}));
}

}  // namespace
