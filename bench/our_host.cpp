/*
 * Calls the filter through its load and save requests with a minimal host around it, and measures
 * how much kernel memory a call holds. On a load, the filter hands rows to a callback that copies
 * them into the caller's picture; on a save, it draws them from a SaveSource prepared beforehand.
 * measurePeaks wraps both in the kernel's ledger, whose counters are shared, so nothing else may
 * use the kernel during a measured call.
 */
#include "our_host.h"

#include <string.h>
#include <unistd.h>

#include <functional>

#include "host/kernel/kernel_host.h"
#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"

namespace bench {

namespace {

// Reaches the callback through the request's userData. It lives on ourLoad's stack and borrows the
// destination, so it is valid only during that call.
struct LoadSink {
  uint8_t* picture;
  size_t rowBytes;
  int height;
};

// What a host does at least with each row: put it in its place in the picture.
int32_t FLT_CALL copyRowToPicture(void* userData,
                                  BitmapDesc* bitmap,
                                  uint8_t* row,
                                  int32_t,
                                  int32_t rowsDelivered,
                                  int32_t,
                                  void*) {
  auto* sink = static_cast<LoadSink*>(userData);
  // Puts the top row first whatever the file's order. In a bottom-first picture of height 4, the
  // row delivered when rowsDelivered is 0 goes to y = 3.
  const int y = bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? sink->height - 1 - rowsDelivered
                                                             : rowsDelivered;
  memcpy(sink->picture + sink->rowBytes * static_cast<size_t>(y), row, sink->rowBytes);
  return 1;
}

// Bytes of the ledger held during the call, above what was live before it.
uint64_t peakDuring(const std::function<int32_t()>& call, bool& ok) {
  // The order counts: the live bytes are read and the peak reset before the call. The call passes
  // only if it succeeds and the ledger returns to its earlier level, so memory left behind counts
  // as a failure.
  const uint64_t before = kernelLiveBytes();
  kernelResetPeak();
  ok = call() == FLT_SUCCESS && kernelLiveBytes() == before;
  return kernelPeakBytes() - before;
}

}  // namespace

int32_t ourLoad(const std::string& path,
                const Picture& p,
                uint8_t* destination,
                int32_t readBufferSize) {
  BitmapDesc bitmap{};
  bitmap.width = p.width;
  bitmap.height = p.height;
  bitmap.bitsPerPixel = p.bytesPerPixel * 8;
  LoadSink sink{destination, p.rowBytes(), p.height};
  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = copyRowToPicture;
  request.readBufferSize = readBufferSize;
  request.firstRow = 0;
  request.rowCount = p.height;
  request.userData = &sink;
  const int32_t result = fltLoad(&request);
  // Done on failure as well as success, while the descriptor still exists; the result is kept
  // aside until then.
  kernelForgetBitmapPalette(&bitmap);
  return result;
}

// The result keeps pointers to p and its pixels, so p must outlive it and must not move. The
// host's row buffer and colour table are the SaveSource's own, so they must not be resized later.
std::unique_ptr<SaveSource> saveSource(const Picture& p) {
  auto source = std::make_unique<SaveSource>();
  source->picture = &p;
  source->rowBuffer.resize(p.rowBytes());
  source->colorTable.assign(COLOR_TABLE_MIN_BYTES, 0);
  // Palette entries grow from 3 bytes to 4; the fourth stays 0. A picture without a palette leaves
  // the table all zero.
  for (size_t i = 0; i < 256 && !p.palette.empty(); ++i)
    memcpy(&source->colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i], &p.palette[3 * i], 3);
  kit::PictureSource& host = source->host;
  host.bitmap.width = p.width;
  host.bitmap.height = p.height;
  host.bitmap.bitsPerPixel = p.bytesPerPixel * 8;
  host.bitmap.viewPerspective = VIEW_TOP_FIRST;
  host.pixels = p.pixels.data();
  host.rowBytes = p.rowBytes();
  host.rowBuffer = source->rowBuffer.data();
  host.colorTable = source->colorTable.data();
  return source;
}

int32_t ourSave(SaveSource& source, const std::string& path, bool rle) {
  FltSaveRequest request = kit::pictureSaveRequest(source.host, path.c_str(), rle);
  return fltSave(&request);
}

std::vector<Peak> measurePeaks(const std::string& dir, bool& allOk) {
  std::vector<Peak> peaks;
  allOk = true;
  for (const int side : {256, 8192}) {
    const Picture p = makePicture(Content::Graphic, Kind::TrueColor, 3, side, side);
    Bytes destination(p.pixelBytes());
    const uint64_t rowBytes = p.rowBytes();
    // Grows with the width but not with the height: 3 * 260 + 8192 = 8972 bytes at side 256, and
    // 32780 at side 8192.
    const uint64_t loadBound = 3 * (static_cast<uint64_t>(side) + 4) + 8192;
    // Output block (width + row bytes), the two pixel blocks and the raw-stretch block.
    const uint64_t rleSaveBound = side + rowBytes + 2 * 3 + rowBytes;
    for (const bool rle : {false, true}) {
      const std::string path = dir + (rle ? "/peak-rle.tga" : "/peak-raw.tga");
      writeFile(path, encodeTga(p, rle));
      bool ok = false;
      const uint64_t load = peakDuring([&] { return ourLoad(path, p, destination.data()); }, ok);
      // A load must also give the exact pixels, not just a success code.
      ok = ok && destination == p.pixels;
      allOk = allOk && ok && load <= loadBound;
      peaks.push_back(
          {std::string("load 24-bit ") + (rle ? "rle" : "raw") + (ok ? "" : " (FAILED)"), side,
           load, loadBound});
      unlink(path.c_str());
      auto source = saveSource(p);
      const uint64_t save = peakDuring([&] { return ourSave(*source, path, rle); }, ok);
      // A raw save may take nothing from the ledger, so its bound is 0. A run-length save at side
      // 256 may take 256 + 768 + 6 + 768 = 1798 bytes.
      allOk = allOk && ok && save <= (rle ? rleSaveBound : 0);
      peaks.push_back(
          {std::string("save 24-bit ") + (rle ? "rle" : "raw") + (ok ? "" : " (FAILED)"), side,
           save, rle ? rleSaveBound : 0});
      unlink(path.c_str());
    }
  }
  return peaks;
}

}  // namespace bench
