/*
 * Carries TGA 2.0 data from a source file into a saved one and reports what a chosen depth would
 * lose. keptExtras gathers the image ID, extension area, developer fields and colour correction
 * table from a source's facts, while newExtensionArea starts an area afresh. needsFinishing tells
 * whether the saved file has to be touched at all; if so, finishTga edits it in place, inserting
 * the ID, correcting the header and appending the areas and footer. Offsets in the appended areas
 * are worked out anew, since those of the source mean nothing in the new file. savingLosses works
 * from the pixels alone and touches no file.
 */
#include "tga_extras.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace tgahost {

namespace {

constexpr size_t kHeaderBytes = 18;
constexpr size_t kExtensionBytes = 495;
// 256 entries of four 16-bit values, 2048 bytes. keptExtras reads exactly this much and finishTga
// writes a table only when it has this size.
constexpr size_t kColorCorrectionBytes = 256 * 4 * 2;
constexpr size_t kColorMapBytes = 256 * 3;  // as fltSave writes it for 8-bit output
// Limit for each side of a stamp, applied separately: a source stamp of 80 by 60 is made again as
// 64 by 60. It also keeps both sides within the single bytes that stampBytes stores them in.
constexpr int32_t kMaxStamp = 64;

// Low byte first, as TGA stores its numbers: 0x1234 becomes 34 12. Bits above the lowest 16 are
// dropped, which put32 relies on.
void put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A string field of `size` bytes: the text, cut to leave its terminating zero, then zeros.
void putString(std::vector<uint8_t>* out, const std::string& text, size_t size) {
  // A 41-byte field holds at most 40 characters: a text of 50 is cut to 40 and one zero follows, a
  // text of 5 gets 36 zeros. The size must be at least 1, or the subtraction wraps around.
  const size_t kept = std::min(text.size(), size - 1);
  out->insert(out->end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
  out->insert(out->end(), size - kept, 0);
}

// Serialises the area field by field, because the file format has no padding between fields. The
// order and widths are those of the TGA 2.0 layout and must add up to the 495 bytes announced in
// the first field; the offsets must be final before this is called.
std::vector<uint8_t> extensionBytes(const TgaExtensionArea& x) {
  std::vector<uint8_t> out;
  out.reserve(kExtensionBytes);
  put16(&out, kExtensionBytes);
  putString(&out, x.author, 41);
  for (const std::string& line : x.comments)
    putString(&out, line, 81);
  for (uint16_t v : x.date)
    put16(&out, v);
  putString(&out, x.jobName, 41);
  for (uint16_t v : x.jobTime)
    put16(&out, v);
  putString(&out, x.software, 41);
  put16(&out, x.softwareVersion);
  out.push_back(static_cast<uint8_t>(x.softwareLetter));
  put32(&out, x.keyColor);
  put16(&out, x.pixelAspect[0]);
  put16(&out, x.pixelAspect[1]);
  put16(&out, x.gamma[0]);
  put16(&out, x.gamma[1]);
  put32(&out, x.colorCorrectionOffset);
  put32(&out, x.postageStampOffset);
  put32(&out, x.scanLineOffset);
  out.push_back(x.attributeType);
  return out;
}

// Reads the whole range or fails. pread may deliver less than asked, so the loop goes on from
// where it stopped; an interrupted call is repeated, and reaching the end of the file (0 bytes)
// counts as failure. The descriptor's own position is neither used nor moved.
bool readAt(int fd, uint64_t offset, size_t size, uint8_t* out) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeAt(int fd, uint64_t offset, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves bytes [from, end) of the file `by` bytes further, last block first, so that a block is
// never overwritten before it has moved.
bool shiftTail(int fd, uint64_t from, uint64_t end, uint64_t by) {
  // One block of 1 MiB bounds the memory used whatever the file's size. Each block is completely
  // read before it is written, so source and destination may overlap when the shift is smaller
  // than a block, as it is for an image ID.
  std::vector<uint8_t> block(size_t{1} << 20);
  uint64_t stop = end;
  while (stop > from) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(block.size(), stop - from));
    const uint64_t start = stop - size;
    if (!readAt(fd, start, size, block.data()) || !writeAt(fd, start + by, block.data(), size))
      return false;
    stop = start;
  }
  return true;
}

// Finds the entry with the smallest squared distance by trying all 256. The map stores blue,
// green, red, while the arguments come as red, green, blue. On a tie the lowest index wins,
// because only a strictly smaller distance replaces the best.
uint8_t nearestIndex(const uint8_t* colorMap, uint8_t r, uint8_t g, uint8_t b) {
  uint32_t best = UINT32_MAX;
  uint8_t index = 0;
  for (int i = 0; i < 256; ++i) {
    const int db = colorMap[3 * i] - b, dg = colorMap[3 * i + 1] - g, dr = colorMap[3 * i + 2] - r;
    const auto d = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
    if (d < best) {
      best = d;
      index = static_cast<uint8_t>(i);
    }
  }
  return index;
}

// The postage stamp: its size, then its rows in the file's order and layout.
std::vector<uint8_t> stampBytes(const Picture& picture,
                                int32_t depth,
                                int32_t width,
                                int32_t height,
                                const uint8_t* colorMap,
                                bool topFirst) {
  // The stamp is sampled from the picture being saved by picking single pixels, without averaging.
  // With a picture 100 rows high and a stamp of 64, stamp row 63 takes picture row 63 * 100 / 64 =
  // 98; a picture smaller than the stamp has pixels repeated.
  Picture stamp(width, height, picture.channels);
  const size_t c = static_cast<size_t>(picture.channels);
  for (int32_t y = 0; y < height; ++y) {
    const int32_t sy = static_cast<int32_t>(int64_t{y} * picture.height / height);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t sx = static_cast<int32_t>(int64_t{x} * picture.width / width);
      memcpy(stamp.row(y) + c * static_cast<size_t>(x),
             picture.row(sy) + c * static_cast<size_t>(sx), c);
    }
  }
  std::vector<uint8_t> out = {static_cast<uint8_t>(width), static_cast<uint8_t>(height)};
  const Layout layout = saveLayout(depth);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  for (int32_t i = 0; i < height; ++i) {
    // Without topFirst the bottom row goes out first, so the stamp runs the same way as the origin
    // the header declares.
    const int32_t y = topFirst ? i : height - 1 - i;
    // Indexed stamps share the file's own colour map, so each pixel is matched to an existing
    // entry and no second map is needed.
    if (layout == Layout::Indexed8) {
      const Picture rgb = withChannels(stamp, 3);
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = rgb.row(y) + 3 * static_cast<size_t>(x);
        row[static_cast<size_t>(x)] = nearestIndex(colorMap, p[0], p[1], p[2]);
      }
    } else {
      convertRow(stamp, y, layout, row.data());
    }
    out.insert(out.end(), row.begin(),
               row.begin() +
                   static_cast<std::ptrdiff_t>(static_cast<size_t>(width) * bytesPerPixel(layout)));
  }
  return out;
}

