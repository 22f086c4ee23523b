/*
 * Reads a TGA file's structure straight from disk and settles what its palette and 16-bit alpha
 * mean. readTgaFileFacts parses the header, ID, colour map and footer, then measures the pixel
 * data. That order matters, because the extension area and developer directory are checked against
 * where the pixels end. Damage in those areas is noted in the facts' problems list and does not
 * fail the read; only an unreadable file or one too short for a header does. readFileMeaning
 * builds on those facts and, when bit 15 is undecided, runs the plugin over the whole picture to
 * look for a set bit.
 */
#include "tga_facts.h"

#include <string.h>

#include <algorithm>
#include <fstream>

#include "host/kernel/kernel_host.h"
#include "host_interface/flt_codes.h"

namespace tgahost {

namespace {

constexpr uint64_t kFooterBytes = 26;
constexpr uint32_t kExtensionBytes = 495;
const char kSignature[] = "TRUEVISION-XFILE.";  // and its terminating zero: 18 bytes

// Reads ranges of a file that were checked against its length.
class FileReader {
 public:
  // A failed open leaves ok_ false and size_ 0, and a failed seek or tell (which gives -1) ends
  // the same way, so a caller tests ok() before trusting size().
  explicit FileReader(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    ok_ = in_.good() && end >= 0;
    size_ = ok_ ? static_cast<uint64_t>(end) : 0;
  }
  bool ok() const { return ok_; }
  uint64_t size() const { return size_; }
  // n bytes at offset; false if they are not all inside the file or cannot be read.
  bool read(uint64_t offset, size_t n, uint8_t* out) {
    // Subtracting instead of adding keeps a huge offset or length from wrapping round. With a size
    // of 100, offset 90 and n 20, 20 > 10 refuses the read; offset 100 with n 0 passes.
    if (offset > size_ || n > size_ - offset) return false;
    // An earlier short read leaves the stream's fail and end bits set, and further reads would
    // then fail; clearing them makes each call independent.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }

 private:
  std::ifstream in_;
  bool ok_ = false;
  uint64_t size_ = 0;
};

uint16_t word16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t word32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A zero-terminated string field; false when no zero ends it inside the field.
bool stringField(const uint8_t* p, size_t n, std::string* out) {
  // The search stops at n bytes, so an unterminated field never runs on into its neighbour; *out
  // is left untouched in that case.
  const void* zero = memchr(p, 0, n);
  if (!zero) return false;
  out->assign(reinterpret_cast<const char*>(p),
              static_cast<size_t>(static_cast<const uint8_t*>(zero) - p));
  return true;
}

// How far the pixel data reaches: for uncompressed data the declared size; for run-length data
// the packets are walked (a header byte, then one pixel or n pixels) until every pixel is
// covered or the data ends at `end`.
void measurePixelData(FileReader& file, uint64_t end, TgaFileFacts* facts) {
  // Widening to 64 bits first keeps width times height from overflowing, and the depth is rounded
  // up to whole bytes: 15 bits take 2, 24 take 3. A start at or past `end` counts as no data
  // available.
  const TgaHeader& h = facts->header;
  const uint64_t pixels = uint64_t{h.width} * h.height;
  const uint64_t pixelBytes = (h.pixelDepth + 7u) / 8u;
  const uint64_t start = facts->pixelDataOffset;
  const uint64_t available = end > start ? end - start : 0;
  // For example, 100 x 50 pixels at 24 bits need 15000 bytes; with 12000 available, 4000 pixels
  // are present and the data is truncated. A depth of 0 gives 0 pixels instead of a division by
  // zero.
  if (!h.runLength()) {
    facts->pixelBytesNeeded = pixels * pixelBytes;
    facts->pixelBytesPresent = std::min(available, facts->pixelBytesNeeded);
    facts->pixelsPresent = pixelBytes ? facts->pixelBytesPresent / pixelBytes : 0;
    facts->truncated = available < facts->pixelBytesNeeded;
    facts->trailingBytes = available - facts->pixelBytesPresent;
    return;
  }
  uint64_t covered = 0, used = 0;
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t bufferStart = 0, bufferBytes = 0;  // the buffer holds [bufferStart, +bufferBytes)
  // Offsets here count from the start of the pixel data. Packet positions only rise, so a refill
  // starts at the wanted byte and nothing behind it is needed again.
  auto byteAt = [&](uint64_t at, uint8_t* out) {
    if (at >= available) return false;
    if (at < bufferStart || at >= bufferStart + bufferBytes) {
      bufferStart = at;
      bufferBytes = std::min<uint64_t>(buffer.size(), available - at);
      if (!file.read(start + at, static_cast<size_t>(bufferBytes), buffer.data())) {
        // Marks the buffer empty, so a later call cannot take stale bytes for the range that
        // failed to load.
        bufferBytes = 0;
        return false;
      }
    }
    *out = buffer[static_cast<size_t>(at - bufferStart)];
    return true;
  };
  // With a pixel size of 0 the loop is skipped, so no packets are walked at all.
  while (covered < pixels && pixelBytes > 0) {
    uint8_t packet = 0;
    if (!byteAt(used, &packet)) break;
    // The low seven bits hold the count less one, the top bit marks a run. At 3 bytes a pixel,
    // 0x82 is a run of 3 pixels in 4 bytes, while 0x02 is 3 separate pixels in 10 bytes.
    const uint64_t count = (packet & 0x7Fu) + 1u;
    const uint64_t bytes = 1 + ((packet & 0x80) ? pixelBytes : count * pixelBytes);
    if (used + bytes > available) {
      // The last packet is cut short: it still gives the pixels whose bytes are there.
      const uint64_t rest = available - used - 1;
      // A run counts in full once its single pixel is there, else not at all; separate pixels
      // count one by one. With 7 bytes left at 3 bytes a pixel, a packet of 5 separate pixels
      // gives 2.
      covered += (packet & 0x80) ? (rest >= pixelBytes ? count : 0) : rest / pixelBytes;
      used = available;
      break;
    }
    used += bytes;
    covered += count;
  }
  // The last packet may run past the final pixel, so the count is capped at the picture's size.
  facts->pixelsPresent = std::min(covered, pixels);
  facts->truncated = covered < pixels;
  facts->pixelBytesPresent = used;
  facts->pixelBytesNeeded = facts->truncated ? 0 : used;  // unknown while packets are missing
  facts->trailingBytes = available - used;
}

// Fills facts->extension and sets extensionValid only after the size and all strings have passed.
// A rejected area can leave some fields already filled, so extensionValid must be checked before
// any of them is used.
void readExtensionArea(FileReader& file,
                       uint64_t areasEnd,
                       uint64_t pixelEnd,
                       TgaFileFacts* facts) {
  const uint64_t at = facts->extensionOffset;
  auto problem = [&](const std::string& what) {
    facts->problems.push_back("extension area at " + std::to_string(at) + " " + what + ": ignored");
  };
  // The sum is done in 64 bits, so an offset near the 32-bit limit cannot wrap and pass. areasEnd
  // leaves out the footer, which an area may not reach into.
  if (at + kExtensionBytes > areasEnd) return problem("does not fit inside the file");
  if (at < pixelEnd)
    return problem("overlaps the pixel data (which ends at " + std::to_string(pixelEnd) + ")");
  uint8_t e[kExtensionBytes];
  if (!file.read(at, kExtensionBytes, e)) return problem("cannot be read");
  TgaExtensionArea& x = facts->extension;
  x.size = word16(e);
  if (x.size != kExtensionBytes)
    return problem("gives its size as " + std::to_string(x.size) + " bytes, not 495");
  // The fields lie back to back: author at 2, four comments of 81 bytes from 43, date at 367, job
  // name at 379, job time at 420, software at 426, version at 467. stringField stands before && in
  // the later checks so that it still runs after an earlier field has failed.
  bool terminated = stringField(e + 2, 41, &x.author);
  for (int i = 0; i < 4; ++i)
    terminated = stringField(e + 43 + 81 * i, 81, &x.comments[i]) && terminated;
  for (int i = 0; i < 6; ++i)
    x.date[i] = word16(e + 367 + 2 * i);
  terminated = stringField(e + 379, 41, &x.jobName) && terminated;
  for (int i = 0; i < 3; ++i)
    x.jobTime[i] = word16(e + 420 + 2 * i);
  terminated = stringField(e + 426, 41, &x.software) && terminated;
  if (!terminated) return problem("holds a string without its terminating zero");
  x.softwareVersion = word16(e + 467);
  x.softwareLetter = e[469] == 0 ? ' ' : static_cast<char>(e[469]);
  x.keyColor = word32(e + 470);
  x.pixelAspect[0] = word16(e + 474);
  x.pixelAspect[1] = word16(e + 476);
  x.gamma[0] = word16(e + 478);
  x.gamma[1] = word16(e + 480);
  x.colorCorrectionOffset = word32(e + 482);
  x.postageStampOffset = word32(e + 486);
  x.scanLineOffset = word32(e + 490);
  x.attributeType = e[494];
  // Set before the offsets inside the area are checked: a bad postage stamp or table is reported
  // on its own and does not cost the author, gamma or attribute type.
  facts->extensionValid = true;
  uint8_t stamp[2];
  if (x.postageStampOffset != 0) {
    if (x.postageStampOffset >= pixelEnd && x.postageStampOffset + 2 <= areasEnd &&
        file.read(x.postageStampOffset, 2, stamp)) {
      x.postageStamp = true;
      x.postageStampWidth = stamp[0];
      x.postageStampHeight = stamp[1];
    } else {
      facts->problems.push_back("postage stamp at " + std::to_string(x.postageStampOffset) +
                                " is outside the file or inside the pixel data: ignored");
    }
  }
  // Each pair is an offset and the bytes that must fit there: four per row for the scan-line
  // table, so 480 rows need 1920. An offset of 0 means there is no such table. A bad offset is
  // reported but stays in the extension as read.
  const uint64_t tables[][2] = {{x.scanLineOffset, 4u * facts->header.height},
                                {x.colorCorrectionOffset, 2048}};
  const char* const names[] = {"scan-line table", "colour-correction table"};
  for (int i = 0; i < 2; ++i) {
    if (tables[i][0] != 0 && (tables[i][0] < pixelEnd || tables[i][0] + tables[i][1] > areasEnd))
      facts->problems.push_back(std::string(names[i]) + " at " + std::to_string(tables[i][0]) +
                                " is outside the file or inside the pixel data");
  }
}

// The directory is a 2-byte count followed by 10 bytes per tag: tag number, offset, size. Three
// tags therefore take 32 bytes, and a count of 0 gives a valid, empty list.
void readDeveloperDirectory(FileReader& file,
                            uint64_t areasEnd,
                            uint64_t pixelEnd,
                            TgaFileFacts* facts) {
  const uint64_t at = facts->developerOffset;
  auto problem = [&](const std::string& what) {
    facts->problems.push_back("developer directory at " + std::to_string(at) + " " + what +
                              ": ignored");
  };
  uint8_t count[2];
  if (at + 2 > areasEnd || !file.read(at, 2, count)) return problem("does not fit inside the file");
  if (at < pixelEnd) return problem("overlaps the pixel data");
  const uint64_t tags = word16(count);
  if (at + 2 + 10 * tags > areasEnd)
    return problem("lists " + std::to_string(tags) + " tags, more than fit inside the file");
  std::vector<uint8_t> entries(static_cast<size_t>(10 * tags));
  if (!file.read(at + 2, entries.size(), entries.data())) return problem("cannot be read");
  for (uint64_t i = 0; i < tags; ++i) {
    const uint8_t* p = &entries[static_cast<size_t>(10 * i)];
    const TgaDeveloperTag tag{word16(p), word32(p + 2), word32(p + 6)};
    // A tag whose data lies outside the file is reported yet still listed, so code that reads tag
    // data has to check the range itself.
    if (tag.offset > areasEnd || tag.size > areasEnd - tag.offset)
      facts->problems.push_back("developer tag " + std::to_string(tag.tag) + " at " +
                                std::to_string(tag.offset) + " (" + std::to_string(tag.size) +
                                " bytes) is outside the file");
    facts->developerTags.push_back(tag);
  }
  facts->developerValid = true;
}

}  // namespace

// Starts from blank facts, so nothing from an earlier file survives in a reused struct. On true,
// `problems` may still hold entries, and the valid flags tell which areas can be used.
bool readTgaFileFacts(const std::string& path, TgaFileFacts* facts, std::string* error) {
  *facts = TgaFileFacts{};
  FileReader file(path);
  if (!file.ok()) {
    *error = "cannot read the file";
    return false;
  }
  facts->fileSize = file.size();
  uint8_t header[18];
  if (!file.read(0, 18, header) || !parseTgaHeader(header, 18, &facts->header)) {
    *error = "shorter than a TGA header (" + std::to_string(facts->fileSize) + " bytes)";
    return false;
  }
  const TgaHeader& h = facts->header;
  std::vector<uint8_t> id(h.idLength);
  if (file.read(18, id.size(), id.data()))
    facts->imageId.assign(id.begin(), id.end());
  else
    facts->problems.push_back("image ID of " + std::to_string(h.idLength) +
                              " bytes runs past the end of the file");
  // Entries that would land above palette index 255 are left out: a map of 20 entries starting at
  // 250 gives 6, or 18 bytes at 3 bytes each. The test on colorMapFirst also keeps 256u -
  // colorMapFirst from wrapping.
  if (h.colorMapType == 1 && h.entryBytes() > 0 && h.colorMapFirst < 256) {
    const uint64_t wanted =
        std::min<uint64_t>(h.colorMapLength, 256u - h.colorMapFirst) * h.entryBytes();
    const uint64_t at = 18u + h.idLength;
    // A map cut off by the end of the file is kept as far as it goes, so colorMap can be shorter
    // than the header declares.
    const uint64_t present = facts->fileSize > at ? std::min(wanted, facts->fileSize - at) : 0;
    facts->colorMap.resize(static_cast<size_t>(present));
    if (!file.read(at, facts->colorMap.size(), facts->colorMap.data())) facts->colorMap.clear();
  }
  facts->pixelDataOffset = h.pixelDataOffset();

  uint64_t areasEnd = facts->fileSize;
  uint8_t footer[kFooterBytes];
  // The length test asks for room for header and footer together, 44 bytes, and keeps the
  // subtraction from wrapping. The comparison includes the signature's terminating zero.
  if (facts->fileSize >= 18 + kFooterBytes &&
      file.read(facts->fileSize - kFooterBytes, kFooterBytes, footer) &&
      memcmp(footer + 8, kSignature, sizeof kSignature) == 0) {
    facts->footer = true;
    facts->extensionOffset = word32(footer);
    facts->developerOffset = word32(footer + 4);
    areasEnd = facts->fileSize - kFooterBytes;
  }
  // The pixel data reaches as far as the header declares (or its packets need), whatever
  // the footer says: an area that starts before that overlaps it.
  measurePixelData(file, areasEnd, facts);
  // Uses the bytes present, not those needed, so for truncated data pixelEnd is where the data
  // really stops.
  const uint64_t pixelEnd = facts->pixelDataOffset + facts->pixelBytesPresent;
  if (facts->extensionOffset != 0) readExtensionArea(file, areasEnd, pixelEnd, facts);
  if (facts->developerOffset != 0) readDeveloperDirectory(file, areasEnd, pixelEnd, facts);
  // What lies between the pixel data and the first TGA 2.0 area (or the end) is trailing.
  uint64_t nextArea = std::max(areasEnd, pixelEnd);
  const TgaExtensionArea& x = facts->extension;
  std::vector<uint64_t> areas = {facts->extensionOffset, facts->developerOffset};
  if (facts->extensionValid)
    areas.insert(areas.end(), {x.postageStampOffset, x.scanLineOffset, x.colorCorrectionOffset});
  for (const TgaDeveloperTag& tag : facts->developerTags)
    areas.push_back(tag.offset);
  // Replaces the trailing count from measurePixelData, which ran up to areasEnd. With pixels
  // ending at 1000 and areas at 1200 and 1500, 200 bytes are trailing. Offsets before pixelEnd,
  // including 0 for an absent area, are passed over.
  for (uint64_t at : areas)
    if (at >= pixelEnd && at < nextArea) nextArea = at;
  facts->trailingBytes = nextArea - pixelEnd;
  return true;
}

namespace {

// Stops the alpha pass once a pixel with bit 15 set has been seen.
constexpr int32_t kAlphaBitFound = -1100;

struct AlphaPass {
  size_t rowBytes = 0;
};

// Pixels are stored low byte first, so bit 15 is the top bit of every odd byte: for a row of 3
// pixels, bytes 1, 3 and 5. The special return value ends the load early and comes back as its
// result.
int32_t FLT_CALL lookForAlphaBit(void* userData,
                                 BitmapDesc* /*bitmap*/,
                                 uint8_t* row,
                                 int32_t /*rowFlags*/,
                                 int32_t /*rowsDelivered*/,
                                 int32_t /*rowCount*/,
                                 void* /*callbackParam*/) {
  const auto* pass = static_cast<const AlphaPass*>(userData);
  for (size_t i = 1; i < pass->rowBytes; i += 2)
    if (row[i] & 0x80) return kAlphaBitFound;
  return FLT_SUCCESS;
}

// Whether any pixel of the 16-bit file sets bit 15, one row at a time; false with *error set
// when the file cannot be read again.
bool anyAlphaBitInFile(const Plugin& plugin,
                       const std::string& path,
                       const TgaInfo& info,
                       int32_t readBufferSize,
                       bool* found,
                       std::string* error) {
  AlphaPass pass;
  pass.rowBytes = size_t{2} * info.record.width;
  BitmapDesc bitmap{};
  bitmap.width = static_cast<int32_t>(info.record.width);
  bitmap.height = static_cast<int32_t>(info.record.height);
  bitmap.bitsPerPixel = info.record.bitsPerPixel;
  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = lookForAlphaBit;
  request.userData = &pass;
  request.readBufferSize = readBufferSize;
  request.firstRow = 0;
  request.rowCount = bitmap.height;
  const int32_t result = plugin.load(&request);
  // Comes before either return, so the local bitmap's palette is forgotten whether the load
  // succeeded or not.
  kernelForgetBitmapPalette(&bitmap);
  *found = result == kAlphaBitFound;
  // A file whose data ends early has been looked at as far as it goes.
  if (result == FLT_SUCCESS || result == kAlphaBitFound || result == FLT_ERROR_FILE_READ)
    return true;
  *error = "load failed while looking for alpha: " + describeResult(result);
  return false;
}

}  // namespace

// Sets the palette, alphaUse and alphaBit of `shape`, whose layout must already be filled in. The
// two error strings differ in weight: *error goes with a false return, while *passError reports a
// failed alpha pass and the result is still true.
bool readFileMeaning(const Plugin& plugin,
                     const std::string& path,
                     const TgaInfo& info,
                     bool decideAlpha,
                     int32_t readBufferSize,
                     RawImage* shape,
                     bool* paletteFromFile,
                     std::string* passError,
                     std::string* error) {
  TgaFileFacts facts;
  if (!readTgaFileFacts(path, &facts, error)) {
    *error = "cannot read the file again: " + *error;
    return false;
  }
  const TgaHeader& h = facts.header;
  *paletteFromFile =
      shape->layout == Layout::Indexed8 &&
      (h.colorMapFirst > 0 || h.colorMapEntrySize == 15 || h.colorMapEntrySize == 16);
  if (*paletteFromFile)
    shape->palette = paletteFromColorMap(facts.colorMap.data(), facts.colorMap.size(), h);

  shape->alphaUse = alphaUseOf(facts.extensionValid, facts.extension.attributeType);
  // A 15-bit file can share this layout but is left alone here. With decideAlpha false, a Stored
  // alpha stays undecided and no pass over the file is made.
  if (shape->layout == Layout::Bgr555 && h.pixelDepth == 16) {
    if (shape->alphaUse == AlphaUse::Straight || shape->alphaUse == AlphaUse::Premultiplied) {
      shape->alphaBit = true;  // the extension area says bit 15 is alpha, declared or not
    } else if (shape->alphaUse == AlphaUse::Stored && shape->alphaBit && decideAlpha) {
      // The rule "bit 15 is alpha unless no pixel sets it" is about the whole picture, so a
      // band shows the same alpha as the same rows of the full decode, and rows converted as
      // they arrive know their channels before the first one.
      bool found = false;
      // A pass that fails counts as no alpha found, so the picture is treated as opaque and only
      // *passError tells of it.
      if (!anyAlphaBitInFile(plugin, path, info, readBufferSize, &found, passError)) found = false;
      shape->alphaBit = found;
      shape->alphaUse = found ? AlphaUse::Straight : AlphaUse::Ignore;
    }
  }
  return true;
}

}  // namespace tgahost
