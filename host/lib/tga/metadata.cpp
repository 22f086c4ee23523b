#include "metadata.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>

#include "json_text.h"

namespace tgahost {

namespace {

bool anyDate(const uint16_t date[6]) {
  return std::any_of(date, date + 6, [](uint16_t v) { return v != 0; });
}

}  // namespace

bool parseDateChoice(const std::string& text, DateChoice* choice, std::string* error) {
  if (text == "none") {
    *choice = DateChoice::None;
  } else if (text == "keep") {
    *choice = DateChoice::Keep;
  } else if (text == "now") {
    *choice = DateChoice::Now;
  } else {
    *error = "--date takes none, keep or now, not '" + text + "'";
    return false;
  }
  return true;
}

bool sourceDateEpoch(int64_t* seconds, bool* set, std::string* error) {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  *set = text != nullptr && *text != 0;
  if (!*set) return false;
  // 9999-12-31 23:59:59 UTC: the last second a four-digit year field holds.
  constexpr int64_t kLast = 253402300799;
  int64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p)) || value > kLast) {
      *error = std::string("SOURCE_DATE_EPOCH must be whole seconds since 1970 (at most ") +
               std::to_string(kLast) + "), not '" + text + "'";
      return false;
    }
    value = value * 10 + (*p - '0');
  }
  if (value > kLast) {
    *error = std::string("SOURCE_DATE_EPOCH is past the year 9999: '") + text + "'";
    return false;
  }
  *seconds = value;
  return true;
}

void utcDate(int64_t seconds, uint16_t date[6]) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  const bool good = gmtime_r(&t, &utc) != nullptr;
  if (!good) {
    std::fill(date, date + 6, uint16_t{0});
    return;
  }
  date[0] = static_cast<uint16_t>(utc.tm_mon + 1);
  date[1] = static_cast<uint16_t>(utc.tm_mday);
  date[2] = static_cast<uint16_t>(utc.tm_year + 1900);
  date[3] = static_cast<uint16_t>(utc.tm_hour);
  date[4] = static_cast<uint16_t>(utc.tm_min);
  date[5] = static_cast<uint16_t>(std::min(utc.tm_sec, 59));  // a leap second is not a field value
}

void chooseDate(DateChoice choice,
                const uint16_t source[6],
                bool epochSet,
                int64_t epoch,
                uint16_t out[6]) {
  const bool fromSource =
      choice == DateChoice::Keep || (choice == DateChoice::Default && !epochSet && anyDate(source));
  if (choice == DateChoice::None || (choice == DateChoice::Keep && !anyDate(source))) {
    std::fill(out, out + 6, uint16_t{0});
  } else if (fromSource) {
    std::copy(source, source + 6, out);
  } else {
    utcDate(epochSet ? epoch : static_cast<int64_t>(time(nullptr)), out);
  }
}

}  // namespace tgahost

// ---- metadata across formats ----

namespace tgahost {

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void putBe32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<uint8_t>(v >> shift));
}

// The text of a zlib stream, at most 1 MiB (a text chunk is no place for more).
bool inflateText(const uint8_t* data, size_t size, std::string* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK && out->size() < (1u << 20)) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out->append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

// Latin-1 (tEXt, zTXt) as UTF-8, as the other keys' text is.
std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool printableAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
}

// "2026-05-06 07:08:09" (or with T, and an ignored zone after it) into the six fields.
bool parseDate(const std::string& text, uint16_t date[6]) {
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  char sep = ' ';
  const int n = sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u", &y, &mo, &d, &sep, &h, &mi, &s);
  if (n < 3 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  date[0] = static_cast<uint16_t>(mo);
  date[1] = static_cast<uint16_t>(d);
  date[2] = static_cast<uint16_t>(y);
  date[3] = static_cast<uint16_t>(h);
  date[4] = static_cast<uint16_t>(mi);
  date[5] = static_cast<uint16_t>(std::min(s, 59u));
  return true;
}

std::string dateText(const uint16_t d[6]) {
  char text[48];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d[2], d[0], d[1], d[3], d[4], d[5]);
  return text;
}

