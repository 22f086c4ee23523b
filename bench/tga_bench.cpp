// Load and save throughput of the filter, side by side with a floor (plain 8 KiB read() calls and
// copies, the cost of just moving the bytes) and with stb_image / stb_image_write decoding and
// encoding the same files, all in one run. Prints a table of medians and ratios (or the same as
// JSON with --json), then the kernel ledger's peak bytes held by the filter during a load and a
// save at two picture sizes.
//
// Options of its own: --json, --size=N (picture side, default 4096), --no-memory. Everything
// else goes to Google Benchmark (--benchmark_filter=..., --benchmark_repetitions=N, ...).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_images.h"
#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"
#include "host_interface/flt_records.h"

namespace {

using namespace bench;

constexpr int32_t kReadBufferSize = 8192;
constexpr size_t kFloorBlock = 8192;

// ---- the host side of our loads and saves ----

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
  const int y = bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? sink->height - 1 - rowsDelivered
                                                             : rowsDelivered;
  memcpy(sink->picture + sink->rowBytes * static_cast<size_t>(y), row, sink->rowBytes);
  return 1;
}

int32_t ourLoad(const std::string& path, const Picture& p, uint8_t* destination) {
  BitmapDesc bitmap{};
  bitmap.width = p.width;
  bitmap.height = p.height;
  bitmap.bitsPerPixel = p.bytesPerPixel * 8;
  LoadSink sink{destination, p.rowBytes(), p.height};
  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = copyRowToPicture;
  request.readBufferSize = kReadBufferSize;
  request.firstRow = 0;
  request.rowCount = p.height;
  request.userData = &sink;
  const int32_t result = fltLoad(&request);
  kernelForgetBitmapPalette(&bitmap);
  return result;
}

// The picture is already in the layout the file stores, so the "converted" copy is the picture
// itself and fetching a row is one copy.
struct SaveSource {
  const Picture* picture;
  BitmapDesc bitmap{};
  Bytes rowBuffer;
  Bytes colorTable;
};

int32_t FLT_CALL preparePicture(BitmapDesc* bitmap,
                                BitmapDesc** converted,
                                int32_t,
                                uint32_t*,
                                uint8_t** rowBuffer,
                                int32_t,
                                void* userData,
                                void*,
                                uint8_t** colorTable) {
  auto* source = static_cast<SaveSource*>(userData);
  *converted = bitmap;
  *rowBuffer = source->rowBuffer.data();
  *colorTable = source->colorTable.data();
  return 1;
}

int32_t FLT_CALL fetchPictureRow(BitmapDesc*,
                                 BitmapDesc*,
                                 uint8_t* rowBuffer,
                                 int32_t rowIndex,
                                 int32_t,
                                 uint32_t,
                                 void* userData,
                                 void*,
                                 uint8_t*) {
  const Picture& p = *static_cast<SaveSource*>(userData)->picture;
  memcpy(rowBuffer, p.row(rowIndex), p.rowBytes());
  return 1;
}

int32_t FLT_CALL releasePicture(BitmapDesc*, BitmapDesc**, uint32_t*, uint8_t**, uint8_t**) {
  return 1;
}

std::unique_ptr<SaveSource> saveSource(const Picture& p) {
  auto source = std::make_unique<SaveSource>();
  source->picture = &p;
  source->bitmap.width = p.width;
  source->bitmap.height = p.height;
  source->bitmap.bitsPerPixel = p.bytesPerPixel * 8;
  source->bitmap.viewPerspective = VIEW_TOP_FIRST;
  source->rowBuffer.resize(p.rowBytes());
  source->colorTable.assign(COLOR_TABLE_MIN_BYTES, 0);
  for (size_t i = 0; i < 256 && !p.palette.empty(); ++i)
    memcpy(&source->colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i], &p.palette[3 * i], 3);
  return source;
}

