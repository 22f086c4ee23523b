// tgahost info: what the filter reports about each file, and everything the file holds besides
// its rows (header, image ID, pixel data extent, TGA 2.0 footer, extension area and developer
// directory), as text or as one JSON object a line.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "compat.h"
#include "input_file.h"
#include "json_text.h"
#include "metadata.h"
#include "tga_facts.h"
#include "tga_files.h"
#include "tool.h"

namespace tgahost {

namespace {

// Prints, for each path, what the filter's probe returned and what was read from the file itself.
// runInfo drives the work: it opens and probes each input into a TgaInfo, reports failures on
// stderr, then passes the result to printJson or printText. The JSON side renders inner objects
// first and inserts them as finished text into outer ones, while the text side prints as it goes.
// Both sides share the small formatters for dates, job times and versions. Probe success and
// readable facts are independent conditions, so the printers take them separately and a refused
// file can still be described.
const char* attributeTypeName(uint8_t type) {
  return tgaMeaningAttributeTypeName(type);
}

// For unsigned values only: a signed -1 would be widened to 18446744073709551615. Signed record
// fields therefore go through std::to_string directly, and largestIndex is tested for a negative
// value first.
std::string number(uint64_t v) {
  return std::to_string(v);
}

using Lines = std::vector<std::string>;

// printf's text as a string, for the short pieces of a line (at most 255 bytes).
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[256];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

// "2 (uncompressed true-colour)": a code and what it means.
std::string named(uint64_t code, const std::string& name) {
  return number(code) + " (" + name + ")";
}

// "at 1234", or "none" for an offset of 0.
std::string at(uint32_t offset) {
  return offset ? "at " + number(offset) : std::string("none");
}

std::string hexBytes(const std::string& bytes) {
  std::string out;
  char two[3];
  // Read as unsigned char so that bytes from 0x80 up are not sign-extended: 0xe9 gives "e9", where
  // a negative char would format as "ffffffe9" and be cut to "ff".
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// "1990-03-24 10:00:00", or "" when the area gives no date (all fields 0).
std::string dateTime(const uint16_t* d) {
  if (!(d[0] | d[1] | d[2] | d[3] | d[4] | d[5])) return "";
  return format("%04u-%02u-%02u %02u:%02u:%02u", d[2], d[0], d[1], d[3], d[4], d[5]);
}

std::string jobTime(const uint16_t* t) {
  return format("%u:%02u:%02u", t[0], t[1], t[2]);
}

// What a file that is no TGA file is, by its first bytes ("a PNG file", "empty"); "" when it may
// be a TGA file. Every signature named here has a second byte other than 0 and 1, which no TGA
// file has (its colour-map type), so no TGA file is taken for one of them.
std::string otherFormat(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return "";
  unsigned char b[12] = {};
  const size_t n = fread(b, 1, sizeof b, file);
  fclose(file);
  if (n == 0) return "empty (0 bytes)";
  auto starts = [&](const char* magic, size_t length, size_t at = 0) {
    return n >= at + length && memcmp(b + at, magic, length) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "a PNG file (tgahost encode reads it)";
  if (starts("BM", 2)) return "a BMP file";
  if (starts("\xff\xd8\xff", 3)) return "a JPEG file";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "a GIF file";
  static const char kTiffLittle[] = {'I', 'I', '*', 0}, kTiffBig[] = {'M', 'M', 0, '*'};
  if (starts(kTiffLittle, 4) || starts(kTiffBig, 4)) return "a TIFF file";
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "a WebP file";
  if (starts("DDS ", 4)) return "a DDS file";
  if (starts("8BPS", 4)) return "a PSD file";
  if (starts("qoif", 4)) return "a QOI file";
  if (starts("\x76\x2f\x31\x01", 4)) return "an OpenEXR file";
  return "";
}

// ---- the fields both outputs show ----

// The probe's own codes once each: their JSON key and value, and their text line.
struct RecordField {
  const char* key;
  const char* label;
  std::string (*json)(const TgaInfo& info);
  std::string (*text)(const TgaInfo& info);
};

const RecordField kRecordFields[] = {
    {"format", "format", [](const TgaInfo& i) { return std::to_string(i.record.format); },
     [](const TgaInfo& i) {
       return std::to_string(i.record.format) +
              (i.runLength() ? " (TGA, run-length)" : " (TGA, uncompressed)");
     }},
    {"width", "width", [](const TgaInfo& i) { return number(i.record.width); },
     [](const TgaInfo& i) { return number(i.record.width); }},
    {"height", "height", [](const TgaInfo& i) { return number(i.record.height); },
     [](const TgaInfo& i) { return number(i.record.height); }},
    {"bitsPerPixel", "bits per pixel",
     [](const TgaInfo& i) { return std::to_string(i.record.bitsPerPixel); },
     [](const TgaInfo& i) { return std::to_string(i.record.bitsPerPixel); }},
    {"sizeInMemory", "size in memory", [](const TgaInfo& i) { return number(i.sizeInMemory()); },
     [](const TgaInfo& i) { return number(i.sizeInMemory()) + " bytes"; }},
    {"viewPerspective", "row order",
     [](const TgaInfo& i) { return std::to_string(i.record.viewPerspective); },
     [](const TgaInfo& i) {
       return std::to_string(i.record.viewPerspective) + (i.record.viewPerspective == VIEW_TOP_FIRST
                                                              ? " (top row first)"
                                                              : " (bottom row first)");
     }},
    {"colorOrder", "colour order",
     [](const TgaInfo& i) { return std::to_string(i.record.colorOrder); },
     [](const TgaInfo& i) {
       return std::to_string(i.record.colorOrder) +
              (i.record.colorOrder == 0 ? " (palette)" : " (direct colour)");
     }},
    {"compression", "compression", [](const TgaInfo& i) { return jsonString(i.compression()); },
     [](const TgaInfo& i) { return i.runLength() ? i.compression() : std::string("none"); }},
    {"flags", "flags", [](const TgaInfo& i) { return number(i.record.flags); },
     [](const TgaInfo& i) {
       return format("0x%x", i.record.flags) +
              ((i.record.flags & INFO_FLAG_16_BIT) ? " (16-bit)" : "");
     }},
};

// Where a field's JSON member goes: the "tga" object itself, or one of the objects in it (each
// the fields of one part in a row, written where the first of them stands).
enum class Part { kFile, kHeader, kColorMap, kPixelData, kExtension };

struct PartInfo {
  const char* key;
  // Whether the file has the part: JSON null and no text lines when not.
  bool (*present)(const TgaFileFacts& f);
};

const PartInfo kParts[] = {
    {nullptr, [](const TgaFileFacts&) { return true; }},
    {"header", [](const TgaFileFacts&) { return true; }},
    {"colorMap", [](const TgaFileFacts&) { return true; }},
    {"pixelData", [](const TgaFileFacts&) { return true; }},
    {"extension", [](const TgaFileFacts& f) { return f.meaning.extensionValid != 0; }},
};

const PartInfo& partOf(Part part) {
  return kParts[static_cast<int>(part)];
}

// The text lines in the order the text shows them. A line is shown by one field (the extension
// area's lines by one field each, in the table's order), and may show others with it.
enum class Line {
  kNone,
  kImageType,
  kOrigin,
  kColorMap,
  kScreenOrigin,
  kImageId,
  kPixelData,
  kPackets,
  kLastPacket,
  kColorIndices,
  kTrailingBytes,
  kFileSize,
  kFooter,
  kExtension,
  kDeveloperTags,
  kProblems,
  kEnd
};

// Each field of the file once, in JSON's order: its JSON key and value, and the text line it
// shows with its label and values (one line each; none: no line). One table for both outputs,
// so that a field cannot be added to one of them only.
struct FactField {
  Part part;
  const char* key;
  std::string (*json)(const TgaFileFacts& f);
  Line line = Line::kNone;
  const char* label = nullptr;
  void (*text)(const TgaFileFacts& f, Lines* values) = nullptr;
};

// "2.00", "1.30a", or "" when the version is 0 and no letter is given.
std::string softwareVersion(const TgaMeaningExtension& x) {
  if (x.softwareVersion == 0 && x.softwareLetter == ' ') return "";
  std::string out = format("%u.%02u", x.softwareVersion / 100u, x.softwareVersion % 100u);
  if (x.softwareLetter != ' ') out += x.softwareLetter;
  return out;
}

// What the text shows of a string field: its bytes made printable, or "none" when it is empty.
std::string orNone(const char* text) {
  return *text ? printableText(text) : "none";
}

const TgaMeaningHeader& headerOf(const TgaFileFacts& f) {
  return f.meaning.header;
}

const TgaMeaningExtension& extensionOf(const TgaFileFacts& f) {
  return f.meaning.extension;
}

// JSON values that are one number of the reading, of its header or of its extension area.
template <auto field>
std::string meaningNumber(const TgaFileFacts& f) {
  return number(f.meaning.*field);
}
template <auto field>
std::string headerNumber(const TgaFileFacts& f) {
  return number(headerOf(f).*field);
}
template <auto field>
std::string extensionNumber(const TgaFileFacts& f) {
  return number(extensionOf(f).*field);
}

const FactField kFactFields[] = {
    {Part::kFile, "fileBytes", meaningNumber<&TgaMeaning::fileBytes>, Line::kFileSize, "file size",
     [](const TgaFileFacts& f, Lines* v) { v->push_back(number(f.meaning.fileBytes) + " bytes"); }},
    // The header, field by field.
    {Part::kHeader, "idLength", headerNumber<&TgaMeaningHeader::idLength>},
    {Part::kHeader, "colorMapType", headerNumber<&TgaMeaningHeader::colorMapType>, Line::kColorMap,
     "colour map",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaningHeader& h = headerOf(f);
       const TgaMeaning& m = f.meaning;
       v->push_back(format("type %u, first index %u, %u entries of %u bits", h.colorMapType,
                           h.colorMapFirst, h.colorMapLength, h.colorMapEntrySize) +
                    (m.colorMapPresent ? format(": %llu bytes at %llu",
                                                static_cast<unsigned long long>(m.colorMapBytes),
                                                static_cast<unsigned long long>(m.colorMapOffset))
                                       : ", none in the file"));
     }},
    {Part::kHeader, "imageType", headerNumber<&TgaMeaningHeader::imageType>, Line::kImageType,
     "image type",
     [](const TgaFileFacts& f, Lines* v) {
       v->push_back(named(headerOf(f).imageType, imageTypeName(headerOf(f).imageType)));
     }},
    {Part::kHeader, "imageTypeName",
     [](const TgaFileFacts& f) { return jsonString(imageTypeName(headerOf(f).imageType)); }},
    {Part::kHeader, "colorMapFirst", headerNumber<&TgaMeaningHeader::colorMapFirst>},
    {Part::kHeader, "colorMapLength", headerNumber<&TgaMeaningHeader::colorMapLength>},
    {Part::kHeader, "colorMapEntrySize", headerNumber<&TgaMeaningHeader::colorMapEntrySize>},
    {Part::kHeader, "xOrigin", headerNumber<&TgaMeaningHeader::xOrigin>, Line::kScreenOrigin,
     "screen origin",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaningHeader& h = headerOf(f);
       if (h.xOrigin || h.yOrigin) v->push_back(number(h.xOrigin) + ", " + number(h.yOrigin));
     }},
    {Part::kHeader, "yOrigin", headerNumber<&TgaMeaningHeader::yOrigin>},
    {Part::kHeader, "width", headerNumber<&TgaMeaningHeader::width>},
    {Part::kHeader, "height", headerNumber<&TgaMeaningHeader::height>},
    {Part::kHeader, "pixelDepth", headerNumber<&TgaMeaningHeader::pixelDepth>},
    {Part::kHeader, "descriptor", headerNumber<&TgaMeaningHeader::descriptor>, Line::kOrigin,
     "origin",
     [](const TgaFileFacts& f, Lines* v) {
       const uint8_t d = headerOf(f).descriptor;
       v->push_back(format("%s (descriptor 0x%02x, %u alpha/attribute bits)", originName(d), d,
                           f.meaning.alphaBits));
     }},
    {Part::kHeader, "alphaBits", meaningNumber<&TgaMeaning::alphaBits>},
    {Part::kHeader, "origin",
     [](const TgaFileFacts& f) { return jsonString(originName(headerOf(f).descriptor)); }},
    // The image ID.
    {Part::kFile, "imageId", [](const TgaFileFacts& f) { return jsonString(f.imageId()); },
     Line::kImageId, "image ID",
     [](const TgaFileFacts& f, Lines* v) {
       const std::string id = f.imageId();
       v->push_back(number(headerOf(f).idLength) + " bytes" +
                    (id.empty() ? "" : " \"" + printableText(id) + "\""));
     }},
    {Part::kFile, "imageIdHex",
     [](const TgaFileFacts& f) { return jsonString(hexBytes(f.imageId())); }},
    // The colour map (its header fields are shown on the header's line).
    {Part::kColorMap, "present",
     [](const TgaFileFacts& f) { return flag(f.meaning.colorMapPresent); }},
    {Part::kColorMap, "offset", meaningNumber<&TgaMeaning::colorMapOffset>},
    {Part::kColorMap, "bytes", meaningNumber<&TgaMeaning::colorMapBytes>},
    // The pixel data.
    {Part::kPixelData, "offset", meaningNumber<&TgaMeaning::pixelDataOffset>, Line::kPixelData,
     "pixel data",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaning& m = f.meaning;
       std::string line = number(m.pixelBytesPresent) + " bytes";
       // Uncompressed data declares its size; run-length data's is known only once it is all
       // there.
       if (f.truncated() && !m.runLength) line += " of " + number(m.pixelBytesNeeded) + " declared";
       line += " at " + number(m.pixelDataOffset);
       if (f.truncated())
         line += ", truncated: " + number(m.pixelsPresent) + " pixels of " +
                 number(uint64_t{m.header.width} * m.header.height) + " present";
       else
         line += ", complete";
       v->push_back(line);
     }},
    {Part::kPixelData, "bytesNeeded",
     [](const TgaFileFacts& f) {
       return f.truncated() && f.meaning.runLength ? "null" : number(f.meaning.pixelBytesNeeded);
     }},
    {Part::kPixelData, "bytesPresent", meaningNumber<&TgaMeaning::pixelBytesPresent>},
    {Part::kPixelData, "pixelsPresent", meaningNumber<&TgaMeaning::pixelsPresent>},
    {Part::kPixelData, "truncated", [](const TgaFileFacts& f) { return flag(f.truncated()); }},
    {Part::kPixelData, "trailingBytes", meaningNumber<&TgaMeaning::trailingBytes>,
     Line::kTrailingBytes, "trailing bytes",
     [](const TgaFileFacts& f, Lines* v) {
       if (f.meaning.trailingBytes)
         v->push_back(number(f.meaning.trailingBytes) + " after the pixel data");
     }},
    {Part::kPixelData, "rowsComplete", meaningNumber<&TgaMeaning::rowsComplete>},
    {Part::kPixelData, "runPacketsCrossingRows", meaningNumber<&TgaMeaning::runPacketsCrossingRows>,
     Line::kPackets, "packets",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaning& m = f.meaning;
       if (m.runPacketsCrossingRows || m.rawPacketsCrossingRows)
         v->push_back(number(m.runPacketsCrossingRows) + " run and " +
                      number(m.rawPacketsCrossingRows) + " raw packets continue into the next row");
     }},
    {Part::kPixelData, "rawPacketsCrossingRows",
     meaningNumber<&TgaMeaning::rawPacketsCrossingRows>},
    {Part::kPixelData, "pixelsPastPicture", meaningNumber<&TgaMeaning::pixelsPastPicture>,
     Line::kLastPacket, "last packet",
     [](const TgaFileFacts& f, Lines* v) {
       if (f.meaning.pixelsPastPicture)
         v->push_back("runs " + number(f.meaning.pixelsPastPicture) + " pixels past the picture");
     }},
    {Part::kPixelData, "largestIndex",
     [](const TgaFileFacts& f) {
       const int32_t largest = f.meaning.largestIndex;
       return largest < 0 ? "null" : number(static_cast<uint64_t>(largest));
     }},
    {Part::kPixelData, "pixelsBeyondMap", meaningNumber<&TgaMeaning::pixelsBeyondMap>,
     Line::kColorIndices, "colour indices",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaning& m = f.meaning;
       if (m.pixelsBeyondMap)
         v->push_back(number(m.pixelsBeyondMap) +
                      " pixels use an index the colour map does not give (largest " +
                      std::to_string(m.largestIndex) + ")");
     }},
    // The TGA 2.0 footer and the areas it points to.
    {Part::kFile, "footer", [](const TgaFileFacts& f) { return flag(f.meaning.footer); },
     Line::kFooter, "TGA 2.0 footer",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaning& m = f.meaning;
       v->push_back(m.footer ? "extension area " + at(m.extensionOffset) +
                                   ", developer directory " + at(m.developerOffset)
                             : "none");
     }},
    {Part::kExtension, "offset", meaningNumber<&TgaMeaning::extensionOffset>},
    {Part::kExtension, "size", extensionNumber<&TgaMeaningExtension::size>},
    {Part::kExtension, "author",
     [](const TgaFileFacts& f) { return jsonString(extensionOf(f).author); }, Line::kExtension,
     "author",
     [](const TgaFileFacts& f, Lines* v) { v->push_back(printableText(extensionOf(f).author)); }},
    {Part::kExtension, "comments",
     [](const TgaFileFacts& f) {
       JsonArray comments;
       for (const char* line : extensionOf(f).comments)
         comments.str(line);
       return comments.text();
     },
     Line::kExtension, "comment",
     [](const TgaFileFacts& f, Lines* v) {
       for (const char* line : extensionOf(f).comments)
         if (*line) v->push_back(printableText(line));
     }},
    {Part::kExtension, "dateTime",
     [](const TgaFileFacts& f) {
       const std::string date = dateTime(extensionOf(f).date);
       return date.empty() ? "null" : jsonString(date);
     },
     Line::kExtension, "date and time",
     [](const TgaFileFacts& f, Lines* v) {
       const std::string date = dateTime(extensionOf(f).date);
       v->push_back(date.empty() ? "none" : date);
     }},
    {Part::kExtension, "jobName",
     [](const TgaFileFacts& f) { return jsonString(extensionOf(f).jobName); }, Line::kExtension,
     "job",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaningExtension& x = extensionOf(f);
       v->push_back(orNone(x.jobName) + ", " + jobTime(x.jobTime));
     }},
    {Part::kExtension, "jobTime",
     [](const TgaFileFacts& f) { return jsonString(jobTime(extensionOf(f).jobTime)); }},
    {Part::kExtension, "software",
     [](const TgaFileFacts& f) { return jsonString(extensionOf(f).software); }, Line::kExtension,
     "software",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaningExtension& x = extensionOf(f);
       v->push_back(orNone(x.software) + " " + softwareVersion(x));
     }},
    {Part::kExtension, "softwareVersion",
     [](const TgaFileFacts& f) { return jsonString(softwareVersion(extensionOf(f))); }},
    {Part::kExtension, "keyColor", extensionNumber<&TgaMeaningExtension::keyColor>,
     Line::kExtension, "key colour",
     [](const TgaFileFacts& f, Lines* v) {
       v->push_back(format("0x%08x", extensionOf(f).keyColor));
     }},
    {Part::kExtension, "pixelAspectRatio",
     [](const TgaFileFacts& f) {
       const uint16_t* a = extensionOf(f).pixelAspect;
       return a[0] == 0 || a[1] == 0 ? "null" : JsonArray().num(a[0]).num(a[1]).text();
     },
     Line::kExtension, "pixel aspect",
     [](const TgaFileFacts& f, Lines* v) {
       const uint16_t* a = extensionOf(f).pixelAspect;
       if (a[0] && a[1]) v->push_back(number(a[0]) + ":" + number(a[1]));
     }},
    {Part::kExtension, "gamma",
     [](const TgaFileFacts& f) {
       const uint16_t* g = extensionOf(f).gamma;
       return g[1] == 0 ? "null" : JsonArray().num(g[0]).num(g[1]).text();
     },
     Line::kExtension, "gamma",
     [](const TgaFileFacts& f, Lines* v) {
       const uint16_t* g = extensionOf(f).gamma;
       if (g[1]) v->push_back(number(g[0]) + "/" + number(g[1]));
     }},
    {Part::kExtension, "attributeType", extensionNumber<&TgaMeaningExtension::attributeType>,
     Line::kExtension, "attribute type",
     [](const TgaFileFacts& f, Lines* v) {
       v->push_back(
           named(extensionOf(f).attributeType, attributeTypeName(extensionOf(f).attributeType)));
     }},
    {Part::kExtension, "attributeTypeName",
     [](const TgaFileFacts& f) {
       return jsonString(attributeTypeName(extensionOf(f).attributeType));
     }},
    {Part::kExtension, "postageStamp",
     [](const TgaFileFacts& f) {
       const TgaMeaningExtension& x = extensionOf(f);
       return x.postageStamp ? JsonObject()
                                   .num("offset", x.postageStampOffset)
                                   .num("width", x.postageStampWidth)
                                   .num("height", x.postageStampHeight)
                                   .text()
                             : "null";
     },
     Line::kExtension, "postage stamp",
     [](const TgaFileFacts& f, Lines* v) {
       const TgaMeaningExtension& x = extensionOf(f);
       if (x.postageStamp)
         v->push_back(number(x.postageStampWidth) + " x " + number(x.postageStampHeight));
     }},
    {Part::kExtension, "scanLineTable",
     [](const TgaFileFacts& f) { return flag(extensionOf(f).scanLineOffset != 0); },
     Line::kExtension, "scan-line table",
     [](const TgaFileFacts& f, Lines* v) {
       v->push_back(extensionOf(f).scanLineOffset ? "present" : "none");
     }},
    {Part::kExtension, "colorCorrectionTable",
     [](const TgaFileFacts& f) { return flag(extensionOf(f).colorCorrectionOffset != 0); },
     Line::kExtension, "colour correction table",
     [](const TgaFileFacts& f, Lines* v) {
       v->push_back(extensionOf(f).colorCorrectionOffset ? "present" : "none");
     }},
    {Part::kFile, "developerTags",
     [](const TgaFileFacts& f) {
       if (!f.meaning.developerValid) return std::string("null");
       JsonArray list;
       for (const TgaDeveloperTag& t : f.developerTags())
         list.raw(
             JsonObject().num("tag", t.tag).num("offset", t.offset).num("size", t.size).text());
       return list.text();
     },
     Line::kDeveloperTags, "developer tag",
     [](const TgaFileFacts& f, Lines* v) {
       if (f.meaning.developerValid)
         for (const TgaDeveloperTag& t : f.developerTags())
           v->push_back(format("%u: %u bytes at %u", t.tag, t.size, t.offset));
     }},
    {Part::kFile, "problems",
     [](const TgaFileFacts& f) {
       JsonArray problems;
       for (const std::string& problem : f.problems())
         problems.str(problem);
       return problems.text();
     },
     Line::kProblems, "problem", [](const TgaFileFacts& f, Lines* v) { *v = f.problems(); }},
};