// The text keys a field of its own holds, in the order they are written.
struct TextField {
  const char* key;
  std::string PictureMetadata::*field;
};
const TextField kTextFields[] = {{"Author", &PictureMetadata::author},
                                 {"Comment", &PictureMetadata::comment},
                                 {"Software", &PictureMetadata::software},
                                 {"Job", &PictureMetadata::job},
                                 {"Image ID", &PictureMetadata::imageId}};

std::string* textField(PictureMetadata* m, const std::string& key) {
  for (const TextField& t : kTextFields)
    if (key == t.key) return &(m->*t.field);
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> textEntries(const PictureMetadata& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TextField& t : kTextFields)
    if (!(m.*t.field).empty()) out.emplace_back(t.key, m.*t.field);
  if (m.hasDate) out.emplace_back("Creation Time", dateText(m.date));
  return out;
}

// A pixel aspect ratio in two 16-bit numbers: reduced, then scaled down if need be.
void fitAspect(uint32_t w, uint32_t h, uint16_t out[2]) {
  const uint32_t g = std::gcd(w, h);
  const uint32_t a = w / g, b = h / g;  // exact: g divides both
  const double scale = std::max(a, b) > 65535 ? 65535.0 / std::max(a, b) : 1.0;
  out[0] = static_cast<uint16_t>(std::max(1.0, std::round(a * scale)));
  out[1] = static_cast<uint16_t>(std::max(1.0, std::round(b * scale)));
}

// Copies at most `limit` bytes of `value` into `field`, saying what was cut.
void fitText(const std::string& value,
             size_t limit,
             const char* what,
             std::string* field,
             std::vector<std::string>* reduced) {
  *field = value.substr(0, limit);
  if (value.size() > limit)
    reduced->push_back(std::string(what) + " cut to " + std::to_string(limit) + " bytes (of " +
                       std::to_string(value.size()) + "): the TGA field holds no more");
}

}  // namespace

bool PictureMetadata::empty() const {
  return gamma == 0 && aspect[0] == 0 && !hasKey && !hasDate && author.empty() && comment.empty() &&
         software.empty() && job.empty() && imageId.empty();
}

