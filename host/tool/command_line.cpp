// tgahost's command line: the option and command tables, the parser that binds every value to
// its field once, and the usage texts built from the same tables.
#include "command_line.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "compat.h"
#include "tga_extras.h"
#include "tool.h"

namespace tgahost {

// hardware_concurrency may return 0 when the number of processors is not known, so 1 is the floor,
// the same lowest value --jobs accepts. It runs whenever an Options is made, as the initial value
// of its jobs field.
int defaultJobs() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// ---- the options: each one's value parsed into its field ----

// How an option's value becomes its field: false with the reason when the text is not one.
using Bind = std::function<
    bool(const std::string& name, const std::string& text, Options* options, std::string* error)>;

// One row of the option table. Whether `value` is empty decides how scan treats the option: empty
// makes it a flag, collected by name; anything else makes it consume a value, which bind() then
// hands to `bind` without testing that one is set. So a row with a `value` text must also have a
// `bind`.
struct OptionSpec {
  // The exact spelling, dashes included, that findOption compares and that Arguments::has is asked
  // for.
  const char* name = nullptr;
  std::string value = {};  // how the usage names its value; "" for a flag
  std::string help = {};
  Bind bind = {};                 // an option with a value: where it goes
  bool Options::*flag = nullptr;  // a flag's field; none for fix's repairs, asked for by name
  bool emptyAllowed = false;      // an empty value means something of its own
  bool everyCommand = false;      // taken by every command, and listed in each one's help
};

// A whole decimal number in [low, high].
template <typename T>
Bind wholeNumber(T Options::*field, long long low, long long high) {
  // The lambda runs long after this function has returned, so it captures the field pointer and
  // both limits by copy.
  return
      [=](const std::string& name, const std::string& text, Options* options, std::string* error) {
        // strtoll leaves `end` at the first character it did not use: for "12x" that is the 'x',
        // so the test for '\0' refuses the text instead of taking 12.
        char* end = nullptr;
        // strtoll sets errno when the number overflows but does not clear it on success, so a
        // value left by an earlier call would make a good number look out of range.
        errno = 0;
        // Base 10 is fixed: "010" is ten, not eight, and "0x10" stops at the 'x' and is refused. A
        // number too large for long long comes back clamped with errno set, so it is refused even
        // where `high` is itself very large.
        const long long value = strtoll(text.c_str(), &end, 10);
        // Digits only: strtoll would also take leading blanks and a sign.
        if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' ||
            errno != 0 || value < low || value > high) {
          *error = name + " needs a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + text + "'";
          // The field is written only after all the tests, so a refused text leaves the default in
          // place.
          return false;
        }
        // The cast loses nothing as long as the caller's limits fit T: the read buffer's highest
        // value, 1073741824, fits its int32_t, and no limit below 0 is passed for the unsigned
        // maxPixels.
        options->*field = static_cast<T>(value);
        return true;
      };
}

// Takes the text as it stands and cannot fail. The options bound this way do not set emptyAllowed,
// so scan has already refused an empty value before this runs.
Bind text(std::string Options::*field) {
  return [=](const std::string&, const std::string& value, Options* options, std::string*) {
    options->*field = value;
    return true;
  };
}

// The words of a choice joined as the usage shows them ("8|16|24|32") or as a message says them
// ("8, 16, 24 or 32").
template <typename T>
std::string joined(const std::vector<std::pair<std::string, T>>& words, bool asList) {
  // The separator goes before each word but the first. As a list, four words give "8", then ",
  // 16", ", 24" and " or 32"; two give "bottom-left or top-left". Without asList it is '|'
  // throughout.
  std::string out;
  for (size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : !asList ? "|" : i + 1 == words.size() ? " or " : ", ") + words[i].first;
  return out;
}

// An option that takes one of `words`, each giving its value: "--origin takes bottom-left or
// top-left, not 'up'".
template <typename T>
OptionSpec choice(const char* name,
                  T Options::*field,
                  const std::vector<std::pair<std::string, T>>& words,
                  const std::string& help) {
  // `words` is captured by copy: the list written in the option table is a temporary that is gone
  // by the time a command line is parsed.
  Bind bind = [=](const std::string& option, const std::string& value, Options* options,
                  std::string* error) {
    // The comparison is of whole texts and heeds case: "Top-Left" is refused, and so is "08" for
    // --depth, though it names the same number as "8".
    for (const auto& [word, meant] : words) {
      if (value == word) {
        options->*field = meant;
        return true;
      }
    }
    *error = option + " takes " + joined(words, true) + ", not '" + value + "'";
    return false;
  };
  // The joined words serve as the usage text and, not being empty, also tell scan that the option
  // takes a value.
  return {.name = name, .value = joined(words, false), .help = help, .bind = bind};
}

