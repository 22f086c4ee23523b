// tgahost compat, info's explanations and tgahost fix: what other readers make of a TGA file,
// and the file rewritten so that they read it as meant.
#pragma once

#include <string>

#include "plugin.h"
#include "tga_facts.h"
#include "tga_features.h"
#include "tool.h"

namespace tgahost {

// compat FILE|DIR... [--json] [--for LIST]
int runCompat(const Plugin& plugin, const Arguments& args);

// The readers --for names, or every reader when it is not given.
std::vector<const CompatReader*> askedReaders(const Arguments& args);

// fix IN OUT [--for LIST] [--dry-run] [--satisfy-rest]
int runFix(const Plugin& plugin, const Arguments& args);

// The lines of info's explanation of why the file may look different elsewhere, each a
// sentence; none when there is nothing to say.
std::vector<std::string> explainFile(const TgaFileFacts& facts, const TgaFeatures& features);

// For each compatibility rule that applies to the file, a sentence naming the readers (at the
// versions measured) that refuse it or show it otherwise, as compat judges them.
std::vector<std::string> explainReaders(const TgaFeatures& features);

// info's "why it may look different elsewhere" section for a file whose facts were read; the
// heading and nothing else when `always` and there is nothing to say, nothing at all otherwise.
void printExplanation(const TgaFileFacts& facts, bool always);

}  // namespace tgahost
