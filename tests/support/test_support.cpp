/*
 * Support code for the filter's tests: temporary folders and files, generated and corpus TGA
 * inputs, a fixture that checks the test kernel, and a ready-made load request. KernelTest resets
 * the kernel and takes a baseline of its ledger errors before a test, then checks for leaks
 * against it afterwards. A LoadSetup wires its own bitmap and capture into a request, and each row
 * the load delivers goes through captureRow into that capture.
 */
#include "test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace testing_support {

// ---- files ----

TempDir::TempDir() {
  // The counter separates folders made within one process; the clock and random device separate
  // processes. create_directory returns false for a name that already exists, so the loop then
  // tries a fresh one.
  static std::atomic<uint32_t> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "tga-test-" << stamp << "-" << device() << "-" << counter++;
    fs::path candidate = fs::temp_directory_path() / name.str();
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.generic_string();
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder";
}

TempDir::~TempDir() {
  std::error_code error;
  // path_ stays empty when no folder could be created. The error_code overload reports a failed
  // removal without throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, error);
}

std::string TempDir::write(const std::string& name, const Bytes& bytes) const {
  std::string path = file(name);
  writeFile(path, bytes);
  return path;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty Bytes, so callers that must tell the two apart
  // need fileExists.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes noiseTga(uint16_t width, uint16_t height, unsigned seed) {
  HeaderFields h;
  h.width = width;
  h.height = height;
  h.pixelDepth = 32;
  h.imageDescriptor = 8;
  // Starting from size_t keeps the product out of int, which 65535 x 65535 x 4 would overflow. A 3
  // x 2 picture takes 24 bytes.
  Bytes pixels(size_t{width} * height * 4);
  std::mt19937 random(seed);
  for (uint8_t& b : pixels)
    b = static_cast<uint8_t>(random());
  return tgaFile(h, {}, pixels);
}

bool fileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string corpusDir() {
  if (const char* env = getenv("TGA_CORPUS_DIR")) {
    if (*env && fs::is_directory(env)) return env;
  }
#if defined(TGA_DEFAULT_CORPUS_DIR)
  if (fs::is_directory(TGA_DEFAULT_CORPUS_DIR)) return TGA_DEFAULT_CORPUS_DIR;
#endif
  // An empty result means no corpus folder was found; listFiles turns it into an empty list.
  return "";
}

std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code error;
  if (dir.empty() || !fs::is_directory(dir, error)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().generic_string();
    // The size test comes first because the subtraction below would wrap for a path shorter than
    // the suffix.
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(path);
  }
  // Directory iteration has no specified order; sorting makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- kernel ----

void KernelTest::SetUp() {
  kernelReset();
  kernelSetLogging(1);
  ledgerErrorsAtStart_ = kernelLedgerErrors();
}

void KernelTest::expectKernelClean() {
  EXPECT_EQ(kernelLiveBlocks(), 0u) << [] {
    // The first call yields the length, the second fills the text. The lambda runs only when the
    // expectation fails.
    std::string text(kernelDescribeLiveBlocks(nullptr, 0), '\0');
    kernelDescribeLiveBlocks(text.data(), static_cast<uint32_t>(text.size()));
    return "live blocks:\n" + text;
  }();
  EXPECT_EQ(kernelOpenFiles(), 0u) << "a file is still open";
  EXPECT_EQ(kernelLedgerErrors(), ledgerErrorsAtStart_) << kernelLastLedgerError();
}

void KernelTest::TearDown() {
  // This must precede the reset, to see the state the test left behind.
  expectKernelClean();
  kernelSetLogging(0);
  kernelReset();
}

void clearCallLog() {
  kernelClearLog();
}

std::vector<std::string> describedCallLog() {
  return describeCalls(callLog());
}

std::vector<KernelCall> callsOf(KernelService service) {
  return kit::callsOf(callLog(), service);
}

// ---- load ----

namespace {

// The row callback of a LoadSetup's request.
int32_t FLT_CALL captureRow(void* userData,
                            BitmapDesc* /*bitmap*/,
                            uint8_t* row,
                            int32_t rowFlags,
                            int32_t rowsDelivered,
                            int32_t /*rowCount*/,
                            void* /*callbackParam*/) {
  auto* capture = static_cast<LoadCapture*>(userData);
  capture->rows.emplace_back(row, row + capture->rowBytes);
  capture->flags.push_back(rowFlags);
  capture->delivered.push_back(rowsDelivered);
  // The row is already copied, so changes onRow makes to it do not reach capture->rows.
  if (capture->onRow) capture->onRow(row);
  // The index is zero-based and the stopping row is kept: stopAtRow 2 stops with three rows
  // captured. A negative value never matches.
  if (static_cast<int32_t>(capture->rows.size()) - 1 == capture->stopAtRow)
    return capture->stopResult;
  return 1;
}

}  // namespace

LoadSetup::LoadSetup(const std::string& filePath,
                     size_t rowBytes,
                     int32_t bitmapDepth,
                     int32_t bitmapWidth,
                     int32_t readBufferSize)
    : path(filePath) {
  // The request points at this object's members, so the object must stay alive and in place while
  // the request is used.
  capture.rowBytes = rowBytes;
  bitmap.bitsPerPixel = bitmapDepth;
  bitmap.width = bitmapWidth;
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = captureRow;
  request.userData = &capture;
  request.readBufferSize = readBufferSize;
  request.firstRow = 0;
  request.rowCount = 0x7FFFFFFF;
}

}  // namespace testing_support
