// Shared by the fuzz targets and their replay driver: parameter bytes, scratch files, kernel
// invariants, and reference models of what a load, a save and the run-length codec must do,
// written from the file format and the host's rules, not from the filter's code.
//
// Every check stops the process with a message (abort), so libFuzzer keeps the input as a crash
// and a replay of a regression input fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"
#include "host_interface/flt_records.h"
#include "host_interface/host_services.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Largest block the kernel grants during fuzzing: huge headers then fail the ordinary way.
constexpr uint64_t kAllocCap = 64ull << 20;
// Bytes a load may hand over (each row counted with 64 more) before the harness's row callback
// stops it with kBudgetStop: a 65535 x 65535 run-length header with a few bytes of data is a
// valid request, but decoding it whole would only measure memset.
constexpr uint64_t kRowBudget = 2ull << 20;
constexpr int32_t kBudgetStop = 0x0B0D6E7;

#if defined(__MINGW32__)
#define FUZZ_PRINTF_STYLE gnu_printf  // with __USE_MINGW_ANSI_STDIO, as replay_targets.cmake sets
#else
#define FUZZ_PRINTF_STYLE printf
#endif
[[noreturn]] void failAt(const char* file, int line, const char* condition, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(FUZZ_PRINTF_STYLE, 4, 5)))
#endif
    ;
#define FUZZ_CHECK(condition, ...) \
  ((condition) ? (void)0 : ::fuzz::failAt(__FILE__, __LINE__, #condition, __VA_ARGS__))

// The result a target reports for its main call, for the replay driver's table of expectations.
void report(int32_t result);
int32_t lastReport();

// The last `count` bytes of an input are parameters (zeros when the input is shorter than that,
// and then all of it is payload). Zero parameters always mean the plainest request.
class Params {
 public:
  Params(const uint8_t* data, size_t size, size_t count);
  const uint8_t* payload() const { return payload_; }
  size_t payloadSize() const { return payloadSize_; }
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();

 private:
  const uint8_t* payload_;
  size_t payloadSize_;
  Bytes bytes_;
  size_t next_ = 0;
};

// A file of this process's own for the named purpose (in /dev/shm when there is one).
const std::string& scratchPath(const char* name);
void writeBytes(const std::string& path, const uint8_t* data, size_t size);
Bytes readBytes(const std::string& path);
bool fileExists(const std::string& path);
void removeFile(const std::string& path);

// ---- kernel ----

// Starts one run: log on and empty, the given faults (failAllocAbove defaults to kAllocCap),
// call counters restarted.
void startRun(KernelFaults faults);
// No live block, no open file, no new ledger error; `after` names the call for the message.
void checkKernelClean(const char* after);
std::vector<KernelCall> callLog();
// Every hostAlloc and hostFree in calls carries the filter's source tag.
void checkTags(const std::vector<KernelCall>& calls, const char* after);

// The kernel's rule for refusing the k-th hostAlloc (1-based) of `bytes` bytes.
bool allocRefused(const KernelFaults& faults, uint32_t k, uint64_t bytes);

// ---- reference codec ----

// `pixels` pixels of `pixelSize` bytes from run-length packets; once the data runs out every
// further byte is zero (an incomplete run pixel yields nothing, an incomplete raw packet what is
// there).
Bytes decodeRleZeroFill(const uint8_t* data, size_t size, uint64_t pixels, uint32_t pixelSize);
// One row's packets, by the scan that defines the writer's output byte for byte.
Bytes encodeRleRowReference(const uint8_t* row, uint32_t rowByteCount, uint32_t pixelSize);

// ---- load ----

struct LoadParams {
  int32_t bitmapDepth = 32;
  int32_t bitmapWidth = 0;
  int32_t readBufferSize = 4096;
  int32_t firstRow = 0;
  int32_t rowCount = 0x7FFFFFFF;
  int32_t stopAt = -1;  // the row callback's call (0-based) that returns stopResult
  int32_t stopResult = 0;
  bool nullFileName = false;
};

enum class LoadStop {
  Depth,
  NullName,
  Open,
  Header,
  Invalid,
  ImageId,
  ColorMap,
  RowBuffer,
  ReadBuffer,  // run-length: no block of at least 128 bytes; uncompressed: refused
  Rows,
};

struct LoadModel {
  int32_t result = FLT_SUCCESS;
  LoadStop stop = LoadStop::Depth;
  bool runLength = false;
  uint32_t width = 0;
  uint32_t bytesPerPixel = 0;
  uint32_t fileRowBytes = 0;
  uint64_t pixelStart = 0;
  int32_t startRow = 0;
  int32_t endRow = 0;
  int32_t viewPerspective = 0;
  int32_t colorOrder = 0;
  int32_t colorsUsed = 0;
  int32_t paletteCount = -1;            // entries stored for the bitmap; -1 none
  bool smallBlockGranted = false;       // run-length: a block under 128 bytes came back at once
  std::vector<uint64_t> allocRequests;  // sizes asked of hostAlloc, in order
  int32_t stopAt = -1;                  // effective: the harness's budget included
  int32_t stopResult = 0;
  std::vector<Bytes> rows;  // what the host receives, in order
};

// What fltLoad must do with these file bytes and this request, when the only faults are the
// kernel's refusals of blocks (and an open that fails, when openFails).
LoadModel modelLoad(const uint8_t* file,
                    size_t size,
                    const LoadParams& params,
                    const KernelFaults& faults,
                    bool openFails);

// Runs fltLoad on the file at path (which holds exactly `file`), checks the result, the rows,
// the host calls, the records and the kernel against the model, and returns the result. With
// read faults among `faults` the result may also be a read failure, and the rows are checked
// against the bytes the reads delivered.
int32_t runCheckedLoad(const std::string& path,
                       const uint8_t* file,
                       size_t size,
                       const LoadParams& params,
                       const KernelFaults& faults);

bool readFaultsActive(const KernelFaults& faults);

}  // namespace fuzz
