// What the host library's fuzz targets share: the plug-in they load through, a scratch file per
// process that holds the input bytes, and a failure that stops the run with its reason.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin.h"

namespace host_fuzz {

// Stops the run: "fuzz_host_load: what: detail", which libFuzzer keeps with the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, detail.c_str());
  abort();
}

// The plug-in of this build, opened once.
inline const tgahost::Plugin& plugin() {
  static std::unique_ptr<tgahost::Plugin> opened = [] {
    std::string error;
    std::unique_ptr<tgahost::Plugin> p = tgahost::Plugin::open(TGA_PLUGIN_PATH, &error);
    if (!p) fail("cannot open the plug-in", error);
    return p;
  }();
  return *opened;
}

// A file of this process's own, in memory where /dev/shm is writable: NAME-PID SUFFIX, removed
// when the run ends (a crash leaves it, beside the input libFuzzer keeps).
inline std::string scratch(const char* suffix) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  static std::vector<std::string> made;
  if (made.empty())
    atexit([] {
      for (const std::string& path : made)
        unlink(path.c_str());
    });
  made.push_back(std::string(dir) + "/" + program_invocation_short_name + "-" +
                 std::to_string(getpid()) + suffix);
  return made.back();
}

inline void writeAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
    fail("cannot write the scratch file", path);
}

}  // namespace host_fuzz