// A flag: `field` set when it is given (nullptr: fix's repairs, which fix asks for by name).
OptionSpec flag(const char* name, bool Options::*field, const char* help) {
  // `value` stays empty, which is what makes scan treat this as a flag. `bind` stays unset too,
  // which is fine because flags are kept apart from the options whose `bind` gets called.
  return {.name = name, .help = help, .flag = field};
}

// The limit counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
// An empty text passes and leaves the field as it was by default; only Arguments::has("--id")
// tells a cleared ID from one not given.
Bind imageId() {
  return
      [](const std::string& name, const std::string& value, Options* options, std::string* error) {
        if (value.size() > kMaxImageId) {
          *error = name + " takes at most " + std::to_string(kMaxImageId) + " bytes, not " +
                   std::to_string(value.size());
          return false;
        }
        options->id = value;
        return true;
      };
}

// Both ends of the range are used twice in the table, for the check and for the "0-9" the usage
// shows, so the two cannot drift apart.
constexpr int kLowestPngLevel = 0;
constexpr int kHighestPngLevel = 9;
// A TGA header's width and height are 16-bit: no band, row or thumbnail side goes further.
constexpr long long kMaxSide = 65535;
// 1 GiB. The field it limits is an int32_t, whose largest value is 2147483647, so a limit of 1LL
// << 31 would no longer fit.
constexpr long long kMaxReadBuffer = 1LL << 30;
constexpr long long kMaxJobs = 256;