namespace {

// The key and the text, as UTF-8, of a tEXt, zTXt or iTXt chunk's data; false when the chunk
// holds no key. A text that does not inflate is empty.
bool chunkText(const std::string& type,
               const uint8_t* d,
               uint32_t length,
               std::string* key,
               std::string* text) {
  const uint8_t* end = d + length;
  const uint8_t* zero = std::find(d, end, uint8_t{0});
  if (zero == end) return false;
  key->assign(reinterpret_cast<const char*>(d), zero - d);
  const uint8_t* p = zero + 1;
  if (type == "tEXt") {
    *text = latin1ToUtf8(std::string(reinterpret_cast<const char*>(p), end - p));
  } else if (type == "zTXt") {
    std::string raw;
    if (p < end && inflateText(p + 1, end - p - 1, &raw)) *text = latin1ToUtf8(raw);
  } else {
    if (end - p < 2) return false;
    const bool compressed = p[0] != 0;
    p += 2;
    for (int skip = 0; skip < 2 && p < end; ++skip)  // language tag, translated key
      p = std::find(p, end, uint8_t{0}) + (p < end ? 1 : 0);
    if (p > end) return false;
    if (compressed)
      inflateText(p, end - p, text);
    else
      text->assign(reinterpret_cast<const char*>(p), end - p);
  }
  return true;
}

// A text where the metadata keeps it: the date, the comment, a field of its own; else said
// in *unheld.
void keepText(const std::string& key,
              const std::string& text,
              PictureMetadata* m,
              std::vector<std::string>* unheld) {
  if (key == "Creation Time") {
    if (!m->hasDate && parseDate(text, m->date)) m->hasDate = true;
  } else if (key == "Description" && m->comment.empty()) {
    m->comment = text;
  } else if (std::string* field = textField(m, key)) {
    *field = text;
  } else {
    unheld->push_back("the PNG's " + key + " text is not kept: a TGA file has no field for it");
  }
}

// The chunks a TGA file has no place for, and what is said of each.
const std::pair<const char*, const char*> kUnheldChunks[] = {
    {"iCCP", "the PNG's ICC profile is not kept: a TGA file cannot hold one"},
    {"cHRM", "the PNG's chromaticities (cHRM) are not kept: a TGA file cannot hold them"},
    {"eXIf", "the PNG's Exif data is not kept: a TGA file cannot hold it"},
};

// What the chunks say of gamma: sRGB's, or else gAMA's.
struct GammaChunks {
  bool srgb = false;
  double gamma = 0;
};

// One chunk's data into the metadata; a chunk of a size it cannot have is passed over.
void readChunk(const std::string& type,
               const uint8_t* d,
               uint32_t length,
               PictureMetadata* m,
               GammaChunks* g,
               std::vector<std::string>* unheld) {
  if (type == "gAMA" && length == 4 && be32(d) != 0) {
    g->gamma = 100000.0 / be32(d);
  } else if (type == "sRGB") {
    g->srgb = true;
  } else if (type == "pHYs" && length == 9 && be32(d) && be32(d + 4)) {
    // A pixel is 1/x wide and 1/y high: its aspect is y to x.
    m->aspect[0] = be32(d + 4);
    m->aspect[1] = be32(d);
  } else if (type == "bKGD" && (length == 6 || length == 2)) {
    m->hasKey = true;
    for (int i = 0; i < 3; ++i)
      m->key[i] = length == 6 ? d[2 * i + 1] : d[1];  // the low byte of 8-bit samples
  } else if (type == "tIME" && length == 7) {
    const uint16_t date[6] = {d[2], d[3], static_cast<uint16_t>(d[0] << 8 | d[1]),
                              d[4], d[5], static_cast<uint16_t>(std::min<int>(d[6], 59))};
    std::copy(date, date + 6, m->date);
    m->hasDate = true;
  } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
    std::string key, text;
    if (chunkText(type, d, length, &key, &text)) keepText(key, text, m, unheld);
  } else {
    for (const auto& [unheldType, note] : kUnheldChunks)
      if (type == unheldType) unheld->push_back(note);
  }
}

}  // namespace

bool readPngMetadata(const std::string& path,
                     PictureMetadata* m,
                     std::vector<std::string>* unheld,
                     std::string* error) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 8) {
    *error = "not a PNG file";
    return false;
  }
  GammaChunks gamma;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = be32(&file[at]);
    if (length > file.size() - at - 12) break;
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const uint8_t* d = &file[at + 8];
    at += 12 + length;
    if (type == "IEND") break;
    readChunk(type, d, length, m, &gamma, unheld);
  }
  m->gamma = gamma.srgb ? 2.2 : gamma.gamma;
  return true;
}

