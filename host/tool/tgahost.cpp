// tgahost: probes, decodes, encodes, converts and checks TGA files through the filter plug-in.
#include <ctype.h>
#include <errno.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "input_file.h"
#include "png_io.h"
#include "safe_file.h"
#include "tga_files.h"
#include "tool.h"

#ifndef TGAHOST_VERSION
#define TGAHOST_VERSION "unknown"
#endif

namespace tgahost {

namespace {

// ---- the command line: one table of options, one of commands ----

struct OptionSpec {
  const char* name;
  const char* value;  // how the usage names its value; nullptr for a flag
  const char* help;
};

const OptionSpec kOptions[] = {
    {"--plugin", "PATH", "the filter plug-in (else $TGAHOST_PLUGIN, else beside tgahost)"},
    {"--json", nullptr, "one JSON object per file, one per line"},
    {"--rgba", nullptr, "PNG output: always four channels"},
    {"--first-row", "N", "load a band of rows starting at row N, counted from the top"},
    {"--rows", "N", "the band's number of rows (default: to the bottom)"},
    {"--read-buffer", "BYTES", "the read buffer the filter is given (default 262144)"},
    {"--depth", "8|16|24|32", "TGA output: bits per pixel (default: the source's)"},
    {"--rle", nullptr, "TGA output: run-length compressed"},
    {"--max-pixels", "N", "refuse pictures of more than N pixels (default 178956970)"},
    {"--allow-truncated", nullptr,
     "load a file whose pixel data ends early as far as it goes, with a warning"},
    {"--jobs", "N", "files worked on at once (default: one per processor)"},
    {"--out-dir", "DIR", "several inputs: where their outputs go (names and folders kept)"},
    {"--out", "DIR", "where the demo writes (default: a fresh tgahost-demo-N folder)"},
};

const OptionSpec* findOption(const std::string& name) {
  for (const OptionSpec& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

int runTranscode(const Plugin& plugin, const Arguments& args);
int runCheckCommand(const Plugin& plugin, const Arguments& args);
int runDemoCommand(const Plugin& plugin, const Arguments& args);

enum class Format { Png, Tga };

struct CommandSpec {
  const char* name;
  const char* files;    // the file arguments, as the usage shows them
  const char* summary;  // one line
  const char* details;  // more lines for the command's own help, or ""
  std::vector<const char*> options;
  size_t minFiles;
  size_t maxFiles;
  const char* filesNeeded;  // for the usage error
  int (*run)(const Plugin&, const Arguments&);
  Format output;  // decode, encode, convert: the format of "-" and of the input
  Format input;
};

const CommandSpec kCommands[] = {
    {"info",
     "FILE...",
     "what the filter reports about each file",
     "",
     {"--json"},
     1,
     SIZE_MAX,
     "at least one FILE",
     runInfo,
     Format::Tga,
     Format::Tga},
    {"decode",
     "IN.tga OUT.png",
     "the picture as PNG, top row first",
     "OUT may also end in .tga (a TGA of the same picture); - is standard input or output.\n"
     "Several inputs (files, and folders whose .tga files are taken recursively) go into\n"
     "--out-dir DIR as .png, names and folders kept, --jobs N at once.\n",
     {"--rgba", "--first-row", "--rows", "--read-buffer", "--depth", "--rle", "--max-pixels",
      "--allow-truncated", "--out-dir", "--jobs"},
     1,  // a pair, or several inputs with --out-dir (runTranscode)
     SIZE_MAX,
     "IN.tga and OUT.png",
     runTranscode,
     Format::Png,
     Format::Tga},
    {"encode",
     "IN.png OUT.tga",
     "a PNG as TGA",
     "Without --depth: 32 bits for RGBA, grey+alpha and transparent palette PNGs, 24 for RGB,\n"
     "8 for grey and palette. OUT may also end in .png; - is standard input or output.\n"
     "Several inputs (files, and folders whose .png files are taken recursively) go into\n"
     "--out-dir DIR as .tga, names and folders kept, --jobs N at once.\n",
     {"--depth", "--rle", "--rgba", "--max-pixels", "--out-dir", "--jobs"},
     1,
     SIZE_MAX,
     "IN.png and OUT.tga",
     runTranscode,
     Format::Tga,
     Format::Png},
    {"convert",
     "IN.tga OUT.tga",
     "a TGA at another depth or compression",
     "OUT may be IN itself (replaced only once the new file is complete), or end in .png;\n"
     "- is standard input or output. Several inputs (files, and folders whose .tga files are\n"
     "taken recursively) go into --out-dir DIR, names and folders kept, --jobs N at once.\n",
     {"--depth", "--rle", "--read-buffer", "--rgba", "--max-pixels", "--allow-truncated",
      "--out-dir", "--jobs"},
     1,
     SIZE_MAX,
     "IN.tga and OUT.tga",
     runTranscode,
     Format::Tga,
     Format::Tga},
    {"check",
     "PATH...",
     "load every .tga file (folders recursively)",
     "",
     {"--jobs", "--max-pixels"},
     1,
     SIZE_MAX,
     "at least one PATH",
     runCheckCommand,
     Format::Tga,
     Format::Tga},
    {"demo",
     "",
     "save, load and check sample pictures",
     "",
     {"--out"},
     0,
     0,
     "no file names",
     runDemoCommand,
     Format::Tga,
     Format::Tga},
};

const CommandSpec* findCommand(const std::string& name) {
  for (const CommandSpec& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

std::string optionUsage(const OptionSpec& option) {
  std::string out = option.name;
  if (option.value) out += std::string(" ") + option.value;
  return out;
}

std::string generalUsage() {
  std::string out = "usage: tgahost [--plugin PATH] COMMAND ...\n\n";
  for (const CommandSpec& command : kCommands) {
    std::string line = std::string("  ") + command.name;
    if (*command.files) line += std::string(" ") + command.files;
    for (const char* name : command.options) {
      const std::string option = " [" + optionUsage(*findOption(name)) + "]";
      if (line.size() + option.size() > 80) {  // wrapped under the command's files
        out += line + "\n";
        line = "     ";
      }
      line += option;
    }
    out += line + "\n    " + command.summary + "\n";
  }
  out +=
      "\n"
      "tgahost help COMMAND (or tgahost COMMAND --help) shows a command's options;\n"
      "tgahost --version its version. Options also take the form --option=value.\n"
      "The plug-in is taken from --plugin, else $TGAHOST_PLUGIN, else beside tgahost.\n"
      "Exit status: 0 success, 1 the operation failed, 2 usage.\n";
  return out;
}

std::string commandUsage(const CommandSpec& command) {
  std::string out = std::string("usage: tgahost ") + command.name;
  if (*command.files) out += std::string(" ") + command.files;
  out += " [options]\n\n" + std::string(command.summary) + ".\n" + command.details;
  out += "\noptions:\n";
  std::vector<const char*> names = command.options;
  names.push_back("--plugin");
  for (const char* name : names) {
    const OptionSpec& option = *findOption(name);
    std::string left = "  " + optionUsage(option);
    left.resize(std::max<size_t>(left.size() + 2, 24), ' ');
    out += left + option.help + "\n";
  }
  return out;
}

int usageError(const std::string& message) {
  if (tJobMessages) {
    tJobMessages->error = message;
    return kExitUsage;
  }
  fprintf(stderr, "tgahost: %s (tgahost --help lists the commands)\n", message.c_str());
  return kExitUsage;
}

// What the command line asks for before any command runs.
enum class Request { Run, Help, Version };

// Parses the arguments; false with *error when they are not well formed for the command.
bool parse(int argc, char** argv, Arguments* args, Request* request, std::string* error) {
  *request = Request::Run;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg == "-" || arg.empty() || arg[0] != '-') {
      if (args->command.empty())
        args->command = arg;
      else
        args->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      *request = Request::Help;
      continue;
    }
    if (arg == "--version") {
      *request = Request::Version;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionSpec* option = name.size() > 2 && name[1] == '-' ? findOption(name) : nullptr;
    if (!option) {
      *error = "unknown option " + name;
      return false;
    }
    if (!option->value) {
      if (equals != std::string::npos) {
        *error = name + " takes no value";
        return false;
      }
      args->flags.insert(name);
    } else if (equals != std::string::npos) {
      args->values[name] = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      args->values[name] = argv[++i];
    } else {
      args->values[name] = "";
    }
    // An empty value would mean "here" for --out-dir and "the default" for --plugin.
    if (option->value && args->values[name].empty()) {
      *error = name + " needs a value (" + option->value + ")";
      return false;
    }
  }
  if (args->command == "help") {
    // help [COMMAND]: the command asked about becomes the one whose usage is shown.
    *request = Request::Help;
    args->command = args->positional.empty() ? "" : args->positional[0];
    if (args->positional.size() > 1) {
      *error = "help takes at most one COMMAND";
      return false;
    }
    args->positional.clear();
  }
  const CommandSpec* command = findCommand(args->command);
  if (*request != Request::Run) {
    if (!command && !args->command.empty()) {
      *error = "unknown command " + args->command;
      return false;
    }
    return true;
  }
  if (!command) {
    *error = args->command.empty() ? "no command given" : "unknown command " + args->command;
    return false;
  }
  if (args->positional.size() < command->minFiles || args->positional.size() > command->maxFiles) {
    *error = args->command + " takes " + command->filesNeeded;
    return false;
  }
  auto check = [&](const std::string& option) {
    if (option == "--plugin") return true;
    for (const char* name : command->options)
      if (option == name) return true;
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
            long long low,
            long long high,
            long long* out,
            std::string* error) {
  auto it = args.values.find(option);
  if (it == args.values.end()) return true;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(it->second.c_str(), &end, 10);
  // Digits only: strtoll would also take leading blanks and a sign.
  if (it->second.empty() || !isdigit(static_cast<unsigned char>(it->second[0])) || *end != '\0' ||
      errno != 0 || value < low || value > high) {
    *error = option + " needs a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + it->second + "'";
    return false;
  }
  *out = value;
  return true;
}

// --depth when given: 8, 16, 24 or 32; 0 when not given.
bool depthOption(const Arguments& args, int32_t* depth, std::string* error) {
  *depth = 0;
  auto it = args.values.find("--depth");
  if (it == args.values.end()) return true;
  for (int32_t d : {8, 16, 24, 32}) {
    if (it->second == std::to_string(d)) {
      *depth = d;
      return true;
    }
  }
  *error = "--depth takes 8, 16, 24 or 32, not '" + it->second + "'";
  return false;
}

// --max-pixels and --allow-truncated into the options.
bool limitOptions(const Arguments& args, LoadOptions* options, std::string* error) {
  long long maxPixels = static_cast<long long>(options->maxPixels);
  if (!number(args, "--max-pixels", 1, 65535LL * 65535LL, &maxPixels, error)) return false;
  options->maxPixels = static_cast<uint64_t>(maxPixels);
  options->allowTruncated = args.has("--allow-truncated");
  return true;
}

const char* channelName(int32_t channels) {
  static const char* const kNames[] = {"grey", "grey+alpha", "RGB", "RGBA"};
  return channels >= 1 && channels <= 4 ? kNames[channels - 1] : "?";
}

uint64_t fileSize(const std::string& path) {
  std::error_code failure;
  const auto size = std::filesystem::file_size(path, failure);
  return failure ? 0 : static_cast<uint64_t>(size);
}

// ---- commands ----

// ---- decode, encode, convert ----

// The output format an argument names: by its extension, case-insensitively; "-" gives the
// command's own.
bool outputFormat(const CommandSpec& command,
                  const std::string& out,
                  Format* format,
                  std::string* error) {
  if (out == "-") {
    *format = command.output;
    return true;
  }
  std::string ext = std::filesystem::path(out).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  if (ext == ".png" || ext == ".tga") {
    *format = ext == ".png" ? Format::Png : Format::Tga;
    return true;
  }
  // A device, a FIFO or standard output by another name (/dev/null, /dev/stdout) has no
  // extension to follow.
  const FileIdentity target = outputIdentity(out);
  if (ext.empty() && target.known && !target.folder &&
      (!target.regular || target == outputIdentity("-"))) {
    *format = command.output;
    return true;
  }
  *error = std::string(command.name) + ": cannot tell the output format of " + out +
           ": its name must end in .png or .tga (PNG or TGA), or be - for standard output";
  return false;
}

// The colour type of a PNG file (IHDR, always the first chunk) and whether a tRNS chunk comes
// before the image data; false when the file is too short to say.
bool pngColourType(const std::string& path, int* colourType, bool* transparency) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  uint8_t head[8 + 8 + 13];
  bool ok = fread(head, 1, sizeof head, file) == sizeof head && memcmp(head + 12, "IHDR", 4) == 0;
  if (ok) {
    *colourType = head[25];
    *transparency = false;
    long next = 8 + 8 + 13 + 4;
    uint8_t chunk[8];
    while (fseek(file, next, SEEK_SET) == 0 && fread(chunk, 1, 8, file) == 8) {
      const uint32_t length = (uint32_t{chunk[0]} << 24) | (uint32_t{chunk[1]} << 16) |
                              (uint32_t{chunk[2]} << 8) | chunk[3];
      if (memcmp(chunk + 4, "IDAT", 4) == 0 || length > 0x7fffffffu) break;
      if (memcmp(chunk + 4, "tRNS", 4) == 0) *transparency = true;
      next += 12 + static_cast<long>(length);
    }
  }
  fclose(file);
  return ok;
}

// The depth a PNG becomes without --depth, and the words that say why.
int32_t depthForPng(const std::string& path, const Picture& picture, std::string* why) {
  int colourType = -1;
  bool transparency = false;
  pngColourType(path, &colourType, &transparency);
  if (colourType == 3 && !transparency) {
    *why = "palette PNG";
    return 8;
  }
  if (colourType == 3) {
    *why = "palette PNG with transparency";
    return 32;
  }
  *why = std::string(channelName(picture.channels)) + " PNG";
  switch (picture.channels) {
    case 1:
      return 8;
    case 3:
      return 24;
    default:
      return 32;
  }
}

}  // namespace

int transcodeOne(const Plugin& plugin,
                 const Arguments& args,
                 const std::string& in,
                 const std::string& out) {
  const CommandSpec& command = *findCommand(args.command);
  const std::string& name = args.command;
  auto usage = [&](const std::string& message) { return usageError(name + ": " + message); };
  std::string error;
  // A folder is never written over, whatever its name; one named as the output of a single
  // file is most likely meant for batch work.
  if (out != "-" && outputIdentity(out).folder)
    return usage(displayName(out, true) + " is a folder, not a file to write" +
                 (tJobMessages ? "" : "; to write into it, give --out-dir " + out));
  Format format;
  if (!outputFormat(command, out, &format, &error)) return usageError(error);
  if (format == Format::Png && (args.has("--depth") || args.has("--rle")))
    return usage("--depth and --rle are for TGA output, and " + displayName(out, true) + " is PNG");
  if (format == Format::Tga && args.has("--rgba"))
    return usage("--rgba is for PNG output, and " + displayName(out, true) + " is TGA");
  int32_t depth = 0;
  long long firstRow = 0, rows = -1, readBuffer = LoadOptions{}.readBufferSize;
  LoadOptions options;
  if (!limitOptions(args, &options, &error) || !depthOption(args, &depth, &error) ||
      !number(args, "--first-row", 0, 65535, &firstRow, &error) ||
      !number(args, "--rows", 1, 65535, &rows, &error) ||
      !number(args, "--read-buffer", 1, 1L << 30, &readBuffer, &error))
    return usageError(error);
  if (out == "-" && isatty(STDOUT_FILENO))
    return usage("standard output is a terminal; redirect it to a file or a pipe");

  // Never read from and write to the same file, unless a convert replaces its own input (which
  // is complete in memory before the save starts).
  const FileIdentity source = inputIdentity(in);
  if (source == outputIdentity(out) && name != "convert")
    return usage(displayName(out, true) + " is the input file " + displayName(in) +
                 "; write to another name");

  InputFile input;
  if (!input.open(in, streamByteLimit(options.maxPixels), &error)) {
    reportError(name, displayName(in), error);
    return kExitFailed;
  }

  Picture picture;
  std::string depthWhy;
  if (command.input == Format::Png) {
    if (!readPng(input.path(), &picture, &error, options.maxPixels)) {
      reportError(name, displayName(in), error);
      return kExitFailed;
    }
    if (format == Format::Tga && depth == 0) depth = depthForPng(input.path(), picture, &depthWhy);
  } else {
    options.firstRow = static_cast<int32_t>(firstRow);
    options.rowCount = static_cast<int32_t>(rows);
    options.readBufferSize = static_cast<int32_t>(readBuffer);
    TgaInfo info;
    if (args.has("--first-row") || args.has("--rows")) {
      // A band must lie inside the picture: say so as a usage error, before loading.
      if (!probeTga(plugin, input.path(), &info, &error)) {
        reportError(name, displayName(in), error);
        return kExitFailed;
      }
      const long height = info.record.height;
      if (rows < 0) rows = height - firstRow;
      if (firstRow >= height)
        return usage("--first-row " + std::to_string(firstRow) + " is past the last row (" +
                     std::to_string(height - 1) + ") of " + displayName(in));
      if (rows < 1 || firstRow + rows > height)
        return usage("rows " + std::to_string(firstRow) + " to " +
                     std::to_string(firstRow + rows - 1) + " go past the last row (" +
                     std::to_string(height - 1) + ") of " + displayName(in));
      options.rowCount = static_cast<int32_t>(rows);
    }
    // --rgba: each row widened as it arrives, rather than a second picture afterwards.
    if (format == Format::Png && args.has("--rgba")) options.channels = 4;
    if (!loadPicture(plugin, input.path(), options, &picture, &error, &info)) {
      reportError(name, displayName(in), error);
      return kExitFailed;
    }
    if (info.truncatedAfterRow >= 0)
      reportError(name, displayName(in),
                  "warning: " + truncationMessage(info) +
                      "; the rows after it are as the filter completed them");
    if (format == Format::Tga && depth == 0) {
      depth = info.record.bitsPerPixel;
      depthWhy = "as the source";
    }
  }

  // Messages go to stderr when the picture itself goes to stdout.
  FILE* messages = out == "-" || outputIdentity(out) == outputIdentity("-") ? stderr : stdout;
  const std::string shown = displayName(out, true);
  if (format == Format::Png) {
    if (args.has("--rgba") && picture.channels != 4) picture = withChannels(picture, 4);
    if (!writePng(out, picture, &error)) {
      reportError(name, shown, error);
      return kExitFailed;
    }
    if (!tJobMessages)
      fprintf(messages, "wrote %s (%d x %d, %s)\n", shown.c_str(), picture.width, picture.height,
              channelName(picture.channels));
    return kExitOk;
  }
  const bool runLength = args.has("--rle");
  if (!saveTga(plugin, picture, out, depth, runLength, &error)) {
    reportError(name, shown, error);
    return kExitFailed;
  }
  std::string bits = std::to_string(depth) + " bits per pixel";
  if (!depthWhy.empty()) bits += " (" + depthWhy + ")";
  std::string size;
  if (outputIdentity(out).regular && out != "-")
    size = ", " + std::to_string(fileSize(out)) + " bytes";
  if (!tJobMessages)
    fprintf(messages, "wrote %s (%d x %d, %s, %s%s)\n", shown.c_str(), picture.width,
            picture.height, bits.c_str(), runLength ? "run-length" : "uncompressed", size.c_str());
  return kExitOk;
}

namespace {

// Several inputs into --out-dir, each a decode, encode or convert of its own. The options are
// checked once, before any file is touched.
int runBatchCommand(const Plugin& plugin, const Arguments& args) {
  std::string error;
  long long jobs = std::max(1u, std::thread::hardware_concurrency());
  LoadOptions options;
  int32_t depth = 0;
  if (!number(args, "--jobs", 1, 256, &jobs, &error) || !limitOptions(args, &options, &error) ||
      !depthOption(args, &depth, &error))
    return usageError(error);
  const bool decode = args.command == "decode";
  if (decode && (args.has("--depth") || args.has("--rle")))
    return usageError("decode: --depth and --rle are for TGA output, and --out-dir gets PNGs");
  if (!decode && args.has("--rgba"))
    return usageError(args.command + ": --rgba is for PNG output, and --out-dir gets TGAs");
  Arguments one = args;
  one.values.erase("--out-dir");
  one.values.erase("--jobs");
  auto work = [&](const std::string& in, const std::string& out) {
    return transcodeOne(plugin, one, in, out);
  };
  return runBatch(args.command,
                  planBatch(args.positional, args.values.at("--out-dir"),
                            args.command == "encode" ? ".png" : ".tga", decode ? ".png" : ".tga"),
                  static_cast<int>(jobs), work);
}

int runTranscode(const Plugin& plugin, const Arguments& args) {
  if (args.has("--out-dir")) return runBatchCommand(plugin, args);
  if (args.positional.size() == 2 && args.has("--jobs"))
    return usageError(args.command + ": --jobs is for several inputs with --out-dir DIR");
  if (args.positional.size() != 2)
    return usageError(args.command + " takes " + findCommand(args.command)->filesNeeded +
                      ", or several inputs and --out-dir DIR [--jobs N]");
  return transcodeOne(plugin, args, args.positional[0], args.positional[1]);
}

int runCheckCommand(const Plugin& plugin, const Arguments& args) {
  std::string error;
  long long jobs = std::max(1u, std::thread::hardware_concurrency());
  LoadOptions options;
  if (!number(args, "--jobs", 1, 256, &jobs, &error) || !limitOptions(args, &options, &error))
    return usageError(error);
  return runCheck(plugin, args.positional, static_cast<int>(jobs), options);
}

int runDemoCommand(const Plugin& plugin, const Arguments& args) {
  auto it = args.values.find("--out");
  return runDemo(plugin, it != args.values.end() ? it->second : std::string());
}

int run(int argc, char** argv) {
  Arguments args;
  Request request;
  std::string error;
  if (argc < 2) {
    fputs(generalUsage().c_str(), stderr);
    return kExitUsage;
  }
  if (!parse(argc, argv, &args, &request, &error)) return usageError(error);
  if (request == Request::Version) {
    printf("tgahost %s\n", TGAHOST_VERSION);
    return kExitOk;
  }
  if (request == Request::Help) {
    const CommandSpec* command = findCommand(args.command);
    fputs((command ? commandUsage(*command) : generalUsage()).c_str(), stdout);
    return kExitOk;
  }
  auto plugin = args.values.find("--plugin");
  std::unique_ptr<Plugin> loaded =
      findPlugin(plugin != args.values.end() ? plugin->second : std::string(), &error);
  if (!loaded) {
    fprintf(stderr, "tgahost: %s\n", error.c_str());
    return kExitFailed;
  }
  return findCommand(args.command)->run(*loaded, args);
}

}  // namespace

void reportError(const std::string& command, const std::string& file, const std::string& message) {
  if (tJobMessages) {
    tJobMessages->error = message;
    return;
  }
  fprintf(stderr, "tgahost: %s: %s: %s\n", command.c_str(), file.c_str(), message.c_str());
}

}  // namespace tgahost

int main(int argc, char** argv) {
#if defined(M_ARENA_MAX)
  // glibc gives every thread a malloc arena of its own, each reserving 64 MB of address space
  // that a job never needs (pictures are large blocks, mapped on their own whatever the arena):
  // under an address-space limit (ulimit -v), --jobs 16 would fail files that --jobs 1 loads.
  // One arena, unless the user chose otherwise.
  if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
#endif
  // The library reports its own failures; what is left to catch is running out of memory or
  // threads somewhere on the way.
  try {
    return tgahost::run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "tgahost: %s\n", e.what());
    return tgahost::kExitFailed;
  }
}