int32_t ourSave(SaveSource& source, const std::string& path, bool rle) {
  FltSaveRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &source.bitmap;
  request.bitsPerPixel = source.picture->bytesPerPixel * 8;
  request.format = rle ? FORMAT_TGA_RLE : FORMAT_TGA;
  request.userData = &source;
  request.prepareCallback = preparePicture;
  request.fetchRowCallback = fetchPictureRow;
  request.releaseCallback = releasePicture;
  return fltSave(&request);
}

// ---- the floor ----

// Like any TGA reader, the floor reads the header (and colour map) first and the pixel data
// after it in 8 KiB blocks, so its reads start at the same file offsets as the filter's: how
// fast read() copies depends on the offset's alignment on some machines, and that is the
// format's doing, not the reader's.
int openAtPixels(const std::string& path, size_t pixelStart) {
  const int fd = open(path.c_str(), O_RDONLY);
  uint8_t header[18 + 768];
  if (fd >= 0 && (pixelStart > sizeof header ||
                  read(fd, header, pixelStart) != static_cast<ssize_t>(pixelStart))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies the pixel data of each row into its place in the picture (bottom row first in the
// file).
bool floorLoadRaw(const std::string& path, const Picture& p, size_t pixelStart, uint8_t* dest) {
  const int fd = openAtPixels(path, pixelStart);
  if (fd < 0) return false;
  alignas(64) uint8_t block[kFloorBlock];
  const size_t rowBytes = p.rowBytes();
  size_t inRow = 0;
  int rowsLeft = p.height;
  uint8_t* row = dest + rowBytes * static_cast<size_t>(p.height - 1);
  ssize_t got;
  while (rowsLeft > 0 && (got = read(fd, block, sizeof block)) > 0) {
    const uint8_t* from = block;
    size_t left = static_cast<size_t>(got);
    while (left > 0 && rowsLeft > 0) {
      const size_t piece = std::min(left, rowBytes - inRow);
      memcpy(row + inRow, from, piece);
      from += piece;
      left -= piece;
      inRow += piece;
      if (inRow == rowBytes) {
        inRow = 0;
        --rowsLeft;
        row -= rowBytes;
      }
    }
  }
  close(fd);
  return rowsLeft == 0;
}

// For a run-length file: the same reads and a plain copy of every byte of the packets.
bool floorLoadBytes(const std::string& path, size_t pixelStart, uint8_t* dest) {
  const int fd = openAtPixels(path, pixelStart);
  if (fd < 0) return false;
  alignas(64) uint8_t block[kFloorBlock];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0) {
    memcpy(dest, block, static_cast<size_t>(got));
    dest += got;
  }
  close(fd);
  return got == 0;
}

// ---- stb peers ----

void writeToFile(void* context, void* data, int size) {
  fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE*>(context));
}

bool stbSave(const Picture& p, const std::string& path, bool rle) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  stbi_write_tga_with_rle = rle ? 1 : 0;
  const int ok =
      stbi_write_tga_to_func(writeToFile, f, p.width, p.height, p.bytesPerPixel, p.pixels.data());
  return fclose(f) == 0 && ok != 0;
}

// ---- inputs and the table ----

struct Target {
  enum Against { None, Floor, Stb } against = None;
  double ratio = 0;
};

struct LoadInput {
  std::string name;
  const Picture* picture;
  bool rle;
  Target target;
  std::string path = {};
  size_t pixelStart = 0;
  size_t fileBytes = 0;
};

struct TableRow {
  std::string input;
  std::string operation;
  std::string ours, floor, stb;  // benchmark names; floor empty for saves
  Target target;
};

// Wall-clock MB/s (10^6 bytes of pixel data a second) of every repetition, by benchmark name.
std::map<std::string, std::vector<double>> g_samples;
std::map<std::string, double> g_pixelBytes;

