// The differential's two builds of the plug-in, loaded side by side over one kernel, and the
// host's side of a save that both are handed.
#pragma once

#include <string>

#include "bench_images.h"
#include "host_interface/flt_exports.h"
#include "tests/kit/picture_host.h"

namespace diff {

struct Plugin {
  std::string path;
  void* library = nullptr;
  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;
  FltSaveFunction save = nullptr;
};

// The plug-in at path, with its three exports; exits with status 2 when it cannot be loaded.
Plugin openPlugin(const std::string& path);

// The save host's side: the picture as its own converted copy, a row buffer and a colour table
// (the picture's palette, or made-up entries).
struct SaveHost {
  bench::Bytes rowBuffer, colorTable;
  kit::PictureSource source{};

  SaveHost(const bench::Picture& picture, bool bottomFirst);
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;
};

}  // namespace diff
