/*
 * Predicts a load by walking its steps in order and returning at the first one that must fail.
 * What earlier steps found stays in the returned model, so a stopped load still tells which blocks
 * were asked for and which reads came first. A load that reaches the pixel data gets its band of
 * file rows, then the row at which the host stops it, and last the rows themselves, decoded from
 * packets or copied from the file.
 */
#include "load_model.h"

#include <algorithm>

#include "host_interface/flt_records.h"
#include "kernel_log.h"
#include "rle.h"

namespace kit {

const char* stopName(LoadStop stop) {
  switch (stop) {
    case LoadStop::Depth:
      return "depth";
    case LoadStop::NullName:
      return "file name";
    case LoadStop::Open:
      return "open";
    case LoadStop::Header:
      return "header";
    case LoadStop::Invalid:
      return "validation";
    case LoadStop::ImageId:
      return "image ID";
    case LoadStop::ColorMap:
      return "colour map";
    case LoadStop::RowBuffer:
      return "row buffer";
    case LoadStop::ReadBuffer:
      return "read buffer";
    case LoadStop::Rows:
      return "rows";
  }
  return "?";
}

LoadModel modelLoad(const uint8_t* file,
                    size_t size,
                    const LoadParams& params,
                    const KernelFaults& faults) {
  LoadModel m;
  // Returns a copy of the model as filled so far, so the fields of later steps keep their
  // defaults.
  auto stop = [&m](LoadStop where, int32_t result) {
    m.stop = where;
    m.result = result;
    return m;
  };
  switch (params.bitmapDepth) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return stop(LoadStop::Depth, FLT_ERROR_BITS_PER_PIXEL);
  }
  if (params.nullFileName) return stop(LoadStop::NullName, FLT_ERROR_NULL_FILE_NAME);
  if (faults.failOpenNth == 1) return stop(LoadStop::Open, FLT_ERROR_FILE_OPEN);
  if (size < 18) return stop(LoadStop::Header, FLT_ERROR_FILE_READ);

  const uint32_t idLength = file[0];
  uint32_t mapType = file[1];
  const uint32_t type = file[2];
  const uint32_t mapLength = le16(file + 5);
  const uint32_t entrySize = file[7];
  const uint32_t width = le16(file + 12);
  const uint32_t height = le16(file + 14);
  const uint32_t depth = file[16];
  const uint32_t descriptor = file[17];

  if (mapType > 1) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
  const bool mapped = type == 1 || type == 9;
  const bool trueColor = type == 2 || type == 10;
  const bool grey = type == 3 || type == 11;
  if (!mapped && !trueColor && !grey) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
  if (mapped) {
    if (depth != 8) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
    if (mapType == 0) {
      if (mapLength == 0) return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
      // A mapped image that declares no map but gives a length is treated as having one: the map
      // is read and its bytes count in pixelStart.
      mapType = 1;
    }
  }
  m.runLength = type > 8;
  if (m.runLength && (depth == 0 || depth > 32))
    return stop(LoadStop::Invalid, FLT_ERROR_INVALID_FORMAT);
  // Each read is counted before its size check, so a stop at the image ID or colour map includes
  // the read that failed.
  m.readsBeforePixels = 1;
  if (idLength > 0) ++m.readsBeforePixels;
  if (size < 18 + idLength) return stop(LoadStop::ImageId, FLT_ERROR_FILE_READ);

  // Entries take whole bytes: 20 entries of 15 bits need 20 * 2 = 40.
  const uint64_t mapBytes = static_cast<uint64_t>(mapLength) * ((entrySize + 7) / 8);
  // Deeper images skip the map, so its limits don't apply to them, but pixelStart still passes
  // over its bytes.
  if (mapType == 1 && mapLength > 0 && depth <= 8) {
    ++m.readsBeforePixels;
    m.readsColorMap = true;
    if (mapBytes > 1024 || mapLength > 256)
      return stop(LoadStop::ColorMap, FLT_ERROR_INVALID_FORMAT);
    if (size < 18 + idLength + mapBytes) return stop(LoadStop::ColorMap, FLT_ERROR_INVALID_FORMAT);
  }
  int32_t colors = static_cast<int32_t>(mapLength);
  if (mapType == 1 && mapLength == 0) colors = 0;
  if (grey || (trueColor && depth <= 8)) colors = 256;
  m.colorsUsed = std::min(colors, 256);
  m.paletteCount = m.colorsUsed > 0 && depth <= 8 ? m.colorsUsed : -1;
  m.colorOrder = mapType == 1 && mapLength > 0 && depth <= 8 ? 0 : 1;
  // Both bits count: 0x20 gives 2, top first, while 0x30 gives 3 and is bottom first like 0x00.
  m.viewPerspective = ((descriptor >> 4) & 3) == 2 ? VIEW_TOP_FIRST : VIEW_BOTTOM_FIRST;
  m.bytesPerPixel = (depth + 7) / 8;
  m.width = width;
  m.fileRowBytes = width * m.bytesPerPixel;
  m.pixelStart = 18 + idLength + (mapType == 1 ? mapBytes : 0);

