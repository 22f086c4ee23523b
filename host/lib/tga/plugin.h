// Loads a filter plug-in at run time and holds its entry points.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host_interface/flt_exports.h"

namespace tgahost {

class Plugin {
 public:
  // Opens the library at path, resolves fltInfo, fltLoad, fltSave and the registration export
  // by name, and calls the registration export first. Returns null, with the reason in *error,
  // when the library cannot be opened, lacks an export, or refuses to register.
  static std::unique_ptr<Plugin> open(const std::string& path, std::string* error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  int32_t info(FltInfoRequest* request) const { return info_(request); }
  int32_t load(FltLoadRequest* request) const { return load_(request); }
  int32_t save(FltSaveRequest* request) const { return save_(request); }
  const std::string& path() const { return path_; }

 private:
  Plugin() = default;
  void* library_ = nullptr;
  std::string path_;
  FltInfoFunction info_ = nullptr;
  FltLoadFunction load_ = nullptr;
  FltSaveFunction save_ = nullptr;
};

// File name of the plug-in as built (libtga.so, tga.dll, ...).
std::string pluginFileName();

// The folder that holds the running executable, or "" when it cannot be told.
std::string executableDir();

// Finds and opens the plug-in: the explicit path if one is given (--plugin), else
// $TGAHOST_PLUGIN if set, else the plug-in beside the executable, else the one in the
// installation's plug-in folder (../lib/tga_filter from an installed tool). Only the first of
// these that is given is tried, except that the installed copy backs up the one beside the
// executable.
std::unique_ptr<Plugin> findPlugin(const std::string& explicitPath, std::string* error);

}  // namespace tgahost
