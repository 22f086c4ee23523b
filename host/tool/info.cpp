// tgahost info: what the filter reports about each file, and everything the file holds besides
// its rows (header, image ID, pixel data extent, TGA 2.0 footer, extension area and developer
// directory), as text or as one JSON object a line.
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

const char* attributeTypeName(uint8_t type) {
  return tgaMeaningAttributeTypeName(type);
}

std::string number(uint64_t v) {
  return std::to_string(v);
}

std::string hexBytes(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// "1990-03-24 10:00:00", or "" when the area gives no date (all fields 0).
std::string dateTime(const uint16_t* d) {
  if (!(d[0] | d[1] | d[2] | d[3] | d[4] | d[5])) return "";
  char text[48];
  snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d[2], d[0], d[1], d[3], d[4], d[5]);
  return text;
}

std::string jobTime(const uint16_t* t) {
  char text[32];
  snprintf(text, sizeof text, "%u:%02u:%02u", t[0], t[1], t[2]);
  return text;
}

// "2.00", "1.30a", or "" when the version is 0 and no letter is given.
std::string softwareVersion(const TgaExtensionArea& x) {
  if (x.softwareVersion == 0 && x.softwareLetter == ' ') return "";
  char text[16];
  snprintf(text, sizeof text, "%u.%02u", x.softwareVersion / 100u, x.softwareVersion % 100u);
  std::string out = text;
  if (x.softwareLetter != ' ') out += x.softwareLetter;
  return out;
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

// Each field of the extension area once: its JSON members, and its text line under `label`
// (none when `label` is null; no line for a field `text` gives no value). One table for both
// outputs, so a field cannot be added to one of them only.
struct ExtensionField {
  const char* label;
  void (*json)(JsonObject& out, const TgaFileFacts& f);
  void (*text)(const TgaExtensionArea& x, std::vector<std::string>* values);
};

const ExtensionField kExtensionFields[] = {
    {nullptr, [](JsonObject& out, const TgaFileFacts& f) { out.num("offset", f.extensionOffset); },
     nullptr},
    {nullptr, [](JsonObject& out, const TgaFileFacts& f) { out.num("size", f.extension.size); },
     nullptr},
    {"author",
     [](JsonObject& out, const TgaFileFacts& f) { out.str("author", f.extension.author); },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       v->push_back(printableText(x.author));
     }},
    {"comment",
     [](JsonObject& out, const TgaFileFacts& f) {
       JsonArray comments;
       for (const std::string& line : f.extension.comments)
         comments.str(line);
       out.raw("comments", comments.text());
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       for (const std::string& line : x.comments)
         if (!line.empty()) v->push_back(printableText(line));
     }},
    {"date and time",
     [](JsonObject& out, const TgaFileFacts& f) {
       const std::string date = dateTime(f.extension.date);
       out.raw("dateTime", date.empty() ? "null" : jsonString(date));
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       const std::string date = dateTime(x.date);
       v->push_back(date.empty() ? "none" : date);
     }},
    {"job",
     [](JsonObject& out, const TgaFileFacts& f) {
       out.str("jobName", f.extension.jobName).str("jobTime", jobTime(f.extension.jobTime));
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       v->push_back((x.jobName.empty() ? "none" : printableText(x.jobName)) + ", " +
                    jobTime(x.jobTime));
     }},
    {"software",
     [](JsonObject& out, const TgaFileFacts& f) {
       out.str("software", f.extension.software)
           .str("softwareVersion", softwareVersion(f.extension));
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       v->push_back((x.software.empty() ? "none" : printableText(x.software)) + " " +
                    softwareVersion(x));
     }},
    {"key colour",
     [](JsonObject& out, const TgaFileFacts& f) { out.num("keyColor", f.extension.keyColor); },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       char text[16];
       snprintf(text, sizeof text, "0x%08x", x.keyColor);
       v->push_back(text);
     }},
    {"pixel aspect",
     [](JsonObject& out, const TgaFileFacts& f) {
       const uint16_t* a = f.extension.pixelAspect;
       out.raw("pixelAspectRatio",
               a[0] == 0 || a[1] == 0 ? "null" : JsonArray().num(a[0]).num(a[1]).text());
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       if (x.pixelAspect[0] && x.pixelAspect[1])
         v->push_back(number(x.pixelAspect[0]) + ":" + number(x.pixelAspect[1]));
     }},
    {"gamma",
     [](JsonObject& out, const TgaFileFacts& f) {
       const uint16_t* g = f.extension.gamma;
       out.raw("gamma", g[1] == 0 ? "null" : JsonArray().num(g[0]).num(g[1]).text());
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       if (x.gamma[1]) v->push_back(number(x.gamma[0]) + "/" + number(x.gamma[1]));
     }},
    {"attribute type",
     [](JsonObject& out, const TgaFileFacts& f) {
       out.num("attributeType", f.extension.attributeType)
           .str("attributeTypeName", attributeTypeName(f.extension.attributeType));
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       v->push_back(number(x.attributeType) + " (" + attributeTypeName(x.attributeType) + ")");
     }},
    {"postage stamp",
     [](JsonObject& out, const TgaFileFacts& f) {
       const TgaExtensionArea& x = f.extension;
       out.raw("postageStamp", x.postageStamp ? JsonObject()
                                                    .num("offset", x.postageStampOffset)
                                                    .num("width", x.postageStampWidth)
                                                    .num("height", x.postageStampHeight)
                                                    .text()
                                              : "null");
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       if (x.postageStamp)
         v->push_back(number(x.postageStampWidth) + " x " + number(x.postageStampHeight));
     }},
    {"scan-line table",
     [](JsonObject& out, const TgaFileFacts& f) {
       out.flag("scanLineTable", f.extension.scanLineOffset != 0);
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       v->push_back(x.scanLineOffset ? "present" : "none");
     }},
    {"colour correction table",
     [](JsonObject& out, const TgaFileFacts& f) {
       out.flag("colorCorrectionTable", f.extension.colorCorrectionOffset != 0);
     },
     [](const TgaExtensionArea& x, std::vector<std::string>* v) {
       v->push_back(x.colorCorrectionOffset ? "present" : "none");
     }},
};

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
       char text[16];
       snprintf(text, sizeof text, "0x%x", i.record.flags);
       return std::string(text) + ((i.record.flags & INFO_FLAG_16_BIT) ? " (16-bit)" : "");
     }},
};

