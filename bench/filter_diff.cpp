// Old filter against new: loads two builds of the plug-in into one process, over one reference
// kernel, and runs both on the same files and pictures. Everything a host can observe must be
// equal: results, the rows handed over (the whole row buffer, so a write past the row shows), the
// bitmap's fields and palette, the bytes saved, the kernel's call log and the ledger's peak. Then
// times the two on the benchmark's kinds of picture, interleaved in the same rounds, and prints
// new / old.
//
// Usage: tga_filter_diff OLD_PLUGIN NEW_PLUGIN [CORPUS_DIR] [--side=N] [--rounds=N]
//                        [--no-timing | --timing-only] [--only=TEXT] [--read-buffer=BYTES]
//   --only=TEXT  time only the rows whose picture and operation contain TEXT ("graphic-24 load")
//   --read-buffer=BYTES  the timed loads' readBufferSize (default 8192; a host passes 262144)
// Exit status 0 when nothing differed.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_images.h"
#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"
#include "tests/kit/picture_host.h"
#include "tests/kit/pictures.h"

namespace {

namespace fs = std::filesystem;
using bench::Bytes;

struct Plugin {
  std::string path;
  void* library = nullptr;
  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;
  FltSaveFunction save = nullptr;
};

Plugin openPlugin(const std::string& path) {
  Plugin plugin;
  plugin.path = path;
  // Both builds bind to the kernel this program already has loaded (same soname), so they share
  // one call log and one ledger.
  plugin.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin.library) {
    fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    exit(2);
  }
  plugin.info = reinterpret_cast<FltInfoFunction>(dlsym(plugin.library, FLT_EXPORT_INFO));
  plugin.load = reinterpret_cast<FltLoadFunction>(dlsym(plugin.library, FLT_EXPORT_LOAD));
  plugin.save = reinterpret_cast<FltSaveFunction>(dlsym(plugin.library, FLT_EXPORT_SAVE));
  if (!plugin.info || !plugin.load || !plugin.save) {
    fprintf(stderr, "%s lacks an export\n", path.c_str());
    exit(2);
  }
  return plugin;
}

// The call log in a form that two builds can share: block addresses become the ordinal of the
// grant (and an offset into it), other addresses (the caller's stack, the host's buffers) a mark,
// and the source line of a tag is left out, since an edit moves it.
std::string normalisedLog() {
  struct Grant {
    uintptr_t start;
    uint64_t bytes;
  };
  std::vector<Grant> grants;
  const auto where = [&](const void* pointer) {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    if (!pointer) return std::string("null");
    for (size_t i = grants.size(); i-- > 0;) {
      if (address >= grants[i].start && address < grants[i].start + grants[i].bytes)
        return "block" + std::to_string(i) + "+" + std::to_string(address - grants[i].start);
    }
    return std::string("other");
  };
  std::string text;
  const uint32_t count = kernelCallCount();
  for (uint32_t i = 0; i < count; ++i) {
    KernelCall call{};
    kernelCallAt(i, &call);
    std::string line = std::to_string(call.service);
    char tag[41] = {};
    for (size_t k = 0; k < 40 && call.tag[k]; ++k)
      tag[k] = static_cast<char>(call.tag[k]);
    switch (call.service) {
      case KERNEL_ALLOC: {
        const auto start = static_cast<uintptr_t>(call.result);
        line += " " + std::to_string(call.args[0]) + "x" + std::to_string(call.args[1]) + " " +
                tag + (start ? " granted" : " refused");
        if (start)
          grants.push_back(Grant{
              start, static_cast<uint64_t>(call.args[0]) * static_cast<uint64_t>(call.args[1])});
        break;
      }
      case KERNEL_FREE:
        line += " " + where(call.pointer) + " " + tag;
        break;
      case KERNEL_FILE_OPEN:
        line += " " + std::to_string(call.args[0]) + " " + std::to_string(call.args[1]) + " -> " +
                std::to_string(call.result >= 0 ? 0 : call.result);
        break;
      case KERNEL_FILE_READ:
      case KERNEL_FILE_WRITE:
        line += " " + where(call.pointer) + " " + std::to_string(call.args[0]) + " -> " +
                std::to_string(call.result);
        break;
      case KERNEL_FILE_SEEK:
        line += " " + std::to_string(call.args[0]) + " " + std::to_string(call.args[1]) + " " +
                std::to_string(call.args[2]) + " -> " + std::to_string(call.result);
        break;
      case KERNEL_SET_PALETTE:
        line += " " + std::to_string(call.args[0]);
        break;
      default:
        line += " -> " + std::to_string(call.result);
        break;
    }
    text += line + "\n";
  }
  return text;
}

