// info's explanations: why a file may look different in other readers than in tgahost.
#include <stdio.h>

#include "compat.h"
#include "tga_compat.h"
#include "tga_facts.h"

namespace tgahost {

namespace {

std::string n(uint64_t v) {
  return std::to_string(v);
}

}  // namespace

std::vector<std::string> explainFile(const TgaFileFacts& facts, const TgaFeatures& f) {
  std::vector<std::string> lines;
  const TgaMeaningHeader& h = facts.meaning.header;
  const uint32_t alphaBits = facts.meaning.alphaBits;
  const bool attribute = facts.meaning.extensionValid;
  const uint8_t type = facts.meaning.extension.attributeType;
  if (f.zeroAlphaIgnored)
    lines.push_back(
        "every fourth byte is 0 and no attribute type says they are alpha: tgahost shows the "
        "picture opaque, as a writer that left them unset meant it (--keep-zero-alpha keeps them); "
        "every other reader measured takes them as alpha and shows nothing");
  else if (f.fourthBytesAllZero)
    lines.push_back(
        "every fourth byte is 0: taken as alpha the picture is wholly transparent, as the "
        "attribute type says");
  if (h.pixelDepth == 32 && alphaBits == 0 && !(attribute && type <= 2))
    lines.push_back(
        "32-bit pixels, but the descriptor declares no alpha bits: tgahost and most "
        "readers take the fourth bytes as alpha, readers that follow the descriptor "
        "ignore them");
  if (attribute && h.pixelDepth >= 16 &&
      ((type <= 2 && alphaBits > 0) || (type >= 3 && type <= 4 && alphaBits == 0)))
    lines.push_back("the extension area's attribute type " + n(type) +
                    (type <= 2 ? " (no alpha)" : " (alpha)") + " disagrees with the descriptor's " +
                    n(alphaBits) +
                    " alpha bits: tgahost follows the attribute type, most readers the bytes "
                    "themselves");
  if (f.fourthBytesIgnored)
    lines.push_back(
        "the fourth bytes are not all 255, but the attribute type says they are no alpha: "
        "tgahost shows the picture opaque, every other reader measured applies them");
  if (f.directColor16) {
    if (attribute && type <= 2)
      lines.push_back(
          "16-bit pixels: the attribute type says bit 15 is no alpha, so it is ignored");
    else if (alphaBits == 1 && f.alpha16Shown)
      lines.push_back("16-bit pixels with one alpha bit declared: bit 15 is alpha, " +
                      n(f.bit15Clear) +
                      " pixel(s) clear it and are transparent; most readers "
                      "ignore the bit and show them opaque");
    else if (alphaBits == 1 && f.bit15Set == 0)
      lines.push_back(
          "16-bit pixels with one alpha bit declared, but no pixel sets it: taken as "
          "no alpha (the picture would be invisible); readers that apply the bit "
          "show nothing");
    else if (alphaBits == 0 && f.bit15Clear && f.bit15Set)
      lines.push_back(
          "16-bit pixels without an alpha bit declared: bit 15 is ignored, though "
          "pixels differ in it; readers that apply it show holes");
  }
  if (f.indexBeyondMap)
    lines.push_back("pixel indices reach " + n(f.largestIndex) +
                    " but the colour map holds entries " + n(h.colorMapFirst) + " to " +
                    n(uint32_t{h.colorMapFirst} + h.colorMapLength - 1) +
                    ": tgahost shows black there, other readers show other colours or refuse");
  if (f.mapFirstAboveZero)
    lines.push_back("the colour map starts at entry " + n(h.colorMapFirst) +
                    ": several readers take it from index 0 or refuse the file");
  if (f.trailingBytes)
    lines.push_back(n(f.trailingBytes) +
                    " byte(s) after the pixel data belong to no area and "
                    "are ignored");
  if (f.footerOffsetOutOfRange)
    for (const std::string& problem : facts.problems())
      if (problem.rfind("extension area", 0) == 0 || problem.rfind("developer directory", 0) == 0)
        lines.push_back("the footer's " + problem + "; some readers refuse the whole file");
  if (f.imageIdNotText)
    lines.push_back(
        "the image ID holds bytes that are not text: a reader that shows it as a "
        "name shows garbage");
  return lines;
}

std::vector<std::string> explainReaders(const TgaFeatures& f) {
  // The rules compat judges by, each that applies with the readers (at the versions measured)
  // that do not show the file as meant: explain and compat say the same of every file.
  std::vector<std::string> lines;
  for (const CompatRule& rule : compatRules()) {
    if (!rule.present(f)) continue;
    std::string readers;
    for (const CompatDeviation& d : rule.deviations) {
      const CompatReader* reader = findCompatReader(d.reader);
      if (!reader || reader->profile) continue;
      if (*d.from && !versionAtLeast(reader->version, d.from)) continue;
      if (*d.before && versionAtLeast(reader->version, d.before)) continue;
      if (!readers.empty()) readers += "; ";
      readers += std::string(d.reader) + " " + verdictName(d.verdict) + " (" + d.what + ")";
    }
    if (!readers.empty()) lines.push_back(std::string(rule.why) + ": " + readers);
  }
  return lines;
}

void printExplanation(const TgaFileFacts& facts, bool always) {
  TgaFeatures features = tgaFeatures(facts.meaning);
  features.refusedByTgahost = facts.meaning.verdict == TGA_MEANING_REFUSED;
  std::vector<std::string> lines = explainFile(facts, features);
  // Asked for, the explanation names every reader compat names.
  if (always)
    for (const std::string& line : explainReaders(features))
      lines.push_back(line);
  if (lines.empty() && always)
    printf("  explain         nothing: other readers should show it alike\n");
  for (const std::string& line : lines)
    printf("  explain         %s\n", line.c_str());
}

}  // namespace tgahost
