// Load and save throughput of the filter, side by side with a floor (plain 8 KiB read() calls and
// copies, the cost of just moving the bytes) and with stb_image / stb_image_write decoding and
// encoding the same files, all in one run. Prints a table of medians and ratios (or the same as
// JSON with --json), then the kernel ledger's peak bytes held by the filter during a load and a
// save at two picture sizes.
//
// Options of its own: --json, --size=N (picture side, default 4096), --no-memory. Everything
// else goes to Google Benchmark (--benchmark_filter=..., --benchmark_repetitions=N, ...).
//
// The pieces: our_host (the filter called as a host calls it), peers (the floor and stb),
// inputs (the table of pictures and files, and the checks before timing), report (samples,
// table, JSON, peaks).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "host_interface/flt_codes.h"
#include "inputs.h"
#include "our_host.h"
#include "peers.h"
#include "report.h"

namespace {

using namespace bench;

struct Options {
  bool json = false;
  bool memory = true;
  int side = 4096;
};

// Takes our own options out of argv and hands the rest to Google Benchmark; false when it does
// not know one of them.
bool parseOptions(int argc, char** argv, Options& options) {
  std::vector<char*> args = {argv[0]};
  // Defaults for a shared, noisy machine: several short repetitions, run in random order so that
  // a burst of load elsewhere hits ours, the floor and stb alike. Later flags override them.
  static std::string repetitions = "--benchmark_repetitions=9",
                     minTime = "--benchmark_min_time=0.1",
                     interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(minTime.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0)
      options.json = true;
    else if (strcmp(argv[i], "--no-memory") == 0)
      options.memory = false;
    else if (strncmp(argv[i], "--size=", 7) == 0)
      options.side = std::clamp(atoi(argv[i] + 7), 16, 65535);
    else
      args.push_back(argv[i]);
  }
  int benchArgc = static_cast<int>(args.size());
  benchmark::Initialize(&benchArgc, args.data());
  return !benchmark::ReportUnrecognizedArguments(benchArgc, args.data());
}

// Ours, the floor and stb on each load input; a benchmark found broken before timing fails at
// once.
void registerLoads(Inputs& inputs,
                   const std::set<std::string>& broken,
                   std::vector<TableRow>& rows) {
  uint8_t* destination = inputs.scratch.data();
  for (const LoadInput& in : inputs.loads) {
    const std::string base = "load/" + in.name + "/";
    const double bytes = static_cast<double>(in.picture->pixelBytes());
    const LoadInput* input = &in;
    const bool oursBroken = broken.count(base + "ours") != 0;
    const bool stbBroken = broken.count(base + "stb") != 0;
    registerTimed(base + "floor", bytes, [input, destination](benchmark::State&) {
      return input->rle
                 ? floorLoadBytes(input->path, input->pixelStart, destination)
                 : floorLoadRaw(input->path, *input->picture, input->pixelStart, destination);
    });
    registerTimed(base + "ours", bytes, [input, destination, oursBroken](benchmark::State&) {
      return !oursBroken && ourLoad(input->path, *input->picture, destination) == FLT_SUCCESS;
    });
    registerTimed(base + "stb", bytes, [input, stbBroken](benchmark::State&) {
      return !stbBroken && stbLoad(input->path, input->picture->width, input->picture->height);
    });
    rows.push_back({in.name, "load", base + "ours", base + "floor", base + "stb", in.target});
  }
}

// Ours and stb saving each picture raw and run-length. Both writers create a fresh file: the old
// one is removed outside the timed part.
void registerSaves(const Inputs& inputs,
                   const std::set<std::string>& broken,
                   std::vector<TableRow>& rows) {
  for (const SaveInput& save : inputs.saves) {
    SaveSource* source = save.source.get();
    const Picture* picture = save.picture;
    const std::string* ourOutput = &inputs.ourOutput;
    const std::string* stbOutput = &inputs.stbOutput;
    for (const bool rle : {false, true}) {
      const std::string operation = rle ? "save-rle" : "save-raw";
      const std::string base = operation + "/" + save.name + "/";
      const double bytes = static_cast<double>(picture->pixelBytes());
      const bool oursBroken = broken.count(base + "ours") != 0;
      registerTimed(base + "ours", bytes,
                    [source, rle, oursBroken, ourOutput](benchmark::State& state) {
                      state.PauseTiming();
                      unlink(ourOutput->c_str());
                      state.ResumeTiming();
                      return !oursBroken && ourSave(*source, *ourOutput, rle) == FLT_SUCCESS;
                    });
      registerTimed(base + "stb", bytes, [picture, rle, stbOutput](benchmark::State& state) {
        state.PauseTiming();
        unlink(stbOutput->c_str());
        state.ResumeTiming();
        return stbSave(*picture, *stbOutput, rle);
      });
      rows.push_back(
          {save.name, operation, base + "ours", "", base + "stb", rle ? saveRleTarget : Target{}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) return 2;
  std::ostream& out = options.json ? std::cerr : std::cout;

  Inputs inputs;
  makeInputs(options.side, inputs);
  const std::set<std::string> broken = checkInputs(inputs);

  std::vector<TableRow> rows;
  registerLoads(inputs, broken, rows);
  registerSaves(inputs, broken, rows);
  runBenchmarks();

  const std::vector<TableRow> measured = measuredRows(rows);
  if (options.json)
    printJson(measured, std::cout);
  else
    printTable(measured, std::cout);

  bool peaksOk = true;
  if (options.memory) printPeaks(measurePeaks(inputs.dir, peaksOk), out);

  benchmark::Shutdown();
  return broken.empty() && peaksOk ? 0 : 1;
}
