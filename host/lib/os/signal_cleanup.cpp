// What safe_file.h promises the same way on every system: the registration of files for the
// stop handler, and the copy from one descriptor to another.
#include "signal_cleanup.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <direct.h>
#endif

#include <random>

#include "safe_file.h"

namespace tgahost {

CleanupSlot g_cleanup[kCleanupSlots];
std::atomic<bool> g_dying{false};
std::atomic<int> g_rewrites{0};

SignalCleanup::SignalCleanup(const std::string& path) {
  create(path, [] { return true; });
}

bool SignalCleanup::create(const std::string& path,
                           const std::function<bool()>& make,
                           size_t folderLength) {
  installSignalCleanup();
  if (path.size() >= PATH_MAX || folderLength >= path.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  SignalsHeld held;
  for (int i = 0; i < kCleanupSlots && slot_ < 0; ++i) {
    int expected = kFree;
    if (g_cleanup[i].state.compare_exchange_strong(expected, kFilling)) slot_ = i;
  }
  if (slot_ < 0) {
    errno = EMFILE;
    return false;
  }
  CleanupSlot& slot = g_cleanup[slot_];
  memcpy(slot.path, path.c_str(), path.size() + 1);
  slot.folderLength = folderLength;
  slot.state.store(kCreating);
  // A handler already running may have passed this slot: make nothing then, the process is
  // about to stop.
  const bool made = !g_dying.load() && make();
  const int saved = errno;
  slot.state.store(made ? kArmed : kFree);
  if (!made) slot_ = -1;
  errno = made ? 0 : (saved ? saved : EINTR);
  return made;
}

SignalCleanup::~SignalCleanup() {
  if (slot_ < 0) return;
#if defined(_WIN32)
  g_cleanup[slot_].held.store(nullptr);
#endif
  g_cleanup[slot_].state.store(kFree);
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  for (const std::string& name : names_)
    unlink(file(name).c_str());
  rmdir(path_.c_str());
  cleanups_.clear();  // only now: a stop meanwhile finds them still registered
}

bool ScratchFolder::create(const std::string& parent,
                           const std::string& prefix,
                           const std::vector<std::string>& names,
                           std::string* error) {
  std::random_device seed;
  std::mt19937_64 random{(uint64_t{seed()} << 32) ^ seed()};
  int failure = EINVAL;
  for (int attempt = 0; attempt < 50 && !names.empty(); ++attempt) {
    std::string folder = parent;
    folder += '/';
    folder += prefix;
    folder += '-';
    folder += std::to_string(random() % 1000000000000u);
    // The first name is registered with the folder's making, the others right after: a stop
    // signal between them removes the folder with what is registered, and nothing is in it yet.
    auto first = std::make_unique<SignalCleanup>();
    const bool made = first->create(
        folder + "/" + names[0],
        [&] {
#if defined(_WIN32)
          return _mkdir(folder.c_str()) == 0;
#else
          return mkdir(folder.c_str(), 0700) == 0;
#endif
        },
        folder.size());
    if (!made) {
      failure = errno;
      if (failure == EEXIST) continue;
      break;
    }
    path_ = folder;
    names_ = names;
    cleanups_.push_back(std::move(first));
    for (size_t i = 1; i < names.size(); ++i) {
      auto more = std::make_unique<SignalCleanup>();
      if (!more->create(
              file(names[i]), [] { return true; }, folder.size())) {
        *error = "cannot create a folder in " + parent + ": " + strerror(errno);
        return false;  // the destructor removes the folder
      }
      cleanups_.push_back(std::move(more));
    }
    return true;
  }
  *error = "cannot create a folder in " + parent + ": " + strerror(failure);
  return false;
}

CopyResult copyAll(int from, int to, uint64_t limit, uint64_t* copied) {
  *copied = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CopyResult::ReadFailed;
    if (n == 0) return CopyResult::Ok;
    if (*copied + static_cast<uint64_t>(n) > limit) return CopyResult::Limit;
    if (!writeAll(to, buffer, static_cast<size_t>(n))) return CopyResult::WriteFailed;
    *copied += static_cast<uint64_t>(n);
  }
}

bool ReplacingFile::prepareTemporary(const std::string& folder, const std::string& nameFor) {
  if (!scratch_.create(folder, nameFor, false, &error_)) return false;
  temporary_ = scratch_.path();
  return true;
}

}  // namespace tgahost
