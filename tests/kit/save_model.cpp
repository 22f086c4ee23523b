/*
 * Walks through one save in a fixed order: depth check, the host's prepare answers, size check,
 * file open, header, optional colour map, then a fetch and a write for each row. The first step
 * that fails ends the walk, and the model keeps what it had recorded by then, so the order of the
 * checks decides which error wins. Writes and block requests are counted over the whole save,
 * which is how a fault set for the nth call finds its row.
 */
#include "save_model.h"

#include <string.h>

#include <algorithm>

#include "kernel_log.h"
#include "rle.h"
#include "tga_file.h"

namespace kit {

bool acceptedSaveDepth(int32_t bits) {
  return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool fitsHeader(int32_t dimension) {
  return dimension >= 0 && dimension <= 65535;
}

uint32_t convertedRowBytes(const SaveCase& c) {
  // Uses the converted copy's own depth, not bitsPerPixel: 5 pixels at 24 bits give 15 bytes.
  return static_cast<uint32_t>(c.convWidth) * static_cast<uint32_t>(c.convDepth) / 8;
}

SaveModel modelSave(const SaveCase& c,
                    const uint8_t* colorTable,
                    const std::function<Bytes(int32_t index, uint32_t bytes)>& rowAt) {
  SaveModel m;
  m.flagsAfter = c.saveFlags;
  if (!acceptedSaveDepth(c.bitsPerPixel)) {
    m.result = FLT_ERROR_BITS_PER_PIXEL;
    return m;
  }
  m.prepared = true;
  // Set before prepareResult is looked at, so the flag changes stay even when prepare refuses.
  m.flagsAfter = c.saveFlags | (c.bitsPerPixel > 8 ? SAVE_FLAG_TRUE_COLOR : 0) |
                 (c.changeFlags ? c.flagsOr : 0);
  auto stop = [&m](int32_t result) {
    m.result = result;
    return m;
  };
  if (c.prepareResult < 1) return stop(c.prepareResult);
  if (c.nullConverted || c.nullRowBuffer || (c.bitsPerPixel == 8 && c.nullColorTable))
    return stop(FLT_ERROR_HOST_PREPARE);
  if (!fitsHeader(c.convWidth) || !fitsHeader(c.convHeight) || !fitsHeader(c.srcHeight))
    return stop(FLT_ERROR_IMAGE_SIZE);
  if (c.faults.failOpenNth == 1) return stop(FLT_ERROR_FILE_CREATE);
  m.created = true;

  uint32_t writes = 0;
  // Counts from 1. A faulted write with a negative result stores nothing; otherwise it stores at
  // most that many bytes and fails if any are left over: a result of 5 on the 18-byte header
  // leaves 5 bytes in the file.
  auto write = [&](const uint8_t* bytes, size_t count) {
    ++writes;
    size_t put = count;
    bool failed = false;
    if (c.faults.failWriteNth == writes) {
      if (c.faults.failWriteResult < 0) {
        put = 0;
        failed = true;
      } else {
        put = std::min<size_t>(count, static_cast<size_t>(c.faults.failWriteResult));
      }
    }
    m.file.insert(m.file.end(), bytes, bytes + put);
    return !failed && put == count;
  };
  const bool mapped = c.bitsPerPixel == 8;
  const bool runLength = c.format == FORMAT_TGA_RLE;
  const Bytes header = headerBytes({
      .colorMapType = static_cast<uint8_t>(mapped ? 1 : 0),
      .imageType = static_cast<uint8_t>((mapped ? 1 : 2) + (runLength ? 8 : 0)),
      .colorMapLength = static_cast<uint16_t>(mapped ? 256 : 0),
      .colorMapEntrySize = static_cast<uint8_t>(mapped ? 24 : 0),
      .width = static_cast<uint16_t>(c.convWidth),
      .height = static_cast<uint16_t>(c.convHeight),
      .pixelDepth = static_cast<uint8_t>(c.bitsPerPixel),
      .imageDescriptor = static_cast<uint8_t>(c.bitsPerPixel == 32 ? 8 : 0),  // alpha bits
  });
  if (!write(header.data(), header.size())) return stop(FLT_ERROR_FILE_WRITE);
  if (mapped) {
    uint8_t map[768];
    for (int i = 0; i < 256; ++i)
      memcpy(map + 3 * i, colorTable + COLOR_TABLE_ENTRIES_OFFSET + 4 * i, 3);
    if (!write(map, sizeof map)) return stop(FLT_ERROR_FILE_WRITE);
  }

  const uint32_t rowBytes = convertedRowBytes(c);
  const uint32_t pixelSize = static_cast<uint32_t>(c.bitsPerPixel) / 8;
  // Worst case for the packets, one header byte for each pixel: a 30-byte row of 3-byte pixels
  // needs 10 x 4 = 40 bytes.
  const uint64_t bound = static_cast<uint64_t>(rowBytes / pixelSize) * (pixelSize + 1);
  const int64_t outputBlock =
      std::max<int64_t>(static_cast<int64_t>(c.srcWidth) + rowBytes, static_cast<int64_t>(bound));
  const bool bottomFirst = c.srcView == VIEW_BOTTOM_FIRST;
  uint32_t allocs = 0;
  for (int32_t j = 0; j < c.srcHeight; ++j) {
    const int32_t index = bottomFirst ? j : c.srcHeight - 1 - j;
    // Recorded before the stop is tested, so the fetch that fails is in the list too.
    m.fetches.push_back(index);
    if (j == c.fetchStopAt && c.fetchStopResult != 1) return stop(c.fetchStopResult);
    const Bytes row = rowAt(index, rowBytes);
    if (c.format != FORMAT_TGA_RLE) {
      if (!write(row.data(), row.size())) return stop(FLT_ERROR_FILE_WRITE);
      continue;
    }
    // A size beyond 32 bits fails before any request, so nothing is added to allocs for this row.
    if (outputBlock > 0xFFFFFFFFll) return stop(FLT_ERROR_NO_MEMORY);
    const uint64_t blocks[4] = {static_cast<uint64_t>(outputBlock), pixelSize, pixelSize, rowBytes};
    for (int b = 0; b < 4; ++b) {
      m.allocs.push_back(blocks[b]);
      if (allocRefused(c.faults, ++allocs, blocks[b])) {
        // Block 0 is the output block, asked for ahead of the encoder's own three, so its refusal
        // is not an encoder failure.
        m.encoderFailed = b > 0;
        return stop(FLT_ERROR_NO_MEMORY);
      }
    }
    const Bytes packets = encodeRle(row.data(), rowBytes / pixelSize, pixelSize);
    if (!write(packets.data(), packets.size())) {
      m.encoderFailed = true;
      return stop(FLT_ERROR_FILE_WRITE);
    }
  }
  return m;
}

}  // namespace kit
