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

// In-place rewrites under way (ReplacingFile::rewriteInPlace). The handler waits for them to end
// before the process stops: a stop signal that another thread takes (batch work; Windows' console
// handler always runs on a thread of its own) must not cut a copy short either. A rewrite that
// starts once the handler has begun gives up before it touches the file: after counting itself
// in, it looks at g_dying, which the handler sets before it looks at the count.
extern std::atomic<int> g_rewrites;
class RewriteUnderWay {
 public:
  RewriteUnderWay() { g_rewrites.fetch_add(1); }
  ~RewriteUnderWay() { g_rewrites.fetch_sub(1); }
  RewriteUnderWay(const RewriteUnderWay&) = delete;
  RewriteUnderWay& operator=(const RewriteUnderWay&) = delete;
  // The process is being stopped: the rewrite must not begin.
  bool stopping() const { return g_dying.load(); }
};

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
