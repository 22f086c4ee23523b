// tgahost demo: sample pictures of every kind, saved at every depth, raw and run-length, then
// probed, loaded back and compared with what the save was given.
#include <stdio.h>
#include <stdlib.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "png_io.h"
#include "tga_extras.h"
#include "tga_files.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace tgahost {

namespace {

struct Sample {
  std::string name;
  Picture picture;
};

uint8_t clampByte(double v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// 67 x 43: odd sizes, so no row is a multiple of 4 bytes. Each picture has flat areas (runs for
// the run-length encoder) and smooth ones (literal packets).
std::vector<Sample> samples() {
  const int32_t w = 67, h = 43;
  std::vector<Sample> out;
  auto add = [&](const std::string& name, int32_t channels, auto pixel) {
    Picture p(w, h, channels);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        pixel(x, y, p.row(y) + static_cast<size_t>(x) * static_cast<size_t>(channels));
    out.push_back({name, std::move(p)});
  };
  add("grey", 1, [&](int32_t x, int32_t y, uint8_t* d) {
    d[0] = y < 8 ? 200 : clampByte(255.0 * (x + y) / (w + h - 2));
  });
  add("grey-alpha", 2, [&](int32_t x, int32_t y, uint8_t* d) {
    d[0] = clampByte(255.0 * x / (w - 1));
    d[1] = x < 10 ? 255 : clampByte(255.0 * y / (h - 1));
  });
  add("colour-flat", 3, [&](int32_t x, int32_t y, uint8_t* d) {
    static const uint8_t kColours[6][3] = {{220, 20, 60},  {255, 215, 0},   {34, 139, 34},
                                           {30, 144, 255}, {255, 255, 255}, {0, 0, 0}};
    const uint8_t* c = kColours[(x / 12 + y / 9) % 6];
    d[0] = c[0];
    d[1] = c[1];
    d[2] = c[2];
  });
  add("colour-smooth", 3, [&](int32_t x, int32_t y, uint8_t* d) {
    const double angle = std::atan2(y - h / 2.0, x - w / 2.0);
    d[0] = clampByte(127.5 + 127.5 * std::cos(angle));
    d[1] = clampByte(127.5 + 127.5 * std::cos(angle - 2.094));
    d[2] = clampByte(255.0 * y / (h - 1));
  });
  add("colour-alpha", 4, [&](int32_t x, int32_t y, uint8_t* d) {
    d[0] = clampByte(255.0 * x / (w - 1));
    d[1] = 96;
    d[2] = clampByte(255.0 * (h - 1 - y) / (h - 1));
    const double r = std::hypot(x - w / 2.0, y - h / 2.0) / (h / 2.0);
    d[3] = r > 1.0 ? 0 : clampByte(255.0 * (1.0 - r * r));
  });
  return out;
}

// What a file written at `depth` holds when read back: the colours the save was handed, and
// alpha at 32 bits, and as one bit at 16 bits where the picture has alpha (the 8-bit colour map
// is 24-bit).
Picture expectedAfterSave(const Picture& picture, int32_t depth) {
  RawImage raw = fromPicture(picture, depth);
  raw.alphaBit = raw.alphaBit && picture.hasAlpha();
  return toPicture(raw);
}

int maxColourError(const Picture& a, const Picture& b) {
  const Picture x = withChannels(a, 3), y = withChannels(b, 3);
  int worst = 0;
  for (size_t i = 0; i < x.pixels.size(); ++i)
    worst = std::max(worst, std::abs(x.pixels[i] - y.pixels[i]));
  return worst;
}

bool samePixels(const Picture& a, const Picture& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         a.pixels == b.pixels;
}

std::string freshFolder() {
  std::vector<fs::path> bases;
  std::error_code failure;
  bases.push_back(fs::current_path(failure));
  if (const char* tmp = getenv("TMPDIR"); tmp && *tmp) bases.push_back(tmp);
  bases.push_back(fs::temp_directory_path(failure));
  for (const fs::path& base : bases) {
    if (base.empty()) continue;
    for (int n = 1; n < 1000; ++n) {
      const fs::path candidate = base / ("tgahost-demo-" + std::to_string(n));
      if (fs::create_directory(candidate, failure)) return candidate.string();
      if (failure) break;  // not writable: try the next base
    }
  }
  return "";
}

struct Row {
  std::string picture, channels, depth, compression, bytes, probe, loaded, roundTrip, error, alpha;
};

void printTable(const std::vector<Row>& rows) {
  const Row head{"picture", "channels", "depth",      "stored",           "bytes",
                 "probe",   "loaded",   "round trip", "max colour error", "alpha"};
  auto fields = [](const Row& r) {
    return std::vector<std::string>{r.picture, r.channels, r.depth,     r.compression, r.bytes,
                                    r.probe,   r.loaded,   r.roundTrip, r.error,       r.alpha};
  };
  std::vector<size_t> widths(10, 0);
  for (const Row& r : rows) {
    auto f = fields(r);
    for (size_t i = 0; i < f.size(); ++i)
      widths[i] = std::max(widths[i], f[i].size());
  }
  auto h = fields(head);
  for (size_t i = 0; i < h.size(); ++i)
    widths[i] = std::max(widths[i], h[i].size());
  auto print = [&](const Row& r) {
    auto f = fields(r);
    std::string line;
    for (size_t i = 0; i < f.size(); ++i)
      line += f[i] + std::string(widths[i] - f[i].size() + (i + 1 < f.size() ? 2 : 0), ' ');
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    printf("%s\n", line.c_str());
  };
  print(head);
  for (const Row& r : rows)
    print(r);
}

const char* channelWord(int32_t channels) {
  static const char* const kNames[] = {"grey", "grey+alpha", "RGB", "RGBA"};
  return kNames[std::clamp(channels, 1, 4) - 1];
}

// The demo's folder with its tga and png folders: outDir, or a fresh one when empty. False with
// the reason reported.
bool makeFolders(const std::string& outDir,
                 std::string* folder,
                 std::string* tgaDir,
                 std::string* pngDir) {
  std::error_code failure;
  *folder = outDir;
  if (folder->empty()) {
    *folder = freshFolder();
    if (folder->empty()) {
      fprintf(stderr, "tgahost: demo: cannot create a folder here or in the temporary folder\n");
      return false;
    }
  } else {
    fs::create_directories(*folder, failure);
  }
  *tgaDir = (fs::path(*folder) / "tga").string();
  *pngDir = (fs::path(*folder) / "png").string();
  fs::create_directories(*tgaDir, failure);
  fs::create_directories(*pngDir, failure);
  if (failure) {
    reportError("demo", *folder, "cannot create the folder: " + failure.message());
    return false;
  }
  return true;
}

// The probe of a saved sample, in its table row: false when it reports another format, depth
// or size than the save was given.
bool probeMatches(const Plugin& plugin,
                  const std::string& tga,
                  const Picture& picture,
                  int32_t depth,
                  bool runLength,
                  Row* row) {
  TgaInfo info;
  std::string error;
  if (!probeTga(plugin, tga, &info, &error)) {
    reportError("demo", tga, error);
    return false;
  }
  const FileInfoRecord& r = info.record;
  const bool matches = r.format == (runLength ? FORMAT_TGA_RLE : FORMAT_TGA) &&
                       r.bitsPerPixel == depth && r.width == static_cast<uint32_t>(picture.width) &&
                       r.height == static_cast<uint32_t>(picture.height);
  row->probe = std::to_string(r.format) + ", " + std::to_string(r.bitsPerPixel) + " bpp" +
               (matches ? "" : " (WRONG)");
  return matches;
}

// The loaded picture against the one saved, in its table row: true when it is what a save at
// `depth` keeps.
bool compareLoaded(const Picture& loaded, const Picture& saved, int32_t depth, Row* row) {
  row->loaded = channelWord(loaded.channels);
  const bool exact = samePixels(loaded, expectedAfterSave(saved, depth));
  row->roundTrip = exact ? "exact" : "DIFFERS";
  row->error = std::to_string(maxColourError(loaded, saved));
  row->alpha = !saved.hasAlpha() ? "-" : loaded.hasAlpha() ? "kept" : "dropped";
  return exact;
}

// One sample saved at one depth into tgaDir, probed, loaded back, compared with what the save
// was given and written as a PNG into pngDir; the table row says how each step went. False when
// a step failed or the picture came back otherwise.
bool saveAndLoadBack(const Plugin& plugin,
                     const Sample& sample,
                     int32_t depth,
                     bool runLength,
                     const std::string& tgaDir,
                     const std::string& pngDir,
                     Row* row) {
  const std::string stem =
      sample.name + "-" + std::to_string(depth) + (runLength ? "-rle" : "-raw");
  const std::string tga = (fs::path(tgaDir) / (stem + ".tga")).string();
  *row = {sample.name,
          channelWord(sample.picture.channels),
          std::to_string(depth),
          runLength ? "run-length" : "raw",
          "-",
          "-",
          "-",
          "-",
          "-",
          "-"};
  std::string error;
  std::error_code failure;
  // As tgahost writes TGA files, without the footer: a 16-bit file declares its alpha bit.
  const TgaExtras plain;
  if (!saveTga(plugin, sample.picture, tga, depth, runLength, &error, &plain)) {
    reportError("demo", tga, error);
    return false;
  }
  row->bytes = std::to_string(fs::file_size(tga, failure));
  if (!probeMatches(plugin, tga, sample.picture, depth, runLength, row)) return false;
  Picture loaded;
  if (!loadPicture(plugin, tga, LoadOptions{}, &loaded, &error)) {
    row->loaded = "FAILED";
    reportError("demo", tga, error);
    return false;
  }
  const bool exact = compareLoaded(loaded, sample.picture, depth, row);
  const std::string png = (fs::path(pngDir) / (stem + ".png")).string();
  if (!writePng(png, loaded, &error)) {
    reportError("demo", png, error);
    return false;
  }
  return exact;
}

// Bands: rows 10 to 19 of bottom-first files, raw (the filter seeks to the band) and run-length
// (the filter delivers every row and the host keeps the band), against the full load. Returns
// the number of bands that differ.
int checkBands(const Plugin& plugin, const Sample& band, const std::string& tgaDir) {
  int problems = 0;
  std::string error;
  for (bool runLength : {false, true}) {
    const std::string tga =
        (fs::path(tgaDir) / (band.name + "-24" + (runLength ? "-rle" : "-raw") + ".tga")).string();
    Picture full, part;
    LoadOptions options;
    options.firstRow = 10;
    options.rowCount = 10;
    options.readBufferSize = 100;  // smaller than a row: rows come from several reads
    const bool loaded = loadPicture(plugin, tga, LoadOptions{}, &full, &error) &&
                        loadPicture(plugin, tga, options, &part, &error);
    bool same = loaded && part.height == 10;
    for (int32_t y = 0; same && y < 10; ++y)
      same = std::equal(part.row(y), part.row(y) + part.rowBytes(), full.row(10 + y));
    printf("band of rows 10-19 from %s: %s\n", fs::path(tga).filename().string().c_str(),
           same     ? "matches the full load"
           : loaded ? "DIFFERS"
                    : error.c_str());
    if (!same) ++problems;
  }
  return problems;
}

}  // namespace

int runDemo(const Plugin& plugin, const Arguments& args) {
  const std::string& outDir = args.options.demoOut;
  std::string folder, tgaDir, pngDir;
  if (!makeFolders(outDir, &folder, &tgaDir, &pngDir)) return kExitFailed;
  printf("tgahost demo: plug-in %s\n", plugin.path().c_str());
  printf("writing to %s\n\n", folder.c_str());

  std::vector<Row> table;
  int problems = 0, files = 0;
  std::string error;
  const std::vector<Sample> pictures = samples();
  for (const Sample& sample : pictures) {
    const std::string sourcePng = (fs::path(pngDir) / (sample.name + ".png")).string();
    if (!writePng(sourcePng, sample.picture, &error)) {
      reportError("demo", sourcePng, error);
      ++problems;
    }
    for (int32_t depth : {8, 16, 24, 32}) {
      for (bool runLength : {false, true}) {
        Row row;
        if (!saveAndLoadBack(plugin, sample, depth, runLength, tgaDir, pngDir, &row)) ++problems;
        table.push_back(row);
        ++files;
      }
    }
  }
  printTable(table);
  printf("\n");
  problems += checkBands(plugin, pictures[3], tgaDir);
  files += 2;

  printf("\n%d files saved and loaded back, %d problem%s; TGA files in %s, PNGs in %s\n", files,
         problems, problems == 1 ? "" : "s", tgaDir.c_str(), pngDir.c_str());
  return problems ? kExitFailed : kExitOk;
}

}  // namespace tgahost
