// tgahost check: loads many files in parallel and reports the ones that fail.
#include <string>
#include <vector>

#include "batch.h"
#include "input_file.h"
#include "tga_files.h"
#include "tool.h"

namespace tgahost {

int runCheck(const Plugin& plugin, const Arguments& args) {
  std::vector<std::string> paths;
  std::string unlisted;
  if (!listedInputs(args, &paths, &unlisted)) return usageError(unlisted);
  const LoadOptions options = loadLimits(args.options);
  // A FIFO named on the command line is skipped like one found in a folder: opened for reading,
  // it would wait for a writer. "-" is read like every command reads it.
  auto work = [&](WorkItem& item, const Reporter& report) {
    InputFile input;
    std::string error;
    if (!input.open(item.in, streamByteLimit(options.maxPixels), &error)) {
      report.error(displayName(item.in), error);
      return kExitFailed;
    }
    // Each row is looked at and dropped: a job holds one row, not a picture.
    TgaInfo info;
    const bool loaded = checkTga(plugin, input.path(), options, &info, &error);
    item.truncated = info.truncated();
    // Listed under "truncated", so the entry says where, not the word again.
    if (info.truncatedAfterRow >= 0) error = truncationPlace(info);
    if (!loaded || item.truncated) report.error(displayName(item.in), error);
    if (loaded)
      for (const std::string& warning : loadWarnings(info))
        report.warning(displayName(item.in), warning);
    return loaded && !item.truncated ? kExitOk : kExitFailed;
  };
  return runItems(args.command, "checked ", "loaded", collectInputs(paths, ".tga", "", false),
                  args.options.jobs, work);
}

}  // namespace tgahost
