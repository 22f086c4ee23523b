// Pieces of tgahost shared by its commands.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "metadata.h"
#include "plugin.h"
#include "tga_files.h"

namespace tgahost {

// A whole file's bytes read into *out, or written from `bytes`: for the commands' own scratch and
// temporary files (a user's output is replaced through ReplacingFile).
bool readWholeFile(const std::string& path, std::vector<uint8_t>* out);
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// What one job of a batch (batch.h) had to say, kept for the batch's summary: the reason it
// failed, and what it warned about although it succeeded.
struct JobMessages {
  std::string error;
  std::vector<std::string> warnings;
};

// Where the messages of one command's work on a file go: printed at once as reportError and
// usageError print them, or, for a job of a batch, kept in its JobMessages (and the per-file
// "wrote ..." lines left out, `batch()` says so).
class Reporter {
 public:
  explicit Reporter(std::string command, JobMessages* job = nullptr)
      : command_(std::move(command)), job_(job) {}
  bool batch() const { return job_ != nullptr; }
  void error(const std::string& file, const std::string& message) const;
  void warning(const std::string& file, const std::string& message) const;
  // "COMMAND: MESSAGE" as a usage error (commandUsageError); returns kExitUsage.
  int usage(const std::string& message) const;

 private:
  std::string command_;
  JobMessages* job_;
};

// --date and $SOURCE_DATE_EPOCH, read once before any file is touched.
struct DateSetting {
  DateChoice choice = DateChoice::Default;
  bool epochSet = false;
  int64_t epoch = 0;
};
// --date as parsed, with $SOURCE_DATE_EPOCH: false with the reason (a usage error) when that is
// not well formed.
bool readDateSetting(const Arguments& args, DateSetting* setting, std::string* error);
// The extension area's date as the setting chooses, given the source's (all 0: none).
void applyDate(const DateSetting& setting, const uint16_t source[6], TgaExtensionArea* area);

// What a load of the file shows that the file does not hold as such (pixels whose index the
// colour map does not give, alpha left unset taken as opaque), one phrase each.
std::vector<std::string> loadWarnings(const TgaInfo& info);

// "tgahost: COMMAND: FILE: MESSAGE" on stderr.
void reportError(const std::string& command, const std::string& file, const std::string& message);
// "tgahost: COMMAND: FILE: warning: MESSAGE" on stderr: something lost or doubtful in work that
// succeeded.
void reportWarning(const std::string& command, const std::string& file, const std::string& message);

// decode, encode or convert (args.command) of one input into one output, or of several inputs
// into --out-dir (batch.h).
int runTranscode(const Plugin& plugin, const Arguments& args);

// One decode, encode or convert (args.command) of one input into one output, with the options in
// args: reads `in` (a file, a FIFO or "-"), writes `out` in the command's own format (PNG for
// decode, TGA for the others; an output named for the other format is a usage error), and prints
// "wrote ..." (to stderr when out is "-"). Returns the exit status for this pair; failures and
// what the output could not hold are reported on stderr.
int transcodeOne(const Plugin& plugin,
                 const Arguments& args,
                 const std::string& in,
                 const std::string& out,
                 const Reporter& report);

// Loads every .tga file among the inputs (folders recursively, and --files-from) on --jobs
// threads, holding one row per job; anything that is not a regular file is skipped and counted.
int runCheck(const Plugin& plugin, const Arguments& args);

// Probes each file and tells what it holds: as text, or as one JSON object a line.
// args.positional are the files; --json gives JSON. Inputs that are not regular files ("-", a
// FIFO) are read into memory first (InputFile).
int runInfo(const Plugin& plugin, const Arguments& args);

// thumbnail IN OUT --size N: the picture made to fit N x N (never enlarged), as PNG.
int runThumbnail(const Plugin& plugin, const Arguments& args);

// Makes, saves, probes, loads and checks sample pictures, writing into --out (a fresh folder
// when not given).
int runDemo(const Plugin& plugin, const Arguments& args);

}  // namespace tgahost