// Asks whether the caller's test holds for some alpha value; the threshold, if there is one, lies
// in that test. Alpha is the last channel of each pixel, hence the start at c - 1. A picture
// without alpha has nothing to lose.
bool anyAlphaBelow(const Picture& picture, bool (*lost)(uint8_t)) {
  if (!picture.hasAlpha()) return false;
  const size_t c = static_cast<size_t>(picture.channels);
  for (size_t i = c - 1; i < picture.pixels.size(); i += c)
    if (lost(picture.pixels[i])) return true;
  return false;
}

bool moreThan256Colours(const Picture& picture) {
  // One bit for each of the 2^24 possible colours, 2 MiB in all. Colour 65 is bit 1 of word 1 (65
  // >> 6 and 65 & 63). Alpha is left out, so pixels differing only in alpha count as one colour.
  std::vector<uint64_t> seen((size_t{1} << 24) / 64, 0);
  size_t colours = 0;
  const size_t c = static_cast<size_t>(picture.channels);
  const bool grey = c <= 2;
  for (size_t i = 0; i < picture.pixels.size(); i += c) {
    const uint8_t* p = picture.pixels.data() + i;
    // Grey is spread to three equal channels, so 0x7f counts as colour 0x7f7f7f.
    const uint32_t rgb = grey ? p[0] * 0x010101u : (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
    uint64_t& word = seen[rgb >> 6];
    const uint64_t bit = uint64_t{1} << (rgb & 63);
    if (word & bit) continue;
    word |= bit;
    // The 257th distinct colour settles the answer, and the rest of the picture is not scanned.
    if (++colours > 256) return true;
  }
  return false;
}

// A value survives when narrowing it to 5 bits and widening it again gives the same value back;
// one that does not is enough. Alpha is skipped here because savingLosses judges it separately.
bool anyColourBeyond5Bits(const Picture& picture) {
  const size_t c = static_cast<size_t>(picture.channels);
  const size_t colourChannels = picture.hasAlpha() ? c - 1 : c;
  for (size_t i = 0; i < picture.pixels.size(); i += c)
    for (size_t k = 0; k < colourChannels; ++k)
      if (widen5(narrow5(picture.pixels[i + k])) != picture.pixels[i + k]) return true;
  return false;
}

}  // namespace

