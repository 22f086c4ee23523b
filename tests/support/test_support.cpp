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
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  return "";
}

std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code error;
  if (dir.empty() || !fs::is_directory(dir, error)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().generic_string();
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- TGA bytes ----

Bytes headerBytes(const HeaderFields& f) {
  return Bytes{f.idLength,
               f.colorMapType,
               f.imageType,
               static_cast<uint8_t>(f.firstEntryIndex),
               static_cast<uint8_t>(f.firstEntryIndex >> 8),
               static_cast<uint8_t>(f.colorMapLength),
               static_cast<uint8_t>(f.colorMapLength >> 8),
               f.colorMapEntrySize,
               0,
               0,
               0,
               0,
               static_cast<uint8_t>(f.width),
               static_cast<uint8_t>(f.width >> 8),
               static_cast<uint8_t>(f.height),
               static_cast<uint8_t>(f.height >> 8),
               f.pixelDepth,
               f.imageDescriptor};
}

Bytes tgaFile(const HeaderFields& fields, const Bytes& colorMap, const Bytes& pixels) {
  return concat({headerBytes(fields), Bytes(fields.idLength, 'I'), colorMap, pixels});
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes repeat(const Bytes& unit, size_t times) {
  Bytes out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i)
    out.insert(out.end(), unit.begin(), unit.end());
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
    std::string text(kernelDescribeLiveBlocks(nullptr, 0), '\0');
    kernelDescribeLiveBlocks(text.data(), static_cast<uint32_t>(text.size()));
    return "live blocks:\n" + text;
  }();
  EXPECT_EQ(kernelOpenFiles(), 0u) << "a file is still open";
  EXPECT_EQ(kernelLedgerErrors(), ledgerErrorsAtStart_) << kernelLastLedgerError();
}

void KernelTest::TearDown() {
  expectKernelClean();
  kernelSetLogging(0);
  kernelReset();
}

std::vector<KernelCall> callLog() {
  std::vector<KernelCall> calls(kernelCallCount());
  for (uint32_t i = 0; i < calls.size(); ++i)
    kernelCallAt(i, &calls[i]);
  return calls;
}

void clearCallLog() {
  kernelClearLog();
}