// Options with a value are checked in the table's order, whatever their order on the command
// line: the first one that is wrong is the one said.
const std::vector<OptionSpec> kOptions = {
    {.name = "--jobs",
     .value = "N",
     .help = "files worked on at once (default: one per processor)",
     .bind = wholeNumber(&Options::jobs, 1, kMaxJobs)},
    {.name = "--max-pixels",
     .value = "N",
     .help = "refuse pictures of more than N pixels (default " + std::to_string(kDefaultMaxPixels) +
             ")",
     // At most what a picture of this build can hold (less than 65535 x 65535 in a 32-bit one).
     .bind = wholeNumber(&Options::maxPixels, 1, static_cast<long long>(kMaxPixelLimit))},
    choice<int32_t>("--depth",
                    &Options::depth,
                    {{"8", 8}, {"16", 16}, {"24", 24}, {"32", 32}},
                    "TGA output: bits per pixel (default: the source's)"),
    {.name = "--first-row",
     .value = "N",
     .help = "load a band of rows starting at row N, counted from the top",
     .bind = wholeNumber(&Options::firstRow, 0, kMaxSide)},
    {.name = "--rows",
     .value = "N",
     .help = "the band's number of rows (default: to the bottom)",
     .bind = wholeNumber(&Options::rows, 1, kMaxSide)},
    {.name = "--read-buffer",
     .value = "BYTES",
     .help = "the read buffer the filter is given (default " +
             std::to_string(LoadOptions{}.readBufferSize) + ")",
     .bind = wholeNumber(&Options::readBuffer, 1, kMaxReadBuffer)},
    {.name = "--png-level",
     .value = std::to_string(kLowestPngLevel) + "-" + std::to_string(kHighestPngLevel),
     .help = "PNG output: deflate level, as zlib's (default " + std::to_string(kDefaultPngLevel) +
             "; 1 fastest, 9 smallest)",
     .bind = wholeNumber(&Options::pngLevel, kLowestPngLevel, kHighestPngLevel)},
    {.name = "--date",
     .value = "none|keep|now",
     .help = "TGA output: the extension area's date (default: $SOURCE_DATE_EPOCH, else the "
             "source's, else now; in UTC)",
     .bind =
         [](const std::string&, const std::string& value, Options* options, std::string* error) {
           // The option's name is not passed on, so the wording of a refusal comes wholly from
           // parseDateChoice.
           return parseDateChoice(value, &options->date, error);
         }},
    choice<Origin>("--origin",
                   &Options::origin,
                   {{"bottom-left", Origin::BottomLeft}, {"top-left", Origin::TopLeft}},
                   "the origin to write (default: encode bottom-left, convert the source's; fix: "
                   "what the readers need, or the file's own)"),
    // An empty image ID is one that is cleared.
    {.name = "--id",
     .value = "TEXT",
     .help = "TGA output: the image ID (at most " + std::to_string(kMaxImageId) +
             " bytes; \"\" for none; convert keeps the source's)",
     .bind = imageId(),
     .emptyAllowed = true},
    {.name = "--for",
     .value = "LIST",
     .help = "readers and consumer profiles, comma-separated (readers, profiles, all; default: "
             "readers)",
     .bind =
         [](const std::string&, const std::string& value, Options* options, std::string* error) {
           // The names are turned into reader entries here, while parsing, so an unknown one is a
           // usage error before the command starts.
           return compatSelection(value, &options->readers, error);
         }},
    {.name = "--size",
     .value = "N",
     .help = "thumbnail: the largest width and height",
     .bind = wholeNumber(&Options::size, 1, kMaxSide)},
    // An empty value would mean "here" for --out-dir and "the default" for --plugin.
    {.name = "--plugin",
     .value = "PATH",
     .help = "the filter plug-in (else $TGAHOST_PLUGIN, else beside tgahost)",
     .bind = text(&Options::plugin),
     .everyCommand = true},
    {.name = "--out-dir",
     .value = "DIR",
     .help = "several inputs: where their outputs go (names and folders kept)",
     .bind = text(&Options::outDir)},
    {.name = "--files-from",
     .value = "FILE",
     .help = "more inputs, one path a line, from FILE (- for standard input)",
     .bind = text(&Options::filesFrom)},
    {.name = "--out",
     .value = "DIR",
     .help = "where the demo writes (default: a fresh tgahost-demo-N folder)",
     .bind = text(&Options::demoOut)},
    flag("--json", &Options::json, "one JSON object per file, one per line"),
    flag("--rgba", &Options::rgba, "PNG output: always four channels"),
    flag("--grey",
         &Options::grey,
         "TGA output: 8-bit grey-scale (image type 3, 11 with --rle); colour becomes its luma"),
    flag("--rle",
         &Options::runLength,
         "TGA output: run-length compressed, unless that is larger than uncompressed (then not)"),
    flag("--no-footer",
         &Options::noFooter,
         "TGA output: no TGA 2.0 extension area and footer (a plain file)"),
    flag("--allow-truncated",
         &Options::allowTruncated,
         "load a file whose pixel data ends early as far as it goes, with a warning"),
    flag("--keep-zero-alpha",
         &Options::keepZeroAlpha,
         "a 32-bit file with no attribute type whose alpha is 0 everywhere: keep that alpha "
         "(wholly transparent), not the opaque picture it is shown as"),
    flag("-0",
         &Options::nulSeparated,
         "--files-from: the paths are separated by NUL bytes (find -print0)"),
    flag("--newer",
         &Options::newer,
         "several inputs: skip those whose output is already as new as the input or newer"),
    flag("--explain",
         &Options::explain,
         "also say why the file may look different in other readers"),
    flag("--dry-run", &Options::dryRun, "print the changes, write nothing"),
    flag("--satisfy-rest",
         &Options::satisfyRest,
         "when no file satisfies every reader asked for, satisfy the others"),
    flag("--by-row", nullptr, "fix: keep run-length packets, re-encoded to end at row ends"),
    flag("--raw", nullptr, "fix: no run-length compression"),
    flag("--rebase-map", nullptr, "fix: keep the colour map, re-based at entry 0"),
    flag("--true-colour", nullptr, "fix: expand a colour map (or 8-bit grey) to true colour"),
    flag("--alpha-bits",
         nullptr,
         "fix: the descriptor's alpha bits and the attribute type as the pixels are"),
    flag("--opaque", nullptr, "fix: fourth bytes the file says are no alpha made opaque"),
    flag("--footer", nullptr, "fix: add a TGA 2.0 footer and extension area"),
    flag("--drop-trailing", nullptr, "fix: drop the bytes after the pixel data that nothing uses"),
};

