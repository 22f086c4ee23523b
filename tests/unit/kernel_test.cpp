// The reference kernel itself: the ledger, fault injection and the file services the filter
// relies on. The filter's tests lean on all of these, so a kernel fault would hide theirs.
#include <string.h>

#include <thread>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const char16_t kTag[] = u"kernel-test";

class KernelServices : public KernelTest {};

TEST_F(KernelServices, BlocksArePoisonedTrackedAndReturned) {
  uint8_t* block = static_cast<uint8_t*>(hostAlloc(10, 3, 42, kTag));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(block[i], KERNEL_POISON_BYTE);
  EXPECT_EQ(kernelLiveBlocks(), 1u);
  EXPECT_EQ(kernelLiveBytes(), 30u);
  std::string text(kernelDescribeLiveBlocks(nullptr, 0), '\0');
  kernelDescribeLiveBlocks(text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_NE(text.find("30 bytes from line 42 of kernel-test"), std::string::npos) << text;
  hostFree(block, 43, kTag);
  EXPECT_EQ(kernelLiveBlocks(), 0u);

  const std::vector<KernelCall> calls = callLog();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, KERNEL_ALLOC);
  EXPECT_EQ(calls[0].args[2], 42);
  EXPECT_EQ(std::u16string(calls[0].tag), kTag);
  EXPECT_EQ(calls[1].service, KERNEL_FREE);
  EXPECT_EQ(calls[1].pointer, block);
}

TEST_F(KernelServices, OverflowingCountTimesSizeIsRefused) {
  EXPECT_EQ(hostAlloc(0x10000, 0x10000, 1, kTag), nullptr);
  EXPECT_EQ(hostAlloc(0xFFFFFFFFu, 2, 1, kTag), nullptr);
  EXPECT_EQ(kernelLiveBlocks(), 0u);
}

// Not a KernelTest: this one makes the ledger report errors on purpose.
TEST(KernelLedger, BadFreesAndOverrunsAreReportedNotFatal) {
  const uint32_t before = kernelLedgerErrors();
  int local = 0;
  hostFree(&local, 1, kTag);
  EXPECT_EQ(kernelLedgerErrors(), before + 1);

  void* block = hostAlloc(1, 8, 1, kTag);
  hostFree(block, 2, kTag);
  hostFree(block, 3, kTag);  // double free
  EXPECT_EQ(kernelLedgerErrors(), before + 2);

  uint8_t* overrun = static_cast<uint8_t*>(hostAlloc(1, 8, 4, kTag));
  overrun[8] = 0;  // into the guard bytes the kernel keeps after every block
  hostFree(overrun, 5, kTag);
  EXPECT_EQ(kernelLedgerErrors(), before + 3);
  EXPECT_NE(std::string(kernelLastLedgerError()).find("overwritten"), std::string::npos);
  // A block of that size again (the kernel may hand the same one out): guarded again.
  overrun = static_cast<uint8_t*>(hostAlloc(1, 8, 6, kTag));
  hostFree(overrun, 7, kTag);
  EXPECT_EQ(kernelLedgerErrors(), before + 3);
  overrun = static_cast<uint8_t*>(hostAlloc(1, 8, 8, kTag));
  overrun[8] = 0;
  hostFree(overrun, 9, kTag);
  EXPECT_EQ(kernelLedgerErrors(), before + 4);
  EXPECT_EQ(kernelLiveBlocks(), 0u);
}

TEST_F(KernelServices, AReusedBlockIsPoisonedAndGuardedAgain) {
  // The kernel may hand a freed block out again: it must look like a new one.
  for (int round = 0; round < 3; ++round) {
    uint8_t* block = static_cast<uint8_t*>(hostAlloc(1, 3000, 1, kTag));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 3000; ++i)
      ASSERT_EQ(block[i], KERNEL_POISON_BYTE) << "round " << round << ", byte " << i;
    memset(block, 0, 3000);
    hostFree(block, 2, kTag);
  }
}

