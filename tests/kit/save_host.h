// The host side of fltSave, as a fake: it holds a picture already in the file's byte layout,
// answers the three callbacks as told, and records every call (with the kernel's state at that
// moment) and every argument that was not the host's own value. The checks are the caller's:
// the unit tests, the fault sweep and the save fuzzer read the records afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "bytes.h"
#include "host_interface/flt_exports.h"
#include "host_interface/flt_records.h"

namespace kit {

class SaveHost {
 public:
  BitmapDesc source{};
  BitmapDesc converted{};
  std::vector<Bytes> rows;  // storage order of `source`
  // When set, the row at a storage index instead of `rows` (bytes: the row's length).
  std::function<Bytes(int32_t index, size_t bytes)> rowAt;
  Bytes rowBuffer;   // what prepare hands over
  Bytes colorTable;  // 8 + 256 x 4 bytes

  // The answers.
  int32_t prepareResult = 1;
  int32_t fetchFailAt = -1;  // the index (0-based) of the fetch call that returns fetchResult
  int32_t fetchResult = 1;
  bool leaveConvertedNull = false;
  bool leaveRowBufferNull = false;
  bool leaveColorTableNull = false;
  bool setFlags = false;
  uint32_t flagsFromPrepare = 0;  // OR-ed into the flag word by prepare when setFlags

  // The records.
  struct Event {
    std::string what;  // "prepare", "fetch", "release"
    int32_t rowIndex = -1;
    uint32_t flags = 0;
    size_t kernelCallsBefore = 0;
    uint32_t openFiles = 0;  // the kernel's open files and live blocks at the call
    uint32_t liveBlocks = 0;
  };
  std::vector<Event> events;
  int32_t fetchCalls = 0;
  int32_t releaseCalls = 0;
  int32_t preparedDepth = 0;
  uint32_t preparedFlagsIn = 0;
  int32_t preparedConstant = 0;
  std::vector<std::string> problems;  // arguments that were not what the host gave

  // A picture of width x height at bitsPerPixel stored as viewPerspective, the converted copy
  // the same; a row buffer of the row's bytes and `rowBufferSlack` more (0xEE).
  SaveHost(int32_t width,
           int32_t height,
           int32_t bitsPerPixel,
           int32_t viewPerspective,
           size_t rowBufferSlack = 64);
  virtual ~SaveHost();
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;

  // Rows in storage order; the row buffer grows to the longest.
  void setRows(const std::vector<Bytes>& storageOrderRows);
  // A request that writes to path (kept here, so a temporary will do).
  FltSaveRequest request(const std::string& path, int32_t bitsPerPixel, int32_t format);
  // The storage indices fetched, in order.
  std::vector<int32_t> fetched() const;

  // What the callbacks see; public for the callbacks only.
  int userData2 = 0;
  BitmapDesc* preparedConverted = nullptr;
  uint8_t* preparedRow = nullptr;
  uint8_t* preparedTable = nullptr;

 private:
  std::string fileName_;
  size_t rowBufferSlack_;
};

}  // namespace kit
