// Shared test fixtures: temporary files, TGA byte builders, the kernel call log in readable
// form, and host callbacks for loads and saves.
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

namespace testing_support {

using Bytes = std::vector<uint8_t>;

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

// ---- TGA bytes ----

struct HeaderFields {
  uint8_t idLength = 0;
  uint8_t colorMapType = 0;
  uint8_t imageType = 2;
  uint16_t firstEntryIndex = 0;
  uint16_t colorMapLength = 0;
  uint8_t colorMapEntrySize = 0;
  uint16_t width = 1;
  uint16_t height = 1;
  uint8_t pixelDepth = 24;
  uint8_t imageDescriptor = 0;
};

Bytes headerBytes(const HeaderFields& fields);
// Header, then image ID (idLength bytes of 'I'), colour map and pixel data, as given.
Bytes tgaFile(const HeaderFields& fields, const Bytes& colorMap, const Bytes& pixels);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes repeat(const Bytes& unit, size_t times);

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

std::vector<KernelCall> callLog();
void clearCallLog();  // the log only; faults and their counters stay
// One line per call, e.g. "open 0 0x100", "read 18", "seek 60 0 1", "alloc 96 1", "free",
// "close", "palette 256", "write 18", "register".
std::vector<std::string> describeCalls(const std::vector<KernelCall>& calls);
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

int32_t FLT_CALL captureRow(void* userData,
                            BitmapDesc* bitmap,
                            uint8_t* row,
                            int32_t rowFlags,
                            int32_t rowsDelivered,
                            int32_t rowCount,
                            void* callbackParam);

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

// ---- save ----

// A host for fltSave: holds a picture already in the file's byte layout (rows in storage order
// of `source`), and answers the three callbacks. Every callback call is noted in `events`
// together with the kernel log's length at that moment, so tests can see the order of
// callbacks and kernel calls.
struct SaveHost {
  BitmapDesc source{};
  BitmapDesc converted{};
  std::vector<Bytes> rows;  // storage order of `source`, each rowByteCount bytes or more
  Bytes rowBuffer;
  Bytes colorTable;  // 8 + 256 x 4 bytes for 8-bit output

  int32_t prepareResult = 1;
  int32_t fetchResult = 1;
  int32_t fetchFailAt = -1;  // the index (0-based) of the fetch call that returns fetchResult
  bool leaveConvertedNull = false;
  bool leaveRowBufferNull = false;
  bool leaveColorTableNull = false;
  uint32_t flagsFromPrepare = 0;  // OR-ed into the flag word by prepare
  bool setFlags = false;

  struct Event {
    std::string what;  // "prepare", "fetch", "release"
    int32_t rowIndex = -1;
    uint32_t flags = 0;
    size_t kernelCallsBefore = 0;
  };
  std::vector<Event> events;
  int32_t releaseCalls = 0;
  // Arguments seen by prepare.
  int32_t preparedDepth = 0;
  uint32_t preparedFlagsIn = 0;
  int32_t preparedConstant = 0;

  // A picture of width x height whose rows are rowBytes long, storage order as viewPerspective.
  SaveHost(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t viewPerspective);
  ~SaveHost();
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;
  void setRows(const std::vector<Bytes>& storageOrderRows);
  // A request that writes to path (kept here, so a temporary will do).
  FltSaveRequest request(const std::string& path, int32_t bitsPerPixel, int32_t format);
  std::string fileName;
};

// Decodes a whole TGA file held in memory the way a reader of the format must (header, ID,
// colour map, raw or run-length pixels), independently of the filter: rows in file order.
struct DecodedTga {
  HeaderFields header;
  Bytes colorMap;
  std::vector<Bytes> rows;
  bool ok = false;
};
DecodedTga decodeTgaBytes(const Bytes& file);

// Decodes run-length packets for `rows` rows of `width` pixels of `pixelSize` bytes; ok is false
// when the data runs out.
std::vector<Bytes> decodeRlePackets(const uint8_t* data,
                                    size_t size,
                                    uint32_t width,
                                    uint32_t rows,
                                    uint32_t pixelSize,
                                    bool* ok,
                                    size_t* consumed = nullptr);

}  // namespace testing_support