TEST_F(KernelServices, ATagIsTheTextAtItsAddressWhenTheBlockIsObtained) {
  // Callers pass the same literal again and again; a buffer reused for another text is that
  // text, not the one last seen there.
  char16_t tag[8] = u"first";
  void* a = hostAlloc(1, 11, 1, tag);
  memcpy(tag, u"other", sizeof u"other");
  void* b = hostAlloc(1, 12, 2, tag);
  void* c = hostAlloc(1, 13, 3, kTag);
  void* d = hostAlloc(1, 14, 4, tag);
  std::string text(kernelDescribeLiveBlocks(nullptr, 0), '\0');
  kernelDescribeLiveBlocks(text.data(), static_cast<uint32_t>(text.size()));
  for (const char* line : {"11 bytes from line 1 of first", "12 bytes from line 2 of other",
                           "13 bytes from line 3 of kernel-test", "14 bytes from line 4 of other"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  for (void* block : {a, b, c, d})
    hostFree(block, 5, kTag);
}

// Not a KernelTest: with the log off, calls are served side by side, and the ledger's figures
// must still add up over every thread.
TEST(KernelLedger, FiguresAddUpOverThreadsAndABlockMayBeFreedOnAnother) {
  kernelReset();
  kernelSetLogging(0);
  const uint32_t errors = kernelLedgerErrors();
  const uint64_t bytesBefore = kernelLiveBytes();
  const uint32_t blocksBefore = kernelLiveBlocks();
  kernelResetPeak();
  constexpr int kThreads = 8, kBlocks = 200;
  std::vector<std::vector<void*>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Churn first (obtained and returned at once), then keep kBlocks of 100 + t bytes.
      for (int i = 0; i < 1000; ++i)
        hostFree(hostAlloc(1, static_cast<uint32_t>(16 + i % 64), 1, kTag), 2, kTag);
      for (int i = 0; i < kBlocks; ++i)
        held[static_cast<size_t>(t)].push_back(
            hostAlloc(1, static_cast<uint32_t>(100 + t), 3, kTag));
    });
  for (std::thread& thread : threads)
    thread.join();
  uint64_t bytes = 0;
  for (int t = 0; t < kThreads; ++t)
    bytes += uint64_t{kBlocks} * static_cast<uint64_t>(100 + t);
  EXPECT_EQ(kernelLiveBlocks(), blocksBefore + kThreads * kBlocks);
  EXPECT_EQ(kernelLiveBytes(), bytesBefore + bytes);

  // Each thread frees another's blocks.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (void* block : held[static_cast<size_t>((t + 1) % kThreads)])
        hostFree(block, 4, kTag);
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(kernelLiveBlocks(), blocksBefore);
  EXPECT_EQ(kernelLiveBytes(), bytesBefore);
  // The peak: every thread's kept blocks, and at most one churned block a thread beside them.
  EXPECT_GE(kernelPeakBytes(), bytesBefore + bytes);
  EXPECT_LE(kernelPeakBytes(), bytesBefore + bytes + kThreads * 79);
  EXPECT_EQ(kernelLedgerErrors(), errors) << kernelLastLedgerError();
}

TEST_F(KernelServices, AllocFaults) {
  KernelFaults faults{};
  faults.failAllocNth = 2;
  faults.failAllocCount = 2;
  faults.failAllocAbove = 100;
  setFaults(faults);
  void* a = hostAlloc(1, 1, 1, kTag);
  void* b = hostAlloc(1, 1, 1, kTag);
  void* c = hostAlloc(1, 1, 1, kTag);
  void* d = hostAlloc(1, 1, 1, kTag);
  void* big = hostAlloc(101, 1, 1, kTag);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(big, nullptr);
  hostFree(a, 1, kTag);
  hostFree(d, 1, kTag);
}

class KernelFiles : public KernelTest {
 protected:
  TempDir dir_;
};

TEST_F(KernelFiles, SaveFlagsCreateAReadableWritableFileAndSeekReturnsTheOffset) {
  const std::string path = dir_.file("new.bin");
  HostFileHandle h =
      hostFileOpen(path.c_str(), HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE, HOST_PERMISSION_WRITE);
  ASSERT_NE(h, HOST_INVALID_FILE);
  EXPECT_EQ(hostFileWrite(h, "abcdef", 6), 6);
  EXPECT_EQ(hostFileSeek(h, 2, 0, HOST_SEEK_SET), 2);
  EXPECT_EQ(hostFileSeek(h, 1, 0, HOST_SEEK_CURRENT), 3);
  char back[4] = {};
  EXPECT_EQ(hostFileRead(h, back, 4), 3);
  EXPECT_EQ(std::string(back, 3), "def");
  // A negative relative offset is carried in the high word.
  EXPECT_EQ(hostFileSeek(h, 0xFFFFFFFEu, -1, HOST_SEEK_CURRENT), 4);
  hostFileClose(h);
  EXPECT_EQ(readFile(path), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));

  h = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  ASSERT_NE(h, HOST_INVALID_FILE);
  EXPECT_NE(hostFileWrite(h, "x", 1), 1) << "a read-only open must not write";
  hostFileClose(h);
}