template <class Run>
bool runFailed(const Run& run) {
  if constexpr (requires { run.error_occurred; })
    return run.error_occurred;
  else if constexpr (requires { run.skipped; })
    return static_cast<bool>(run.skipped);
  else
    return false;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || runFailed(run) || run.iterations <= 0 ||
          run.real_accumulated_time <= 0)
        continue;
      const std::string& name = run.run_name.function_name;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      g_samples[name].push_back(g_pixelBytes[name] / seconds / 1e6);
    }
    // The console shows one line a benchmark: the median, or the single run.
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (runs.size() == 1 || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
        shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Spread of the repetitions: (max - min) / median.
double spread(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return (*hi - *lo) / median(v);
}

double figure(const std::string& name) {
  auto it = g_samples.find(name);
  return it == g_samples.end() ? 0 : median(it->second);
}

std::string number(double value, const char* format) {
  if (value <= 0) return "n/a";
  char text[32];
  snprintf(text, sizeof text, format, value);
  return text;
}

// A ratio cut (not rounded) to two decimals, so that 0.896 shows as 0.89x beside a missed 0.9x.
std::string ratio(double value) {
  return number(std::floor(value * 100) / 100, "%.2fx");
}

void printTable(const std::vector<TableRow>& rows, std::ostream& out) {
  char line[256];
  snprintf(line, sizeof line, "%-18s %-9s %9s %9s %9s %10s %9s %7s  %s\n", "input", "operation",
           "ours", "floor", "stb", "ours/floor", "ours/stb", "spread", "target");
  out << line;
  for (const TableRow& row : rows) {
    const double ours = figure(row.ours);
    const double floor = row.floor.empty() ? 0 : figure(row.floor);
    const double stb = figure(row.stb);
    double worst = 0;
    for (const std::string* name : {&row.ours, &row.floor, &row.stb}) {
      if (!name->empty() && g_samples.count(*name))
        worst = std::max(worst, spread(g_samples[*name]));
    }
    std::string target = "-";
    if (row.target.against != Target::None) {
      const double have = row.target.against == Target::Floor ? (floor > 0 ? ours / floor : 0)
                                                              : (stb > 0 ? ours / stb : 0);
      snprintf(line, sizeof line, ">= %gx %s: %s", row.target.ratio,
               row.target.against == Target::Floor ? "floor" : "stb",
               have <= 0                  ? "not measured"
               : have >= row.target.ratio ? "met"
                                          : "MISSED");
      target = line;
    }
    snprintf(line, sizeof line, "%-18s %-9s %9s %9s %9s %10s %9s %6s%%  %s\n", row.input.c_str(),
             row.operation.c_str(), number(ours, "%.0f").c_str(),
             row.floor.empty() ? "-" : number(floor, "%.0f").c_str(), number(stb, "%.0f").c_str(),
             row.floor.empty() ? "-" : ratio(floor > 0 ? ours / floor : 0).c_str(),
             ratio(stb > 0 ? ours / stb : 0).c_str(), number(worst * 100, "%.0f").c_str(),
             target.c_str());
    out << line;
  }
  out << "(MB/s = 10^6 bytes of pixel data a second, wall clock, median of the repetitions;\n"
         " spread = (max - min) / median over the repetitions of the row's noisiest column)\n";
}

void printJson(const std::vector<TableRow>& rows, std::ostream& out) {
  auto value = [](double v) { return v > 0 ? number(v, "%.1f") : std::string("null"); };
  out << "[\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const TableRow& row = rows[i];
    out << "  {\"input\": \"" << row.input << "\", \"operation\": \"" << row.operation
        << "\", \"ours\": " << value(figure(row.ours))
        << ", \"floor\": " << (row.floor.empty() ? "null" : value(figure(row.floor)))
        << ", \"stb\": " << value(figure(row.stb)) << "}" << (i + 1 < rows.size() ? "," : "")
        << "\n";
  }
  out << "]\n";
}

// ---- memory ----

struct Peak {
  std::string what;
  int side;
  uint64_t peak;
  uint64_t bound;
};

