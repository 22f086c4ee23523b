/*
 * Runs one load against the reference kernel and compares what it did with a model worked out
 * beforehand. checkedLoad builds the model, fills the records with marker bytes, logs the load and
 * hands what it saw to four checks: records, host calls, release order and rows. While the load
 * runs, the row callback checks each call and keeps a copy of each row. The checks go in that
 * order and stop at the first failure, because checkHostCalls collects the block positions that
 * the two after it index with. Under read faults some comparisons loosen to bounds or to a set of
 * allowed results.
 */
#include "load_check.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "host_interface/flt_exports.h"
#include "host_interface/flt_records.h"
#include "host_interface/host_services.h"
#include "kernel_log.h"
#include "rle.h"

namespace kit {

namespace {

// ---- the host's row callback ----

struct RowSink {
  const LoadModel* model;
  BitmapDesc* bitmap;
  void* param;
  Failures* failures;
  // Copies of the rows so far, so its size is also the zero-based index of the next row.
  std::vector<Bytes> rows;
  // Where the latest row was handed over; each later row must arrive at the same address.
  const uint8_t* rowPointer = nullptr;
};

// Runs before the row is stored, so rows.size() is this row's own index. It leaves at the first
// mismatch, and the later checks count on the earlier ones.
void checkRowCall(RowSink& sink,
                  const BitmapDesc* bitmap,
                  const uint8_t* row,
                  int32_t rowFlags,
                  int32_t rowsDelivered,
                  int32_t rowCount,
                  const void* callbackParam) {
  const LoadModel& m = *sink.model;
  Failures& f = *sink.failures;
  const size_t j = sink.rows.size();
  KIT_CHECK(f, bitmap == sink.bitmap && callbackParam == sink.param, "row %zu: wrong arguments", j);
  KIT_CHECK(f, rowCount == 1 && rowsDelivered == static_cast<int32_t>(j),
            "row %zu: rowCount %d, rowsDelivered %d", j, rowCount, rowsDelivered);
  KIT_CHECK(f, row != nullptr && (j == 0 || row == sink.rowPointer), "row %zu: row buffer moved",
            j);
  KIT_CHECK(f, m.stop == LoadStop::Rows, "a row was delivered, but none was due");
  KIT_CHECK(f, bitmap->viewPerspective == m.viewPerspective && bitmap->colorOrder == m.colorOrder,
            "row %zu: row order %d and colour order %d, expected %d and %d", j,
            bitmap->viewPerspective, bitmap->colorOrder, m.viewPerspective, m.colorOrder);
  const int64_t fileRow = m.startRow + static_cast<int64_t>(j);
  KIT_CHECK(f, fileRow < m.endRow, "row %zu lies outside the rows due", j);
  // For a band with startRow 2 and endRow 5, file row 2 carries ROW_FIRST, row 3 neither mark and
  // row 4 ROW_LAST. A band of one row carries both marks on that row.
  const int32_t expectedFlags = ROW_ALWAYS | (m.runLength ? 0 : ROW_UNCOMPRESSED) |
                                (j == 0 ? ROW_FIRST : 0) | (fileRow == m.endRow - 1 ? ROW_LAST : 0);
  KIT_CHECK(f, rowFlags == expectedFlags, "row %zu: flags 0x%x, expected 0x%x", j, rowFlags,
            expectedFlags);
}

// The callback the load calls for its rows. After a failure it stops checking but goes on storing
// rows and answering as the model says, so the load still runs to its end and gives its blocks and
// file back.
int32_t FLT_CALL sinkRow(void* userData,
                         BitmapDesc* bitmap,
                         uint8_t* row,
                         int32_t rowFlags,
                         int32_t rowsDelivered,
                         int32_t rowCount,
                         void* callbackParam) {
  auto* sink = static_cast<RowSink*>(userData);
  if (sink->failures->empty())
    checkRowCall(*sink, bitmap, row, rowFlags, rowsDelivered, rowCount, callbackParam);
  sink->rowPointer = row;
  const size_t j = sink->rows.size();
  // A copy is needed because the next row overwrites the same buffer.
  sink->rows.emplace_back(row, row + sink->model->fileRowBytes);  // reads every byte handed over
  // stopAt is a row index: with 2, the third row is answered with stopResult and the rows before
  // it with 1. A value that no row reaches lets the load finish.
  return static_cast<int32_t>(j) == sink->model->stopAt ? sink->model->stopResult : 1;
}

// Where the first difference between a delivered and an expected row lies, for messages.
std::string rowDifference(const Bytes& got, const Bytes& want) {
  // Comparing the sizes first lets the loop index both rows with one counter.
  if (got.size() != want.size())
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      char text[120];
      snprintf(text, sizeof text, "byte %zu is 0x%02x, expected 0x%02x%s", i, got[i], want[i],
               got[i] == KERNEL_POISON_BYTE ? " (the kernel's poison: a byte never written)" : "");
      return text;
    }
  }
  return "equal";
}

