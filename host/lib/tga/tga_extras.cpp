#include "tga_extras.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "safe_file.h"
#include "tga_meaning.h"

namespace tgahost {

namespace {

constexpr size_t kHeaderBytes = 18;
constexpr size_t kExtensionBytes = TGA_MEANING_EXTENSION_BYTES;
constexpr size_t kColorCorrectionBytes = 256 * 4 * 2;
constexpr size_t kColorMapBytes = 256 * 3;  // as fltSave writes it for 8-bit output
constexpr int32_t kMaxStamp = 64;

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
  const size_t kept = std::min(text.size(), size - 1);
  out->insert(out->end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
  out->insert(out->end(), size - kept, 0);
}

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

// Moves all of `size` bytes at `offset` with pread or pwrite (`transfer`), going on after
// interruptions and short transfers; false when the call fails or the file ends first.
template <typename Transfer, typename Byte>
bool transferAt(Transfer transfer, int fd, uint64_t offset, Byte* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = transfer(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readAt(int fd, uint64_t offset, size_t size, uint8_t* out) {
  return transferAt(pread, fd, offset, out, size);
}

bool writeAt(int fd, uint64_t offset, const uint8_t* data, size_t size) {
  return transferAt(pwrite, fd, offset, data, size);
}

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
    const int32_t y = topFirst ? i : height - 1 - i;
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

bool anyAlphaBelow(const Picture& picture, bool (*lost)(uint8_t)) {
  if (!picture.hasAlpha()) return false;
  const size_t c = static_cast<size_t>(picture.channels);
  for (size_t i = c - 1; i < picture.pixels.size(); i += c)
    if (lost(picture.pixels[i])) return true;
  return false;
}

bool moreThan256Colours(const Picture& picture) {
  std::vector<uint64_t> seen((size_t{1} << 24) / 64, 0);
  size_t colours = 0;
  const size_t c = static_cast<size_t>(picture.channels);
  const bool grey = c <= 2;
  for (size_t i = 0; i < picture.pixels.size(); i += c) {
    const uint8_t* p = picture.pixels.data() + i;
    const uint32_t rgb = grey ? p[0] * 0x010101u : (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
    uint64_t& word = seen[rgb >> 6];
    const uint64_t bit = uint64_t{1} << (rgb & 63);
    if (word & bit) continue;
    word |= bit;
    if (++colours > 256) return true;
  }
  return false;
}

bool anyColourBeyond5Bits(const Picture& picture) {
  const size_t c = static_cast<size_t>(picture.channels);
  const size_t colourChannels = picture.hasAlpha() ? c - 1 : c;
  for (size_t i = 0; i < picture.pixels.size(); i += c)
    for (size_t k = 0; k < colourChannels; ++k)
      if (widen5(narrow5(picture.pixels[i + k])) != picture.pixels[i + k]) return true;
  return false;
}

// One span of the source: a part the file is made of, or an area a conversion may keep.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;  // past the last byte; start == end: no bytes
  std::string name;
  bool candidate = false;  // an area to keep (else a part that is there whatever is kept)
  size_t index = 0;        // candidates: which one
  bool overlaps = false;
};

int64_t readSource(void* context, uint64_t offset, void* buffer, size_t size) {
  const int fd = *static_cast<int*>(context);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, static_cast<uint8_t*>(buffer) + done, size - done,
                            static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Marks every span that shares a byte with another: sorted by start, a span overlaps the one
// before it that reaches furthest when it starts before that one's end; a span that overlaps
// another that is not the furthest overlaps that furthest one too, so both are marked.
void markOverlaps(std::vector<Span*>* spans) {
  std::sort(spans->begin(), spans->end(),
            [](const Span* a, const Span* b) { return a->start < b->start; });
  Span* furthest = nullptr;
  for (Span* s : *spans) {
    if (furthest && s->start < furthest->end) {
      s->overlaps = true;
      furthest->overlaps = true;
    }
    if (!furthest || s->end > furthest->end) furthest = s;
  }
}

// "a, b and c", at most kNamed of them and how many more.
std::string listed(const std::vector<std::string>& names) {
  constexpr size_t kNamed = 8;
  std::string text;
  const size_t shown = std::min(names.size(), kNamed);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == shown && shown == names.size() ? " and " : ", ";
    text += names[i];
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

}  // namespace

TgaExtensionArea newExtensionArea(const std::string& software, const std::string& version) {
  TgaExtensionArea x;
  x.size = kExtensionBytes;
  x.software = software;
  unsigned major = 0, minor = 0;
  if (sscanf(version.c_str(), "%u.%u", &major, &minor) == 2 && major < 600 && minor < 100)
    x.softwareVersion = static_cast<uint16_t>(major * 100 + minor);
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local)) {
    x.date[0] = static_cast<uint16_t>(local.tm_mon + 1);
    x.date[1] = static_cast<uint16_t>(local.tm_mday);
    x.date[2] = static_cast<uint16_t>(local.tm_year + 1900);
    x.date[3] = static_cast<uint16_t>(local.tm_hour);
    x.date[4] = static_cast<uint16_t>(local.tm_min);
    x.date[5] = static_cast<uint16_t>(std::min(local.tm_sec, 59));
  }
  return x;
}

namespace {

// The source opened again, once, for the bytes its facts do not hold; closed when it goes.
class SourceAgain {
 public:
  explicit SourceAgain(const std::string& path) : path_(path) {}
  ~SourceAgain() {
    if (fd_ >= 0) close(fd_);
  }
  SourceAgain(const SourceAgain&) = delete;
  SourceAgain& operator=(const SourceAgain&) = delete;
  // The open source, or -1 with *error set.
  int fd(std::string* error) {
    if (fd_ >= 0) return fd_;
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) *error = "cannot read the source again: " + std::string(strerror(errno));
    return fd_;
  }

 private:
  const std::string& path_;
  int fd_ = -1;
};

// The source's developer tags: those its facts hold and, where the facts were read without a
// source (they hold the first tags only), the rest, read from it. False with *error when they
// cannot be read.
bool developerTags(const TgaFileFacts& facts,
                   SourceAgain* source,
                   std::vector<TgaDeveloperTag>* tags,
                   std::string* error) {
  const TgaMeaning& m = facts.meaning;
  if (!facts.meaning.developerValid) return true;
  *tags = facts.developerTags();
  if (tags->size() >= m.developerTagCount) return true;
  int fd = source->fd(error);
  if (fd < 0) return false;
  const uint32_t first = static_cast<uint32_t>(tags->size());
  std::vector<TgaDeveloperTag> more(m.developerTagCount - first);
  TgaMeaningSource from{&fd, readSource, facts.meaning.fileBytes};
  const uint32_t got = tgaMeaningReadDeveloperTags(&from, &m, first,
                                                   static_cast<uint32_t>(more.size()), more.data());
  if (got != more.size()) {
    *error = "cannot read the source's developer directory again";
    return false;
  }
  tags->insert(tags->end(), more.begin(), more.end());
  return true;
}

// Adds `span` to *spans as [start, start + size), unless that holds no byte.
void addSpan(std::vector<Span>* spans, uint64_t start, uint64_t size, Span span) {
  if (size == 0) return;
  span.start = start;
  span.end = start + size;
  spans->push_back(std::move(span));
}

// The parts of the file that are there whatever is kept: the header, the image ID, the colour
// map, the pixel data, the extension area, the developer directory and the footer.
std::vector<Span> fixedParts(const TgaFileFacts& facts) {
  const TgaMeaning& m = facts.meaning;
  const uint64_t fileSize = facts.meaning.fileBytes;
  std::vector<Span> spans;
  auto part = [&](uint64_t start, uint64_t size, const char* name) {
    Span span;
    span.name = name;
    addSpan(&spans, start, size, std::move(span));
  };
  part(0, kHeaderBytes, "the header");
  part(kHeaderBytes, m.header.idLength, "the image ID");
  if (m.colorMapPresent) part(m.colorMapOffset, m.colorMapBytes, "the colour map");
  const uint64_t pixelEnd = std::min<uint64_t>(
      fileSize, m.pixelDataOffset + std::max(m.pixelBytesNeeded, m.pixelBytesPresent));
  if (pixelEnd > m.pixelDataOffset)
    part(m.pixelDataOffset, pixelEnd - m.pixelDataOffset, "the pixel data");
  if (facts.meaning.extensionValid)
    part(facts.meaning.extensionOffset, kExtensionBytes, "the extension area");
  if (facts.meaning.developerValid)
    part(facts.meaning.developerOffset, 2 + uint64_t{10} * m.developerTagCount,
         "the developer directory");
  if (facts.meaning.footer && fileSize >= 26) part(fileSize - 26, 26, "the footer");
  return spans;
}

// The areas that may be kept, candidates 0 (the colour-correction table, with `table`), 1 (the
// postage stamp, with `stamp`) and 2 + i (developer tag i): one that reaches past the end of the
// file is named in *outside; the others are marked in *keep and added to *spans.
void addCandidates(const TgaFileFacts& facts,
                   const std::vector<TgaDeveloperTag>& tags,
                   bool table,
                   bool stamp,
                   std::vector<Span>* spans,
                   std::vector<bool>* keep,
                   std::vector<std::string>* outside) {
  const uint64_t fileSize = facts.meaning.fileBytes;
  const TgaMeaningExtension& x = facts.meaning.extension;
  auto candidate = [&](size_t index, uint64_t start, uint64_t size, const std::string& name) {
    if (start > fileSize || size > fileSize - start) {
      outside->push_back(name);
      return;
    }
    (*keep)[index] = true;
    Span span;
    span.name = name;
    span.candidate = true;
    span.index = index;
    addSpan(spans, start, size, std::move(span));
  };
  if (table)
    candidate(0, x.colorCorrectionOffset, kColorCorrectionBytes,
              "the colour-correction table at " + std::to_string(x.colorCorrectionOffset));
  if (stamp) {
    const uint64_t bytes = (uint64_t{facts.meaning.header.pixelDepth} + 7) / 8;
    candidate(1, x.postageStampOffset, 2 + bytes * x.postageStampWidth * x.postageStampHeight,
              "the postage stamp at " + std::to_string(x.postageStampOffset));
  }
  for (size_t i = 0; i < tags.size(); ++i)
    candidate(2 + i, tags[i].offset, tags[i].size,
              "developer tag " + std::to_string(tags[i].tag) + " at " +
                  std::to_string(tags[i].offset) + " (" + std::to_string(tags[i].size) + " bytes)");
}

// Drops from *keep the candidates (the spans from `parts` on) that share a byte with anything
// else, and says in *dropped what is not kept and why: those `outside` the file, then those that
// overlap, with what they overlap named once each (the parts, and one another).
void dropOverlapping(std::vector<Span>* spans,
                     size_t parts,
                     const std::vector<std::string>& outside,
                     std::vector<bool>* keep,
                     std::vector<std::string>* dropped) {
  std::vector<Span*> order;
  order.reserve(spans->size());
  for (Span& s : *spans)
    order.push_back(&s);
  markOverlaps(&order);
  std::vector<std::string> overlapping, what;
  bool eachOther = false;
  for (size_t i = parts; i < spans->size(); ++i) {
    const Span& s = (*spans)[i];
    if (!s.overlaps) continue;
    (*keep)[s.index] = false;
    overlapping.push_back(s.name);
    bool anyPart = false;
    for (size_t p = 0; p < parts; ++p) {
      const Span& part = (*spans)[p];
      if (s.start >= part.end || part.start >= s.end) continue;
      anyPart = true;
      if (std::find(what.begin(), what.end(), part.name) == what.end()) what.push_back(part.name);
    }
    if (!anyPart) eachOther = true;
  }
  if (eachOther) what.push_back("one another");
  if (!outside.empty())
    dropped->push_back("not kept, as " +
                       std::string(outside.size() == 1 ? "it reaches" : "they reach") +
                       " past the end of the file: " + listed(outside));
  if (!overlapping.empty())
    dropped->push_back("not kept, as " +
                       std::string(overlapping.size() == 1 ? "it overlaps " : "they overlap ") +
                       listed(what) + ": " + listed(overlapping));
}

// Reads the kept colour-correction table (with `table`) and developer fields into *extras.
bool readKeptAreas(const TgaFileFacts& facts,
                   const std::vector<TgaDeveloperTag>& tags,
                   const std::vector<bool>& keep,
                   bool table,
                   SourceAgain* source,
                   TgaExtras* extras,
                   std::string* error) {
  auto read = [&](uint64_t offset, size_t size, std::vector<uint8_t>* out) {
    const int fd = source->fd(error);
    if (fd < 0) return false;
    out->resize(size);
    if (readAt(fd, offset, size, out->data())) return true;
    *error = "cannot read " + std::to_string(size) + " bytes at " + std::to_string(offset) +
             " of the source";
    return false;
  };
  if (table && keep[0] &&
      !read(facts.meaning.extension.colorCorrectionOffset, kColorCorrectionBytes,
            &extras->colorCorrection))
    return false;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (!keep[2 + i]) continue;
    TgaDeveloperField field;
    field.tag = tags[i].tag;
    if (tags[i].size != 0 && !read(tags[i].offset, tags[i].size, &field.bytes)) return false;
    extras->developer.push_back(std::move(field));
  }
  return true;
}

}  // namespace

bool keptExtras(const std::string& path,
                const TgaFileFacts& facts,
                TgaExtras* extras,
                std::vector<std::string>* dropped,
                std::string* error) {
  extras->imageId = facts.imageId().substr(0, kMaxImageId);
  if (!facts.meaning.extensionValid && !facts.meaning.developerValid) return true;
  extras->footer = true;
  const TgaMeaning& m = facts.meaning;
  if (facts.meaning.extensionValid) {
    extras->extension = facts.extension();
    if (facts.meaning.extension.scanLineOffset != 0)
      dropped->push_back("the scan-line table is not kept (it indexes the source's pixel data)");
  }
  const bool table =
      facts.meaning.extensionValid && facts.meaning.extension.colorCorrectionOffset != 0;
  const TgaMeaningExtension& x = facts.meaning.extension;
  const bool stamp = facts.meaning.extensionValid && x.postageStamp && x.postageStampWidth > 0 &&
                     x.postageStampHeight > 0;
  if (!table && !stamp && !(facts.meaning.developerValid && m.developerTagCount > 0)) return true;

  SourceAgain source(path);
  std::vector<TgaDeveloperTag> tags;
  if (!developerTags(facts, &source, &tags, error)) return false;
  // Every area is judged against the file before anything is read or allocated for it: it must
  // lie inside the file and share no byte with the header, the image ID, the colour map, the
  // pixel data, the extension area, the developer directory, the footer or another area.
  std::vector<Span> spans = fixedParts(facts);
  const size_t parts = spans.size();
  std::vector<bool> keep(2 + tags.size(), false);
  std::vector<std::string> outside;
  addCandidates(facts, tags, table, stamp, &spans, &keep, &outside);
  dropOverlapping(&spans, parts, outside, &keep, dropped);
  if (stamp && keep[1]) {
    extras->stampWidth = std::min<int32_t>(x.postageStampWidth, kMaxStamp);
    extras->stampHeight = std::min<int32_t>(x.postageStampHeight, kMaxStamp);
  }
  return readKeptAreas(facts, tags, keep, table, &source, extras, error);
}

bool needsFinishing(const Picture& picture, int32_t depth, const TgaExtras& extras) {
  return extras.footer || !extras.imageId.empty() || extras.topLeft ||
         (depth == 16 && picture.hasAlpha());
}

namespace {

// The header as finished, and what follows the pixel data: developer fields, their directory,
// the stamp, the colour correction table, the extension area and the footer, in that order, for
// a file whose header, ID, colour map and pixel data take `start` bytes.
bool finishedParts(const Picture& picture,
                   int32_t depth,
                   const TgaExtras& extras,
                   uint64_t start,
                   const uint8_t* colorMap,
                   uint8_t* header,
                   std::vector<uint8_t>* tail,
                   std::string* error) {
  header[0] = static_cast<uint8_t>(std::min(extras.imageId.size(), kMaxImageId));
  // fltSave declares no attribute bit at 16 bits; bit 15 carries the picture's alpha.
  if (depth == 16 && picture.hasAlpha()) header[17] = static_cast<uint8_t>((header[17] & 0xf0) | 1);
  if (extras.topLeft) header[17] = static_cast<uint8_t>((header[17] & 0xcf) | 0x20);
  if (!extras.footer) return true;
  std::vector<uint32_t> fieldOffsets;
  for (const TgaDeveloperField& field : extras.developer) {
    fieldOffsets.push_back(static_cast<uint32_t>(start + tail->size()));
    tail->insert(tail->end(), field.bytes.begin(), field.bytes.end());
  }
  uint32_t developerOffset = 0;
  if (!extras.developer.empty()) {
    developerOffset = static_cast<uint32_t>(start + tail->size());
    put16(tail, static_cast<uint32_t>(extras.developer.size()));
    for (size_t i = 0; i < extras.developer.size(); ++i) {
      put16(tail, extras.developer[i].tag);
      put32(tail, fieldOffsets[i]);
      put32(tail, static_cast<uint32_t>(extras.developer[i].bytes.size()));
    }
  }
  TgaExtensionArea x = extras.extension;
  x.scanLineOffset = 0;
  x.postageStampOffset = 0;
  if (extras.stampWidth > 0 && extras.stampHeight > 0) {
    x.postageStampOffset = static_cast<uint32_t>(start + tail->size());
    const std::vector<uint8_t> stamp =
        stampBytes(picture, depth, extras.stampWidth, extras.stampHeight, colorMap, extras.topLeft);
    tail->insert(tail->end(), stamp.begin(), stamp.end());
  }
  x.colorCorrectionOffset = 0;
  if (extras.colorCorrection.size() == kColorCorrectionBytes) {
    x.colorCorrectionOffset = static_cast<uint32_t>(start + tail->size());
    tail->insert(tail->end(), extras.colorCorrection.begin(), extras.colorCorrection.end());
  }
  // What the fourth bytes (or bit 15) are in this file: alpha or nothing. A 32-bit file
  // declares 8 alpha bits and holds alpha in every pixel (255 for a picture without any), so
  // its type is 3 whatever the picture: type 0 would contradict the descriptor. Data to be
  // retained survives only a 32-bit file written from those bytes.
  if (!(depth == 32 && x.attributeType == 2))
    x.attributeType = depth == 32 || (depth == 16 && picture.hasAlpha()) ? 3 : 0;
  const uint32_t extensionOffset = static_cast<uint32_t>(start + tail->size());
  const std::vector<uint8_t> area = extensionBytes(x);
  tail->insert(tail->end(), area.begin(), area.end());
  put32(tail, extensionOffset);
  put32(tail, developerOffset);
  static const char kSignature[] = TGA_MEANING_FOOTER_SIGNATURE;
  tail->insert(tail->end(), kSignature, kSignature + sizeof kSignature);  // with its zero
  if (start + tail->size() > UINT32_MAX) {
    *error = "the file would be larger than TGA 2.0 offsets reach (4 GiB)";
    return false;
  }
  return true;
}

// Copies bytes [from, end) of `in` to `out` at its position.
bool copyRange(int in, uint64_t from, uint64_t end, int out) {
#if defined(__linux__)
  // The kernel moves the bytes itself, in a few calls whatever the size.
  off_t at = static_cast<off_t>(from);
  while (static_cast<uint64_t>(at) < end) {
    const ssize_t n = sendfile(
        out, in, &at,
        static_cast<size_t>(std::min<uint64_t>(end - static_cast<uint64_t>(at), 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && static_cast<uint64_t>(at) == from) break;
    if (n <= 0) return false;
  }
  if (static_cast<uint64_t>(at) >= end) return true;
#endif
  std::vector<uint8_t> block(size_t{1} << 20);
  for (uint64_t next = from; next < end;) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(block.size(), end - next));
    if (!readAt(in, next, size, block.data()) ||
        !writeAll(out, reinterpret_cast<const char*>(block.data()), size))
      return false;
    next += size;
  }
  return true;
}

bool readHead(int fd, int32_t depth, uint8_t* header, uint8_t* colorMap, uint64_t* size) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !readAt(fd, 0, kHeaderBytes, header) ||
      (depth == 8 && !readAt(fd, kHeaderBytes, kColorMapBytes, colorMap)))
    return false;
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

std::string completeFailure() {
  return "cannot complete the file: " + std::string(errno ? strerror(errno) : "short write");
}

}  // namespace