// ---- JSON ----

// The fields in their order; those of one part in a row make one object, or null where the
// file has no such part.
std::string jsonFacts(const TgaFileFacts& f) {
  JsonObject out;
  const size_t count = sizeof kFactFields / sizeof kFactFields[0];
  for (size_t i = 0; i < count;) {
    const Part part = kFactFields[i].part;
    if (part == Part::kFile) {
      out.raw(kFactFields[i].key, kFactFields[i].json(f));
      ++i;
      continue;
    }
    JsonObject members;
    for (; i < count && kFactFields[i].part == part; ++i)
      members.raw(kFactFields[i].key, kFactFields[i].json(f));
    out.raw(partOf(part).key, partOf(part).present(f) ? members.text() : "null");
  }
  return out.text();
}

void printJson(const std::string& path,
               const TgaInfo& info,
               bool probed,
               const std::string& error,
               const TgaFileFacts* facts) {
  JsonObject out;
  out.str("file", path).raw("result", info.probed ? std::to_string(info.result) : "null");
  if (!probed) out.str("error", error);
  for (const RecordField& field : kRecordFields)
    out.raw(field.key, probed ? field.json(info) : "null");
  out.raw("tga", facts ? jsonFacts(*facts) : "null");
  if (info.factsRead)
    out.str("verdict", verdictName(info.facts.meaning.verdict))
        .str("verdictReason", verdictReason(info.facts.meaning));
  else
    out.raw("verdict", "null").raw("verdictReason", "null");
  JsonArray warnings;
  for (const std::string& warning : loadWarnings(info))
    warnings.str(warning);
  out.raw("warnings", warnings.text());
  // What decode writes into the PNG of the file's metadata.
  std::vector<std::string> unheld;
  out.raw("png", facts ? pngMetadataJson(tgaMetadata(*facts, &unheld)) : "null");
  printf("%s\n", out.text().c_str());
}

