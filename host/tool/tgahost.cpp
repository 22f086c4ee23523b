// tgahost: probes, decodes, encodes, converts and checks TGA files through the filter plug-in.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "compat.h"
#include "grey.h"
#include "input_file.h"
#include "png_io.h"
#include "safe_file.h"
#include "tga_compat.h"
#include "tga_extras.h"
#include "tga_facts.h"
#include "tga_files.h"
#include "tool.h"
#include "utf8_path.h"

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
    {"--png-level", "0-9",
     "PNG output: deflate level, as zlib's (default 6; 1 fastest, 9 smallest)"},
    {"--first-row", "N", "load a band of rows starting at row N, counted from the top"},
    {"--rows", "N", "the band's number of rows (default: to the bottom)"},
    {"--read-buffer", "BYTES", "the read buffer the filter is given (default 262144)"},
    {"--depth", "8|16|24|32", "TGA output: bits per pixel (default: the source's)"},
    {"--grey", nullptr,
     "TGA output: 8-bit grey-scale (image type 3, 11 with --rle); colour becomes its luma"},
    {"--rle", nullptr,
     "TGA output: run-length compressed, unless that is larger than uncompressed (then not)"},
    {"--id", "TEXT",
     "TGA output: the image ID (at most 255 bytes; \"\" for none; convert keeps the source's)"},
    {"--no-footer", nullptr, "TGA output: no TGA 2.0 extension area and footer (a plain file)"},
    {"--date", "none|keep|now",
     "TGA output: the extension area's date (default: $SOURCE_DATE_EPOCH, else the source's, "
     "else now; in UTC)"},
    {"--max-pixels", "N", "refuse pictures of more than N pixels (default 178956970)"},
    {"--allow-truncated", nullptr,
     "load a file whose pixel data ends early as far as it goes, with a warning"},
    {"--keep-zero-alpha", nullptr,
     "a 32-bit file with no attribute type whose alpha is 0 everywhere: keep that alpha "
     "(wholly transparent), not the opaque picture it is shown as"},
    {"--jobs", "N", "files worked on at once (default: one per processor)"},
    {"--out-dir", "DIR", "several inputs: where their outputs go (names and folders kept)"},
    {"--files-from", "FILE", "more inputs, one path a line, from FILE (- for standard input)"},
    {"-0", nullptr, "--files-from: the paths are separated by NUL bytes (find -print0)"},
    {"--newer", nullptr,
     "several inputs: skip those whose output is already as new as the input or newer"},
    {"--out", "DIR", "where the demo writes (default: a fresh tgahost-demo-N folder)"},
    {"--size", "N", "thumbnail: the largest width and height"},
    {"--explain", nullptr, "also say why the file may look different in other readers"},
    {"--for", "LIST",
     "readers and consumer profiles, comma-separated (readers, profiles, all; default: readers)"},
    {"--dry-run", nullptr, "print the changes, write nothing"},
    {"--satisfy-rest", nullptr,
     "when no file satisfies every reader asked for, satisfy the others"},
    {"--origin", "bottom-left|top-left",
     "the origin to write (default: encode bottom-left, convert the source's; fix: what the "
     "readers need, or the file's own)"},
    {"--by-row", nullptr, "fix: keep run-length packets, re-encoded to end at row ends"},
    {"--raw", nullptr, "fix: no run-length compression"},
    {"--rebase-map", nullptr, "fix: keep the colour map, re-based at entry 0"},
    {"--true-colour", nullptr, "fix: expand a colour map (or 8-bit grey) to true colour"},
    {"--alpha-bits", nullptr,
     "fix: the descriptor's alpha bits and the attribute type as the pixels are"},
    {"--opaque", nullptr, "fix: fourth bytes the file says are no alpha made opaque"},
    {"--footer", nullptr, "fix: add a TGA 2.0 footer and extension area"},
    {"--drop-trailing", nullptr, "fix: drop the bytes after the pixel data that nothing uses"},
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
  Format output;  // decode, encode, convert: the format they write
  Format input;
};

// compat's help: the readers and profiles from the one list of them.
const std::string kCompatDetails =
    compatReadersText("Folders give their .tga files, recursively, and a summary.", 86) +
    "Exit status 1 when any reader asked about does not read a file as meant.\n";

