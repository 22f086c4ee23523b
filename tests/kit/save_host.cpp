/*
 * Plays the host's side of a save and records what the filter does with it. A request points the
 * filter at three callbacks: prepare hands out the buffers and remembers them, fetch fills the row
 * buffer, and release checks that the same pointers come back. Departures are collected as text in
 * problems while the save goes on, and each callback logs an event. A registry shared by all
 * hosts, guarded by a mutex, leads release back to its host, so a host must outlive its save.
 */
#include "save_host.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "host/kernel/kernel_control.h"

namespace kit {

namespace {

// The release callback gets no user data: the host is found through its source bitmap.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<const BitmapDesc*, SaveHost*>& registry() {
  static std::map<const BitmapDesc*, SaveHost*> hosts;
  return hosts;
}
// The lock covers only the lookup; the host is used after it is released, so it must not be
// destroyed while a save runs.
SaveHost* hostOfBitmap(const BitmapDesc* bitmap) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(bitmap);
  return it == registry().end() ? nullptr : it->second;
}

// Takes the kernel's counts at the moment of the callback, which places it among the host calls
// and shows what was open or allocated then.
SaveHost::Event event(const char* what, int32_t rowIndex, uint32_t flags) {
  return {what, rowIndex, flags, kernelCallCount(), kernelOpenFiles(), kernelLiveBlocks()};
}

int32_t FLT_CALL prepareHost(BitmapDesc* bitmap,
                             BitmapDesc** convertedBitmap,
                             int32_t bitsPerPixel,
                             uint32_t* flags,
                             uint8_t** rowBuffer,
                             int32_t rowsPerFetch,
                             void* userData,
                             void* userData2,
                             uint8_t** colorTable) {
  auto* host = static_cast<SaveHost*>(userData);
  // Logged before the flags are changed below, so the event holds what the filter passed in.
  host->events.push_back(event("prepare", -1, *flags));
  host->preparedDepth = bitsPerPixel;
  host->preparedFlagsIn = *flags;
  host->preparedConstant = rowsPerFetch;
  if (bitmap != &host->source) host->problems.push_back("prepare: bitmap");
  if (userData2 != &host->userData2) host->problems.push_back("prepare: userData2");
  if (*convertedBitmap || *rowBuffer || *colorTable)
    host->problems.push_back("prepare: out-values not cleared");
  if (host->setFlags) *flags |= host->flagsFromPrepare;
  // Each pointer handed out is also remembered, and fetch and release compare against that copy.
  // This happens whatever prepareResult is, so a failing prepare may still give out buffers.
  if (!host->leaveConvertedNull) *convertedBitmap = host->preparedConverted = &host->converted;
  if (!host->leaveRowBufferNull) *rowBuffer = host->preparedRow = host->rowBuffer.data();
  if (!host->leaveColorTableNull) *colorTable = host->preparedTable = host->colorTable.data();
  return host->prepareResult;
}

int32_t FLT_CALL fetchHost(BitmapDesc* bitmap,
                           BitmapDesc* convertedBitmap,
                           uint8_t* rowBuffer,
                           int32_t rowIndex,
                           int32_t rowsPerFetch,
                           uint32_t flags,
                           void* userData,
                           void* userData2,
                           uint8_t* colorTable) {
  auto* host = static_cast<SaveHost*>(userData);
  // Calls count from 0 and failing ones are included, so fetchFailAt = 2 fails the third call.
  const int32_t call = host->fetchCalls++;
  host->events.push_back(event("fetch", rowIndex, flags));
  if (bitmap != &host->source) host->problems.push_back("fetch: bitmap");
  if (convertedBitmap != host->preparedConverted) host->problems.push_back("fetch: converted");
  if (rowBuffer != host->preparedRow) host->problems.push_back("fetch: rowBuffer");
  if (colorTable != host->preparedTable) host->problems.push_back("fetch: colorTable");
  if (userData2 != &host->userData2) host->problems.push_back("fetch: userData2");
  if (rowsPerFetch != 1) host->problems.push_back("fetch: rowsPerFetch");
  // The failing call is logged and checked like the others, but leaves the row buffer untouched.
  if (call == host->fetchFailAt) return host->fetchResult;
  // Taken from converted, which can differ from source by now. Negative sizes count as 0, as the
  // cast would make them huge.
  const size_t rowBytes =
      static_cast<size_t>(host->converted.width > 0 ? host->converted.width : 0) *
      static_cast<size_t>(host->converted.bitsPerPixel > 0 ? host->converted.bitsPerPixel : 0) / 8;
  // A row function takes precedence over stored rows. Its result is copied whole, so it must fit
  // the row buffer.
  if (host->rowAt) {
    const Bytes row = host->rowAt(rowIndex, rowBytes);
    std::copy(row.begin(), row.end(), rowBuffer);
  } else if (rowIndex >= 0 && static_cast<size_t>(rowIndex) < host->rows.size()) {
    const Bytes& row = host->rows[static_cast<size_t>(rowIndex)];
    std::copy(row.begin(), row.end(), rowBuffer);
  }
  return 1;
}