// Returns a pointer into the constant table, valid while the program runs, or nullptr for an
// unknown name. scan is the caller that tests for nullptr; checkCommand, bind and the usage texts
// dereference the result at once. A name put in a command's `options` must therefore also have a
// row in kOptions.
const OptionSpec* findOption(const std::string& name) {
  for (const OptionSpec& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

// ---- the commands ----

const std::vector<CommandSpec> kCommands = {
    {.name = "info",
     .files = "FILE...",
     .summary = "what the filter reports about each file",
     .details = "",
     .options = {"--json", "--explain"},
     .minFiles = 1,
     .maxFiles = SIZE_MAX,
     .filesNeeded = "at least one FILE",
     .run = runInfo},
    {.name = "decode",
     .files = "IN.tga OUT.png",
     .summary = "the picture as PNG, top row first",
     .details =
         "OUT ends in .png (convert writes TGA); - is standard input or output. Several inputs\n"
         "(files, and folders whose .tga files are taken recursively) go into --out-dir DIR as\n"
         ".png, names and folders kept, --jobs N at once.\n",
     .options = {"--rgba", "--png-level", "--first-row", "--rows", "--read-buffer", "--max-pixels",
                 "--allow-truncated", "--keep-zero-alpha", "--out-dir", "--files-from", "-0",
                 "--newer", "--jobs"},
     .minFiles = 1,  // a pair, or several inputs with --out-dir
     .maxFiles = SIZE_MAX,
     .filesNeeded = "IN.tga and OUT.png",
     .run = runTranscode,
     .output = Format::Png,
     .batch = true},
    {.name = "encode",
     .files = "IN.png OUT.tga",
     .summary = "a PNG as TGA",
     .details = "Without --depth: 32 bits for RGBA, grey+alpha and transparent palette PNGs, 24 "
                "for RGB,\n"
                "8 for grey and palette. OUT ends in .tga (decode writes PNG), with a TGA 2.0 "
                "footer\n"
                "unless --no-footer; - is standard input or output. Several inputs (files, and "
                "folders\n"
                "whose .png files are taken recursively) go into --out-dir DIR as .tga, names "
                "and folders\n"
                "kept, --jobs N at once.\n",
     .options = {"--depth", "--grey", "--rle", "--id", "--no-footer", "--date", "--origin",
                 "--max-pixels", "--out-dir", "--files-from", "-0", "--newer", "--jobs"},
     .minFiles = 1,
     .maxFiles = SIZE_MAX,
     .filesNeeded = "IN.png and OUT.tga",
     .run = runTranscode,
     .input = Format::Png,
     .batch = true},
    {.name = "convert",
     .files = "IN.tga OUT.tga",
     .summary = "a TGA at another depth or compression",
     .details = "Without --depth the source's depth, or 32 bits when the source holds more "
                "than that depth\n"
                "writes. The image ID, the TGA 2.0 extension area, developer fields and postage "
                "stamp are\n"
                "kept. OUT ends in .tga (decode writes PNG) and may be IN itself (replaced only "
                "once the\n"
                "new file is complete); - is standard input or output. Several inputs (files, "
                "and folders\n"
                "whose .tga files are taken recursively) go into --out-dir DIR, names and "
                "folders kept,\n"
                "--jobs N at once.\n",
     .options = {"--depth", "--grey", "--rle", "--id", "--no-footer", "--date", "--origin",
                 "--read-buffer", "--max-pixels", "--allow-truncated", "--keep-zero-alpha",
                 "--out-dir", "--files-from", "-0", "--newer", "--jobs"},
     .minFiles = 1,
     .maxFiles = SIZE_MAX,
     .filesNeeded = "IN.tga and OUT.tga",
     .run = runTranscode,
     .batch = true,
     .keepsSource = true},
    {.name = "check",
     .files = "PATH...",
     .summary = "load every .tga file (folders recursively)",
     .details = "",
     .options = {"--jobs", "--max-pixels", "--files-from", "-0"},
     .minFiles = 1,
     .maxFiles = SIZE_MAX,
     .filesNeeded = "at least one PATH",
     .run = runCheck},
    {.name = "compat",
     .files = "FILE|DIR...",
     .summary = "which readers read each file as it means, and why not",
     // The readers and profiles from the one list of them.
     .details =
         compatReadersText("Folders give their .tga files, recursively, and a summary.", 86) +
         "Exit status 1 when any reader asked about does not read a file as meant.\n",
     .options = {"--json", "--for"},
     .minFiles = 1,
     .maxFiles = SIZE_MAX,
     .filesNeeded = "at least one FILE or DIR",
     .run = runCompat,
     .namesValueErrors = true,
     .hint = UsageHint::Command},
    {.name = "fix",
     .files = "IN.tga OUT.tga",
     .summary = "rewrite a file so that the readers asked for read it as meant",
     .details =
         "Prints every change; OUT is written only once it decodes to the same picture as IN.\n"
         "Where no file satisfies every reader asked for, says which and why and writes "
         "nothing,\n"
         "unless --satisfy-rest. OUT may be IN itself.\n"
         "Single repairs (--by-row, --raw, --origin, --rebase-map, --true-colour, "
         "--alpha-bits,\n"
         "--opaque, --footer, --no-footer, --drop-trailing) without --for keep the file's "
         "depth,\n"
         "compression, origin, colour map and footer and make only those repairs, besides what\n"
         "any rewrite makes (packets by row, a map from entry 0, no trailing bytes, alpha bits\n"
         "and fourth bytes as the picture is: all printed). With --for they add to what the\n"
         "readers need; one that contradicts a reader's need is a usage error.\n",
     .options = {"--for", "--dry-run", "--satisfy-rest", "--origin", "--by-row", "--raw",
                 "--rebase-map", "--true-colour", "--alpha-bits", "--opaque", "--footer",
                 "--no-footer", "--drop-trailing", "--date"},
     .minFiles = 2,
     .maxFiles = 2,
     .filesNeeded = "IN.tga and OUT.tga",
     .run = runFix,
     .namesValueErrors = true,
     .hint = UsageHint::Command,
     .unhinted = {"--origin"}},
    {.name = "thumbnail",
     .files = "IN.tga OUT.png",
     .summary = "the picture made to fit N x N, as PNG",
     .details = "Area-averaged, colour weighted by alpha, with the file's channels (alpha "
                "kept), in one\n"
                "pass over the rows: only the thumbnail is held, whatever the picture's size. A "
                "picture\n"
                "that fits already keeps its size. tgahost.thumbnailer calls it for desktop "
                "thumbnails.\n",
     .options = {"--size"},
     .minFiles = 2,
     .maxFiles = 2,
     .filesNeeded = "IN.tga and OUT.png",
     .run = runThumbnail,
     .output = Format::Png,
     .namesValueErrors = true},
    {.name = "demo",
     .files = "",
     .summary = "save, load and check sample pictures",
     .details = "",
     .options = {"--out"},
     .minFiles = 0,
     .maxFiles = 0,
     .filesNeeded = "no file names",
     .run = runDemo},
};

// ---- the parser, one step a function ----

// The command line as written: options by name, not yet bound.
struct Written {
  // The first argument that is not an option, wherever it stands: "--json info a.tga" gives
  // "info". It stays empty when there is none.
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options with a value, the last one given
  // Repeating a flag changes nothing, since a set holds a name once.
  std::set<std::string> flags;                // options without one
};

// The options and file arguments in order; false with the reason for an unknown option, a flag
// with a value or an option without one.
bool scan(int argc, char** argv, Written* written, Request* request, std::string* error) {
  // Set by "--". From then on an argument with a leading dash is a file name: "decode a.tga --
  // -b.png" has the two files a.tga and -b.png.
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is a file argument, standing for standard input or output, and not an option. The
    // first such argument fills the command and later ones are appended to the files.
    if (optionsEnd || arg == "-" || arg.empty() || arg[0] != '-') {
      (written->command.empty() ? written->command : written->positional.emplace_back()) = arg;
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      *request = Request::Help;
    } else if (arg == "--version") {
      *request = Request::Version;
    } else {
      // The first '=' splits the argument, so "--id=a=b" gives the value "a=b". Without one,
      // `equals` is npos and substr takes the whole argument as the name.
      const size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      // Only names with two dashes and something after them are looked up, besides "-0". So "-x"
      // and "--=5", whose name is just "--", are reported as unknown.
      const OptionSpec* option =
          (name.size() > 2 && name[1] == '-') || name == "-0" ? findOption(name) : nullptr;
      if (!option) {
        *error = "unknown option " + name;
        return false;
      }
      if (option->value.empty()) {
        // The '=' itself is refused, not only a text after it: "--json=" is an error as well as
        // "--json=1".
        if (equals != std::string::npos) {
          *error = name + " takes no value";
          return false;
        }
        written->flags.insert(name);
        continue;
      }
      // The reference is to the map's one entry for this name, so a repeated option overwrites it:
      // "--rows 5 --rows 7" leaves 7. Ranges are checked later on what is left, so in "--rows x
      // --rows 7" the "x" is never parsed.
      std::string& value = written->values[name];
      // Without '=', the next argument is the value whatever it looks like, and ++i keeps it from
      // being scanned again. That is how "--files-from -" gets its "-"; it also means "--out-dir
      // --jobs" names a folder called "--jobs". At the end of the line the value is empty.
      value = equals != std::string::npos ? arg.substr(equals + 1) : i + 1 < argc ? argv[++i] : "";
      if (value.empty() && !option->emptyAllowed) {
        *error = name + " needs a value (" + option->value + ")";
        return false;
      }
    }
  }
  return true;
}

// help [COMMAND]: the command asked about becomes the one whose usage is shown.
bool helpRequest(Written* written, Request* request, std::string* error) {
  // Runs after scan and before the command is looked up, because for "help fix" the command scan
  // found is "help", which has no entry in the command table.
  if (written->command != "help") return true;
  *request = Request::Help;
  // "help fix" leaves "fix" as the command; a bare "help" leaves it empty, which parse accepts as
  // a request for the general usage.
  written->command = written->positional.empty() ? "" : written->positional[0];
  if (written->positional.size() > 1) {
    *error = "help takes at most one COMMAND";
    return false;
  }
  // What followed "help" was a command name, not a file, so it must not remain among the file
  // arguments.
  written->positional.clear();
  return true;
}

// The command exists, and takes this many files and these options.
bool checkCommand(const Written& written, const CommandSpec* command, std::string* error) {
  // A null `command` covers both an empty name and one not in the table. parse relies on this
  // refusal: the steps after this one dereference the pointer.
  if (!command) {
    *error = written.command.empty() ? "no command given" : "unknown command " + written.command;
    return false;
  }
  // Inputs listed in a file count as given.
  const size_t minFiles = written.values.count("--files-from") ? 0 : command->minFiles;
  // Only the lower limit is lifted by --files-from. "fix --files-from list" passes this count with
  // no files and is then refused below, as fix does not take that option.
  if (written.positional.size() < minFiles || written.positional.size() > command->maxFiles) {
    *error = written.command + " takes " + command->filesNeeded;
    return false;
  }
  // Sets the error itself, so the loops below only have to stop. findOption cannot return nullptr
  // here, because scan stores only names it found in the table.
  auto taken = [&](const std::string& option) {
    if (findOption(option)->everyCommand) return true;
    for (const char* name : command->options)
      if (option == name) return true;
    *error = "the " + written.command + " command takes no option " + option;
    return false;
  };
  // The map goes by name, not by place on the command line: "info --rows 2 --depth 8" complains
  // about --depth. Options with a value are looked at before flags.
  for (const auto& [option, value] : written.values)
    if (!taken(option)) return false;
  for (const std::string& option : written.flags)
    if (!taken(option)) return false;
  return true;
}

// A batch command without --out-dir takes one pair, and none of the options of several inputs.
bool checkPair(const Written& written, const CommandSpec& command, std::string* error) {
  // Commands that are not batch had their number of files settled by checkCommand. For a batch
  // command the presence of --out-dir alone decides between a pair and several inputs.
  if (!command.batch || written.values.count("--out-dir")) return true;
  // Looks in both collections because the names asked about are of both kinds: --files-from and
  // --jobs take a value, --newer and -0 are flags.
  auto given = [&](const std::string& option) {
    return written.values.count(option) || written.flags.count(option);
  };
  for (const char* option : {"--files-from", "--newer", "-0"}) {
    if (given(option)) {
      *error = written.command + ": " + option + " is for several inputs with --out-dir DIR";
      return false;
    }
  }
  // Said only when there are exactly two files, where --jobs is the one thing wrong. With any
  // other number the message below fits better, as it shows how --out-dir and --jobs go together.
  if (written.positional.size() == 2 && given("--jobs")) {
    *error = written.command + ": --jobs is for several inputs with --out-dir DIR";
    return false;
  }
  // The batch commands have a minFiles of 1 and no real upper limit, for the sake of --out-dir, so
  // this is where a single file or a third one is refused: "decode a.tga" ends here.
  if (written.positional.size() != 2) {
    *error = written.command + " takes " + command.filesNeeded +
             ", or several inputs and --out-dir DIR [--jobs N]";
    return false;
  }
  return true;
}

// Every option given, bound to its field: values in the table's order, then the flags.
bool bind(const Written& written, const CommandSpec& command, Arguments* args, UsageFault* fault) {
  // Walking the table instead of the map is what gives the fixed order: with both --rows and
  // --jobs wrong, --jobs is reported, as it stands first in the table.
  for (const OptionSpec& option : kOptions) {
    auto value = written.values.find(option.name);
    if (value == written.values.end()) continue;
    // Recorded apart from the value because several defaults cannot show whether the option was
    // given, an empty image ID for one.
    args->given.insert(option.name);
    std::string error;
    if (option.bind(option.name, value->second, &args->options, &error)) continue;
    const bool unhinted = std::any_of(command.unhinted.begin(), command.unhinted.end(),
                                      [&](const char* name) { return option.name == name; });
    // For fix, compat and thumbnail a bad value reads "thumbnail: --size needs a whole number...";
    // for the others the same message starts at the option's name.
    fault->message = command.namesValueErrors ? written.command + ": " + error : error;
    fault->hint = unhinted ? UsageHint::None : command.hint;
    fault->command = command.name;
    return false;
  }
  // Their order does not matter: each flag only turns its own field on, and none turns one off.
  for (const std::string& name : written.flags) {
    args->given.insert(name);
    // The single repairs of fix have a null `flag` and so no field. Their only trace is the name
    // in args->given.
    if (bool Options::*flag = findOption(name)->flag) args->options.*flag = true;
  }
  const Options& o = args->options;
  // This needs both fields bound, so it comes last. A depth of 0 means --depth was not given, as
  // the choice does not accept 0. "--grey --depth 8" passes; "--grey --depth 24" is refused.
  if (o.grey && o.depth != 0 && o.depth != 8) {
    fault->message = "--grey writes 8 bits per pixel, not --depth " + std::to_string(o.depth);
    return false;
  }
  return true;
}

// Gives "--rows N" for an option with a value and just "--json" for a flag; both usage texts build
// on it.
std::string optionUsage(const OptionSpec& option) {
  std::string out = option.name;
  if (!option.value.empty()) out += " " + option.value;
  return out;
}

}  // namespace

