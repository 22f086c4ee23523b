// The progress bar of tgahost's commands that work through many files: shown on stderr only when
// stderr is a terminal, safe to advance from several threads.
#pragma once

#include <stdio.h>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <mutex>
#include <string>

namespace tgahost {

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

}  // namespace tgahost