// ---- JSON ----

std::string jsonFacts(const TgaFileFacts& f) {
  const TgaHeader& h = f.header;
  JsonObject header;
  header.num("idLength", h.idLength)
      .num("colorMapType", h.colorMapType)
      .num("imageType", h.imageType)
      .str("imageTypeName", imageTypeName(h.imageType))
      .num("colorMapFirst", h.colorMapFirst)
      .num("colorMapLength", h.colorMapLength)
      .num("colorMapEntrySize", h.colorMapEntrySize)
      .num("xOrigin", h.xOrigin)
      .num("yOrigin", h.yOrigin)
      .num("width", h.width)
      .num("height", h.height)
      .num("pixelDepth", h.pixelDepth)
      .num("descriptor", h.descriptor)
      .num("alphaBits", h.alphaBits())
      .str("origin", originName(h.descriptor));
  const TgaMeaning& m = f.meaning;
  JsonObject colorMap;
  colorMap.flag("present", m.colorMapPresent != 0)
      .num("offset", m.colorMapOffset)
      .num("bytes", m.colorMapBytes);
  JsonObject pixels;
  pixels.num("offset", f.pixelDataOffset)
      .raw("bytesNeeded", f.truncated && f.header.runLength() ? "null" : number(f.pixelBytesNeeded))
      .num("bytesPresent", f.pixelBytesPresent)
      .num("pixelsPresent", f.pixelsPresent)
      .flag("truncated", f.truncated)
      .num("trailingBytes", f.trailingBytes)
      .num("rowsComplete", m.rowsComplete)
      .num("runPacketsCrossingRows", m.runPacketsCrossingRows)
      .num("rawPacketsCrossingRows", m.rawPacketsCrossingRows)
      .num("pixelsPastPicture", m.pixelsPastPicture)
      .raw("largestIndex",
           m.largestIndex < 0 ? "null" : number(static_cast<uint64_t>(m.largestIndex)))
      .num("pixelsBeyondMap", m.pixelsBeyondMap);
  std::string extension = "null";
  if (f.extensionValid) {
    JsonObject e;
    for (const ExtensionField& field : kExtensionFields)
      field.json(e, f);
    extension = e.text();
  }
  std::string tags = "null";
  if (f.developerValid) {
    JsonArray list;
    for (const TgaDeveloperTag& t : f.developerTags)
      list.raw(JsonObject().num("tag", t.tag).num("offset", t.offset).num("size", t.size).text());
    tags = list.text();
  }
  JsonArray problems;
  for (const std::string& problem : f.problems)
    problems.str(problem);
  JsonObject out;
  out.num("fileBytes", f.fileSize)
      .raw("header", header.text())
      .str("imageId", f.imageId)
      .str("imageIdHex", hexBytes(f.imageId))
      .raw("colorMap", colorMap.text())
      .raw("pixelData", pixels.text())
      .flag("footer", f.footer)
      .raw("extension", extension)
      .raw("developerTags", tags)
      .raw("problems", problems.text());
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
    out.str("verdict", verdictName(info.facts.verdict))
        .str("verdictReason", info.facts.verdictReason);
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

void printFacts(const TgaFileFacts& f) {
  const TgaHeader& h = f.header;
  printf("  image type      %u (%s)\n", h.imageType, imageTypeName(h.imageType).c_str());
  printf("  origin          %s (descriptor 0x%02x, %u alpha/attribute bits)\n",
         originName(h.descriptor), h.descriptor, h.alphaBits());
  printf("  colour map      type %u, first index %u, %u entries of %u bits", h.colorMapType,
         h.colorMapFirst, h.colorMapLength, h.colorMapEntrySize);
  if (f.meaning.colorMapPresent)
    printf(": %llu bytes at %llu\n", static_cast<unsigned long long>(f.meaning.colorMapBytes),
           static_cast<unsigned long long>(f.meaning.colorMapOffset));
  else
    printf(", none in the file\n");
  if (h.xOrigin || h.yOrigin) printf("  screen origin   %u, %u\n", h.xOrigin, h.yOrigin);
  printf("  image ID        %u bytes%s%s%s\n", h.idLength, f.imageId.empty() ? "" : " \"",
         printableText(f.imageId).c_str(), f.imageId.empty() ? "" : "\"");
  if (f.truncated) {
    // Uncompressed data declares its size; run-length data's is known only once it is all there.
    const std::string declared =
        h.runLength() ? "" : " of " + std::to_string(f.pixelBytesNeeded) + " declared";
    printf("  pixel data      %llu bytes%s at %llu, truncated: %llu pixels of %llu present\n",
           static_cast<unsigned long long>(f.pixelBytesPresent), declared.c_str(),
           static_cast<unsigned long long>(f.pixelDataOffset),
           static_cast<unsigned long long>(f.pixelsPresent),
           static_cast<unsigned long long>(h.width) * h.height);
  } else {
    printf("  pixel data      %llu bytes at %llu, complete\n",
           static_cast<unsigned long long>(f.pixelBytesPresent),
           static_cast<unsigned long long>(f.pixelDataOffset));
  }
  const TgaMeaning& m = f.meaning;
  if (m.runPacketsCrossingRows || m.rawPacketsCrossingRows)
    printf("  packets         %llu run and %llu raw packets continue into the next row\n",
           static_cast<unsigned long long>(m.runPacketsCrossingRows),
           static_cast<unsigned long long>(m.rawPacketsCrossingRows));
  if (m.pixelsPastPicture)
    printf("  last packet     runs %llu pixels past the picture\n",
           static_cast<unsigned long long>(m.pixelsPastPicture));
  if (m.pixelsBeyondMap)
    printf("  colour indices  %llu pixels use an index the colour map does not give (largest %d)\n",
           static_cast<unsigned long long>(m.pixelsBeyondMap), m.largestIndex);
  if (f.trailingBytes)
    printf("  trailing bytes  %llu after the pixel data\n",
           static_cast<unsigned long long>(f.trailingBytes));
  printf("  file size       %llu bytes\n", static_cast<unsigned long long>(f.fileSize));
  if (!f.footer) {
    printf("  TGA 2.0 footer  none\n");
  } else {
    const auto at = [](uint32_t offset) {
      return offset ? "at " + std::to_string(offset) : std::string("none");
    };
    printf("  TGA 2.0 footer  extension area %s, developer directory %s\n",
           at(f.extensionOffset).c_str(), at(f.developerOffset).c_str());
  }
  if (f.extensionValid) {
    for (const ExtensionField& field : kExtensionFields) {
      if (!field.label) continue;
      std::vector<std::string> values;
      field.text(f.extension, &values);
      for (const std::string& value : values)
        printf("  %-15s %s\n", field.label, value.c_str());
    }
  }
  if (f.developerValid) {
    for (const TgaDeveloperTag& t : f.developerTags)
      printf("  developer tag   %u: %u bytes at %u\n", t.tag, t.size, t.offset);
  }
  for (const std::string& problem : f.problems)
    printf("  problem         %s\n", problem.c_str());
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
    return "none: attribute type " + std::to_string(f.extension.attributeType) + " (" +
           attributeTypeName(f.extension.attributeType) + ")";
  if (bit15 && m.header.pixelDepth == 16)
    return m.alphaBits == 0 ? "none: no attribute bit declared" : "none: no pixel sets bit 15";
  return "none";
}

// The lines a user reads first: what the picture is, and whether tgahost reads it.
void printSummary(const TgaInfo& info, const TgaFileFacts& f) {
  const TgaHeader& h = f.header;
  printf("  type            %s (image type %u)\n", imageTypeName(h.imageType).c_str(), h.imageType);
  printf("  size            %u x %u pixels\n", h.width, h.height);
  printf("  depth           %u bits per pixel", h.pixelDepth);
  if (h.colorMapped() && f.meaning.colorMapPresent)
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
    if (probed && info.factsRead && facts.verdict == TGA_MEANING_REFUSED) {
      error = facts.verdictReason;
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
