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

bool wantsAny(const std::vector<const CompatReader*>& readers,
              std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (wants(readers, name)) return true;
  return false;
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
  const TgaHeader& h = facts.header;
  FixPlan p;
  const bool alpha = picture.hasAlpha();
  // ImageMagick keeps rows as stored; a consumer that needs the bottom-left origin comes first
  // when both are asked for (the verdict on the new file then names ImageMagick).
  p.topLeft = wants(readers, "imagemagick") && !wants(readers, "bottom-left");
  p.runLength = h.runLength() && !wants(readers, "no-rle");
  const uint8_t type = h.imageType & 7u;
  if (type == 1) {
    // The filter writes maps of 24-bit entries from index 0: alpha in the map needs true colour.
    p.depth = alpha || wants(readers, "no-colour-map") ? (alpha ? 32 : 24) : 8;
  } else if (type == 3 && h.pixelDepth == 8) {
    // The filter writes 8 bits as a colour map.
    p.depth = wants(readers, "no-colour-map") ? 24 : 8;
  } else if (f.directColor16) {
    // Alpha in bit 15 goes to 32 bits for the readers that ignore it there.
    const bool expand = wantsAny(readers, {"image-rs", "no-16-bit"}) ||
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
  if (r.origin == "bottom-left" && wants(readers, "imagemagick") && !wants(readers, "bottom-left"))
    return "--origin bottom-left, and imagemagick shows such a file upside down";
  return "";
}

// The file as it is, in what the filter's save can write, with the repairs asked for.
FixPlan keepPlan(const TgaFileFacts& facts,
                 const TgaFeatures& f,
                 const Picture& picture,
                 const Repairs& r) {
  const TgaHeader& h = facts.header;
  FixPlan p;
  const bool alpha = picture.hasAlpha();
  p.runLength = h.runLength();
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
  if (r.byRow) p->runLength = facts.header.runLength();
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
  if (!before.imageId.empty())
    changes->push_back(after.imageId == before.imageId
                           ? "image ID kept (" + std::to_string(before.imageId.size()) + " bytes)"
                           : "image ID shortened to " + std::to_string(after.imageId.size()) +
                                 " bytes");
  if (before.extensionValid && after.extensionValid) {
    changes->push_back("extension area kept");
    if (before.extension.attributeType != after.extension.attributeType)
      changes->push_back("attribute type " + std::to_string(before.extension.attributeType) +
                         " -> " + std::to_string(after.extension.attributeType) + " (" +
                         (after.extension.attributeType == 3 ? "alpha" : "no alpha") + ")");
    if (before.extension.postageStamp && after.extension.postageStamp)
      changes->push_back("postage stamp made again from the picture");
  } else if (after.extensionValid) {
    changes->push_back("extension area added");
  }
  // Counted from the directories themselves: the facts list only the first tags.
  if (before.developerValid && before.meaning.developerTagCount > 0 && after.developerValid)
    changes->push_back("developer area kept (" + std::to_string(after.meaning.developerTagCount) +
                       " of " + std::to_string(before.meaning.developerTagCount) + " fields)");
  if (!before.footer && after.footer) changes->push_back("TGA 2.0 footer added");
  if (before.footer && !after.footer)
    changes->push_back(stripped ? "TGA 2.0 footer removed, with the areas it pointed at"
                                : "TGA 2.0 footer removed (it pointed at nothing this file holds)");
  changes->insert(changes->end(), dropped.begin(), dropped.end());
}

std::string mapText(const TgaHeader& h) {
  if (h.colorMapType != 1) return "none";
  return "first index " + std::to_string(h.colorMapFirst) + ", " +
         std::to_string(h.colorMapLength) + " entries of " + std::to_string(h.colorMapEntrySize) +
         " bits";
}

void headerChanges(const TgaFileFacts& before,
                   const TgaFeatures& f,
                   const TgaHeader& after,
                   std::vector<std::string>* changes) {
  const TgaHeader& b = before.header;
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
  if (b.alphaBits() != after.alphaBits())
    changes->push_back("descriptor alpha bits " + std::to_string(b.alphaBits()) + " -> " +
                       std::to_string(after.alphaBits()));
  if (after.runLength() && (f.runCrossesRow || f.rawCrossesRow || f.packetPastEnd))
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

}  // namespace

int runFix(const Plugin& plugin, const Arguments& args) {
  const std::string& in = args.positional[0];
  const std::string& out = args.positional[1];
  std::vector<const CompatReader*> readers;
  std::string error;
  Repairs repairs;
  DateSetting date;
  if (!readDateSetting(args, &date, &error)) return commandUsageError("fix", error);
  for (const RepairFlag& flag : kRepairFlags)
    repairs.*flag.field = args.has(flag.option);
  if (args.options.origin != Origin::Source)
    repairs.origin = args.options.origin == Origin::TopLeft ? "top-left" : "bottom-left";
  // Repairs named without --for are all the user wants: no reader is planned for or judged.
  const bool forReaders = args.has("--for") || !repairs.any();
  if (forReaders) readers = askedReaders(args);
  const std::string conflict = contradiction(repairs, readers);
  if (!conflict.empty()) return commandUsageError("fix", conflict);
  // The file is written only once it is whole and checked: a folder or standard output is not
  // such a place.
  if (out == "-" || outputIdentity(out).folder)
    return commandUsageError("fix", out + " is not a file to write");
  // The input is read several times over (its facts, its pixels, its areas): a FIFO or a
  // device would give them once, or never end.
  // "-" (standard input) is read into memory first, and read from there.
  InputFile input;
  std::string source = in;
  std::error_code failure;
  if (in == "-") {
    if (!input.open(in, kStreamInputByteLimit, &error)) return failed(in, error);
    source = input.path();
  } else if (!fs::is_regular_file(utf8Path(in), failure)) {
    return failed(in, fs::exists(utf8Path(in), failure) ? "not a regular file" : "no such file");
  }
  TgaFileFacts facts;
  if (!readTgaFileFacts(source, &facts, &error)) return failed(in, error);
  const TgaFeatures features = tgaFeatures(facts.meaning);
  if (features.truncated)
    return failed(in,
                  "the pixel data ends early: there is no whole picture to keep (tgahost "
                  "convert --allow-truncated writes what there is)");
  Picture picture;
  TgaInfo info;
  if (!loadPicture(plugin, source, LoadOptions{}, &picture, &error, &info))
    return failed(in, error);

  FixPlan p = forReaders ? plan(facts, features, picture, readers)
                         : keepPlan(facts, features, picture, repairs);
  applyRepairs(repairs, facts, &p);
  // The intermediate files, removed with their folder when done and by a stop signal.
  ScratchFolder scratch;
  if (!scratch.create(temporaryFolder(), "tgahost-fix", {"saved.tga", "fixed.tga"}, &error))
    return failed(in, error);
  const std::string saved = scratch.file("saved.tga");
  const std::string mended = scratch.file("fixed.tga");
  // A top-left file holds the rows the filter writes for the picture turned upside down.
  TgaExtras extras;
  std::vector<std::string> dropped;
  if (!keptExtras(source, facts, &extras, &dropped, &error)) return failed(in, error);
  // A footer the file had stays, made anew where it held nothing worth keeping: it is how some
  // consumers tell a TGA 2.0 file, and dropping it would be a change nobody asked for.
  if ((p.addFooter || facts.footer) && !extras.footer) {
    extras.footer = true;
    extras.extension = newExtensionArea("tgahost", TGAHOST_VERSION);
  }
  // Attribute type 2 (fourth bytes to be kept, not alpha) survives a rewrite at 32 bits; asked
  // to, the type is set by the pixels like any other.
  if (repairs.alphaBits && extras.extension.attributeType == 2) extras.extension.attributeType = 0;
  if (extras.footer) {
    const uint16_t none[6] = {};
    applyDate(date, facts.extensionValid ? facts.extension.date : none, &extras.extension);
  }
  // The extension and developer areas hang off the footer: a plain file has neither.
  if (repairs.noFooter) {
    extras.footer = false;
    extras.colorCorrection.clear();
    extras.developer.clear();
    extras.stampWidth = extras.stampHeight = 0;
  }
  if (!saveTga(plugin, p.topLeft ? flipped(picture) : picture, saved, p.depth, p.runLength, &error,
               &extras))
    return failed(in, error);
  Bytes file;
  if (!readWholeFile(saved, &file) || file.size() < 18)
    return failed(in, "cannot read the new file back");
  if (p.topLeft) file[17] |= 0x20;
  if (!writeWholeFile(mended, file)) return failed(in, "cannot write the new file");

  // The new file must show the same picture, and is judged by the same rules.
  Picture check;
  if (!loadPicture(plugin, mended, LoadOptions{}, &check, &error))
    return failed(in, "the new file does not load (" + error + "); nothing written");
  if (!samePicture(picture, check))
    return failed(in, "the new file would show another picture; nothing written");
  TgaFileFacts newFacts;
  if (!readTgaFileFacts(mended, &newFacts, &error)) return failed(in, error);
  const TgaFeatures newFeatures = tgaFeatures(newFacts.meaning);
  std::vector<std::string> changes;
  headerChanges(facts, features, newFacts.header, &changes);
  areaChanges(facts, newFacts, dropped, repairs.noFooter, &changes);
  std::vector<CompatResult> unsatisfied;
  for (const CompatReader* reader : readers) {
    CompatResult r = judge(*reader, newFeatures);
    if (r.verdict != CompatVerdict::Ok) unsatisfied.push_back(r);
  }

  const bool dryRun = args.options.dryRun;
  printf("%s%s\n", in.c_str(), dryRun ? " (dry run: nothing written)" : "");
  if (changes.empty())
    changes.push_back("nothing to change in the layout; rewritten as the filter writes it");
  for (const std::string& change : changes)
    printf("  %s\n", change.c_str());
  for (const CompatResult& r : unsatisfied)
    printf("  cannot satisfy %s: %s\n", r.reader->name, r.why.c_str());
  // A file that a reader asked for refuses outright is no fix for it, whatever else it satisfies.
  bool refused = false;
  for (const CompatResult& r : unsatisfied)
    refused = refused || r.verdict == CompatVerdict::Refuses;
  if (newFeatures.zeroSize && !readers.empty()) {
    printf(
        "  the picture is empty (width or height 0): most readers refuse any such file; "
        "nothing written\n");
    return kExitFailed;
  }
  if (refused && args.options.satisfyRest) {
    printf("  a reader asked for refuses the new file: nothing written\n");
    return kExitFailed;
  }
  if (!unsatisfied.empty() && !args.options.satisfyRest) {
    printf(
        "  no file satisfies every reader asked for: nothing written (--satisfy-rest writes the "
        "file for the others)\n");
    return kExitFailed;
  }
  if (dryRun) return kExitOk;
  ReplacingFile target(out);
  if (!target.ok()) return failed(out, target.error());
  if (!writeWholeFile(target.temporaryPath(), file) || !target.commit())
    return failed(out, target.error().empty() ? "cannot write the file" : target.error());
  printf("wrote %s (%zu bytes, the same picture)\n", out.c_str(), file.size());
  return kExitOk;
}

}  // namespace tgahost
