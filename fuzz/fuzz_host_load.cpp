// The host library on arbitrary TGA bytes: loadTga through the plug-in and the host's row
// placement, checkTga, loadPicture against the conversion of loadTga's rows (as it is and as RGBA),
// the conversion to RGBA, and a PNG round trip. The file is the whole input; its last two bytes
// also choose the options (band, truncation, read buffer), which leaves what the filter reads
// unchanged for most inputs.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz/host_fuzz_support.h"
#include "host/kernel/kernel_control.h"
#include "png_io.h"
#include "tga_files.h"

namespace {

using host_fuzz::fail;
using host_fuzz::plugin;
using host_fuzz::scratch;
using host_fuzz::writeAll;

// Pictures stay small enough that a run spends its time in the code, not in memset.
constexpr uint64_t kMaxPixels = uint64_t{1} << 16;

void checkKernel(const char* after) {
  if (kernelOpenFiles() != 0) fail(after, "a file was left open");
  if (kernelLiveBlocks() != 0) fail(after, "a block was left allocated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratch(".tga");
  static const std::string png = scratch(".png");
  writeAll(path, data, size);
  const uint8_t a = size >= 2 ? data[size - 1] : 0;
  const uint8_t b = size >= 2 ? data[size - 2] : 0;

  tgahost::LoadOptions options;
  options.maxPixels = kMaxPixels;
  options.allowTruncated = (a & 1) != 0;
  options.readBufferSize = (a & 2) ? 1 + b : 64 * 1024;
  if (a & 4) {
    options.firstRow = b & 15;
    options.rowCount = (a >> 4) & 7;
  }

  tgahost::TgaInfo info;
  tgahost::RawImage raw;
  std::string error;
  const bool loaded = tgahost::loadTga(plugin(), path, options, &info, &raw, &error);
  checkKernel("loadTga");
  if (!loaded) {
    if (error.empty()) fail("loadTga", "failed without a reason");
    return 0;
  }
  // A band the file holds in full loads from a truncated file; one that needs missing rows may not.
  if (info.truncatedAfterRow >= 0 && !options.allowTruncated)
    fail("loadTga", "truncated data accepted");
  if (raw.pixels.size() != raw.rowBytes() * static_cast<size_t>(raw.height))
    fail("loadTga", "rows and pixels disagree");

  // The rows dropped as they come must give the same verdict.
  tgahost::TgaInfo checked;
  std::string checkError;
  if (!tgahost::checkTga(plugin(), path, options, &checked, &checkError))
    fail("checkTga refused what loadTga loaded", checkError);
  if (checked.truncatedAfterRow != info.truncatedAfterRow) fail("checkTga", "another truncation");
  checkKernel("checkTga");

  const tgahost::Picture picture = tgahost::toPicture(raw);
  // Rows converted as they arrive must show the same picture as the rows converted afterwards.
  tgahost::Picture streamed;
  if (!tgahost::loadPicture(plugin(), path, options, &streamed, &error))
    fail("loadPicture refused what loadTga loaded", error);
  checkKernel("loadPicture");
  if (streamed.width != picture.width || streamed.height != picture.height ||
      streamed.channels != picture.channels || streamed.pixels != picture.pixels)
    fail("loadPicture", "another picture than toPicture of the rows");
  options.channels = 4;
  if (!tgahost::loadPicture(plugin(), path, options, &streamed, &error))
    fail("loadPicture as RGBA refused what loadTga loaded", error);
  checkKernel("loadPicture as RGBA");
  const tgahost::Picture rgba = tgahost::withChannels(picture, 4);
  if (rgba.pixels.size() != picture.pixels.size() / static_cast<size_t>(picture.channels) * 4)
    fail("withChannels", "wrong size");
  if (streamed.channels != 4 || streamed.pixels != rgba.pixels)
    fail("loadPicture as RGBA", "another picture than withChannels of the rows");
  if (picture.width > 0 && picture.height > 0) {
    if (!tgahost::writePng(png, picture, &error)) fail("writePng", error);
    tgahost::Picture back;
    if (!tgahost::readPng(png, &back, &error)) fail("readPng of our own PNG", error);
    if (back.channels != picture.channels || back.pixels != picture.pixels)
      fail("PNG round trip", "the picture changed");
  }
  return 0;
}
