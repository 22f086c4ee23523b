// tgahost: probes, decodes, encodes, converts and checks TGA files through the filter plug-in.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "png_io.h"
#include "tga_files.h"
#include "tool.h"

namespace tgahost {

namespace {

const char kUsage[] =
    "usage: tgahost [--plugin PATH] COMMAND ...\n"
    "\n"
    "  info FILE... [--json]              what the filter reports about each file\n"
    "  decode IN.tga OUT.png [--rgba] [--first-row N] [--rows N] [--read-buffer BYTES]\n"
    "                                     the picture as PNG, top row first\n"
    "  encode IN.png OUT.tga --depth 8|16|24|32 [--rle]\n"
    "  convert IN.tga OUT.tga --depth 8|16|24|32 [--rle]\n"
    "  check PATH... [--jobs N]           load every .tga file (folders recursively)\n"
    "\n"
    "decode, encode, convert and check refuse pictures of more than --max-pixels N pixels\n"
    "(default 178956970); decode and convert refuse files whose pixel data ends early unless\n"
    "--allow-truncated.\n"
    "  demo [--out DIR]                   save, load and check sample pictures\n"
    "\n"
    "The plug-in is taken from --plugin, else $TGAHOST_PLUGIN, else beside tgahost.\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage.\n";

struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one
};

const std::set<std::string> kValueOptions = {"--plugin", "--first-row", "--rows", "--read-buffer",
                                             "--depth",  "--jobs",      "--out",  "--max-pixels"};
struct CommandShape {
  std::set<std::string> options;
  size_t minFiles;
  size_t maxFiles;
  const char* files;
};
const std::map<std::string, CommandShape> kCommands = {
    {"info", {{"--json"}, 1, SIZE_MAX, "at least one FILE"}},
    {"decode",
     {{"--rgba", "--first-row", "--rows", "--read-buffer", "--max-pixels", "--allow-truncated"},
      2,
      2,
      "IN.tga and OUT.png"}},
    {"encode", {{"--depth", "--rle", "--max-pixels"}, 2, 2, "IN.png and OUT.tga"}},
    {"convert",
     {{"--depth", "--rle", "--read-buffer", "--max-pixels", "--allow-truncated"},
      2,
      2,
      "IN.tga and OUT.tga"}},
    {"check", {{"--jobs", "--max-pixels"}, 1, SIZE_MAX, "at least one PATH"}},
    {"demo", {{"--out"}, 0, 0, "no file names"}},
};

int usageError(const std::string& message) {
  fprintf(stderr, "tgahost: %s (tgahost --help lists the commands)\n", message.c_str());
  return kExitUsage;
}

// Parses the arguments; an empty error means they are well formed for the command.
bool parse(int argc, char** argv, Arguments* args, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      if (kValueOptions.count(arg)) {
        if (i + 1 >= argc) {
          *error = arg + " needs a value";
          return false;
        }
        args->values[arg] = argv[++i];
      } else {
        args->flags.insert(arg);
      }
    } else if (args->command.empty()) {
      args->command = arg;
    } else {
      args->positional.push_back(arg);
    }
  }
  if (args->flags.count("--help")) return true;
  auto shape = kCommands.find(args->command);
  if (shape == kCommands.end()) {
    *error = args->command.empty() ? "no command given" : "unknown command " + args->command;
    return false;
  }
  if (args->positional.size() < shape->second.minFiles ||
      args->positional.size() > shape->second.maxFiles) {
    *error = args->command + " takes " + shape->second.files;
    return false;
  }
  auto check = [&](const std::string& option) {
    if (option == "--plugin" || shape->second.options.count(option)) return true;
    *error = "the " + args->command + " command takes no option " + option;
    return false;
  };
  for (const auto& [option, value] : args->values)
    if (!check(option)) return false;
  for (const std::string& option : args->flags)
    if (!check(option)) return false;
  return true;
}

// A whole decimal number in [low, high].
bool number(const Arguments& args,
            const std::string& option,
            long low,
            long high,
            long* out,
            std::string* error) {
  auto it = args.values.find(option);
  if (it == args.values.end()) return true;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    *error = option + " needs a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + it->second + "'";
    return false;
  }
  *out = value;
  return true;
}

// --max-pixels and --allow-truncated into the options.
bool limitOptions(const Arguments& args, LoadOptions* options, std::string* error) {
  long maxPixels = static_cast<long>(options->maxPixels);
  if (!number(args, "--max-pixels", 1, 65535L * 65535L, &maxPixels, error)) return false;
  options->maxPixels = static_cast<uint64_t>(maxPixels);
  options->allowTruncated = args.flags.count("--allow-truncated") != 0;
  return true;
}

// The warning for a picture written although its data ended early.
void reportTruncated(const Arguments& args, const std::string& in, const TgaInfo& info) {
  reportError(args.command, in,
              "warning: " + truncationMessage(info) + "; the rows after it are as the filter " +
                  "completed them");
}

