// fltSave with a host whose converted bitmap, callback results, colour table and kernel faults
// come from the input's last 32 bytes; the rows' pixels come from the rest. The file written is
// compared byte for byte with the one the format and the host's answers call for, and a
// successful save is loaded back through fltLoad.
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "fuzz_support.h"

namespace {

constexpr size_t kParamBytes = 32;
// Bytes of rows per save, each row counted with 256 more for its host calls.
constexpr uint64_t kSaveBudget = 256u << 10;

struct SaveCase {
  int32_t bitsPerPixel = 24;
  int32_t format = FORMAT_TGA_RLE;
  uint32_t saveFlags = 0;
  int32_t srcWidth = 0;
  int32_t srcHeight = 0;
  int32_t srcView = VIEW_BOTTOM_FIRST;
  int32_t convWidth = 0;
  int32_t convHeight = 0;
  int32_t convDepth = 24;
  int32_t prepareResult = 1;
  bool changeFlags = false;
  uint32_t flagsOr = 0;
  bool nullConverted = false;
  bool nullRowBuffer = false;
  bool nullColorTable = false;
  int32_t fetchStopAt = -1;
  int32_t fetchStopResult = 1;
  uint32_t repeat = 1;
  uint8_t tableSeed = 0;
  const uint8_t* pixels = nullptr;
  size_t pixelsSize = 0;
  KernelFaults faults{};
};

bool acceptedDepth(int32_t bits) {
  return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool fits(int32_t dimension) {
  return dimension >= 0 && dimension <= 65535;
}

uint32_t rowByteCount(const SaveCase& c) {
  return static_cast<uint32_t>(c.convWidth) * static_cast<uint32_t>(c.convDepth) / 8;
}

// The host's converted row at source storage index `index`: pixels of the payload, each
// repeated c.repeat times, different rows starting at different places.
fuzz::Bytes rowContent(const SaveCase& c, int32_t index, uint32_t bytes) {
  fuzz::Bytes row(bytes, 0);
  const uint32_t pixelSize = std::max<uint32_t>(static_cast<uint32_t>(c.bitsPerPixel) / 8, 1);
  if (c.pixelsSize == 0) return row;
  for (uint32_t at = 0, x = 0; at < bytes; at += pixelSize, ++x) {
    size_t from = static_cast<size_t>((static_cast<uint64_t>(index) * 7919 + x / c.repeat) *
                                      pixelSize % c.pixelsSize);
    for (uint32_t k = 0; k < pixelSize && at + k < bytes; ++k) {
      row[at + k] = c.pixels[from];
      if (++from == c.pixelsSize) from = 0;
    }
  }
  return row;
}

struct SaveModel {
  int32_t result = FLT_SUCCESS;
  bool prepared = false;
  uint32_t flagsAfter = 0;
  bool created = false;
  fuzz::Bytes file;
  std::vector<int32_t> fetches;
  std::vector<uint64_t> allocs;
  bool encoderFailed = false;  // writeRleRow failed: its block goes back after the close
};

SaveModel modelSave(const SaveCase& c, const uint8_t* colorTable) {
  SaveModel m;
  m.flagsAfter = c.saveFlags;
  if (!acceptedDepth(c.bitsPerPixel)) {
    m.result = FLT_ERROR_BITS_PER_PIXEL;
    return m;
  }
  m.prepared = true;
  m.flagsAfter = c.saveFlags | (c.bitsPerPixel > 8 ? SAVE_FLAG_TRUE_COLOR : 0) |
                 (c.changeFlags ? c.flagsOr : 0);
  auto stop = [&m](int32_t result) {
    m.result = result;
    return m;
  };
  if (c.prepareResult < 1) return stop(c.prepareResult);
  if (c.nullConverted || c.nullRowBuffer || (c.bitsPerPixel == 8 && c.nullColorTable))
    return stop(FLT_ERROR_HOST_PREPARE);
  if (!fits(c.convWidth) || !fits(c.convHeight) || !fits(c.srcHeight))
    return stop(FLT_ERROR_IMAGE_SIZE);
  if (c.faults.failOpenNth == 1) return stop(FLT_ERROR_FILE_CREATE);
  m.created = true;

  uint32_t writes = 0;
  auto write = [&](const uint8_t* bytes, size_t count) {
    ++writes;
    size_t put = count;
    bool failed = false;
    if (c.faults.failWriteNth == writes) {
      if (c.faults.failWriteResult < 0) {
        put = 0;
        failed = true;
      } else {
        put = std::min<size_t>(count, static_cast<size_t>(c.faults.failWriteResult));
      }
    }
    m.file.insert(m.file.end(), bytes, bytes + put);
    return !failed && put == count;
  };
  const bool mapped = c.bitsPerPixel == 8;
  const uint8_t header[18] = {
      0,
      static_cast<uint8_t>(mapped ? 1 : 0),
      static_cast<uint8_t>((mapped ? 1 : 2) + (c.format == FORMAT_TGA_RLE ? 8 : 0)),
      0,
      0,
      0,
      static_cast<uint8_t>(mapped ? 1 : 0),  // 256 entries
      static_cast<uint8_t>(mapped ? 24 : 0),
      0,
      0,
      0,
      0,
      static_cast<uint8_t>(c.convWidth),
      static_cast<uint8_t>(c.convWidth >> 8),
      static_cast<uint8_t>(c.convHeight),
      static_cast<uint8_t>(c.convHeight >> 8),
      static_cast<uint8_t>(c.bitsPerPixel),
      static_cast<uint8_t>(c.bitsPerPixel == 32 ? 8 : 0)};
  if (!write(header, sizeof header)) return stop(FLT_ERROR_FILE_WRITE);
  if (mapped) {
    uint8_t map[768];
    for (int i = 0; i < 256; ++i)
      memcpy(map + 3 * i, colorTable + COLOR_TABLE_ENTRIES_OFFSET + 4 * i, 3);
    if (!write(map, sizeof map)) return stop(FLT_ERROR_FILE_WRITE);
  }

  const uint32_t rowBytes = rowByteCount(c);
  const uint32_t pixelSize = static_cast<uint32_t>(c.bitsPerPixel) / 8;
  const uint64_t bound = static_cast<uint64_t>(rowBytes / pixelSize) * (pixelSize + 1);
  const int64_t outputBlock =
      std::max<int64_t>(static_cast<int64_t>(c.srcWidth) + rowBytes, static_cast<int64_t>(bound));
  const bool bottomFirst = c.srcView == VIEW_BOTTOM_FIRST;
  uint32_t allocs = 0;
  for (int32_t j = 0; j < c.srcHeight; ++j) {
    const int32_t index = bottomFirst ? j : c.srcHeight - 1 - j;
    m.fetches.push_back(index);
    if (j == c.fetchStopAt && c.fetchStopResult != 1) return stop(c.fetchStopResult);
    const fuzz::Bytes row = rowContent(c, index, rowBytes);
    if (c.format != FORMAT_TGA_RLE) {
      if (!write(row.data(), row.size())) return stop(FLT_ERROR_FILE_WRITE);
      continue;
    }
    if (outputBlock > 0xFFFFFFFFll) return stop(FLT_ERROR_NO_MEMORY);
    const uint64_t blocks[4] = {static_cast<uint64_t>(outputBlock), pixelSize, pixelSize, rowBytes};
    for (int b = 0; b < 4; ++b) {
      m.allocs.push_back(blocks[b]);
      if (fuzz::allocRefused(c.faults, ++allocs, blocks[b])) {
        m.encoderFailed = b > 0;
        return stop(FLT_ERROR_NO_MEMORY);
      }
    }
    const fuzz::Bytes packets = fuzz::encodeRleRowReference(row.data(), rowBytes, pixelSize);
    if (!write(packets.data(), packets.size())) {
      m.encoderFailed = true;
      return stop(FLT_ERROR_FILE_WRITE);
    }
  }
  return m;
}

// ---- the host ----

struct SaveHost {
  SaveCase c;
  SaveModel model;
  BitmapDesc source;
  BitmapDesc converted;
  std::unique_ptr<uint8_t[]> rowBuffer;  // exactly rowBytes: reading past them is an overflow
  uint32_t rowBytes = 0;
  fuzz::Bytes colorTable;
  int userData2 = 0;
  int prepares = 0;
  int releases = 0;
  std::vector<int32_t> fetched;
  BitmapDesc* preparedConverted = nullptr;
  uint8_t* preparedRow = nullptr;
  uint8_t* preparedTable = nullptr;
};

SaveHost* g_host = nullptr;  // the release callback gets no user data

int32_t FLT_CALL prepare(BitmapDesc* bitmap,
                         BitmapDesc** convertedBitmap,
                         int32_t bitsPerPixel,
                         uint32_t* flags,
                         uint8_t** rowBuffer,
                         int32_t rowsPerFetch,
                         void* userData,
                         void* userData2,
                         uint8_t** colorTable) {
  SaveHost& h = *static_cast<SaveHost*>(userData);
  ++h.prepares;
  FUZZ_CHECK(bitmap == &h.source && userData2 == &h.userData2 && rowsPerFetch == 1 &&
                 bitsPerPixel == h.c.bitsPerPixel,
             "prepare got wrong arguments");
  FUZZ_CHECK(*convertedBitmap == nullptr && *rowBuffer == nullptr && *colorTable == nullptr,
             "prepare's out-values were not cleared");
  const uint32_t expectedFlags = h.c.saveFlags | (h.c.bitsPerPixel > 8 ? SAVE_FLAG_TRUE_COLOR : 0);
  FUZZ_CHECK(*flags == expectedFlags, "prepare got flags 0x%x, expected 0x%x", *flags,
             expectedFlags);
  FUZZ_CHECK(kernelOpenFiles() == 0 && kernelLiveBlocks() == 0,
             "the filter holds a file or a block before prepare");
  if (h.c.changeFlags) *flags |= h.c.flagsOr;
  if (!h.c.nullConverted) *convertedBitmap = h.preparedConverted = &h.converted;
  if (!h.c.nullRowBuffer) *rowBuffer = h.preparedRow = h.rowBuffer.get();
  if (!h.c.nullColorTable) *colorTable = h.preparedTable = h.colorTable.data();
  return h.c.prepareResult;
}

int32_t FLT_CALL fetch(BitmapDesc* bitmap,
                       BitmapDesc* convertedBitmap,
                       uint8_t* rowBuffer,
                       int32_t rowIndex,
                       int32_t rowsPerFetch,
                       uint32_t flags,
                       void* userData,
                       void* userData2,
                       uint8_t* colorTable) {
  SaveHost& h = *static_cast<SaveHost*>(userData);
  const size_t j = h.fetched.size();
  h.fetched.push_back(rowIndex);
  FUZZ_CHECK(bitmap == &h.source && convertedBitmap == h.preparedConverted &&
                 rowBuffer == h.preparedRow && colorTable == h.preparedTable &&
                 userData2 == &h.userData2 && rowsPerFetch == 1,
             "fetch %zu got wrong arguments", j);
  FUZZ_CHECK(flags == h.model.flagsAfter, "fetch %zu got flags 0x%x, expected 0x%x", j, flags,
             h.model.flagsAfter);
  FUZZ_CHECK(j < h.model.fetches.size() && rowIndex == h.model.fetches[j],
             "fetch %zu asks for row %d", j, rowIndex);
  FUZZ_CHECK(kernelOpenFiles() == 1, "fetch %zu while the file is not open", j);
  if (static_cast<int32_t>(j) == h.c.fetchStopAt && h.c.fetchStopResult != 1)
    return h.c.fetchStopResult;
  const fuzz::Bytes row = rowContent(h.c, rowIndex, h.rowBytes);
  std::copy(row.begin(), row.end(), rowBuffer);
  return 1;
}

int32_t FLT_CALL release(BitmapDesc* bitmap,
                         BitmapDesc** convertedBitmap,
                         uint32_t* flags,
                         uint8_t** rowBuffer,
                         uint8_t** colorTable) {
  SaveHost& h = *g_host;
  ++h.releases;
  FUZZ_CHECK(bitmap == &h.source, "release got another bitmap");
  FUZZ_CHECK(convertedBitmap && *convertedBitmap == h.preparedConverted && rowBuffer &&
                 *rowBuffer == h.preparedRow && colorTable && *colorTable == h.preparedTable,
             "release did not get prepare's out-values");
  FUZZ_CHECK(flags && *flags == h.model.flagsAfter, "release got flags 0x%x, expected 0x%x",
             flags ? *flags : 0, h.model.flagsAfter);
  FUZZ_CHECK(kernelOpenFiles() == 0 && kernelLiveBlocks() == 0,
             "release came while the filter still held its file or a block");
  return 1;
}

SaveCase decodeCase(fuzz::Params& p) {
  static const int32_t refusedDepths[] = {0, 1, 4, 15, 33, -8};
  static const int32_t stopResults[] = {0, 2, -1000, INT_MIN, INT_MAX, 1, -3, 7};
  static const int32_t prepareResults[] = {1, 1, 1, 2, INT_MAX, 0, -3, INT_MIN};
  static const int32_t otherDepths[] = {8, 16, 24, 32, 12, 0, 40, 1};
  static const int32_t bigDimensions[] = {65536, -1, INT_MAX, 70000, INT_MIN, 65535};
  SaveCase c;
  static const int32_t acceptedDepths[] = {24, 32, 16, 8};
  static const int32_t formats[] = {FORMAT_TGA_RLE, 0, FORMAT_TGA, FORMAT_TGA_RLE};
  const uint8_t depth = p.u8() % 16u;
  c.bitsPerPixel = depth < 10 ? acceptedDepths[depth % 4] : refusedDepths[depth - 10];
  c.format = formats[p.u8() % 4u];
  c.saveFlags = p.u32();
  const uint16_t widthValue = p.u16();
  const uint8_t dimensions = p.u8() % 8u;
  const uint8_t heightValue = p.u8();
  switch (dimensions) {
    case 5:
      c.srcWidth = widthValue;
      c.srcHeight = heightValue % 8;
      break;
    case 6:
      c.srcWidth = widthValue % 300;
      c.srcHeight = heightValue % 40;
      if (heightValue & 1)
        c.srcWidth = bigDimensions[heightValue / 2 % 6];
      else
        c.srcHeight = bigDimensions[heightValue / 2 % 6];
      break;
    case 7:
      c.srcWidth = widthValue % 4;
      c.srcHeight = heightValue;
      break;
    default:
      c.srcWidth = widthValue % 300;
      c.srcHeight = heightValue % 40;
      break;
  }
  const uint8_t view = p.u8() % 4u;
  c.srcView = view == 0 ? VIEW_BOTTOM_FIRST : view == 1 ? VIEW_TOP_FIRST : view == 2 ? 0 : 7;
  c.convWidth = c.srcWidth;
  c.convHeight = c.srcHeight;
  c.convDepth = acceptedDepth(c.bitsPerPixel) ? c.bitsPerPixel : 24;
  const uint8_t convMode = p.u8() % 8u;
  const uint8_t convDelta = p.u8();
  auto shifted = [](int32_t value, int32_t by) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(static_cast<int64_t>(value) + by, INT_MIN, INT_MAX));
  };
  if (convMode == 5) c.convWidth = shifted(c.srcWidth, convDelta % 64 - 32);
  if (convMode == 6) c.convDepth = otherDepths[convDelta % 8];
  if (convMode == 7) c.convHeight = shifted(c.srcHeight, convDelta % 16 - 8);
  c.prepareResult = prepareResults[p.u8() % 8u];
  const uint8_t nulls = p.u8();
  if (nulls >= 0xF0) {
    c.nullConverted = nulls & 1;
    c.nullRowBuffer = nulls & 2;
    c.nullColorTable = nulls & 4;
  } else if (nulls >= 0xC0 && c.bitsPerPixel > 8) {
    c.nullColorTable = true;  // true-colour saves need no colour table
  }
  c.flagsOr = p.u32();
  c.changeFlags = p.u8() & 1;
  const uint8_t stop = p.u8();
  const uint8_t stopValue = p.u8();
  if (stop != 0) {
    c.fetchStopAt = stop - 1;
    c.fetchStopResult = stopResults[stopValue % 8u];
  }
  const uint8_t faultKind = p.u8() % 16u;
  const uint8_t faultNth = p.u8();
  const uint8_t faultValue = p.u8();
  switch (faultKind) {
    case 10:
      c.faults.failAllocNth = faultNth + 1u;
      break;
    case 11:
      c.faults.failAllocNth = faultNth + 1u;
      c.faults.failAllocCount = ~0u;
      break;
    case 12:
      c.faults.failWriteNth = faultNth % 64u + 1;
      c.faults.failWriteResult = faultValue;
      break;
    case 13:
      c.faults.failWriteNth = faultNth % 64u + 1;
      c.faults.failWriteResult = -1;
      break;
    case 14:
      c.faults.failOpenNth = 1;
      break;
    case 15:
      c.faults.failWriteNth = faultNth % 64u + 1;
      c.faults.failWriteResult = 0;
      break;
    default:
      break;
  }
  c.repeat = p.u8() % 16u + 1;
  c.tableSeed = p.u8();
  // Keep the rows within the budget; sizes the header cannot hold are refused before any row.
  if (fits(c.convWidth) && fits(c.srcHeight) && c.convDepth > 0) {
    const uint64_t rowBytes = rowByteCount(c) + 256ull;
    if (rowBytes * static_cast<uint64_t>(c.srcHeight) > kSaveBudget) {
      const int32_t shrink = c.srcHeight - static_cast<int32_t>(kSaveBudget / rowBytes);
      c.srcHeight -= shrink;
      c.convHeight -= shrink;
      if (c.convHeight < 0) c.convHeight = 0;
    }
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Params p(data, size, kParamBytes);
  SaveHost h;
  h.c = decodeCase(p);
  h.c.pixels = p.payload();
  h.c.pixelsSize = p.payloadSize();
  const uint8_t loadBuffer = p.u8();

  memset(&h.source, 0x4B, sizeof h.source);
  h.source.width = h.c.srcWidth;
  h.source.height = h.c.srcHeight;
  h.source.bitsPerPixel = h.c.bitsPerPixel;
  h.source.viewPerspective = h.c.srcView;
  const BitmapDesc sourceBefore = h.source;
  h.converted = h.source;
  h.converted.width = h.c.convWidth;
  h.converted.height = h.c.convHeight;
  h.converted.bitsPerPixel = h.c.convDepth;
  // Exactly the bytes the filter may read: the row, and the colour table of 8 + 256 x 4 bytes.
  const uint32_t rowBytes = fits(h.c.convWidth) ? rowByteCount(h.c) : 0;
  h.rowBytes = rowBytes;
  h.rowBuffer.reset(new uint8_t[rowBytes]);
  h.colorTable.resize(COLOR_TABLE_MIN_BYTES);
  for (size_t i = 0; i < h.colorTable.size(); ++i)
    h.colorTable[i] = static_cast<uint8_t>(i * 37 + h.c.tableSeed);
  h.model = modelSave(h.c, h.colorTable.data());
  g_host = &h;

  const std::string& path = fuzz::scratchPath("save.tga");
  fuzz::removeFile(path);
  FltSaveRequest request;
  memset(&request, 0x6D, sizeof request);
  request.fileName = path.c_str();
  request.bitmap = &h.source;
  request.bitsPerPixel = h.c.bitsPerPixel;
  request.format = h.c.format;
  request.saveFlags = h.c.saveFlags;
  request.userData = &h;
  request.userData2 = &h.userData2;
  request.prepareCallback = prepare;
  request.releaseCallback = release;
  request.fetchRowCallback = fetch;
  FltSaveRequest requestBefore = request;

  fuzz::startRun(h.c.faults);
  const int32_t result = fltSave(&request);
  const std::vector<KernelCall> log = fuzz::callLog();
  kernelSetLogging(0);
  fuzz::checkKernelClean("fltSave");
  fuzz::checkTags(log, "fltSave");
  fuzz::report(result);
  g_host = nullptr;

  const SaveModel& m = h.model;
  FUZZ_CHECK(result == m.result, "fltSave gave %d, expected %d", result, m.result);
  FUZZ_CHECK(h.prepares == (m.prepared ? 1 : 0) && h.releases == (m.prepared ? 1 : 0),
             "%d prepares, %d releases", h.prepares, h.releases);
  FUZZ_CHECK(h.fetched == m.fetches, "%zu rows fetched, expected %zu", h.fetched.size(),
             m.fetches.size());
  requestBefore.saveFlags = m.flagsAfter;
  FUZZ_CHECK(memcmp(&request, &requestBefore, sizeof request) == 0,
             "the request holds other values than the flag word 0x%x", m.flagsAfter);
  FUZZ_CHECK(memcmp(&h.source, &sourceBefore, sizeof h.source) == 0, "the source bitmap changed");

  // Host calls: one open to create, no reads, the blocks asked for as modelled, the close last
  // (but for the block of a row the encoder failed on, which goes back after it).
  size_t opens = 0, closes = 0, lastClose = 0;
  std::vector<uint64_t> allocs;
  for (size_t i = 0; i < log.size(); ++i) {
    const KernelCall& call = log[i];
    FUZZ_CHECK(call.service != KERNEL_FILE_READ && call.service != KERNEL_FILE_SEEK,
               "a save reads or seeks");
    if (call.service == KERNEL_FILE_OPEN) {
      ++opens;
      FUZZ_CHECK(call.args[0] == 0x102 && call.args[1] == 0x80 && call.pointer == path.c_str(),
                 "the file is not opened with (name, 0x102, 0x80)");
    }
    if (call.service == KERNEL_FILE_CLOSE) {
      ++closes;
      lastClose = i;
    }
    if (call.service == KERNEL_ALLOC)
      allocs.push_back(static_cast<uint64_t>(call.args[0]) * static_cast<uint64_t>(call.args[1]));
  }
  if (allocs != m.allocs) {
    size_t i = 0;
    while (i < allocs.size() && i < m.allocs.size() && allocs[i] == m.allocs[i])
      ++i;
    FUZZ_CHECK(false, "%zu blocks asked for, expected %zu; block %zu of %llu bytes, expected %llu",
               allocs.size(), m.allocs.size(), i,
               static_cast<unsigned long long>(i < allocs.size() ? allocs[i] : 0),
               static_cast<unsigned long long>(i < m.allocs.size() ? m.allocs[i] : 0));
  }
  const size_t expectedOpens = m.created || m.result == FLT_ERROR_FILE_CREATE ? 1 : 0;
  FUZZ_CHECK(opens == expectedOpens, "%zu opens, expected %zu", opens, expectedOpens);
  if (m.created) {
    FUZZ_CHECK(closes == 1, "%zu closes", closes);
    const size_t tail = m.encoderFailed ? 2 : 1;
    FUZZ_CHECK(lastClose + tail == log.size() && (tail == 1 || log.back().service == KERNEL_FREE),
               "the save does not end with its close (and the failed row's block)");
    const fuzz::Bytes written = fuzz::readBytes(path);
    if (written != m.file) {
      size_t i = 0;
      while (i < written.size() && i < m.file.size() && written[i] == m.file[i])
        ++i;
      FUZZ_CHECK(false,
                 "the file (%zu bytes) differs from the expected one (%zu bytes) at byte %zu",
                 written.size(), m.file.size(), i);
    }
  } else {
    FUZZ_CHECK(closes == 0, "%zu closes without a file", closes);
    FUZZ_CHECK(!fuzz::fileExists(path), "a file was created although the save stopped before");
  }
  if (result != FLT_SUCCESS) return 0;

  // The reference models agree with each other: a consistent host's rows come back.
  const uint32_t pixelSize = static_cast<uint32_t>(h.c.bitsPerPixel) / 8;
  if (h.c.format == FORMAT_TGA_RLE && h.c.convDepth == h.c.bitsPerPixel &&
      h.c.convHeight == h.c.srcHeight) {
    const size_t start = 18 + (h.c.bitsPerPixel == 8 ? 768 : 0);
    const fuzz::Bytes pixels = fuzz::decodeRleZeroFill(
        m.file.data() + start, m.file.size() - start,
        static_cast<uint64_t>(rowBytes / pixelSize) * m.fetches.size(), pixelSize);
    for (size_t j = 0; j < m.fetches.size(); ++j) {
      const fuzz::Bytes row = rowContent(h.c, m.fetches[j], rowBytes);
      FUZZ_CHECK(std::equal(row.begin(), row.end(),
                            pixels.begin() + static_cast<std::ptrdiff_t>(j * rowBytes)),
                 "the reference packets of row %zu do not decode to it", j);
    }
  }

  // Loaded back, the file gives what the load model makes of it.
  fuzz::LoadParams load;
  load.readBufferSize = loadBuffer % 2 ? loadBuffer * 17 + 1 : 4096;
  load.bitmapDepth = pixelSize == 1 ? 8 : 32;
  const fuzz::Bytes written = fuzz::readBytes(path);
  fuzz::runCheckedLoad(path, written.data(), written.size(), load, KernelFaults{});
  return 0;
}
