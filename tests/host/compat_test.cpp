// What other readers make of a file (the compatibility rules), info's explanations, and fix.
// Whether each rule is true of its reader is the compatibility stage's business (it runs the
// readers on the same fixtures); here: that every fixture shows the features its rule is
// about and no others, that verdicts combine as documented, and that fix keeps the picture and
// what the file holds besides it while the new file passes the rules it was made for.
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "plugin_test.h"
#include "tests/compat/fixtures.h"
#include "tests/kit/tga_file.h"
#include "tga_compat.h"
#include "tga_features.h"
#include "tga_files.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;
using namespace tgahost;

std::set<std::string> presentRules(const std::string& path) {
  TgaFileFacts facts;
  std::string error;
  std::set<std::string> out;
  if (!readTgaFileFacts(path, &facts, &error)) {
    ADD_FAILURE() << path << ": " << error;
    return out;
  }
  const TgaFeatures features = tgaFeatures(facts.meaning);
  for (const CompatRule& rule : compatRules())
    if (rule.present(features)) out.insert(rule.feature);
  return out;
}

void put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

const compat::Fixture& fixture(const std::string& name) {
  for (const compat::Fixture& f : compat::fixtures())
    if (f.name == name) return f;
  ADD_FAILURE() << "no fixture " << name;
  return compat::fixtures().front();
}

class CompatTest : public host_test::PluginTest {
 protected:
  ToolRun tgahost(const std::vector<std::string>& args) {
    return runShell(toolCommand(args), dir_.path());
  }
  Picture load(const std::string& path) {
    Picture picture;
    std::string error;
    EXPECT_TRUE(loadPicture(plugin(), path, LoadOptions{}, &picture, &error)) << path << error;
    return withChannels(picture, 4);
  }
  TempDir dir_;
};

// Each fixture shows its rule's feature, plus only what it cannot help (its origin, no footer,
// a 16-bit depth): a fixture that showed a second reader feature would not prove its rule.
TEST_F(CompatTest, EveryFixtureShowsItsFeatureAndNoOther) {
  const std::map<std::string, std::set<std::string>> extra = {
      {"plain", {}},
      {"origin-top-left", {"origin-not-bottom-left"}},
      {"origin-right", {"origin-not-bottom-left"}},
      {"run-crosses-row", {"run-length", "packet-crosses-row"}},
      {"raw-crosses-row", {"run-length", "packet-crosses-row"}},
      {"packet-past-end", {"run-length", "packet-past-end-wide"}},
      {"map-first-10", {"colour-map"}},
      {"index-beyond-map", {"colour-map", "index-beyond-map-oiio"}},
      {"map-15bit", {"colour-map", "map-15bit-raw"}},
      {"map-16bit", {"colour-map"}},
      {"truecolour16-with-map",
       {"colour-map", "pixels-16", "bits-16", "bit15-inverted", "truecolour16-with-small-map"}},
      {"map-32bit", {"colour-map", "alpha-associated", "alpha-undeclared"}},
      {"extension-past-end", {"extension-past-end"}},
      {"truecolour-with-map", {"colour-map"}},
      {"bits-16", {"pixels-16", "bit15-inverted"}},
      {"alpha-bit-16", {"pixels-16", "bits-16", "bit15-inverted"}},
      {"grey-alpha-16", {"pixels-16", "grey-alpha-partial"}},
  };
  for (const compat::Fixture& f : compat::fixtures()) {
    SCOPED_TRACE(f.name);
    std::set<std::string> expected;
    if (!f.feature.empty()) expected.insert(f.feature);
    if (f.name != "origin-top-left") expected.insert("origin-bottom");
    // The fixtures with an extension area have a footer.
    if (f.name != "attribute-no-alpha" && f.name != "extension-past-end")
      expected.insert("no-footer");
    auto more = extra.find(f.name);
    if (more != extra.end()) expected.insert(more->second.begin(), more->second.end());
    EXPECT_EQ(presentRules(dir_.write(f.name + ".tga", f.bytes)), expected);
  }
}