// ---- text ----

// The fields' text lines, in the order of the lines.
void printFacts(const TgaFileFacts& f) {
  for (int line = static_cast<int>(Line::kNone) + 1; line < static_cast<int>(Line::kEnd); ++line)
    for (const FactField& field : kFactFields) {
      if (static_cast<int>(field.line) != line || !partOf(field.part).present(f)) continue;
      Lines values;
      field.text(f, &values);
      for (const std::string& value : values)
        printf("  %-15s %s\n", field.label, value.c_str());
    }
}

// What the picture's alpha is, and why when the file has bytes for it that are not alpha.
std::string alphaText(const TgaFileFacts& f) {
  const TgaMeaning& m = f.meaning;
  const bool bit15 = m.layout == TGA_MEANING_LAYOUT_BGR555;
  const bool mapped = m.layout == TGA_MEANING_LAYOUT_INDEXED8;
  if (m.alpha != TGA_MEANING_ALPHA_NONE) {
    std::string bits = bit15 ? "1 bit (bit 15)" : mapped ? "8 bits, in the colour map" : "8 bits";
    return bits + (m.alpha == TGA_MEANING_ALPHA_PREMULTIPLIED ? ", premultiplied" : ", straight");
  }
  if (m.zeroAlphaIgnored)
    return "none: the fourth bytes are 0 in every pixel and no attribute type says they are "
           "alpha (--keep-zero-alpha keeps them)";
  const bool bytesForAlpha = m.layout == TGA_MEANING_LAYOUT_BGRA32 ||
                             (bit15 && m.header.pixelDepth == 16) ||
                             (mapped && (m.header.colorMapEntrySize + 7) / 8 == 4);
  if (bytesForAlpha && m.alphaUse == TGA_MEANING_ALPHA_USE_IGNORE)
    return "none: attribute type " + std::to_string(f.meaning.extension.attributeType) + " (" +
           attributeTypeName(f.meaning.extension.attributeType) + ")";
  if (bit15 && m.header.pixelDepth == 16)
    return m.alphaBits == 0 ? "none: no attribute bit declared" : "none: no pixel sets bit 15";
  return "none";
}