  // The buffer fits the larger depth and the larger width of file and bitmap, plus four pixels.
  // Nine 24-bit pixels for a 32-bit bitmap of width 0 take 4 * (9 + 4) = 52 bytes.
  const uint64_t bufferDepth = std::max<uint64_t>(depth, static_cast<uint64_t>(params.bitmapDepth));
  const int64_t bufferWidth = std::max<int64_t>(params.bitmapWidth, width);
  const uint64_t rowBufferBytes = (bufferDepth + 7) / 8 * static_cast<uint64_t>(bufferWidth + 4);
  uint32_t allocs = 0;
  if (rowBufferBytes > 0xFFFFFFFFull) return stop(LoadStop::RowBuffer, FLT_ERROR_NO_MEMORY);
  m.allocRequests.push_back(rowBufferBytes);
  if (allocRefused(faults, ++allocs, rowBufferBytes))
    return stop(LoadStop::RowBuffer, FLT_ERROR_NO_MEMORY);

  const uint32_t asked = static_cast<uint32_t>(params.readBufferSize);
  if (m.runLength) {
    // A negative request, seen as unsigned, clamps to 8192. Refusals halve the size, so 3000 goes
    // on to 1500, 750, 375, 187 and 93; at 93 the load fails whether the block is refused or
    // granted.
    uint32_t s = std::clamp<uint32_t>(asked, 2048, 8192);
    bool granted = false;
    for (;;) {
      m.allocRequests.push_back(s);
      if (!allocRefused(faults, ++allocs, s)) {
        granted = true;
        break;
      }
      if (s < 128) break;
      s /= 2;
    }
    if (!granted) return stop(LoadStop::ReadBuffer, FLT_FAILURE);
    if (s < 128) {
      m.smallBlockGranted = true;
      return stop(LoadStop::ReadBuffer, FLT_FAILURE);
    }
    m.startRow = 0;
    m.endRow = static_cast<int32_t>(height);
  } else {
    m.allocRequests.push_back(asked);
    if (allocRefused(faults, ++allocs, asked)) return stop(LoadStop::ReadBuffer, FLT_FAILURE);
    // Only the part of the band inside the picture is delivered.
    const int64_t top = std::max<int64_t>(params.firstRow, 0);
    // Added in 64 bits, since the default rowCount with a positive firstRow would overflow 32.
    const int64_t bottom =
        std::min<int64_t>(static_cast<int64_t>(params.firstRow) + params.rowCount, height);
    if (params.rowCount > 0 && top < bottom) {
      // In a bottom-first file the band is mirrored: of 5 rows, picture rows 0 and 1 are file rows
      // 3 and 4, so startRow is 3 and endRow 5.
      m.startRow =
          static_cast<int32_t>(m.viewPerspective == VIEW_BOTTOM_FIRST ? height - bottom : top);
      m.endRow = m.startRow + static_cast<int32_t>(bottom - top);
    }
  }

  m.stop = LoadStop::Rows;
  m.result = FLT_SUCCESS;
  const uint64_t rowCost = m.fileRowBytes + 64ull;
  // Rows of 36 bytes cost 100 each, so a budget of 250 gives 2: the third row's call is the one
  // that stops.
  m.stopAt = params.rowBudget == 0
                 ? 0x7FFFFFFF
                 : static_cast<int32_t>(std::min<uint64_t>(params.rowBudget / rowCost, 0x7FFFFFFF));
  m.stopResult = params.budgetStop;
  // The requested stop wins a tie with the budget; one whose result is 1 doesn't count as a stop.
  if (params.stopAt >= 0 && params.stopResult != 1 && params.stopAt <= m.stopAt) {
    m.stopAt = params.stopAt;
    m.stopResult = params.stopResult;
  }
  const int64_t count = m.endRow - m.startRow;
  // Decoding ends with the row that stops the load. The sum is 64-bit because stopAt may already
  // be the largest int32_t.
  const int64_t wanted = std::min<int64_t>(count, static_cast<int64_t>(m.stopAt) + 1);
  Bytes stream;
  if (m.runLength && wanted > 0) {
    // Clamped so that a file ending before its pixel data gives an empty input. The decoder pads
    // with zeros, so the slices taken below exist even when packets run out.
    const size_t start = static_cast<size_t>(std::min<uint64_t>(m.pixelStart, size));
    stream = decodeRle(file + start, size - start, static_cast<uint64_t>(wanted) * width,
                       m.bytesPerPixel)
                 .pixels;
  }
  for (int64_t j = 0; j < count; ++j) {
    const size_t rowBytes = m.fileRowBytes;
    if (rowBytes == 0) {
      m.rows.emplace_back();
    } else if (m.runLength) {
      const uint8_t* from = stream.data() + static_cast<size_t>(j) * rowBytes;
      m.rows.emplace_back(from, from + rowBytes);
    } else {
      const uint64_t begin = m.pixelStart + static_cast<uint64_t>(m.startRow + j) * rowBytes;
      // An uncompressed row must be wholly in the file; rows before the short one stay delivered.
      // Run-length data that runs out is no error here.
      if (asked == 0 || begin + rowBytes > size) {
        m.result = FLT_ERROR_FILE_READ;
        break;
      }
      m.rows.emplace_back(file + begin, file + begin + rowBytes);
    }
    // Checked after the row is added, because the host has received the row whose callback stops
    // the load.
    if (j == m.stopAt) {
      m.result = m.stopResult;
      break;
    }
  }
  return m;
}

// The colour map's read, if made, is the last before the pixels. With header, ID and map, k = 3
// gives the invalid format and k = 1 or 2 the read failure.
int32_t resultOfFailedHeaderRead(const LoadModel& m, uint32_t k) {
  return m.readsColorMap && k == m.readsBeforePixels ? FLT_ERROR_INVALID_FORMAT
                                                     : FLT_ERROR_FILE_READ;
}

}  // namespace kit
