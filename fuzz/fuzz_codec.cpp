// The run-length row codec on its own. The first of the 8 parameter bytes at the input's end
// chooses the mode. Even, "encode": the payload is one row (of any length, pixels optionally
// repeated), written by tga::writeRleRow, compared byte for byte with the reference scan and
// read back with tga::readRlePixels. Odd, "decode": the payload is an arbitrary packet stream,
// read by tga::readRlePixels with buffers of 1 byte up, in calls of varying pixel counts, and
// compared with the reference decoder (zeros once the data runs out). Every row buffer is
// exactly as large as the call's pixels, so a write past them is an overflow.
#include <string.h>

#include <memory>

#include "api/filters/tga/common/tga.h"
#include "fuzz_support.h"
#include "tests/kit/rle.h"

namespace {

constexpr size_t kParamBytes = 8;
constexpr size_t kMaxRowBytes = 1 << 19;

// Pixel counts for successive decoder calls, from a small generator seeded by the input.
struct Splitter {
  uint32_t state;
  uint32_t next(uint32_t limit) {
    state = state * 1103515245u + 12345u;
    return limit ? (state >> 16) % limit : 0;
  }
};

uint32_t pickBufferSize(uint8_t selector) {
  if (selector < 192) return selector % 64u + 1;
  return 128u << (selector % 7u);  // 128 to 8192
}

// Reads `pixels` pixels in calls of random size; returns all bytes delivered. Each call gets a
// row buffer of exactly its pixels, so a write past them is an overflow.
fuzz::Bytes decodeInCalls(const std::string& path,
                          uint32_t bufferSize,
                          uint32_t pixelSize,
                          uint64_t pixels,
                          Splitter& split,
                          uint32_t& calls) {
  fuzz::Bytes out;
  const HostFileHandle file = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  FUZZ_CHECK(file != HOST_INVALID_FILE, "cannot open %s", path.c_str());
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
  tga::RleReader reader;
  tga::initRleReader(reader, buffer.get(), bufferSize, pixelSize);
  calls = 0;
  uint64_t left = pixels;
  while (left > 0 || calls == 0) {
    uint32_t count = split.next(300);
    if (count > left) count = static_cast<uint32_t>(left);
    std::unique_ptr<uint8_t[]> row(new uint8_t[static_cast<size_t>(count) * pixelSize]);
    const int32_t result = tga::readRlePixels(reader, file, row.get(), count);
    FUZZ_CHECK(result == 0, "readRlePixels gave %d", result);
    out.insert(out.end(), row.get(), row.get() + static_cast<size_t>(count) * pixelSize);
    left -= count;
    ++calls;
  }
  hostFileClose(file);
  return out;
}

struct ReadTally {
  uint64_t delivered = 0;
  uint32_t reads = 0;
  uint32_t empty = 0;
};

ReadTally tallyReads(const std::vector<KernelCall>& log, uint32_t bufferSize) {
  ReadTally t;
  for (const KernelCall& c : log) {
    if (c.service != KERNEL_FILE_READ) continue;
    FUZZ_CHECK(c.args[0] == bufferSize, "a refill asked %lld bytes of a %u-byte buffer",
               static_cast<long long>(c.args[0]), bufferSize);
    ++t.reads;
    if (c.result > 0)
      t.delivered += static_cast<uint64_t>(c.result);
    else
      ++t.empty;
  }
  return t;
}

// The parameters both modes read first, in this order.
struct CodecParams {
  uint32_t pixelSize;
  uint32_t bufferSize;
  Splitter split;
  uint8_t faultKind;
  uint8_t faultValue;
};

CodecParams codecParams(fuzz::Params& p) {
  CodecParams c{};
  c.pixelSize = p.u8() % 4u + 1;
  c.bufferSize = pickBufferSize(p.u8());
  c.split = Splitter{p.u16()};
  c.faultKind = p.u8();
  c.faultValue = p.u8();
  return c;
}

void encode(const uint8_t* payload, size_t payloadSize, fuzz::Params& p) {
  auto [pixelSize, bufferSize, split, faultKind, faultValue] = codecParams(p);
  const uint8_t repeat = p.u8();

  // The row: the payload, each whole pixel repeated `repeat` times when asked, so long runs
  // and long raw stretches both come easily.
  fuzz::Bytes row;
  if (repeat == 0) {
    row.assign(payload, payload + std::min(payloadSize, kMaxRowBytes));
  } else {
    for (size_t at = 0; at + pixelSize <= payloadSize && row.size() < kMaxRowBytes; at += pixelSize)
      for (uint32_t i = 0; i < repeat && row.size() < kMaxRowBytes; ++i)
        row.insert(row.end(), payload + at, payload + at + pixelSize);
    row.insert(row.end(), payload + payloadSize - payloadSize % pixelSize, payload + payloadSize);
  }
  const uint32_t rowBytes = static_cast<uint32_t>(row.size());
  const uint32_t pixels = rowBytes / pixelSize;
  const fuzz::Bytes expected = kit::encodeRle(row.data(), pixels, pixelSize);
  const size_t bound = static_cast<size_t>(pixels) * (pixelSize + 1);
  FUZZ_CHECK(expected.size() <= bound, "the reference scan exceeds the bound");

  KernelFaults faults{};
  switch (faultKind % 8u) {
    case 5:
      faults.failAllocNth = faultValue % 3u + 1;
      break;
    case 6:
      faults.failWriteNth = 1;
      faults.failWriteResult =
          faultValue < 200 ? static_cast<int32_t>(expected.size() * faultValue / 200) : -1;
      break;
    default:
      break;
  }

  const std::string& path = fuzz::scratchPath("codec-row.rle");
  fuzz::removeFile(path);
  fuzz::startRun(faults);
  const HostFileHandle file =
      hostFileOpen(path.c_str(), HOST_OPEN_READ_WRITE | HOST_OPEN_CREATE, HOST_PERMISSION_WRITE);
  FUZZ_CHECK(file != HOST_INVALID_FILE, "cannot create %s", path.c_str());
  std::unique_ptr<uint8_t[]> output(new uint8_t[bound]);  // exactly the bound: no slack
  kernelClearLog();
  const int32_t result = tga::writeRleRow(file, row.data(), output.get(), rowBytes,
                                          static_cast<int32_t>(pixelSize * 8));
  const std::vector<KernelCall> log = fuzz::callLog();
  hostFileClose(file);
  kernelSetLogging(0);
  fuzz::checkKernelClean("writeRleRow");
  fuzz::checkTags(log, "writeRleRow");
  fuzz::report(result);

  // Host calls: three blocks, one write of the whole row (unless a block was refused), three
  // frees.
  const uint64_t sizes[3][2] = {{1, pixelSize}, {1, pixelSize}, {rowBytes, 1}};
  size_t at = 0;
  uint32_t granted = 0;
  for (; at < log.size() && log[at].service == KERNEL_ALLOC; ++at) {
    FUZZ_CHECK(at < 3 && static_cast<uint64_t>(log[at].args[0]) == sizes[at][0] &&
                   static_cast<uint64_t>(log[at].args[1]) == sizes[at][1],
               "block %zu asked as %lld x %lld", at, static_cast<long long>(log[at].args[0]),
               static_cast<long long>(log[at].args[1]));
    if (log[at].result == 0) {
      ++at;
      break;
    }
    ++granted;
  }
  const bool refused = granted < 3;
  if (refused) {
    FUZZ_CHECK(result == FLT_ERROR_NO_MEMORY, "a refused block gave %d", result);
  } else {
    FUZZ_CHECK(at < log.size() && log[at].service == KERNEL_FILE_WRITE &&
                   log[at].args[0] == static_cast<int64_t>(expected.size()),
               "the row is not written with one write of %zu bytes", expected.size());
    const bool whole = log[at].result == static_cast<int64_t>(expected.size());
    FUZZ_CHECK(result == (whole ? FLT_SUCCESS : FLT_ERROR_FILE_WRITE),
               "writeRleRow gave %d after a write of %lld", result,
               static_cast<long long>(log[at].result));
    ++at;
  }
  uint32_t frees = 0;
  for (; at < log.size(); ++at, ++frees)
    FUZZ_CHECK(log[at].service == KERNEL_FREE, "a host call after the blocks went back");
  FUZZ_CHECK(frees == granted, "%u frees for %u blocks", frees, granted);

  const fuzz::Bytes written = fuzz::readBytes(path);
  if (result != FLT_SUCCESS) {
    FUZZ_CHECK(written.size() <= expected.size() &&
                   std::equal(written.begin(), written.end(), expected.begin()),
               "a failed row left other bytes than the start of its packets");
    return;
  }
  FUZZ_CHECK(written == expected,
             "the packets differ from the reference scan (%zu bytes, expected %zu)", written.size(),
             expected.size());

  // Back through the decoder, in calls of any size and with any buffer size.
  fuzz::startRun(KernelFaults{});
  uint32_t calls = 0;
  const fuzz::Bytes decoded = decodeInCalls(path, bufferSize, pixelSize, pixels, split, calls);
  const ReadTally tally = tallyReads(fuzz::callLog(), bufferSize);
  kernelSetLogging(0);
  fuzz::checkKernelClean("readRlePixels");
  FUZZ_CHECK(decoded.size() == static_cast<size_t>(pixels) * pixelSize &&
                 std::equal(decoded.begin(), decoded.end(), row.begin()),
             "the row does not decode back to itself");
  FUZZ_CHECK(tally.empty <= 2 * calls + 2, "%u empty reads for %u calls", tally.empty, calls);
}

void decode(const uint8_t* payload, size_t payloadSize, fuzz::Params& p) {
  auto [pixelSize, bufferSize, split, faultKind, faultValue] = codecParams(p);
  const uint64_t pixels = p.u8() * 37ull;

  KernelFaults faults{};
  switch (faultKind % 8u) {
    case 4:
      faults.readPieceMax = faultValue % 7 + 1;
      break;
    case 5:
      faults.failReadNth = faultValue % 64u + 1;
      faults.failReadResult = 0;
      break;
    case 6:
      faults.failReadNth = faultValue % 64u + 1;
      faults.failReadResult = -1;
      break;
    case 7:
      faults.failReadNth = faultValue % 64u + 1;
      faults.failReadResult = faultValue / 64 + 1;
      break;
    default:
      break;
  }
  const std::string& path = fuzz::scratchPath("codec-stream.rle");
  fuzz::writeBytes(path, payload, payloadSize);
  fuzz::startRun(faults);
  uint32_t calls = 0;
  const fuzz::Bytes decoded = decodeInCalls(path, bufferSize, pixelSize, pixels, split, calls);
  const std::vector<KernelCall> log = fuzz::callLog();
  kernelSetLogging(0);
  fuzz::checkKernelClean("readRlePixels");
  fuzz::report(static_cast<int32_t>(decoded.size()));

  // Whatever the reads delivered (they are consecutive bytes of the file) decodes as the
  // reference does; nothing else may appear.
  const ReadTally tally = tallyReads(log, bufferSize);
  FUZZ_CHECK(tally.delivered <= payloadSize, "reads delivered more than the file holds");
  const fuzz::Bytes expected =
      kit::decodeRle(payload, static_cast<size_t>(tally.delivered), pixels, pixelSize).pixels;
  if (decoded != expected) {
    size_t i = 0;
    while (i < decoded.size() && decoded[i] == expected[i])
      ++i;
    FUZZ_CHECK(false, "decoded byte %zu of %zu is 0x%02x, expected 0x%02x", i, decoded.size(),
               decoded[i], expected[i]);
  }
  if (!kit::readFaultsActive(faults))
    FUZZ_CHECK(decoded == kit::decodeRle(payload, payloadSize, pixels, pixelSize).pixels,
               "the decoder stopped reading before it had what it needed");
  FUZZ_CHECK(tally.empty <= 2 * calls + 2, "%u empty reads for %u calls", tally.empty, calls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Params p(data, size, kParamBytes);
  const uint8_t mode = p.u8();
  if (mode % 2 == 0)
    encode(p.payload(), p.payloadSize(), p);
  else
    decode(p.payload(), p.payloadSize(), p);
  return 0;
}
