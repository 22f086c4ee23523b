// tgahost compat: for each file, what each reader asked about makes of it, by the rules of
// tga_compat.h applied to the file's features.
#include "compat.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "batch.h"
#include "input_file.h"
#include "json_text.h"
#include "progress.h"
#include "tga_compat.h"
#include "tga_files.h"
#include "utf8_path.h"

namespace fs = std::filesystem;

namespace tgahost {

namespace {

struct CompatItem {
  std::string path;
  std::string error;  // why the file could not be judged
  std::vector<CompatResult> results;
  std::vector<const char*> features;  // every rule's feature that applies
};

// Files named as they are (judgeItem says what a name that is no file is); folders give their
// .tga files (recursively), sorted by name, as every command that takes folders collects them.
std::vector<CompatItem> collect(const std::vector<std::string>& paths, size_t* folders) {
  std::vector<CompatItem> items;
  for (WorkItem& input : collectInputs(paths, ".tga", "", true, folders)) {
    if (input.missing) input.error.clear();
    if (!input.skipped.empty()) input.error = "not a regular file (" + input.skipped + ")";
    items.push_back({input.in, input.error, {}, {}});
  }
  return items;
}

void judgeItem(const Plugin& plugin,
               const std::vector<const CompatReader*>& readers,
               CompatItem* item) {
  if (!item->error.empty()) return;
  // "-" is standard input, read into memory first as every command reads it.
  InputFile input;
  std::string path = item->path;
  std::error_code failure;
  if (path == "-") {
    if (!input.open(path, kStreamInputByteLimit, &item->error)) return;
    path = input.path();
  } else if (!fs::is_regular_file(utf8Path(item->path), failure)) {
    item->error = fs::exists(utf8Path(item->path), failure) ? "not a regular file" : "no such file";
    return;
  }
  // What the file means is what tgahost shows: a file it does not read itself means nothing
  // another reader could get right or wrong. Data that ends early is a rule of its own. The
  // features come from the reading the check makes.
  LoadOptions options;
  options.allowTruncated = true;
  TgaInfo info;
  std::string error;
  if (!checkTga(plugin, path, options, &info, &error)) {
    if (!info.probed)  // it could not be opened
      item->error = error;
    else if (info.factsRead && info.meaning().refusal == TGA_MEANING_REFUSAL_SHORT_HEADER)
      item->error =
          "shorter than a TGA header (" + std::to_string(info.meaning().fileBytes) + " bytes)";
    else
      item->error = "tgahost does not read it either: " + error;
    // Other readers may show it all the same: the rules for files tgahost refuses say which.
    if (!info.factsRead || info.meaning().refusal == TGA_MEANING_REFUSAL_SHORT_HEADER) return;
  }
  TgaFeatures features = tgaFeatures(info.meaning());
  features.refusedByTgahost = !item->error.empty();
  for (const CompatRule& rule : compatRules())
    if (rule.present(features)) item->features.push_back(rule.feature);
  for (const CompatReader* reader : readers)
    item->results.push_back(judge(*reader, features));
}

bool allOk(const CompatItem& item) {
  return item.error.empty() &&
         std::all_of(item.results.begin(), item.results.end(),
                     [](const CompatResult& r) { return r.verdict == CompatVerdict::Ok; });
}

void printJson(const CompatItem& item) {
  JsonObject out;
  out.str("file", item.path);
  if (!item.error.empty()) out.str("error", item.error);
  if (!item.error.empty() && item.results.empty()) {
    out.null("readers");
    printf("%s\n", out.text().c_str());
    return;
  }
  JsonObject readers;
  for (const CompatResult& r : item.results) {
    JsonObject one;
    one.str("verdict", verdictName(r.verdict))
        .str("why", r.why)
        .str("versions", r.reader->versions);
    if (!r.changes.empty()) {
      JsonArray changes;
      for (const char* change : r.changes)
        changes.str(change);
      one.raw("changes", changes.text());
    }
    readers.raw(r.reader->name, one.text());
  }
  JsonArray features;
  for (const char* feature : item.features)
    features.str(feature);
  out.raw("readers", readers.text()).raw("features", features.text());
  printf("%s\n", out.text().c_str());
}

// Every reader's line for one file; on a folder only the readers that do not read it as meant.
void printText(const CompatItem& item, bool onlyProblems) {
  if (!item.error.empty()) {
    reportError("compat", item.path, item.error);
    if (item.results.empty()) return;
  }
  if (onlyProblems && allOk(item)) return;
  // The name as given, as every command prints one: escaping it would double a Windows path's
  // backslashes and hide a UTF-8 name.
  printf("%s\n", item.path.c_str());
  for (const CompatResult& r : item.results) {
    if (onlyProblems && r.verdict == CompatVerdict::Ok) continue;
    printf("  %-15s %-9s %s%s(%s)\n", r.reader->name, verdictName(r.verdict), r.why.c_str(),
           r.why.empty() ? "" : " ", r.reader->versions);
  }
}

}  // namespace

std::vector<const CompatReader*> askedReaders(const Arguments& args) {
  std::vector<const CompatReader*> readers = args.options.readers;
  std::string error;
  if (!args.has("--for")) compatSelection("", &readers, &error);  // every reader: cannot fail
  return readers;
}

int runCompat(const Plugin& plugin, const Arguments& args) {
  const std::vector<const CompatReader*> readers = askedReaders(args);
  const bool json = args.options.json;
  size_t folders = 0;
  std::vector<CompatItem> items = collect(args.positional, &folders);
  Progress progress(folders ? items.size() : 0);
  // One job at a time: the files are judged in the order they are printed.
  runJobs(
      items.size(), 1,
      [&](size_t i) {
        judgeItem(plugin, readers, &items[i]);
        if (folders) progress.advance(!allOk(items[i]));
      },
      [&](size_t i, const std::string& reason) {
        items[i].error = reason;
        if (folders) progress.advance(true);
      });
  progress.finish();

  int status = kExitOk;
  std::map<std::string, size_t> failing;  // reader -> files it does not read as meant
  size_t broken = 0;
  for (const CompatItem& item : items) {
    if (!allOk(item)) status = kExitFailed;
    if (!item.error.empty()) ++broken;
    for (const CompatResult& r : item.results)
      if (r.verdict != CompatVerdict::Ok) ++failing[r.reader->name];
    if (json)
      printJson(item);
    else
      printText(item, folders > 0);
  }
  if (folders && !json) {
    printf("%zu file%s", items.size(), items.size() == 1 ? "" : "s");
    if (broken) printf(" (%zu could not be read)", broken);
    printf(": files each reader does not read as meant\n");
    for (const CompatReader* reader : readers)
      printf("  %-15s %zu\n", reader->name, failing[reader->name]);
  }
  fflush(stdout);
  return status;
}

}  // namespace tgahost
