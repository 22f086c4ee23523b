// tgahost's command line: one table of options, each bound to a typed field of Options and
// checked once as it is parsed, and one table of commands whose fields say how each behaves.
// Parsing, the usage texts, the help and the usage errors all read them (command_line.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "metadata.h"
#include "png_io.h"
#include "tga_compat.h"
#include "tga_files.h"

namespace tgahost {

class Plugin;

enum class Origin { Source, BottomLeft, TopLeft };

// One job per processor: --jobs when not given.
int defaultJobs();

// Every option's value, parsed and range-checked by the option table; an option not given keeps
// the default written here, which the help text repeats from the same constant.
struct Options {
  std::string plugin;  // "": $TGAHOST_PLUGIN, else beside tgahost
  bool json = false;
  bool explain = false;
  bool rgba = false;
  int pngLevel = kDefaultPngLevel;
  int32_t firstRow = 0;
  int32_t rows = -1;  // -1: to the bottom
  int32_t readBuffer = LoadOptions{}.readBufferSize;
  int32_t depth = 0;  // 0: chosen from the source
  bool grey = false;
  bool runLength = false;
  std::string id;  // with has("--id"): the image ID to write ("" clears it)
  bool noFooter = false;
  DateChoice date = DateChoice::Default;
  uint64_t maxPixels = kDefaultMaxPixels;
  bool allowTruncated = false;
  bool keepZeroAlpha = false;
  int jobs = defaultJobs();
  std::string outDir;     // "": no batch work
  std::string filesFrom;  // with has("--files-from")
  bool nulSeparated = false;
  bool newer = false;
  std::string demoOut;                       // "": a fresh folder
  int32_t size = 0;                          // thumbnail's box, with has("--size")
  std::vector<const CompatReader*> readers;  // --for, with has("--for")
  bool dryRun = false;
  bool satisfyRest = false;
  Origin origin = Origin::Source;
};

// A command line as the parser leaves it: the command, its file arguments in order, every option
// checked against the command's table and bound to its field ("--name=value" and "--name value"
// give the same), and the names of the options given (the last value given wins).
struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  Options options;
  std::set<std::string> given;
  bool has(const std::string& option) const { return given.count(option) != 0; }
};

enum class Format { Png, Tga };

// What a command's usage errors point at, after the message.
enum class UsageHint {
  Commands,  // "(tgahost --help lists the commands)"
  Command,   // "(tgahost help COMMAND)"
  None,
};

struct CommandSpec {
  const char* name = nullptr;
  const char* files = "";    // the file arguments, as the usage shows them
  const char* summary = "";  // one line
  std::string details = {};  // more lines for the command's own help, or ""
  std::vector<const char*> options = {};
  size_t minFiles = 0;
  size_t maxFiles = 0;
  const char* filesNeeded = "";  // for the usage error
  int (*run)(const Plugin&, const Arguments&) = nullptr;
  Format input = Format::Tga;
  Format output = Format::Tga;  // what decode, encode and convert write
  // A pair, or several inputs into --out-dir, each a job of its own (decode, encode, convert).
  bool batch = false;
  // Keeps the source's image ID, TGA 2.0 areas and fourth bytes that are data, and may write
  // over its own input, which is whole in memory before the save starts (convert).
  bool keepsSource = false;
  // An option's bad value is said as "COMMAND: ..." (else as the option's own message).
  bool namesValueErrors = false;
  UsageHint hint = UsageHint::Commands;
  std::vector<const char*> unhinted = {};  // options whose bad value is said without the hint
};

const CommandSpec* findCommand(const std::string& name);

// "tgahost: MESSAGE" and the hint on stderr; returns kExitUsage.
int usageError(const std::string& message,
               UsageHint hint = UsageHint::Commands,
               const std::string& command = "");
// A usage error of the command that is running: "tgahost: COMMAND: MESSAGE" and its hint.
int commandUsageError(const std::string& command, const std::string& message);

// The names of the batch commands that write `format`, as a usage error says them ("encode and
// convert write TGA").
std::string writersOf(Format format);

// What the command line asks for before any command runs.
enum class Request { Run, Help, Version };

// A usage error found by the parser, as usageError says it.
struct UsageFault {
  std::string message;
  UsageHint hint = UsageHint::Commands;
  std::string command;
};

// Parses the arguments; false with *fault when they are not well formed for the command.
bool parse(int argc, char** argv, Arguments* args, Request* request, UsageFault* fault);

// What --max-pixels, --allow-truncated and --keep-zero-alpha ask of a load.
LoadOptions loadLimits(const Options& options);

// The general usage (tgahost --help) and a command's own help.
std::string generalUsage();
std::string commandUsage(const CommandSpec& command);

}  // namespace tgahost