// The empty name and "help" are not in the table, so both give nullptr. The pointer leads into the
// constant table and stays valid while the program runs.
const CommandSpec* findCommand(const std::string& name) {
  for (const CommandSpec& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// `command` is used only with UsageHint::Command: for "fix" it ends the line with "(tgahost help
// fix)". The function does not exit; the caller returns the status it gives back.
int usageError(const std::string& message, UsageHint hint, const std::string& command) {
  const std::string after = hint == UsageHint::Commands  ? " (tgahost --help lists the commands)"
                            : hint == UsageHint::Command ? " (tgahost help " + command + ")"
                                                         : "";
  // The message can hold text typed by the user, so it is passed as an argument and not as the
  // format, where a '%' would be read as a conversion.
  fprintf(stderr, "tgahost: %s%s\n", message.c_str(), after.c_str());
  return kExitUsage;
}

// The hint comes from the command's own entry, so fix points at "tgahost help fix" and convert at
// the list of commands. A name not in the table falls back to the list.
int commandUsageError(const std::string& command, const std::string& message) {
  const CommandSpec* spec = findCommand(command);
  return usageError(command + ": " + message, spec ? spec->hint : UsageHint::Commands, command);
}

// Counts batch commands only, which leaves out thumbnail although it writes PNG too. With the
// present table Png gives "decode writes PNG" and Tga gives "encode and convert write TGA"; three
// names would read "a, b and c write".
std::string writersOf(Format format) {
  std::vector<std::string> names;
  for (const CommandSpec& command : kCommands)
    if (command.batch && command.output == format) names.push_back(command.name);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out + (names.size() == 1 ? " writes " : " write ") +
         (format == Format::Png ? "PNG" : "TGA");
}

// Carries over these three fields and leaves the rest of LoadOptions at its defaults. The band of
// rows and --read-buffer are not among them, so a command that takes those has to apply them
// itself.
LoadOptions loadLimits(const Options& options) {
  LoadOptions load;
  load.maxPixels = options.maxPixels;
  load.allowTruncated = options.allowTruncated;
  load.keepZeroAlpha = options.keepZeroAlpha;
  return load;
}

// The steps depend on one another: scan splits the line, helpRequest may replace the command,
// checkCommand and checkPair judge names and counts, and bind parses values last. An unknown
// option is thus reported before a wrong number of files, and that before a bad value. Names and
// values are added to *args without clearing it, so it should be a fresh one.
bool parse(int argc, char** argv, Arguments* args, Request* request, UsageFault* fault) {
  *request = Request::Run;
  Written written;
  if (!scan(argc, argv, &written, request, &fault->message) ||
      !helpRequest(&written, request, &fault->message))
    return false;
  // Set before the early return for help, so that the caller knows whose usage to show.
  args->command = written.command;
  const CommandSpec* command = findCommand(written.command);
  // Help and version stop before the file and option checks, so "fix --help" is accepted although
  // fix needs two files.
  if (*request != Request::Run) {
    // An empty command is fine here and means the general usage. A name that is not in the table
    // is an error even with --version.
    if (!command && !written.command.empty()) {
      fault->message = "unknown command " + written.command;
      return false;
    }
    return true;
  }
  // The order matters: checkCommand has refused a null `command` by the time checkPair
  // dereferences it, and || stops at the first failure.
  if (!checkCommand(written, command, &fault->message) ||
      !checkPair(written, *command, &fault->message))
    return false;
  args->positional = written.positional;
  return bind(written, *command, args, fault);
}

// Options taken by every command are not repeated under each one; --plugin is shown once, in the
// first line.
std::string generalUsage() {
  std::string out = "usage: tgahost [--plugin PATH] COMMAND ...\n\n";
  for (const CommandSpec& command : kCommands) {
    std::string line = std::string("  ") + command.name;
    // demo takes no files and has an empty text here; the test avoids a stray space after its
    // name.
    if (*command.files) line += std::string(" ") + command.files;
    for (const char* name : command.options) {
      const std::string option = " [" + optionUsage(*findOption(name)) + "]";
      // An option is moved whole, never split. With 70 characters on the line, " [--depth
      // 8|16|24|32]" (21 more) would make 91, so the line is put out first and the option starts
      // the next one.
      if (line.size() + option.size() > 80) {  // wrapped under the command's files
        out += line + "\n";
        line = "     ";
      }
      line += option;
    }
    // The last line is still pending when the loop ends, so it is put out here along with the
    // summary.
    out += line + "\n    " + command.summary + "\n";
  }
  out +=
      "\n"
      "tgahost help COMMAND (or tgahost COMMAND --help) shows a command's options;\n"
      "tgahost --version its version. Options also take the form --option=value.\n"
      "The plug-in is taken from --plugin, else $TGAHOST_PLUGIN, else beside tgahost.\n"
      "Exit status: 0 success, 1 the operation failed, 2 usage.\n";
  return out;
}

// The summary gets its full stop here, since the table writes it without one. `details` is added
// as it is, so a text that is not empty has to end with its own newline, or the lines after it
// would run on.
std::string commandUsage(const CommandSpec& command) {
  std::string out = std::string("usage: tgahost ") + command.name;
  if (*command.files) out += std::string(" ") + command.files;
  out += " [options]\n\n" + std::string(command.summary) + ".\n" + command.details;
  out += "\noptions:\n";
  // A copy, because the options every command takes are appended to it. They come last, after the
  // command's own in the order its entry lists them.
  std::vector<const char*> names = command.options;
  for (const OptionSpec& option : kOptions)
    if (option.everyCommand) names.push_back(option.name);
  for (const char* name : names) {
    const OptionSpec& option = *findOption(name);
    std::string left = "  " + optionUsage(option);
    // Help texts start at column 24, or two spaces after a longer option: "  --jobs N" is padded
    // from 10 to 24 characters, while "  --origin bottom-left|top-left" has 31 and grows to 33.
    // The explicit size_t is needed because 24 is an int and std::max takes two values of one
    // type.
    left.resize(std::max<size_t>(left.size() + 2, 24), ' ');
    out += left + option.help + "\n";
  }
  return out;
}

}  // namespace tgahost
