// The GoogleTest side of the test support: temporary folders, the kernel fixture, the load
// capture, and the kit's builders, call log and save-host fake under the names the tests use.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"
#include "host_interface/flt_records.h"
#include "host_interface/host_services.h"
#include "tests/kit/bytes.h"
#include "tests/kit/kernel_log.h"
#include "tests/kit/save_host.h"
#include "tests/kit/tga_file.h"

namespace testing_support {

using Bytes = kit::Bytes;

// ---- files ----

// A fresh folder for one test, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to a file in the folder and returns its path.
  std::string write(const std::string& name, const Bytes& bytes) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// The shared corpus folder ($TGA_CORPUS_DIR, or ../shared/corpus beside the project), or "" when
// it is absent.
std::string corpusDir();
// Every file below dir whose name ends with suffix, sorted.
std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix);

// ---- TGA bytes: the kit's (tests/kit) ----

using HeaderFields = kit::TgaHeader;
using kit::concat;
using kit::DecodedTga;
using kit::headerBytes;
using kit::repeat;
using kit::tgaFile;
inline DecodedTga decodeTgaBytes(const Bytes& file) {
  return kit::decodeTga(file);
}
// A bottom-first 32-bit picture of noise (which neither run-length nor PNG coding shrinks).
Bytes noiseTga(uint16_t width, uint16_t height, unsigned seed);

// ---- kernel ----

// Every test that touches the kernel derives from this: the log is on and empty at the start,
// faults are off, and at the end no block is live, no file is open and the ledger saw no bad
// free or overwritten guard.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void setFaults(const KernelFaults& faults) { kernelSetFaults(&faults); }
  // Checks the invariants now (also done at the end of every test).
  void expectKernelClean();

 private:
  uint32_t ledgerErrorsAtStart_ = 0;
};

using kit::callLog;
using kit::describeCalls;
void clearCallLog();  // the log only; faults and their counters stay
std::vector<std::string> describedCallLog();
// Just the calls of one service.
std::vector<KernelCall> callsOf(KernelService service);

// ---- load ----

// Records every row handed to the host (the first rowBytes bytes), and can stop the load.
struct LoadCapture {
  size_t rowBytes = 0;
  std::vector<Bytes> rows;
  std::vector<int32_t> flags;
  std::vector<int32_t> delivered;
  int32_t stopAtRow = -1;  // the index (0-based) of the call that returns stopResult
  int32_t stopResult = 0;
  // Called with each row after it was recorded, if set.
  std::function<void(const uint8_t*)> onRow;
};

struct LoadSetup {
  BitmapDesc bitmap{};
  FltLoadRequest request{};
  LoadCapture capture;
  std::string path;

  // A request for the file at path, into a bitmap of the given depth and width, delivering
  // rows of rowBytes bytes to the capture.
  LoadSetup(const std::string& filePath,
            size_t rowBytes,
            int32_t bitmapDepth = 32,
            int32_t bitmapWidth = 0,
            int32_t readBufferSize = 4096);
  int32_t run() { return fltLoad(&request); }
};

// ---- tables of cases ----

// Names each test of a parameterised suite after its case's `name`:
//   INSTANTIATE_TEST_SUITE_P(Maps, ColorMapCounts, ::testing::ValuesIn(kCases), CaseName());
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

// ---- save ----

// The kit's save-host fake, whose callbacks must have seen only the host's own values.
struct SaveHost : kit::SaveHost {
  using kit::SaveHost::SaveHost;
  ~SaveHost() override { EXPECT_EQ(problems, std::vector<std::string>{}); }
};

}  // namespace testing_support
