// info's explanations: why a file may look different in other readers than in tgahost.
#include <stdio.h>

#include "compat.h"
#include "tga_compat.h"
#include "tga_facts.h"

namespace tgahost {

namespace {

// Returns a string, so that a chain such as a literal + n(x) + a literal joins text; two bare
// literals could not be added.
std::string n(uint64_t v) {
  return std::to_string(v);
}

using Lines = std::vector<std::string>;

// The fourth bytes of 32-bit pixels, and the attribute type against the descriptor.
void alphaLines(const TgaMeaning& m, const TgaFeatures& f, Lines* lines) {
  // The type is read even when there is no valid extension area, so it means nothing by itself:
  // each test of it below also asks for attribute.
  const uint32_t alphaBits = m.alphaBits;
  const uint32_t depth = m.header.pixelDepth;
  const bool attribute = m.extensionValid;
  const uint8_t type = m.extension.attributeType;
  // At most one of these two lines is given, and zeroAlphaIgnored is asked first: a file with both
  // flags set is told that it is shown opaque, not that it is transparent.
  if (f.zeroAlphaIgnored)
    lines->push_back(
        "every fourth byte is 0 and no attribute type says they are alpha: tgahost shows the "
        "picture opaque, as a writer that left them unset meant it (--keep-zero-alpha keeps them); "
        "every other reader measured takes them as alpha and shows nothing");
  else if (f.fourthBytesAllZero)
    lines->push_back(
        "every fourth byte is 0: taken as alpha the picture is wholly transparent, as the "
        "attribute type says");
  // An attribute type of 0 to 2 in a valid extension area already says there is no alpha, in
  // agreement with the descriptor, so the line is left out then.
  if (depth == 32 && alphaBits == 0 && !(attribute && type <= 2))
    lines->push_back(
        "32-bit pixels, but the descriptor declares no alpha bits: tgahost and most "
        "readers take the fourth bytes as alpha, readers that follow the descriptor "
        "ignore them");
  // Types 0 to 2 count as no alpha, 3 and 4 as alpha, and higher ones give no line. Type 0 with 8
  // alpha bits disagrees; so does type 3 with 0 alpha bits, which at 32 bits gets the line above
  // as well.
  if (attribute && depth >= 16 &&
      ((type <= 2 && alphaBits > 0) || (type >= 3 && type <= 4 && alphaBits == 0)))
    lines->push_back("the extension area's attribute type " + n(type) +
                     (type <= 2 ? " (no alpha)" : " (alpha)") +
                     " disagrees with the descriptor's " + n(alphaBits) +
                     " alpha bits: tgahost follows the attribute type, most readers the bytes "
                     "themselves");
  if (f.fourthBytesIgnored)
    lines->push_back(
        "the fourth bytes are not all 255, but the attribute type says they are no alpha: "
        "tgahost shows the picture opaque, every other reader measured applies them");
}

// Bit 15 of 16-bit true-colour pixels.
void bit15Lines(const TgaMeaning& m, const TgaFeatures& f, Lines* lines) {
  // The cases below exclude each other, and the attribute type comes first because it overrides
  // the descriptor's alpha bit. With no alpha bit declared and bit 15 set in every pixel,
  // bit15Clear is 0 and no line is given: there is no difference to explain.
  if (!f.directColor16) return;
  const uint32_t alphaBits = m.alphaBits;
  if (m.extensionValid && m.extension.attributeType <= 2)
    lines->push_back("16-bit pixels: the attribute type says bit 15 is no alpha, so it is ignored");
  else if (alphaBits == 1 && f.alpha16Shown)
    lines->push_back("16-bit pixels with one alpha bit declared: bit 15 is alpha, " +
                     n(f.bit15Clear) +
                     " pixel(s) clear it and are transparent; most readers "
                     "ignore the bit and show them opaque");
  else if (alphaBits == 1 && f.bit15Set == 0)
    lines->push_back(
        "16-bit pixels with one alpha bit declared, but no pixel sets it: taken as "
        "no alpha (the picture would be invisible); readers that apply the bit "
        "show nothing");
  else if (alphaBits == 0 && f.bit15Clear && f.bit15Set)
    lines->push_back(
        "16-bit pixels without an alpha bit declared: bit 15 is ignored, though "
        "pixels differ in it; readers that apply it show holes");
}

void colorMapLines(const TgaMeaningHeader& h, const TgaFeatures& f, Lines* lines) {
  // The last entry is first + length - 1: a map starting at 16 with 240 entries is said to hold 16
  // to 255.
  if (f.indexBeyondMap)
    lines->push_back("pixel indices reach " + n(f.largestIndex) +
                     " but the colour map holds entries " + n(h.colorMapFirst) + " to " +
                     n(uint32_t{h.colorMapFirst} + h.colorMapLength - 1) +
                     ": tgahost shows black there, other readers show other colours or refuse");
  if (f.mapFirstAboveZero)
    lines->push_back("the colour map starts at entry " + n(h.colorMapFirst) +
                     ": several readers take it from index 0 or refuse the file");
}

// Whether a problem is one of the footer's offsets: the extension area or the developer
// directory it points at cannot be had.
bool footerOffsetProblem(int kind) {
  // A kind not listed here falls to false, and layoutLines then leaves that problem out of the
  // explanation.
  switch (kind) {
    case TGA_MEANING_PROBLEM_EXTENSION_OUTSIDE:
    case TGA_MEANING_PROBLEM_EXTENSION_OVERLAPS:
    case TGA_MEANING_PROBLEM_EXTENSION_SIZE:
    case TGA_MEANING_PROBLEM_EXTENSION_STRING:
    case TGA_MEANING_PROBLEM_DEVELOPER_OUTSIDE:
    case TGA_MEANING_PROBLEM_DEVELOPER_OVERLAPS:
    case TGA_MEANING_PROBLEM_DEVELOPER_TOO_MANY:
      return true;
    default:
      return false;
  }
}

// What lies outside the pixels: trailing bytes, the footer's areas, the image ID.
void layoutLines(const TgaFileFacts& facts, const TgaFeatures& f, Lines* lines) {
  const TgaMeaning& m = facts.meaning;
  if (f.trailingBytes)
    lines->push_back(n(f.trailingBytes) +
                     " byte(s) after the pixel data belong to no area and "
                     "are ignored");
  if (f.footerOffsetOutOfRange) {
    // The texts are matched to m.problems by index, so both must keep the same order. Each text is
    // put after "the footer's " and has to read on from there.
    const std::vector<std::string> problems = facts.problems();
    // The second bound keeps the index below TGA_MEANING_MAX_PROBLEMS whatever the count says.
    for (uint32_t i = 0; i < m.problemCount && i < TGA_MEANING_MAX_PROBLEMS; ++i)
      if (footerOffsetProblem(m.problems[i].kind))
        lines->push_back("the footer's " + problems[i] + "; some readers refuse the whole file");
  }
  if (f.imageIdNotText)
    lines->push_back(
        "the image ID holds bytes that are not text: a reader that shows it as a "
        "name shows garbage");
}

}  // namespace

// The helpers append to one list, so the order of these calls is the order of the printed lines.
// The features must be those of the same facts, since the helpers mix both.
std::vector<std::string> explainFile(const TgaFileFacts& facts, const TgaFeatures& f) {
  Lines lines;
  alphaLines(facts.meaning, f, &lines);
  bit15Lines(facts.meaning, f, &lines);
  colorMapLines(facts.meaning.header, f, &lines);
  layoutLines(facts, f, &lines);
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
      // A name that no reader has and a reader marked as a profile are both passed over, so the
      // sentence names neither.
      if (!reader || reader->profile) continue;
      // The version range includes from and excludes before, and an empty string leaves that end
      // open. From 2.0 and before 3.0, a reader at 2.0 is named and one at 3.0 is not. Both
      // pointers are dereferenced, so neither may be null.
      if (*d.from && !versionAtLeast(reader->version, d.from)) continue;
      if (*d.before && versionAtLeast(reader->version, d.before)) continue;
      if (!readers.empty()) readers += "; ";
      readers += std::string(d.reader) + " " + verdictName(d.verdict) + " (" + d.what + ")";
    }
    // A rule that applies but whose deviations were all passed over gives no line.
    if (!readers.empty()) lines.push_back(std::string(rule.why) + ": " + readers);
  }
  return lines;
}

void printExplanation(const TgaFileFacts& facts, bool always) {
  TgaFeatures features = tgaFeatures(facts.meaning);
  // Set before explainReaders runs, because the rules' present tests look at the features;
  // judgeItem sets the same flag from its error.
  features.refusedByTgahost = facts.meaning.verdict == TGA_MEANING_REFUSED;
  std::vector<std::string> lines = explainFile(facts, features);
  // Asked for, the explanation names every reader compat names.
  if (always)
    for (const std::string& line : explainReaders(features))
      lines.push_back(line);
  // Tested after the readers' lines are added, so "nothing" is printed only when both explanations
  // are empty. Without always, an empty list prints nothing at all.
  if (lines.empty() && always)
    printf("  explain         nothing: other readers should show it alike\n");
  for (const std::string& line : lines)
    printf("  explain         %s\n", line.c_str());
}

}  // namespace tgahost
