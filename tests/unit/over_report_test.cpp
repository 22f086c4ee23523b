// A host whose reads and writes report more bytes than they were asked for. The filter never
// trusts such a count: a load copies and decodes only what its buffer holds, and a save takes a
// write that claims too much for the failure it is.
#include <string.h>

#include "tests/kit/load_model.h"
#include "tests/kit/pictures.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

class OverReport : public KernelTest {
 protected:
  TempDir dir_;
};

TEST_F(OverReport, TheKernelClaimsMoreThanAskedForEveryTransferThatMovedBytes) {
  const std::string path = dir_.write("bytes.bin", Bytes{1, 2, 3, 4, 5});
  KernelFaults faults{};
  faults.overReportReadsFrom = 2;
  faults.overReportWritesFrom = 1;
  faults.overReportBytes = 100;
  setFaults(faults);
  const HostFileHandle in = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  ASSERT_NE(in, HOST_INVALID_FILE);
  uint8_t buffer[8] = {};
  EXPECT_EQ(hostFileRead(in, buffer, 1), 1);  // before the n-th: the truth
  EXPECT_EQ(hostFileRead(in, buffer, 2), 102);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{2, 3}));
  EXPECT_EQ(hostFileRead(in, buffer, 8), 108);  // two bytes were left
  EXPECT_EQ(hostFileRead(in, buffer, 8), 0);    // nothing moved: nothing claimed
  hostFileClose(in);
  const std::string outPath = dir_.file("out.bin");
  const HostFileHandle out =
      hostFileOpen(outPath.c_str(), HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE, HOST_PERMISSION_WRITE);
  ASSERT_NE(out, HOST_INVALID_FILE);
  EXPECT_EQ(hostFileWrite(out, buffer, 4), 104);
  hostFileClose(out);
  EXPECT_EQ(readFile(outPath).size(), 4u);
}

// The uncompressed copy and the run-length refill each keep a fill no larger than the read they
// asked for; without that they copy or decode past the end of the read buffer.
class OverReportedLoad : public OverReport, public ::testing::WithParamInterface<const char*> {};

TEST_P(OverReportedLoad, GivesThePictureFromTheBytesAskedFor) {
  const std::vector<kit::TestImage> images = kit::testImages();
  const kit::TestImage* image = nullptr;
  for (const kit::TestImage& candidate : images)
    if (candidate.name == GetParam()) image = &candidate;
  ASSERT_NE(image, nullptr);
  const std::string path = dir_.write("image.tga", image->file);
  // Every read of the pixel data claims a whole extra buffer; the header's reads (which must
  // come back exact) are told the truth.
  const int32_t bufferSize = image->runLength ? 2048 : 16;
  kit::LoadParams params;
  params.readBufferSize = bufferSize;
  KernelFaults faults{};
  faults.overReportReadsFrom =
      kit::modelLoad(image->file.data(), image->file.size(), params, faults).readsBeforePixels + 1;
  faults.overReportBytes = 8192;
  setFaults(faults);
  LoadSetup setup(path, image->width * image->bytesPerPixel, 32, 0, bufferSize);
  EXPECT_EQ(setup.run(), FLT_SUCCESS);
  EXPECT_TRUE(setup.capture.rows == image->rows) << "rows from beyond the bytes read";
  EXPECT_GE(callsOf(KERNEL_FILE_READ).size(), faults.overReportReadsFrom) << "no read lied";
}

INSTANTIATE_TEST_SUITE_P(
    Images,
    OverReportedLoad,
    ::testing::Values("true24-raw", "grey8-raw", "true24-rle-large", "true32-rle"),
    [](const ::testing::TestParamInfo<const char*>& param) {
      std::string name = param.param;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

TEST_F(OverReport, AWriteThatClaimsMoreThanAskedIsAWriteFailure) {
  for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE}) {
    SCOPED_TRACE(format);
    const std::string path = dir_.file(format == FORMAT_TGA ? "raw.tga" : "rle.tga");
    SaveHost host(3, 2, 24, VIEW_BOTTOM_FIRST);
    host.setRows({Bytes(9, 1), Bytes(9, 2)});
    KernelFaults faults{};
    faults.overReportWritesFrom = 1;
    faults.overReportBytes = 1;
    setFaults(faults);
    FltSaveRequest request = host.request(path, 24, format);
    EXPECT_EQ(fltSave(&request), FLT_ERROR_FILE_WRITE);
    EXPECT_EQ(host.fetchCalls, 0) << "nothing after the header";
    EXPECT_EQ(host.releaseCalls, 1);
  }
}

}  // namespace
