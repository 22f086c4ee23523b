// Work on many files for check and for decode, encode and convert into an output folder: the
// inputs collected from files and folders, worked through on several threads with a progress bar
// on a terminal, and one summary with every failure and its reason.
#include "batch.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <new>

#include "input_file.h"
#include "progress.h"
#include "safe_file.h"
#include "tool.h"
#include "utf8_path.h"
#include "walk.h"

namespace fs = std::filesystem;

namespace tgahost {

namespace {

std::string outputFor(const fs::path& relative,
                      const std::string& outDir,
                      const std::string& outputExtension) {
  fs::path out = utf8Path(outDir) / relative;
  out.replace_extension(outputExtension);
  return utf8Name(out);
}

// What an output path finally names, so that two paths to one file compare equal: an existing
// file by its device and inode (hard links, links to it), else the path with every symbolic link
// among its existing folders resolved (`out/sub -> .` makes out/sub/a.tga out/a.tga).
// `folders` holds what each output folder seen so far resolves to: a batch's outputs share a few
// folders, and resolving one walks every folder above it, a call or two each.
std::string outputKey(const std::string& out, std::map<std::string, fs::path>* folders) {
  std::error_code failure;
  const fs::path path = utf8Path(out);
  const FileIdentity existing = outputIdentity(out);
  if (existing.known && !existing.folder)
    return "file " + std::to_string(existing.device) + ":" + std::to_string(existing.inode);
  // Nothing there yet (or a dangling link): the folder resolved, then the name as it is.
  const fs::path name = path.filename();
  const std::string folder = utf8Name(path.parent_path());
  if (!existing.known && !folder.empty() && !name.empty() && name != "." && name != "..") {
    auto it = folders->find(folder);
    if (it == folders->end()) {
      fs::path resolved = fs::weakly_canonical(utf8Path(folder), failure);
      if (failure) resolved.clear();
      it = folders->emplace(folder, resolved).first;
    }
    if (!it->second.empty()) return "path " + utf8Name(it->second / name);
    failure.clear();
  }
  const fs::path resolved = fs::weakly_canonical(path, failure);
  return "path " + utf8Name(failure ? path.lexically_normal() : resolved);
}

// The address space one job may need at once: its thread's 2 MiB stack, the filter's read
// buffer and the kernel's file buffer (under 1 MiB), and room for a picture of a few megapixels
// and its PNG rows.
constexpr uint64_t kJobAddressSpace = uint64_t{8} << 20;
// Kept for the main thread, the libraries and the folder walk.
constexpr uint64_t kSharedAddressSpace = uint64_t{16} << 20;

bool pending(const WorkItem& item) {
  return item.error.empty() && item.skipped.empty();
}

// The order the jobs take the items in: the largest files first, so that the files left when
// the first threads run out of work are small ones, and every thread finishes at about the same
// time (a folder sorted by name may end with its largest files, which one thread would then
// work through while the others wait). Items that fail or are skipped before any work, and nodes
// that are not regular files, come last; equal sizes keep the items' own order. The summary
// keeps the items' order whatever the order of the work.
std::vector<size_t> largestFirst(const std::vector<WorkItem>& items) {
  std::vector<uint64_t> bytes(items.size(), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!pending(items[i]) || items[i].in == "-") continue;
    struct stat status {};
    if (stat(items[i].in.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      bytes[i] = static_cast<uint64_t>(status.st_size) + 1;
  }
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  return order;
}

}  // namespace

void runJobs(size_t count,
             int threads,
             const std::function<void(size_t)>& work,
             const std::function<void(size_t, const std::string&)>& failed) {
  std::atomic<size_t> next{0};
  // An exception that left a thread's function would end the process with SIGABRT.
  auto worker = [&]() {
    for (size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (const std::bad_alloc&) {
        failed(i, "out of memory");
      } catch (const std::exception& e) {
        failed(i, e.what());
      }
    }
  };
  const size_t wanted = std::min(static_cast<size_t>(std::max(threads, 1)), count);
  // Each job's thread gets a stack of kJobStack bytes, not the default (8 MiB on Linux, taken
  // from the address space whether used or not): under a limit on the address space, 64 default
  // stacks leave no room for the jobs' own pictures and buffers. A job's deepest call (libpng,
  // the filter) uses a few tens of KiB.
  constexpr size_t kJobStack = size_t{2} << 20;
  pthread_attr_t attributes;
  const bool attributesMade = pthread_attr_init(&attributes) == 0;
  if (attributesMade) pthread_attr_setstacksize(&attributes, kJobStack);
  auto run = [](void* argument) -> void* {
    (*static_cast<decltype(worker)*>(argument))();
    return nullptr;
  };
  std::vector<pthread_t> pool;
  pool.reserve(wanted);
  for (size_t t = 1; t < wanted; ++t) {
    pthread_t thread;
    if (pthread_create(&thread, attributesMade ? &attributes : nullptr, run, &worker) != 0) break;
    pool.push_back(thread);
  }
  if (attributesMade) pthread_attr_destroy(&attributes);
  worker();
  for (pthread_t thread : pool)
    pthread_join(thread, nullptr);
}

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

std::vector<WorkItem> collectInputs(const std::vector<std::string>& inputs,
                                    const std::string& extension,
                                    const std::string& skipFolder,
                                    bool takeNamedNodes,
                                    size_t* folders) {
  std::vector<WorkItem> items;
  if (folders) *folders = 0;
  for (const std::string& input : inputs) {
    WorkItem item;
    item.in = input;
    if (input == "-") {
      items.push_back(item);
      continue;
    }
    std::error_code failure;
    const fs::file_status status = fs::status(utf8Path(input), failure);
    if (!fs::exists(status)) {
      item.missing = true;
      item.error = "no such file or folder";
      items.push_back(item);
      continue;
    }
    if (!fs::is_directory(status)) {
      // A file named on the command line is taken whatever its name.
      if (!takeNamedNodes && !fs::is_regular_file(status)) item.skipped = kindOf(status);
      items.push_back(item);
      continue;
    }
    if (folders) ++*folders;
    std::vector<FolderEntry> entries;
    const bool walked = walkFolder(input, extension, skipFolder, &entries, &item.error);
    for (const FolderEntry& entry : entries) {
      WorkItem found;
      found.in = utf8Name(entry.path);
      found.folder = input;
      found.skipped = entry.kind;
      items.push_back(found);
    }
    if (!walked) items.push_back(item);
  }
  return items;
}

std::vector<WorkItem> planBatch(const std::vector<std::string>& inputs,
                                const std::string& outDir,
                                const std::string& inputExtension,
                                const std::string& outputExtension) {
  std::vector<WorkItem> items = collectInputs(inputs, inputExtension, outDir, true);
  for (WorkItem& item : items) {
    const fs::path path = utf8Path(item.in);
    // A folder's structure is kept under the output folder.
    item.out = item.folder.empty() ? outputFor(path.filename(), outDir, outputExtension)
                                   : outputFor(path.lexically_relative(utf8Path(item.folder)),
                                               outDir, outputExtension);
    if (item.in == "-") item.error = "standard input has no name to keep: name files or folders";
  }
  // Two inputs must not write one output: the later one fails rather than replacing the first.
  std::map<std::string, std::string> writers;
  std::map<std::string, fs::path> folders;
  for (WorkItem& item : items) {
    if (!pending(item)) continue;
    auto [it, fresh] = writers.emplace(outputKey(item.out, &folders), item.in);
    if (!fresh) item.error = "its output " + item.out + " is already written from " + it->second;
  }
  return items;
}

bool readFileList(const std::string& list,
                  bool nulSeparated,
                  std::vector<std::string>* paths,
                  std::string* error) {
  FILE* file = list == "-" ? stdin : fopen(list.c_str(), "rb");
  if (!file) {
    *error = "--files-from " + list + ": cannot open: " + strerror(errno);
    return false;
  }
  std::string text;
  char block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0)
    text.append(block, n);
  const bool failed = ferror(file) != 0;
  const int cause = errno;
  if (file != stdin) fclose(file);
  if (failed) {
    *error = "--files-from " + list + ": cannot read: " + strerror(cause);
    return false;
  }
  const char separator = nulSeparated ? '\0' : '\n';
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(start, end - start);
    if (!nulSeparated && !path.empty() && path.back() == '\r') path.pop_back();
    if (!path.empty()) paths->push_back(path);
    start = end + 1;
  }
  return true;
}

