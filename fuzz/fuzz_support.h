// The fuzz harness, shared by the targets and their replay driver: parameter bytes, scratch
// files, the kernel's invariants, and the checked load. The reference codec, the load and save
// models and the save-host fake are the test kit's (tests/kit).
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
#include "tests/kit/bytes.h"
#include "tests/kit/kernel_log.h"
#include "tests/kit/load_check.h"

namespace fuzz {

using Bytes = kit::Bytes;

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
using kit::callLog;
// The faults with failAllocAbove set to kAllocCap when it is not set: as startRun sets them.
KernelFaults withCap(KernelFaults faults);
// Every hostAlloc and hostFree in calls carries the filter's source tag.
void checkTags(const std::vector<KernelCall>& calls, const char* after);

// ---- the checked load ----

using LoadParams = kit::LoadParams;

// Runs fltLoad on the file at path (which holds exactly `file`) under the harness's row budget
// and block cap, checks it against the kit's load model (tests/kit/load_check.h) and the kernel's
// invariants, and returns the result.
int32_t runCheckedLoad(const std::string& path,
                       const uint8_t* file,
                       size_t size,
                       LoadParams params,
                       const KernelFaults& faults);

}  // namespace fuzz
