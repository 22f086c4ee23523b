// Batch work for decode, encode and convert: many inputs (files and folders) into one output
// folder, on several threads, with a progress bar on a terminal, a summary and every failure
// with its reason.
#include "batch.h"

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "progress.h"
#include "safe_file.h"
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

// What an output path finally names, so that two paths to one file compare equal: an existing
// file by its device and inode (hard links, links to it), else the path with every symbolic link
// among its existing folders resolved (`out/sub -> .` makes out/sub/a.tga out/a.tga).
std::string outputKey(const std::string& out) {
  std::error_code failure;
  const fs::path path(out);
  const FileIdentity existing = outputIdentity(out);
  if (existing.known && !existing.folder)
    return "file " + std::to_string(existing.device) + ":" + std::to_string(existing.inode);
  const fs::path resolved = fs::weakly_canonical(path, failure);
  return "path " + (failure ? path.lexically_normal() : resolved).string();
}

// The address space one job may need at once: its thread's 2 MiB stack, the filter's read
// buffer and the kernel's file buffer (under 1 MiB), and room for a picture of a few megapixels
// and its PNG rows.
constexpr uint64_t kJobAddressSpace = uint64_t{8} << 20;
// Kept for the main thread, the libraries and the folder walk.
constexpr uint64_t kSharedAddressSpace = uint64_t{16} << 20;

}  // namespace

int jobsWithinMemory(const std::string& command, int wanted) {
  uint64_t limit = UINT64_MAX;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r {};
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
      limit = std::min<uint64_t>(limit, r.rlim_cur);
  }
  if (limit == UINT64_MAX) return wanted;
  uint64_t used = 0;  // the address space in use now, in pages (the first figure of statm)
  if (FILE* statm = fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (fscanf(statm, "%llu", &pages) == 1)
      used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    fclose(statm);
  }
  const uint64_t spare =
      limit > used + kSharedAddressSpace ? limit - used - kSharedAddressSpace : 0;
  const uint64_t room = std::max<uint64_t>(1, spare / kJobAddressSpace);
  if (static_cast<uint64_t>(wanted) <= room) return wanted;
  fprintf(stderr,
          "tgahost: %s: running %llu jobs at once, not %d: the memory limit (ulimit -v or -d) of "
          "%llu MiB leaves room for %llu jobs of %llu MiB\n",
          command.c_str(), static_cast<unsigned long long>(room), wanted,
          static_cast<unsigned long long>(limit >> 20), static_cast<unsigned long long>(room),
          static_cast<unsigned long long>(kJobAddressSpace >> 20));
  return static_cast<int>(room);
}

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
    auto [it, fresh] = writers.emplace(outputKey(job.out), job.in);
    if (!fresh) job.error = "its output " + job.out + " is already written from " + it->second;
  }
  return jobs;
}

int runBatch(const std::string& command,
             std::vector<BatchJob> jobs,
             int threads,
             const std::function<int(const std::string& in, const std::string& out)>& work) {
  threads = jobsWithinMemory(command, std::min<int>(threads, static_cast<int>(jobs.size())));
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
