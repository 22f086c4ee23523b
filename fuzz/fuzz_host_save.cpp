// The host library on arbitrary PNG bytes: readPng, then saveTga through the plug-in's fltSave
// with the host's real prepare, fetch and release callbacks (rows converted as they are
// fetched, the quantizer at 8 bits), and the file loaded back and compared with the picture.
// The last byte of the input also chooses the depth and run-length; PNG readers ignore bytes
// after the end chunk.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "host/kernel/kernel_control.h"
#include "png_io.h"
#include "quantize.h"
#include "tga_files.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 18;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz_host_save: %s: %s\n", what, detail.c_str());
  abort();
}

const tgahost::Plugin& plugin() {
  static std::unique_ptr<tgahost::Plugin> opened = [] {
    std::string error;
    std::unique_ptr<tgahost::Plugin> p = tgahost::Plugin::open(TGA_PLUGIN_PATH, &error);
    if (!p) fail("cannot open the plug-in", error);
    return p;
  }();
  return *opened;
}

std::string scratch(const char* suffix) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/fuzz-host-save-" + std::to_string(getpid()) + suffix;
}

void writeAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
    fail("cannot write the scratch file", path);
}

// The colour of pixel i, grey spread to R = G = B.
void rgbAt(const tgahost::Picture& p, size_t i, uint8_t out[3]) {
  const uint8_t* s = &p.pixels[i * static_cast<size_t>(p.channels)];
  for (int c = 0; c < 3; ++c)
    out[c] = p.channels <= 2 ? s[0] : s[c];
}

// What the saved file must show at `depth`, checked pixel by pixel where the depth keeps the
// colour exactly: 24 and 32 bits whole, 16 bits the top 5 bits, 8 bits when the palette is exact.
void compare(const tgahost::Picture& in, const tgahost::Picture& out, int32_t depth, bool exact) {
  if (out.width != in.width || out.height != in.height) fail("load after save", "another size");
  if (depth == 8 && !exact) return;
  const size_t count = static_cast<size_t>(in.width) * static_cast<size_t>(in.height);
  for (size_t i = 0; i < count; ++i) {
    uint8_t want[3], got[3];
    rgbAt(in, i, want);
    rgbAt(out, i, got);
    for (int c = 0; c < 3; ++c) {
      const uint8_t w = depth == 16 ? tgahost::widen5(tgahost::narrow5(want[c])) : want[c];
      if (got[c] != w) fail("load after save", "pixel " + std::to_string(i) + " changed");
    }
    if (depth == 32 && out.channels == 4) {
      const uint8_t alpha = in.hasAlpha() ? in.pixels[(i + 1) * in.channels - 1] : 255;
      if (out.pixels[i * 4 + 3] != alpha) fail("load after save", "alpha changed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string png = scratch(".png");
  static const std::string tga = scratch(".tga");
  writeAll(png, data, size);
  tgahost::Picture picture;
  std::string error;
  if (!tgahost::readPng(png, &picture, &error, kMaxPixels)) {
    if (error.empty()) fail("readPng", "failed without a reason");
    return 0;
  }
  const uint8_t choice = size ? data[size - 1] : 0;
  static const int32_t kDepths[] = {8, 16, 24, 32};
  const int32_t depth = kDepths[choice & 3];
  const bool runLength = (choice & 4) != 0;
  const bool fits = picture.width <= 65535 && picture.height <= 65535;
  const bool saved = tgahost::saveTga(plugin(), picture, tga, depth, runLength, &error);
  if (saved != fits) fail("saveTga", fits ? error : "a picture too large for the header saved");
  if (kernelOpenFiles() != 0 || kernelLiveBlocks() != 0) fail("saveTga", "left the kernel dirty");
  if (!saved) return 0;

  tgahost::Picture back;
  if (!tgahost::loadPicture(plugin(), tga, tgahost::LoadOptions{}, &back, &error))
    fail("loading what saveTga wrote", error);
  const bool exact = depth == 8 && tgahost::Quantizer(picture).exact();
  compare(picture, back, depth, exact);
  return 0;
}
