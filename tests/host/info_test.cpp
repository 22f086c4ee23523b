// What the host reads from a file beside its rows: the TGA 2.0 footer, extension area and
// developer directory, the extent of the pixel data, and how `tgahost info` reports them.
#include <string.h>

#include "json_text.h"
#include "plugin_test.h"
#include "tests/support/test_support.h"
#include "tga_facts.h"
#include "tga_files.h"
#include "tool_run.h"

namespace {

using namespace tgahost;
using namespace testing_support;
using namespace tool_run;

void put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes* b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// A 495-byte extension area with a few fields set.
Bytes extensionArea(uint8_t attributeType) {
  Bytes e(495, 0);
  put16(&e, 0, 495);
  memcpy(&e[2], "Ann Author", 10);
  memcpy(&e[43], "first comment line", 18);
  const uint16_t date[6] = {12, 31, 2025, 23, 59, 58};
  for (int i = 0; i < 6; ++i)
    put16(&e, 367 + 2 * i, date[i]);
  memcpy(&e[379], "job", 3);
  put16(&e, 420, 1);
  put16(&e, 422, 2);
  put16(&e, 424, 3);
  memcpy(&e[426], "Painter", 7);
  put16(&e, 467, 213);
  e[469] = 'b';
  put32(&e, 470, 0xFF102030u);
  put16(&e, 474, 4);
  put16(&e, 476, 3);
  put16(&e, 478, 22);
  put16(&e, 480, 10);
  e[494] = attributeType;
  return e;
}

Bytes footer(uint32_t extension, uint32_t developer) {
  return kit::tgaFooter(extension, developer);
}

// 2 x 1 pixels at 32 bits: alpha 0 and 128.
Bytes image32() {
  HeaderFields h;
  h.width = 2;
  h.pixelDepth = 32;
  h.imageDescriptor = 8;
  return tgaFile(h, {}, {10, 20, 30, 0, 40, 50, 60, 128});
}

class FactsTest : public host_test::PluginTest {
 protected:
  TgaFileFacts facts(const Bytes& file) {
    TgaFileFacts f;
    std::string error;
    EXPECT_TRUE(readTgaFileFacts(dir_.write("f.tga", file), &f, &error)) << error;
    return f;
  }
  Picture load(const Bytes& file) {
    Picture picture;
    std::string error;
    EXPECT_TRUE(loadPicture(plugin(), dir_.write("l.tga", file), LoadOptions{}, &picture, &error))
        << error;
    return picture;
  }