int32_t FLT_CALL releaseHost(BitmapDesc* bitmap,
                             BitmapDesc** convertedBitmap,
                             uint32_t* flags,
                             uint8_t** rowBuffer,
                             uint8_t** colorTable) {
  SaveHost* host = hostOfBitmap(bitmap);
  if (!host) return 0;  // an unknown bitmap: no fake of ours to note it in
  // A null flags pointer is logged as 0 here and noted as a problem below.
  host->events.push_back(event("release", -1, flags ? *flags : 0));
  ++host->releaseCalls;
  if (!flags) host->problems.push_back("release: flags");
  if (!convertedBitmap || *convertedBitmap != host->preparedConverted)
    host->problems.push_back("release: converted");
  if (!rowBuffer || *rowBuffer != host->preparedRow) host->problems.push_back("release: rowBuffer");
  if (!colorTable || *colorTable != host->preparedTable)
    host->problems.push_back("release: colorTable");
  return 1;
}

}  // namespace

// The registry key is the address of source, so a host is found only while it stays where it was
// built. The inner block ends the lock before the buffers are filled.
SaveHost::SaveHost(int32_t width,
                   int32_t height,
                   int32_t bitsPerPixel,
                   int32_t viewPerspective,
                   size_t rowBufferSlack)
    : rowBufferSlack_(rowBufferSlack) {
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[&source] = this;
  }
  source.width = width;
  source.height = height;
  source.bitsPerPixel = bitsPerPixel;
  source.viewPerspective = viewPerspective;
  // Copied after source is filled in, so both start with the same size, depth and row order.
  converted = source;
  const size_t rowBytes = static_cast<size_t>(width > 0 ? width : 0) *
                          static_cast<size_t>(bitsPerPixel > 0 ? bitsPerPixel : 0) / 8;
  // The slack after the row holds 0xEE, so a write past the row shows as a changed byte.
  rowBuffer.assign(rowBytes + rowBufferSlack_, 0xEE);
  colorTable.assign(COLOR_TABLE_MIN_BYTES, 0);
  // The bytes of an entry follow different rules, so a swap shows: entry 1 is 1, 254, 0x54, 0x99.
  for (int i = 0; i < 256; ++i) {
    colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i] = static_cast<uint8_t>(i);
    colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i + 1] = static_cast<uint8_t>(255 - i);
    colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i + 2] = static_cast<uint8_t>(i ^ 0x55);
    colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i + 3] = 0x99;
  }
}

SaveHost::~SaveHost() {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(&source);
}

// The row buffer only grows, with room for the longest row and the slack. Growing may move it, so
// rows must be set before prepare hands out its address.
void SaveHost::setRows(const std::vector<Bytes>& storageOrderRows) {
  rows = storageOrderRows;
  size_t longest = 0;
  for (const Bytes& row : rows)
    longest = std::max(longest, row.size());
  if (rowBuffer.size() < longest + rowBufferSlack_)
    rowBuffer.resize(longest + rowBufferSlack_, 0xEE);
}

FltSaveRequest SaveHost::request(const std::string& path, int32_t bitsPerPixel, int32_t format) {
  FltSaveRequest r{};
  // The request holds only a pointer to the name, so the host keeps the string. A further request
  // replaces it, and the earlier request's name pointer may then no longer hold.
  fileName_ = path;
  r.fileName = fileName_.c_str();
  r.bitmap = &source;
  r.bitsPerPixel = bitsPerPixel;
  r.format = format;
  r.userData = this;
  r.userData2 = &userData2;
  r.prepareCallback = prepareHost;
  r.fetchRowCallback = fetchHost;
  r.releaseCallback = releaseHost;
  return r;
}

// Lists rows in the order asked for, including a fetch that was made to fail.
std::vector<int32_t> SaveHost::fetched() const {
  std::vector<int32_t> out;
  for (const Event& e : events)
    if (e.what == "fetch") out.push_back(e.rowIndex);
  return out;
}

}  // namespace kit
