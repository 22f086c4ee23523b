// Batch work: decode, encode or convert of several inputs (files and folders) into an output
// folder (--out-dir), on --jobs threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tgahost {

struct BatchJob {
  std::string in;
  std::string out;
  std::string error;    // why it failed (set before the work when it cannot even start)
  std::string warning;  // what the work warned about although it succeeded
  std::string skipped;  // found in a folder but not a regular file: what it is (not opened)
};

// One job for every input file, and for every file below an input folder whose extension is
// `inputExtension` (".tga", ".png"; any case). The output is in outDir with the extension
// replaced by `outputExtension`: a file named on the command line goes straight into outDir,
// a folder's files keep their path below the folder, and outDir itself is not walked when it
// lies inside an input folder. Jobs of a folder come sorted by name; a
// job whose output another job already writes fails with the reason.
std::vector<BatchJob> planBatch(const std::vector<std::string>& inputs,
                                const std::string& outDir,
                                const std::string& inputExtension,
                                const std::string& outputExtension);

// The jobs the limits on this process's memory (ulimit -v, ulimit -d) leave room for at once:
// `wanted`, or fewer, said on stderr ("tgahost: COMMAND: running 45 jobs at once, not 256: ...").
// Beyond that, files would fail at random for want of memory.
int jobsWithinMemory(const std::string& command, int wanted);

// Runs work(in, out) for every job on `threads` threads (or fewer: jobsWithinMemory), making each
// output's folder first, and goes on past failures. A progress bar runs on stderr when it is a
// terminal; then every failure with its reason (stderr, in the jobs' order) and a summary ("decode:
// 12 files: 11 written, 1 failed") on stdout. Returns 1 when any job failed, else 0.
//
// While work runs, the thread's JobMessages (tool.h) take what reportError would print, and the
// per-file "wrote ..." lines are left out.
int runBatch(const std::string& command,
             std::vector<BatchJob> jobs,
             int threads,
             const std::function<int(const std::string& in, const std::string& out)>& work);

}  // namespace tgahost
