#include "grey.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "safe_file.h"
#include "tga_files.h"
#include "tool.h"

namespace tgahost {

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t word(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// The plain grey file at `from` finished into a new file at `to`.
bool finishInto(const std::string& from,
                const std::string& to,
                const Picture& grey,
                const TgaExtras& extras,
                std::string* error) {
  FILE* in = fopen(from.c_str(), "rb");
  FILE* out = in ? fopen(to.c_str(), "wb") : nullptr;
  bool good = out && finishTgaInto(fileno(in), fileno(out), grey, 24, extras, error);
  if (out && fclose(out) != 0) good = false;
  if (in) fclose(in);
  return good;
}

// The grey of each index a colour map gives.
struct GreyMap {
  uint8_t grey[256] = {};
  bool known[256] = {};
  bool map(uint8_t index, uint8_t* to) const {
    if (!known[index]) return false;
    *to = grey[index];
    return true;
  }
};

// The colour map of the filter's file (24-bit entries after the 18-byte header); false when an
// entry is not grey.
bool readGreyMap(const Bytes& file, GreyMap* map, std::string* error) {
  const size_t first = word(file, 3), length = word(file, 5);
  for (size_t j = 0; j < length && first + j < 256; ++j) {
    const uint8_t* e = &file[18 + 3 * j];
    if (e[0] != e[1] || e[1] != e[2]) {
      *error = "the filter's colour map holds a colour that is not grey";
      return false;
    }
    map->grey[first + j] = e[0];
    map->known[first + j] = true;
  }
  return true;
}

// Uncompressed indices from `at` as their greys.
bool greyPixels(const Bytes& file, size_t at, uint64_t pixels, const GreyMap& map, Bytes* out) {
  bool good = file.size() - at >= pixels;
  for (uint64_t i = 0; good && i < pixels; ++i) {
    uint8_t g = 0;
    good = map.map(file[at++], &g);
    out->push_back(g);
  }
  return good;
}

// Run-length packets from `at`, headers kept and indices as their greys.
bool greyPackets(const Bytes& file, size_t at, uint64_t pixels, const GreyMap& map, Bytes* out) {
  bool good = true;
  for (uint64_t done = 0; good && done < pixels;) {
    good = at < file.size();
    if (!good) break;
    const uint8_t header = file[at++];
    const size_t count = (header & 0x7f) + 1u;
    const size_t values = header & 0x80 ? 1 : count;
    good = file.size() - at >= values;
    out->push_back(header);
    for (size_t k = 0; good && k < values; ++k) {
      uint8_t g = 0;
      good = map.map(file[at++], &g);
      out->push_back(g);
    }
    done += count;
  }
  return good;
}

// The filter's 8-bit colour-mapped file (image type 1 or 9, no ID, 24-bit entries) as a
// grey-scale one (3 or 11): every index replaced by its entry's grey, packet headers kept, the
// map gone. False when the file is not such a file or an entry is not grey.
bool mapToGrey(const Bytes& file, Bytes* out, std::string* error) {
  if (file.size() < 18 || file[0] != 0 || file[1] != 1 || (file[2] != 1 && file[2] != 9) ||
      file[16] != 8 || file[7] != 24) {
    *error = "the filter's 8-bit file is not the colour-mapped file expected";
    return false;
  }
  const size_t start = 18 + 3 * static_cast<size_t>(word(file, 5));
  if (start > file.size()) {
    *error = "the filter's colour map runs past its file";
    return false;
  }
  GreyMap map;
  if (!readGreyMap(file, &map, error)) return false;
  *out = Bytes(file.begin(), file.begin() + 18);
  (*out)[1] = 0;  // no colour map
  (*out)[2] = file[2] == 1 ? 3 : 11;
  for (size_t i = 3; i < 8; ++i)
    (*out)[i] = 0;
  const uint64_t pixels = static_cast<uint64_t>(word(file, 12)) * word(file, 14);
  const bool good = file[2] == 1 ? greyPixels(file, start, pixels, map, out)
                                 : greyPackets(file, start, pixels, map, out);
  if (!good) *error = "the filter's pixel data does not fit its header";
  return good;
}

}  // namespace

bool writeOutputBytes(const OutputTarget& out, const Bytes& bytes, std::string* error) {
  ReplacingFile target(out);
  if (!target.ok()) {
    *error = target.error();
    return false;
  }
  FILE* stream = target.openStream();
  bool good = stream != nullptr && fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  const int cause = errno;
  if (stream != nullptr && fclose(stream) != 0) good = false;
  if (!good) {
    *error = target.failure("cannot write " + out.path + ": " + strerror(cause));
    return false;
  }
  if (!target.commit()) {
    *error = target.error();
    return false;
  }
  return true;
}

bool saveGreyTga(const Plugin& plugin,
                 const Picture& grey,
                 const OutputTarget& out,
                 bool* runLength,
                 const TgaExtras& extras,
                 std::string* error) {
  // The intermediate files, removed with their folder when done and by a stop signal.
  ScratchFolder scratch;
  if (!scratch.create(temporaryFolder(), "tgahost-grey", {"saved.tga", "plain.tga", "grey.tga"},
                      error))
    return false;
  const std::string saved = scratch.file("saved.tga");
  const std::string rewritten = scratch.file("grey.tga");
  // The rows in the origin's order (and its descriptor bit) come from the save itself; the ID,
  // the areas and the footer are added once the map is gone, so that their offsets hold.
  TgaExtras order;
  order.topLeft = extras.topLeft;
  Bytes file, greyFile;
  for (bool tryRunLength : {*runLength, false}) {
    if (!saveTga(plugin, grey, saved, 8, tryRunLength, error, &order) ||
        !readWholeFile(saved, &file)) {
      if (error->empty()) *error = "cannot read the filter's file back";
      return false;
    }
    if (!mapToGrey(file, &greyFile, error)) return false;
    *runLength = tryRunLength;
    const uint64_t raw = static_cast<uint64_t>(grey.width) * static_cast<uint64_t>(grey.height);
    if (!tryRunLength || greyFile.size() - 18 <= raw) break;
  }
  TgaExtras rest = extras;
  rest.stampWidth = rest.stampHeight = 0;
  // A grey file has no colour map to read and no alpha: finished as the plain file it now is,
  // the ID, areas and footer written forward around its pixel data.
  const std::string plain = scratch.file("plain.tga");
  if (!writeWholeFile(needsFinishing(grey, 24, rest) ? plain : rewritten, greyFile) ||
      (needsFinishing(grey, 24, rest) && !finishInto(plain, rewritten, grey, rest, error)) ||
      !readWholeFile(rewritten, &greyFile)) {
    if (error->empty()) *error = "cannot write the grey-scale file";
    return false;
  }
  // The rewrite must show the very picture, as fix checks its own.
  Picture check;
  if (!loadPicture(plugin, rewritten, LoadOptions{}, &check, error)) {
    *error = "the grey-scale file does not load (" + *error + "); nothing written";
    return false;
  }
  if (check.channels != 1 || check.width != grey.width || check.height != grey.height ||
      check.pixels != grey.pixels) {
    *error = "the grey-scale file would show another picture; nothing written";
    return false;
  }
  return writeOutputBytes(out, greyFile, error);
}

}  // namespace tgahost
