// Load and save throughput of the filter, side by side with a floor (plain 8 KiB read() calls and
// copies, the cost of just moving the bytes) and with stb_image / stb_image_write decoding and
// encoding the same files, all in one run. Prints a table of medians and ratios (or the same as
// JSON with --json), then the kernel ledger's peak bytes held by the filter during a load and a
// save at two picture sizes.
//
// Options of its own: --json, --size=N (picture side, default 4096), --no-memory, --no-pillow,
// --pillow-repetitions=N, --host-read-buffer=BYTES (the "ours" column's readBufferSize). Everything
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
#include <functional>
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
  bool pillow = true;
  int pillowRepetitions = 9;
  int32_t hostReadBuffer = kHostReadBufferSize;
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
    else if (strcmp(argv[i], "--no-pillow") == 0)
      options.pillow = false;
    else if (strncmp(argv[i], "--pillow-repetitions=", 21) == 0)
      options.pillowRepetitions = std::clamp(atoi(argv[i] + 21), 1, 100);
    else if (strncmp(argv[i], "--host-read-buffer=", 19) == 0)
      options.hostReadBuffer = std::clamp(atoi(argv[i] + 19), 1, 64 << 20);
    else if (strncmp(argv[i], "--size=", 7) == 0)
      options.side = std::clamp(atoi(argv[i] + 7), 16, 65535);
    else
      args.push_back(argv[i]);
  }
  int benchArgc = static_cast<int>(args.size());
  benchmark::Initialize(&benchArgc, args.data());
  return !benchmark::ReportUnrecognizedArguments(benchArgc, args.data());
}

// The column of Wuffs streaming through a buffer of the host's read size: the same room a host
// gives the filter.
std::string wuffsHostColumn(int32_t hostBuffer) {
  return "wuffs " + std::to_string(hostBuffer / 1024) + "K";
}

std::vector<std::string> loadColumns(int32_t hostBuffer) {
  return {"ours",
          "ours 8K",
          "floor@0",
          "floor@px",
          "floor 1x",
          "wuffs 8K",
          wuffsHostColumn(hostBuffer),
          "wuffs mem",
          "stb",
          "pillow*"};
}
const std::vector<std::string> kSaveColumns = {"ours", "floor", "stb", "pillow*"};

// Ours (at the host's read buffer and at 8 KiB), the floors, stb and Wuffs on each load input;
// a benchmark found broken before timing fails at once.
Section registerLoads(Inputs& inputs, const std::set<std::string>& broken, int32_t hostBuffer) {
  const std::string wuffsHost = wuffsHostColumn(hostBuffer);
  Section section{"loads (ours: readBufferSize " + std::to_string(hostBuffer / 1024) +
                      " KiB as a host passes it; ours 8K: 8 KiB)",
                  loadColumns(hostBuffer),
                  {"/floor", "/wuffs", "8K/wuffs8K", "/" + wuffsHost, "/peer"},
                  {}};
  uint8_t* destination = inputs.scratch.data();
  for (const LoadInput& in : inputs.loads) {
    const std::string base = "load/" + in.name + "/";
    const double bytes = static_cast<double>(in.picture->pixelBytes());
    const LoadInput* input = &in;
    TableRow row{in.name, "load", {}, {}};
    auto add = [&](const std::string& column, std::function<bool()> body) {
      const std::string name = base + column;
      const bool isBroken = broken.count(name) != 0;
      registerTimed(name, bytes,
                    [body, isBroken](benchmark::State&) { return !isBroken && body(); });
      row.figures[column] = name;
    };
    add("ours", [input, destination, hostBuffer] {
      return ourLoad(input->path, *input->picture, destination, hostBuffer) == FLT_SUCCESS;
    });
    add("ours 8K", [input, destination] {
      return ourLoad(input->path, *input->picture, destination) == FLT_SUCCESS;
    });
    add("floor@0", [input, destination] {
      return input->rle
                 ? floorLoadBytes(input->path, 0, destination)
                 : floorLoadRaw(input->path, *input->picture, input->pixelStart, 0, destination);
    });
    add("floor@px", [input, destination] {
      return input->rle ? floorLoadBytes(input->path, input->pixelStart, destination)
                        : floorLoadRaw(input->path, *input->picture, input->pixelStart,
                                       input->pixelStart, destination);
    });
    if (in.rle) {
      add("floor 1x", [input, destination] {
        return floorLoadOnce(input->path, input->fileBytes, input->picture->pixelBytes(),
                             destination);
      });
    }
    if (wuffsAvailable()) {
      add("wuffs 8K", [input, destination] {
        return wuffsLoadStream(input->path, kFloorBlock, destination, input->wuffsBytes);
      });
      add(wuffsHost, [input, destination, hostBuffer] {
        return wuffsLoadStream(input->path, static_cast<size_t>(hostBuffer), destination,
                               input->wuffsBytes);
      });
      add("wuffs mem", [input, destination] {
        return wuffsLoadMemory(input->file, destination, input->wuffsBytes);
      });
    }
    add("stb",
        [input] { return stbLoad(input->path, input->picture->width, input->picture->height); });
    row.figures["pillow*"] = base + "pillow*";

    // The goals: as fast as reading the file where the work is a copy, half the floor that
    // writes every output byte once where runs make the output many times the file.
    const bool copyLike = !in.rle || in.photo;
    row.ratios.push_back(
        {"/floor", "ours", {copyLike ? "floor@0" : "floor 1x"}, copyLike ? 0.95 : 0.5, false});
    row.ratios.push_back({"/wuffs", "ours", {"wuffs 8K", "wuffs mem"}, 1.1});
    row.ratios.push_back({"8K/wuffs8K", "ours 8K", {"wuffs 8K"}, 1.0});
    // Against Wuffs given the same room: ahead where the work is a copy of the file, well ahead
    // where packets must be decoded.
    row.ratios.push_back({"/" + wuffsHost, "ours", {wuffsHost}, !in.rle ? 1.0 : 1.1, true});
    row.ratios.push_back(
        {"/peer", "ours", {"wuffs 8K", wuffsHost, "wuffs mem", "stb", "pillow*"}, 0, true});
    section.rows.push_back(row);
  }
  return section;
}

