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

constexpr PictureSpec kPictures[] = {
    {.name = "photo-24", .content = Content::Photo, .kind = Kind::TrueColor, .bytesPerPixel = 3},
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

constexpr Target kFloor90{Target::Floor, 0.9}, kFloor85{Target::Floor, 0.85};
constexpr Target kStb10{Target::Stb, 10};

const LoadCase kLoads[] = {
    {.picture = "photo-24", .rle = false, .target = kFloor90},
    {.picture = "photo-24", .rle = true, .target = kFloor85},
    {.picture = "graphic-24", .rle = true, .target = kStb10},
    {.picture = "graphic-32", .rle = true, .target = kStb10},
    {.picture = "graphic-8 cmap", .rle = true, .target = kStb10},
    {.picture = "photo-8 grey", .rle = false, .target = kFloor90},
};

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

const Picture* pictureNamed(const Inputs& inputs, const char* name) {
  for (size_t i = 0; i < std::size(kPictures); ++i) {
    if (strcmp(kPictures[i].name, name) == 0) return &inputs.pictures[i];
  }
  fprintf(stderr, "no picture named %s\n", name);
  exit(1);
}

bool givesPictureBack(const std::string& path, const Picture& picture, uint8_t* scratch) {
  return ourLoad(path, picture, scratch) == FLT_SUCCESS &&
         memcmp(scratch, picture.pixels.data(), picture.pixelBytes()) == 0;
}

}  // namespace

const Target saveRleTarget{Target::Stb, 3};

Inputs::~Inputs() {
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void makeInputs(int side, Inputs& inputs) {
  inputs.dir = makeWorkDir();
  inputs.ourOutput = inputs.dir + "/output-ours.tga";
  inputs.stbOutput = inputs.dir + "/output-stb.tga";
  std::cerr << "making " << side << " x " << side << " inputs in " << inputs.dir << "\n";
  inputs.pictures.reserve(std::size(kPictures));
  for (const PictureSpec& spec : kPictures)
    inputs.pictures.push_back(makePicture(spec.content, spec.kind, spec.bytesPerPixel, side, side));

  size_t scratchBytes = 0;
  for (const LoadCase& c : kLoads) {
    const Picture* picture = pictureNamed(inputs, c.picture);
    const std::string path = inputs.dir + "/input-" + std::to_string(inputs.loads.size()) + ".tga";
    const Bytes file = encodeTga(*picture, c.rle);
    writeFile(path, file);
    (void)readFile(path);  // in the page cache before anything is timed
    const size_t pixelStart = 18 + (picture->kind == Kind::ColorMapped ? 768 : 0);
    inputs.loads.push_back({.name = std::string(c.picture) + (c.rle ? " rle" : " raw"),
                            .picture = picture,
                            .rle = c.rle,
                            .target = c.target,
                            .path = path,
                            .pixelStart = pixelStart,
                            .fileBytes = file.size()});
    scratchBytes = std::max({scratchBytes, file.size(), picture->pixelBytes()});
  }
  // Touched once here so no timed run pays its page faults.
  inputs.scratch.assign(scratchBytes + kFloorBlock, 0);

  for (size_t i = 0; i < std::size(kPictures); ++i) {
    const Picture& picture = inputs.pictures[i];
    inputs.saves.push_back(
        {.name = kPictures[i].name, .picture = &picture, .source = saveSource(picture)});
  }
}

std::set<std::string> checkInputs(Inputs& inputs) {
  std::set<std::string> broken;
  uint8_t* scratch = inputs.scratch.data();
  for (const LoadInput& in : inputs.loads) {
    const bool ours = givesPictureBack(in.path, *in.picture, scratch);
    const bool stb = stbLoad(in.path, in.picture->width, in.picture->height);
    if (!ours) broken.insert("load/" + in.name + "/ours");
    if (!stb) broken.insert("load/" + in.name + "/stb");
    std::cerr << in.name << ": " << in.fileBytes / 1000 << " kB file for "
              << in.picture->pixelBytes() / 1000 << " kB of pixels" << (ours ? "" : "; ours FAILED")
              << (stb ? "" : "; stb FAILED") << "\n";
  }
  for (SaveInput& save : inputs.saves) {
    for (const bool rle : {false, true}) {
      unlink(inputs.ourOutput.c_str());
      if (ourSave(*save.source, inputs.ourOutput, rle) != FLT_SUCCESS ||
          !givesPictureBack(inputs.ourOutput, *save.picture, scratch)) {
        broken.insert(std::string(rle ? "save-rle/" : "save-raw/") + save.name + "/ours");
        std::cerr << save.name << (rle ? " rle" : " raw") << " save: ours FAILED to round-trip\n";
      }
    }
  }
  unlink(inputs.ourOutput.c_str());
  return broken;
}

}  // namespace bench