// ---- what the checks share ----

struct Observed {
  // The references point at arguments and locals of checkedLoad, so an Observed is good only
  // during that call.
  const std::string& path;
  const uint8_t* file;
  size_t size;
  const LoadModel& m;
  const KernelFaults& faults;
  bool inexact;  // read faults: the model gives bounds, not the exact run
  int32_t result;
  const std::vector<KernelCall>& log;
  const std::vector<Bytes>& rows;
  const uint8_t* rowPointer;
  // Empty until checkHostCalls fills it. Refused requests are listed too, so a position here does
  // not mean that a block was granted.
  std::vector<size_t> allocAt;  // positions of the hostAlloc calls in the log
};

// The bytes the k-th read (1-based) delivers of `asked`, under the faults.
int64_t deliveredByRead(const KernelFaults& faults, uint32_t k, int64_t asked) {
  // The faults apply in turn, each able only to lower the count. For 18 bytes asked, a
  // failReadResult of 7 on this read gives 7, and a readPieceMax of 5 then brings it to 5. As k
  // starts at 1, a failReadNth of 0 matches no read.
  int64_t got = asked;
  if (faults.failReadNth == k)
    got = faults.failReadResult < 0 ? -1 : std::min<int64_t>(got, faults.failReadResult);
  // Taking the minimum, not plain 0, keeps the -1 of a read that already failed.
  if (faults.endReadsFrom != 0 && k >= faults.endReadsFrom) got = std::min<int64_t>(got, 0);
  if (faults.readPieceMax > 0) got = std::min<int64_t>(got, faults.readPieceMax);
  return got;
}

// The result the faults call for when they cut a read before the pixel data; 0 when none does.
int32_t headerReadFault(const LoadModel& m, const uint8_t* file, const KernelFaults& faults) {
  // This works out a result just for loads that would otherwise reach the rows; for the others
  // checkRecords accepts several results.
  if (m.stop != LoadStop::Rows) return 0;
  const int64_t idLength = file[0];
  // What lies between the 18-byte header with its ID and the pixels is the colour map: an ID of 10
  // bytes and a pixelStart of 796 leave 768 bytes.
  const int64_t mapBytes = static_cast<int64_t>(m.pixelStart) - 18 - idLength;
  for (uint32_t k = 1; k <= m.readsBeforePixels; ++k) {
    // The reads go header, ID, map. Without an ID there is no read for it, so the second read is
    // already the map.
    const int64_t asked = k == 1 ? 18 : (k == 2 && idLength > 0) ? idLength : mapBytes;
    // The first short read settles the result, so later ones are not looked at.
    if (deliveredByRead(faults, k, asked) != asked) return resultOfFailedHeaderRead(m, k);
  }
  return 0;
}

// ---- records: the request, the bitmap, the palette ----

