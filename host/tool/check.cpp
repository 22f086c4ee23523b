// tgahost check: loads many files in parallel and reports the ones that fail.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "progress.h"
#include "tga_files.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace tgahost {

namespace {

struct Item {
  std::string path;
  std::string error;       // set when the item failed before loading (unreadable folder, ...)
  std::string skipped;     // what it is, when it is not a regular file and so is not opened
  bool truncated = false;  // loaded, but its pixel data ends early (`error` says where)
};

// What a file that is neither regular nor a folder is: opening a FIFO would wait for a writer,
// and a device may never end.
std::string kindOf(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::block:
      return "a block device";
    default:
      return "not a regular file";
  }
}

bool hasTgaSuffix(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return ext == ".tga";
}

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
    fs::recursive_directory_iterator it(path, failure), end;
    if (failure) {
      items.push_back({path, "cannot read the folder: " + failure.message(), "", false});
      continue;
    }
    for (; it != end; it.increment(failure)) {
      if (failure) {  // the iterator is at its end now: name the folder given
        items.push_back({path, "cannot read all of the folder: " + failure.message(), "", false});
        break;
      }
      std::error_code ignored;
      if (!hasTgaSuffix(it->path()) || it->is_directory(ignored)) continue;
      const fs::file_status entry = it->status(ignored);  // through links
      const bool odd = fs::exists(entry) && !fs::is_regular_file(entry);
      items.push_back({it->path().string(), "", odd ? kindOf(entry) : "", false});
    }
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
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < items.size(); i = next++) {
      Item& item = items[i];
      if (item.error.empty() && item.skipped.empty()) {
        // Each row is looked at and dropped: a job holds one row, not a picture.
        TgaInfo info;
        checkTga(plugin, item.path, options, &info, &item.error);
        item.truncated = info.truncated();
      }
      progress.advance(!item.error.empty());
    }
  };
  const size_t threads = std::min(static_cast<size_t>(std::max(jobs, 1)), items.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    // Short of memory or threads, the jobs already started (this one at least) do the work.
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& thread : pool)
    thread.join();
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
