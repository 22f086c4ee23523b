/*
 * Measures how long two plug-ins take over the same loads and saves, and prints one line per
 * picture and operation. For each picture it writes a run-length and a raw file, then runs each
 * selected operation once per plug-in in every round and compares the medians. Loads deliver rows
 * through copyRow into one shared destination; saves read from one SaveHost built before the clock
 * starts. A failed call ends the process, so no median includes one.
 */
#include "diff_timing.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bench_images.h"
#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "tests/kit/picture_host.h"

namespace diff {

using bench::Bytes;

namespace {

// The monotonic clock is not moved by changes to the system time, so differences between two
// readings are usable as durations.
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

// Places a row by how many were delivered before it. In a bottom-first picture of 4 rows,
// delivered 0 goes to row 3 and delivered 3 to row 0. It relies on delivered staying below the
// sink's height.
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

// Takes a copy because sorting reorders the values. Needs at least one value; with an even number
// it gives the upper of the middle two, so the third smallest of 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Old and new on the benchmark's pictures, in the same rounds, alternating which goes first.
void timeBoth(const Plugin& old, const Plugin& neu, const Timing& timing) {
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
      timing.side, timing.side, static_cast<int>(timing.readBufferSize), timing.rounds);
  printf("%-16s %-10s %9s %9s %8s\n", "picture", "operation", "old", "new", "speed");
  // Switched off before anything is timed, and not switched back on here.
  kernelSetLogging(0);
  for (const Timed& kind : kinds) {
    const bench::Picture picture =
        bench::makePicture(kind.content, kind.kind, kind.bytesPerPixel, timing.side, timing.side);
    const std::string rleFile = timing.dir + "/timed-rle.tga",
                      rawFile = timing.dir + "/timed-raw.tga";
    bench::writeFile(rleFile, bench::encodeTga(picture, true));
    bench::writeFile(rawFile, bench::encodeTga(picture, false));
    Bytes destination(picture.pixelBytes());
    SaveHost host(picture, false);
    const std::string output = timing.dir + "/timed-out.tga";

    struct Operation {
      const char* name;
      int which;  // 0 load rle, 1 load raw, 2 save rle, 3 save raw
    };
    for (const Operation op : {Operation{"load-rle", 0}, Operation{"load-raw", 1},
                               Operation{"save-rle", 2}, Operation{"save-raw", 3}}) {
      // Matches against text such as "graphic-24 load-rle", so "graphic-24 load" selects both
      // loads of that picture. An empty filter is found in any string and selects everything.
      if ((std::string(kind.name) + " " + op.name).find(timing.only) == std::string::npos) continue;
      const auto run = [&](const Plugin& plugin) {
        // Done before the clock starts, so each save creates its file anew and the deletion is not
        // timed.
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
          request.readBufferSize = timing.readBufferSize;
          request.rowCount = picture.height;
          result = plugin.load(&request);
          // Needs the bitmap while it still exists, and falls inside the timed span for both
          // plug-ins alike.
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
      for (int round = 0; round < timing.rounds; ++round) {
        // Taking turns spreads any advantage of running second: with 11 rounds, old goes first in
        // 6 and new in 5.
        if (round % 2 == 0) {
          oldTimes.push_back(run(old));
          newTimes.push_back(run(neu));
        } else {
          newTimes.push_back(run(neu));
          oldTimes.push_back(run(old));
        }
      }
      const double o = median(oldTimes), n = median(newTimes);
      // Seconds become milliseconds. The speed is old time over new, so 12 ms against 8 ms prints
      // 1.50x, and above 1 means new is faster.
      printf("%-16s %-10s %9.2f %9.2f %7.2fx\n", kind.name, op.name, 1e3 * o, 1e3 * n, o / n);
      fflush(stdout);
    }
    // The next picture writes its files under the same names.
    unlink(rleFile.c_str());
    unlink(rawFile.c_str());
    unlink(output.c_str());
  }
}

}  // namespace diff
