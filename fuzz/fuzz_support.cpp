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

uint16_t le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

KernelFaults withCap(KernelFaults faults) {
  if (faults.failAllocAbove == 0) faults.failAllocAbove = kAllocCap;
  return faults;
}

uint32_t ledgerBaseline() {
  static const uint32_t baseline = kernelLedgerErrors();
  return baseline;
}

std::map<std::string, std::string>& scratchFiles() {
  static std::map<std::string, std::string> files;
  return files;
}

void removeScratchFiles() {
  for (const auto& entry : scratchFiles())
    removeFile(entry.second);
}

}  // namespace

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
  out.close();
  FUZZ_CHECK(!out.fail(), "cannot write the scratch file %s", path.c_str());
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Bytes();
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
    std::string text(kernelDescribeLiveBlocks(nullptr, 0), '\0');
    kernelDescribeLiveBlocks(text.data(), static_cast<uint32_t>(text.size()));
    FUZZ_CHECK(false, "after %s: %u live blocks:\n%s", after, kernelLiveBlocks(), text.c_str());
  }
  FUZZ_CHECK(kernelOpenFiles() == 0, "after %s: %u files left open", after, kernelOpenFiles());
  FUZZ_CHECK(kernelLedgerErrors() == ledgerBaseline(), "after %s: ledger error: %s", after,
             kernelLastLedgerError());
}

std::vector<KernelCall> callLog() {
  std::vector<KernelCall> calls(kernelCallCount());
  for (uint32_t i = 0; i < calls.size(); ++i)
    kernelCallAt(i, &calls[i]);
  return calls;
}

void checkTags(const std::vector<KernelCall>& calls, const char* after) {
  static const char16_t kTag[] = u"api/filters/tga/common/tga";
  for (size_t i = 0; i < calls.size(); ++i) {
    const KernelCall& c = calls[i];
    if (c.service != KERNEL_ALLOC && c.service != KERNEL_FREE) continue;
    bool same = true;
    for (size_t j = 0; j < sizeof kTag / sizeof kTag[0]; ++j)
      same = same && c.tag[j] == kTag[j];
    FUZZ_CHECK(same, "after %s: call %zu (%s) carries another source tag", after, i,
               c.service == KERNEL_ALLOC ? "alloc" : "free");
  }
}

bool allocRefused(const KernelFaults& faultsIn, uint32_t k, uint64_t bytes) {
  const KernelFaults faults = withCap(faultsIn);
  bool nth = false;
  if (faults.failAllocNth != 0 && k >= faults.failAllocNth) {
    const uint32_t count = faults.failAllocCount == 0 ? 1 : faults.failAllocCount;
    nth = count == ~0u || k - faults.failAllocNth < count;
  }
  return nth || bytes > faults.failAllocAbove || bytes > 0xFFFFFFFFull;
}

bool readFaultsActive(const KernelFaults& faults) {
  return faults.failReadNth != 0 || faults.endReadsFrom != 0 || faults.readPieceMax != 0;
}

// ---- reference codec ----

Bytes decodeRleZeroFill(const uint8_t* data, size_t size, uint64_t pixels, uint32_t pixelSize) {
  const size_t wanted = static_cast<size_t>(pixels * pixelSize);
  Bytes out(wanted, 0);
  size_t filled = 0;
  size_t at = 0;
  while (filled < wanted && at < size) {
    const uint8_t header = data[at++];
    const size_t count = (header & 0x7Fu) + 1u;
    if (header & 0x80) {
      if (size - at < pixelSize) break;
      // The first copy, then doubling what is there.
      const size_t bytes = std::min(count * pixelSize, wanted - filled);
      uint8_t* run = out.data() + filled;
      size_t done = std::min<size_t>(pixelSize, bytes);
      memcpy(run, data + at, done);
      while (done < bytes) {
        const size_t more = std::min(done, bytes - done);
        memcpy(run + done, run, more);
        done += more;
      }
      filled += bytes;
      at += pixelSize;
    } else {
      size_t bytes = std::min(count * pixelSize, size - at);
      bytes = std::min(bytes, wanted - filled);
      memcpy(out.data() + filled, data + at, bytes);
      filled += bytes;
      at += bytes;
    }
  }
  return out;
}

