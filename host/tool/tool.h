// Pieces of tgahost shared by its commands.
#pragma once

#include <string>
#include <vector>

#include "plugin.h"
#include "tga_files.h"

namespace tgahost {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "tgahost: COMMAND: FILE: MESSAGE" on stderr.
void reportError(const std::string& command, const std::string& file, const std::string& message);

// Loads every .tga file among paths (folders recursively) on `jobs` threads, holding one row per
// job; anything that is not a regular file is skipped and counted.
int runCheck(const Plugin& plugin,
             const std::vector<std::string>& paths,
             int jobs,
             const LoadOptions& options);

// Makes, saves, probes, loads and checks sample pictures, writing into outDir (a fresh folder
// when empty).
int runDemo(const Plugin& plugin, const std::string& outDir);

}  // namespace tgahost