const CommandSpec kCommands[] = {
    {"info",
     "FILE...",
     "what the filter reports about each file",
     "",
     {"--json", "--explain"},
     1,
     SIZE_MAX,
     "at least one FILE",
     runInfo,
     Format::Tga,
     Format::Tga},
    {"decode",
     "IN.tga OUT.png",
     "the picture as PNG, top row first",
     "OUT ends in .png (convert writes TGA); - is standard input or output. Several inputs\n"
     "(files, and folders whose .tga files are taken recursively) go into --out-dir DIR as\n"
     ".png, names and folders kept, --jobs N at once.\n",
     {"--rgba", "--png-level", "--first-row", "--rows", "--read-buffer", "--max-pixels",
      "--allow-truncated", "--keep-zero-alpha", "--out-dir", "--files-from", "-0", "--newer",
      "--jobs"},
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
     "8 for grey and palette. OUT ends in .tga (decode writes PNG), with a TGA 2.0 footer\n"
     "unless --no-footer; - is standard input or output. Several inputs (files, and folders\n"
     "whose .png files are taken recursively) go into --out-dir DIR as .tga, names and folders\n"
     "kept, --jobs N at once.\n",
     {"--depth", "--grey", "--rle", "--id", "--no-footer", "--date", "--origin", "--max-pixels",
      "--out-dir", "--files-from", "-0", "--newer", "--jobs"},
     1,
     SIZE_MAX,
     "IN.png and OUT.tga",
     runTranscode,
     Format::Tga,
     Format::Png},
    {"convert",
     "IN.tga OUT.tga",
     "a TGA at another depth or compression",
     "Without --depth the source's depth, or 32 bits when the source holds more than that depth\n"
     "writes. The image ID, the TGA 2.0 extension area, developer fields and postage stamp are\n"
     "kept. OUT ends in .tga (decode writes PNG) and may be IN itself (replaced only once the\n"
     "new file is complete); - is standard input or output. Several inputs (files, and folders\n"
     "whose .tga files are taken recursively) go into --out-dir DIR, names and folders kept,\n"
     "--jobs N at once.\n",
     {"--depth", "--grey", "--rle", "--id", "--no-footer", "--date", "--origin", "--read-buffer",
      "--max-pixels", "--allow-truncated", "--keep-zero-alpha", "--out-dir", "--files-from", "-0",
      "--newer", "--jobs"},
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
     {"--jobs", "--max-pixels", "--files-from", "-0"},
     1,
     SIZE_MAX,
     "at least one PATH",
     runCheckCommand,
     Format::Tga,
     Format::Tga},
    {"compat",
     "FILE|DIR...",
     "which readers read each file as it means, and why not",
     kCompatDetails.c_str(),
     {"--json", "--for"},
     1,
     SIZE_MAX,
     "at least one FILE or DIR",
     runCompat,
     Format::Tga,
     Format::Tga},
    {"fix",
     "IN.tga OUT.tga",
     "rewrite a file so that the readers asked for read it as meant",
     "Prints every change; OUT is written only once it decodes to the same picture as IN.\n"
     "Where no file satisfies every reader asked for, says which and why and writes nothing,\n"
     "unless --satisfy-rest. OUT may be IN itself.\n"
     "Single repairs (--by-row, --raw, --origin, --rebase-map, --true-colour, --alpha-bits,\n"
     "--opaque, --footer, --no-footer, --drop-trailing) without --for keep the file's depth,\n"
     "compression, origin, colour map and footer and make only those repairs, besides what\n"
     "any rewrite makes (packets by row, a map from entry 0, no trailing bytes, alpha bits\n"
     "and fourth bytes as the picture is: all printed). With --for they add to what the\n"
     "readers need; one that contradicts a reader's need is a usage error.\n",
     {"--for", "--dry-run", "--satisfy-rest", "--origin", "--by-row", "--raw", "--rebase-map",
      "--true-colour", "--alpha-bits", "--opaque", "--footer", "--no-footer", "--drop-trailing",
      "--date"},
     2,
     2,
     "IN.tga and OUT.tga",
     runFix,
     Format::Tga,
     Format::Tga},
    {"thumbnail",
     "IN.tga OUT.png",
     "the picture made to fit N x N, as PNG",
     "Area-averaged, colour weighted by alpha, with the file's channels (alpha kept), in one\n"
     "pass over the rows: only the thumbnail is held, whatever the picture's size. A picture\n"
     "that fits already keeps its size. tgahost.thumbnailer calls it for desktop thumbnails.\n",
     {"--size"},
     2,
     2,
     "IN.tga and OUT.png",
     runThumbnail,
     Format::Png,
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
    const OptionSpec* option =
        (name.size() > 2 && name[1] == '-') || name == "-0" ? findOption(name) : nullptr;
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
    // An empty value would mean "here" for --out-dir and "the default" for --plugin; an empty
    // image ID is one that is cleared.
    if (option->value && args->values[name].empty() && name != "--id") {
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
  // Inputs listed in a file count as given.
  const size_t minFiles = args->has("--files-from") ? 0 : command->minFiles;
  if (args->positional.size() < minFiles || args->positional.size() > command->maxFiles) {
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
  // At most what a picture of this build can hold (less than 65535 x 65535 in a 32-bit one).
  if (!number(args, "--max-pixels", 1, static_cast<long long>(kMaxPixelLimit), &maxPixels, error))
    return false;
  options->maxPixels = static_cast<uint64_t>(maxPixels);
  options->allowTruncated = args.has("--allow-truncated");
  options->keepZeroAlpha = args.has("--keep-zero-alpha");
  return true;
}

const char* channelName(int32_t channels) {
  static const char* const kNames[] = {"grey", "grey+alpha", "RGB", "RGBA"};
  return channels >= 1 && channels <= 4 ? kNames[channels - 1] : "?";
}

uint64_t fileSize(const std::string& path) {
  std::error_code failure;
  const auto size = std::filesystem::file_size(utf8Path(path), failure);
  return failure ? 0 : static_cast<uint64_t>(size);
}

// ---- decode, encode, convert ----

const char* formatName(Format format) {
  return format == Format::Png ? "PNG" : "TGA";
}

const char* extensionOf(Format format) {
  return format == Format::Png ? ".png" : ".tga";
}

std::string lowerExtension(const std::string& path) {
  std::string ext = utf8Name(utf8Path(path).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return ext;
}

// Each command writes its own format, whatever the output is called: an output named for the
// other format is refused, since that is what a shell glob makes of several inputs (decode *.tga
// would otherwise replace the last file with the first). "-", and a device, a FIFO or standard
// output by another name (/dev/stdout) without an extension, get the command's format.
bool checkOutputName(const CommandSpec& command, const std::string& out, std::string* error) {
  if (out == "-") return true;
  const std::string ext = lowerExtension(out);
  if (ext == extensionOf(command.output)) return true;
  const std::string shown = displayName(out, true);
  const std::string name = command.name;
  if (ext == ".png" || ext == ".tga") {
    const bool png = ext == ".png";
    *error = name + ": " + name + " writes " + formatName(command.output) + ", and " + shown +
             " names a " + (png ? "PNG" : "TGA") + " file (" +
             (png ? "decode writes PNG" : "encode and convert write TGA") + "); to " + name +
             " several files, give them with --out-dir DIR";
    return false;
  }
  const FileIdentity target = outputIdentity(out);
  if (ext.empty() && target.known && !target.folder &&
      (!target.regular || target == outputIdentity("-")))
    return true;
  *error = name + ": the output " + shown + " must end in " + extensionOf(command.output) + " (" +
           name + " writes " + formatName(command.output) + "), or be - for standard output";
  return false;
}

// The depth a PNG becomes without --depth, and the words that say why.
int32_t depthForPng(const PngFacts& facts, const Picture& picture, std::string* why) {
  if (facts.colourType == 3) {
    *why = facts.transparency ? "palette PNG with transparency" : "palette PNG";
    return facts.transparency ? 32 : 8;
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

// The options of one decode, encode or convert, checked before anything is opened.
struct Settings {
  LoadOptions options;
  int32_t depth = 0;  // 0: chosen from the source
  bool band = false;
  long long firstRow = 0;
  long long rows = -1;
  bool runLength = false;
  bool rgba = false;
  long long pngLevel = kDefaultPngLevel;
  bool footer = true;
  bool idGiven = false;
  std::string id;
  DateSetting date;
  bool grey = false;
  enum class Origin { Source, BottomLeft, TopLeft } origin = Origin::Source;
};

bool readSettings(const Arguments& args, Settings* settings, std::string* error) {
  long long readBuffer = LoadOptions{}.readBufferSize;
  if (!limitOptions(args, &settings->options, error) ||
      !depthOption(args, &settings->depth, error) ||
      !number(args, "--first-row", 0, 65535, &settings->firstRow, error) ||
      !number(args, "--rows", 1, 65535, &settings->rows, error) ||
      !number(args, "--read-buffer", 1, 1L << 30, &readBuffer, error) ||
      !number(args, "--png-level", 0, 9, &settings->pngLevel, error) ||
      !readDateSetting(args, &settings->date, error))
    return false;
  settings->grey = args.has("--grey");
  if (settings->grey && settings->depth != 0 && settings->depth != 8) {
    *error = "--grey writes 8 bits per pixel, not --depth " + std::to_string(settings->depth);
    return false;
  }
  auto origin = args.values.find("--origin");
  if (origin != args.values.end()) {
    if (origin->second == "top-left") {
      settings->origin = Settings::Origin::TopLeft;
    } else if (origin->second == "bottom-left") {
      settings->origin = Settings::Origin::BottomLeft;
    } else {
      *error = "--origin takes bottom-left or top-left, not '" + origin->second + "'";
      return false;
    }
  }
  settings->options.firstRow = static_cast<int32_t>(settings->firstRow);
  settings->options.rowCount = static_cast<int32_t>(settings->rows);
  settings->options.readBufferSize = static_cast<int32_t>(readBuffer);
  settings->band = args.has("--first-row") || args.has("--rows");
  settings->runLength = args.has("--rle");
  settings->rgba = args.has("--rgba");
  settings->footer = !args.has("--no-footer");
  auto id = args.values.find("--id");
  settings->idGiven = id != args.values.end();
  if (settings->idGiven) settings->id = id->second;
  if (settings->id.size() > kMaxImageId) {
    *error = "--id takes at most " + std::to_string(kMaxImageId) + " bytes, not " +
             std::to_string(settings->id.size());
    return false;
  }
  return true;
}

// What the output is made from: the picture, the depth the source suggests and why, and what
// the source holds besides the picture.
struct Source {
  Picture picture;
  int32_t depth = 0;
  std::string depthWhy;
  TgaExtras extras;
  uint16_t date[6] = {};     // the source's own date and time; all 0 when it gives none
  bool topLeft = false;      // the source stores its top row first
  PictureMetadata metadata;  // what crosses the format boundary (encode, decode)
};

int readPngSource(const std::string& name,
                  const std::string& in,
                  const InputFile& input,
                  const Settings& settings,
                  Source* source) {
  std::string error;
  PngFacts facts;
  if (!readPng(input.path(), &source->picture, &error, settings.options.maxPixels, &facts)) {
    reportError(name, displayName(in), error);
    return kExitFailed;
  }
  for (const std::string& warning : facts.warnings)
    reportWarning(name, displayName(in), warning);
  source->depth = depthForPng(facts, source->picture, &source->depthWhy);
  std::vector<std::string> unheld;
  if (!readPngMetadata(input.path(), &source->metadata, &unheld, &error)) {
    reportError(name, displayName(in), error);
    return kExitFailed;
  }
  for (const std::string& what : unheld)
    reportWarning(name, displayName(in), what);
  if (source->metadata.hasDate)
    std::copy(source->metadata.date, source->metadata.date + 6, source->date);
  if (facts.bitDepth == 16)
    reportWarning(
        name, displayName(in),
        "16-bit channels reduced to 8 bits (their high bytes): a TGA file holds at most 8 "
        "bits a channel");
  return kExitOk;
}

// A band must lie inside the picture: said as a usage error, before loading.
int checkBand(const Plugin& plugin,
              const std::string& name,
              const std::string& in,
              const InputFile& input,
              Settings* settings) {
  TgaInfo info;
  std::string error;
  if (!probeTga(plugin, input.path(), &info, &error)) {
    reportError(name, displayName(in), error);
    return kExitFailed;
  }
  const long height = info.record.height, first = settings->firstRow;
  const long rows = settings->rows < 0 ? height - first : settings->rows;
  if (first >= height)
    return usageError(name + ": --first-row " + std::to_string(first) + " is past the last row (" +
                      std::to_string(height - 1) + ") of " + displayName(in));
  if (rows < 1 || first + rows > height)
    return usageError(name + ": rows " + std::to_string(first) + " to " +
                      std::to_string(first + rows - 1) + " go past the last row (" +
                      std::to_string(height - 1) + ") of " + displayName(in));
  settings->options.rowCount = static_cast<int32_t>(rows);
  return kExitOk;
}

// The software fields of an extension area written by this tool.
TgaExtensionArea thisSoftware() {
  return newExtensionArea("tgahost", TGAHOST_VERSION);
}

// What the TGA 2.0 areas kept from a source hold, one phrase each ("the author", "3 developer
// fields"); empty when there is nothing a plain file would lose.
std::vector<std::string> areaContents(const TgaExtras& extras) {
  std::vector<std::string> held;
  if (!extras.footer) return held;
  const TgaExtensionArea& x = extras.extension;
  auto text = [&](const std::string& value, const char* what) {
    if (!value.empty()) held.push_back(what);
  };
  text(x.author, "the author");
  if (std::any_of(x.comments.begin(), x.comments.end(),
                  [](const std::string& c) { return !c.empty(); }))
    held.push_back("the comments");
  if (std::any_of(x.date, x.date + 6, [](uint16_t v) { return v != 0; }))
    held.push_back("the date");
  text(x.jobName, "the job");
  if (x.jobTime[0] || x.jobTime[1] || x.jobTime[2]) held.push_back("the job time");
  text(x.software, "the software");
  if (x.keyColor) held.push_back("the key colour");
  if (x.pixelAspect[0] && x.pixelAspect[1]) held.push_back("the pixel aspect ratio");
  if (x.gamma[0] && x.gamma[1]) held.push_back("the gamma");
  if (!extras.colorCorrection.empty()) held.push_back("the colour correction table");
  if (extras.stampWidth > 0 && extras.stampHeight > 0) held.push_back("the postage stamp");
  if (x.attributeType == 2) held.push_back("attribute type 2 (fourth bytes kept, not alpha)");
  if (!extras.developer.empty())
    held.push_back(std::to_string(extras.developer.size()) + " developer field" +
                   (extras.developer.size() == 1 ? "" : "s"));
  return held;
}

// What a convert keeps of the source besides its picture; what it cannot keep is said.
bool keepExtras(const std::string& name,
                const std::string& in,
                const std::string& path,
                const TgaFileFacts& facts,
                const Settings& settings,
                TgaExtras* extras) {
  std::vector<std::string> dropped;
  std::string error;
  if (!keptExtras(path, facts, extras, &dropped, &error)) {
    reportError(name, displayName(in), error);
    return false;
  }
  // The colour-correction table and the developer tags are judged by keptExtras, which says
  // what it leaves out; the reading's own word on them would say it twice.
  const std::vector<std::string> problems = facts.problems();
  for (size_t i = 0; i < problems.size(); ++i) {
    const bool judged = i < facts.meaning.problemCount && i < TGA_MEANING_MAX_PROBLEMS &&
                        (facts.meaning.problems[i].kind == TGA_MEANING_PROBLEM_COLOR_CORRECTION ||
                         facts.meaning.problems[i].kind == TGA_MEANING_PROBLEM_DEVELOPER_TAG);
    if (!judged) dropped.push_back("not kept: " + problems[i]);
  }
  if (!settings.footer) {
    const std::vector<std::string> held = areaContents(*extras);
    if (!held.empty()) {
      std::string list;
      for (size_t i = 0; i < held.size(); ++i)
        list += (i == 0 ? "" : i + 1 == held.size() ? " and " : ", ") + held[i];
      reportWarning(name, displayName(in),
                    "--no-footer drops what the source's TGA 2.0 areas hold: " + list);
    }
    extras->footer = false;
  } else {
    const TgaExtensionArea fresh = thisSoftware();
    if (!facts.meaning.extensionValid) {
      extras->extension = fresh;
    } else {
      extras->extension.software = fresh.software;
      extras->extension.softwareVersion = fresh.softwareVersion;
      extras->extension.softwareLetter = ' ';
    }
    extras->footer = true;
  }
  if (settings.footer)
    for (const std::string& what : dropped)
      reportWarning(name, displayName(in), what);
  return true;
}

int readTgaSource(const Plugin& plugin,
                  const std::string& name,
                  const std::string& in,
                  const InputFile& input,
                  Settings* settings,
                  bool pngOutput,
                  Source* source) {
  if (settings->band) {
    const int status = checkBand(plugin, name, in, input, settings);
    if (status != kExitOk) return status;
  }
  std::string error;
  const bool convert = name == "convert";
  // --rgba: each row widened as it arrives, rather than a second picture afterwards.
  LoadOptions options = settings->options;
  if (pngOutput && settings->rgba) options.channels = 4;
  TgaInfo info;
  if (!loadPicture(plugin, input.path(), options, &source->picture, &error, &info)) {
    reportError(name, displayName(in), error);
    return kExitFailed;
  }
  const TgaFileFacts& facts = info.facts;
  // Fourth bytes that are "data to be retained" stay as they are in a 32-bit file: loaded again
  // as stored rather than as the colour-only picture they mean (only such files are read twice).
  const bool retained = convert && info.factsRead && facts.meaning.extensionValid &&
                        facts.meaning.extension.attributeType == 2 &&
                        facts.meaning.header.pixelDepth == 32 &&
                        (settings->depth == 0 || settings->depth == 32);
  if (retained) {
    RawImage raw;
    TgaInfo again;
    if (!loadTga(plugin, input.path(), settings->options, &again, &raw, &error)) {
      reportError(name, displayName(in), error);
      return kExitFailed;
    }
    raw.alphaUse = AlphaUse::Straight;
    source->picture = toPicture(raw);
  }
  if (info.truncatedAfterRow >= 0)
    reportWarning(name, displayName(in),
                  truncationMessage(info) + "; the rows after it are as the filter completed them");
  for (const std::string& warning : loadWarnings(info))
    reportWarning(name, displayName(in), warning);
  if (convert && !keepExtras(name, in, input.path(), facts, *settings, &source->extras))
    return kExitFailed;
  if (retained) source->extras.extension.attributeType = 2;
  if (info.factsRead && facts.meaning.extensionValid)
    std::copy(facts.meaning.extension.date, facts.meaning.extension.date + 6, source->date);
  if (pngOutput && info.factsRead) {
    std::vector<std::string> unheld;
    source->metadata = tgaMetadata(facts, &unheld);
    for (const std::string& what : unheld)
      reportWarning(name, displayName(in), what);
  }
  // Top row first as the filter reads it: bit 5 set and bit 4 clear.
  source->topLeft = info.record.viewPerspective == VIEW_TOP_FIRST;
  source->depth = info.record.bitsPerPixel;
  source->depthWhy = "as the source";
  return kExitOk;
}

// Where the "wrote" line goes: stderr when the picture itself goes to stdout.
FILE* messageStream(const std::string& out) {
  return out == "-" || outputIdentity(out) == outputIdentity("-") ? stderr : stdout;
}

int writePngOutput(const std::string& name,
                   Picture picture,
                   const std::string& out,
                   bool rgba,
                   int level,
                   const PictureMetadata& metadata) {
  std::string error;
  const std::string shown = displayName(out, true);
  if (rgba && picture.channels != 4) picture = withChannels(picture, 4);
  if (!writePng(out, picture, &error, level, pngMetadataChunks(metadata, picture.channels))) {
    reportError(name, shown, error);
    return kExitFailed;
  }
  if (!tJobMessages)
    fprintf(messageStream(out), "wrote %s (%d x %d, %s)\n", shown.c_str(), picture.width,
            picture.height, channelName(picture.channels));
  return kExitOk;
}

// What the host adds to the file besides the filter's rows: the software and date of a fresh
// extension area, the ID asked for, the origin.
void completeExtras(const std::string& name,
                    const std::string& in,
                    const Settings& settings,
                    Source* source) {
  TgaExtras& extras = source->extras;
  if (name == "encode") {
    std::vector<std::string> reduced;
    TgaExtensionArea area = thisSoftware();
    std::string imageId;
    metadataToTga(source->metadata, &area, &imageId, &reduced);
    extras.imageId = imageId;
    if (settings.footer) {
      extras.footer = true;
      extras.extension = area;
      for (const std::string& what : reduced)
        reportWarning(name, displayName(in), what);
    } else {
      PictureMetadata dropped = source->metadata;
      dropped.imageId.clear();
      if (!dropped.empty())
        reportWarning(name, displayName(in),
                      "--no-footer drops the PNG's gamma, pixel aspect, background, date and text: "
                      "only an extension area holds them");
    }
  }
  if (settings.idGiven) extras.imageId = settings.id;
  if (extras.footer) applyDate(settings.date, source->date, &extras.extension);
  extras.topLeft = settings.origin == Settings::Origin::Source
                       ? source->topLeft
                       : settings.origin == Settings::Origin::TopLeft;
}

// --grey: an 8-bit grey-scale file (image type 3, or 11 run-length) of the picture's grey.
int writeGreyOutput(const Plugin& plugin,
                    const std::string& name,
                    const std::string& in,
                    const Settings& settings,
                    Source* source,
                    const std::string& out) {
  const Picture& picture = source->picture;
  const size_t c = static_cast<size_t>(picture.channels);
  bool colour = false, alpha = false;
  for (size_t i = 0; i < picture.pixels.size(); i += c) {
    const uint8_t* p = &picture.pixels[i];
    if (c >= 3 && (p[0] != p[1] || p[1] != p[2])) colour = true;
    if (picture.hasAlpha() && p[c - 1] != 255) alpha = true;
  }
  if (colour)
    reportWarning(name, displayName(in),
                  "colour reduced to grey (BT.601 luma): a grey-scale file holds grey only");
  if (alpha)
    reportWarning(name, displayName(in), "alpha dropped: an 8-bit grey-scale file holds grey only");
  completeExtras(name, in, settings, source);
  if (source->extras.stampWidth > 0)
    reportWarning(name, displayName(in), "the postage stamp is not kept in grey-scale output");
  const Picture grey = withChannels(picture, 1);
  bool runLength = settings.runLength;
  std::string error;
  const std::string shown = displayName(out, true);
  if (!saveGreyTga(plugin, grey, out, &runLength, source->extras, &error)) {
    reportError(name, shown, error);
    return kExitFailed;
  }
  std::string packing = runLength ? "run-length" : "uncompressed";
  if (settings.runLength && !runLength) packing += " (run-length would be larger)";
  std::string size;
  if (outputIdentity(out).regular && out != "-")
    size = ", " + std::to_string(fileSize(out)) + " bytes";
  if (!tJobMessages)
    fprintf(messageStream(out), "wrote %s (%d x %d, 8 bits per pixel grey-scale, %s%s)\n",
            shown.c_str(), grey.width, grey.height, packing.c_str(), size.c_str());
  return kExitOk;
}

int writeTgaOutput(const Plugin& plugin,
                   const std::string& name,
                   const std::string& in,
                   const Settings& settings,
                   Source* source,
                   const std::string& out) {
  if (settings.grey) return writeGreyOutput(plugin, name, in, settings, source, out);
  int32_t depth = settings.depth;
  std::string why;
  if (depth == 0) {
    depth = source->depth;
    why = source->depthWhy;
    // The source's own depth keeps what the source holds, unless its picture has more than that
    // depth writes (grey+alpha at 16 bits, alpha in a colour map): then 32 bits.
    const std::vector<std::string> losses = savingLosses(source->picture, depth);
    if (!losses.empty() && depth != 32) {
      why = "not " + std::to_string(depth) +
            " as the source, which would lose what it holds: " + losses.front();
      depth = 32;
      // Batch work prints no "wrote" line to say it.
      if (tJobMessages)
        reportWarning(name, displayName(in), "written at 32 bits per pixel, " + why);
    }
  }
  for (const std::string& loss : savingLosses(source->picture, depth))
    reportWarning(name, displayName(in), loss);
  TgaExtras& extras = source->extras;
  completeExtras(name, in, settings, source);

  std::string error;
  const std::string shown = displayName(out, true);
  // --rle never gives a file larger than an uncompressed one (noise packs into runs of one).
  RunLengthChoice choice;
  if (!saveTga(plugin, source->picture, out, depth, settings.runLength, &error, &extras, &choice)) {
    reportError(name, shown, error);
    return kExitFailed;
  }
  const bool runLength = choice.kept;
  const uint64_t runBytes = choice.runBytes, rawBytes = choice.rawBytes;
  std::string bits = std::to_string(depth) + " bits per pixel";
  if (!why.empty()) bits += " (" + why + ")";
  std::string packing = runLength ? "run-length" : "uncompressed";
  if (settings.runLength && !runLength)
    packing += " (run-length pixel data would take " + std::to_string(runBytes) + " bytes, not " +
               std::to_string(rawBytes) + ")";
  std::string size;
  if (outputIdentity(out).regular && out != "-")
    size = ", " + std::to_string(fileSize(out)) + " bytes";
  if (!tJobMessages)
    fprintf(messageStream(out), "wrote %s (%d x %d, %s, %s%s)\n", shown.c_str(),
            source->picture.width, source->picture.height, bits.c_str(), packing.c_str(),
            size.c_str());
  return kExitOk;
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
  if (!checkOutputName(command, out, &error)) return usageError(error);
  Settings settings;
  if (!readSettings(args, &settings, &error)) return usageError(error);
  if (out == "-" && isatty(STDOUT_FILENO))
    return usage("standard output is a terminal; redirect it to a file or a pipe");

  // Never read from and write to the same file, unless a convert replaces its own input (which
  // is complete in memory before the save starts).
  if (inputIdentity(in) == outputIdentity(out) && name != "convert")
    return usage(displayName(out, true) + " is the input file " + displayName(in) +
                 "; write to another name");

  InputFile input;
  if (!input.open(in, streamByteLimit(settings.options.maxPixels), &error)) {
    reportError(name, displayName(in), error);
    return kExitFailed;
  }
  Source source;
  const bool pngOutput = command.output == Format::Png;
  const int status = command.input == Format::Png
                         ? readPngSource(name, in, input, settings, &source)
                         : readTgaSource(plugin, name, in, input, &settings, pngOutput, &source);
  if (status != kExitOk) return status;
  return pngOutput ? writePngOutput(name, std::move(source.picture), out, settings.rgba,
                                    static_cast<int>(settings.pngLevel), source.metadata)
                   : writeTgaOutput(plugin, name, in, settings, &source, out);
}

namespace {

// The inputs named, then those --files-from lists; "-" cannot be both the list and an input.
bool inputList(const Arguments& args, std::vector<std::string>* inputs, std::string* error) {
  *inputs = args.positional;
  auto list = args.values.find("--files-from");
  if (list == args.values.end()) {
    if (args.has("-0")) {
      *error = args.command + ": -0 is for --files-from FILE";
      return false;
    }
    return true;
  }
  if (list->second == "-" && std::count(inputs->begin(), inputs->end(), "-")) {
    *error = args.command + ": standard input cannot be both --files-from - and an input";
    return false;
  }
  std::vector<std::string> listed;
  if (!readFileList(list->second, args.has("-0"), &listed, error)) {
    *error = args.command + ": " + *error;
    return false;
  }
  inputs->insert(inputs->end(), listed.begin(), listed.end());
  if (inputs->empty()) {
    *error = args.command + ": --files-from " + list->second + " lists no file";
    return false;
  }
  return true;
}

// Several inputs into --out-dir, each a decode, encode or convert of its own. The options are
// checked once, before any file is touched.
int runBatchCommand(const Plugin& plugin, const Arguments& args) {
  std::string error;
  long long jobs = std::max(1u, std::thread::hardware_concurrency());
  Settings settings;
  if (!number(args, "--jobs", 1, 256, &jobs, &error) || !readSettings(args, &settings, &error))
    return usageError(error);
  std::vector<std::string> inputs;
  if (!inputList(args, &inputs, &error)) return usageError(error);
  Arguments one = args;
  one.values.erase("--out-dir");
  one.values.erase("--jobs");
  one.values.erase("--files-from");
  const CommandSpec& command = *findCommand(args.command);
  std::vector<WorkItem> items = planBatch(inputs, args.values.at("--out-dir"),
                                          extensionOf(command.input), extensionOf(command.output));
  if (args.has("--newer")) skipUpToDate(&items);
  return runItems(args.command, args.command + ": ", "written", std::move(items),
                  static_cast<int>(jobs),
                  [&](WorkItem& item) { return transcodeOne(plugin, one, item.in, item.out); });
}

int runTranscode(const Plugin& plugin, const Arguments& args) {
  if (args.has("--out-dir")) return runBatchCommand(plugin, args);
  for (const char* option : {"--files-from", "--newer", "-0"})
    if (args.has(option))
      return usageError(args.command + ": " + option + " is for several inputs with --out-dir DIR");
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
  std::vector<std::string> inputs;
  if (!number(args, "--jobs", 1, 256, &jobs, &error) || !limitOptions(args, &options, &error) ||
      !inputList(args, &inputs, &error))
    return usageError(error);
  return runCheck(plugin, inputs, static_cast<int>(jobs), options);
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
  // Out of memory on the way (a picture, a buffer, an area) is said with the command and the
  // file, as every other failure is.
  try {
    return findCommand(args.command)->run(*loaded, args);
  } catch (const std::bad_alloc&) {
    reportError(args.command, args.positional.empty() ? "-" : displayName(args.positional[0]),
                "out of memory");
    return kExitFailed;
  }
}

}  // namespace

std::vector<std::string> loadWarnings(const TgaInfo& info) {
  std::vector<std::string> warnings;
  if (!info.factsRead) return warnings;
  const TgaMeaning& m = info.meaning();
  if (m.pixelsBeyondMap) {
    const unsigned first = m.header.colorMapFirst;
    warnings.push_back(
        std::to_string(m.pixelsBeyondMap) + " pixel" + (m.pixelsBeyondMap == 1 ? "" : "s") +
        " use an index the colour map does not give (largest " + std::to_string(m.largestIndex) +
        ", the map gives " + std::to_string(first) + " to " +
        std::to_string(first + m.header.colorMapLength - 1) + "): shown black");
  }
  if (m.zeroAlphaIgnored)
    warnings.push_back(
        "the alpha is 0 in every pixel and no attribute type says it is alpha: shown opaque "
        "(--keep-zero-alpha keeps it)");
  return warnings;
}

bool readDateSetting(const Arguments& args, DateSetting* setting, std::string* error) {
  auto it = args.values.find("--date");
  if (it != args.values.end() && !parseDateChoice(it->second, &setting->choice, error))
    return false;
  return sourceDateEpoch(&setting->epoch, &setting->epochSet, error) || !setting->epochSet;
}

void applyDate(const DateSetting& setting, const uint16_t source[6], TgaExtensionArea* area) {
  chooseDate(setting.choice, source, setting.epochSet, setting.epoch, area->date);
}

void reportError(const std::string& command, const std::string& file, const std::string& message) {
  if (tJobMessages) {
    tJobMessages->error = message;
    return;
  }
  fprintf(stderr, "tgahost: %s: %s: %s\n", command.c_str(), file.c_str(), message.c_str());
}

void reportWarning(const std::string& command,
                   const std::string& file,
                   const std::string& message) {
  if (tJobMessages) {
    tJobMessages->warnings.push_back(message);
    return;
  }
  reportError(command, file, "warning: " + message);
}

}  // namespace tgahost

namespace {

// A closed standard stream is given /dev/null before anything else is opened, or the first file
// opened would take its number: a memfd as descriptor 1 would receive the output meant for the
// user. Standard output and error get it read-only and standard input write-only, so that using
// the stream fails (and ReplacingFile and InputFile refuse it) instead of going nowhere.
void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) close(opened);  // cannot happen: the lowest free number
  }
}

// The first reason a write to standard output failed, kept for the message at the end: by then
// errno tells nothing.
int g_standardOutputError = 0;

#if defined(__GLIBC__)
ssize_t writeStandardOutput(void*, const char* data, size_t size) {
  if (tgahost::writeAll(STDOUT_FILENO, data, size)) return static_cast<ssize_t>(size);
  if (!g_standardOutputError) g_standardOutputError = errno;
  return -1;
}
int closeStandardOutput(void*) {
  return close(STDOUT_FILENO);
}
#endif

// stdout through writes that remember why they failed (where the C library lets a stream have
// its own writer), buffered as before: by line on a terminal, else in blocks.
void watchStandardOutput() {
#if defined(__GLIBC__)
  cookie_io_functions_t functions{};
  functions.write = writeStandardOutput;
  functions.close = closeStandardOutput;
  if (FILE* watched = fopencookie(nullptr, "w", functions)) {
    setvbuf(watched, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = watched;
  }
#endif
}

// What was printed must have arrived: a full disk, a closed pipe or a stream that was closed at
// start fail the command, even when the buffered text only leaves at the end.
int finishStandardOutput(int status) {
  const bool failedBefore = ferror(stdout) != 0;
  errno = 0;
  const bool flushed = fflush(stdout) == 0;
  if (!g_standardOutputError) g_standardOutputError = errno;
  const bool closed = fclose(stdout) == 0;
  if (!g_standardOutputError) g_standardOutputError = errno;
  if (flushed && closed && !failedBefore) return status;
  const int cause = g_standardOutputError;
  const char* why = cause == EPIPE   ? "the reader closed the pipe"
                    : cause == EBADF ? "it is closed"
                    : cause          ? strerror(cause)
                                     : "a write failed";
  fprintf(stderr, "tgahost: cannot write standard output: %s\n", why);
  return status == tgahost::kExitOk ? tgahost::kExitFailed : status;
}

}  // namespace

int main(int argc, char** argv) {
  guardStandardStreams();
  // A reader that quits shows as failed writes (EPIPE), which every writer here reports, and not
  // as a death by SIGPIPE that says nothing.
  signal(SIGPIPE, SIG_IGN);
#if defined(SIGXFSZ)
  // The same for a file size limit (ulimit -f): the write fails with EFBIG, which is said.
  signal(SIGXFSZ, SIG_IGN);
#endif
  // Before any scratch file can exist, so that a stop signal finds every one of them.
  tgahost::installSignalCleanup();
  watchStandardOutput();
#if defined(M_ARENA_MAX)
  // glibc gives every thread a malloc arena of its own, each reserving 64 MB of address space
  // that a job never needs (pictures are large blocks, mapped on their own whatever the arena):
  // under an address-space limit (ulimit -v), --jobs 16 would fail files that --jobs 1 loads.
  // One arena, unless the user chose otherwise.
  if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
#endif
  // The library reports its own failures; what is left to catch is running out of memory or
  // threads somewhere on the way.
  int status;
  try {
    status = tgahost::run(argc, argv);
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "tgahost: out of memory\n");
    status = tgahost::kExitFailed;
  } catch (const std::exception& e) {
    fprintf(stderr, "tgahost: %s\n", e.what());
    status = tgahost::kExitFailed;
  }
  return finishStandardOutput(status);
}