Bytes encodeRleRowReference(const uint8_t* row, uint32_t rowByteCount, uint32_t pixelSize) {
  Bytes out;
  const uint32_t n = rowByteCount / pixelSize;
  auto pixel = [&](uint32_t i) { return row + static_cast<size_t>(i) * pixelSize; };
  // Appends a header byte and `bytes` bytes (resize and copy: GCC 12's -Warray-bounds misreads
  // a push_back followed by a range insert).
  auto append = [&out](uint8_t header, const uint8_t* bytes, size_t count) {
    const size_t at = out.size();
    out.resize(at + 1 + count);
    out[at] = header;
    memcpy(out.data() + at + 1, bytes, count);
  };
  auto writeRaw = [&](const uint8_t* pixels, uint32_t count) {
    while (count > 0) {
      const uint32_t take = std::min<uint32_t>(count, 128);
      append(static_cast<uint8_t>(take - 1), pixels, static_cast<size_t>(take) * pixelSize);
      pixels += static_cast<size_t>(take) * pixelSize;
      count -= take;
    }
  };
  auto writeRun = [&](const uint8_t* value, uint32_t count) {
    while (count > 0) {
      const uint32_t take = std::min<uint32_t>(count, 128);
      append(static_cast<uint8_t>(0x80 | (take - 1)), value, pixelSize);
      count -= take;
    }
  };
  if (n == 0) return out;
  if (n == 1) {
    writeRaw(pixel(0), 1);
    return out;
  }
  Bytes raw;  // the pending raw stretch
  const uint8_t* previous = pixel(0);
  uint32_t repeat = 0;
  for (uint32_t i = 1; i < n; ++i) {
    const uint8_t* current = pixel(i);
    const bool last = i == n - 1;
    if (memcmp(current, previous, pixelSize) == 0) {
      ++repeat;
      if (last) {
        writeRaw(raw.data(), static_cast<uint32_t>(raw.size() / pixelSize));
        writeRun(previous, repeat + 1);
      }
    } else if (repeat == 0) {
      raw.insert(raw.end(), previous, previous + pixelSize);
      if (last) {
        writeRaw(raw.data(), static_cast<uint32_t>(raw.size() / pixelSize));
        writeRaw(current, 1);
      }
      previous = current;
    } else {
      writeRaw(raw.data(), static_cast<uint32_t>(raw.size() / pixelSize));
      writeRun(previous, repeat + 1);
      raw.clear();
      repeat = 0;
      if (last) writeRaw(current, 1);
      previous = current;
    }
  }
  return out;
}

// ---- load model ----

