// fltInfo on arbitrary bytes: the probe of a file the host opened (and moved away from the
// start), checked against the header rules field by field.
#include <string.h>

#include "fuzz_support.h"

namespace {

// Puts the low byte first whatever the machine's own byte order, so the bytes 2C 01 give 300.
uint32_t le16(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0] | (bytes[1] << 8));
}

// What the probe must make of the file: the result, and on success the filled record.
int32_t expectedProbe(const uint8_t* data, size_t size, FileInfoRecord& info) {
  // Each refusal returns before the first write to info, so a refused file must leave the caller's
  // record exactly as it was.
  if (size < 18) return FLT_FAILURE;
  uint32_t mapType = data[1];
  const uint32_t type = data[2];
  const uint32_t mapLength = le16(data + 5);
  const uint32_t width = le16(data + 12);
  const uint32_t height = le16(data + 14);
  const uint32_t depth = data[16];
  if (mapType > 1) return FLT_ERROR_INVALID_FORMAT;
  switch (type) {
    case 1:
    case 9:
      if (depth != 8) return FLT_ERROR_INVALID_FORMAT;
      // A colour-mapped type whose map type is 0 still passes if it declares a map length. It then
      // counts as mapped, which decides colorOrder below.
      if (mapType == 0) {
        if (mapLength == 0) return FLT_ERROR_INVALID_FORMAT;
        mapType = 1;
      }
      break;
    case 2:
    case 3:
    case 10:
    case 11:
      break;
    default:
      return FLT_ERROR_INVALID_FORMAT;
  }
  // Comes after the type switch, so an unknown type with an odd depth gives
  // FLT_ERROR_INVALID_FORMAT, not FLT_FAILURE.
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return FLT_FAILURE;
  const uint32_t reported = depth == 15 ? 16 : depth;
  info.format = type > 8 ? FORMAT_TGA_RLE : FORMAT_TGA;
  info.width = width;
  info.height = height;
  info.bitsPerPixel = static_cast<int32_t>(reported);
  info.colorOrder = mapType == 1 && mapLength > 0 && depth <= 8 ? 0 : 1;
  // Only bit 5 set with bit 4 clear means top first: 0x20 does, 0x30 does not.
  info.viewPerspective = ((data[17] >> 4) & 3) == 2 ? VIEW_TOP_FIRST : VIEW_BOTTOM_FIRST;
  // Rows round up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, so 4 words or 16 bytes.
  // The 64-bit product matters because 65535 x 65535 at 32 bits needs the high half of the size.
  const uint64_t stride = 4ull * ((reported * width + 31) / 32);
  const uint64_t bytes = stride * height;
  info.sizeInMemoryLow = static_cast<uint32_t>(bytes);
  info.sizeInMemoryHigh = static_cast<uint32_t>(bytes >> 32);
  if (type > 8) {
    static const char16_t kName[] = u"Run Length";
    memcpy(info.compression, kName, sizeof kName);  // the rest of the field stays as it was
  }
  // ORed in, so the flag bits the caller had already set must survive.
  if (reported == 16) info.flags |= INFO_FLAG_16_BIT;
  return FLT_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::scratchPath("info.tga");
  fuzz::writeBytes(path, data, size);

  fuzz::startRun(KernelFaults{});
  const HostFileHandle file = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  FUZZ_CHECK(file != HOST_INVALID_FILE, "cannot open %s", path.c_str());
  hostFileSeek(file, static_cast<uint32_t>(size / 2), 0, HOST_SEEK_SET);

  FileInfoRecord info;
  // A non-zero fill exposes stray writes: expected starts as the same bytes, so the memcmp below
  // also covers fields the probe must leave alone.
  memset(&info, 0xE7, sizeof info);
  FileInfoRecord expected = info;
  FltInfoRequest request;
  memset(&request, 0x3A, sizeof request);
  request.fileHandle = file;
  request.info = &info;
  const FltInfoRequest requestBefore = request;

  // Drops the open and seek made above. The log is copied before the position query and the close,
  // so it holds the probe's calls alone.
  kernelClearLog();
  const int32_t result = fltInfo(&request);
  const std::vector<KernelCall> log = fuzz::callLog();
  const int64_t position = hostFileSeek(file, 0, 0, HOST_SEEK_CURRENT);
  hostFileClose(file);
  kernelSetLogging(0);
  fuzz::checkKernelClean("fltInfo");
  fuzz::report(result);

  const int32_t want = expectedProbe(data, size, expected);
  FUZZ_CHECK(result == want, "fltInfo gave %d, expected %d", result, want);
  FUZZ_CHECK(memcmp(&request, &requestBefore, sizeof request) == 0, "the request was written");
  FUZZ_CHECK(memcmp(&info, &expected, sizeof info) == 0,
             "the record differs from the expected one (format %d, %ux%u, %d bits, flags 0x%x)",
             info.format, info.width, info.height, info.bitsPerPixel, info.flags);
  // Exactly a seek to the start and one 18-byte read of the host's handle; nothing else.
  FUZZ_CHECK(
      log.size() == 2 && log[0].service == KERNEL_FILE_SEEK && log[0].handle == file &&
          log[0].args[0] == 0 && log[0].args[1] == 0 && log[0].args[2] == HOST_SEEK_SET &&
          log[1].service == KERNEL_FILE_READ && log[1].handle == file && log[1].args[0] == 18,
      "the probe made %zu host calls, not a seek to the start and an 18-byte read", log.size());
  FUZZ_CHECK(position == static_cast<int64_t>(size < 18 ? size : 18),
             "the handle stands at %lld after the probe", static_cast<long long>(position));
  return 0;
}