// Bytes of the ledger held during the call, above what was live before it.
uint64_t peakDuring(const std::function<int32_t()>& call, bool& ok) {
  const uint64_t before = kernelLiveBytes();
  kernelResetPeak();
  ok = call() == FLT_SUCCESS && kernelLiveBytes() == before;
  return kernelPeakBytes() - before;
}

std::vector<Peak> measurePeaks(const std::string& dir, bool& allOk) {
  std::vector<Peak> peaks;
  allOk = true;
  for (const int side : {256, 8192}) {
    const Picture p = makePicture(Content::Graphic, Kind::TrueColor, 3, side, side);
    Bytes destination(p.pixelBytes());
    const uint64_t rowBytes = p.rowBytes();
    const uint64_t loadBound = 3 * (static_cast<uint64_t>(side) + 4) + 8192;
    // Output block (width + row bytes), the two pixel blocks and the raw-stretch block.
    const uint64_t rleSaveBound = side + rowBytes + 2 * 3 + rowBytes;
    for (const bool rle : {false, true}) {
      const std::string path = dir + (rle ? "/peak-rle.tga" : "/peak-raw.tga");
      writeFile(path, encodeTga(p, rle));
      bool ok = false;
      const uint64_t load = peakDuring([&] { return ourLoad(path, p, destination.data()); }, ok);
      ok = ok && destination == p.pixels;
      allOk = allOk && ok && load <= loadBound;
      peaks.push_back(
          {std::string("load 24-bit ") + (rle ? "rle" : "raw") + (ok ? "" : " (FAILED)"), side,
           load, loadBound});
      unlink(path.c_str());
      auto source = saveSource(p);
      const uint64_t save = peakDuring([&] { return ourSave(*source, path, rle); }, ok);
      allOk = allOk && ok && save <= (rle ? rleSaveBound : 0);
      peaks.push_back(
          {std::string("save 24-bit ") + (rle ? "rle" : "raw") + (ok ? "" : " (FAILED)"), side,
           save, rle ? rleSaveBound : 0});
      unlink(path.c_str());
    }
  }
  return peaks;
}

void printPeaks(const std::vector<Peak>& peaks, std::ostream& out) {
  out << "\nkernel ledger: peak bytes held by the filter during one call\n";
  char line[160];
  snprintf(line, sizeof line, "%-20s %11s %10s %10s  %s\n", "call", "picture", "peak", "bound",
           "within");
  out << line;
  for (const Peak& p : peaks) {
    const std::string size = std::to_string(p.side) + " x " + std::to_string(p.side);
    snprintf(line, sizeof line, "%-20s %11s %10llu %10llu  %s\n", p.what.c_str(), size.c_str(),
             static_cast<unsigned long long>(p.peak), static_cast<unsigned long long>(p.bound),
             p.peak <= p.bound ? "yes" : "NO");
    out << line;
  }
  out << "(load bound: one row buffer, 3 x (width + 4) bytes, plus 8 KiB; run-length save bound:\n"
         " the row's blocks, output block of width + row bytes, two pixels and a row of bytes)\n";
}

// A private folder for the inputs and outputs, in memory when /dev/shm is there.
std::string makeWorkDir() {
  std::string base;
  if (const char* chosen = getenv("TGA_BENCH_DIR"))
    base = chosen;
  else if (access("/dev/shm", W_OK) == 0)
    base = "/dev/shm";
  else
    base = std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/tga-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    exit(1);
  }
  return pattern;
}