// Everything a host sees of one call.
struct Observed {
  int32_t result = 0;
  std::string rows;  // each row's index, flags and row-buffer bytes
  std::string records;
  std::string log;
  Bytes file;
  uint64_t peak = 0;
  uint32_t liveAfter = 0;
  uint32_t openAfter = 0;
};

bool operator==(const Observed& a, const Observed& b) {
  return a.result == b.result && a.rows == b.rows && a.records == b.records && a.log == b.log &&
         a.file == b.file && a.peak == b.peak && a.liveAfter == b.liveAfter &&
         a.openAfter == b.openAfter;
}

// The first line where two texts differ, for the report.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t start = 0;
  while (start < a.size() && start < b.size()) {
    const size_t endA = a.find('\n', start), endB = b.find('\n', start);
    const std::string lineA = a.substr(start, endA - start), lineB = b.substr(start, endB - start);
    if (lineA != lineB) return "old: " + lineA + " | new: " + lineB;
    if (endA == std::string::npos || endB == std::string::npos) break;
    start = endA + 1;
  }
  return a.size() == b.size() ? "" : "lengths differ";
}

struct RowSink {
  uint32_t rowBufferBytes;
  std::string* rows;
  int32_t stopAt;  // the callback refuses this row (-1: never)
};

int32_t FLT_CALL recordRow(void* userData,
                           BitmapDesc*,
                           uint8_t* row,
                           int32_t flags,
                           int32_t delivered,
                           int32_t count,
                           void* param) {
  auto* sink = static_cast<RowSink*>(userData);
  *sink->rows += std::to_string(delivered) + " " + std::to_string(flags) + " " +
                 std::to_string(count) + " " + (param == sink ? "param" : "?") + ":";
  sink->rows->append(reinterpret_cast<const char*>(row), sink->rowBufferBytes);
  *sink->rows += '\n';
  return delivered == sink->stopAt ? 0 : 1;
}

// The row buffer's size, as the load asks for it: the first block of the call.
uint32_t rowBufferGrant() {
  uint32_t allocs = 0;
  for (uint32_t i = 0; i < kernelCallCount(); ++i) {
    KernelCall call{};
    kernelCallAt(i, &call);
    if (call.service == KERNEL_ALLOC && ++allocs == 1) return static_cast<uint32_t>(call.args[0]);
  }
  return 0;
}

struct LoadCase {
  int32_t bitsPerPixel;
  int32_t readBufferSize;
  int32_t firstRow;
  int32_t rowCount;
  int32_t stopAt;
  KernelFaults faults;
};

// One load of `path` as the case has it, rows going to `sink`.
int32_t runLoad(const Plugin& plugin,
                const std::string& path,
                const LoadCase& c,
                RowSink& sink,
                BitmapDesc& bitmap) {
  bitmap = BitmapDesc{};
  bitmap.bitsPerPixel = c.bitsPerPixel;
  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = recordRow;
  request.callbackParam = &sink;
  request.userData = &sink;
  request.readBufferSize = c.readBufferSize;
  request.firstRow = c.firstRow;
  request.rowCount = c.rowCount;
  return plugin.load(&request);
}

// Runs one operation on a fresh kernel with `faults`, and records its result, the memory it
// took at its peak, what it left open and its call log.
template <typename Operation>
void observeRun(Observed& seen, const KernelFaults& faults, Operation operation) {
  kernelReset();
  kernelSetFaults(&faults);
  kernelSetLogging(1);
  const uint64_t before = kernelLiveBytes();
  kernelResetPeak();
  seen.result = operation();
  seen.peak = kernelPeakBytes() - before;
  seen.liveAfter = kernelLiveBlocks();
  seen.openAfter = kernelOpenFiles();
  kernelSetLogging(0);
  seen.log = normalisedLog();
}