TEST_F(CompatTest, VerdictsCombineAndSelectionsName) {
  TgaFeatures f;
  f.originBottom = true;  // ImageMagick: misreads
  f.truncated = true;     // ImageMagick: refuses
  const CompatResult r = judge(*findCompatReader("imagemagick"), f);
  EXPECT_EQ(r.verdict, CompatVerdict::Refuses);
  EXPECT_EQ(std::vector<std::string>(r.features.begin(), r.features.end()),
            (std::vector<std::string>{"origin-bottom", "truncated"}));
  EXPECT_NE(r.why.find("upside down"), std::string::npos) << r.why;
  EXPECT_EQ(judge(*findCompatReader("gdk-pixbuf"), TgaFeatures{}).verdict, CompatVerdict::Ok);

  struct Case {
    std::string list;
    size_t count;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"", 9, true},
                                         {"readers", 9, true},
                                         {"profiles", 7, true},
                                         {"all", 16, true},
                                         {"pillow,footer,pillow", 2, true},
                                         {"pillow,paint", 0, false}}) {
    std::vector<const CompatReader*> selected;
    std::string error;
    EXPECT_EQ(compatSelection(c.list, &selected, &error), c.ok) << c.list;
    if (c.ok) {
      EXPECT_EQ(selected.size(), c.count) << c.list;
    } else {
      EXPECT_NE(error.find("'paint'"), std::string::npos) << error;
    }
  }
}

// The verdicts that the readers' own histories change, by the version asked for: the version
// measured keeps the measured verdict, the others follow the recorded change from its version on.
TEST_F(CompatTest, VersionsAskedForFollowTheReadersHistories) {
  TgaFeatures bit15;  // 16-bit, bit 15 alpha: some pixels set it, some clear it
  bit15.directColor16 = true;
  bit15.pixelDepth = 16;
  bit15.alpha16Shown = bit15.alphaShown = true;
  bit15.bit15Set = bit15.bit15Clear = 3;
  bit15.alphaBitsDeclared = 1;
  TgaFeatures attribute0;  // 32-bit, fourth bytes said to be no alpha by attribute type 0
  attribute0.pixelDepth = 32;
  attribute0.fourthBytesIgnored = attribute0.attributeType0 = true;
  TgaFeatures attribute2 = attribute0;
  attribute2.attributeType0 = false;
  TgaFeatures bottom;
  bottom.originBottom = true;
  TgaFeatures right;
  right.originRight = true;
  TgaFeatures empty;
  empty.zeroSize = true;
  struct Case {
    const char* reader;
    const TgaFeatures* features;
    CompatVerdict verdict;
    const char* why;  // a part of the reason
  };
  using V = CompatVerdict;
  for (const Case& c : std::vector<Case>{
           {"pillow", &bit15, V::Misreads, "alpha ignored (before 10.4.0)"},
           {"pillow@10.3.0", &bit15, V::Misreads, "alpha ignored"},
           {"pillow@10.4.0", &bit15, V::Misreads, "alpha inverted"},
           {"pillow@11", &bit15, V::Misreads, "alpha inverted"},
           {"pillow", &attribute0, V::Misreads, "alpha applied"},
           {"pillow@12.1", &attribute0, V::Misreads, "alpha applied"},
           {"pillow@12.2", &attribute0, V::Ok, ""},
           {"pillow@12.2", &attribute2, V::Misreads, "only attribute type 0"},
           {"imagemagick", &bottom, V::Misreads, "upside down"},
           {"imagemagick@7.1.0-57", &bottom, V::Misreads, "upside down"},
           {"imagemagick@7.1.0-58", &bottom, V::Ok, ""},
           {"imagemagick@7.1.1", &right, V::Ok, ""},
           {"image-rs", &right, V::Misreads, "mirrored"},
           {"image-rs@0.25.7", &right, V::Ok, ""},
           {"image-rs", &empty, V::Misreads, "an empty picture"},
           {"image-rs@0.25.9", &empty, V::Refuses, "rejected"},
       }) {
    SCOPED_TRACE(c.reader);
    const CompatReader* reader = findCompatReader(c.reader);
    ASSERT_NE(reader, nullptr);
    const CompatResult r = judge(*reader, *c.features);
    EXPECT_EQ(r.verdict, c.verdict) << r.why;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
  }
  // A version is a reader's, and a number.
  EXPECT_EQ(findCompatReader("footer@1"), nullptr);
  EXPECT_EQ(findCompatReader("pillow@new"), nullptr);
  EXPECT_EQ(findCompatReader("pillow@11"), findCompatReader("pillow@11"));
  EXPECT_NE(std::string(findCompatReader("pillow@11")->versions).find("9.4.0 measured"),
            std::string::npos);
}

