#include "tga_facts.h"

#include <errno.h>
#include <string.h>

namespace tgahost {

namespace {

template <typename Make>
std::string words(Make make) {
  std::vector<char> text(make(nullptr, 0) + 1);
  make(text.data(), text.size());
  return text.data();
}

void extensionOf(const TgaMeaningExtension& in, TgaExtensionArea* x) {
  x->size = in.size;
  x->author = in.author;
  for (size_t i = 0; i < 4; ++i)
    x->comments[i] = in.comments[i];
  memcpy(x->date, in.date, sizeof x->date);
  x->jobName = in.jobName;
  memcpy(x->jobTime, in.jobTime, sizeof x->jobTime);
  x->software = in.software;
  x->softwareVersion = in.softwareVersion;
  x->softwareLetter = in.softwareLetter;
  x->keyColor = in.keyColor;
  memcpy(x->pixelAspect, in.pixelAspect, sizeof x->pixelAspect);
  memcpy(x->gamma, in.gamma, sizeof x->gamma);
  x->colorCorrectionOffset = in.colorCorrectionOffset;
  x->postageStampOffset = in.postageStampOffset;
  x->scanLineOffset = in.scanLineOffset;
  x->attributeType = in.attributeType;
  x->postageStamp = in.postageStamp != 0;
  x->postageStampWidth = in.postageStampWidth;
  x->postageStampHeight = in.postageStampHeight;
}

}  // namespace

void factsOf(const TgaMeaning& m, const TgaMeaningSource* source, TgaFileFacts* facts) {
  *facts = TgaFileFacts{};
  TgaFileFacts& f = *facts;
  f.fileSize = m.fileBytes;
  f.header = TgaHeader(m.header);
  f.imageId.assign(reinterpret_cast<const char*>(m.imageId), m.imageIdBytes);
  f.colorMap.assign(m.colorMap, m.colorMap + m.colorMapBytesStored);
  f.pixelDataOffset = m.pixelDataOffset;
  f.pixelBytesNeeded = m.pixelBytesNeeded;
  f.pixelBytesPresent = m.pixelBytesPresent;
  f.pixelsPresent = m.pixelsPresent;
  f.truncated = m.pixelsPresent < uint64_t{m.header.width} * m.header.height;
  f.trailingBytes = m.trailingBytes;
  f.footer = m.footer != 0;
  f.extensionOffset = m.extensionOffset;
  f.developerOffset = m.developerOffset;
  f.extensionValid = m.extensionValid != 0;
  if (f.extensionValid) extensionOf(m.extension, &f.extension);
  f.developerValid = m.developerValid != 0;
  for (uint32_t i = 0; i < m.developerTagCount && i < TGA_MEANING_MAX_DEVELOPER_TAGS; ++i)
    f.developerTags.push_back(m.developerTags[i]);
  if (source && m.developerTagCount > TGA_MEANING_MAX_DEVELOPER_TAGS) {
    std::vector<TgaMeaningDeveloperTag> more(m.developerTagCount - TGA_MEANING_MAX_DEVELOPER_TAGS);
    const uint32_t got =
        tgaMeaningReadDeveloperTags(source, &m, TGA_MEANING_MAX_DEVELOPER_TAGS,
                                    static_cast<uint32_t>(more.size()), more.data());
    f.developerTags.insert(f.developerTags.end(), more.begin(), more.begin() + got);
  }
  for (uint32_t i = 0; i < m.problemCount && i < TGA_MEANING_MAX_PROBLEMS; ++i)
    f.problems.push_back(words([&](char* text, size_t capacity) {
      return tgaMeaningProblemText(&m.problems[i], text, capacity);
    }));
  if (m.problemCount > TGA_MEANING_MAX_PROBLEMS)
    f.problems.push_back("and " + std::to_string(m.problemCount - TGA_MEANING_MAX_PROBLEMS) +
                         " more problems");
  f.verdict = m.verdict;
  f.verdictReason = verdictReason(m);
  f.meaning = m;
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
  switch (verdict) {
    case TGA_MEANING_COMPLETE:
      return "complete";
    case TGA_MEANING_TRUNCATED:
      return "truncated";
    case TGA_MEANING_REFUSED:
      return "refused";
  }
  return "?";
}

std::string verdictReason(const TgaMeaning& meaning) {
  return words(
      [&](char* text, size_t capacity) { return tgaMeaningVerdictText(&meaning, text, capacity); });
}

std::string verdictText(const TgaMeaning& meaning) {
  if (meaning.verdict == TGA_MEANING_COMPLETE) return "complete";
  return std::string(verdictName(meaning.verdict)) + ": " + verdictReason(meaning);
}

}  // namespace tgahost
