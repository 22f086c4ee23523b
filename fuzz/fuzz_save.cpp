// fltSave with a host whose converted bitmap, callback results, colour table and kernel faults
// come from the input's last 32 bytes; the rows' pixels come from the rest. The host is the
// kit's save-host fake, the file written is compared byte for byte with the kit's save model,
// and a successful save is loaded back through the checked load.
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "fuzz_support.h"
#include "tests/kit/rle.h"
#include "tests/kit/save_host.h"
#include "tests/kit/save_model.h"

namespace {

constexpr size_t kParamBytes = 32;
// Bytes of rows per save, each row counted with 256 more for its host calls.
constexpr uint64_t kSaveBudget = 256u << 10;

// Where the host's rows come from: pixels of the payload, each repeated `repeat` times,
// different rows starting at different places.
struct RowContent {
  int32_t bitsPerPixel = 24;
  uint32_t repeat = 1;
  uint8_t tableSeed = 0;
  const uint8_t* pixels = nullptr;
  size_t pixelsSize = 0;

  fuzz::Bytes row(int32_t index, size_t bytes) const {
    fuzz::Bytes out(bytes, 0);
    const uint32_t pixelSize = std::max<uint32_t>(static_cast<uint32_t>(bitsPerPixel) / 8, 1);
    if (pixelsSize == 0) return out;
    for (size_t at = 0, x = 0; at < bytes; at += pixelSize, ++x) {
      size_t from = static_cast<size_t>((static_cast<uint64_t>(index) * 7919 + x / repeat) *
                                        pixelSize % pixelsSize);
      for (uint32_t k = 0; k < pixelSize && at + k < bytes; ++k) {
        out[at + k] = pixels[from];
        if (++from == pixelsSize) from = 0;
      }
    }
    return out;
  }
};

kit::SaveCase decodeCase(fuzz::Params& p, RowContent& content) {
  static const int32_t refusedDepths[] = {0, 1, 4, 15, 33, -8};
  static const int32_t stopResults[] = {0, 2, -1000, INT_MIN, INT_MAX, 1, -3, 7};
  static const int32_t prepareResults[] = {1, 1, 1, 2, INT_MAX, 0, -3, INT_MIN};
  static const int32_t otherDepths[] = {8, 16, 24, 32, 12, 0, 40, 1};
  static const int32_t bigDimensions[] = {65536, -1, INT_MAX, 70000, INT_MIN, 65535};
  kit::SaveCase c;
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
  c.convDepth = kit::acceptedSaveDepth(c.bitsPerPixel) ? c.bitsPerPixel : 24;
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
  content.repeat = p.u8() % 16u + 1;
  content.tableSeed = p.u8();
  // Keep the rows within the budget; sizes the header cannot hold are refused before any row.
  if (kit::fitsHeader(c.convWidth) && kit::fitsHeader(c.srcHeight) && c.convDepth > 0) {
    const uint64_t rowBytes = kit::convertedRowBytes(c) + 256ull;
    if (rowBytes * static_cast<uint64_t>(c.srcHeight) > kSaveBudget) {
      const int32_t shrink = c.srcHeight - static_cast<int32_t>(kSaveBudget / rowBytes);
      c.srcHeight -= shrink;
      c.convHeight -= shrink;
      if (c.convHeight < 0) c.convHeight = 0;
    }
  }
  return c;
}

// The host's records against the model: one prepare with cleared out-values and the flag word
// due, fetches of the rows due while the file is open, one release after the file and every
// block went back, each with the host's own values.
void checkHost(const kit::SaveHost& h, const kit::SaveCase& c, const kit::SaveModel& m) {
  FUZZ_CHECK(h.problems.empty(), "a callback got other values than the host's: %s",
             h.problems.front().c_str());
  const int expectedCalls = m.prepared ? 1 : 0;
  int prepares = 0;
  for (const kit::SaveHost::Event& e : h.events) {
    if (e.what == "prepare") {
      ++prepares;
      FUZZ_CHECK(e.openFiles == 0 && e.liveBlocks == 0,
                 "the filter holds a file or a block before prepare");
    } else if (e.what == "fetch") {
      FUZZ_CHECK(e.flags == m.flagsAfter, "fetch of row %d got flags 0x%x, expected 0x%x",
                 e.rowIndex, e.flags, m.flagsAfter);
      FUZZ_CHECK(e.openFiles == 1, "fetch of row %d while the file is not open", e.rowIndex);
    } else {
      FUZZ_CHECK(e.flags == m.flagsAfter, "release got flags 0x%x, expected 0x%x", e.flags,
                 m.flagsAfter);
      FUZZ_CHECK(e.openFiles == 0 && e.liveBlocks == 0,
                 "release came while the filter still held its file or a block");
    }
  }
  FUZZ_CHECK(prepares == expectedCalls && h.releaseCalls == expectedCalls,
             "%d prepares, %d releases", prepares, h.releaseCalls);
  if (m.prepared) {
    const uint32_t handed = c.saveFlags | (c.bitsPerPixel > 8 ? SAVE_FLAG_TRUE_COLOR : 0);
    FUZZ_CHECK(h.preparedDepth == c.bitsPerPixel && h.preparedConstant == 1,
               "prepare got depth %d and %d rows a fetch", h.preparedDepth, h.preparedConstant);
    FUZZ_CHECK(h.preparedFlagsIn == handed, "prepare got flags 0x%x, expected 0x%x",
               h.preparedFlagsIn, handed);
  }
  FUZZ_CHECK(h.fetched() == m.fetches, "%zu rows fetched, expected %zu", h.fetched().size(),
             m.fetches.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Params p(data, size, kParamBytes);
  RowContent content;
  const kit::SaveCase c = decodeCase(p, content);
  content.bitsPerPixel = c.bitsPerPixel;
  content.pixels = p.payload();
  content.pixelsSize = p.payloadSize();
  const uint8_t loadBuffer = p.u8();

  // Exactly the bytes the filter may read: the row (no slack), and the colour table. The
  // picture's size is set below: the fake would make a row buffer for the source's width.
  kit::SaveHost h(0, 0, 0, 0, 0);
  memset(&h.source, 0x4B, sizeof h.source);
  h.source.width = c.srcWidth;
  h.source.height = c.srcHeight;
  h.source.bitsPerPixel = c.bitsPerPixel;
  h.source.viewPerspective = c.srcView;
  const BitmapDesc sourceBefore = h.source;
  h.converted = h.source;
  h.converted.width = c.convWidth;
  h.converted.height = c.convHeight;
  h.converted.bitsPerPixel = c.convDepth;
  const uint32_t rowBytes = kit::fitsHeader(c.convWidth) ? kit::convertedRowBytes(c) : 0;
  h.rowBuffer.assign(rowBytes, 0xEE);
  h.rowBuffer.reserve(1);  // an empty row buffer is still an address a host hands over
  for (size_t i = 0; i < h.colorTable.size(); ++i)
    h.colorTable[i] = static_cast<uint8_t>(i * 37 + content.tableSeed);
  h.rowAt = [&content](int32_t index, size_t bytes) { return content.row(index, bytes); };
  h.prepareResult = c.prepareResult;
  h.leaveConvertedNull = c.nullConverted;
  h.leaveRowBufferNull = c.nullRowBuffer;
  h.leaveColorTableNull = c.nullColorTable;
  h.setFlags = c.changeFlags;
  h.flagsFromPrepare = c.flagsOr;
  if (c.fetchStopResult != 1) {
    h.fetchFailAt = c.fetchStopAt;
    h.fetchResult = c.fetchStopResult;
  }
  kit::SaveCase capped = c;
  capped.faults = fuzz::withCap(c.faults);
  const kit::SaveModel m = kit::modelSave(
      capped, h.colorTable.data(),
      [&content](int32_t index, uint32_t bytes) { return content.row(index, bytes); });

  const std::string& path = fuzz::scratchPath("save.tga");
  fuzz::removeFile(path);
  FltSaveRequest request = h.request(path, c.bitsPerPixel, c.format);
  {
    // Every field the save must not read is garbage.
    FltSaveRequest garbage;
    memset(&garbage, 0x6D, sizeof garbage);
    garbage.fileName = request.fileName;
    garbage.bitmap = request.bitmap;
    garbage.bitsPerPixel = request.bitsPerPixel;
    garbage.format = request.format;
    garbage.userData = request.userData;
    garbage.userData2 = request.userData2;
    garbage.prepareCallback = request.prepareCallback;
    garbage.releaseCallback = request.releaseCallback;
    garbage.fetchRowCallback = request.fetchRowCallback;
    request = garbage;
  }
  request.saveFlags = c.saveFlags;
  FltSaveRequest requestBefore = request;

  fuzz::startRun(c.faults);
  const int32_t result = fltSave(&request);
  const std::vector<KernelCall> log = fuzz::callLog();
  kernelSetLogging(0);
  fuzz::checkKernelClean("fltSave");
  fuzz::checkTags(log, "fltSave");
  fuzz::report(result);

  FUZZ_CHECK(result == m.result, "fltSave gave %d, expected %d", result, m.result);
  checkHost(h, c, m);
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
      FUZZ_CHECK(call.args[0] == 0x102 && call.args[1] == 0x80 && call.pointer == request.fileName,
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
  const uint32_t pixelSize = static_cast<uint32_t>(c.bitsPerPixel) / 8;
  if (c.format == FORMAT_TGA_RLE && c.convDepth == c.bitsPerPixel && c.convHeight == c.srcHeight) {
    const size_t start = 18 + (c.bitsPerPixel == 8 ? 768 : 0);
    const fuzz::Bytes pixels =
        kit::decodeRle(m.file.data() + start, m.file.size() - start,
                       static_cast<uint64_t>(rowBytes / pixelSize) * m.fetches.size(), pixelSize)
            .pixels;
    for (size_t j = 0; j < m.fetches.size(); ++j) {
      const fuzz::Bytes row = content.row(m.fetches[j], rowBytes);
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