void checkRecords(const Observed& o,
                  const FltLoadRequest& request,
                  const FltLoadRequest& requestBefore,
                  const BitmapDesc& bitmap,
                  const BitmapDesc& bitmapBefore,
                  int32_t palette,
                  Failures& f) {
  // Compares the records with the copies taken before the call, then the result, then the bitmap
  // fields and the stored palette.
  const LoadModel& m = o.m;
  KIT_CHECK(f, memcmp(&request, &requestBefore, sizeof request) == 0,
            "fltLoad wrote into its request");
  {
    // The three fields a load may write are put back to their old values in a copy, so any
    // difference left in the comparison is a write to some other field.
    BitmapDesc masked = bitmap;
    masked.colorsUsed = bitmapBefore.colorsUsed;
    masked.viewPerspective = bitmapBefore.viewPerspective;
    masked.colorOrder = bitmapBefore.colorOrder;
    KIT_CHECK(f, memcmp(&masked, &bitmapBefore, sizeof masked) == 0,
              "fltLoad wrote bitmap fields it does not own");
  }
  const int32_t cutHeader = o.inexact ? headerReadFault(m, o.file, o.faults) : 0;
  if (!o.inexact) {
    KIT_CHECK(f, o.result == m.result, "fltLoad gave %d, expected %d (stop at the %s step)",
              o.result, m.result, stopName(m.stop));
  } else if (cutHeader != 0) {
    KIT_CHECK(f, o.result == cutHeader, "fltLoad with a cut header read gave %d, expected %d",
              o.result, cutHeader);
  } else if (m.stop == LoadStop::Rows && m.runLength) {
    // Run-length data that ends early decodes to zeros: the load goes on as modelled.
    KIT_CHECK(f, o.result == m.result, "run-length load under read faults gave %d, expected %d",
              o.result, m.result);
  } else if (m.stop == LoadStop::Rows) {
    KIT_CHECK(f, o.result == m.result || o.result == FLT_ERROR_FILE_READ,
              "uncompressed load under read faults gave %d, expected %d or a read failure",
              o.result, m.result);
  } else {
    // The model stops before the rows here, but a fault may end the load at an earlier step than
    // that, so the modelled result and both read failures are accepted.
    KIT_CHECK(f,
              o.result == m.result || o.result == FLT_ERROR_FILE_READ ||
                  o.result == FLT_ERROR_INVALID_FORMAT,
              "fltLoad under read faults gave %d, expected %d or a read failure", o.result,
              m.result);
  }

  // Bitmap fields: written exactly when the colour map was settled.
  const bool colorMapDone = bitmap.colorsUsed != bitmapBefore.colorsUsed;
  // The comparison relies on the LoadStop values standing in the order of the load's steps. Under
  // read faults the load may end sooner, so whether the field was written is left open and just
  // its value is checked.
  if (!o.inexact)
    KIT_CHECK(f, colorMapDone == (m.stop >= LoadStop::RowBuffer), "colorsUsed written: %d",
              colorMapDone);
  if (colorMapDone) {
    KIT_CHECK(f, bitmap.colorsUsed == m.colorsUsed, "colorsUsed %d, expected %d", bitmap.colorsUsed,
              m.colorsUsed);
    KIT_CHECK(f, palette == m.paletteCount, "palette of %d entries stored, expected %d", palette,
              m.paletteCount);
  } else {
    // A palette count of -1 means that none is stored for this bitmap.
    KIT_CHECK(f, palette == -1, "a palette was stored although colorsUsed was not written");
  }
  // Row order must be written together with colorsUsed or not at all; a load that leaves between
  // the two fails here.
  const bool reachedRowOrder = bitmap.viewPerspective != bitmapBefore.viewPerspective;
  KIT_CHECK(f, reachedRowOrder == colorMapDone, "row order written: %d, colour map settled: %d",
            reachedRowOrder, colorMapDone);
  if (reachedRowOrder)
    KIT_CHECK(f, bitmap.viewPerspective == m.viewPerspective && bitmap.colorOrder == m.colorOrder,
              "row order %d, colour order %d", bitmap.viewPerspective, bitmap.colorOrder);
}