// Ours, the floor, stb saving each picture raw and run-length. Every writer creates a fresh
// file: the old one is removed outside the timed part.
Section registerSaves(Inputs& inputs, const std::set<std::string>& broken) {
  Section section{
      "saves (floor: one write() a row into a fresh file; for run-length, each row "
      "copied once and the run-length file's rows written)",
      kSaveColumns,
      {"/floor", "/pillow", "/peer"},
      {}};
  uint8_t* rowBuffer = inputs.rowScratch.data();
  for (SaveInput& save : inputs.saves) {
    SaveSource* source = save.source.get();
    const SaveInput* input = &save;
    const Picture* picture = save.picture;
    for (const bool rle : {false, true}) {
      const std::string operation = rle ? "save-rle" : "save-raw";
      const std::string base = operation + "/" + save.name + "/";
      const double bytes = static_cast<double>(picture->pixelBytes());
      TableRow row{save.name, operation, {}, {}};
      auto add = [&](const std::string& column, const std::string* output,
                     std::function<bool()> body) {
        const std::string name = base + column;
        const bool isBroken = broken.count(name) != 0;
        registerTimed(name, bytes, [body, isBroken, output](benchmark::State& state) {
          state.PauseTiming();
          unlink(output->c_str());
          state.ResumeTiming();
          return !isBroken && body();
        });
        row.figures[column] = name;
      };
      const std::string* ours = &inputs.ourOutput;
      const std::string* floor = &inputs.floorOutput;
      const std::string* stb = &inputs.stbOutput;
      add("ours", ours,
          [source, rle, ours] { return ourSave(*source, *ours, rle) == FLT_SUCCESS; });
      add("floor", floor, [input, rle, floor, rowBuffer] {
        return rle ? floorSaveRle(*input->picture, input->rleFile, input->rleRowBytes, rowBuffer,
                                  *floor)
                   : floorSaveRaw(*input->picture, *floor);
      });
      add("stb", stb, [picture, rle, stb] { return stbSave(*picture, *stb, rle); });
      row.figures["pillow*"] = base + "pillow*";
      row.ratios.push_back({"/floor", "ours", {"floor"}, rle ? 0.8 : 0.95});
      row.ratios.push_back({"/pillow", "ours", {"pillow*"}, rle ? 0 : 1.1});
      row.ratios.push_back({"/peer", "ours", {"stb", "pillow*"}, rle ? 2.0 : 0});
      section.rows.push_back(row);
    }
  }
  return section;
}

// Pillow on the same files, in its own process after the timed rounds.
void measurePillow(const Inputs& inputs, int repetitions) {
  std::vector<PillowJob> jobs;
  for (const LoadInput& in : inputs.loads)
    jobs.push_back(
        {"load/" + in.name + "/pillow*", false, in.path, "", false, in.picture->pixelBytes()});
  for (const SaveInput& save : inputs.saves) {
    // Pillow reads 16-bit files as 24-bit pictures and would save those: not the same work.
    if (save.picture->bytesPerPixel == 2) continue;
    for (const bool rle : {false, true}) {
      jobs.push_back({std::string(rle ? "save-rle/" : "save-raw/") + save.name + "/pillow*", true,
                      save.rawFile, inputs.pillowOutput, rle, save.picture->pixelBytes()});
    }
  }
  for (const auto& [name, rate] : runPillow(jobs, repetitions))
    setOutsideFigure(name, rate);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) return 2;
  std::ostream& out = options.json ? std::cerr : std::cout;

  Inputs inputs;
  makeInputs(options.side, inputs);
  const std::set<std::string> broken = checkInputs(inputs);

  if (!wuffsAvailable())
    std::cerr << "Wuffs: not built in (no ../shared/peers/wuffs/wuffs-v0.4.c at configure time); "
                 "its columns are left out\n";
  std::vector<Section> sections = {registerLoads(inputs, broken, options.hostReadBuffer),
                                   registerSaves(inputs, broken)};
  runBenchmarks();
  if (options.pillow) measurePillow(inputs, options.pillowRepetitions);

  for (Section& section : sections)
    section = measuredRows(section);
  if (options.json)
    printJson(sections, std::cout);
  else
    printTable(sections, std::cout);

  bool peaksOk = true;
  if (options.memory) printPeaks(measurePeaks(inputs.dir, peaksOk), out);

  benchmark::Shutdown();
  return broken.empty() && peaksOk ? 0 : 1;
}
