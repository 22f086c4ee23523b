// tgahost check: loads many files in parallel and reports the ones that fail.
#include <stdio.h>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tga_files.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace tgahost {

namespace {

struct Item {
  std::string path;
  std::string error;  // set when the item failed before loading (unreadable folder, ...)
};

bool hasTgaSuffix(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return ext == ".tga";
}

// Files named on the command line are checked whatever their name; folders contribute every
// .tga entry that is not itself a folder (a dangling link is reported, not skipped).
std::vector<Item> collect(const std::vector<std::string>& paths) {
  std::vector<Item> items;
  for (const std::string& path : paths) {
    std::error_code failure;
    const fs::file_status status = fs::status(path, failure);
    if (!fs::exists(status)) {
      items.push_back({path, "no such file or folder"});
      continue;
    }
    if (!fs::is_directory(status)) {
      items.push_back({path, ""});
      continue;
    }
    fs::recursive_directory_iterator it(path, failure), end;
    if (failure) {
      items.push_back({path, "cannot read the folder: " + failure.message()});
      continue;
    }
    for (; it != end; it.increment(failure)) {
      if (failure) {  // the iterator is at its end now: name the folder given
        items.push_back({path, "cannot read all of the folder: " + failure.message()});
        break;
      }
      std::error_code ignored;
      if (hasTgaSuffix(it->path()) && !it->is_directory(ignored))
        items.push_back({it->path().string(), ""});
    }
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.path < b.path; });
  return items;
}

class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(isatty(fileno(stderr)) != 0) {}
  void advance(bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (failed) ++failed_;
    if (!shown_) return;
    const size_t width = 30;
    const size_t filled = total_ ? done_ * width / total_ : width;
    fprintf(stderr, "\r[%s%s] %zu/%zu files, %zu failed", std::string(filled, '#').c_str(),
            std::string(width - filled, '.').c_str(), done_, total_, failed_);
    fflush(stderr);
  }
  void finish() {
    if (shown_) fprintf(stderr, "\r\033[K");
  }

 private:
  std::mutex mutex_;
  size_t total_;
  size_t done_ = 0;
  size_t failed_ = 0;
  bool shown_;
};

}  // namespace

int runCheck(const Plugin& plugin, const std::vector<std::string>& paths, int jobs) {
  std::vector<Item> items = collect(paths);
  Progress progress(items.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t i = next++; i < items.size(); i = next++) {
      Item& item = items[i];
      if (item.error.empty()) {
        // The rows in the file's layout are enough to know the load worked and that this host
        // can show them; converting them as well would only double the memory held per job.
        TgaInfo info;
        RawImage raw;
        loadTga(plugin, item.path, LoadOptions{}, &info, &raw, &item.error);
      }
      progress.advance(!item.error.empty());
    }
  };
  const size_t threads = std::min(static_cast<size_t>(std::max(jobs, 1)), items.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t)
    pool.emplace_back(work);
  work();
  for (std::thread& thread : pool)
    thread.join();
  progress.finish();

  size_t failed = 0;
  for (const Item& item : items) {
    if (item.error.empty()) continue;
    ++failed;
    reportError("check", item.path, item.error);
  }
  printf("checked %zu file%s: %zu loaded, %zu failed\n", items.size(), items.size() == 1 ? "" : "s",
         items.size() - failed, failed);
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tgahost