// ---- host calls: one open and one close of that handle, no write, the blocks modelled ----

void checkHostCalls(Observed& o, Failures& f) {
  // Walks the log once, counting opens, closes and writes and noting where blocks were asked for.
  // The positions go into o.allocAt in log order, which is why o is not const here.
  const LoadModel& m = o.m;
  const std::vector<KernelCall>& log = o.log;
  if (m.stop <= LoadStop::NullName) {
    KIT_CHECK(f, log.empty(), "%zu host calls before a refusal that needs none", log.size());
    return;
  }
  // The name is compared by address: the load must pass on the caller's own pointer, not a copy of
  // the string.
  KIT_CHECK(f,
            !log.empty() && log[0].service == KERNEL_FILE_OPEN && log[0].args[0] == 0 &&
                log[0].args[1] == 0x100 && log[0].pointer == o.path.c_str(),
            "the load does not begin with hostFileOpen(name, 0, 0x100)");
  // After a failed open there is no handle to close, so the open must be the only call in the log.
  if (log[0].result == -1) {
    KIT_CHECK(f, log.size() == 1 && o.result == FLT_ERROR_FILE_OPEN, "a failed open went on");
    return;
  }
  size_t opens = 0, closes = 0, writes = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    switch (log[i].service) {
      case KERNEL_FILE_OPEN:
        ++opens;
        break;
      case KERNEL_FILE_CLOSE:
        ++closes;
        KIT_CHECK(f, log[i].handle == log[0].result, "closed another handle");
        break;
      case KERNEL_FILE_WRITE:
        ++writes;
        break;
      case KERNEL_ALLOC:
        o.allocAt.push_back(i);
        // With a second argument of 1, the first is the whole size in bytes, which the comparison
        // with the model below depends on.
        KIT_CHECK(f, log[i].args[1] == 1,
                  "a block asked as %lld x %lld bytes, not as a count of bytes",
                  static_cast<long long>(log[i].args[0]), static_cast<long long>(log[i].args[1]));
        break;
      default:
        break;
    }
  }
  KIT_CHECK(f, opens == 1 && closes == 1 && writes == 0, "%zu opens, %zu closes, %zu writes", opens,
            closes, writes);
  // A read fault can end the load before it asks for its first block, so an empty list passes
  // then. Once one block was asked for, the whole modelled list must follow.
  if (!o.allocAt.empty() || !o.inexact) {
    KIT_CHECK(f, o.allocAt.size() == m.allocRequests.size(), "%zu blocks asked for, expected %zu",
              o.allocAt.size(), m.allocRequests.size());
    for (size_t i = 0; i < o.allocAt.size(); ++i)
      KIT_CHECK(f, static_cast<uint64_t>(log[o.allocAt[i]].args[0]) == m.allocRequests[i],
                "block %zu: %lld bytes asked, expected %llu", i,
                static_cast<long long>(log[o.allocAt[i]].args[0]),
                static_cast<unsigned long long>(m.allocRequests[i]));
  }
}

// ---- release order at the end of the call ----