bool depthOption(const Arguments& args, int32_t* depth, std::string* error) {
  auto it = args.values.find("--depth");
  if (it == args.values.end()) {
    *error = args.command + " needs --depth 8, 16, 24 or 32";
    return false;
  }
  for (int32_t d : {8, 16, 24, 32}) {
    if (it->second == std::to_string(d)) {
      *depth = d;
      return true;
    }
  }
  *error = "--depth takes 8, 16, 24 or 32, not '" + it->second + "'";
  return false;
}

const char* channelName(int32_t channels) {
  static const char* const kNames[] = {"grey", "grey+alpha", "RGB", "RGBA"};
  return channels >= 1 && channels <= 4 ? kNames[channels - 1] : "?";
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

uint64_t fileSize(const std::string& path) {
  std::error_code failure;
  const auto size = std::filesystem::file_size(path, failure);
  return failure ? 0 : static_cast<uint64_t>(size);
}

// ---- commands ----

int runInfo(const Plugin& plugin, const Arguments& args) {
  const bool json = args.flags.count("--json") != 0;
  int status = kExitOk;
  bool first = true;
  for (const std::string& path : args.positional) {
    TgaInfo info;
    std::string error;
    const bool ok = probeTga(plugin, path, &info, &error);
    if (!ok) {
      reportError("info", path, error);
      status = kExitFailed;
    }
    const FileInfoRecord& r = info.record;
    if (json) {
      printf("{\"file\":%s,\"result\":%s", jsonString(path).c_str(),
             info.probed ? std::to_string(info.result).c_str() : "null");
      if (ok) {
        printf(
            ",\"format\":%d,\"width\":%u,\"height\":%u,\"bitsPerPixel\":%d,\"sizeInMemory\":%llu,"
            "\"viewPerspective\":%d,\"colorOrder\":%d,\"compression\":%s,\"flags\":%u}\n",
            r.format, r.width, r.height, r.bitsPerPixel,
            static_cast<unsigned long long>(info.sizeInMemory()), r.viewPerspective, r.colorOrder,
            jsonString(info.compression()).c_str(), r.flags);
      } else {
        printf(
            ",\"error\":%s,\"format\":null,\"width\":null,\"height\":null,\"bitsPerPixel\":null,"
            "\"sizeInMemory\":null,\"viewPerspective\":null,\"colorOrder\":null,"
            "\"compression\":null,\"flags\":null}\n",
            jsonString(error).c_str());
      }
      continue;
    }
    if (!ok) continue;
    if (!first) printf("\n");
    first = false;
    printf("%s\n", path.c_str());
    printf("  format          %d (%s)\n", r.format,
           info.runLength() ? "TGA, run-length" : "TGA, uncompressed");
    printf("  width           %u\n", r.width);
    printf("  height          %u\n", r.height);
    printf("  bits per pixel  %d\n", r.bitsPerPixel);
    printf("  size in memory  %llu bytes\n", static_cast<unsigned long long>(info.sizeInMemory()));
    printf("  row order       %d (%s)\n", r.viewPerspective,
           r.viewPerspective == VIEW_TOP_FIRST ? "top row first" : "bottom row first");
    printf("  colour order    %d (%s)\n", r.colorOrder,
           r.colorOrder == 0 ? "palette" : "direct colour");
    printf("  compression     %s\n", info.runLength() ? info.compression().c_str() : "none");
    printf("  flags           0x%x%s\n", r.flags, (r.flags & INFO_FLAG_16_BIT) ? " (16-bit)" : "");
  }
  fflush(stdout);
  return status;
}

int runDecode(const Plugin& plugin, const Arguments& args) {
  const std::string& in = args.positional[0];
  const std::string& out = args.positional[1];
  std::string error;
  long firstRow = 0, rows = -1, readBuffer = LoadOptions{}.readBufferSize;
  if (!number(args, "--first-row", 0, 65535, &firstRow, &error) ||
      !number(args, "--rows", 1, 65535, &rows, &error) ||
      !number(args, "--read-buffer", 1, 1L << 30, &readBuffer, &error))
    return usageError(error);

  LoadOptions options;
  if (!limitOptions(args, &options, &error)) return usageError(error);
  options.firstRow = static_cast<int32_t>(firstRow);
  options.rowCount = static_cast<int32_t>(rows);
  options.readBufferSize = static_cast<int32_t>(readBuffer);
  if (args.values.count("--first-row") || args.values.count("--rows")) {
    // A band must lie inside the picture: say so as a usage error, before loading.
    TgaInfo info;
    if (!probeTga(plugin, in, &info, &error)) {
      reportError("decode", in, error);
      return kExitFailed;
    }
    const long height = info.record.height;
    if (rows < 0) rows = height - firstRow;
    if (firstRow >= height || rows < 1 || firstRow + rows > height)
      return usageError("decode: rows " + std::to_string(firstRow) + " to " +
                        std::to_string(firstRow + rows - 1) + " are outside the " +
                        std::to_string(height) + " rows of " + in);
    options.rowCount = static_cast<int32_t>(rows);
  }

  Picture picture;
  TgaInfo loaded;
  if (!loadPicture(plugin, in, options, &picture, &error, &loaded)) {
    reportError("decode", in, error);
    return kExitFailed;
  }
  if (loaded.truncatedAfterRow >= 0) reportTruncated(args, in, loaded);
  if (args.flags.count("--rgba")) picture = withChannels(picture, 4);
  if (!writePng(out, picture, &error)) {
    reportError("decode", out, error);
    return kExitFailed;
  }
  printf("wrote %s (%d x %d, %s)\n", out.c_str(), picture.width, picture.height,
         channelName(picture.channels));
  return kExitOk;
}

int save(const Plugin& plugin,
         const Arguments& args,
         const Picture& picture,
         const std::string& out,
         int32_t depth) {
  const bool runLength = args.flags.count("--rle") != 0;
  std::string error;
  if (!saveTga(plugin, picture, out, depth, runLength, &error)) {
    reportError(args.command, out, error);
    return kExitFailed;
  }
  printf("wrote %s (%d x %d, %d bits per pixel, %s, %llu bytes)\n", out.c_str(), picture.width,
         picture.height, depth, runLength ? "run-length" : "uncompressed",
         static_cast<unsigned long long>(fileSize(out)));
  return kExitOk;
}

int runEncode(const Plugin& plugin, const Arguments& args) {
  std::string error;
  int32_t depth = 0;
  if (!depthOption(args, &depth, &error)) return usageError(error);
  LoadOptions limits;
  if (!limitOptions(args, &limits, &error)) return usageError(error);
  Picture picture;
  if (!readPng(args.positional[0], &picture, &error, limits.maxPixels)) {
    reportError("encode", args.positional[0], error);
    return kExitFailed;
  }
  return save(plugin, args, picture, args.positional[1], depth);
}

int runConvert(const Plugin& plugin, const Arguments& args) {
  std::string error;
  int32_t depth = 0;
  long readBuffer = LoadOptions{}.readBufferSize;
  if (!depthOption(args, &depth, &error) ||
      !number(args, "--read-buffer", 1, 1L << 30, &readBuffer, &error))
    return usageError(error);
  LoadOptions options;
  if (!limitOptions(args, &options, &error)) return usageError(error);
  options.readBufferSize = static_cast<int32_t>(readBuffer);
  Picture picture;
  TgaInfo loaded;
  if (!loadPicture(plugin, args.positional[0], options, &picture, &error, &loaded)) {
    reportError("convert", args.positional[0], error);
    return kExitFailed;
  }
  if (loaded.truncatedAfterRow >= 0) reportTruncated(args, args.positional[0], loaded);
  return save(plugin, args, picture, args.positional[1], depth);
}

int runCheckCommand(const Plugin& plugin, const Arguments& args) {
  std::string error;
  long jobs = std::max(1u, std::thread::hardware_concurrency());
  if (!number(args, "--jobs", 1, 256, &jobs, &error)) return usageError(error);
  LoadOptions options;
  if (!limitOptions(args, &options, &error)) return usageError(error);
  return runCheck(plugin, args.positional, static_cast<int>(jobs), options);
}

}  // namespace

