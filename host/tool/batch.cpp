// Batch work for decode, encode and convert: many inputs (files and folders) into one output
// folder, on several threads, with a progress bar on a terminal, a summary and every failure
// with its reason.
#include "batch.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "progress.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace tgahost {

thread_local JobMessages* tJobMessages = nullptr;

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

std::string outputFor(const fs::path& relative,
                      const std::string& outDir,
                      const std::string& outputExtension) {
  fs::path out = fs::path(outDir) / relative;
  out.replace_extension(outputExtension);
  return out.string();
}

}  // namespace

std::vector<BatchJob> planBatch(const std::vector<std::string>& inputs,
                                const std::string& outDir,
                                const std::string& inputExtension,
                                const std::string& outputExtension) {
  std::vector<BatchJob> jobs;
  for (const std::string& input : inputs) {
    std::error_code failure;
    const fs::file_status status = fs::status(input, failure);
    if (!fs::is_directory(status)) {
      // A file named on the command line is taken whatever its name; its output goes straight
      // into the output folder.
      BatchJob job;
      job.in = input;
      job.out = outputFor(fs::path(input).filename(), outDir, outputExtension);
      if (input == "-")
        job.error = "standard input has no name to keep: name files or folders";
      else if (!fs::exists(status))
        job.error = "no such file or folder";
      jobs.push_back(job);
      continue;
    }
    std::vector<BatchJob> found;
    fs::recursive_directory_iterator it(input, failure), end;
    for (; !failure && it != end; it.increment(failure)) {
      std::error_code ignored;
      if (it->is_directory(ignored) || lowered(it->path().extension().string()) != inputExtension)
        continue;
      BatchJob job;
      job.in = it->path().string();
      // The folder's structure is kept under the output folder.
      job.out = outputFor(it->path().lexically_relative(input), outDir, outputExtension);
      const fs::file_status entry = it->status(ignored);
      if (fs::exists(entry) && !fs::is_regular_file(entry)) job.skipped = true;
      found.push_back(job);
    }
    if (failure) {
      BatchJob job;
      job.in = input;
      job.error = "cannot read the folder: " + failure.message();
      found.push_back(job);
    }
    std::sort(found.begin(), found.end(),
              [](const BatchJob& a, const BatchJob& b) { return a.in < b.in; });
    jobs.insert(jobs.end(), found.begin(), found.end());
  }
  // Two inputs must not write one output: the later one fails rather than replacing the first.
  std::map<std::string, std::string> writers;
  for (BatchJob& job : jobs) {
    if (!job.error.empty() || job.skipped) continue;
    auto [it, fresh] = writers.emplace(fs::path(job.out).lexically_normal().string(), job.in);
    if (!fresh) job.error = "its output " + job.out + " is already written from " + it->second;
  }
  return jobs;
}

int runBatch(const std::string& command,
             std::vector<BatchJob> jobs,
             int threads,
             const std::function<int(const std::string& in, const std::string& out)>& work) {
  Progress progress(jobs.size());
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      BatchJob& job = jobs[i];
      if (job.error.empty() && !job.skipped) {
        std::error_code failure;
        const fs::path folder = fs::path(job.out).parent_path();
        if (!folder.empty()) fs::create_directories(folder, failure);
        if (failure) {
          job.error = "cannot make the folder " + folder.string() + ": " + failure.message();
        } else {
          JobMessages messages;
          tJobMessages = &messages;
          const int status = work(job.in, job.out);
          tJobMessages = nullptr;
          if (status != kExitOk)
            job.error = messages.error.empty() ? "failed" : messages.error;
          else
            job.warning = messages.error;  // written, with a warning (a truncated file)
        }
      }
      progress.advance(!job.error.empty());
    }
  };
  const size_t count = std::min(static_cast<size_t>(std::max(threads, 1)), jobs.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < count; ++t)
    pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool)
    thread.join();
  progress.finish();

  size_t failed = 0, skipped = 0;
  for (const BatchJob& job : jobs) {
    if (job.skipped) {
      ++skipped;
    } else if (!job.error.empty()) {
      ++failed;
      reportError(command, job.in, job.error);
    } else if (!job.warning.empty()) {
      reportError(command, job.in, job.warning);
    }
  }
  if (skipped) {
    printf("skipped (not regular files):\n");
    for (const BatchJob& job : jobs)
      if (job.skipped) printf("  %s\n", job.in.c_str());
  }
  const size_t done = jobs.size() - skipped;
  printf("%s: %zu file%s: %zu written, %zu failed", command.c_str(), done, done == 1 ? "" : "s",
         done - failed, failed);
  if (skipped)
    printf("; skipped %zu that %s not a regular file", skipped, skipped == 1 ? "is" : "are");
  printf("\n");
  fflush(stdout);
  return failed ? kExitFailed : kExitOk;
}

}  // namespace tgahost