void checkReleaseOrder(const Observed& o, Failures& f) {
  // Looks at the tail of the log, where three endings are possible depending on which blocks were
  // granted.
  const LoadModel& m = o.m;
  const std::vector<KernelCall>& log = o.log;
  // Without an open file there is nothing to give back.
  if (m.stop <= LoadStop::NullName || log.empty() || log[0].result == -1) return;
  const size_t n = log.size();
  size_t lastClose = 0;
  for (size_t i = 0; i < n; ++i)
    if (log[i].service == KERNEL_FILE_CLOSE) lastClose = i;
  // Matches a free to its block by address. The index must lie inside the log, so the tests below
  // check n before they subtract from it.
  auto isFreeOf = [&](size_t i, size_t allocIndex) {
    return log[i].service == KERNEL_FREE &&
           reinterpret_cast<uintptr_t>(log[i].pointer) ==
               static_cast<uintptr_t>(log[o.allocAt[allocIndex]].result);
  };
  const std::vector<size_t>& allocAt = o.allocAt;
  // No block is held in this case, so the close must be the last call.
  if (allocAt.empty() || log[allocAt[0]].result == 0) {
    KIT_CHECK(f, lastClose == n - 1, "calls after the close");
  } else if (m.stop == LoadStop::Rows) {
    // The last block asked for is the read buffer and the first is the row buffer: they go back in
    // the reverse of the order they were obtained, and the file closes after both.
    KIT_CHECK(
        f,
        n >= 3 && isFreeOf(n - 3, allocAt.size() - 1) && isFreeOf(n - 2, 0) && lastClose == n - 1,
        "the load does not end with: free read buffer, free row buffer, close");
  } else {
    KIT_CHECK(f, m.stop == LoadStop::ReadBuffer, "a row buffer was granted, stop at %s",
              stopName(m.stop));
    // Here the close comes before the free, the other way round from a load that reached its rows:
    // the log ends with the close at n - 2 and the row buffer's free at n - 1.
    KIT_CHECK(f, n >= 2 && isFreeOf(n - 1, 0) && lastClose == n - 2,
              "without a read buffer the load must end with: close, free row buffer");
    // That block was granted but did not serve as read buffer, so its free stands just ahead of
    // those two calls, at n - 3.
    if (m.smallBlockGranted)
      KIT_CHECK(f, n >= 3 && isFreeOf(n - 3, allocAt.size() - 1),
                "a block under 128 bytes must go back before the close");
  }
}

// ---- rows ----

void checkRunLengthRows(const Observed& o, uint64_t delivered, size_t emptyReads, Failures& f) {
  // Delivered is the total of pixel bytes from the reads, and emptyReads counts those that gave
  // nothing or failed. Three rows allow up to eight empty reads.
  const LoadModel& m = o.m;
  const std::vector<Bytes>& rows = o.rows;
  // Empty refills: at most one at the start of a pass and one for a byte, per row.
  KIT_CHECK(f, emptyReads <= 2 * rows.size() + 2, "%zu empty reads for %zu rows", emptyReads,
            rows.size());
  KIT_CHECK(f, rows.size() == m.rows.size(), "%zu rows delivered, expected %zu", rows.size(),
            m.rows.size());
  // A pixelStart past the end of the file is pulled back to the end, so the subtraction below
  // cannot wrap and the data left is zero bytes.
  const size_t start = static_cast<size_t>(std::min<uint64_t>(m.pixelStart, o.size));
  // This also bounds the decoding below, which reads that many bytes from the file in memory.
  KIT_CHECK(f, delivered <= o.size - start, "reads delivered more than the file holds");
  // Under read faults the rows are what the bytes that the reads delivered decode to.
  const Bytes expected = o.inexact ? decodeRle(o.file + start, static_cast<size_t>(delivered),
                                               rows.size() * m.width, m.bytesPerPixel)
                                         .pixels
                                   : Bytes();
  // Decoded pixels lie in one string without gaps: with 9-byte rows, row 1 is bytes 9 to 17. The
  // row count was checked above, so j is also valid in the model's rows.
  for (size_t j = 0; j < rows.size(); ++j) {
    const Bytes want = o.inexact ? slice(expected, j * m.fileRowBytes, m.fileRowBytes) : m.rows[j];
    KIT_CHECK(f, rows[j] == want, "run-length row %zu: %s", j,
              rowDifference(rows[j], want).c_str());
  }
}