template <class Body>
void registerTimed(const std::string& name, double pixelBytes, Body body) {
  g_pixelBytes[name] = pixelBytes;
  benchmark::RegisterBenchmark(name.c_str(),
                               [body, pixelBytes](benchmark::State& state) {
                                 for (auto _ : state) {
                                   if (!body(state)) {
                                     state.SkipWithError("the operation failed");
                                     break;
                                   }
                                 }
                                 state.SetBytesProcessed(static_cast<int64_t>(
                                     pixelBytes * static_cast<double>(state.iterations())));
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false, memory = true;
  int side = 4096;
  std::vector<char*> args = {argv[0]};
  // Defaults for a shared, noisy machine: several short repetitions, run in random order so that
  // a burst of load elsewhere hits ours, the floor and stb alike. Later flags override them.
  std::string repetitions = "--benchmark_repetitions=9", minTime = "--benchmark_min_time=0.1",
              interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(minTime.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0)
      json = true;
    else if (strcmp(argv[i], "--no-memory") == 0)
      memory = false;
    else if (strncmp(argv[i], "--size=", 7) == 0)
      side = std::clamp(atoi(argv[i] + 7), 16, 65535);
    else
      args.push_back(argv[i]);
  }
  int benchArgc = static_cast<int>(args.size());
  benchmark::Initialize(&benchArgc, args.data());
  if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data())) return 2;
  std::ostream& out = json ? std::cerr : std::cout;

  const std::string dir = makeWorkDir();
  std::cerr << "making " << side << " x " << side << " inputs in " << dir << "\n";
  const Picture photo24 = makePicture(Content::Photo, Kind::TrueColor, 3, side, side);
  const Picture graphic24 = makePicture(Content::Graphic, Kind::TrueColor, 3, side, side);
  const Picture graphic32 = makePicture(Content::Graphic, Kind::TrueColor, 4, side, side);
  const Picture graphic8 = makePicture(Content::Graphic, Kind::ColorMapped, 1, side, side);
  const Picture photo8 = makePicture(Content::Photo, Kind::Grey, 1, side, side);

  const Target floor90{Target::Floor, 0.9}, floor85{Target::Floor, 0.85};
  const Target stb10{Target::Stb, 10}, stb3{Target::Stb, 3};
  std::vector<LoadInput> loads = {
      {"photo-24 raw", &photo24, false, floor90},     {"photo-24 rle", &photo24, true, floor85},
      {"graphic-24 rle", &graphic24, true, stb10},    {"graphic-32 rle", &graphic32, true, stb10},
      {"graphic-8 cmap rle", &graphic8, true, stb10}, {"photo-8 grey raw", &photo8, false, floor90},
  };
  const std::vector<std::pair<std::string, const Picture*>> saves = {{"photo-24", &photo24},
                                                                     {"graphic-24", &graphic24},
                                                                     {"graphic-32", &graphic32},
                                                                     {"graphic-8 cmap", &graphic8},
                                                                     {"photo-8 grey", &photo8}};

  size_t scratchBytes = 0;
  int fileIndex = 0;
  for (LoadInput& in : loads) {
    in.path = dir + "/input-" + std::to_string(fileIndex++) + ".tga";
    const Bytes file = encodeTga(*in.picture, in.rle);
    writeFile(in.path, file);
    in.fileBytes = file.size();
    in.pixelStart = 18 + (in.picture->kind == Kind::ColorMapped ? 768 : 0);
    (void)readFile(in.path);  // in the page cache before anything is timed
    scratchBytes = std::max({scratchBytes, in.fileBytes, in.picture->pixelBytes()});
  }
  // One destination for every load, touched once here so no timed run pays its page faults.
  Bytes scratch(scratchBytes + kFloorBlock, 0);

  // Check once, before timing, that what is timed does the work: our loads give the picture
  // back, stb reads the file, and our saves load back as the picture.
  std::map<std::string, bool> broken;
  for (const LoadInput& in : loads) {
    const bool ours =
        ourLoad(in.path, *in.picture, scratch.data()) == FLT_SUCCESS &&
        memcmp(scratch.data(), in.picture->pixels.data(), in.picture->pixelBytes()) == 0;
    int x = 0, y = 0, comp = 0;
    FILE* f = fopen(in.path.c_str(), "rb");
    stbi_uc* decoded = f ? stbi_load_from_file(f, &x, &y, &comp, 0) : nullptr;
    if (f) fclose(f);
    const bool stb = decoded && x == in.picture->width && y == in.picture->height;
    stbi_image_free(decoded);
    if (!ours) broken["load/" + in.name + "/ours"] = true;
    if (!stb) broken["load/" + in.name + "/stb"] = true;
    std::cerr << in.name << ": " << in.fileBytes / 1000 << " kB file for "
              << in.picture->pixelBytes() / 1000 << " kB of pixels" << (ours ? "" : "; ours FAILED")
              << (stb ? "" : "; stb FAILED") << "\n";
  }
  const std::string ourOutput = dir + "/output-ours.tga", stbOutput = dir + "/output-stb.tga";
  std::vector<std::unique_ptr<SaveSource>> sources;
  for (const auto& [name, picture] : saves) {
    sources.push_back(saveSource(*picture));
    for (const bool rle : {false, true}) {
      unlink(ourOutput.c_str());
      const bool ok = ourSave(*sources.back(), ourOutput, rle) == FLT_SUCCESS &&
                      ourLoad(ourOutput, *picture, scratch.data()) == FLT_SUCCESS &&
                      memcmp(scratch.data(), picture->pixels.data(), picture->pixelBytes()) == 0;
      if (!ok) {
        broken[std::string(rle ? "save-rle/" : "save-raw/") + name + "/ours"] = true;
        std::cerr << name << (rle ? " rle" : " raw") << " save: ours FAILED to round-trip\n";
      }
    }
  }
  unlink(ourOutput.c_str());

  std::vector<TableRow> rows;
  for (const LoadInput& in : loads) {
    const std::string base = "load/" + in.name + "/";
    const double bytes = static_cast<double>(in.picture->pixelBytes());
    const LoadInput* input = &in;
    uint8_t* destination = scratch.data();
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
      // stb converts too: BGR to RGB, colour-map indices to colours, and it flips the rows.
      FILE* f = fopen(input->path.c_str(), "rb");
      if (!f || stbBroken) return false;
      int x, y, comp;
      stbi_uc* decoded = stbi_load_from_file(f, &x, &y, &comp, 0);
      fclose(f);
      benchmark::DoNotOptimize(decoded);
      stbi_image_free(decoded);
      return decoded != nullptr;
    });
    rows.push_back({in.name, "load", base + "ours", base + "floor", base + "stb", in.target});
  }
  for (size_t i = 0; i < saves.size(); ++i) {
    const auto& [name, picture] = saves[i];
    SaveSource* source = sources[i].get();
    for (const bool rle : {false, true}) {
      const std::string operation = rle ? "save-rle" : "save-raw";
      const std::string base = operation + "/" + name + "/";
      const double bytes = static_cast<double>(picture->pixelBytes());
      const bool oursBroken = broken.count(base + "ours") != 0;
      // Both writers create a fresh file: the old one is removed outside the timed part.
      registerTimed(base + "ours", bytes,
                    [source, rle, oursBroken, &ourOutput](benchmark::State& state) {
                      state.PauseTiming();
                      unlink(ourOutput.c_str());
                      state.ResumeTiming();
                      return !oursBroken && ourSave(*source, ourOutput, rle) == FLT_SUCCESS;
                    });
      const Picture* p = picture;
      registerTimed(base + "stb", bytes, [p, rle, &stbOutput](benchmark::State& state) {
        state.PauseTiming();
        unlink(stbOutput.c_str());
        state.ResumeTiming();
        return stbSave(*p, stbOutput, rle);
      });
      rows.push_back({name, operation, base + "ours", "", base + "stb", rle ? stb3 : Target{}});
    }
  }

  CollectingReporter reporter(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::vector<TableRow> measured;
  for (const TableRow& row : rows) {
    if (g_samples.count(row.ours) || g_samples.count(row.floor) || g_samples.count(row.stb))
      measured.push_back(row);
  }
  if (json)
    printJson(measured, std::cout);
  else
    printTable(measured, std::cout);

  bool peaksOk = true;
  if (memory) printPeaks(measurePeaks(dir, peaksOk), out);

  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return broken.empty() && peaksOk ? 0 : 1;
}