namespace {

// "name, h:mm:ss", as tgaMetadata writes a job: the time goes to the job time, the name to the
// job name.
void jobToTga(const std::string& job, TgaExtensionArea* x, std::vector<std::string>* reduced) {
  std::string name = job;
  unsigned h = 0, mi = 0, sec = 0;
  char rest = 0;
  const size_t comma = name.rfind(", ");
  if (comma != std::string::npos &&
      sscanf(name.c_str() + comma + 2, "%u:%2u:%2u%c", &h, &mi, &sec, &rest) == 3 && h <= 65535 &&
      mi < 60 && sec < 60) {
    x->jobTime[0] = static_cast<uint16_t>(h);
    x->jobTime[1] = static_cast<uint16_t>(mi);
    x->jobTime[2] = static_cast<uint16_t>(sec);
    name.resize(comma);
  }
  fitText(name, 40, "the job", &x->jobName, reduced);
}

// The comment's lines into the area's four lines of 80 bytes, saying when it is cut.
void commentToTga(const std::string& comment,
                  TgaExtensionArea* x,
                  std::vector<std::string>* reduced) {
  x->comments = {};
  size_t line = 0, start = 0;
  bool cut = false;
  while (start <= comment.size()) {
    size_t end = comment.find('\n', start);
    if (end == std::string::npos) end = comment.size();
    const std::string text = comment.substr(start, end - start);
    if (line < 4) {
      x->comments[line] = text.substr(0, 80);
      cut = cut || text.size() > 80;
    } else if (!text.empty()) {
      cut = true;
    }
    ++line;
    start = end + 1;
  }
  if (cut)
    reduced->push_back(
        "the comment cut to 4 lines of 80 bytes: the TGA comment field holds no more");
}

// The area's comment lines as one text, up to its last line that holds anything.
std::string commentOf(const TgaExtensionArea& x) {
  std::string comment;
  size_t lines = 0;
  for (size_t i = 0; i < 4; ++i)
    if (!x.comments[i].empty()) lines = i + 1;
  for (size_t i = 0; i < lines; ++i)
    comment += (i ? "\n" : "") + x.comments[i];
  return comment;
}

// The software's name, with its version (" 1.02", and the letter) when the area gives one.
std::string softwareOf(const TgaExtensionArea& x) {
  std::string software = x.software;
  if (software.empty() || x.softwareVersion == 0) return software;
  char version[32];
  snprintf(version, sizeof version, " %u.%02u", x.softwareVersion / 100, x.softwareVersion % 100);
  software += version;
  if (x.softwareLetter != ' ' && x.softwareLetter != 0) software += x.softwareLetter;
  return software;
}

// The job as "name, h:mm:ss" (either alone when the other is not there).
std::string jobOf(const TgaExtensionArea& x) {
  const bool jobTime = x.jobTime[0] || x.jobTime[1] || x.jobTime[2];
  if (!jobTime) return x.jobName;
  char time[48];
  snprintf(time, sizeof time, "%u:%02u:%02u", x.jobTime[0], x.jobTime[1], x.jobTime[2]);
  return x.jobName.empty() ? std::string(time) : x.jobName + ", " + time;
}

}  // namespace

void metadataToTga(const PictureMetadata& m,
                   TgaExtensionArea* x,
                   std::string* imageId,
                   std::vector<std::string>* reduced) {
  if (m.gamma > 0) {
    // One decimal place, as the extension area's gamma is meant: 2.2 is 22/10.
    const double tenths = std::round(m.gamma * 10);
    if (tenths >= 1 && tenths <= 65535) {
      x->gamma[0] = static_cast<uint16_t>(tenths);
      x->gamma[1] = 10;
    }
  }
  if (m.aspect[0] && m.aspect[1]) fitAspect(m.aspect[0], m.aspect[1], x->pixelAspect);
  if (m.hasKey)
    x->keyColor = 0xff000000u | uint32_t{m.key[0]} << 16 | uint32_t{m.key[1]} << 8 | m.key[2];
  if (m.hasDate) std::copy(m.date, m.date + 6, x->date);
  if (!m.author.empty()) fitText(m.author, 40, "the author", &x->author, reduced);
  if (!m.software.empty()) {
    fitText(m.software, 40, "the software", &x->software, reduced);
    x->softwareVersion = 0;
    x->softwareLetter = ' ';
  }
  if (!m.job.empty()) jobToTga(m.job, x, reduced);
  if (!m.comment.empty()) commentToTga(m.comment, x, reduced);
  if (!m.imageId.empty()) fitText(m.imageId, 255, "the image ID", imageId, reduced);
}

