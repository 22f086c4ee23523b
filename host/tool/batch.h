// Work on many files, one runner for every command that takes several: the inputs of check,
// compat and batch decode, encode and convert collected from the names, folders and --files-from
// lists given, the pool of jobs they are worked through on, and the summary check and batch
// work print.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "command_line.h"

namespace tgahost {

// One input, and what became of it.
struct WorkItem {
  std::string in;
  std::string folder;                 // the input folder it was found in; "" when named
  std::string out;                    // batch work: where its output goes
  std::string error;                  // why it failed (set before the work when it cannot start)
  std::vector<std::string> warnings;  // what the work warned about although it succeeded
  std::string skipped;                // not a regular file, so not opened: what it is ("a FIFO")
  bool truncated = false;  // check: loaded only as far as its pixel data goes (`error` says where)
  bool upToDate = false;   // --newer: its output is no older than it, so it is not worked on
  bool missing = false;    // named, and no such file or folder (`error` says so)
};

// --files-from: the paths listed in the file `list` ("-": standard input), one a line (a
// carriage return before the line's end is dropped), or NUL-separated when `nulSeparated`;
// empty entries are left out. False with the reason when the list cannot be read.
bool readFileList(const std::string& list,
                  bool nulSeparated,
                  std::vector<std::string>* paths,
                  std::string* error);

// The inputs named, then those --files-from lists; "-" cannot be both the list and an input, and
// -0 is only for a list. False with the reason (a usage error, "COMMAND: ...") otherwise.
bool listedInputs(const Arguments& args, std::vector<std::string>* inputs, std::string* error);

// --newer: marks every item still to do whose output exists and was last modified no earlier
// than its input (as cp -u judges), so it is skipped and counted as such.
void skipUpToDate(std::vector<WorkItem>* items);

// Every input named, and every file below an input folder whose extension is `extension`
// (".tga", ".png"; any case), the folder's files sorted by name. "-" (standard input) is kept
// as it is. A name that does not exist fails; a folder entry that is not a regular file is
// skipped, and so is a named one unless `takeNamedNodes` (a FIFO named on purpose is read). The
// folder `skipFolder`, when it lies inside an input folder, is not walked. *folders, when
// asked for, counts the inputs that are folders.
std::vector<WorkItem> collectInputs(const std::vector<std::string>& inputs,
                                    const std::string& extension,
                                    const std::string& skipFolder,
                                    bool takeNamedNodes,
                                    size_t* folders = nullptr);

// collectInputs for batch work, each with its output in outDir and the extension replaced by
// `outputExtension`: a file named on the command line goes straight into outDir, a folder's
// files keep their path below the folder. An item whose output another already writes fails
// with the reason, and so does standard input, which has no name to keep.
std::vector<WorkItem> planBatch(const std::vector<std::string>& inputs,
                                const std::string& outDir,
                                const std::string& inputExtension,
                                const std::string& outputExtension);

// Runs work(0) ... work(count - 1) on up to `threads` threads, this one among them; short of
// threads, the ones already started do the work. A job that throws (out of memory, say) goes to
// failed(i, reason) instead of ending the process, and the others go on.
void runJobs(size_t count,
             int threads,
             const std::function<void(size_t)>& work,
             const std::function<void(size_t, const std::string&)>& failed);

// The jobs the limits on this process's memory (ulimit -v, ulimit -d) leave room for at once:
// `wanted`, or fewer, said on stderr ("tgahost: COMMAND: running 45 jobs at once, not 256: ...").
// Beyond that, files would fail at random for want of memory.
int jobsWithinMemory(const std::string& command, int wanted);

class Reporter;

// One item's work: its exit status; failures and warnings go to `report`, which keeps them with
// the item. It may set the item's `truncated`.
using ItemWork = std::function<int(WorkItem& item, const Reporter& report)>;

// Runs work(item) for every item not failed or skipped yet, on `threads` threads (or fewer:
// jobsWithinMemory), the largest files first so that the threads finish together, going on past
// failures, making the folder of each item's output first, with a progress bar on stderr when it is
// a terminal. The Reporter each work gets keeps what it says in the item's JobMessages (tool.h).
// Then the summary: every failure and warning with its reason (stderr,
// in the items' order), the truncated and the skipped items listed, and one line on stdout: `lead`
// then "12 files: 11 <done>, 1 failed"
// (", 2 truncated", ", 3 with warnings", "; skipped 1 that is not a regular file", "; skipped 4
// whose output is newer" when there are such). Returns 1 when any item failed or is truncated, else
// 0.
int runItems(const std::string& command,
             const std::string& lead,
             const char* done,
             std::vector<WorkItem> items,
             int threads,
             const ItemWork& work);

}  // namespace tgahost
