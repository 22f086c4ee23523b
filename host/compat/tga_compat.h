// Which readers take which TGA features as the file means them: one table of rules, each a
// feature of the file (tga_features.h) and what each reader that deviates does with it,
// measured on the versions named. Readers a rule does not name read the feature as meant.
// Beside the readers, consumer profiles: what 3D packages, texture tools and game engines are
// commonly known to require of a file, as named rules of their own.
#pragma once

#include <string>
#include <vector>

#include "tga_features.h"

namespace tgahost {

// Ok: the picture the file means; Misreads: another picture; FailsWithPicture: the reader
// reports an error (a command exits 1) and gives a picture all the same; Refuses: an error
// and no picture.
enum class CompatVerdict { Ok, Misreads, FailsWithPicture, Refuses };

// "ok", "misreads", "fails-with-picture", "refuses".
const char* verdictName(CompatVerdict verdict);

struct CompatReader {
  const char* name;      // "pillow", "imagemagick", ...
  const char* versions;  // the versions the rules were measured on, or the one asked for
  bool profile;          // a consumer profile, not a reader program
  const char* needs;     // profiles: what it requires ("a TGA 2.0 footer"); "" for readers
  const char* version;   // the version judged: the one measured, or one asked for ("11")
};

// Every reader, then every profile.
const std::vector<CompatReader>& compatReaders();
// A reader by name; "pillow@11" is Pillow at version 11 (its verdicts follow the changes its
// own history records since the version measured). Null for an unknown name or a version on a
// profile.
const CompatReader* findCompatReader(const std::string& name);

// Whether version `a` is `b` or later, comparing the numbers in them in turn ("7.1.0-58" is
// later than "7.1.0-9"; a missing number counts as 0).
bool versionAtLeast(const std::string& a, const std::string& b);

struct CompatDeviation {
  const char* reader;
  CompatVerdict verdict;  // Misreads, FailsWithPicture or Refuses
  const char* what;       // what it shows instead, or what it says
  // The versions it holds for, where the reader's history records a change: from `from` on,
  // before `before` ("" for no bound), as `evidence` (the change request or changelog) says.
  const char* from = "";
  const char* before = "";
  const char* evidence = "";
};

struct CompatRule {
  const char* feature;  // "origin-right", ...
  const char* why;      // the feature in words: "the origin is on the right"
  bool (*present)(const TgaFeatures&);
  std::vector<CompatDeviation> deviations;
};

const std::vector<CompatRule>& compatRules();

// One reader's verdict on one file: the worst of the rules that apply (refuses over an error
// with a picture over misreads),
// why (every applying rule's feature and what the reader does, joined by "; "), and the
// versions measured.
struct CompatResult {
  const CompatReader* reader = nullptr;
  CompatVerdict verdict = CompatVerdict::Ok;
  std::string why;
  std::vector<const char*> features;  // the rules' features that apply
  // Where the verdict on this file differs by the reader's version: the change requests or
  // changelogs it rests on (whether or not the version judged has the change).
  std::vector<const char*> changes;
};

CompatResult judge(const CompatReader& reader, const TgaFeatures& features);

// Whether the rule for `feature` ("alpha-bit-16", ...) names any of `readers` among those that
// deviate, whatever the versions its deviations hold for.
bool ruleNamesAny(const char* feature, const std::vector<const CompatReader*>& readers);

// "Readers: pillow, ...; consumer profiles: footer, .... " and `after`, wrapped at spaces into
// lines of at most `width` characters, each ending in a newline: for help texts.
std::string compatReadersText(const char* after, size_t width);

// The readers a --for list names: reader and profile names separated by commas, or the groups
// "readers", "profiles" and "all". False with the reason for an unknown name. An empty list
// gives every reader (no profiles).
bool compatSelection(const std::string& list,
                     std::vector<const CompatReader*>* selected,
                     std::string* error);

}  // namespace tgahost