bool listedInputs(const Arguments& args, std::vector<std::string>* inputs, std::string* error) {
  *inputs = args.positional;
  const std::string& list = args.options.filesFrom;
  if (!args.has("--files-from")) {
    if (args.options.nulSeparated) {
      *error = args.command + ": -0 is for --files-from FILE";
      return false;
    }
    return true;
  }
  if (list == "-" && std::count(inputs->begin(), inputs->end(), "-")) {
    *error = args.command + ": standard input cannot be both --files-from - and an input";
    return false;
  }
  std::vector<std::string> listed;
  if (!readFileList(list, args.options.nulSeparated, &listed, error)) {
    *error = args.command + ": " + *error;
    return false;
  }
  inputs->insert(inputs->end(), listed.begin(), listed.end());
  if (inputs->empty()) {
    *error = args.command + ": --files-from " + list + " lists no file";
    return false;
  }
  return true;
}

void skipUpToDate(std::vector<WorkItem>* items) {
  for (WorkItem& item : *items) {
    if (!pending(item) || item.in == "-") continue;
    std::error_code failure;
    const auto input = fs::last_write_time(utf8Path(item.in), failure);
    if (failure) continue;
    const auto output = fs::last_write_time(utf8Path(item.out), failure);
    if (failure || output < input) continue;
    item.upToDate = true;
    item.skipped = "its output is newer";
  }
}

