// The one stop-signal clean-up: named scratch files and folders that SIGINT, SIGTERM and SIGHUP
// (on Windows, a console Ctrl+C, Ctrl+Break or close) remove before the process stops, and the
// in-place rewrites the stop waits for. The registry, its registration and the walk the stop
// handler makes over it live in signal_cleanup.cpp; safe_file.cpp and safe_file_win.cpp give only
// what differs between the systems: how the stop arrives (a signal handler, the console's handler
// thread), how a thread holds it off, and how one file or folder is removed.
#pragma once

#include <limits.h>
#if !defined(_WIN32)
#include <signal.h>
#endif
#include <stddef.h>

#include <atomic>
#include <functional>
#include <string>

namespace tgahost {

// Installs the handlers that remove registered files on SIGINT, SIGTERM and SIGHUP (where those
// were not ignored). Called at the start of main, before any scratch file exists; idempotent.
void installSignalCleanup();

// A named file removed when the process is stopped by SIGINT, SIGTERM or SIGHUP, as well as by
// its owner. Several may be registered at once from any thread; the handler then re-raises the
// signal with its default action.
class SignalCleanup {
 public:
  SignalCleanup() = default;
  // Registers a file that exists already.
  explicit SignalCleanup(const std::string& path);
  ~SignalCleanup();  // forgets the path (does not remove the file)
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

  // Makes the file `path` with make() (false, errno set, when it cannot) and registers it from
  // before it exists, with the signals held off on this thread meanwhile, so that no signal finds
  // the file made and not yet registered. False (errno set) when make() or the registration fails.
  // With folderLength > 0, path's first folderLength bytes name a folder of the file's own,
  // which make() makes and the handler removes after the file.
  bool create(const std::string& path, const std::function<bool()>& make, size_t folderLength = 0);
  // The handle this process holds the file open with (null: none), for the handler to close
  // before it removes the file (Windows removes a file still open only once it is closed, and its
  // folder not before; elsewhere nothing is held).
  void holdOpen(void* handle);

 private:
  int slot_ = -1;
};

// In-place rewrites under way (ReplacingFile::rewriteInPlace). The handler waits for them to end
// before the process stops: a stop signal that another thread takes (batch work; Windows' console
// handler always runs on a thread of its own) must not cut a copy short either. A rewrite that
// starts once the handler has begun gives up before it touches the file: after counting itself
// in, it looks whether the process is stopping, which the handler says before it looks at the
// count.
class RewriteUnderWay {
 public:
  RewriteUnderWay();
  ~RewriteUnderWay();
  RewriteUnderWay(const RewriteUnderWay&) = delete;
  RewriteUnderWay& operator=(const RewriteUnderWay&) = delete;
  // The process is being stopped: the rewrite must not begin.
  bool stopping() const;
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

// ---- what the platform files give the clean-up ----
// Called from the stop handler too: on POSIX only what a signal handler may call.

// Removes one file: Removed; Busy, still there for a while (on Windows, another handle holds it
// open without sharing deletion): worth trying again shortly; Failed, not there or not to be
// removed: not worth trying again.
enum class FileRemoval { Removed, Busy, Failed };
FileRemoval removeScratchFile(const char* path);
// Removes one empty folder: false when it is still there and may go once emptied (POSIX: it
// holds something; Windows: it holds something, or is in use), true otherwise (gone, never
// there, or not to be removed).
bool removeScratchFolder(const char* path);
// Closes a handle registered with holdOpen (Windows; nothing elsewhere).
void closeHeldHandle(void* handle);
// Waits a millisecond or so, for another thread to finish what it is doing with a file.
void pauseBriefly();

// The stop handler's work, the same on every system: from now on no file is made; the rewrites
// under way and the registrations being made are waited for; then every registered file goes,
// then their folders. The platform's handler calls it, then lets the process stop.
void removeRegisteredFiles();

}  // namespace tgahost
