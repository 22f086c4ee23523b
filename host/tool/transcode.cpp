// tgahost decode, encode and convert: one input into one output in the command's own format, or
// several inputs into --out-dir as jobs of the one runner (batch.h).
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "batch.h"
#include "grey.h"
#include "input_file.h"
#include "png_io.h"
#include "safe_file.h"
#include "tga_extras.h"
#include "tga_facts.h"
#include "tga_files.h"
#include "tool.h"
#include "utf8_path.h"

#ifndef TGAHOST_VERSION
#define TGAHOST_VERSION "unknown"
#endif

namespace tgahost {

namespace {

const char* channelName(int32_t channels) {
  static const char* const kNames[] = {"grey", "grey+alpha", "RGB", "RGBA"};
  return channels >= 1 && channels <= 4 ? kNames[channels - 1] : "?";
}

// ---- decode, encode, convert ----

const char* formatName(Format format) {
  return format == Format::Png ? "PNG" : "TGA";
}

const char* extensionOf(Format format) {
  return format == Format::Png ? ".png" : ".tga";
}

std::string lowerExtension(const std::string& path) {
  std::string ext = utf8Name(utf8Path(path).extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return ext;
}

// Each command writes its own format, whatever the output is called: an output named for the
// other format is refused, since that is what a shell glob makes of several inputs (decode *.tga
// would otherwise replace the last file with the first). "-", and a device, a FIFO or standard
// output by another name (/dev/stdout) without an extension, get the command's format.
bool checkOutputName(const CommandSpec& command,
                     const std::string& out,
                     const FileIdentity& target,
                     std::string* error) {
  if (out == "-") return true;
  const std::string ext = lowerExtension(out);
  if (ext == extensionOf(command.output)) return true;
  const std::string shown = displayName(out, true);
  const std::string name = command.name;
  if (ext == ".png" || ext == ".tga") {
    const bool png = ext == ".png";
    *error = name + " writes " + formatName(command.output) + ", and " + shown + " names a " +
             (png ? "PNG" : "TGA") + " file (" + writersOf(png ? Format::Png : Format::Tga) +
             "); to " + name + " several files, give them with --out-dir DIR";
    return false;
  }
  if (ext.empty() && target.known && !target.folder &&
      (!target.regular || target == outputIdentity("-")))
    return true;
  *error = "the output " + shown + " must end in " + extensionOf(command.output) + " (" + name +
           " writes " + formatName(command.output) + "), or be - for standard output";
  return false;
}

// The depth a PNG becomes without --depth, and the words that say why.
int32_t depthForPng(const PngFacts& facts, const Picture& picture, std::string* why) {
  if (facts.colourType == 3) {
    *why = facts.transparency ? "palette PNG with transparency" : "palette PNG";
    return facts.transparency ? 32 : 8;
  }
  *why = std::string(channelName(picture.channels)) + " PNG";
  switch (picture.channels) {
    case 1:
      return 8;
    case 3:
      return 24;
    default:
      return 32;
  }
}

// One decode, encode or convert as its steps see it: the command, its options as parsed, and
// what is worked out from them before anything is opened.
struct Settings {
  const CommandSpec* command = nullptr;
  const Options* given = nullptr;
  LoadOptions options;  // the limits, and the band (its row count once the file is probed)
  bool band = false;
  bool footer = true;
  bool idGiven = false;
  DateSetting date;
};

// The options were checked as they were parsed: only $SOURCE_DATE_EPOCH can be wrong here (false
// with the reason).
bool readSettings(const Arguments& args, Settings* settings, std::string* error) {
  const Options& given = args.options;
  if (!readDateSetting(args, &settings->date, error)) return false;
  settings->command = findCommand(args.command);
  settings->given = &given;
  settings->options = loadLimits(given);
  settings->options.firstRow = given.firstRow;
  settings->options.rowCount = given.rows;
  settings->options.readBufferSize = given.readBuffer;
  settings->band = args.has("--first-row") || args.has("--rows");
  settings->footer = !given.noFooter;
  settings->idGiven = args.has("--id");
  return true;
}

// What the output is made from: the picture, the depth the source suggests and why, and what
// the source holds besides the picture.
struct Source {
  Picture picture;
  int32_t depth = 0;
  std::string depthWhy;
  TgaExtras extras;
  uint16_t date[6] = {};     // the source's own date and time; all 0 when it gives none
  bool topLeft = false;      // the source stores its top row first
  PictureMetadata metadata;  // what crosses the format boundary (encode, decode)
};

int readPngSource(const Reporter& report,
                  const std::string& in,
                  const InputFile& input,
                  const Settings& settings,
                  Source* source) {
  std::string error;
  PngFacts facts;
  if (!readPng(input.path(), &source->picture, &error, settings.options.maxPixels, &facts)) {
    report.error(displayName(in), error);
    return kExitFailed;
  }
  for (const std::string& warning : facts.warnings)
    report.warning(displayName(in), warning);
  source->depth = depthForPng(facts, source->picture, &source->depthWhy);
  std::vector<std::string> unheld;
  if (!readPngMetadata(input.path(), &source->metadata, &unheld, &error)) {
    report.error(displayName(in), error);
    return kExitFailed;
  }
  for (const std::string& what : unheld)
    report.warning(displayName(in), what);
  if (source->metadata.hasDate)
    std::copy(source->metadata.date, source->metadata.date + 6, source->date);
  if (facts.bitDepth == 16)
    report.warning(
        displayName(in),
        "16-bit channels reduced to 8 bits (their high bytes): a TGA file holds at most 8 "
        "bits a channel");
  return kExitOk;
}

// A band must lie inside the picture: said as a usage error, before loading.
int checkBand(const Plugin& plugin,
              const Reporter& report,
              const std::string& in,
              const InputFile& input,
              Settings* settings) {
  TgaInfo info;
  std::string error;
  if (!probeTga(plugin, input.path(), &info, &error)) {
    report.error(displayName(in), error);
    return kExitFailed;
  }
  const long height = info.record.height, first = settings->given->firstRow;
  const long rows = settings->given->rows < 0 ? height - first : settings->given->rows;
  if (first >= height)
    return report.usage("--first-row " + std::to_string(first) + " is past the last row (" +
                        std::to_string(height - 1) + ") of " + displayName(in));
  if (rows < 1 || first + rows > height)
    return report.usage("rows " + std::to_string(first) + " to " +
                        std::to_string(first + rows - 1) + " go past the last row (" +
                        std::to_string(height - 1) + ") of " + displayName(in));
  settings->options.rowCount = static_cast<int32_t>(rows);
  return kExitOk;
}

// The software fields of an extension area written by this tool.
TgaExtensionArea thisSoftware() {
  return newExtensionArea("tgahost", TGAHOST_VERSION);
}

// What the TGA 2.0 areas kept from a source hold, one phrase each ("the author", "3 developer
// fields"); empty when there is nothing a plain file would lose.
std::vector<std::string> areaContents(const TgaExtras& extras) {
  std::vector<std::string> held;
  if (!extras.footer) return held;
  const TgaExtensionArea& x = extras.extension;
  auto text = [&](const std::string& value, const char* what) {
    if (!value.empty()) held.push_back(what);
  };
  text(x.author, "the author");
  if (std::any_of(x.comments.begin(), x.comments.end(),
                  [](const std::string& c) { return !c.empty(); }))
    held.push_back("the comments");
  if (std::any_of(x.date, x.date + 6, [](uint16_t v) { return v != 0; }))
    held.push_back("the date");
  text(x.jobName, "the job");
  if (x.jobTime[0] || x.jobTime[1] || x.jobTime[2]) held.push_back("the job time");
  text(x.software, "the software");
  if (x.keyColor) held.push_back("the key colour");
  if (x.pixelAspect[0] && x.pixelAspect[1]) held.push_back("the pixel aspect ratio");
  if (x.gamma[0] && x.gamma[1]) held.push_back("the gamma");
  if (!extras.colorCorrection.empty()) held.push_back("the colour correction table");
  if (extras.stampWidth > 0 && extras.stampHeight > 0) held.push_back("the postage stamp");
  if (x.attributeType == 2) held.push_back("attribute type 2 (fourth bytes kept, not alpha)");
  if (!extras.developer.empty())
    held.push_back(std::to_string(extras.developer.size()) + " developer field" +
                   (extras.developer.size() == 1 ? "" : "s"));
  return held;
}

// What a convert keeps of the source besides its picture; what it cannot keep is said.
bool keepExtras(const Reporter& report,
                const std::string& in,
                const std::string& path,
                const TgaFileFacts& facts,
                const Settings& settings,
                TgaExtras* extras) {
  std::vector<std::string> dropped;
  std::string error;
  if (!keptExtras(path, facts, extras, &dropped, &error)) {
    report.error(displayName(in), error);
    return false;
  }
  // The colour-correction table and the developer tags are judged by keptExtras, which says
  // what it leaves out; the reading's own word on them would say it twice.
  const std::vector<std::string> problems = facts.problems();
  for (size_t i = 0; i < problems.size(); ++i) {
    const bool judged = i < facts.meaning.problemCount && i < TGA_MEANING_MAX_PROBLEMS &&
                        (facts.meaning.problems[i].kind == TGA_MEANING_PROBLEM_COLOR_CORRECTION ||
                         facts.meaning.problems[i].kind == TGA_MEANING_PROBLEM_DEVELOPER_TAG);
    if (!judged) dropped.push_back("not kept: " + problems[i]);
  }
  if (!settings.footer) {
    const std::vector<std::string> held = areaContents(*extras);
    if (!held.empty()) {
      std::string list;
      for (size_t i = 0; i < held.size(); ++i)
        list += (i == 0 ? "" : i + 1 == held.size() ? " and " : ", ") + held[i];
      report.warning(displayName(in),
                     "--no-footer drops what the source's TGA 2.0 areas hold: " + list);
    }
    extras->footer = false;
  } else {
    const TgaExtensionArea fresh = thisSoftware();
    if (!facts.meaning.extensionValid) {
      extras->extension = fresh;
    } else {
      extras->extension.software = fresh.software;
      extras->extension.softwareVersion = fresh.softwareVersion;
      extras->extension.softwareLetter = ' ';
    }
    extras->footer = true;
  }
  if (settings.footer)
    for (const std::string& what : dropped)
      report.warning(displayName(in), what);
  return true;
}

// Fourth bytes that are "data to be retained" stay as they are in a 32-bit file: loaded again
// as stored rather than as the colour-only picture they mean (only such files are read twice).
bool retainsFourthBytes(const Settings& settings, const TgaInfo& info) {
  const TgaFileFacts& facts = info.facts;
  return settings.command->keepsSource && info.factsRead && facts.meaning.extensionValid &&
         facts.meaning.extension.attributeType == 2 && facts.meaning.header.pixelDepth == 32 &&
         (settings.given->depth == 0 || settings.given->depth == 32);
}

bool loadAsStored(const Plugin& plugin,
                  const Reporter& report,
                  const std::string& in,
                  const InputFile& input,
                  const Settings& settings,
                  Picture* picture) {
  RawImage raw;
  TgaInfo again;
  std::string error;
  if (!loadTga(plugin, input.path(), settings.options, &again, &raw, &error)) {
    report.error(displayName(in), error);
    return false;
  }
  raw.alphaUse = AlphaUse::Straight;
  *picture = toPicture(raw);
  return true;
}

// What the load showed that the file does not hold as such.
void warnAboutLoad(const Reporter& report, const std::string& in, const TgaInfo& info) {
  if (info.truncatedAfterRow >= 0)
    report.warning(displayName(in), truncationMessage(info) +
                                        "; the rows after it are as the filter completed them");
  for (const std::string& warning : loadWarnings(info))
    report.warning(displayName(in), warning);
}

// What the reading gives the output besides the picture: the date, a PNG's metadata (saying
// what it cannot hold), the origin and the depth.
void takeFacts(const Reporter& report,
               const std::string& in,
               const TgaInfo& info,
               bool pngOutput,
               Source* source) {
  const TgaFileFacts& facts = info.facts;
  if (info.factsRead && facts.meaning.extensionValid)
    std::copy(facts.meaning.extension.date, facts.meaning.extension.date + 6, source->date);
  if (pngOutput && info.factsRead) {
    std::vector<std::string> unheld;
    source->metadata = tgaMetadata(facts, &unheld);
    for (const std::string& what : unheld)
      report.warning(displayName(in), what);
  }
  // Top row first as the filter reads it: bit 5 set and bit 4 clear.
  source->topLeft = info.record.viewPerspective == VIEW_TOP_FIRST;
  source->depth = info.record.bitsPerPixel;
  source->depthWhy = "as the source";
}

int readTgaSource(const Plugin& plugin,
                  const Reporter& report,
                  const std::string& in,
                  const InputFile& input,
                  Settings* settings,
                  bool pngOutput,
                  Source* source) {
  if (settings->band) {
    const int status = checkBand(plugin, report, in, input, settings);
    if (status != kExitOk) return status;
  }
  std::string error;
  // --rgba: each row widened as it arrives, rather than a second picture afterwards.
  LoadOptions options = settings->options;
  if (pngOutput && settings->given->rgba) options.channels = 4;
  TgaInfo info;
  if (!loadPicture(plugin, input.path(), options, &source->picture, &error, &info)) {
    report.error(displayName(in), error);
    return kExitFailed;
  }
  const bool retained = retainsFourthBytes(*settings, info);
  if (retained && !loadAsStored(plugin, report, in, input, *settings, &source->picture))
    return kExitFailed;
  warnAboutLoad(report, in, info);
  if (settings->command->keepsSource &&
      !keepExtras(report, in, input.path(), info.facts, *settings, &source->extras))
    return kExitFailed;
  if (retained) source->extras.extension.attributeType = 2;
  takeFacts(report, in, info, pngOutput, source);
  return kExitOk;
}

// Where the "wrote" line goes: stderr when the picture itself goes to stdout (`output`: the
// output's identity, found before the write or after it; standard output by another name is
// there before).
FILE* messageStream(const std::string& out, const FileIdentity& output) {
  return out == "-" || output == outputIdentity("-") ? stderr : stdout;
}

// ", 1234 bytes" for the "wrote" line of a file written; nothing for a stream.
std::string writtenBytes(const std::string& out, const FileIdentity& written) {
  if (!written.regular || out == "-") return "";
  return ", " + std::to_string(written.size) + " bytes";
}

int writePngOutput(const Reporter& report,
                   Picture picture,
                   const OutputTarget& target,
                   bool rgba,
                   int level,
                   const PictureMetadata& metadata) {
  const std::string& out = target.path;
  std::string error;
  const std::string shown = displayName(out, true);
  if (rgba && picture.channels != 4) picture = withChannels(picture, 4);
  if (!writePng(target, picture, &error, level, pngMetadataChunks(metadata, picture.channels))) {
    report.error(shown, error);
    return kExitFailed;
  }
  if (!report.batch())
    fprintf(messageStream(out, target.identity), "wrote %s (%d x %d, %s)\n", shown.c_str(),
            picture.width, picture.height, channelName(picture.channels));
  return kExitOk;
}

// What the host adds to the file besides the filter's rows: the software and date of a fresh
// extension area, the ID asked for, the origin.
void completeExtras(const Reporter& report,
                    const std::string& in,
                    const Settings& settings,
                    Source* source) {
  TgaExtras& extras = source->extras;
  if (settings.command->input == Format::Png) {
    std::vector<std::string> reduced;
    TgaExtensionArea area = thisSoftware();
    std::string imageId;
    metadataToTga(source->metadata, &area, &imageId, &reduced);
    extras.imageId = imageId;
    if (settings.footer) {
      extras.footer = true;
      extras.extension = area;
      for (const std::string& what : reduced)
        report.warning(displayName(in), what);
    } else {
      PictureMetadata dropped = source->metadata;
      dropped.imageId.clear();
      if (!dropped.empty())
        report.warning(
            displayName(in),
            "--no-footer drops the PNG's gamma, pixel aspect, background, date and text: "
            "only an extension area holds them");
    }
  }
  if (settings.idGiven) extras.imageId = settings.given->id;
  if (extras.footer) applyDate(settings.date, source->date, &extras.extension);
  extras.topLeft = settings.given->origin == Origin::Source
                       ? source->topLeft
                       : settings.given->origin == Origin::TopLeft;
}

// --grey: an 8-bit grey-scale file (image type 3, or 11 run-length) of the picture's grey.
int writeGreyOutput(const Plugin& plugin,
                    const Reporter& report,
                    const std::string& in,
                    const Settings& settings,
                    Source* source,
                    const OutputTarget& target) {
  const Picture& picture = source->picture;
  const size_t c = static_cast<size_t>(picture.channels);
  bool colour = false, alpha = false;
  for (size_t i = 0; i < picture.pixels.size(); i += c) {
    const uint8_t* p = &picture.pixels[i];
    if (c >= 3 && (p[0] != p[1] || p[1] != p[2])) colour = true;
    if (picture.hasAlpha() && p[c - 1] != 255) alpha = true;
  }
  if (colour)
    report.warning(displayName(in),
                   "colour reduced to grey (BT.601 luma): a grey-scale file holds grey only");
  if (alpha)
    report.warning(displayName(in), "alpha dropped: an 8-bit grey-scale file holds grey only");
  completeExtras(report, in, settings, source);
  if (source->extras.stampWidth > 0)
    report.warning(displayName(in), "the postage stamp is not kept in grey-scale output");
  const Picture grey = withChannels(picture, 1);
  bool runLength = settings.given->runLength;
  std::string error;
  const std::string& out = target.path;
  const std::string shown = displayName(out, true);
  if (!saveGreyTga(plugin, grey, target, &runLength, source->extras, &error)) {
    report.error(shown, error);
    return kExitFailed;
  }
  std::string packing = runLength ? "run-length" : "uncompressed";
  if (settings.given->runLength && !runLength) packing += " (run-length would be larger)";
  const FileIdentity written = outputIdentity(out);
  const std::string size = writtenBytes(out, written);
  if (!report.batch())
    fprintf(messageStream(out, written), "wrote %s (%d x %d, 8 bits per pixel grey-scale, %s%s)\n",
            shown.c_str(), grey.width, grey.height, packing.c_str(), size.c_str());
  return kExitOk;
}

// --depth, else the source's own depth, which keeps what the source holds unless its picture has
// more than that depth writes (grey+alpha at 16 bits, alpha in a colour map): then 32 bits. *why
// says why, when it was not asked for.
int32_t outputDepth(const Reporter& report,
                    const std::string& in,
                    const Settings& settings,
                    const Source& source,
                    std::string* why) {
  if (settings.given->depth != 0) return settings.given->depth;
  *why = source.depthWhy;
  const std::vector<std::string> losses = savingLosses(source.picture, source.depth);
  if (losses.empty() || source.depth == 32) return source.depth;
  *why = "not " + std::to_string(source.depth) +
         " as the source, which would lose what it holds: " + losses.front();
  // Batch work prints no "wrote" line to say it.
  if (report.batch()) report.warning(displayName(in), "written at 32 bits per pixel, " + *why);
  return 32;
}

int writeTgaOutput(const Plugin& plugin,
                   const Reporter& report,
                   const std::string& in,
                   const Settings& settings,
                   Source* source,
                   const OutputTarget& target) {
  if (settings.given->grey) return writeGreyOutput(plugin, report, in, settings, source, target);
  std::string why;
  const int32_t depth = outputDepth(report, in, settings, *source, &why);
  for (const std::string& loss : savingLosses(source->picture, depth))
    report.warning(displayName(in), loss);
  TgaExtras& extras = source->extras;
  completeExtras(report, in, settings, source);

  std::string error;
  const std::string& out = target.path;
  const std::string shown = displayName(out, true);
  // --rle never gives a file larger than an uncompressed one (noise packs into runs of one).
  RunLengthChoice choice;
  if (!saveTga(plugin, source->picture, target, depth, settings.given->runLength, &error, &extras,
               &choice)) {
    report.error(shown, error);
    return kExitFailed;
  }
  const bool runLength = choice.kept;
  const uint64_t runBytes = choice.runBytes, rawBytes = choice.rawBytes;
  std::string bits = std::to_string(depth) + " bits per pixel";
  if (!why.empty()) bits += " (" + why + ")";
  std::string packing = runLength ? "run-length" : "uncompressed";
  if (settings.given->runLength && !runLength)
    packing += " (run-length pixel data would take " + std::to_string(runBytes) + " bytes, not " +
               std::to_string(rawBytes) + ")";
  const FileIdentity written = outputIdentity(out);
  const std::string size = writtenBytes(out, written);
  if (!report.batch())
    fprintf(messageStream(out, written), "wrote %s (%d x %d, %s, %s%s)\n", shown.c_str(),
            source->picture.width, source->picture.height, bits.c_str(), packing.c_str(),
            size.c_str());
  return kExitOk;
}

}  // namespace

int transcodeOne(const Plugin& plugin,
                 const Arguments& args,
                 const std::string& in,
                 const std::string& out,
                 const Reporter& report) {
  const CommandSpec& command = *findCommand(args.command);
  auto usage = [&](const std::string& message) { return report.usage(message); };
  std::string error;
  // A folder is never written over, whatever its name; one named as the output of a single
  // file is most likely meant for batch work.
  const FileIdentity target = outputIdentity(out);
  if (out != "-" && target.folder)
    return usage(displayName(out, true) + " is a folder, not a file to write" +
                 (report.batch() ? "" : "; to write into it, give --out-dir " + out));
  if (!checkOutputName(command, out, target, &error)) return usage(error);
  // Batch work checks the settings once, before its jobs: only a single file fails here.
  Settings settings;
  if (!readSettings(args, &settings, &error)) return usageError(error);
  if (out == "-" && isatty(STDOUT_FILENO))
    return usage("standard output is a terminal; redirect it to a file or a pipe");

  // Never read from and write to the same file, unless a convert replaces its own input (which
  // is complete in memory before the save starts).
  const FileIdentity named = inputIdentity(in);
  if (named == target && !command.keepsSource)
    return usage(displayName(out, true) + " is the input file " + displayName(in) +
                 "; write to another name");

  InputFile input;
  if (!input.open(in, named, streamByteLimit(settings.options.maxPixels), &error)) {
    report.error(displayName(in), error);
    return kExitFailed;
  }
  Source source;
  const bool pngOutput = command.output == Format::Png;
  const int status = command.input == Format::Png
                         ? readPngSource(report, in, input, settings, &source)
                         : readTgaSource(plugin, report, in, input, &settings, pngOutput, &source);
  if (status != kExitOk) return status;
  return pngOutput
             ? writePngOutput(report, std::move(source.picture), OutputTarget(out, target),
                              settings.given->rgba, settings.given->pngLevel, source.metadata)
             : writeTgaOutput(plugin, report, in, settings, &source, OutputTarget(out, target));
}

namespace {

// Several inputs into --out-dir, each a decode, encode or convert of its own.
int runBatchCommand(const Plugin& plugin, const Arguments& args, const CommandSpec& command) {
  std::string error;
  Settings settings;  // checked once, before any file is touched
  std::vector<std::string> inputs;
  if (!readSettings(args, &settings, &error)) return usageError(error);
  if (!listedInputs(args, &inputs, &error)) return usageError(error);
  std::vector<WorkItem> items = planBatch(inputs, args.options.outDir, extensionOf(command.input),
                                          extensionOf(command.output));
  if (args.options.newer) skipUpToDate(&items);
  return runItems(args.command, args.command + ": ", "written", std::move(items), args.options.jobs,
                  [&](WorkItem& item, const Reporter& report) {
                    return transcodeOne(plugin, args, item.in, item.out, report);
                  });
}

}  // namespace

int runTranscode(const Plugin& plugin, const Arguments& args) {
  const CommandSpec& command = *findCommand(args.command);
  if (args.has("--out-dir")) return runBatchCommand(plugin, args, command);
  return transcodeOne(plugin, args, args.positional[0], args.positional[1], Reporter(args.command));
}

}  // namespace tgahost