// The lines a user reads first: what the picture is, and whether tgahost reads it.
void printSummary(const TgaInfo& info, const TgaFileFacts& f) {
  const TgaMeaningHeader& h = f.meaning.header;
  printf("  type            %s (image type %u)\n", imageTypeName(h.imageType).c_str(), h.imageType);
  printf("  size            %u x %u pixels\n", h.width, h.height);
  printf("  depth           %u bits per pixel", h.pixelDepth);
  if (isColorMapped(h) && f.meaning.colorMapPresent)
    printf(", %u colour-map entries of %u bits", h.colorMapLength, h.colorMapEntrySize);
  printf("\n  origin          %s\n", originName(h.descriptor));
  if (f.meaning.layout != TGA_MEANING_LAYOUT_NONE)
    printf("  alpha           %s\n", alphaText(f).c_str());
  printf("  verdict         %s\n", verdictText(f.meaning).c_str());
  for (const std::string& warning : loadWarnings(info))
    printf("  warning         %s\n", warning.c_str());
}

void printText(const std::string& path,
               const TgaInfo& info,
               bool probed,
               const TgaFileFacts* facts) {
  printf("%s\n", path.c_str());
  if (facts) printSummary(info, *facts);
  // The probe's own codes, then the file field by field.
  if (probed)
    for (const RecordField& field : kRecordFields)
      printf("  %-15s %s\n", field.label, field.text(info).c_str());
  if (facts) printFacts(*facts);
}

}  // namespace