TgaExtensionArea newExtensionArea(const std::string& software, const std::string& version) {
  TgaExtensionArea x;
  x.size = kExtensionBytes;
  x.software = software;
  unsigned major = 0, minor = 0;
  // The version is stored times 100: "2.5" gives 205 and "2.50" gives 250. The limits keep the
  // largest result at 59999, within 16 bits, and stop the minor part from running into the major.
  // A text that does not fit this leaves the field at its default.
  if (sscanf(version.c_str(), "%u.%u", &major, &minor) == 2 && major < 600 && minor < 100)
    x.softwareVersion = static_cast<uint16_t>(major * 100 + minor);
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local)) {
    // tm_mon counts from 0 and tm_year from 1900, while the area wants the month from 1 and the
    // full year.
    x.date[0] = static_cast<uint16_t>(local.tm_mon + 1);
    x.date[1] = static_cast<uint16_t>(local.tm_mday);
    x.date[2] = static_cast<uint16_t>(local.tm_year + 1900);
    x.date[3] = static_cast<uint16_t>(local.tm_hour);
    x.date[4] = static_cast<uint16_t>(local.tm_min);
    // tm_sec can be 60 in a leap second, which the field's range of 0 to 59 does not allow.
    x.date[5] = static_cast<uint16_t>(std::min(local.tm_sec, 59));
  }
  return x;
}

// Fills extras from facts already read, and opens the source again only for bulk data. A source
// with neither a valid extension area nor a valid developer area yields just its image ID and no
// footer. On false, extras may be partly filled and should not be used.
bool keptExtras(const std::string& path,
                const TgaFileFacts& facts,
                TgaExtras* extras,
                std::vector<std::string>* dropped,
                std::string* error) {
  extras->imageId = facts.imageId.substr(0, kMaxImageId);
  if (!facts.extensionValid && !facts.developerValid) return true;
  extras->footer = true;
  if (facts.extensionValid) {
    // The copy still holds the source's offsets; finishTga replaces them on its own copy before
    // writing.
    extras->extension = facts.extension;
    const TgaExtensionArea& x = facts.extension;
    // Only the stamp's size is taken over. Its pixels are made again from the picture being saved,
    // so they match its depth and content.
    if (x.postageStamp && x.postageStampWidth > 0 && x.postageStampHeight > 0) {
      extras->stampWidth = std::min<int32_t>(x.postageStampWidth, kMaxStamp);
      extras->stampHeight = std::min<int32_t>(x.postageStampHeight, kMaxStamp);
    }
    if (x.scanLineOffset != 0)
      dropped->push_back("the scan-line table is not kept (it indexes the source's pixel data)");
  }
  // The source is opened again only for the bytes the facts do not hold.
  const bool table =
      facts.extensionValid && facts.extension.colorCorrectionOffset != 0 &&
      facts.extension.colorCorrectionOffset + kColorCorrectionBytes <= facts.fileSize;
  if (!table && !(facts.developerValid && !facts.developerTags.empty())) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read the source again: " + std::string(strerror(errno));
    return false;
  }
  bool good = true;
  auto read = [&](uint64_t offset, size_t size, std::vector<uint8_t>* out) {
    out->resize(size);
    if (good && offset + size <= facts.fileSize && readAt(fd, offset, size, out->data()))
      return true;
    // A failure sticks: once the correction table could not be read, the first developer field
    // with bytes is refused too and ends the loop below.
    good = false;
    *error = "cannot read " + std::to_string(size) + " bytes at " + std::to_string(offset) +
             " of the source";
    return false;
  };
  if (table)
    read(facts.extension.colorCorrectionOffset, kColorCorrectionBytes, &extras->colorCorrection);
  if (facts.developerValid) {
    for (const TgaDeveloperTag& tag : facts.developerTags) {
      TgaDeveloperField field;
      field.tag = tag.tag;
      // An empty field needs no read and is still kept, so its tag survives.
      if (tag.size != 0 && !read(tag.offset, tag.size, &field.bytes)) break;
      extras->developer.push_back(std::move(field));
    }
  }
  close(fd);
  return good;
}