// The parameter readsFrom is the log position just after the last block request, where the search
// for the band's seek begins.
void checkUncompressedRows(const Observed& o, uint64_t delivered, size_t readsFrom, Failures& f) {
  const LoadModel& m = o.m;
  const std::vector<Bytes>& rows = o.rows;
  // Read faults may cut the load short, so this asks just for no more rows than due; those that
  // did arrive must match from the first one on.
  KIT_CHECK(f, rows.size() <= m.rows.size(), "%zu rows delivered, at most %zu due", rows.size(),
            m.rows.size());
  for (size_t j = 0; j < rows.size(); ++j)
    KIT_CHECK(f, rows[j] == m.rows[j], "row %zu: %s", j, rowDifference(rows[j], m.rows[j]).c_str());
  // A full count is due when no read faults were set, and also when the result claims success or
  // equals the callback's stop value. After a read failure 25 delivered bytes of 9-byte rows make
  // 2 rows.
  if (!o.inexact || o.result == FLT_SUCCESS || o.result == m.stopResult)
    KIT_CHECK(f, rows.size() == m.rows.size(), "%zu rows delivered, expected %zu", rows.size(),
              m.rows.size());
  // A read that ended the data: the rows completed before it, and not the short one.
  if (o.result == FLT_ERROR_FILE_READ && m.fileRowBytes > 0)
    KIT_CHECK(f, rows.size() == delivered / m.fileRowBytes,
              "%zu rows delivered from %llu bytes of %u-byte rows", rows.size(),
              static_cast<unsigned long long>(delivered), m.fileRowBytes);
  // The seek carries its distance as a low and a high 32-bit half. Skipping 2 rows of 9 bytes
  // gives 18 and 0; a distance of 0x100000004 gives 4 and 1. Casting both sides to 32 bits makes
  // the match independent of how the log widened the halves.
  if (m.startRow != 0) {
    const int64_t offset = static_cast<int64_t>(m.startRow) * m.fileRowBytes;
    bool found = false;
    for (size_t i = readsFrom; i < o.log.size() && !found; ++i)
      found = o.log[i].service == KERNEL_FILE_SEEK && o.log[i].args[2] == HOST_SEEK_CURRENT &&
              static_cast<uint32_t>(o.log[i].args[0]) == static_cast<uint32_t>(offset) &&
              static_cast<int32_t>(o.log[i].args[1]) == static_cast<int32_t>(offset >> 32);
    KIT_CHECK(f, found, "no relative seek of %lld bytes to the band",
              static_cast<long long>(offset));
  }
}

// Sorts out whether the row stage was reached, adds up what its reads delivered, and passes the
// totals to the check for the file's kind of data.
void checkRows(const Observed& o, Failures& f) {
  const LoadModel& m = o.m;
  const std::vector<KernelCall>& log = o.log;
  const std::vector<size_t>& allocAt = o.allocAt;
  // The model may expect rows while a read fault ended the load earlier, so the log must also show
  // all blocks asked for and the last one granted.
  const bool rowsRan = m.stop == LoadStop::Rows && !allocAt.empty() &&
                       allocAt.size() == m.allocRequests.size() && log[allocAt.back()].result != 0;
  KIT_CHECK(f, rowsRan || o.rows.empty(), "rows delivered before the read buffer was set up");
  if (!rowsRan) return;
  // The first block is the row buffer; the rows must come straight from it.
  const uintptr_t rowBlock = static_cast<uintptr_t>(log[allocAt[0]].result);
  KIT_CHECK(f, o.rows.empty() || reinterpret_cast<uintptr_t>(o.rowPointer) == rowBlock,
            "rows were not handed over in the row buffer");
  // The reads of the pixel data, after the read buffer was obtained.
  const uint32_t readSize = static_cast<uint32_t>(log[allocAt.back()].args[0]);
  uint64_t delivered = 0;
  size_t emptyReads = 0;
  // Means that no read has been seen yet. A failed read can give -1, so that value could not serve
  // as the mark.
  int64_t previousResult = -2;
  for (size_t i = allocAt.back() + 1; i < log.size(); ++i) {
    if (log[i].service != KERNEL_FILE_READ) continue;
    const int64_t asked = log[i].args[0];
    if (m.runLength) {
      // A run-length refill asks for the whole buffer, however little the read before it
      // delivered.
      KIT_CHECK(f, asked == readSize, "a refill asked %lld bytes, not the buffer's %u",
                static_cast<long long>(asked), readSize);
    } else {
      // An uncompressed refill asks for as much as the previous read gave: after a first read of
      // 4096 bytes that delivers 1000, the next asks for 1000.
      const int64_t want = previousResult == -2 ? static_cast<int64_t>(readSize) : previousResult;
      KIT_CHECK(f, asked == want, "an uncompressed refill asked %lld bytes, expected %lld",
                static_cast<long long>(asked), static_cast<long long>(want));
      // A read that gave 0 or failed ends uncompressed data, so another one after it is an error;
      // run-length data may read on.
      KIT_CHECK(f, previousResult == -2 || previousResult > 0, "read on after the data ended");
    }
    previousResult =
        std::min<int64_t>(log[i].result, asked);  // a claim past the ask counts as the ask
    if (log[i].result > 0)
      delivered += static_cast<uint64_t>(std::min<int64_t>(log[i].result, asked));
    else
      ++emptyReads;
  }
  if (m.runLength)
    checkRunLengthRows(o, delivered, emptyReads, f);
  else
    checkUncompressedRows(o, delivered, allocAt.back() + 1, f);
}

}  // namespace