int runInfo(const Plugin& plugin, const Arguments& args) {
  const bool json = args.options.json;
  int status = kExitOk;
  bool first = true;
  for (const std::string& path : args.positional) {
    TgaInfo info;
    std::string error;
    InputFile input;
    const bool opened = input.open(path, kStreamInputByteLimit, &error);
    // A file of another format is named as such, not parsed as a TGA header of nonsense.
    const std::string other = opened ? otherFormat(input.path()) : "";
    if (!other.empty()) {
      error = other + ", not a TGA file";
      reportError("info", path, error);
      status = kExitFailed;
      if (json) printJson(path, info, false, error, nullptr);
      continue;
    }
    const bool probed = opened && probeTga(plugin, input.path(), &info, &error);
    if (!probed) {
      reportError("info", path, error);
      status = kExitFailed;
    }
    // What the file holds is shown for a file the filter refuses too, when it can be read: the
    // probe read it through its own handle.
    const bool haveFacts =
        info.factsRead && info.meaning().refusal != TGA_MEANING_REFUSAL_SHORT_HEADER;
    const TgaFileFacts& facts = info.facts;
    // A file that decode and check refuse is refused here too, with the same reason.
    if (probed && info.factsRead && facts.meaning.verdict == TGA_MEANING_REFUSED) {
      error = verdictReason(facts.meaning);
      reportError("info", path, "refused: " + error);
      status = kExitFailed;
    }
    if (json) {
      printJson(path, info, probed, error, haveFacts ? &facts : nullptr);
      continue;
    }
    if (!probed && !haveFacts) continue;
    if (!first) printf("\n");
    first = false;
    printText(path, info, probed, haveFacts ? &facts : nullptr);
    if (haveFacts) printExplanation(facts, args.options.explain);
  }
  fflush(stdout);
  return status;
}

}  // namespace tgahost
