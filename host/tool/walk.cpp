#include "walk.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "utf8_path.h"

namespace fs = std::filesystem;

namespace tgahost {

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

bool walkFolder(const std::string& folder,
                const std::string& extension,
                const std::string& skip,
                std::vector<FolderEntry>* entries,
                std::string* error) {
  const size_t first = entries->size();
  std::error_code failure;
  fs::recursive_directory_iterator it(utf8Path(folder), failure), end;
  bool good = true;
  if (failure) {
    *error = "cannot read the folder: " + failure.message();
    good = false;
  }
  for (; good && it != end; it.increment(failure)) {
    if (failure) {  // the iterator is at its end now
      *error = "cannot read all of the folder: " + failure.message();
      good = false;
      break;
    }
    std::error_code ignored;
    if (it->is_directory(ignored)) {
      if (!skip.empty() && fs::equivalent(it->path(), utf8Path(skip), ignored))
        it.disable_recursion_pending();
      continue;
    }
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    if (ext != extension) continue;
    const fs::file_status status = it->status(ignored);  // through links
    const bool odd = fs::exists(status) && !fs::is_regular_file(status);
    entries->push_back({it->path(), odd ? kindOf(status) : ""});
  }
  std::sort(
      entries->begin() + static_cast<std::ptrdiff_t>(first), entries->end(),
      [](const FolderEntry& a, const FolderEntry& b) { return a.path.string() < b.path.string(); });
  return good;
}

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

}  // namespace tgahost