void reportError(const std::string& command, const std::string& file, const std::string& message) {
  fprintf(stderr, "tgahost: %s: %s: %s\n", command.c_str(), file.c_str(), message.c_str());
}

}  // namespace tgahost

namespace tgahost {
namespace {

int run(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (!parse(argc, argv, &args, &error)) return usageError(error);
  if (args.flags.count("--help")) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  std::unique_ptr<Plugin> plugin =
      findPlugin(args.values.count("--plugin") ? args.values["--plugin"] : std::string(), &error);
  if (!plugin) {
    fprintf(stderr, "tgahost: %s\n", error.c_str());
    return kExitFailed;
  }
  if (args.command == "info") return runInfo(*plugin, args);
  if (args.command == "decode") return runDecode(*plugin, args);
  if (args.command == "encode") return runEncode(*plugin, args);
  if (args.command == "convert") return runConvert(*plugin, args);
  if (args.command == "check") return runCheckCommand(*plugin, args);
  return runDemo(*plugin, args.values.count("--out") ? args.values["--out"] : std::string());
}

}  // namespace
}  // namespace tgahost

int main(int argc, char** argv) {
  // The library reports its own failures; what is left to catch is running out of memory or
  // threads somewhere on the way.
  try {
    return tgahost::run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "tgahost: %s\n", e.what());
    return tgahost::kExitFailed;
  }
}