Observed observeLoad(const Plugin& plugin, const std::string& path, const LoadCase& c) {
  Observed seen;
  BitmapDesc bitmap{};
  // A first pass learns the row buffer's size, so the rows can be recorded whole.
  kernelReset();
  kernelSetLogging(1);
  std::string ignored;
  RowSink first{0, &ignored, -1};
  runLoad(plugin, path, c, first, bitmap);
  kernelForgetBitmapPalette(&bitmap);
  const uint32_t rowBufferBytes = rowBufferGrant();

  RowSink sink{rowBufferBytes, &seen.rows, c.stopAt};
  observeRun(seen, c.faults, [&] { return runLoad(plugin, path, c, sink, bitmap); });
  seen.records.assign(reinterpret_cast<const char*>(&bitmap), sizeof bitmap);
  PaletteEntry palette[256];
  const int32_t entries = kernelBitmapPalette(&bitmap, palette, 256);
  seen.records += std::to_string(entries);
  if (entries > 0)
    seen.records.append(reinterpret_cast<const char*>(palette),
                        sizeof(PaletteEntry) * static_cast<size_t>(std::min(entries, 256)));
  kernelForgetBitmapPalette(&bitmap);
  return seen;
}

// The save host's side: the picture as its own converted copy, a row buffer and a colour table
// (the picture's palette, or made-up entries).
struct SaveHost {
  Bytes rowBuffer, colorTable;
  kit::PictureSource source{};

  SaveHost(const bench::Picture& picture, bool bottomFirst)
      : rowBuffer(picture.rowBytes() + 16), colorTable(COLOR_TABLE_MIN_BYTES, 0) {
    for (size_t i = 0; i < 256; ++i) {
      for (size_t k = 0; k < 3; ++k)
        colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i + k] =
            picture.palette.empty() ? static_cast<uint8_t>(i * 7 + k) : picture.palette[3 * i + k];
    }
    source.bitmap.width = picture.width;
    source.bitmap.height = picture.height;
    source.bitmap.bitsPerPixel = picture.bytesPerPixel * 8;
    source.bitmap.viewPerspective = bottomFirst ? VIEW_BOTTOM_FIRST : VIEW_TOP_FIRST;
    source.pixels = picture.pixels.data();
    source.rowBytes = picture.rowBytes();
    source.rowBuffer = rowBuffer.data();
    source.colorTable = colorTable.data();
  }
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;
};

struct SaveCase {
  bool rle;
  bool bottomFirst;
  KernelFaults faults;
};

Observed observeSave(const Plugin& plugin,
                     const bench::Picture& picture,
                     const SaveCase& c,
                     const std::string& path) {
  Observed seen;
  unlink(path.c_str());
  SaveHost host(picture, c.bottomFirst);
  FltSaveRequest request = kit::pictureSaveRequest(host.source, path.c_str(), c.rle);
  observeRun(seen, c.faults, [&] { return plugin.save(&request); });
  seen.records = std::to_string(request.saveFlags);
  if (fs::exists(path)) seen.file = bench::readFile(path);
  unlink(path.c_str());
  return seen;
}

struct Tally {
  uint32_t compared = 0;
  uint32_t differed = 0;
};

void compare(Tally& tally, const std::string& what, const Observed& a, const Observed& b) {
  ++tally.compared;
  if (a == b) return;
  ++tally.differed;
  std::string detail;
  if (a.result != b.result)
    detail = "result " + std::to_string(a.result) + " / " + std::to_string(b.result);
  else if (a.log != b.log)
    detail = "call log: " + firstDifference(a.log, b.log);
  else if (a.rows != b.rows)
    detail = "rows";
  else if (a.file != b.file)
    detail = "file bytes";
  else if (a.peak != b.peak)
    detail = "peak " + std::to_string(a.peak) + " / " + std::to_string(b.peak);
  else
    detail = "records or release";
  if (tally.differed <= 20) fprintf(stderr, "DIFFERS %s: %s\n", what.c_str(), detail.c_str());
}

KernelFaults noFaults() {
  KernelFaults faults{};
  return faults;
}