namespace {

// One item's work on a job's thread: its output's folder made first, its messages kept with it.
void workOn(WorkItem& item, const std::string& command, const ItemWork& work) {
  std::error_code failure;
  const fs::path folder = utf8Path(item.out).parent_path();
  if (pending(item) && !folder.empty() && !fs::create_directories(folder, failure) && failure)
    item.error = "cannot make the folder " + utf8Name(folder) + ": " + failure.message();
  if (!pending(item)) return;
  JobMessages messages;
  const int status = work(item, Reporter(command, &messages));
  item.warnings = std::move(messages.warnings);
  if (status != kExitOk) item.error = messages.error.empty() ? "failed" : messages.error;
}

// How many items the summary counts under each heading.
struct Tally {
  size_t failed = 0, truncated = 0, skipped = 0, warned = 0, upToDate = 0;
};

// Every failure and warning on stderr, in the items' order, counted as it goes.
Tally reportItems(const std::string& command, const std::vector<WorkItem>& items) {
  Tally tally;
  for (const WorkItem& item : items) {
    if (item.upToDate) {
      ++tally.upToDate;
      continue;
    }
    if (!item.skipped.empty()) {
      ++tally.skipped;
      continue;
    }
    if (item.truncated) {
      ++tally.truncated;  // listed below, with where its data ends
    } else if (!item.error.empty()) {
      ++tally.failed;
      reportError(command, displayName(item.in), item.error);
    }
    if (!item.warnings.empty()) ++tally.warned;
    for (const std::string& warning : item.warnings)
      reportError(command, displayName(item.in), "warning: " + warning);
  }
  return tally;
}

// Files that load only because the filter completes what is missing have a list of their own,
// as do the entries that were not opened.
void listTruncatedAndSkipped(const std::vector<WorkItem>& items, const Tally& tally) {
  if (tally.truncated) {
    printf("truncated (pixel data ends early):\n");
    for (const WorkItem& item : items)
      if (item.truncated) printf("  %s: %s\n", item.in.c_str(), item.error.c_str());
  }
  if (tally.skipped) {
    printf("skipped (not regular files):\n");
    for (const WorkItem& item : items)
      if (!item.skipped.empty() && !item.upToDate)
        printf("  %s: %s\n", item.in.c_str(), item.skipped.c_str());
  }
}

void printSummaryLine(const std::string& lead, const char* done, size_t count, const Tally& tally) {
  const size_t worked = count - tally.skipped - tally.upToDate;
  printf("%s%zu file%s: %zu %s, %zu failed", lead.c_str(), worked, worked == 1 ? "" : "s",
         worked - tally.failed - tally.truncated, done, tally.failed);
  if (tally.truncated) printf(", %zu truncated", tally.truncated);
  if (tally.warned) printf(", %zu with warnings", tally.warned);
  if (tally.skipped)
    printf("; skipped %zu that %s not a regular file", tally.skipped,
           tally.skipped == 1 ? "is" : "are");
  if (tally.upToDate) printf("; skipped %zu whose output is newer", tally.upToDate);
  printf("\n");
}

}  // namespace

int runItems(const std::string& command,
             const std::string& lead,
             const char* done,
             std::vector<WorkItem> items,
             int threads,
             const ItemWork& work) {
  threads = jobsWithinMemory(command, std::min<int>(threads, static_cast<int>(items.size())));
  Progress progress(items.size());
  const std::vector<size_t> order = largestFirst(items);
  runJobs(
      items.size(), threads,
      [&](size_t next) {
        WorkItem& item = items[order[next]];
        workOn(item, command, work);
        progress.advance(!item.error.empty());
      },
      [&](size_t next, const std::string& reason) {
        items[order[next]].error = reason;
        progress.advance(true);
      });
  progress.finish();
  const Tally tally = reportItems(command, items);
  listTruncatedAndSkipped(items, tally);
  printSummaryLine(lead, done, items.size(), tally);
  fflush(stdout);
  return tally.failed || tally.truncated ? kExitFailed : kExitOk;
}

}  // namespace tgahost
