// The registry of named files to remove when the process is stopped, shared by safe_file.cpp and
// safe_file_win.cpp: they differ only in the handler that walks it and in how a thread holds the
// stop off while it registers a file.
#pragma once

#include <limits.h>
#if !defined(_WIN32)
#include <signal.h>
#endif
#include <stddef.h>

#include <atomic>

namespace tgahost {

// Fixed storage: the handler may only read memory that nobody frees under it.
constexpr int kCleanupSlots = 256;
enum SlotState : int {
  kFree = 0,
  kFilling,   // the path is being copied in; no file yet
  kCreating,  // the file may be being made right now
  kArmed,     // the file is ours: remove it
};
struct CleanupSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
  size_t folderLength = 0;  // > 0: path's first folderLength bytes are a folder to remove too
#if defined(_WIN32)
  // The handle this process holds on the file, closed by the handler first: Windows removes a
  // file still open only when it is closed, and its folder not before.
  std::atomic<void*> held{nullptr};
#endif
};
extern CleanupSlot g_cleanup[kCleanupSlots];
// Set by the handler first: from then on no thread makes a new file.
extern std::atomic<bool> g_dying;

// Holds the stop off on this thread while it lives, so that the handler never runs on it between
// making a file and registering it (POSIX: the cleanup signals blocked; Windows' console handler
// runs on a thread of its own and waits for a slot being filled instead).
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
#if !defined(_WIN32)
  sigset_t previous_;
#endif
};

}  // namespace tgahost