std::vector<std::string> describeCalls(const std::vector<KernelCall>& calls) {
  std::vector<std::string> out;
  char text[128];
  for (const KernelCall& c : calls) {
    switch (c.service) {
      case KERNEL_FILE_OPEN:
        snprintf(text, sizeof text, "open %lld 0x%llx", static_cast<long long>(c.args[0]),
                 static_cast<unsigned long long>(c.args[1]));
        break;
      case KERNEL_FILE_CLOSE:
        snprintf(text, sizeof text, "close");
        break;
      case KERNEL_FILE_READ:
        snprintf(text, sizeof text, "read %lld", static_cast<long long>(c.args[0]));
        break;
      case KERNEL_FILE_WRITE:
        snprintf(text, sizeof text, "write %lld", static_cast<long long>(c.args[0]));
        break;
      case KERNEL_FILE_SEEK:
        snprintf(text, sizeof text, "seek %lld %lld %lld", static_cast<long long>(c.args[0]),
                 static_cast<long long>(c.args[1]), static_cast<long long>(c.args[2]));
        break;
      case KERNEL_ALLOC:
        snprintf(text, sizeof text, "alloc %lld %lld", static_cast<long long>(c.args[0]),
                 static_cast<long long>(c.args[1]));
        break;
      case KERNEL_FREE:
        snprintf(text, sizeof text, "free");
        break;
      case KERNEL_SET_PALETTE:
        snprintf(text, sizeof text, "palette %lld", static_cast<long long>(c.args[0]));
        break;
      case KERNEL_REGISTER_MODULE:
        snprintf(text, sizeof text, "register");
        break;
      default:
        snprintf(text, sizeof text, "?%d", static_cast<int>(c.service));
        break;
    }
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> describedCallLog() {
  return describeCalls(callLog());
}

std::vector<KernelCall> callsOf(KernelService service) {
  std::vector<KernelCall> out;
  for (const KernelCall& c : callLog())
    if (c.service == service) out.push_back(c);
  return out;
}

// ---- load ----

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
  if (capture->onRow) capture->onRow(row);
  if (static_cast<int32_t>(capture->rows.size()) - 1 == capture->stopAtRow)
    return capture->stopResult;
  return 1;
}

LoadSetup::LoadSetup(const std::string& filePath,
                     size_t rowBytes,
                     int32_t bitmapDepth,
                     int32_t bitmapWidth,
                     int32_t readBufferSize)
    : path(filePath) {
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

// ---- save ----

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<const BitmapDesc*, SaveHost*>& registry() {
  static std::map<const BitmapDesc*, SaveHost*> hosts;
  return hosts;
}
SaveHost* hostOfBitmap(const BitmapDesc* bitmap) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(bitmap);
  return it == registry().end() ? nullptr : it->second;
}

int32_t FLT_CALL prepareHost(BitmapDesc* bitmap,
                             BitmapDesc** convertedBitmap,
                             int32_t bitsPerPixel,
                             uint32_t* flags,
                             uint8_t** rowBuffer,
                             int32_t rowsPerFetch,
                             void* userData,
                             void* /*userData2*/,
                             uint8_t** colorTable) {
  auto* host = static_cast<SaveHost*>(userData);
  host->events.push_back({"prepare", -1, *flags, kernelCallCount()});
  host->preparedDepth = bitsPerPixel;
  host->preparedFlagsIn = *flags;
  host->preparedConstant = rowsPerFetch;
  EXPECT_EQ(bitmap, &host->source);
  if (host->setFlags) *flags |= host->flagsFromPrepare;
  if (!host->leaveConvertedNull) *convertedBitmap = &host->converted;
  if (!host->leaveRowBufferNull) *rowBuffer = host->rowBuffer.data();
  if (!host->leaveColorTableNull) *colorTable = host->colorTable.data();
  return host->prepareResult;
}

int32_t FLT_CALL fetchHost(BitmapDesc* bitmap,
                           BitmapDesc* convertedBitmap,
                           uint8_t* rowBuffer,
                           int32_t rowIndex,
                           int32_t rowsPerFetch,
                           uint32_t flags,
                           void* userData,
                           void* /*userData2*/,
                           uint8_t* /*colorTable*/) {
  auto* host = static_cast<SaveHost*>(userData);
  const int32_t call = static_cast<int32_t>(
      std::count_if(host->events.begin(), host->events.end(),
                    [](const SaveHost::Event& e) { return e.what == "fetch"; }));
  host->events.push_back({"fetch", rowIndex, flags, kernelCallCount()});
  EXPECT_EQ(bitmap, &host->source);
  EXPECT_EQ(convertedBitmap, &host->converted);
  EXPECT_EQ(rowsPerFetch, 1);
  if (call == host->fetchFailAt) return host->fetchResult;
  if (rowIndex >= 0 && static_cast<size_t>(rowIndex) < host->rows.size()) {
    const Bytes& row = host->rows[static_cast<size_t>(rowIndex)];
    std::copy(row.begin(), row.end(), rowBuffer);
  }
  return 1;
}

int32_t FLT_CALL releaseHost(BitmapDesc* bitmap,
                             BitmapDesc** /*convertedBitmap*/,
                             uint32_t* flags,
                             uint8_t** /*rowBuffer*/,
                             uint8_t** /*colorTable*/) {
  // The release callback gets no user data: the host is found through its source bitmap.
  SaveHost* host = hostOfBitmap(bitmap);
  if (!host) {
    ADD_FAILURE() << "release called with an unknown bitmap";
    return 0;
  }
  host->events.push_back({"release", -1, flags ? *flags : 0, kernelCallCount()});
  ++host->releaseCalls;
  return 1;
}

}  // namespace

SaveHost::SaveHost(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t viewPerspective) {
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[&source] = this;
  }
  source.width = width;
  source.height = height;
  source.bitsPerPixel = bitsPerPixel;
  source.viewPerspective = viewPerspective;
  converted = source;
  const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bitsPerPixel) / 8;
  rowBuffer.assign(rowBytes + 64, 0xEE);
  colorTable.assign(8 + 256 * 4, 0);
  for (int i = 0; i < 256; ++i) {
    colorTable[8 + 4 * i] = static_cast<uint8_t>(i);
    colorTable[8 + 4 * i + 1] = static_cast<uint8_t>(255 - i);
    colorTable[8 + 4 * i + 2] = static_cast<uint8_t>(i ^ 0x55);
    colorTable[8 + 4 * i + 3] = 0x99;
  }
}