// The load requests each file is read with: buffer sizes either side of the clamp and below a
// row, reads cut into small pieces, data that ends early, refused blocks, a stopping host, bands.
std::vector<LoadCase> loadCases(uint32_t height) {
  std::vector<LoadCase> cases;
  const int32_t tall = static_cast<int32_t>(height);
  for (const int32_t depth : {8, 24, 32, 16})
    cases.push_back(LoadCase{depth, 8192, 0, tall, -1, noFaults()});
  for (const int32_t size : {5, 100, 2048, 3000, 8192, 100000, 262144})
    cases.push_back(LoadCase{32, size, 0, tall, -1, noFaults()});
  cases.push_back(LoadCase{32, 8192, tall / 3, tall / 2, -1, noFaults()});
  cases.push_back(LoadCase{32, 8192, 0, tall, tall / 2, noFaults()});
  for (const int32_t piece : {1, 3, 7, 129}) {
    KernelFaults faults{};
    faults.readPieceMax = piece;
    cases.push_back(LoadCase{32, 2048, 0, tall, -1, faults});
  }
  for (const uint32_t from : {2u, 3u, 4u, 5u, 8u}) {
    KernelFaults faults{};
    faults.endReadsFrom = from;
    cases.push_back(LoadCase{32, 2048, 0, tall, -1, faults});
    faults.endReadsFrom = 0;
    faults.failReadNth = from;
    faults.failReadResult = 77;
    cases.push_back(LoadCase{32, 2048, 0, tall, -1, faults});
  }
  for (const uint32_t nth : {1u, 2u, 3u}) {
    KernelFaults faults{};
    faults.failAllocNth = nth;
    faults.failAllocCount = nth == 3 ? 4 : 1;
    cases.push_back(LoadCase{32, 8192, 0, tall, -1, faults});
  }
  KernelFaults over{};
  over.overReportReadsFrom = 3;
  over.overReportBytes = 5;
  cases.push_back(LoadCase{32, 2048, 0, tall, -1, over});
  return cases;
}

std::vector<SaveCase> saveCases(uint32_t height) {
  std::vector<SaveCase> cases;
  for (const bool rle : {false, true}) {
    for (const bool bottomFirst : {false, true})
      cases.push_back(SaveCase{rle, bottomFirst, noFaults()});
    for (const uint32_t nth : {1u, 2u, 3u, 4u, 3 * height + 1, 4 * height}) {
      KernelFaults faults{};
      faults.failAllocNth = nth;
      cases.push_back(SaveCase{rle, true, faults});
    }
    for (const uint32_t nth : {1u, 2u, 3u, height}) {
      KernelFaults faults{};
      faults.failWriteNth = nth;
      faults.failWriteResult = 3;
      cases.push_back(SaveCase{rle, true, faults});
    }
  }
  return cases;
}

// Pictures whose rows the encoder and decoder see in every shape: noise, runs of every length,
// runs longer than a packet, odd widths, every depth.
std::vector<bench::Picture> savePictures() {
  std::vector<bench::Picture> pictures;
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (const int bytesPerPixel : {1, 2, 3, 4}) {
    for (const int width : {1, 2, 3, 5, 8, 17, 31, 64, 129, 130, 257, 1000}) {
      bench::Picture picture;
      picture.width = width;
      picture.height = 9;
      picture.bytesPerPixel = bytesPerPixel;
      picture.kind = bytesPerPixel == 1 ? bench::Kind::ColorMapped : bench::Kind::TrueColor;
      picture.pixels.resize(picture.pixelBytes());
      if (bytesPerPixel == 1) {
        picture.palette.resize(256 * 3);
        for (size_t i = 0; i < picture.palette.size(); ++i)
          picture.palette[i] = static_cast<uint8_t>(i * 5 + 1);
      }
      for (int y = 0; y < picture.height; ++y) {
        // Row y: runs of up to 2^y pixels (y 0: noise; the last rows: runs past a packet),
        // values from a small set so that equal neighbours also appear by chance.
        uint8_t* row = picture.pixels.data() + picture.rowBytes() * static_cast<size_t>(y);
        int x = 0;
        while (x < width) {
          const int run = 1 + static_cast<int>(next() % (1u << std::min(y, 8)));
          const uint32_t value = next() % (y % 3 == 0 ? 4 : 65536);
          for (int k = 0; k < run && x < width; ++k, ++x) {
            for (int b = 0; b < bytesPerPixel; ++b)
              row[static_cast<size_t>(x) * bytesPerPixel + b] =
                  static_cast<uint8_t>(value >> (3 * b));
          }
        }
      }
      pictures.push_back(std::move(picture));
    }
  }
  for (const auto content : {bench::Content::Photo, bench::Content::Graphic}) {
    pictures.push_back(bench::makePicture(content, bench::Kind::TrueColor, 3, 300, 40));
    pictures.push_back(bench::makePicture(content, bench::Kind::TrueColor, 4, 300, 40));
    // (graphic content comes at 8, 24 and 32 bits only)
    if (content == bench::Content::Photo)
      pictures.push_back(bench::makePicture(content, bench::Kind::TrueColor, 2, 300, 40));
    pictures.push_back(bench::makePicture(content, bench::Kind::ColorMapped, 1, 300, 40));
  }
  return pictures;
}

double seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct PictureSink {
  uint8_t* picture;
  size_t rowBytes;
  int height;
};

int32_t FLT_CALL copyRow(void* userData,
                         BitmapDesc* bitmap,
                         uint8_t* row,
                         int32_t,
                         int32_t delivered,
                         int32_t,
                         void*) {
  auto* sink = static_cast<PictureSink*>(userData);
  const int y =
      bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? sink->height - 1 - delivered : delivered;
  memcpy(sink->picture + sink->rowBytes * static_cast<size_t>(y), row, sink->rowBytes);
  return 1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Old and new on the benchmark's pictures, in the same rounds, alternating which goes first.
void timeBoth(const Plugin& old,
              const Plugin& neu,
              const std::string& dir,
              int side,
              int rounds,
              const std::string& only,
              int32_t readBufferSize) {
  struct Timed {
    const char* name;
    bench::Content content;
    bench::Kind kind;
    int bytesPerPixel;
  };
  const Timed kinds[] = {
      {"photo-24", bench::Content::Photo, bench::Kind::TrueColor, 3},
      {"photo-32", bench::Content::Photo, bench::Kind::TrueColor, 4},
      {"photo-16", bench::Content::Photo, bench::Kind::TrueColor, 2},
      {"graphic-24", bench::Content::Graphic, bench::Kind::TrueColor, 3},
      {"graphic-32", bench::Content::Graphic, bench::Kind::TrueColor, 4},
      {"graphic-8 cmap", bench::Content::Graphic, bench::Kind::ColorMapped, 1},
      {"photo-8 grey", bench::Content::Photo, bench::Kind::Grey, 1},
  };
  printf(
      "\nold and new, %d x %d, readBufferSize %d, median of %d interleaved rounds (ms), "
      "new / old speed\n",
      side, side, static_cast<int>(readBufferSize), rounds);
  printf("%-16s %-10s %9s %9s %8s\n", "picture", "operation", "old", "new", "speed");
  kernelSetLogging(0);
  for (const Timed& kind : kinds) {
    const bench::Picture picture =
        bench::makePicture(kind.content, kind.kind, kind.bytesPerPixel, side, side);
    const std::string rleFile = dir + "/timed-rle.tga", rawFile = dir + "/timed-raw.tga";
    bench::writeFile(rleFile, bench::encodeTga(picture, true));
    bench::writeFile(rawFile, bench::encodeTga(picture, false));
    Bytes destination(picture.pixelBytes());
    SaveHost host(picture, false);
    const std::string output = dir + "/timed-out.tga";

    struct Operation {
      const char* name;
      int which;  // 0 load rle, 1 load raw, 2 save rle, 3 save raw
    };
    for (const Operation op : {Operation{"load-rle", 0}, Operation{"load-raw", 1},
                               Operation{"save-rle", 2}, Operation{"save-raw", 3}}) {
      if ((std::string(kind.name) + " " + op.name).find(only) == std::string::npos) continue;
      const auto run = [&](const Plugin& plugin) {
        if (op.which >= 2) unlink(output.c_str());
        const double start = seconds();
        int32_t result;
        if (op.which < 2) {
          PictureSink sink{destination.data(), picture.rowBytes(), picture.height};
          BitmapDesc bitmap{};
          bitmap.width = picture.width;
          bitmap.height = picture.height;
          bitmap.bitsPerPixel = picture.bytesPerPixel * 8;
          FltLoadRequest request{};
          const std::string& path = op.which == 0 ? rleFile : rawFile;
          request.fileName = path.c_str();
          request.bitmap = &bitmap;
          request.rowCallback = copyRow;
          request.userData = &sink;
          request.readBufferSize = readBufferSize;
          request.rowCount = picture.height;
          result = plugin.load(&request);
          kernelForgetBitmapPalette(&bitmap);
        } else {
          FltSaveRequest request =
              kit::pictureSaveRequest(host.source, output.c_str(), op.which == 2);
          result = plugin.save(&request);
        }
        const double elapsed = seconds() - start;
        if (result != FLT_SUCCESS) {
          fprintf(stderr, "%s %s failed: %d\n", kind.name, op.name, result);
          exit(1);
        }
        return elapsed;
      };
      std::vector<double> oldTimes, newTimes;
      for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
          oldTimes.push_back(run(old));
          newTimes.push_back(run(neu));
        } else {
          newTimes.push_back(run(neu));
          oldTimes.push_back(run(old));
        }
      }
      const double o = median(oldTimes), n = median(newTimes);
      printf("%-16s %-10s %9.2f %9.2f %7.2fx\n", kind.name, op.name, 1e3 * o, 1e3 * n, o / n);
      fflush(stdout);
    }
    unlink(rleFile.c_str());
    unlink(rawFile.c_str());
    unlink(output.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int side = 2048, rounds = 11;
  int32_t readBufferSize = 8192;
  std::string only;
  bool compareOnly = false, timeOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--side=", 0) == 0)
      side = atoi(arg.c_str() + 7);
    else if (arg.rfind("--rounds=", 0) == 0)
      rounds = atoi(arg.c_str() + 9);
    else if (arg.rfind("--only=", 0) == 0)
      only = arg.substr(7);
    else if (arg.rfind("--read-buffer=", 0) == 0)
      readBufferSize = std::clamp(atoi(arg.c_str() + 14), 1, 64 << 20);
    else if (arg == "--no-timing")
      compareOnly = true;
    else if (arg == "--timing-only")
      timeOnly = true;
    else
      positional.push_back(arg);
  }
  if (positional.size() < 2) {
    fprintf(stderr, "usage: %s OLD_PLUGIN NEW_PLUGIN [CORPUS_DIR] [--side=N] [--rounds=N]\n",
            argv[0]);
    return 2;
  }
  const Plugin old = openPlugin(positional[0]);
  const Plugin neu = openPlugin(positional[1]);

  // In memory when there is /dev/shm, so that the timings are the filter's, not a disk's.
  std::string pattern =
      fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  pattern += "/tga-filter-diff-XXXXXX";
  if (!mkdtemp(pattern.data())) return 2;
  const std::string dir = pattern;
  if (timeOnly) {
    timeBoth(old, neu, dir, side, rounds, only, readBufferSize);
    fs::remove_all(dir);
    return 0;
  }

  // The files loaded: the corpus, the test kit's small files of every type, and the benchmark's
  // kinds of content at a size that takes several refills.
  std::vector<std::string> files;
  if (positional.size() > 2 && fs::is_directory(positional[2])) {
    for (const auto& entry : fs::recursive_directory_iterator(positional[2])) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
  }
  const size_t corpusFiles = files.size();
  int made_files = 0;
  for (const kit::TestImage& image : kit::testImages()) {
    const std::string path = dir + "/kit-" + std::to_string(made_files++) + ".tga";
    bench::writeFile(path, image.file);
    files.push_back(path);
  }
  for (const bench::Picture& picture : savePictures()) {
    for (const bool rle : {true, false}) {
      const std::string path = dir + "/made-" + std::to_string(made_files++) + ".tga";
      bench::writeFile(path, bench::encodeTga(picture, rle));
      files.push_back(path);
    }
  }

  Tally loads, saves;
  for (const std::string& path : files) {
    const Bytes bytes = bench::readFile(path);
    const uint32_t height =
        bytes.size() >= 18 ? static_cast<uint32_t>(bytes[14] | bytes[15] << 8) : 1;
    const std::vector<LoadCase> cases = loadCases(std::max<uint32_t>(height, 1));
    for (size_t i = 0; i < cases.size(); ++i) {
      compare(loads, path + " load case " + std::to_string(i), observeLoad(old, path, cases[i]),
              observeLoad(neu, path, cases[i]));
    }
  }
  const std::string output = dir + "/saved.tga";
  int pictureIndex = 0;
  for (const bench::Picture& picture : savePictures()) {
    const std::vector<SaveCase> cases = saveCases(static_cast<uint32_t>(picture.height));
    for (size_t i = 0; i < cases.size(); ++i) {
      compare(saves, "picture " + std::to_string(pictureIndex) + " save case " + std::to_string(i),
              observeSave(old, picture, cases[i], output),
              observeSave(neu, picture, cases[i], output));
    }
    ++pictureIndex;
  }
  printf(
      "differential: %zu files (%zu from the corpus), %u loads compared, %u differed; "
      "%d pictures, %u saves compared, %u differed\n",
      files.size(), corpusFiles, loads.compared, loads.differed, pictureIndex, saves.compared,
      saves.differed);
  fflush(stdout);

  if (!compareOnly && rounds > 0) timeBoth(old, neu, dir, side, rounds, only, readBufferSize);
  fs::remove_all(dir);
  return loads.differed == 0 && saves.differed == 0 ? 0 : 1;
}
