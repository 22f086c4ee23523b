/*
 * Turns the C library's fixed-size record of one TGA reading into strings, vectors and messages
 * for the host's tools. factsOf fills a TgaFileFacts by copying that record and, given a source,
 * fetching the developer tags that did not fit in it. The member functions then work out their
 * results from that copy on each call, so they need factsOf or readTgaFileFacts to have run first.
 * The remaining functions put single values or the verdict into words.
 */
#include "tga_facts.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace tgahost {

namespace {

// Calls `make` twice: with no buffer to learn the length, then to write the text. The extra byte
// holds the terminating zero, so a length of 8 gets a buffer of 9. `make` must report the same
// length both times.
template <typename Make>
std::string words(Make make) {
  std::vector<char> text(make(nullptr, 0) + 1);
  make(text.data(), text.size());
  return text.data();
}

}  // namespace

TgaExtensionArea extensionArea(const TgaMeaningExtension& in) {
  TgaExtensionArea x;
  x.size = in.size;
  x.author = in.author;
  for (size_t i = 0; i < 4; ++i)
    x.comments[i] = in.comments[i];
  // The size copied is the destination's, so both arrays must keep the same element type and
  // count.
  memcpy(x.date, in.date, sizeof x.date);
  x.jobName = in.jobName;
  memcpy(x.jobTime, in.jobTime, sizeof x.jobTime);
  x.software = in.software;
  x.softwareVersion = in.softwareVersion;
  x.softwareLetter = in.softwareLetter;
  x.keyColor = in.keyColor;
  memcpy(x.pixelAspect, in.pixelAspect, sizeof x.pixelAspect);
  memcpy(x.gamma, in.gamma, sizeof x.gamma);
  x.colorCorrectionOffset = in.colorCorrectionOffset;
  x.postageStampOffset = in.postageStampOffset;
  x.scanLineOffset = in.scanLineOffset;
  x.attributeType = in.attributeType;
  x.postageStamp = in.postageStamp != 0;
  x.postageStampWidth = in.postageStampWidth;
  x.postageStampHeight = in.postageStampHeight;
  return x;
}

std::string TgaFileFacts::imageId() const {
  // The explicit length keeps zero bytes inside the ID, which a plain C string conversion would
  // cut at.
  return std::string(reinterpret_cast<const char*>(meaning.imageId), meaning.imageIdBytes);
}

TgaExtensionArea TgaFileFacts::extension() const {
  return meaning.extensionValid ? extensionArea(meaning.extension) : TgaExtensionArea{};
}

std::vector<TgaDeveloperTag> TgaFileFacts::developerTags() const {
  // The count may exceed what the record's array holds; the clamp keeps the copy inside the array.
  const uint32_t kept =
      std::min<uint32_t>(meaning.developerTagCount, TGA_MEANING_MAX_DEVELOPER_TAGS);
  std::vector<TgaDeveloperTag> tags(meaning.developerTags, meaning.developerTags + kept);
  tags.insert(tags.end(), laterDeveloperTags.begin(), laterDeveloperTags.end());
  return tags;
}

std::vector<std::string> TgaFileFacts::problems() const {
  const TgaMeaning& m = meaning;
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < m.problemCount && i < TGA_MEANING_MAX_PROBLEMS; ++i)
    lines.push_back(words([&](char* text, size_t capacity) {
      return tgaMeaningProblemText(&m.problems[i], text, capacity);
    }));
  if (m.problemCount > TGA_MEANING_MAX_PROBLEMS)
    lines.push_back("and " + std::to_string(m.problemCount - TGA_MEANING_MAX_PROBLEMS) +
                    " more problems");
  return lines;
}

void factsOf(const TgaMeaning& m, const TgaMeaningSource* source, TgaFileFacts* facts) {
  facts->meaning = m;
  // Cleared before the early return, so a reused object keeps no tags from an earlier file.
  facts->laterDeveloperTags.clear();
  if (!source || m.developerTagCount <= TGA_MEANING_MAX_DEVELOPER_TAGS) return;
  std::vector<TgaDeveloperTag> more(m.developerTagCount - TGA_MEANING_MAX_DEVELOPER_TAGS);
  // Starts at the first index the record lacks, so developerTags() can append these without gaps
  // or repeats.
  const uint32_t got = tgaMeaningReadDeveloperTags(source, &m, TGA_MEANING_MAX_DEVELOPER_TAGS,
                                                   static_cast<uint32_t>(more.size()), more.data());
  // Fewer tags than asked for may arrive; the unfilled entries are dropped.
  more.resize(got);
  facts->laterDeveloperTags = std::move(more);
}

bool readTgaFileFacts(const std::string& path, TgaFileFacts* facts, std::string* error) {
  TgaMeaning meaning;
  errno = 0;
  const int result = tgaMeaningReadPath(path.c_str(), &meaning);
  if (result != TGA_MEANING_OK) {
    *error = "cannot read the file";
    return false;
  }
  if (meaning.refusal == TGA_MEANING_REFUSAL_SHORT_HEADER) {
    *error = "shorter than a TGA header (" + std::to_string(meaning.fileBytes) + " bytes)";
    return false;
  }
  // A file refused for another reason still succeeds here, its verdict in facts->meaning. With no
  // source, tags past the record's limit stay unread.
  factsOf(meaning, nullptr, facts);
  return true;
}

std::string imageTypeName(uint8_t imageType) {
  const char* name = tgaMeaningImageTypeName(imageType);
  return name ? name : "unknown (" + std::to_string(imageType) + ")";
}

const char* originName(uint8_t descriptor) {
  return tgaMeaningOriginName(descriptor);
}

const char* verdictName(TgaMeaningVerdict verdict) {
  const char* name = tgaMeaningVerdictName(verdict);
  // The fallback matters to verdictText, which builds a std::string from this pointer and must not
  // get null.
  return name ? name : "?";
}

std::string verdictReason(const TgaMeaning& meaning) {
  return words(
      [&](char* text, size_t capacity) { return tgaMeaningVerdictText(&meaning, text, capacity); });
}

std::string verdictText(const TgaMeaning& meaning) {
  // Returned early because the reason is also "complete", which would otherwise appear twice.
  if (meaning.verdict == TGA_MEANING_COMPLETE) return "complete";
  return std::string(verdictName(meaning.verdict)) + ": " + verdictReason(meaning);
}

}  // namespace tgahost
