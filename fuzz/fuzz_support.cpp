/*
 * Prepares and judges fuzz runs against a fault-injecting kernel, aborting the process on the
 * first broken invariant. Params cuts an input into payload and trailing parameters, while the
 * scratch helpers give each process its own files. A run begins by fixing the ledger baseline, and
 * checkKernelClean later compares against it, so startRun or runCheckedLoad has to come before the
 * work being judged.
 */
#include "fuzz_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace fuzz {

namespace {

int32_t g_lastReport = 0;

// The static samples the counter on the first call and keeps it, so callers that discard the
// result do so to fix the baseline early. Were checkKernelClean the first caller, errors of that
// run would count as old ones.
uint32_t ledgerBaseline() {
  static const uint32_t baseline = kernelLedgerErrors();
  return baseline;
}

// Map nodes don't move on insertion, which keeps the references returned by scratchPath valid as
// more names are added.
std::map<std::string, std::string>& scratchFiles() {
  static std::map<std::string, std::string> files;
  return files;
}

void removeScratchFiles() {
  for (const auto& entry : scratchFiles())
    removeFile(entry.second);
}

}  // namespace

// Zero means unset; a nonzero limit is kept even when it exceeds kAllocCap.
KernelFaults withCap(KernelFaults faults) {
  if (faults.failAllocAbove == 0) faults.failAllocAbove = kAllocCap;
  return faults;
}

void failAt(const char* file, int line, const char* condition, const char* format, ...) {
  fprintf(stderr, "\n%s:%d: check failed: %s\n  ", file, line, condition);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n");
  fflush(stderr);
  abort();
}

void report(int32_t result) {
  g_lastReport = result;
}

int32_t lastReport() {
  return g_lastReport;
}

Params::Params(const uint8_t* data, size_t size, size_t count) : bytes_(count, 0) {
  if (size >= count) {
    payload_ = data;
    payloadSize_ = size - count;
    // With size 20 and count 16, the payload is bytes 0 to 3 and the parameters are bytes 4 to 19.
    if (count) memcpy(bytes_.data(), data + payloadSize_, count);
  } else {
    payload_ = data;
    payloadSize_ = size;
  }
}

uint8_t Params::u8() {
  return next_ < bytes_.size() ? bytes_[next_++] : 0;
}

uint16_t Params::u16() {
  // The low byte is read in its own statement because the operands of | have no fixed evaluation
  // order. Bytes 0x34, 0x12 give 0x1234.
  const uint16_t low = u8();
  return static_cast<uint16_t>(low | (u8() << 8));
}

uint32_t Params::u32() {
  const uint32_t low = u16();
  return low | (static_cast<uint32_t>(u16()) << 16);
}

const std::string& scratchPath(const char* name) {
  auto& files = scratchFiles();
  auto it = files.find(name);
  if (it != files.end()) return it->second;
  // Registered once, before the first entry and after the map is constructed, so the handler runs
  // before the map is destroyed. A failed check aborts, which skips it and leaves the files.
  if (files.empty()) atexit(removeScratchFiles);
  std::error_code error;
  std::filesystem::path dir = "/dev/shm";
  if (!std::filesystem::is_directory(dir, error)) dir = std::filesystem::temp_directory_path(error);
#if defined(_WIN32)
  const long pid = _getpid();
#else
  const long pid = static_cast<long>(getpid());
#endif
  const std::string file = "tga-fuzz-" + std::to_string(pid) + "-" + name;
  return files[name] = (dir / file).generic_string();
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (size) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a late write error is visible to the check below.
  out.close();
  FUZZ_CHECK(!out.fail(), "cannot write the scratch file %s", path.c_str());
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Bytes();
  // Opening at the end makes the position the size. A failed tellg gives -1, treated as empty, so
  // callers can't tell that from an empty file.
  const std::streamoff size = in.tellg();
  Bytes bytes(static_cast<size_t>(size > 0 ? size : 0));
  in.seekg(0);
  if (!bytes.empty()) in.read(reinterpret_cast<char*>(bytes.data()), size);
  return bytes;
}

bool fileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

void removeFile(const std::string& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
}

// ---- kernel ----

void startRun(KernelFaults faults) {
  ledgerBaseline();
  faults = withCap(faults);
  kernelReset();
  kernelSetFaults(&faults);
  kernelSetLogging(1);
}

void checkKernelClean(const char* after) {
  if (kernelLiveBlocks() != 0) {
    // The first call only measures the text; the second fills it.
    std::string text(kernelDescribeLiveBlocks(nullptr, 0), '\0');
    kernelDescribeLiveBlocks(text.data(), static_cast<uint32_t>(text.size()));
    FUZZ_CHECK(false, "after %s: %u live blocks:\n%s", after, kernelLiveBlocks(), text.c_str());
  }
  FUZZ_CHECK(kernelOpenFiles() == 0, "after %s: %u files left open", after, kernelOpenFiles());
  FUZZ_CHECK(kernelLedgerErrors() == ledgerBaseline(), "after %s: ledger error: %s", after,
             kernelLastLedgerError());
}

void checkTags(const std::vector<KernelCall>& calls, const char* after) {
  static const char16_t kTag[] = u"api/filters/tga/common/tga";
  for (size_t i = 0; i < calls.size(); ++i) {
    const KernelCall& c = calls[i];
    if (c.service != KERNEL_ALLOC && c.service != KERNEL_FREE) continue;
    bool same = true;
    // The count includes the terminating zero, so a longer tag with the same prefix fails too.
    // After a mismatch, && stops further reads of c.tag.
    for (size_t j = 0; j < sizeof kTag / sizeof kTag[0]; ++j)
      same = same && c.tag[j] == kTag[j];
    FUZZ_CHECK(same, "after %s: call %zu (%s) carries another source tag", after, i,
               c.service == KERNEL_ALLOC ? "alloc" : "free");
  }
}

// ---- the checked load ----

int32_t runCheckedLoad(const std::string& path,
                       const uint8_t* file,
                       size_t size,
                       LoadParams params,
                       const KernelFaults& faults) {
  ledgerBaseline();
  params.rowBudget = kRowBudget;
  params.budgetStop = kBudgetStop;
  kit::Failures failures;
  const kit::CheckedLoad run =
      kit::checkedLoad(path, file, size, params, withCap(faults), failures);
  // Kernel state is checked before the model's findings, so a leak is the failure reported when
  // both occur.
  checkKernelClean("fltLoad");
  checkTags(run.log, "fltLoad");
  FUZZ_CHECK(failures.empty(), "the load departs from the model:\n%s", failures.text().c_str());
  return run.result;
}

}  // namespace fuzz
