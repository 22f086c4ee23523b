/*
 * Runs one load or save of a plug-in on a reset kernel and gathers its effects in an Observed
 * value that can be compared field by field. observeLoad and observeSave build the request,
 * observeRun brackets the call with the kernel's faults, logging and memory counters, and
 * normalisedLog turns the call log into text without run-specific addresses. compare then tallies
 * a pair and prints where they part. The kernel's log and counters are common to all runs, so runs
 * must follow one another, and a run's log has to be read before the next reset.
 */
#include "diff_compare.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"

namespace diff {

using bench::Bytes;

namespace {

// The call log in a form that two builds can share: block addresses become the ordinal of the
// grant (and an offset into it), other addresses (the caller's stack, the host's buffers) a mark,
// and the source line of a tag is left out, since an edit moves it.
std::string normalisedLog() {
  // One granted block; its position in grants is the ordinal printed for it.
  struct Grant {
    uintptr_t start;
    uint64_t bytes;
  };
  std::vector<Grant> grants;
  // Searches from the newest grant back, because a free does not drop its entry: when an address
  // is handed out again, the later block is the one meant. If the first grant is 64 bytes at
  // 0x1000, then 0x1010 becomes block0+16, while 0x1040 lies just past the end and becomes other.
  const auto where = [&](const void* pointer) {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    if (!pointer) return std::string("null");
    for (size_t i = grants.size(); i-- > 0;) {
      if (address >= grants[i].start && address < grants[i].start + grants[i].bytes)
        return "block" + std::to_string(i) + "+" + std::to_string(address - grants[i].start);
    }
    return std::string("other");
  };
  std::string text;
  const uint32_t count = kernelCallCount();
  for (uint32_t i = 0; i < count; ++i) {
    KernelCall call{};
    kernelCallAt(i, &call);
    std::string line = std::to_string(call.service);
    // One byte more than the loop below can fill, so the text stays terminated even when a tag
    // uses all 40 characters.
    char tag[41] = {};
    for (size_t k = 0; k < 40 && call.tag[k]; ++k)
      tag[k] = static_cast<char>(call.tag[k]);
    switch (call.service) {
      case KERNEL_ALLOC: {
        const auto start = static_cast<uintptr_t>(call.result);
        line += " " + std::to_string(call.args[0]) + "x" + std::to_string(call.args[1]) + " " +
                tag + (start ? " granted" : " refused");
        // A refused request takes no ordinal, so blocks are numbered by grants alone.
        if (start)
          grants.push_back(Grant{
              start, static_cast<uint64_t>(call.args[0]) * static_cast<uint64_t>(call.args[1])});
        break;
      }
      case KERNEL_FREE:
        line += " " + where(call.pointer) + " " + tag;
        break;
      case KERNEL_FILE_OPEN:
        // A successful open logs 0 in place of its result, so differing handle values do not count
        // as a difference; a negative result is kept as it is.
        line += " " + std::to_string(call.args[0]) + " " + std::to_string(call.args[1]) + " -> " +
                std::to_string(call.result >= 0 ? 0 : call.result);
        break;
      case KERNEL_FILE_READ:
      case KERNEL_FILE_WRITE:
        line += " " + where(call.pointer) + " " + std::to_string(call.args[0]) + " -> " +
                std::to_string(call.result);
        break;
      case KERNEL_FILE_SEEK:
        line += " " + std::to_string(call.args[0]) + " " + std::to_string(call.args[1]) + " " +
                std::to_string(call.args[2]) + " -> " + std::to_string(call.result);
        break;
      case KERNEL_SET_PALETTE:
        line += " " + std::to_string(call.args[0]);
        break;
      default:
        line += " -> " + std::to_string(call.result);
        break;
    }
    text += line + "\n";
  }
  return text;
}

// The first line where two texts differ, for the report.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t start = 0;
  while (start < a.size() && start < b.size()) {
    // Without a further newline find gives npos, and substr then takes the rest of the text.
    const size_t endA = a.find('\n', start), endB = b.find('\n', start);
    const std::string lineA = a.substr(start, endA - start), lineB = b.substr(start, endB - start);
    if (lineA != lineB) return "old: " + lineA + " | new: " + lineB;
    if (endA == std::string::npos || endB == std::string::npos) break;
    // Equal lines that start at the same offset also end at the same offset, so one position
    // serves both texts.
    start = endA + 1;
  }
  // Reached when no line differs before one text runs out: a three-line log against its own first
  // two lines gives "lengths differ".
  return a.size() == b.size() ? "" : "lengths differ";
}

struct RowSink {
  uint32_t rowBufferBytes;
  std::string* rows;
  int32_t stopAt;  // the callback refuses this row (-1: never)
};

// The sink arrives as userData, and the "param" mark records whether the last argument is that
// same sink.
int32_t FLT_CALL recordRow(void* userData,
                           BitmapDesc*,
                           uint8_t* row,
                           int32_t flags,
                           int32_t delivered,
                           int32_t count,
                           void* param) {
  auto* sink = static_cast<RowSink*>(userData);
  *sink->rows += std::to_string(delivered) + " " + std::to_string(flags) + " " +
                 std::to_string(count) + " " + (param == sink ? "param" : "?") + ":";
  // Takes the row buffer's full length rather than the picture's width, so bytes beyond the pixels
  // are compared too.
  sink->rows->append(reinterpret_cast<const char*>(row), sink->rowBufferBytes);
  *sink->rows += '\n';
  // The refusal comes after the row is recorded, so the refused row is itself part of the
  // comparison.
  return delivered == sink->stopAt ? 0 : 1;
}

// The row buffer's size, as the load asks for it: the first block of the call.
uint32_t rowBufferGrant() {
  // The first request counts whether or not it was granted; a log without one gives 0, and rows
  // are then recorded without their bytes.
  uint32_t allocs = 0;
  for (uint32_t i = 0; i < kernelCallCount(); ++i) {
    KernelCall call{};
    kernelCallAt(i, &call);
    if (call.service == KERNEL_ALLOC && ++allocs == 1) return static_cast<uint32_t>(call.args[0]);
  }
  return 0;
}

// One load of `path` as the case has it, rows going to `sink`.
int32_t runLoad(const Plugin& plugin,
                const std::string& path,
                const LoadCase& c,
                RowSink& sink,
                BitmapDesc& bitmap) {
  // Cleared on each run, so that nothing an earlier load wrote into the descriptor reaches the
  // next one.
  bitmap = BitmapDesc{};
  bitmap.bitsPerPixel = c.bitsPerPixel;
  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = recordRow;
  request.callbackParam = &sink;
  request.userData = &sink;
  request.readBufferSize = c.readBufferSize;
  request.firstRow = c.firstRow;
  request.rowCount = c.rowCount;
  return plugin.load(&request);
}

// Runs one operation on a fresh kernel with `faults`, and records its result, the memory it
// took at its peak, what it left open and its call log.
template <typename Operation>
void observeRun(Observed& seen, const KernelFaults& faults, Operation operation) {
  // The reset comes first, so that the faults, the log and the counters belong to this operation
  // alone. The log is turned into text last, once logging is off.
  kernelReset();
  kernelSetFaults(&faults);
  kernelSetLogging(1);
  const uint64_t before = kernelLiveBytes();
  kernelResetPeak();
  seen.result = operation();
  // Bytes already live at the start are taken off: 100 live before and a peak of 1100 give 1000.
  seen.peak = kernelPeakBytes() - before;
  seen.liveAfter = kernelLiveBlocks();
  seen.openAfter = kernelOpenFiles();
  kernelSetLogging(0);
  seen.log = normalisedLog();
}

}  // namespace