// False means the file can stay just as fltSave wrote it. An extension area or developer fields do
// not count without footer, since finishTga writes them only when footer is set. A 16-bit picture
// with alpha needs its header changed even when there are no extras.
bool needsFinishing(const Picture& picture, int32_t depth, const TgaExtras& extras) {
  return extras.footer || !extras.imageId.empty() || extras.topLeft ||
         (depth == 16 && picture.hasAlpha());
}

// Works directly on the file, so a failure can leave it half changed: call it on a file that can
// be thrown away, before it takes its final place. The picture must be the one that was saved, as
// the stamp and the alpha declaration are derived from it.
bool finishTga(const std::string& path,
               const Picture& picture,
               int32_t depth,
               const TgaExtras& extras,
               std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot complete the file: " + std::string(strerror(errno));
    return false;
  }
  struct stat status {};
  uint8_t header[kHeaderBytes];
  uint8_t colorMap[kColorMapBytes] = {};
  // The colour map is read now, while it still follows the header directly; inserting the ID moves
  // it.
  bool good = fstat(fd, &status) == 0 && readAt(fd, 0, kHeaderBytes, header) &&
              (depth != 8 || readAt(fd, kHeaderBytes, kColorMapBytes, colorMap));
  // Size before the ID goes in. It marks the end of the bytes to shift and, with the ID's length
  // added, the place where the appended areas start.
  const uint64_t written = static_cast<uint64_t>(status.st_size);
  const size_t idBytes = std::min(extras.imageId.size(), kMaxImageId);
  header[0] = static_cast<uint8_t>(idBytes);
  // fltSave declares no attribute bit at 16 bits; bit 15 carries the picture's alpha.
  if (depth == 16 && picture.hasAlpha()) header[17] = static_cast<uint8_t>((header[17] & 0xf0) | 1);
  // Bits 4 and 5 of the descriptor give the origin; setting only bit 5 means top left, so 0x08
  // becomes 0x28. No pixel row is moved here: the rows must already be stored top first.
  if (extras.topLeft) header[17] = static_cast<uint8_t>((header[17] & 0xcf) | 0x20);
  // The ID belongs between the header and the colour map or pixels, so everything from byte 18
  // moves first: with a 10-byte ID, byte 18 goes to 28. Writing the ID before the shift would
  // destroy data.
  if (good && idBytes != 0)
    good =
        shiftTail(fd, kHeaderBytes, written, idBytes) &&
        writeAt(fd, kHeaderBytes, reinterpret_cast<const uint8_t*>(extras.imageId.data()), idBytes);
  good = good && writeAt(fd, 0, header, kHeaderBytes);

  if (good && extras.footer) {
    // Developer fields, their directory, the stamp, the colour correction table, the extension
    // area and the footer, in that order after the pixel data.
    const uint64_t start = written + idBytes;
    // The areas are collected in memory, so each offset is start plus the length so far, taken
    // just before its bytes are added. With 1000 bytes written and a 10-byte ID, a first field of
    // 20 bytes lies at 1010 and the next at 1030.
    std::vector<uint8_t> tail;
    std::vector<uint32_t> fieldOffsets;
    for (const TgaDeveloperField& field : extras.developer) {
      fieldOffsets.push_back(static_cast<uint32_t>(start + tail.size()));
      tail.insert(tail.end(), field.bytes.begin(), field.bytes.end());
    }
    // Stays 0 when there are no fields, which tells a reader that there is no developer area.
    uint32_t developerOffset = 0;
    if (!extras.developer.empty()) {
      developerOffset = static_cast<uint32_t>(start + tail.size());
      // The directory is a count followed by 10 bytes for each field (tag, offset, size), so two
      // fields take 22 bytes.
      put16(&tail, static_cast<uint32_t>(extras.developer.size()));
      for (size_t i = 0; i < extras.developer.size(); ++i) {
        put16(&tail, extras.developer[i].tag);
        put32(&tail, fieldOffsets[i]);
        put32(&tail, static_cast<uint32_t>(extras.developer[i].bytes.size()));
      }
    }
    TgaExtensionArea x = extras.extension;
    // Zero marks a part as absent. The scan-line table stays absent because it would point into
    // the source's pixel data; the stamp and the correction table get offsets below if they are
    // written.
    x.scanLineOffset = 0;
    x.postageStampOffset = 0;
    if (extras.stampWidth > 0 && extras.stampHeight > 0) {
      x.postageStampOffset = static_cast<uint32_t>(start + tail.size());
      const std::vector<uint8_t> stamp = stampBytes(picture, depth, extras.stampWidth,
                                                    extras.stampHeight, colorMap, extras.topLeft);
      tail.insert(tail.end(), stamp.begin(), stamp.end());
    }
    x.colorCorrectionOffset = 0;
    if (extras.colorCorrection.size() == kColorCorrectionBytes) {
      x.colorCorrectionOffset = static_cast<uint32_t>(start + tail.size());
      tail.insert(tail.end(), extras.colorCorrection.begin(), extras.colorCorrection.end());
    }
    // What the fourth bytes (or bit 15) are in this file: alpha or nothing. A 32-bit file
    // declares 8 alpha bits and holds alpha in every pixel (255 for a picture without any), so
    // its type is 3 whatever the picture: type 0 would contradict the descriptor. Data to be
    // retained survives only a 32-bit file written from those bytes.
    if (!(depth == 32 && x.attributeType == 2))
      x.attributeType = depth == 32 || (depth == 16 && picture.hasAlpha()) ? 3 : 0;
    const uint32_t extensionOffset = static_cast<uint32_t>(start + tail.size());
    const std::vector<uint8_t> area = extensionBytes(x);
    tail.insert(tail.end(), area.begin(), area.end());
    // The footer is 26 bytes, two offsets and the 18-byte signature, and must be the very last
    // thing in the file, because readers look for it from the end.
    put32(&tail, extensionOffset);
    put32(&tail, developerOffset);
    static const char kSignature[] = "TRUEVISION-XFILE.";
    tail.insert(tail.end(), kSignature, kSignature + sizeof kSignature);  // with its zero
    // Every offset above lies before this end, so one test covers all the narrowing to 32 bits.
    // None of the tail has been written yet, but the ID and header already have.
    if (start + tail.size() > UINT32_MAX) {
      *error = "the file would be larger than TGA 2.0 offsets reach (4 GiB)";
      close(fd);
      return false;
    }
    good = writeAt(fd, start, tail.data(), tail.size());
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0) good = false;
  if (!good)
    *error = "cannot complete the file: " + std::string(errno ? strerror(errno) : "short write");
  return good;
}

// Lists in words what this picture would lose at this depth, judged by its actual pixels: an alpha
// channel that is 255 throughout is no loss at 8 or 24 bits. An empty list means nothing to
// report, as at depth 32.
std::vector<std::string> savingLosses(const Picture& picture, int32_t depth) {
  std::vector<std::string> losses;
  switch (depth) {
    case 8:
      if (anyAlphaBelow(picture, [](uint8_t a) { return a != 255; }))
        losses.push_back("alpha dropped: an 8-bit colour-mapped file holds colour only");
      // Exactly 256 colours still fit the map and are not reported.
      if (moreThan256Colours(picture)) losses.push_back("colours quantized to 256");
      break;
    case 16:
      if (anyColourBeyond5Bits(picture)) losses.push_back("8-bit channels reduced to 5 bits");
      if (anyAlphaBelow(picture, [](uint8_t a) { return a != 0 && a != 255; }))
        losses.push_back("alpha reduced to one bit (128 and up opaque)");
      break;
    case 24:
      if (anyAlphaBelow(picture, [](uint8_t a) { return a != 255; }))
        losses.push_back("alpha dropped: 24 bits hold colour only");
      break;
    default:
      break;
  }
  return losses;
}

}  // namespace tgahost