TEST_F(KernelFiles, OpenFailsForMissingFilesAndOnRequest) {
  EXPECT_EQ(hostFileOpen(dir_.file("missing").c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ),
            HOST_INVALID_FILE);
  const std::string path = dir_.write("present", Bytes{1});
  KernelFaults faults{};
  faults.failOpenNth = 1;
  setFaults(faults);
  EXPECT_EQ(hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ),
            HOST_INVALID_FILE);
  HostFileHandle h = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  EXPECT_NE(h, HOST_INVALID_FILE);
  hostFileClose(h);
}

TEST_F(KernelFiles, ReadFaultsShortenEndAndSplitReads) {
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i);
  const std::string path = dir_.write("data", data);
  KernelFaults faults{};
  faults.failReadNth = 2;
  faults.failReadResult = 5;
  faults.endReadsFrom = 4;
  faults.readPieceMax = 30;
  setFaults(faults);
  HostFileHandle h = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  uint8_t buffer[100];
  EXPECT_EQ(hostFileRead(h, buffer, 100), 30);  // pieces of at most 30
  EXPECT_EQ(hostFileRead(h, buffer, 100), 5);   // the 2nd read is shortened
  EXPECT_EQ(buffer[0], 30) << "a shortened read still reads from the file position";
  EXPECT_EQ(hostFileRead(h, buffer, 10), 10);
  EXPECT_EQ(hostFileRead(h, buffer, 10), 0);  // ended from the 4th on
  EXPECT_EQ(hostFileRead(h, buffer, 10), 0);
  hostFileClose(h);

  faults = KernelFaults{};
  faults.failReadNth = 1;
  faults.failReadResult = -1;
  setFaults(faults);
  h = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  EXPECT_EQ(hostFileRead(h, buffer, 10), -1);
  EXPECT_EQ(hostFileRead(h, buffer, 10), 10);
  EXPECT_EQ(buffer[0], 0);
  hostFileClose(h);
}

TEST_F(KernelFiles, WriteFaultsShortenTheNthWrite) {
  KernelFaults faults{};
  faults.failWriteNth = 2;
  faults.failWriteResult = 3;
  setFaults(faults);
  const std::string path = dir_.file("out");
  HostFileHandle h =
      hostFileOpen(path.c_str(), HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE, HOST_PERMISSION_WRITE);
  EXPECT_EQ(hostFileWrite(h, "aaaa", 4), 4);
  EXPECT_EQ(hostFileWrite(h, "bbbb", 4), 3);
  EXPECT_EQ(hostFileWrite(h, "cccc", 4), 4);
  hostFileClose(h);
  EXPECT_EQ(readFile(path).size(), 11u);
}

TEST_F(KernelFiles, UnknownHandlesAreRefused) {
  uint8_t buffer[4];
  EXPECT_EQ(hostFileRead(12345, buffer, 4), -1);
  EXPECT_EQ(hostFileWrite(12345, buffer, 4), -1);
  EXPECT_EQ(hostFileSeek(12345, 0, 0, HOST_SEEK_SET), -1);
}

TEST_F(KernelServices, PaletteStoreKeepsACopyPerBitmap) {
  BitmapDesc a{}, b{};
  PaletteEntry entries[3] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  hostSetBitmapPalette(&a, entries, 3);
  entries[0].blue = 99;  // the store holds a copy
  PaletteEntry out[4] = {};
  EXPECT_EQ(kernelBitmapPalette(&a, out, 4), 3);
  EXPECT_EQ(out[0].blue, 1);
  EXPECT_EQ(out[2].fourth, 12);
  EXPECT_EQ(kernelBitmapPalette(&b, out, 4), -1);
  kernelForgetBitmapPalette(&a);
  EXPECT_EQ(kernelBitmapPalette(&a, out, 4), -1);
}

}  // namespace