// Covers all eight fields; a field added to Observed must be added here too, or its differences
// pass unnoticed.
bool operator==(const Observed& a, const Observed& b) {
  return a.result == b.result && a.rows == b.rows && a.records == b.records && a.log == b.log &&
         a.file == b.file && a.peak == b.peak && a.liveAfter == b.liveAfter &&
         a.openAfter == b.openAfter;
}

Observed observeLoad(const Plugin& plugin, const std::string& path, const LoadCase& c) {
  Observed seen;
  BitmapDesc bitmap{};
  // A first pass learns the row buffer's size, so the rows can be recorded whole.
  kernelReset();
  kernelSetLogging(1);
  std::string ignored;
  // This sink copies no row bytes and refuses no row, and the case's faults are left to the second
  // run.
  RowSink first{0, &ignored, -1};
  runLoad(plugin, path, c, first, bitmap);
  // Both runs use the same descriptor address, so the palette held for it is dropped before the
  // second one.
  kernelForgetBitmapPalette(&bitmap);
  const uint32_t rowBufferBytes = rowBufferGrant();

  RowSink sink{rowBufferBytes, &seen.rows, c.stopAt};
  observeRun(seen, c.faults, [&] { return runLoad(plugin, path, c, sink, bitmap); });
  // The descriptor's raw bytes are kept, so a change in any of its fields shows.
  seen.records.assign(reinterpret_cast<const char*>(&bitmap), sizeof bitmap);
  PaletteEntry palette[256];
  const int32_t entries = kernelBitmapPalette(&bitmap, palette, 256);
  seen.records += std::to_string(entries);
  // The count itself is recorded above even when it is zero or negative; the copy is capped at the
  // 256 entries the array holds.
  if (entries > 0)
    seen.records.append(reinterpret_cast<const char*>(palette),
                        sizeof(PaletteEntry) * static_cast<size_t>(std::min(entries, 256)));
  kernelForgetBitmapPalette(&bitmap);
  return seen;
}

Observed observeSave(const Plugin& plugin,
                     const bench::Picture& picture,
                     const SaveCase& c,
                     const std::string& path) {
  Observed seen;
  // A file left from an earlier run must not be taken for this save's output.
  unlink(path.c_str());
  // Owns the buffers the request works with, so it has to live until the save has returned.
  SaveHost host(picture, c.bottomFirst);
  FltSaveRequest request = kit::pictureSaveRequest(host.source, path.c_str(), c.rle);
  observeRun(seen, c.faults, [&] { return plugin.save(&request); });
  // Read after the call, because a save writes the flags back into the request.
  seen.records = std::to_string(request.saveFlags);
  // A save that fails before it creates the file leaves seen.file empty, which is compared like
  // any other content.
  if (std::filesystem::exists(path)) seen.file = bench::readFile(path);
  unlink(path.c_str());
  return seen;
}

// The first argument is the old build's run and the second the new one's, as the labels in
// firstDifference have it.
void compare(Tally& tally, const std::string& what, const Observed& a, const Observed& b) {
  ++tally.compared;
  if (a == b) return;
  ++tally.differed;
  std::string detail;
  // One cause is named per pair, the result first; the last branch stands for records, live blocks
  // or open files.
  if (a.result != b.result)
    detail = "result " + std::to_string(a.result) + " / " + std::to_string(b.result);
  else if (a.log != b.log)
    detail = "call log: " + firstDifference(a.log, b.log);
  else if (a.rows != b.rows)
    detail = "rows";
  else if (a.file != b.file)
    detail = "file bytes";
  else if (a.peak != b.peak)
    detail = "peak " + std::to_string(a.peak) + " / " + std::to_string(b.peak);
  else
    detail = "records or release";
  if (tally.differed <= 20) fprintf(stderr, "DIFFERS %s: %s\n", what.c_str(), detail.c_str());
}

}  // namespace diff