TEST_F(CompatTest, CompatExitsByTheVerdictsAndSummarisesFolders) {
  std::filesystem::create_directories(dir_.file("d/sub"));
  const std::string topLeft = dir_.write("tl.tga", fixture("origin-top-left").bytes);
  const std::string crossing = dir_.write("d/cross.tga", fixture("run-crosses-row").bytes);
  dir_.write("d/sub/right.tga", fixture("origin-right").bytes);

  EXPECT_EQ(tgahost({"compat", topLeft}).status, 0);
  EXPECT_EQ(tgahost({"compat", "--for", "footer", topLeft}).status, 1);
  EXPECT_EQ(tgahost({"compat", "--for", "wuffs,paint", topLeft}).status, 2);

  ToolRun json = tgahost({"compat", "--json", "--for", "pillow,wuffs,gdk-pixbuf", crossing});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line: " << json.out;
  EXPECT_NE(json.out.find("\"file\":\"" + crossing + "\""), std::string::npos);
  EXPECT_NE(json.out.find("\"pillow\":{\"verdict\":\"refuses\",\"why\":\"a run-length run packet"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"gdk-pixbuf\":{\"verdict\":\"ok\",\"why\":\"\",\"versions\":"
                          "\"gdk-pixbuf 2.42.10\"}"),
            std::string::npos)
      << json.out;

  ToolRun folder = tgahost({"compat", "--for", "wuffs,stb", dir_.file("d")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.out.find("2 files: files each reader does not read as meant\n"
                            "  wuffs           2\n"
                            "  stb             1\n"),
            std::string::npos)
      << folder.out;
}

// Every fixture tgahost decodes is mended for every reader: the new file shows the same picture
// and no reader rule applies to it any more.
TEST_F(CompatTest, FixMendsEveryFixtureForEveryReader) {
  for (const compat::Fixture& f : compat::fixtures()) {
    if (f.name == "truncated") continue;
    SCOPED_TRACE(f.name);
    const std::string in = dir_.write(f.name + ".tga", f.bytes);
    const std::string out = dir_.file(f.name + "-fixed.tga");
    ToolRun run = tgahost({"fix", in, out});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(load(out).pixels, load(in).pixels);
    EXPECT_EQ(tgahost({"compat", out}).status, 0) << tgahost({"compat", out}).out;
  }
  // A picture without pixels turns over as well (no row to copy).
  kit::TgaHeader empty;
  empty.width = 0;
  empty.height = 2;
  const std::string none = dir_.write("e.tga", kit::tgaFile(empty, {}, {}));
  EXPECT_EQ(tgahost({"fix", "--origin", "top-left", none, dir_.file("e-fixed.tga")}).status, 0);
  ToolRun truncated =
      tgahost({"fix", dir_.write("t.tga", fixture("truncated").bytes), dir_.file("t-fixed.tga")});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_NE(truncated.err.find("ends early"), std::string::npos) << truncated.err;
  EXPECT_FALSE(fileExists(dir_.file("t-fixed.tga")));
}

// The image ID, the extension area and the developer area survive; trailing bytes and packets
// across rows do not.
TEST_F(CompatTest, FixKeepsWhatTheFileHoldsBesidesThePicture) {
  kit::TgaHeader h;
  h.idLength = 3;
  h.imageType = 10;
  h.width = 2;
  h.height = 2;
  // One run of four pixels across both rows.
  Bytes file = kit::tgaFile(h, {}, {0x83, 1, 2, 3});
  file[18] = 'i';
  file[19] = 0x01;                     // not text, kept as it is
  file.insert(file.end(), {9, 9, 9});  // trailing
  const uint32_t tagAt = static_cast<uint32_t>(file.size());
  file.insert(file.end(), {'d', 'e', 'v'});
  Bytes area(495, 0);
  area[0] = 0xEF;
  area[1] = 0x01;
  memcpy(&area[2], "someone", 7);
  area[494] = 2;
  const uint32_t extensionAt = static_cast<uint32_t>(file.size());
  file.insert(file.end(), area.begin(), area.end());
  const uint32_t directoryAt = static_cast<uint32_t>(file.size());
  file.insert(file.end(), {1, 0, 7, 0});
  Bytes entry(8, 0);
  put32(&entry, 0, tagAt);
  put32(&entry, 4, 3);
  file.insert(file.end(), entry.begin(), entry.end());
  const Bytes end = kit::tgaFooter(extensionAt, directoryAt);
  file.insert(file.end(), end.begin(), end.end());

  const std::string in = dir_.write("in.tga", file);
  const std::string out = dir_.file("out.tga");
  ToolRun run = tgahost({"fix", "--for", "wuffs", in, out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("3 trailing bytes dropped"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("run-length packets re-encoded by row"), std::string::npos) << run.out;

  TgaFileFacts facts;
  std::string error;
  ASSERT_TRUE(readTgaFileFacts(out, &facts, &error)) << error;
  EXPECT_EQ(facts.imageId(), std::string("i\x01I", 3));
  EXPECT_EQ(facts.meaning.trailingBytes, 0u);
  EXPECT_TRUE(facts.problems().empty());
  ASSERT_TRUE(facts.meaning.extensionValid);
  EXPECT_EQ(facts.extension().author, "someone");
  // At 24 bits there are no fourth bytes to keep: the attribute type says so.
  EXPECT_EQ(facts.extension().attributeType, 0);
  EXPECT_NE(run.out.find("attribute type 2 -> 0 (no alpha)"), std::string::npos) << run.out;
  ASSERT_EQ(facts.developerTags().size(), 1u);
  EXPECT_EQ(facts.developerTags()[0].tag, 7);
  const Bytes written = readFile(out);
  EXPECT_EQ(Bytes(written.begin() + facts.developerTags()[0].offset,
                  written.begin() + facts.developerTags()[0].offset + 3),
            (Bytes{'d', 'e', 'v'}));
  EXPECT_EQ(presentRules(out).count("run-crosses-row"), 0u);
  EXPECT_EQ(load(out).pixels, load(in).pixels);
}

// A footer that points at nothing still marks the file as TGA 2.0 for the consumers that look for
// one: fix keeps a footer, it does not strip it.
TEST_F(CompatTest, FixKeepsABareFooter) {
  Bytes file = fixture("plain").bytes;
  const Bytes end = kit::tgaFooter(0, 0);
  file.insert(file.end(), end.begin(), end.end());
  const std::string out = dir_.file("out.tga");
  ToolRun run = tgahost({"fix", dir_.write("in.tga", file), out});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("footer removed"), std::string::npos) << run.out;
  TgaFileFacts facts;
  std::string error;
  ASSERT_TRUE(readTgaFileFacts(out, &facts, &error)) << error;
  EXPECT_TRUE(facts.meaning.footer);
}

// Where no file satisfies every reader asked for, nothing is written unless --satisfy-rest; a
// dry run never writes.
TEST_F(CompatTest, FixWritesNothingItWasNotAskedFor) {
  const std::string in = dir_.write("in.tga", fixture("origin-right").bytes);
  const std::string out = dir_.write("out.tga", {'k', 'e', 'e', 'p'});
  ToolRun conflict = tgahost({"fix", "--for", "imagemagick,bottom-left", in, out});
  EXPECT_EQ(conflict.status, 1);
  EXPECT_NE(conflict.out.find("cannot satisfy imagemagick: "), std::string::npos) << conflict.out;
  EXPECT_EQ(readFile(out), (Bytes{'k', 'e', 'e', 'p'}));

  ToolRun dry = tgahost({"fix", "--dry-run", in, out});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("origin bottom-right -> top-left"), std::string::npos) << dry.out;
  EXPECT_EQ(readFile(out), (Bytes{'k', 'e', 'e', 'p'}));

  ToolRun rest =
      tgahost({"fix", "--satisfy-rest", "--for", "imagemagick,bottom-left,sdl-image", in, out});
  EXPECT_EQ(rest.status, 0) << rest.out << rest.err;
  EXPECT_EQ(tgahost({"compat", "--for", "bottom-left,sdl-image", out}).status, 0);
  EXPECT_EQ(tgahost({"fix", in, dir_.path()}).status, 2);
  EXPECT_EQ(tgahost({"fix", "--origin", "top-right", in, out}).status, 2);
  // An origin asked for outright against what a listed reader needs is a usage error that says
  // why.
  ToolRun asked = tgahost({"fix", "--origin", "top-left", "--for", "bottom-left", in, out});
  EXPECT_EQ(asked.status, 2);
  EXPECT_NE(asked.err.find("bottom-left needs the bottom-left origin"), std::string::npos)
      << asked.err;
  const std::string fifo = dir_.file("fifo.tga");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ToolRun fromFifo = tgahost({"fix", fifo, out});
  EXPECT_EQ(fromFifo.status, 1);
  EXPECT_NE(fromFifo.err.find("not a regular file"), std::string::npos) << fromFifo.err;
}

// A repair named on its own is made, shown, and leaves the rest of the file as it was: each case
// names the rule the repair removes and the rules the new file must show (those a repair not
// asked for would have removed, and for --no-footer the repair itself).
TEST_F(CompatTest, FixMakesOnlyTheRepairsNamed) {
  kit::TgaHeader h32;
  h32.pixelDepth = 32;
  h32.width = 2;
  Bytes trailing = fixture("plain").bytes;
  trailing.insert(trailing.end(), 3, 0xAA);
  // Attribute type 2: the fourth bytes are data to keep, not alpha; the descriptor says 8 bits.
  Bytes kept = fixture("attribute-no-alpha").bytes;
  const size_t footerAt = kept.size() - 26;
  kept[(kept[footerAt] | kept[footerAt + 1] << 8) + 494] = 2;
  struct Case {
    std::vector<std::string> options;
    Bytes bytes;
    std::string change;
    std::string gone;
    std::set<std::string> after;
  };
  const std::vector<Case> cases = {
      {{"--by-row"},
       fixture("run-crosses-row").bytes,
       "run-length packets re-encoded by row",
       "run-crosses-row",
       {"run-length", "no-footer", "origin-bottom"}},
      {{"--raw"},
       fixture("run-crosses-row").bytes,
       "image type 10 (",
       "run-length",
       {"no-footer", "origin-bottom"}},
      {{"--origin", "top-left"},
       fixture("run-crosses-row").bytes,
       "origin bottom-left -> top-left",
       "origin-bottom",
       {"run-length", "no-footer"}},
      {{"--rebase-map"},
       fixture("map-first-10").bytes,
       "-> first index 0,",
       "map-first-above-0",
       {"colour-map", "no-footer"}},
      {{"--true-colour"},
       fixture("map-first-10").bytes,
       "image type 1 (",
       "colour-map",
       {"no-footer", "origin-bottom"}},
      {{"--alpha-bits"},
       kit::tgaFile(h32, {}, {1, 2, 3, 128, 4, 5, 6, 255}),
       "descriptor alpha bits 0 -> 8",
       "alpha-undeclared",
       {"no-footer", "origin-bottom"}},
      // The fourth bytes are written as the opaque alpha they now are, and declared so.
      {{"--alpha-bits"}, kept, "attribute type 2 -> 3 (alpha)", "", {"origin-bottom"}},
      {{"--opaque"},
       fixture("attribute-no-alpha").bytes,
       "fourth bytes made opaque",
       "attribute-no-alpha",
       {"origin-bottom"}},
      {{"--footer"},
       fixture("run-crosses-row").bytes,
       "TGA 2.0 footer added",
       "no-footer",
       {"run-length", "origin-bottom"}},
      {{"--no-footer"},
       fixture("attribute-no-alpha").bytes,
       "TGA 2.0 footer removed, with",
       "",
       {"no-footer", "origin-bottom"}},
      {{"--drop-trailing"}, trailing, "3 trailing bytes dropped", "", {"no-footer"}},
      // Added to what a reader needs: wuffs wants packets by row, the footer is asked for.
      {{"--footer", "--for", "wuffs"},
       fixture("run-crosses-row").bytes,
       "TGA 2.0 footer added",
       "run-crosses-row",
       {"run-length"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.options.front() + " " + std::to_string(i));
    const std::string in = dir_.write("in" + std::to_string(i) + ".tga", c.bytes);
    const std::string out = dir_.file("out" + std::to_string(i) + ".tga");
    std::vector<std::string> args = {"fix"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {in, out});
    ToolRun run = tgahost(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.change), std::string::npos) << run.out;
    const std::set<std::string> rules = presentRules(out);
    if (!c.gone.empty()) {
      EXPECT_EQ(rules.count(c.gone), 0u) << c.gone;
    }
    for (const std::string& rule : c.after)
      EXPECT_EQ(rules.count(rule), 1u) << rule << " should be there";
    EXPECT_EQ(load(out).pixels, load(in).pixels);
    TgaFileFacts facts;
    std::string error;
    ASSERT_TRUE(readTgaFileFacts(out, &facts, &error)) << error;
    EXPECT_EQ(facts.meaning.trailingBytes, 0u);
  }

  // Repairs that cannot go together, or against a reader's need: usage errors with the reason,
  // nothing written.
  const std::string in = dir_.write("cross.tga", fixture("run-crosses-row").bytes);
  struct Conflict {
    std::vector<std::string> options;
    std::string why;
  };
  for (const Conflict& c : std::vector<Conflict>{
           {{"--by-row", "--raw"}, "--by-row keeps run-length packets and --raw"},
           {{"--no-footer", "--for", "footer"}, "footer needs one"},
           {{"--by-row", "--for", "no-rle"}, "no-rle needs uncompressed"},
           {{"--rebase-map", "--for", "wuffs,no-colour-map"}, "no-colour-map needs none"},
           {{"--origin", "bottom-left", "--for", "imagemagick"}, "upside down"}}) {
    std::vector<std::string> args = {"fix"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {in, dir_.file("never.tga")});
    ToolRun run = tgahost(args);
    EXPECT_EQ(run.status, 2) << c.why;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_FALSE(fileExists(dir_.file("never.tga")));
  }
}

TEST_F(CompatTest, InfoExplainsWhatOtherReadersTakeDifferently) {
  kit::TgaHeader h32;
  h32.pixelDepth = 32;
  h32.width = 2;
  const Bytes plain = fixture("plain").bytes;
  Bytes trailing = plain;
  trailing.insert(trailing.end(), 7, 0xAA);
  kit::TgaHeader withId;
  withId.idLength = 2;
  Bytes badId = kit::tgaFile(withId, {}, {1, 2, 3});
  badId[18] = 0x07;
  struct Case {
    std::string name;
    Bytes bytes;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"alpha-bit", fixture("alpha-bit-16").bytes, "bit 15 is alpha, 6 pixel(s) clear it"},
      {"beyond", fixture("index-beyond-map").bytes,
       "indices reach 200 but the colour map holds entries 0 to 11"},
      {"first", fixture("map-first-10").bytes, "starts at entry 10"},
      {"attribute", fixture("attribute-no-alpha").bytes,
       "attribute type 0 (no alpha) disagrees with the descriptor's 8"},
      {"footer", fixture("extension-past-end").bytes, "footer's extension area at 100000"},
      {"trailing", trailing, "7 byte(s) after the pixel data"},
      {"undeclared", kit::tgaFile(h32, {}, {1, 2, 3, 128, 4, 5, 6, 255}),
       "descriptor declares no alpha bits"},
      {"zero", kit::tgaFile(h32, {}, {1, 2, 3, 0, 4, 5, 6, 0}), "every fourth byte is 0"},
      {"id", badId, "image ID holds bytes that are not text"},
  };
  for (const Case& c : cases) {
    ToolRun run = tgahost({"info", dir_.write(c.name + ".tga", c.bytes)});
    EXPECT_NE(run.out.find("  explain         "), std::string::npos) << c.name << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.name << run.out;
  }
  const std::string quiet = dir_.write("plain.tga", plain);
  EXPECT_EQ(tgahost({"info", quiet}).out.find("explain"), std::string::npos);
  // Asked for, the explanation names the readers compat names, and says nothing only where
  // compat has every reader read the file as meant.
  const ToolRun bottomLeft = tgahost({"info", "--explain", quiet});
  EXPECT_NE(bottomLeft.out.find("bottom row first: imagemagick misreads (upside down"),
            std::string::npos)
      << bottomLeft.out;
  const std::string topLeft = dir_.write("top-left.tga", fixture("origin-top-left").bytes);
  EXPECT_EQ(tgahost({"compat", topLeft}).status, 0);
  EXPECT_NE(tgahost({"info", "--explain", topLeft}).out.find("explain         nothing"),
            std::string::npos);
  const std::string right = dir_.write("right.tga", fixture("origin-right").bytes);
  const ToolRun mirrored = tgahost({"info", "--explain", right});
  EXPECT_NE(mirrored.out.find("right to left: imagemagick misreads (mirrored)"), std::string::npos)
      << mirrored.out;
  EXPECT_NE(mirrored.out.find("wuffs refuses"), std::string::npos) << mirrored.out;
}

}  // namespace
