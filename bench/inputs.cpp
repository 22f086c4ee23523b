/*
 * Prepares the pictures and files the benchmark works on, then proves that the operations do their
 * work on them. makeInputs must run first: it creates the folder, the pictures, the load files and
 * the shared buffers, and leaves each save's run-length data empty. checkInputs then loads and
 * saves through those buffers, and fills in the run-length bytes and row lengths from our own
 * output. Loads and saves hold pointers into Inputs::pictures, so that vector must not change once
 * they are made.
 */
#include "inputs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "host_interface/flt_codes.h"
#include "peers.h"

namespace bench {

namespace {

// The order matters: pictures[i] is made from kPictures[i], and both the lookup by name and the
// list of saves pair them by index.
constexpr PictureSpec kPictures[] = {
    {.name = "photo-24", .content = Content::Photo, .kind = Kind::TrueColor, .bytesPerPixel = 3},
    {.name = "photo-32", .content = Content::Photo, .kind = Kind::TrueColor, .bytesPerPixel = 4},
    {.name = "photo-16", .content = Content::Photo, .kind = Kind::TrueColor, .bytesPerPixel = 2},
    {.name = "graphic-24",
     .content = Content::Graphic,
     .kind = Kind::TrueColor,
     .bytesPerPixel = 3},
    {.name = "graphic-32",
     .content = Content::Graphic,
     .kind = Kind::TrueColor,
     .bytesPerPixel = 4},
    {.name = "graphic-8 cmap",
     .content = Content::Graphic,
     .kind = Kind::ColorMapped,
     .bytesPerPixel = 1},
    {.name = "photo-8 grey", .content = Content::Photo, .kind = Kind::Grey, .bytesPerPixel = 1},
};

// Each name must match an entry of kPictures exactly, since pictureNamed ends the process
// otherwise.
const LoadCase kLoads[] = {
    {.picture = "photo-24", .rle = false},     {.picture = "photo-24", .rle = true},
    {.picture = "photo-32", .rle = true},      {.picture = "photo-16", .rle = false},
    {.picture = "photo-16", .rle = true},      {.picture = "graphic-24", .rle = true},
    {.picture = "graphic-32", .rle = true},    {.picture = "graphic-8 cmap", .rle = true},
    {.picture = "photo-8 grey", .rle = false},
};

// A private folder for the inputs and outputs, in memory when /dev/shm is there.
std::string makeWorkDir() {
  std::string base;
  // The environment variable wins over /dev/shm, which is used only when writable.
  if (const char* chosen = getenv("TGA_BENCH_DIR"))
    base = chosen;
  else if (access("/dev/shm", W_OK) == 0)
    base = "/dev/shm";
  else
    base = std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/tga-bench-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
  // afterwards.
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    exit(1);
  }
  return pattern;
}

// The pointer leads into inputs.pictures and stays good only while that vector is not reallocated.
const Picture* pictureNamed(const Inputs& inputs, const char* name) {
  for (size_t i = 0; i < std::size(kPictures); ++i) {
    if (strcmp(kPictures[i].name, name) == 0) return &inputs.pictures[i];
  }
  fprintf(stderr, "no picture named %s\n", name);
  exit(1);
}

// Overwrites scratch, which must hold the whole picture. The pixels are compared only when the
// load succeeded, so stale bytes from an earlier load cannot pass.
bool givesPictureBack(const std::string& path, const Picture& picture, uint8_t* scratch) {
  return ourLoad(path, picture, scratch) == FLT_SUCCESS &&
         memcmp(scratch, picture.pixels.data(), picture.pixelBytes()) == 0;
}

}  // namespace

