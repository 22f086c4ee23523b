// The host's RawImage rows shown through the meaning library, and the text it writes for file
// names and strings, each checked against a table.
#include "json_text.h"
#include "picture.h"
#include "tests/support/test_support.h"

namespace {

using namespace tgahost;
using namespace testing_support;

TEST(AlphaTest, ToPictureShowsAlphaAsTheFileMeansIt) {
  RawImage bgra;
  bgra.width = 2;
  bgra.height = 1;
  bgra.layout = Layout::Bgra32;
  bgra.pixels = {10, 20, 60, 128, 1, 2, 3, 0};
  RawImage bits;  // 5-5-5 with bit 15 declared but set in no pixel
  bits.width = 2;
  bits.height = 1;
  bits.layout = Layout::Bgr555;
  bits.alphaBit = true;
  bits.pixels = {0xFF, 0x7F, 0x00, 0x00};
  const struct {
    const char* what;
    RawImage raw;
    AlphaUse use;
    int32_t channels;
    Bytes pixels;
  } cases[] = {
      {"stored", bgra, AlphaUse::Stored, 4, {60, 20, 10, 128, 3, 2, 1, 0}},
      {"ignored", bgra, AlphaUse::Ignore, 3, {60, 20, 10, 3, 2, 1}},
      {"premultiplied", bgra, AlphaUse::Premultiplied, 4, {120, 40, 20, 128, 0, 0, 0, 0}},
      {"no bit set: opaque", bits, AlphaUse::Stored, 3, {255, 255, 255, 0, 0, 0}},
      {"no bit set, but alpha", bits, AlphaUse::Straight, 4, {255, 255, 255, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    RawImage raw = c.raw;
    raw.alphaUse = c.use;
    const Picture picture = toPicture(raw);
    EXPECT_EQ(picture.channels, c.channels) << c.what;
    EXPECT_EQ(picture.pixels, c.pixels) << c.what;
  }
}

TEST(JsonTextTest, EveryStringBecomesValidUtf8Json) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"plain.tga", "\"plain.tga\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnew\nline\x01\x7f", "\"tab\\tnew\\nline\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
      {"latin1 \xe9.tga", "\"latin1 \\ufffd.tga\""},             // a lone lead byte
      {"\x80\xbf", "\"\\ufffd\\ufffd\""},                        // stray continuation bytes
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},                // a sequence cut short
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsonString(c.bytes), c.json) << c.json;
}

TEST(JsonTextTest, PrintableTextEscapesEverythingElse) {
  EXPECT_EQ(printableText("Truevision(R) Sample"), "Truevision(R) Sample");
  EXPECT_EQ(printableText(std::string("a\\b\x01\xff\0", 6)), "a\\\\b\\x01\\xff\\x00");
}

}  // namespace
