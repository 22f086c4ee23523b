// tgahost check: loads many files in parallel and reports the ones that fail.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "progress.h"
#include "tga_files.h"
#include "tool.h"
#include "walk.h"

namespace fs = std::filesystem;

namespace tgahost {

namespace {

struct Item {
  std::string path;
  std::string error;       // set when the item failed before loading (unreadable folder, ...)
  std::string skipped;     // what it is, when it is not a regular file and so is not opened
  bool truncated = false;  // loaded, but its pixel data ends early (`error` says where)
};

// Files named on the command line are checked whatever their name; folders contribute every
// .tga entry that is not itself a folder (a dangling link is reported, not skipped). Entries that
// exist but are not regular files are kept as skipped.
std::vector<Item> collect(const std::vector<std::string>& paths) {
  std::vector<Item> items;
  for (const std::string& path : paths) {
    std::error_code failure;
    const fs::file_status status = fs::status(path, failure);
    if (!fs::exists(status)) {
      items.push_back({path, "no such file or folder", "", false});
      continue;
    }
    if (!fs::is_directory(status)) {
      items.push_back({path, "", fs::is_regular_file(status) ? "" : kindOf(status), false});
      continue;
    }
    std::vector<FolderEntry> entries;
    std::string error;
    const bool walked = walkFolder(path, ".tga", "", &entries, &error);
    for (const FolderEntry& entry : entries)
      items.push_back({entry.path.string(), "", entry.kind, false});
    if (!walked) items.push_back({path, error, "", false});
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.path < b.path; });
  return items;
}

}  // namespace

int runCheck(const Plugin& plugin,
             const std::vector<std::string>& paths,
             int jobs,
             const LoadOptions& options) {
  std::vector<Item> items = collect(paths);
  Progress progress(items.size());
  runJobs(
      items.size(), jobs,
      [&](size_t i) {
        Item& item = items[i];
        if (item.error.empty() && item.skipped.empty()) {
          // Each row is looked at and dropped: a job holds one row, not a picture.
          TgaInfo info;
          checkTga(plugin, item.path, options, &info, &item.error);
          item.truncated = info.truncated();
          // Listed under "truncated", so the entry says where, not the word again.
          if (info.truncatedAfterRow >= 0) item.error = truncationPlace(info);
        }
        progress.advance(!item.error.empty());
      },
      [&](size_t i, const std::string& reason) {
        items[i].error = reason;
        progress.advance(true);
      });
  progress.finish();

  size_t failed = 0, truncated = 0, skipped = 0;
  for (const Item& item : items) {
    if (!item.skipped.empty()) {
      ++skipped;
    } else if (item.truncated) {
      ++truncated;
    } else if (!item.error.empty()) {
      ++failed;
      reportError("check", item.path, item.error);
    }
  }
  // Files that load only because the filter completes what is missing have a list of their own,
  // as do the entries that were not opened.
  if (truncated) {
    printf("truncated (pixel data ends early):\n");
    for (const Item& item : items)
      if (item.truncated && item.skipped.empty())
        printf("  %s: %s\n", item.path.c_str(), item.error.c_str());
  }
  if (skipped) {
    printf("skipped (not regular files):\n");
    for (const Item& item : items)
      if (!item.skipped.empty()) printf("  %s: %s\n", item.path.c_str(), item.skipped.c_str());
  }
  const size_t checked = items.size() - skipped;
  printf("checked %zu file%s: %zu loaded, %zu failed", checked, checked == 1 ? "" : "s",
         checked - failed - truncated, failed);
  if (truncated) printf(", %zu truncated", truncated);
  if (skipped)
    printf("; skipped %zu that %s not a regular file", skipped, skipped == 1 ? "is" : "are");
  printf("\n");
  return failed || truncated ? kExitFailed : kExitOk;
}

}  // namespace tgahost
