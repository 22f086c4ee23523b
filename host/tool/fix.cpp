// tgahost fix: the file rewritten so that the readers asked for read it as meant, or with just
// the repairs a user names and the rest of its layout kept. The picture tgahost decodes is saved
// again through the filter, in the layout the readers take or the file's own; the host then adds
// what the filter does not write (the image ID, a top-left origin, the descriptor's alpha bit for
// 16-bit pixels, the extension area, the developer area and the footer). The new file is judged by
// the same rules as compat, decoded and compared with the input's picture, and only then put in
// place.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "compat.h"
#include "input_file.h"
#include "safe_file.h"
#include "tga_compat.h"
#include "tga_extras.h"
#include "tga_facts.h"
#include "tga_files.h"
#include "tool.h"
#include "utf8_path.h"

namespace fs = std::filesystem;

namespace tgahost {

namespace {

using Bytes = std::vector<uint8_t>;

bool wants(const std::vector<const CompatReader*>& readers, const char* name) {
  for (const CompatReader* reader : readers)
    if (strcmp(reader->name, name) == 0) return true;
  return false;
}

// Whether the new file is to be top-left for these readers: some of them keep a bottom-left
// file's rows as stored (ImageMagick), and none needs the bottom-left origin (such a consumer
// comes first when both are asked for; the verdict on the new file then names the reader).
bool topLeftFor(const std::vector<const CompatReader*>& readers) {
  return ruleNamesAny("origin-bottom", readers) && !ruleNamesAny("origin-not-bottom-left", readers);
}

// What the new file is to be.
struct FixPlan {
  int32_t depth = 24;
  bool runLength = false;
  bool topLeft = false;
  bool addFooter = false;  // a footer (and an extension area) where the file has none to keep
};

FixPlan plan(const TgaFileFacts& facts,
             const TgaFeatures& f,
             const Picture& picture,
             const std::vector<const CompatReader*>& readers) {
  const TgaMeaningHeader& h = facts.meaning.header;
  FixPlan p;
  const bool alpha = picture.hasAlpha();
  p.topLeft = topLeftFor(readers);
  p.runLength = facts.meaning.runLength && !wants(readers, "no-rle");
  const uint8_t type = h.imageType & 7u;
  if (type == 1) {
    // The filter writes maps of 24-bit entries from index 0: alpha in the map needs true colour.
    p.depth = alpha || wants(readers, "no-colour-map") ? (alpha ? 32 : 24) : 8;
  } else if (type == 3 && h.pixelDepth == 8) {
    // The filter writes 8 bits as a colour map.
    p.depth = wants(readers, "no-colour-map") ? 24 : 8;
  } else if (f.directColor16) {
    // Alpha in bit 15 goes to 32 bits for the readers that ignore it there.
    const bool expand = ruleNamesAny("bits-16", readers) || ruleNamesAny("pixels-16", readers) ||
                        (f.alpha16Shown && ruleNamesAny("alpha-bit-16", readers));
    p.depth = expand ? (alpha ? 32 : 24) : 16;
  } else if (h.pixelDepth == 32 || alpha) {
    p.depth = 32;
  } else {
    p.depth = 24;
  }
  p.addFooter = wants(readers, "footer");
  return p;
}

// The repairs a user names one by one. Without --for the file keeps what it is (its depth,
// compression, origin, colour map and footer) and gets only these, besides what a rewrite by the
// filter cannot help (packets by row, a map from entry 0, no trailing bytes, the descriptor's
// alpha bits and opaque fourth bytes as the picture is): those happen whether named or not.
struct Repairs {
  bool byRow = false;
  bool raw = false;
  bool rebaseMap = false;
  bool trueColour = false;
  bool alphaBits = false;
  bool opaque = false;
  bool footer = false;
  bool noFooter = false;
  bool dropTrailing = false;
  std::string origin;  // "", "bottom-left" or "top-left"
  bool any() const {
    return byRow || raw || rebaseMap || trueColour || alphaBits || opaque || footer || noFooter ||
           dropTrailing || !origin.empty();
  }
};

struct RepairFlag {
  const char* option;
  bool Repairs::*field;
};

const RepairFlag kRepairFlags[] = {
    {"--by-row", &Repairs::byRow},
    {"--raw", &Repairs::raw},
    {"--rebase-map", &Repairs::rebaseMap},
    {"--true-colour", &Repairs::trueColour},
    {"--alpha-bits", &Repairs::alphaBits},
    {"--opaque", &Repairs::opaque},
    {"--footer", &Repairs::footer},
    {"--no-footer", &Repairs::noFooter},
    {"--drop-trailing", &Repairs::dropTrailing},
};

// Why the repairs asked for cannot all be made for these readers; "" when they can.
std::string contradiction(const Repairs& r, const std::vector<const CompatReader*>& readers) {
  if (r.byRow && r.raw) return "--by-row keeps run-length packets and --raw writes none";
  if (r.footer && r.noFooter) return "--footer and --no-footer ask for opposites";
  if (r.rebaseMap && r.trueColour)
    return "--rebase-map keeps a colour map and --true-colour expands it";
  if (r.byRow && wants(readers, "no-rle"))
    return "--by-row keeps run-length packets, and no-rle needs uncompressed pixel data";
  if (r.rebaseMap && wants(readers, "no-colour-map"))
    return "--rebase-map keeps a colour map, and no-colour-map needs none";
  if (r.noFooter && wants(readers, "footer"))
    return "--no-footer strips the footer, and footer needs one";
  if (r.origin == "top-left" && wants(readers, "bottom-left"))
    return "--origin top-left, and bottom-left needs the bottom-left origin";
  if (r.origin == "bottom-left" && topLeftFor(readers))
    return "--origin bottom-left, and imagemagick shows such a file upside down";
  return "";
}

// The file as it is, in what the filter's save can write, with the repairs asked for.
FixPlan keepPlan(const TgaFileFacts& facts,
                 const TgaFeatures& f,
                 const Picture& picture,
                 const Repairs& r) {
  const TgaMeaningHeader& h = facts.meaning.header;
  FixPlan p;
  const bool alpha = picture.hasAlpha();
  p.runLength = facts.meaning.runLength;
  // The filter writes rows left to right: a right origin turns into the left one of its side.
  p.topLeft = !f.originBottom;
  const uint8_t type = h.imageType & 7u;
  if (type == 1) {
    p.depth = alpha ? 32 : 24;
    if (!alpha && !r.trueColour) p.depth = 8;
  } else if (type == 3 && h.pixelDepth == 8) {
    p.depth = r.trueColour ? 24 : 8;
  } else if (f.directColor16) {
    p.depth = 16;
  } else {
    p.depth = h.pixelDepth == 32 || alpha ? 32 : 24;
  }
  return p;
}

// The repairs asked for, on top of a plan for readers or of the file as it is.
void applyRepairs(const Repairs& r, const TgaFileFacts& facts, FixPlan* p) {
  if (r.raw) p->runLength = false;
  if (r.byRow) p->runLength = facts.meaning.runLength;
  if (r.trueColour && p->depth == 8) p->depth = 24;
  if (r.footer) p->addFooter = true;
  if (!r.origin.empty()) p->topLeft = r.origin == "top-left";
}

// What the new file keeps, gains and loses besides its rows, by the facts of both.
void areaChanges(const TgaFileFacts& before,
                 const TgaFileFacts& after,
                 const std::vector<std::string>& dropped,
                 bool stripped,
                 std::vector<std::string>* changes) {
  const TgaMeaning& b = before.meaning;
  const TgaMeaning& a = after.meaning;
  const std::string id = before.imageId(), newId = after.imageId();
  if (!id.empty())
    changes->push_back(newId == id
                           ? "image ID kept (" + std::to_string(id.size()) + " bytes)"
                           : "image ID shortened to " + std::to_string(newId.size()) + " bytes");
  if (b.extensionValid && a.extensionValid) {
    changes->push_back("extension area kept");
    if (b.extension.attributeType != a.extension.attributeType)
      changes->push_back("attribute type " + std::to_string(b.extension.attributeType) + " -> " +
                         std::to_string(a.extension.attributeType) + " (" +
                         (a.extension.attributeType == 3 ? "alpha" : "no alpha") + ")");
    if (b.extension.postageStamp && a.extension.postageStamp)
      changes->push_back("postage stamp made again from the picture");
  } else if (a.extensionValid) {
    changes->push_back("extension area added");
  }
  // Counted from the directories themselves: the facts list only the first tags.
  if (b.developerValid && b.developerTagCount > 0 && a.developerValid)
    changes->push_back("developer area kept (" + std::to_string(a.developerTagCount) + " of " +
                       std::to_string(b.developerTagCount) + " fields)");
  if (!b.footer && a.footer) changes->push_back("TGA 2.0 footer added");
  if (b.footer && !a.footer)
    changes->push_back(stripped ? "TGA 2.0 footer removed, with the areas it pointed at"
                                : "TGA 2.0 footer removed (it pointed at nothing this file holds)");
  changes->insert(changes->end(), dropped.begin(), dropped.end());
}

std::string mapText(const TgaMeaningHeader& h) {
  if (h.colorMapType != 1) return "none";
  return "first index " + std::to_string(h.colorMapFirst) + ", " +
         std::to_string(h.colorMapLength) + " entries of " + std::to_string(h.colorMapEntrySize) +
         " bits";
}

void headerChanges(const TgaMeaning& before,
                   const TgaFeatures& f,
                   const TgaMeaning& newFile,
                   std::vector<std::string>* changes) {
  const TgaMeaningHeader& b = before.header;
  const TgaMeaningHeader& after = newFile.header;
  if (b.imageType != after.imageType)
    changes->push_back("image type " + std::to_string(b.imageType) + " (" +
                       imageTypeName(b.imageType) + ") -> " + std::to_string(after.imageType) +
                       " (" + imageTypeName(after.imageType) + ")");
  if (b.pixelDepth != after.pixelDepth)
    changes->push_back("pixel depth " + std::to_string(b.pixelDepth) + " -> " +
                       std::to_string(after.pixelDepth) + " bits");
  if (mapText(b) != mapText(after))
    changes->push_back("colour map " + mapText(b) + " -> " + mapText(after));
  if ((b.descriptor & 0x30) != (after.descriptor & 0x30))
    changes->push_back(std::string("origin ") + originName(b.descriptor) + " -> " +
                       originName(after.descriptor) + " (rows and pixels reordered)");
  if (before.alphaBits != newFile.alphaBits)
    changes->push_back("descriptor alpha bits " + std::to_string(before.alphaBits) + " -> " +
                       std::to_string(newFile.alphaBits));
  if (newFile.runLength && (f.runCrossesRow || f.rawCrossesRow || f.packetPastEnd))
    changes->push_back("run-length packets re-encoded by row");
  if (f.fourthBytesIgnored) changes->push_back("fourth bytes made opaque (the file says no alpha)");
  if (f.zeroAlphaIgnored)
    changes->push_back("fourth bytes, 0 in every pixel, made opaque (as tgahost shows them)");
  if (f.indexBeyondMap)
    changes->push_back("pixels whose index lay beyond the map written as the black tgahost shows");
  if (before.trailingBytes)
    changes->push_back(std::to_string(before.trailingBytes) + " trailing bytes dropped");
}

bool samePicture(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return false;
  const Picture x = withChannels(a, 4), y = withChannels(b, 4);
  return x.pixels == y.pixels;
}

Picture flipped(const Picture& picture) {
  Picture out = picture;
  if (picture.rowBytes() == 0) return out;  // no pixels, and no row to point at
  for (int32_t y = 0; y < picture.height; ++y)
    memcpy(out.row(y), picture.row(picture.height - 1 - y), picture.rowBytes());
  return out;
}

int failed(const std::string& file, const std::string& message) {
  reportError("fix", file, message);
  return kExitFailed;
}

// What the command line asks of fix.
struct FixRequest {
  std::string in;
  std::string out;
  FileIdentity outIdentity;  // found once, and used when the output is replaced
  Repairs repairs;
  DateSetting date;
  // Repairs named without --for are all the user wants: no reader is planned for or judged.
  bool forReaders = false;
  std::vector<const CompatReader*> readers;
  bool dryRun = false;
  bool satisfyRest = false;
};

// The request the options make; kExitUsage, said on stderr, for one that cannot be met.
int readRequest(const Arguments& args, FixRequest* r) {
  r->in = args.positional[0];
  r->out = args.positional[1];
  std::string error;
  if (!readDateSetting(args, &r->date, &error)) return commandUsageError("fix", error);
  for (const RepairFlag& flag : kRepairFlags)
    r->repairs.*flag.field = args.has(flag.option);
  if (args.options.origin != Origin::Source)
    r->repairs.origin = args.options.origin == Origin::TopLeft ? "top-left" : "bottom-left";
  r->forReaders = args.has("--for") || !r->repairs.any();
  if (r->forReaders) r->readers = askedReaders(args);
  const std::string conflict = contradiction(r->repairs, r->readers);
  if (!conflict.empty()) return commandUsageError("fix", conflict);
  // The file is written only once it is whole and checked: a folder or standard output is not
  // such a place.
  r->outIdentity = outputIdentity(r->out);
  if (r->out == "-" || r->outIdentity.folder)
    return commandUsageError("fix", r->out + " is not a file to write");
  r->dryRun = args.options.dryRun;
  r->satisfyRest = args.options.satisfyRest;
  return kExitOk;
}

// The path to read the input from. The input is read several times over (its facts, its
// pixels, its areas): a FIFO or a device would give them once, or never end, so only a regular
// file is read in place; "-" (standard input) is read into memory first, and read from there.
bool sourcePath(const std::string& in, InputFile* input, std::string* source, std::string* error) {
  *source = in;
  if (in == "-") {
    if (!input->open(in, kStreamInputByteLimit, error)) return false;
    *source = input->path();
    return true;
  }
  std::error_code failure;
  if (fs::is_regular_file(utf8Path(in), failure)) return true;
  *error = fs::exists(utf8Path(in), failure) ? "not a regular file" : "no such file";
  return false;
}

// The input as it is: its facts, its features and its picture.
struct FixSource {
  TgaFileFacts facts;
  TgaFeatures features;
  Picture picture;
};

bool readSource(const Plugin& plugin, const std::string& source, FixSource* s, std::string* error) {
  if (!readTgaFileFacts(source, &s->facts, error)) return false;
  s->features = tgaFeatures(s->facts.meaning);
  if (s->features.truncated) {
    *error =
        "the pixel data ends early: there is no whole picture to keep (tgahost convert "
        "--allow-truncated writes what there is)";
    return false;
  }
  TgaInfo info;
  return loadPicture(plugin, source, LoadOptions{}, &s->picture, error, &info);
}

// What the new file carries besides its pixels: the areas the input's extras keep, and a footer
// where the plan asks for one.
bool newExtras(const std::string& source,
               const TgaFileFacts& facts,
               const FixPlan& p,
               const FixRequest& r,
               TgaExtras* extras,
               std::vector<std::string>* dropped,
               std::string* error) {
  if (!keptExtras(source, facts, extras, dropped, error)) return false;
  // A footer the file had stays, made anew where it held nothing worth keeping: it is how some
  // consumers tell a TGA 2.0 file, and dropping it would be a change nobody asked for.
  if ((p.addFooter || facts.meaning.footer) && !extras->footer) {
    extras->footer = true;
    extras->extension = newExtensionArea("tgahost", TGAHOST_VERSION);
  }
  // Attribute type 2 (fourth bytes to be kept, not alpha) survives a rewrite at 32 bits; asked
  // to, the type is set by the pixels like any other.
  if (r.repairs.alphaBits && extras->extension.attributeType == 2)
    extras->extension.attributeType = 0;
  if (extras->footer) {
    const uint16_t none[6] = {};
    applyDate(r.date, facts.meaning.extensionValid ? facts.meaning.extension.date : none,
              &extras->extension);
  }
  // The extension and developer areas hang off the footer: a plain file has neither.
  if (r.repairs.noFooter) {
    extras->footer = false;
    extras->colorCorrection.clear();
    extras->developer.clear();
    extras->stampWidth = extras->stampHeight = 0;
  }
  return true;
}

// The new file's bytes: the picture saved through the filter as planned, with the extras, in
// `saved`; then, in `mended` too, with the top-left bit set where the plan asks for it (a
// top-left file holds the rows the filter writes for the picture turned upside down).
bool writeNewFile(const Plugin& plugin,
                  const Picture& picture,
                  const FixPlan& p,
                  const TgaExtras& extras,
                  const std::string& saved,
                  const std::string& mended,
                  Bytes* file,
                  std::string* error) {
  if (!saveTga(plugin, p.topLeft ? flipped(picture) : picture, saved, p.depth, p.runLength, error,
               &extras))
    return false;
  if (!readWholeFile(saved, file) || file->size() < 18) {
    *error = "cannot read the new file back";
    return false;
  }
  if (p.topLeft) (*file)[17] |= 0x20;
  if (writeWholeFile(mended, *file)) return true;
  *error = "cannot write the new file";
  return false;
}

// The new file judged: what it changes, and the readers asked for that it does not satisfy.
struct FixOutcome {
  std::vector<std::string> changes;
  std::vector<CompatResult> unsatisfied;
  bool zeroSize = false;
};

// The new file must show the same picture, and is judged by the same rules as compat.
bool judgeNewFile(const Plugin& plugin,
                  const std::string& mended,
                  const FixSource& s,
                  const FixRequest& r,
                  const std::vector<std::string>& dropped,
                  FixOutcome* outcome,
                  std::string* error) {
  Picture check;
  if (!loadPicture(plugin, mended, LoadOptions{}, &check, error)) {
    *error = "the new file does not load (" + *error + "); nothing written";
    return false;
  }
  if (!samePicture(s.picture, check)) {
    *error = "the new file would show another picture; nothing written";
    return false;
  }
  TgaFileFacts newFacts;
  if (!readTgaFileFacts(mended, &newFacts, error)) return false;
  const TgaFeatures newFeatures = tgaFeatures(newFacts.meaning);
  headerChanges(s.facts.meaning, s.features, newFacts.meaning, &outcome->changes);
  areaChanges(s.facts, newFacts, dropped, r.repairs.noFooter, &outcome->changes);
  for (const CompatReader* reader : r.readers) {
    CompatResult result = judge(*reader, newFeatures);
    if (result.verdict != CompatVerdict::Ok) outcome->unsatisfied.push_back(result);
  }
  outcome->zeroSize = newFeatures.zeroSize;
  return true;
}

// Says what the new file changes and whom it leaves unsatisfied; false, saying why, when it is
// not to be written.
bool reportOutcome(const FixRequest& r, FixOutcome* o) {
  printf("%s%s\n", r.in.c_str(), r.dryRun ? " (dry run: nothing written)" : "");
  if (o->changes.empty())
    o->changes.push_back("nothing to change in the layout; rewritten as the filter writes it");
  for (const std::string& change : o->changes)
    printf("  %s\n", change.c_str());
  for (const CompatResult& u : o->unsatisfied)
    printf("  cannot satisfy %s: %s\n", u.reader->name, u.why.c_str());
  // A file that a reader asked for refuses outright is no fix for it, whatever else it satisfies.
  bool refused = false;
  for (const CompatResult& u : o->unsatisfied)
    refused = refused || u.verdict == CompatVerdict::Refuses;
  if (o->zeroSize && !r.readers.empty()) {
    printf(
        "  the picture is empty (width or height 0): most readers refuse any such file; "
        "nothing written\n");
    return false;
  }
  if (refused && r.satisfyRest) {
    printf("  a reader asked for refuses the new file: nothing written\n");
    return false;
  }
  if (!o->unsatisfied.empty() && !r.satisfyRest) {
    printf(
        "  no file satisfies every reader asked for: nothing written (--satisfy-rest writes the "
        "file for the others)\n");
    return false;
  }
  return true;
}

int replaceOutput(const OutputTarget& to, const Bytes& file) {
  const std::string& out = to.path;
  ReplacingFile target(to);
  if (!target.ok()) return failed(out, target.error());
  if (!writeWholeFile(target.temporaryPath(), file) || !target.commit())
    return failed(out, target.error().empty() ? "cannot write the file" : target.error());
  printf("wrote %s (%zu bytes, the same picture)\n", out.c_str(), file.size());
  return kExitOk;
}

}  // namespace

int runFix(const Plugin& plugin, const Arguments& args) {
  FixRequest request;
  const int usage = readRequest(args, &request);
  if (usage != kExitOk) return usage;
  const std::string& in = request.in;
  std::string error, source;
  InputFile input;
  FixSource s;
  if (!sourcePath(in, &input, &source, &error) || !readSource(plugin, source, &s, &error))
    return failed(in, error);
  FixPlan p = request.forReaders ? plan(s.facts, s.features, s.picture, request.readers)
                                 : keepPlan(s.facts, s.features, s.picture, request.repairs);
  applyRepairs(request.repairs, s.facts, &p);
  // The intermediate files, removed with their folder when done and by a stop signal.
  ScratchFolder scratch;
  if (!scratch.create(temporaryFolder(), "tgahost-fix", {"saved.tga", "fixed.tga"}, &error))
    return failed(in, error);
  const std::string mended = scratch.file("fixed.tga");
  TgaExtras extras;
  std::vector<std::string> dropped;
  Bytes file;
  FixOutcome outcome;
  if (!newExtras(source, s.facts, p, request, &extras, &dropped, &error) ||
      !writeNewFile(plugin, s.picture, p, extras, scratch.file("saved.tga"), mended, &file,
                    &error) ||
      !judgeNewFile(plugin, mended, s, request, dropped, &outcome, &error))
    return failed(in, error);
  if (!reportOutcome(request, &outcome)) return kExitFailed;
  if (request.dryRun) return kExitOk;
  return replaceOutput(OutputTarget(request.out, request.outIdentity), file);
}

}  // namespace tgahost