// The failures list should be empty on entry: with an entry already in it the load still runs, but
// neither the callback nor the checks after it compare anything.
CheckedLoad checkedLoad(const std::string& path,
                        const uint8_t* file,
                        size_t size,
                        const LoadParams& params,
                        const KernelFaults& faults,
                        Failures& failures) {
  CheckedLoad run;
  // The model comes first because the row callback compares against it while the load is running.
  run.model = modelLoad(file, size, params, faults);
  const LoadModel& m = run.model;

  BitmapDesc bitmap;
  // The filler makes writes visible: a field that still holds it counts as untouched, which is how
  // checkRecords tells whether the colour map was settled.
  memset(&bitmap, 0xC3, sizeof bitmap);
  bitmap.width = params.bitmapWidth;
  bitmap.bitsPerPixel = params.bitmapDepth;
  const BitmapDesc bitmapBefore = bitmap;
  // Palettes are looked up by the bitmap's address, and an earlier call may have had its bitmap at
  // this same place on the stack.
  kernelForgetBitmapPalette(&bitmap);

  RowSink sink{&m, &bitmap, nullptr, &failures, {}};
  sink.param = &sink.rows;  // any address the load must pass through unchanged
  FltLoadRequest request;
  // Fields not set below keep the filler, and the copy taken afterwards shows any write by the
  // load.
  memset(&request, 0x5C, sizeof request);
  request.fileName = params.nullFileName ? nullptr : path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = sinkRow;
  request.callbackParam = sink.param;
  request.readBufferSize = params.readBufferSize;
  request.firstRow = params.firstRow;
  request.rowCount = params.rowCount;
  request.userData = &sink;
  const FltLoadRequest requestBefore = request;

  // Reset, faults and logging are set up right before the load, so the log holds the calls of this
  // load and not those of the preparation.
  kernelReset();
  kernelSetFaults(&faults);
  kernelSetLogging(1);
  run.result = fltLoad(&request);
  run.log = callLog();
  kernelSetLogging(0);
  const int32_t palette = kernelBitmapPalette(&bitmap, nullptr, 0);
  kernelForgetBitmapPalette(&bitmap);
  // The sink ends with this call, so the rows are copied into the run that the caller receives.
  run.rows = sink.rows;
  // A failure noted by the callback ends the checking here, yet the caller still gets the model,
  // result, log and rows.
  if (!failures.empty()) return run;

  Observed o{path,       file,
             size,       m,
             faults,     readFaultsActive(faults),
             run.result, run.log,
             run.rows,   sink.rowPointer,
             {}};
  checkRecords(o, request, requestBefore, bitmap, bitmapBefore, palette, failures);
  if (failures.empty()) checkHostCalls(o, failures);
  if (failures.empty()) checkReleaseOrder(o, failures);
  if (failures.empty()) checkRows(o, failures);
  return run;
}

}  // namespace kit