LoadModel modelLoad(const uint8_t* file,
                    size_t size,
                    const LoadParams& params,
                    const KernelFaults& faults,
                    bool openFails) {
  LoadModel m;
  auto stop = [&m](LoadStop where, int32_t result) {
    m.stop = where;
    m.result = result;
    return m;
  };
  switch (params.bitmapDepth) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return stop(LoadStop::Depth, FLT_ERROR_BITS_PER_PIXEL);
  }
  if (params.nullFileName) return stop(LoadStop::NullName, FLT_ERROR_NULL_FILE_NAME);
  if (openFails) return stop(LoadStop::Open, FLT_ERROR_FILE_OPEN);
  if (size < 18) return stop(LoadStop::Header, FLT_ERROR_FILE_READ);

  const uint32_t idLength = file[0];
  uint32_t mapType = file[1];
  const uint32_t type = file[2];
  const uint32_t mapLength = le16(file + 5);
  const uint32_t entrySize = file[7];
  const uint32_t width = le16(file + 12);
  const uint32_t height = le16(file + 14);
  const uint32_t depth = file[16];
  const uint32_t descriptor = file[17];

  if (mapType > 1) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
  const bool mapped = type == 1 || type == 9;
  const bool trueColor = type == 2 || type == 10;
  const bool grey = type == 3 || type == 11;
  if (!mapped && !trueColor && !grey) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
  if (mapped) {
    if (depth != 8) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
    if (mapType == 0) {
      if (mapLength == 0) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
      mapType = 1;
    }
  }
  m.runLength = type > 8;
  if (m.runLength && (depth == 0 || depth > 32))
    return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
  if (size < 18 + idLength) return stop(LoadStop::ImageId, FLT_ERROR_FILE_READ);

  const uint64_t mapBytes = static_cast<uint64_t>(mapLength) * ((entrySize + 7) / 8);
  if (mapType == 1 && mapLength > 0 && depth <= 8) {
    if (mapBytes > 1024 || mapLength > 256)
      return stop(LoadStop::ColorMap, FLT_ERROR_INVALID_FORMAT);
    if (size < 18 + idLength + mapBytes) return stop(LoadStop::ColorMap, FLT_ERROR_INVALID_FORMAT);
  }
  int32_t colors = static_cast<int32_t>(mapLength);
  if (mapType == 1 && mapLength == 0) colors = 0;
  if (grey || (trueColor && depth <= 8)) colors = 256;
  m.colorsUsed = std::min(colors, 256);
  m.paletteCount = m.colorsUsed > 0 && depth <= 8 ? m.colorsUsed : -1;
  m.colorOrder = mapType == 1 && mapLength > 0 && depth <= 8 ? 0 : 1;
  m.viewPerspective = ((descriptor >> 4) & 3) == 2 ? VIEW_TOP_FIRST : VIEW_BOTTOM_FIRST;
  m.bytesPerPixel = (depth + 7) / 8;
  m.width = width;
  m.fileRowBytes = width * m.bytesPerPixel;
  m.pixelStart = 18 + idLength + (mapType == 1 ? mapBytes : 0);

  const uint64_t bufferDepth = std::max<uint64_t>(depth, static_cast<uint64_t>(params.bitmapDepth));
  const int64_t bufferWidth = std::max<int64_t>(params.bitmapWidth, width);
  const uint64_t rowBufferBytes = (bufferDepth + 7) / 8 * static_cast<uint64_t>(bufferWidth + 4);
  uint32_t allocs = 0;
  if (rowBufferBytes > 0xFFFFFFFFull) return stop(LoadStop::RowBuffer, FLT_ERROR_NO_MEMORY);
  m.allocRequests.push_back(rowBufferBytes);
  if (allocRefused(faults, ++allocs, rowBufferBytes))
    return stop(LoadStop::RowBuffer, FLT_ERROR_NO_MEMORY);

  const uint32_t asked = static_cast<uint32_t>(params.readBufferSize);
  if (m.runLength) {
    uint32_t s = std::clamp<uint32_t>(asked, 2048, 8192);
    bool granted = false;
    for (;;) {
      m.allocRequests.push_back(s);
      if (!allocRefused(faults, ++allocs, s)) {
        granted = true;
        break;
      }
      if (s < 128) break;
      s /= 2;
    }
    if (!granted) return stop(LoadStop::ReadBuffer, FLT_FAILURE);
    if (s < 128) {
      m.smallBlockGranted = true;
      return stop(LoadStop::ReadBuffer, FLT_FAILURE);
    }
    m.startRow = 0;
    m.endRow = static_cast<int32_t>(height);
  } else {
    m.allocRequests.push_back(asked);
    if (allocRefused(faults, ++allocs, asked)) return stop(LoadStop::ReadBuffer, FLT_FAILURE);
    // Only the part of the band inside the picture is delivered.
    const int64_t top = std::max<int64_t>(params.firstRow, 0);
    const int64_t bottom =
        std::min<int64_t>(static_cast<int64_t>(params.firstRow) + params.rowCount, height);
    if (params.rowCount > 0 && top < bottom) {
      m.startRow =
          static_cast<int32_t>(m.viewPerspective == VIEW_BOTTOM_FIRST ? height - bottom : top);
      m.endRow = m.startRow + static_cast<int32_t>(bottom - top);
    }
  }

  m.stop = LoadStop::Rows;
  m.result = FLT_SUCCESS;
  const uint64_t rowCost = m.fileRowBytes + 64ull;
  m.stopAt = static_cast<int32_t>(std::min<uint64_t>(kRowBudget / rowCost, 0x7FFFFFFF));
  m.stopResult = kBudgetStop;
  if (params.stopAt >= 0 && params.stopResult != 1 && params.stopAt <= m.stopAt) {
    m.stopAt = params.stopAt;
    m.stopResult = params.stopResult;
  }
  const int64_t count = m.endRow - m.startRow;
  const int64_t wanted = std::min<int64_t>(count, static_cast<int64_t>(m.stopAt) + 1);
  Bytes stream;
  if (m.runLength && wanted > 0) {
    const size_t start = static_cast<size_t>(std::min<uint64_t>(m.pixelStart, size));
    stream = decodeRleZeroFill(file + start, size - start, static_cast<uint64_t>(wanted) * width,
                               m.bytesPerPixel);
  }
  for (int64_t j = 0; j < count; ++j) {
    const size_t rowBytes = m.fileRowBytes;
    if (rowBytes == 0) {
      m.rows.emplace_back();
    } else if (m.runLength) {
      const uint8_t* from = stream.data() + static_cast<size_t>(j) * rowBytes;
      m.rows.emplace_back(from, from + rowBytes);
    } else {
      const uint64_t begin = m.pixelStart + static_cast<uint64_t>(m.startRow + j) * rowBytes;
      if (asked == 0 || begin + rowBytes > size) {
        m.result = FLT_ERROR_FILE_READ;
        break;
      }
      m.rows.emplace_back(file + begin, file + begin + rowBytes);
    }
    if (j == m.stopAt) {
      m.result = m.stopResult;
      break;
    }
  }
  return m;
}