PictureMetadata tgaMetadata(const TgaFileFacts& f, std::vector<std::string>* unheld) {
  PictureMetadata m;
  const std::string imageId = f.imageId();
  m.imageId = printableAscii(imageId) ? imageId : "";
  if (!imageId.empty() && m.imageId.empty())
    unheld->push_back("the image ID is not kept: its bytes are not text");
  const size_t tags = f.meaning.developerValid ? f.developerTags().size() : 0;
  if (tags > 0)
    unheld->push_back(std::to_string(tags) + " developer field" + (tags == 1 ? " is" : "s are") +
                      " not kept: a PNG file has no place for them");
  if (!f.meaning.extensionValid) return m;
  const TgaExtensionArea x = f.extension();
  if (x.gamma[1] != 0 && x.gamma[0] != 0) m.gamma = static_cast<double>(x.gamma[0]) / x.gamma[1];
  if (x.pixelAspect[0] && x.pixelAspect[1]) {
    m.aspect[0] = x.pixelAspect[0];
    m.aspect[1] = x.pixelAspect[1];
  }
  if (x.keyColor != 0) {
    m.hasKey = true;
    m.key[0] = static_cast<uint8_t>(x.keyColor >> 16);
    m.key[1] = static_cast<uint8_t>(x.keyColor >> 8);
    m.key[2] = static_cast<uint8_t>(x.keyColor);
  }
  const uint16_t* d = x.date;
  if (d[0] >= 1 && d[0] <= 12 && d[1] >= 1 && d[1] <= 31 && d[2] != 0) {
    m.hasDate = true;
    std::copy(d, d + 6, m.date);
  }
  m.author = x.author;
  m.comment = commentOf(x);
  m.software = softwareOf(x);
  m.job = jobOf(x);
  if (x.colorCorrectionOffset != 0)
    unheld->push_back("the colour correction table is not kept: a PNG file has no place for it");
  // Strings as the area stores them may hold any bytes; PNG's tEXt wants Latin-1 text.
  for (std::string* text : {&m.author, &m.comment, &m.software, &m.job})
    if (!printableAscii(*text)) {
      unheld->push_back("a text field with bytes that are not text is not kept");
      text->clear();
    }
  return m;
}

std::vector<PngChunk> pngMetadataChunks(const PictureMetadata& m, int32_t channels) {
  std::vector<PngChunk> chunks;
  auto chunk = [&](const char* type, Bytes data) {
    PngChunk c;
    memcpy(c.type, type, 4);
    c.data = std::move(data);
    chunks.push_back(std::move(c));
  };
  if (m.gamma > 0) {
    Bytes d;
    putBe32(&d, static_cast<uint32_t>(std::lround(100000.0 / m.gamma)));
    chunk("gAMA", d);
  }
  if (m.aspect[0] && m.aspect[1]) {
    Bytes d;
    putBe32(&d, m.aspect[1]);  // pixels per unit across: the inverse of a pixel's width
    putBe32(&d, m.aspect[0]);
    d.push_back(0);  // the unit is unknown: the ratio alone
    chunk("pHYs", d);
  }
  if (m.hasKey) {
    // A grey picture's background is one grey sample, a colour one's three.
    if (channels <= 2)
      chunk("bKGD", {0, m.key[1]});
    else
      chunk("bKGD", {0, m.key[0], 0, m.key[1], 0, m.key[2]});
  }
  if (m.hasDate) {
    const uint16_t* x = m.date;
    chunk("tIME",
          {static_cast<uint8_t>(x[2] >> 8), static_cast<uint8_t>(x[2]), static_cast<uint8_t>(x[0]),
           static_cast<uint8_t>(x[1]), static_cast<uint8_t>(x[3]), static_cast<uint8_t>(x[4]),
           static_cast<uint8_t>(x[5])});
  }
  for (const auto& [key, value] : textEntries(m)) {
    Bytes d(key.begin(), key.end());
    d.push_back(0);
    d.insert(d.end(), value.begin(), value.end());
    chunk("tEXt", d);
  }
  return chunks;
}

std::string pngMetadataJson(const PictureMetadata& m) {
  JsonObject out;
  if (m.gamma > 0) out.num("gAMA", static_cast<uint64_t>(std::lround(100000.0 / m.gamma)));
  if (m.aspect[0] && m.aspect[1])
    out.raw("pHYs", JsonArray().num(m.aspect[1]).num(m.aspect[0]).num(0).text());
  if (m.hasKey) out.raw("bKGD", JsonArray().num(m.key[0]).num(m.key[1]).num(m.key[2]).text());
  if (m.hasDate) out.str("tIME", dateText(m.date));
  JsonObject text;
  for (const auto& [key, value] : textEntries(m))
    text.str(key, value);
  out.raw("tEXt", text.text());
  return out.text();
}

}  // namespace tgahost