bool finishTga(const std::string& path,
               const Picture& picture,
               int32_t depth,
               const TgaExtras& extras,
               std::string* error) {
  if (!extras.imageId.empty()) {
    *error = "cannot complete the file in place: an image ID goes before the pixel data";
    return false;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot complete the file: " + std::string(strerror(errno));
    return false;
  }
  uint8_t header[kHeaderBytes];
  uint8_t colorMap[kColorMapBytes] = {};
  uint64_t written = 0;
  std::vector<uint8_t> tail;
  errno = 0;
  bool good = readHead(fd, depth, header, colorMap, &written);
  if (good && !finishedParts(picture, depth, extras, written, colorMap, header, &tail, error)) {
    close(fd);
    return false;
  }
  good = good && writeAt(fd, 0, header, kHeaderBytes) &&
         writeAt(fd, written, tail.data(), tail.size());
  if (close(fd) != 0) good = false;
  if (!good) *error = completeFailure();
  return good;
}

bool finishTgaInto(int from,
                   int to,
                   const Picture& picture,
                   int32_t depth,
                   const TgaExtras& extras,
                   std::string* error) {
  uint8_t header[kHeaderBytes];
  uint8_t colorMap[kColorMapBytes] = {};
  uint64_t written = 0;
  errno = 0;
  if (!readHead(from, depth, header, colorMap, &written)) {
    *error = completeFailure();
    return false;
  }
  const size_t idBytes = std::min(extras.imageId.size(), kMaxImageId);
  std::vector<uint8_t> tail;
  if (!finishedParts(picture, depth, extras, written + idBytes, colorMap, header, &tail, error))
    return false;
  std::vector<uint8_t> head(header, header + kHeaderBytes);
  head.insert(head.end(), extras.imageId.begin(),
              extras.imageId.begin() + static_cast<std::ptrdiff_t>(idBytes));
  const bool good = writeAll(to, reinterpret_cast<const char*>(head.data()), head.size()) &&
                    copyRange(from, kHeaderBytes, written, to) &&
                    writeAll(to, reinterpret_cast<const char*>(tail.data()), tail.size());
  if (!good) *error = completeFailure();
  return good;
}

std::vector<std::string> savingLosses(const Picture& picture, int32_t depth) {
  std::vector<std::string> losses;
  switch (depth) {
    case 8:
      if (anyAlphaBelow(picture, [](uint8_t a) { return a != 255; }))
        losses.push_back("alpha dropped: an 8-bit colour-mapped file holds colour only");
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