// ---- checked load ----

namespace {

struct RowSink {
  const LoadModel* model;
  BitmapDesc* bitmap;
  void* param;
  std::vector<Bytes> rows;
  const uint8_t* rowPointer = nullptr;
};

int32_t FLT_CALL sinkRow(void* userData,
                         BitmapDesc* bitmap,
                         uint8_t* row,
                         int32_t rowFlags,
                         int32_t rowsDelivered,
                         int32_t rowCount,
                         void* callbackParam) {
  auto* sink = static_cast<RowSink*>(userData);
  const LoadModel& m = *sink->model;
  const size_t j = sink->rows.size();
  FUZZ_CHECK(bitmap == sink->bitmap && callbackParam == sink->param, "row %zu: wrong arguments", j);
  FUZZ_CHECK(rowCount == 1 && rowsDelivered == static_cast<int32_t>(j),
             "row %zu: rowCount %d, rowsDelivered %d", j, rowCount, rowsDelivered);
  FUZZ_CHECK(row != nullptr && (j == 0 || row == sink->rowPointer), "row %zu: row buffer moved", j);
  sink->rowPointer = row;
  FUZZ_CHECK(m.stop == LoadStop::Rows, "a row was delivered, but none was due");
  FUZZ_CHECK(bitmap->viewPerspective == m.viewPerspective && bitmap->colorOrder == m.colorOrder,
             "row %zu: row order %d and colour order %d, expected %d and %d", j,
             bitmap->viewPerspective, bitmap->colorOrder, m.viewPerspective, m.colorOrder);
  const int64_t fileRow = m.startRow + static_cast<int64_t>(j);
  FUZZ_CHECK(fileRow < m.endRow, "row %zu lies outside the rows due", j);
  const int32_t expectedFlags = ROW_ALWAYS | (m.runLength ? 0 : ROW_UNCOMPRESSED) |
                                (j == 0 ? ROW_FIRST : 0) | (fileRow == m.endRow - 1 ? ROW_LAST : 0);
  FUZZ_CHECK(rowFlags == expectedFlags, "row %zu: flags 0x%x, expected 0x%x", j, rowFlags,
             expectedFlags);
  sink->rows.emplace_back(row, row + m.fileRowBytes);  // reads every byte handed over
  return static_cast<int32_t>(j) == m.stopAt ? m.stopResult : 1;
}

const char* stopName(LoadStop stop) {
  switch (stop) {
    case LoadStop::Depth:
      return "depth";
    case LoadStop::NullName:
      return "file name";
    case LoadStop::Open:
      return "open";
    case LoadStop::Header:
      return "header";
    case LoadStop::Invalid:
      return "validation";
    case LoadStop::ImageId:
      return "image ID";
    case LoadStop::ColorMap:
      return "colour map";
    case LoadStop::RowBuffer:
      return "row buffer";
    case LoadStop::ReadBuffer:
      return "read buffer";
    case LoadStop::Rows:
      return "rows";
  }
  return "?";
}

// Where the first difference between a delivered and an expected row lies, for messages.
std::string rowDifference(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size())
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      char text[120];
      snprintf(text, sizeof text, "byte %zu is 0x%02x, expected 0x%02x%s", i, got[i], want[i],
               got[i] == KERNEL_POISON_BYTE ? " (the kernel's poison: a byte never written)" : "");
      return text;
    }
  }
  return "equal";
}

}  // namespace