SaveHost::~SaveHost() {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(&source);
}

void SaveHost::setRows(const std::vector<Bytes>& storageOrderRows) {
  rows = storageOrderRows;
  size_t longest = 0;
  for (const Bytes& row : rows)
    longest = std::max(longest, row.size());
  if (rowBuffer.size() < longest + 64) rowBuffer.resize(longest + 64, 0xEE);
}

FltSaveRequest SaveHost::request(const std::string& path, int32_t bitsPerPixel, int32_t format) {
  FltSaveRequest r{};
  fileName = path;
  r.fileName = fileName.c_str();
  r.bitmap = &source;
  r.bitsPerPixel = bitsPerPixel;
  r.format = format;
  r.userData = this;
  r.userData2 = nullptr;
  r.prepareCallback = prepareHost;
  r.fetchRowCallback = fetchHost;
  r.releaseCallback = releaseHost;
  return r;
}

// ---- independent decoding ----

std::vector<Bytes> decodeRlePackets(const uint8_t* data,
                                    size_t size,
                                    uint32_t width,
                                    uint32_t rows,
                                    uint32_t pixelSize,
                                    bool* ok,
                                    size_t* consumed) {
  std::vector<Bytes> out;
  size_t at = 0;
  uint32_t left = 0;
  bool run = false;
  Bytes pixel(pixelSize);
  *ok = true;
  for (uint32_t r = 0; r < rows && *ok; ++r) {
    Bytes row;
    row.reserve(static_cast<size_t>(width) * pixelSize);
    for (uint32_t x = 0; x < width; ++x) {
      if (left == 0) {
        if (at >= size) {
          *ok = false;
          break;
        }
        const uint8_t h = data[at++];
        run = (h & 0x80) != 0;
        left = (h & 0x7Fu) + 1;
        if (run) {
          if (at + pixelSize > size) {
            *ok = false;
            break;
          }
          pixel.assign(data + at, data + at + pixelSize);
          at += pixelSize;
        }
      }
      if (run) {
        row.insert(row.end(), pixel.begin(), pixel.end());
      } else {
        if (at + pixelSize > size) {
          *ok = false;
          break;
        }
        row.insert(row.end(), data + at, data + at + pixelSize);
        at += pixelSize;
      }
      --left;
    }
    if (*ok) out.push_back(std::move(row));
  }
  if (consumed) *consumed = at;
  return out;
}

DecodedTga decodeTgaBytes(const Bytes& file) {
  DecodedTga d;
  if (file.size() < 18) return d;
  const uint8_t* b = file.data();
  d.header.idLength = b[0];
  d.header.colorMapType = b[1];
  d.header.imageType = b[2];
  d.header.firstEntryIndex = static_cast<uint16_t>(b[3] | b[4] << 8);
  d.header.colorMapLength = static_cast<uint16_t>(b[5] | b[6] << 8);
  d.header.colorMapEntrySize = b[7];
  d.header.width = static_cast<uint16_t>(b[12] | b[13] << 8);
  d.header.height = static_cast<uint16_t>(b[14] | b[15] << 8);
  d.header.pixelDepth = b[16];
  d.header.imageDescriptor = b[17];
  size_t at = 18 + d.header.idLength;
  if (d.header.colorMapType == 1) {
    const size_t mapBytes =
        static_cast<size_t>(d.header.colorMapLength) * ((d.header.colorMapEntrySize + 7u) / 8u);
    if (at + mapBytes > file.size()) return d;
    d.colorMap.assign(b + at, b + at + mapBytes);
    at += mapBytes;
  }
  const uint32_t pixelSize = (d.header.pixelDepth + 7u) / 8u;
  const size_t rowBytes = static_cast<size_t>(d.header.width) * pixelSize;
  if (d.header.imageType > 8) {
    bool ok = false;
    d.rows =
        decodeRlePackets(b + at, file.size() - at, d.header.width, d.header.height, pixelSize, &ok);
    d.ok = ok;
  } else {
    for (uint32_t r = 0; r < d.header.height; ++r) {
      if (at + rowBytes > file.size()) return d;
      d.rows.emplace_back(b + at, b + at + rowBytes);
      at += rowBytes;
    }
    d.ok = true;
  }
  return d;
}

}  // namespace testing_support