Inputs::~Inputs() {
  // dir is empty until makeInputs has set it, and then there is nothing to remove.
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void makeInputs(int side, Inputs& inputs) {
  inputs.dir = makeWorkDir();
  inputs.ourOutput = inputs.dir + "/output-ours.tga";
  inputs.stbOutput = inputs.dir + "/output-stb.tga";
  inputs.floorOutput = inputs.dir + "/output-floor.tga";
  inputs.pillowOutput = inputs.dir + "/output-pillow.tga";
  std::cerr << "making " << side << " x " << side << " inputs in " << inputs.dir << "\n";
  inputs.pictures.reserve(std::size(kPictures));
  for (const PictureSpec& spec : kPictures)
    inputs.pictures.push_back(makePicture(spec.content, spec.kind, spec.bytesPerPixel, side, side));

  size_t scratchBytes = 0;
  // All pictures are in place by now, so the pointers taken from here on are not upset by the
  // vector growing.
  for (const LoadCase& c : kLoads) {
    const Picture* picture = pictureNamed(inputs, c.picture);
    const std::string path = inputs.dir + "/input-" + std::to_string(inputs.loads.size()) + ".tga";
    Bytes file = encodeTga(*picture, c.rle);
    writeFile(path, file);
    (void)readFile(path);  // in the page cache before anything is timed
    // Pixel data starts at 18, or at 18 + 768 = 786 when a colour map comes first.
    const size_t pixelStart = 18 + (picture->kind == Kind::ColorMapped ? 768 : 0);
    const size_t wuffsBytes = wuffsPixelBytes(file);
    // Both sizes are taken before the file's bytes are moved into the table, because the scratch
    // size below still needs them.
    const size_t fileBytes = file.size();
    inputs.loads.push_back({.name = std::string(c.picture) + (c.rle ? " rle" : " raw"),
                            .picture = picture,
                            .rle = c.rle,
                            .photo = strncmp(c.picture, "photo", 5) == 0,
                            .path = path,
                            .pixelStart = pixelStart,
                            .fileBytes = fileBytes,
                            .file = std::move(file),
                            .wuffsBytes = wuffsBytes});
    // The file's size counts as well as the decoded sizes, so one buffer can also take a plain
    // copy of a file's bytes.
    scratchBytes = std::max({scratchBytes, fileBytes, picture->pixelBytes(), wuffsBytes});
  }
  // Touched once here so no timed run pays its page faults.
  inputs.scratch.assign(scratchBytes + kFloorBlock, 0);

  size_t rowBytes = 0;
  for (size_t i = 0; i < std::size(kPictures); ++i) {
    const Picture& picture = inputs.pictures[i];
    const std::string rawFile = inputs.dir + "/source-" + std::to_string(i) + ".tga";
    writeFile(rawFile, encodeTga(picture, false));
    // rleFile and rleRowBytes stay empty here; checkInputs fills them once a run-length save has
    // loaded back correctly.
    inputs.saves.push_back({.name = kPictures[i].name,
                            .picture = &picture,
                            .source = saveSource(picture),
                            .rawFile = rawFile,
                            .rleFile = {},
                            .rleRowBytes = {}});
    rowBytes = std::max(rowBytes, picture.rowBytes());
  }
  inputs.rowScratch.assign(rowBytes, 0);
}

// A failure does not stop the checks: its benchmark name goes into the set and the next operation
// is tried.
std::set<std::string> checkInputs(Inputs& inputs) {
  std::set<std::string> broken;
  uint8_t* scratch = inputs.scratch.data();
  for (const LoadInput& in : inputs.loads) {
    const bool ours = givesPictureBack(in.path, *in.picture, scratch);
    // The same load with the larger read buffer, reported under its own name because it is a
    // separate benchmark.
    const bool oursHost =
        ourLoad(in.path, *in.picture, scratch, kHostReadBufferSize) == FLT_SUCCESS &&
        memcmp(scratch, in.picture->pixels.data(), in.picture->pixelBytes()) == 0;
    const bool stb = stbLoad(in.path, in.picture->width, in.picture->height);
    // Wuffs gives its own pixel format; it must read the file, and agree between its two ways.
    bool wuffs = in.wuffsBytes > 0 && wuffsLoadMemory(in.file, scratch, in.wuffsBytes);
    if (wuffs) {
      // A copy is needed because the streamed loads below write over the same scratch. After one
      // mismatch the remaining block size is not tried.
      const Bytes fromMemory(scratch, scratch + in.wuffsBytes);
      for (const size_t block : {kFloorBlock, static_cast<size_t>(kHostReadBufferSize)})
        wuffs = wuffs && wuffsLoadStream(in.path, block, scratch, in.wuffsBytes) &&
                memcmp(scratch, fromMemory.data(), in.wuffsBytes) == 0;
    }
    if (!ours) broken.insert("load/" + in.name + "/ours 8K");
    if (!oursHost) broken.insert("load/" + in.name + "/ours");
    if (!stb) broken.insert("load/" + in.name + "/stb");
    // One Wuffs result stands for its three benchmarks, so they are reported together. Without
    // Wuffs in the build nothing is reported.
    if (wuffsAvailable() && !wuffs) {
      broken.insert("load/" + in.name + "/wuffs 8K");
      broken.insert("load/" + in.name + "/wuffs mem");
      broken.insert("load/" + in.name + "/wuffs " + std::to_string(kHostReadBufferSize / 1024) +
                    "K");
    }
    std::cerr << in.name << ": " << in.fileBytes / 1000 << " kB file for "
              << in.picture->pixelBytes() / 1000 << " kB of pixels"
              << (ours && oursHost ? "" : "; ours FAILED") << (stb ? "" : "; stb FAILED")
              << (!wuffsAvailable() || wuffs ? "" : "; Wuffs FAILED") << "\n";
  }
  for (SaveInput& save : inputs.saves) {
    for (const bool rle : {false, true}) {
      // With the old file gone, what is read back can only come from this save.
      unlink(inputs.ourOutput.c_str());
      bool ok = ourSave(*save.source, inputs.ourOutput, rle) == FLT_SUCCESS &&
                givesPictureBack(inputs.ourOutput, *save.picture, scratch);
      if (ok && rle) {
        save.rleFile = readFile(inputs.ourOutput);
        const Bytes& f = save.rleFile;
        // Header, image id and colour map (8-bit pictures are saved colour-mapped).
        const size_t pixelStart =
            f.size() < 18 ? f.size() : 18 + f[0] + (f[5] | f[6] << 8) * ((f[7] + 7) / 8);
        ok = rleRowLengths(save.rleFile, *save.picture, pixelStart, save.rleRowBytes);
      }
      if (!ok) {
        broken.insert(std::string(rle ? "save-rle/" : "save-raw/") + save.name + "/ours");
        std::cerr << save.name << (rle ? " rle" : " raw") << " save: ours FAILED to round-trip\n";
      }
    }
  }
  unlink(inputs.ourOutput.c_str());
  return broken;
}

}  // namespace bench
