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
//
// The inputs are in diff_inputs, the request kinds in diff_requests, the comparison in
// diff_compare, the timing in diff_timing; this file runs them.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_images.h"
#include "diff_compare.h"
#include "diff_host.h"
#include "diff_inputs.h"
#include "diff_requests.h"
#include "diff_timing.h"

namespace fs = std::filesystem;
using namespace diff;

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  Timing timing;
  bool compareOnly = false, timeOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--side=", 0) == 0)
      timing.side = atoi(arg.c_str() + 7);
    else if (arg.rfind("--rounds=", 0) == 0)
      timing.rounds = atoi(arg.c_str() + 9);
    else if (arg.rfind("--only=", 0) == 0)
      timing.only = arg.substr(7);
    else if (arg.rfind("--read-buffer=", 0) == 0)
      timing.readBufferSize = std::clamp(atoi(arg.c_str() + 14), 1, 64 << 20);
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
  timing.dir = dir;
  if (timeOnly) {
    timeBoth(old, neu, timing);
    fs::remove_all(dir);
    return 0;
  }

  // The files loaded: the corpus, the test kit's small files of every type, and the benchmark's
  // kinds of content at a size that takes several refills.
  size_t corpusFiles = 0;
  const std::vector<std::string> files =
      loadFiles(positional.size() > 2 ? positional[2] : std::string(), dir, &corpusFiles);

  Tally loads, saves;
  for (const std::string& path : files) {
    const bench::Bytes bytes = bench::readFile(path);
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

  if (!compareOnly && timing.rounds > 0) timeBoth(old, neu, timing);
  fs::remove_all(dir);
  return loads.differed == 0 && saves.differed == 0 ? 0 : 1;
}