  TempDir dir_;
};

TEST_F(FactsTest, AValidExtensionAreaIsReadFieldByField) {
  const Bytes image = image32();
  const Bytes file = concat({image, extensionArea(3), footer(image.size(), 0)});
  const TgaFileFacts f = facts(file);
  ASSERT_TRUE(f.meaning.footer);
  ASSERT_TRUE(f.meaning.extensionValid) << (f.problems().empty() ? "" : f.problems()[0]);
  const TgaExtensionArea& x = f.extension();
  EXPECT_EQ(x.author, "Ann Author");
  EXPECT_EQ(x.comments[0], "first comment line");
  EXPECT_EQ(std::vector<uint16_t>(x.date, x.date + 6),
            (std::vector<uint16_t>{12, 31, 2025, 23, 59, 58}));
  EXPECT_EQ(x.jobName, "job");
  EXPECT_EQ(x.jobTime[2], 3);
  EXPECT_EQ(x.software, "Painter");
  EXPECT_EQ(x.softwareVersion, 213);
  EXPECT_EQ(x.softwareLetter, 'b');
  EXPECT_EQ(x.keyColor, 0xFF102030u);
  EXPECT_EQ(x.pixelAspect[0], 4);
  EXPECT_EQ(x.gamma[1], 10);
  EXPECT_EQ(x.attributeType, 3);
  EXPECT_FALSE(f.truncated());
  EXPECT_EQ(f.meaning.pixelBytesPresent, 8u);
  EXPECT_EQ(f.meaning.trailingBytes, 0u);
  EXPECT_TRUE(f.problems().empty());
}

// Each broken footer or extension area is named and ignored: the alpha then follows the
// layout's own rule, as for a file without one.
TEST_F(FactsTest, BrokenExtensionAreasAreReportedAndIgnored) {
  const Bytes image = image32();
  const uint32_t end = static_cast<uint32_t>(image.size());
  Bytes wrongSize = extensionArea(2);
  put16(&wrongSize, 0, 494);
  Bytes unterminated = extensionArea(2);
  memset(&unterminated[426], 'x', 41);  // software name without its zero
  const struct {
    const char* what;
    Bytes file;
    const char* problem;
  } cases[] = {
      {"outside the file", concat({image, footer(end + 1000, 0)}), "does not fit"},
      {"runs into the footer", concat({image, Bytes(100, 0), footer(end, 0)}), "does not fit"},
      {"overlaps the pixel data", concat({image, extensionArea(2), footer(end - 4, 0)}),
       "overlaps the pixel data"},
      {"size field not 495", concat({image, wrongSize, footer(end, 0)}), "not 495"},
      {"unterminated string", concat({image, unterminated, footer(end, 0)}), "terminating zero"},
      {"offset near 4 GiB", concat({image, footer(0xFFFFFFF0u, 0)}), "does not fit"},
  };
  for (const auto& c : cases) {
    const TgaFileFacts f = facts(c.file);
    EXPECT_TRUE(f.meaning.footer) << c.what;
    EXPECT_FALSE(f.meaning.extensionValid) << c.what;
    ASSERT_EQ(f.problems().size(), 1u) << c.what;
    EXPECT_NE(f.problems()[0].find(c.problem), std::string::npos)
        << c.what << ": " << f.problems()[0];
    // Attribute type 2 would make the picture opaque; ignored, the alpha bytes show.
    const Picture picture = load(c.file);
    EXPECT_EQ(picture.channels, 4) << c.what;
  }
}

TEST_F(FactsTest, TheAttributeTypeDecidesTheAlphaOfTheLoadedPicture) {
  const Bytes image = image32();
  const uint32_t end = static_cast<uint32_t>(image.size());
  const struct {
    const char* what;
    Bytes file;
    Bytes pixels;
  } cases[] = {
      {"no footer", image, {30, 20, 10, 0, 60, 50, 40, 128}},
      {"footer without extension area",
       concat({image, footer(0, 0)}),
       {30, 20, 10, 0, 60, 50, 40, 128}},
      {"0: no alpha", concat({image, extensionArea(0), footer(end, 0)}), {30, 20, 10, 60, 50, 40}},
      {"2: ignore it", concat({image, extensionArea(2), footer(end, 0)}), {30, 20, 10, 60, 50, 40}},
      {"3: alpha",
       concat({image, extensionArea(3), footer(end, 0)}),
       {30, 20, 10, 0, 60, 50, 40, 128}},
      {"4: premultiplied",
       concat({image, extensionArea(4), footer(end, 0)}),
       {0, 0, 0, 0, 120, 100, 80, 128}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load(c.file).pixels, c.pixels) << c.what;
}

// One picture stored from each of the four origins, uncompressed (a band is read as a band)
// and run-length (every row arrives, the host keeps the band): whole and in every band, it comes
// out the same, top-left first.
TEST_F(FactsTest, EveryOriginGivesThePictureWholeAndInEveryBand) {
  const int w = 3, h = 4;
  auto value = [](int x, int y) { return static_cast<uint8_t>(1 + x + 10 * y); };
  Bytes picture;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      picture.push_back(value(x, y));
  for (uint8_t type : {3, 11}) {
    for (uint8_t descriptor : {0x00, 0x10, 0x20, 0x30}) {
      HeaderFields header;
      header.imageType = type;
      header.pixelDepth = 8;
      header.width = w;
      header.height = h;
      header.imageDescriptor = descriptor;
      Bytes stored;
      for (int r = 0; r < h; ++r) {
        const int y = (descriptor & 0x20) ? r : h - 1 - r;
        if (type == 11) stored.push_back(w - 1);  // one raw packet a row
        for (int c = 0; c < w; ++c)
          stored.push_back(value((descriptor & 0x10) ? w - 1 - c : c, y));
      }
      const std::string path = dir_.write("origin.tga", tgaFile(header, {}, stored));
      for (int first = 0; first < h; ++first) {
        for (int count = 1; first + count <= h; ++count) {
          LoadOptions band;
          band.firstRow = first;
          band.rowCount = count;
          Picture got;
          std::string error;
          ASSERT_TRUE(loadPicture(plugin(), path, band, &got, &error)) << error;
          EXPECT_EQ(got.pixels,
                    Bytes(picture.begin() + first * w, picture.begin() + (first + count) * w))
              << "type " << int(type) << ", descriptor " << int(descriptor) << ", rows " << first
              << "+" << count;
        }
      }
    }
  }
}

TEST_F(FactsTest, DeveloperTagsAreListedAndCheckedAgainstTheFile) {
  const Bytes image = image32();
  const uint32_t end = static_cast<uint32_t>(image.size());
  Bytes directory(2 + 2 * 10, 0);
  put16(&directory, 0, 2);
  put16(&directory, 2, 7);
  put32(&directory, 4, end);
  put32(&directory, 8, 4);
  put16(&directory, 12, 9);
  put32(&directory, 14, 0xFFFFFF00u);  // outside the file
  put32(&directory, 18, 4);
  const TgaFileFacts f = facts(concat({image, Bytes{1, 2, 3, 4}, directory, footer(0, end + 4)}));
  ASSERT_TRUE(f.meaning.developerValid);
  ASSERT_EQ(f.developerTags().size(), 2u);
  EXPECT_EQ(f.developerTags()[0].tag, 7);
  EXPECT_EQ(f.developerTags()[0].size, 4u);
  ASSERT_EQ(f.problems().size(), 1u);
  EXPECT_NE(f.problems()[0].find("developer tag 9"), std::string::npos) << f.problems()[0];
  EXPECT_EQ(f.meaning.trailingBytes, 0u);  // the tag's data is not trailing

  // A directory that claims more tags than the file holds is ignored.
  put16(&directory, 0, 60000);
  const TgaFileFacts g = facts(concat({image, directory, footer(0, end)}));
  EXPECT_FALSE(g.meaning.developerValid);
  ASSERT_EQ(g.problems().size(), 1u);
  EXPECT_NE(g.problems()[0].find("more than fit"), std::string::npos) << g.problems()[0];
}

TEST_F(FactsTest, PixelDataIsMeasuredAgainstWhatTheHeaderDeclares) {
  const HeaderFields raw = kit::imageHeader(2, 24, 4, 2);
  const HeaderFields rle = kit::imageHeader(10, 24, 4, 2);
  const Bytes red = {0, 0, 255};
  const struct {
    const char* what;
    Bytes file;
    bool truncated;
    uint64_t present, pixels, trailing;
  } cases[] = {
      {"uncompressed, complete", tgaFile(raw, {}, repeat(red, 8)), false, 24, 8, 0},
      {"uncompressed, cut", tgaFile(raw, {}, repeat(red, 5)), true, 15, 5, 0},
      {"uncompressed, more", tgaFile(raw, {}, repeat(red, 9)), false, 24, 8, 3},
      // One run of 8 pixels: 4 bytes.
      {"run-length, complete", tgaFile(rle, {}, concat({{0x87}, red})), false, 4, 8, 0},
      {"run-length, trailing", tgaFile(rle, {}, concat({{0x87}, red, {9, 9}})), false, 4, 8, 2},
      // A run of 3, then a raw packet of 5 whose data ends after 2 pixels.
      {"run-length, cut", tgaFile(rle, {}, concat({{0x82}, red, {0x04}, red, red, {1}})), true, 12,
       5, 0},
  };
  for (const auto& c : cases) {
    const TgaFileFacts f = facts(c.file);
    EXPECT_EQ(f.truncated(), c.truncated) << c.what;
    EXPECT_EQ(f.meaning.pixelBytesPresent, c.present) << c.what;
    EXPECT_EQ(f.meaning.pixelsPresent, c.pixels) << c.what;
    EXPECT_EQ(f.meaning.trailingBytes, c.trailing) << c.what;
  }
}

// The conformance files carry TGA 2.0 extension areas; the values below were read by hand
// with xxd. For example utc32.tga (82487 bytes):
//   xxd -s -26 utc32.tga    -> 2e40 0100 0000 0000 "TRUEVISION-XFILE.\0": extension at 81966
//   xxd -s 81966 -l 2       -> ef01: size 495
//   xxd -s 82333 -l 12      -> 0200 1800 c607 0a00 0000 0000: 1990-02-24 10:00:00
//   xxd -s 82392 -l 8       -> "TGAEdit\0"; at 82433: 8c00 20: version 140, no letter
//   xxd -s 82460 -l 1       -> 02: attribute type 2
// ctc24.tga: extension at 20526, date 0300 1800 c607 0a00 (1990-03-24 10:00), version c800
// (2.00), attribute type 00. utc16.tga: extension at 41006, date 0200 1700 c607 0a00
// (1990-02-23), version 8200 (1.30), attribute type 02.
TEST(CorpusInfoTest, Tga20FilesReportTheirExtensionAreasAsTheBytesSay) {
  const std::string corpus = corpusDir();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found: set TGA_CORPUS_DIR";
  const struct {
    const char* name;
    const char* json;  // what `info --json` must contain
    uint8_t attributeType;
  } cases[] = {
      {"utc32.tga",
       "\"dateTime\":\"1990-02-24 10:00:00\",\"jobName\":\"TGA Utilities\",\"jobTime\":\"0:00:00\","
       "\"software\":\"TGAEdit\",\"softwareVersion\":\"1.40\"",
       2},
      {"ctc24.tga", "\"dateTime\":\"1990-03-24 10:00:00\"", 0},
      {"ctc24.tga", "\"software\":\"TGAEdit\",\"softwareVersion\":\"2.00\"", 0},
      {"utc16.tga", "\"dateTime\":\"1990-02-23 10:00:00\"", 2},
      {"utc16.tga", "\"softwareVersion\":\"1.30\"", 2},
  };
  TempDir streams;
  for (const auto& c : cases) {
    const std::string path = corpus + "/image-rs/testsuite/" + c.name;
    const ToolRun run = runShell(toolCommand({"info", "--json", path}), streams.path());
    const std::string& out = run.out;
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_NE(out.find(c.json), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("\"attributeType\":" + std::to_string(c.attributeType) + ","),
              std::string::npos)
        << c.name;
    EXPECT_NE(out.find("\"footer\":true"), std::string::npos) << c.name;
  }
}

// A file name that is not UTF-8 still gives valid UTF-8 JSON, its bad byte as \ufffd.
TEST(InfoToolTest, JsonIsValidUtf8WhateverTheFileName) {
  TempDir dir;
  HeaderFields h;
  h.idLength = 0;
  const std::string path = dir.write("caf\xe9\x01.tga", tgaFile(h, {}, {1, 2, 3}));
  const ToolRun run = runShell(toolCommand({"info", "--json", path}), dir.path());
  const std::string& out = run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(out.find("caf\\ufffd\\u0001.tga\""), std::string::npos) << out;
  // Valid UTF-8 through and through: escaping it again replaces no byte, so every \ufffd in the
  // result is the escaped backslash of one that was already there.
  const std::string again = jsonString(out);
  size_t replaced = 0, kept = 0;
  for (size_t at = again.find("\\ufffd"); at != std::string::npos;
       at = again.find("\\ufffd", at + 1))
    ++(at > 0 && again[at - 1] == '\\' ? kept : replaced);
  EXPECT_EQ(replaced, 0u) << out;
  EXPECT_EQ(kept, 1u) << out;
}

// The one writer every JSON line is built with: members and elements keep the order they are
// added in, keys are escaped as values are, and an empty object or array is still closed.
TEST(JsonWriterTest, KeepsOrderEscapesKeysAndClosesEmptyValues) {
  EXPECT_EQ(JsonObject().text(), "{}");
  EXPECT_EQ(JsonArray().text(), "[]");
  const std::string inner = JsonArray().num(2).str("a\"b").raw(JsonObject().text()).text();
  const std::string out = JsonObject()
                              .num("z", 1)
                              .str("bad\xff key", "v\n")
                              .flag("a", false)
                              .null("m")
                              .raw("list", inner)
                              .text();
  EXPECT_EQ(out, R"({"z":1,"bad\ufffd key":"v\n","a":false,"m":null,"list":[2,"a\"b",{}]})");
}

}  // namespace
