// Batch work for decode, encode and convert: many inputs (files and folders) into one output
// folder, on several threads, with a progress bar on a terminal, a summary and every failure
// with its reason.
#include "batch.h"

#include <stdio.h>

#include <filesystem>
#include <map>

#include "progress.h"
#include "tool.h"
#include "walk.h"

namespace fs = std::filesystem;

namespace tgahost {

thread_local JobMessages* tJobMessages = nullptr;

namespace {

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
    std::vector<FolderEntry> entries;
    std::string error;
    const bool walked = walkFolder(input, inputExtension, outDir, &entries, &error);
    for (const FolderEntry& entry : entries) {
      BatchJob job;
      job.in = entry.path.string();
      // The folder's structure is kept under the output folder.
      job.out = outputFor(entry.path.lexically_relative(input), outDir, outputExtension);
      job.skipped = entry.kind;
      jobs.push_back(job);
    }
    if (!walked) {
      BatchJob job;
      job.in = input;
      job.error = error;
      jobs.push_back(job);
    }
  }
  // Two inputs must not write one output: the later one fails rather than replacing the first.
  std::map<std::string, std::string> writers;
  for (BatchJob& job : jobs) {
    if (!job.error.empty() || !job.skipped.empty()) continue;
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
  runJobs(
      jobs.size(), threads,
      [&](size_t i) {
        BatchJob& job = jobs[i];
        if (job.error.empty() && job.skipped.empty()) {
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
      },
      [&](size_t i, const std::string& reason) {
        tJobMessages = nullptr;
        jobs[i].error = reason;
        progress.advance(true);
      });
  progress.finish();

  size_t failed = 0, skipped = 0;
  for (const BatchJob& job : jobs) {
    if (!job.skipped.empty()) {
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
      if (!job.skipped.empty()) printf("  %s: %s\n", job.in.c_str(), job.skipped.c_str());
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
