// The registry of named scratch files, their registration, and what the stop handler does with
// them; safe_file.cpp and safe_file_win.cpp deliver the stop and remove one file or folder.
#include "signal_cleanup.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#endif

#include <random>

#include "safe_file.h"

namespace tgahost {

namespace {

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
  // The handle this process holds on the file (Windows), closed by the handler first.
  std::atomic<void*> held{nullptr};
};
CleanupSlot g_cleanup[kCleanupSlots];
// Set by the handler first: from then on no thread makes a new file.
std::atomic<bool> g_dying{false};
std::atomic<int> g_rewrites{0};

// How long the handler waits, in pauses: for the rewrites under way (10 minutes: a copy of a
// large file to a slow disk), for a registration being made, for a folder to empty.
constexpr long kRewritePauses = 600000;
constexpr int kSlotPauses = 1000;
constexpr int kFolderTries = 1000;

// The slot's state once no thread is filling it or making its file any more (or the wait ran out).
int settledState(const CleanupSlot& slot) {
  int state = slot.state.load();
  for (int pauses = 0; (state == kFilling || state == kCreating) && pauses < kSlotPauses;
       ++pauses) {
    pauseBriefly();
    state = slot.state.load();
  }
  return state;
}

// Removes the folder of an armed slot. A writer on another thread may open the file by name with
// O_CREAT and make it again until the folder is gone (once it is, no such open can succeed), or
// hold it open a while (Windows): the file is removed again between tries. In the first round a
// folder that still holds something with its file gone holds another's folder (a hidden folder
// inside a ScratchFolder), whose slot empties it in this round: it is left for the second.
void removeFolderOf(const CleanupSlot& slot, int round) {
  char folder[PATH_MAX];
  memcpy(folder, slot.path, slot.folderLength);
  folder[slot.folderLength] = '\0';
  for (int tries = 0; tries < kFolderTries && !removeScratchFolder(folder); ++tries) {
    const FileRemoval file = removeScratchFile(slot.path);
    if (file == FileRemoval::Failed && round == 0) return;
    if (file != FileRemoval::Removed) pauseBriefly();
  }
}

}  // namespace

void removeRegisteredFiles() {
  // From here on no thread makes a new file (SignalCleanup::create looks at g_dying after taking
  // its slot); one being made on another thread right now is waited for, then removed.
  g_dying.store(true);
  // An in-place rewrite on another thread finishes first (it holds the signals on its own).
  for (long pauses = 0; g_rewrites.load() > 0 && pauses < kRewritePauses; ++pauses)
    pauseBriefly();
  bool armed[kCleanupSlots] = {};
  for (int i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = g_cleanup[i];
    if (settledState(slot) != kArmed) continue;
    armed[i] = true;
    // The thread using it then fails its next read or write, and the process ends anyway.
    if (void* handle = slot.held.exchange(nullptr)) closeHeldHandle(handle);
    removeScratchFile(slot.path);
  }
  // Then the folders, once every file is gone: several files may share one (a ScratchFolder).
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kCleanupSlots; ++i)
      if (armed[i] && g_cleanup[i].folderLength > 0) removeFolderOf(g_cleanup[i], round);
}

// ---- SignalCleanup ----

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

void SignalCleanup::holdOpen(void* handle) {
  if (slot_ >= 0) g_cleanup[slot_].held.store(handle);
}

SignalCleanup::~SignalCleanup() {
  if (slot_ < 0) return;
  g_cleanup[slot_].held.store(nullptr);
  g_cleanup[slot_].state.store(kFree);
}

RewriteUnderWay::RewriteUnderWay() {
  g_rewrites.fetch_add(1);
}

RewriteUnderWay::~RewriteUnderWay() {
  g_rewrites.fetch_sub(1);
}

bool RewriteUnderWay::stopping() const {
  return g_dying.load();
}

// ---- the scratch files and folders registered here ----

ScratchFile::~ScratchFile() {
  // Closed first: on Windows a file still open would only be marked for deletion, and its
  // folder would not go.
  close();
  if (cleanup_) {
    removeScratchFile(path_.c_str());
    removeScratchFolder(folder_.c_str());
  }
  cleanup_.reset();
}

void ScratchFile::adoptNamed(int fd,
                             const std::string& file,
                             const std::string& folder,
                             std::unique_ptr<SignalCleanup> cleanup) {
  fd_ = fd;
  path_ = file;
  folder_ = folder;
  cleanup_ = std::move(cleanup);
}

void ScratchFile::movedAway() {
  if (cleanup_) removeScratchFolder(folder_.c_str());
  cleanup_.reset();
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  for (const std::string& name : names_)
    removeScratchFile(file(name).c_str());
  removeScratchFolder(path_.c_str());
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

}  // namespace tgahost
