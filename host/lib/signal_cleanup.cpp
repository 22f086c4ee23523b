// What safe_file.h promises the same way on every system: the registration of files for the
// stop handler, and the copy from one descriptor to another.
#include "signal_cleanup.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "safe_file.h"

namespace tgahost {

CleanupSlot g_cleanup[kCleanupSlots];
std::atomic<bool> g_dying{false};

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