int32_t runCheckedLoad(const std::string& path,
                       const uint8_t* file,
                       size_t size,
                       const LoadParams& params,
                       const KernelFaults& faults) {
  const bool openFails = faults.failOpenNth == 1;
  const LoadModel m = modelLoad(file, size, params, faults, openFails);
  const bool inexact = readFaultsActive(faults);

  BitmapDesc bitmap;
  memset(&bitmap, 0xC3, sizeof bitmap);
  bitmap.width = params.bitmapWidth;
  bitmap.bitsPerPixel = params.bitmapDepth;
  const BitmapDesc bitmapBefore = bitmap;
  kernelForgetBitmapPalette(&bitmap);

  RowSink sink{&m, &bitmap, nullptr, {}};
  sink.param = &sink.rows;  // any address the load must pass through unchanged
  FltLoadRequest request;
  memset(&request, 0x5C, sizeof request);
  request.fileName = params.nullFileName ? nullptr : path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = sinkRow;
  request.callbackParam = sink.param;
  request.readBufferSize = params.readBufferSize;
  request.firstRow = params.firstRow;
  request.rowCount = params.rowCount;
  request.userData = &sink;
  const FltLoadRequest requestBefore = request;

  startRun(faults);
  const int32_t result = fltLoad(&request);
  const std::vector<KernelCall> log = callLog();
  kernelSetLogging(0);
  checkKernelClean("fltLoad");
  checkTags(log, "fltLoad");
  const int32_t palette = kernelBitmapPalette(&bitmap, nullptr, 0);
  kernelForgetBitmapPalette(&bitmap);

  FUZZ_CHECK(memcmp(&request, &requestBefore, sizeof request) == 0,
             "fltLoad wrote into its request");
  const bool reachedRowOrder = bitmap.viewPerspective != bitmapBefore.viewPerspective;
  {
    BitmapDesc masked = bitmap;
    masked.colorsUsed = bitmapBefore.colorsUsed;
    masked.viewPerspective = bitmapBefore.viewPerspective;
    masked.colorOrder = bitmapBefore.colorOrder;
    FUZZ_CHECK(memcmp(&masked, &bitmapBefore, sizeof masked) == 0,
               "fltLoad wrote bitmap fields it does not own");
  }

  if (!inexact) {
    FUZZ_CHECK(result == m.result, "fltLoad gave %d, expected %d (stop at the %s step)", result,
               m.result, stopName(m.stop));
  } else {
    FUZZ_CHECK(
        result == m.result || result == FLT_ERROR_FILE_READ || result == FLT_ERROR_INVALID_FORMAT,
        "fltLoad under read faults gave %d, expected %d or a read failure", result, m.result);
  }

  // Bitmap fields: written exactly when the colour map was settled.
  const bool colorMapDone = bitmap.colorsUsed != bitmapBefore.colorsUsed;
  if (!inexact)
    FUZZ_CHECK(colorMapDone == (m.stop >= LoadStop::RowBuffer), "colorsUsed written: %d",
               colorMapDone);
  if (colorMapDone) {
    FUZZ_CHECK(bitmap.colorsUsed == m.colorsUsed, "colorsUsed %d, expected %d", bitmap.colorsUsed,
               m.colorsUsed);
    FUZZ_CHECK(palette == m.paletteCount, "palette of %d entries stored, expected %d", palette,
               m.paletteCount);
  } else {
    FUZZ_CHECK(palette == -1, "a palette was stored although colorsUsed was not written");
  }
  FUZZ_CHECK(reachedRowOrder == colorMapDone, "row order written: %d, colour map settled: %d",
             reachedRowOrder, colorMapDone);
  if (reachedRowOrder)
    FUZZ_CHECK(bitmap.viewPerspective == m.viewPerspective && bitmap.colorOrder == m.colorOrder,
               "row order %d, colour order %d", bitmap.viewPerspective, bitmap.colorOrder);

  // Host calls.
  if (m.stop <= LoadStop::NullName) {
    FUZZ_CHECK(log.empty(), "%zu host calls before a refusal that needs none", log.size());
    FUZZ_CHECK(sink.rows.empty(), "rows delivered");
    return result;
  }
  FUZZ_CHECK(!log.empty() && log[0].service == KERNEL_FILE_OPEN && log[0].args[0] == 0 &&
                 log[0].args[1] == 0x100 && log[0].pointer == path.c_str(),
             "the load does not begin with hostFileOpen(name, 0, 0x100)");
  if (log[0].result == -1) {
    FUZZ_CHECK(log.size() == 1 && result == FLT_ERROR_FILE_OPEN, "a failed open went on");
    return result;
  }
  size_t opens = 0, closes = 0, lastClose = 0, writes = 0;
  std::vector<size_t> allocAt;
  for (size_t i = 0; i < log.size(); ++i) {
    switch (log[i].service) {
      case KERNEL_FILE_OPEN:
        ++opens;
        break;
      case KERNEL_FILE_CLOSE:
        ++closes;
        lastClose = i;
        FUZZ_CHECK(log[i].handle == log[0].result, "closed another handle");
        break;
      case KERNEL_FILE_WRITE:
        ++writes;
        break;
      case KERNEL_ALLOC:
        allocAt.push_back(i);
        FUZZ_CHECK(log[i].args[1] == 1,
                   "a block asked as %lld x %lld bytes, not as a count of bytes",
                   static_cast<long long>(log[i].args[0]), static_cast<long long>(log[i].args[1]));
        break;
      default:
        break;
    }
  }
  FUZZ_CHECK(opens == 1 && closes == 1 && writes == 0, "%zu opens, %zu closes, %zu writes", opens,
             closes, writes);
  if (!allocAt.empty() || !inexact) {
    FUZZ_CHECK(allocAt.size() == m.allocRequests.size(), "%zu blocks asked for, expected %zu",
               allocAt.size(), m.allocRequests.size());
    for (size_t i = 0; i < allocAt.size(); ++i)
      FUZZ_CHECK(static_cast<uint64_t>(log[allocAt[i]].args[0]) == m.allocRequests[i],
                 "block %zu: %lld bytes asked, expected %llu", i,
                 static_cast<long long>(log[allocAt[i]].args[0]),
                 static_cast<unsigned long long>(m.allocRequests[i]));
  }
  // Release order at the end of the call.
  const size_t n = log.size();
  auto isFreeOf = [&](size_t i, size_t allocIndex) {
    return log[i].service == KERNEL_FREE &&
           reinterpret_cast<uintptr_t>(log[i].pointer) ==
               static_cast<uintptr_t>(log[allocAt[allocIndex]].result);
  };
  if (allocAt.empty() || log[allocAt[0]].result == 0) {
    FUZZ_CHECK(lastClose == n - 1, "calls after the close");
  } else if (m.stop == LoadStop::Rows) {
    FUZZ_CHECK(
        n >= 3 && isFreeOf(n - 3, allocAt.size() - 1) && isFreeOf(n - 2, 0) && lastClose == n - 1,
        "the load does not end with: free read buffer, free row buffer, close");
  } else {
    FUZZ_CHECK(m.stop == LoadStop::ReadBuffer, "a row buffer was granted, stop at %s",
               stopName(m.stop));
    FUZZ_CHECK(n >= 2 && isFreeOf(n - 1, 0) && lastClose == n - 2,
               "without a read buffer the load must end with: close, free row buffer");
    if (m.smallBlockGranted)
      FUZZ_CHECK(n >= 3 && isFreeOf(n - 3, allocAt.size() - 1),
                 "a block under 128 bytes must go back before the close");
  }

  // Rows.
  const bool rowsRan = m.stop == LoadStop::Rows && allocAt.size() == m.allocRequests.size() &&
                       log[allocAt.back()].result != 0;
  FUZZ_CHECK(rowsRan || sink.rows.empty(), "rows delivered before the read buffer was set up");
  if (!rowsRan) return result;
  const uintptr_t rowBlock = static_cast<uintptr_t>(log[allocAt[0]].result);
  FUZZ_CHECK(sink.rows.empty() || reinterpret_cast<uintptr_t>(sink.rowPointer) == rowBlock,
             "rows were not handed over in the row buffer");
  // The reads of the pixel data, after the read buffer was obtained.
  const uint32_t readSize = static_cast<uint32_t>(log[allocAt.back()].args[0]);
  uint64_t delivered = 0;
  size_t emptyReads = 0;
  int64_t previousResult = -2;
  for (size_t i = allocAt.back() + 1; i < n; ++i) {
    if (log[i].service != KERNEL_FILE_READ) continue;
    const int64_t asked = log[i].args[0];
    if (m.runLength) {
      FUZZ_CHECK(asked == readSize, "a refill asked %lld bytes, not the buffer's %u",
                 static_cast<long long>(asked), readSize);
    } else {
      const int64_t want = previousResult == -2 ? static_cast<int64_t>(readSize) : previousResult;
      FUZZ_CHECK(asked == want, "an uncompressed refill asked %lld bytes, expected %lld",
                 static_cast<long long>(asked), static_cast<long long>(want));
      FUZZ_CHECK(previousResult == -2 || previousResult > 0, "read on after the data ended");
    }
    previousResult = log[i].result;
    if (log[i].result > 0)
      delivered += static_cast<uint64_t>(log[i].result);
    else
      ++emptyReads;
  }
  if (m.runLength) {
    // Empty refills: at most one at the start of a pass and one for a byte, per row.
    FUZZ_CHECK(emptyReads <= 2 * sink.rows.size() + 2, "%zu empty reads for %zu rows", emptyReads,
               sink.rows.size());
    FUZZ_CHECK(sink.rows.size() == m.rows.size(), "%zu rows delivered, expected %zu",
               sink.rows.size(), m.rows.size());
    const size_t start = static_cast<size_t>(std::min<uint64_t>(m.pixelStart, size));
    FUZZ_CHECK(delivered <= size - start, "reads delivered more than the file holds");
    // Under read faults the rows are what the bytes that the reads delivered decode to.
    const Bytes expected = inexact ? decodeRleZeroFill(file + start, static_cast<size_t>(delivered),
                                                       sink.rows.size() * m.width, m.bytesPerPixel)
                                   : Bytes();
    for (size_t j = 0; j < sink.rows.size(); ++j) {
      const Bytes want =
          inexact ? Bytes(expected.begin() + static_cast<std::ptrdiff_t>(j * m.fileRowBytes),
                          expected.begin() + static_cast<std::ptrdiff_t>((j + 1) * m.fileRowBytes))
                  : m.rows[j];
      FUZZ_CHECK(sink.rows[j] == want, "run-length row %zu: %s", j,
                 rowDifference(sink.rows[j], want).c_str());
    }
  } else {
    FUZZ_CHECK(sink.rows.size() <= m.rows.size(), "%zu rows delivered, at most %zu due",
               sink.rows.size(), m.rows.size());
    for (size_t j = 0; j < sink.rows.size(); ++j)
      FUZZ_CHECK(sink.rows[j] == m.rows[j], "row %zu: %s", j,
                 rowDifference(sink.rows[j], m.rows[j]).c_str());
    if (!inexact || result == FLT_SUCCESS || result == m.stopResult)
      FUZZ_CHECK(sink.rows.size() == m.rows.size(), "%zu rows delivered, expected %zu",
                 sink.rows.size(), m.rows.size());
    if (result == FLT_ERROR_FILE_READ && m.fileRowBytes > 0)
      FUZZ_CHECK(sink.rows.size() == delivered / m.fileRowBytes,
                 "%zu rows delivered from %llu bytes of %u-byte rows", sink.rows.size(),
                 static_cast<unsigned long long>(delivered), m.fileRowBytes);
    if (m.startRow != 0) {
      const int64_t offset = static_cast<int64_t>(m.startRow) * m.fileRowBytes;
      bool found = false;
      for (size_t i = allocAt.back() + 1; i < n && !found; ++i)
        found = log[i].service == KERNEL_FILE_SEEK && log[i].args[2] == HOST_SEEK_CURRENT &&
                static_cast<uint32_t>(log[i].args[0]) == static_cast<uint32_t>(offset) &&
                static_cast<int32_t>(log[i].args[1]) == static_cast<int32_t>(offset >> 32);
      FUZZ_CHECK(found, "no relative seek of %lld bytes to the band",
                 static_cast<long long>(offset));
    }
  }
  return result;
}

}  // namespace fuzz
