// Damage a PNG's pixels do not depend on gets one verdict for every kind of PNG, whichever
// stage of the reader takes its rows (the whole stage for 8-bit grey, grey+alpha, RGB and RGBA
// without tRNS; libpng's rows for palettes, tRNS, 16 bits): the file is read. Damage inside the
// image data is refused for every kind.
#include <zlib.h>

#include <string>
#include <vector>

#include "png_io.h"
#include "tests/support/test_support.h"
#include "tga_meaning.h"
#include "tool_run.h"

namespace {

using namespace tgahost;
using testing_support::Bytes;
using testing_support::TempDir;

// Files are put together as strings: GCC 12 at -O3 sees overflows in byte vectors' inserts
// that are not there.
void put32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>(v >> shift));
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32(&out, static_cast<uint32_t>(data.size()));
  out += type + data;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4), static_cast<uInt>(out.size() - 4));
  put32(&out, static_cast<uint32_t>(crc));
  return out;
}

struct Kind {
  const char* what;
  uint8_t depth, colourType;
  uint32_t pixelBytes;             // of a row's bytes: width x this
  std::vector<std::string> extra;  // chunks before the image data: type, then data
  uint32_t colours = 2;            // palettes: the indices used are below this
};

// A file of `kind` whose rows are all the same noise, filtered None: the stream's matches reach
// back a whole row (more than 256 bytes). With smallWindow its zlib header declares a 256-byte
// window (libpng's default then refuses the matches, as zlib does).
Bytes pngFile(const Kind& kind, bool smallWindow) {
  const uint32_t width = 360 / kind.pixelBytes, height = 4;
  const uint32_t rowBytes = width * kind.pixelBytes;
  std::string row(rowBytes, '\0');
  uint32_t seed = 7;
  for (char& b : row) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>(kind.colourType == 3 ? (seed >> 16) % kind.colours : (seed >> 16) & 0xFF);
  }
  std::string raw;
  for (uint32_t y = 0; y < height; ++y)
    raw += std::string(1, '\0') + row;
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  EXPECT_EQ(
      compress2(reinterpret_cast<Bytef*>(z.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9),
      Z_OK);
  z.resize(size);
  if (smallWindow) {
    const unsigned cmf = 0x08;  // deflate, window 2^8
    unsigned flg = static_cast<uint8_t>(z[1]) & 0xE0u;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    z[0] = static_cast<char>(cmf);
    z[1] = static_cast<char>(flg);
  }
  std::string ihdr;
  put32(&ihdr, width);
  put32(&ihdr, height);
  ihdr += std::string{static_cast<char>(kind.depth), static_cast<char>(kind.colourType), 0, 0, 0};
  std::string file = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
  for (const std::string& e : kind.extra)
    file += chunk(e.substr(0, 4), e.substr(4));
  file += chunk("IDAT", z) + chunk("IEND", "");
  return Bytes(file.begin(), file.end());
}

const Kind kKinds[] = {
    {"grey", 8, 0, 1, {}},
    {"grey+alpha", 8, 4, 2, {}},
    {"RGB", 8, 2, 3, {}},
    {"RGBA", 8, 6, 4, {}},
    {"RGB with tRNS", 8, 2, 3, {std::string("tRNS\0\1\0\2\0\3", 10)}},
    {"palette", 8, 3, 1, {"PLTE\x0a\x14\x1e\x28\x32\x3c"}},
    {"16-bit grey", 16, 0, 2, {}},
};

TEST(PngDamage, DamageAfterTheImageDataIsReadAlikeForEveryKind) {
  TempDir dir;
  const struct {
    const char* what;
    bool smallWindow;
    void (*damage)(Bytes*);
  } damages[] = {
      {"IEND's CRC wrong", false, [](Bytes* f) { f->back() ^= 0x01; }},
      {"cut inside IEND's CRC", false, [](Bytes* f) { f->resize(f->size() - 2); }},
      {"cut after the image data", false, [](Bytes* f) { f->resize(f->size() - 12); }},
      {"a 256-byte window declared", true, [](Bytes*) {}},
  };
  for (const Kind& kind : kKinds) {
    std::string error;
    Picture sound;
    ASSERT_TRUE(readPng(dir.write("sound.png", pngFile(kind, false)), &sound, &error))
        << kind.what << ": " << error;
    for (const auto& d : damages) {
      Bytes file = pngFile(kind, d.smallWindow);
      d.damage(&file);
      Picture back;
      error.clear();
      EXPECT_TRUE(readPng(dir.write("damaged.png", file), &back, &error))
          << kind.what << ", " << d.what << ": " << error;
      EXPECT_EQ(back.pixels, sound.pixels) << kind.what << ", " << d.what;
    }
    // A wrong byte inside the image data: refused by every kind.
    Bytes file = pngFile(kind, false);
    const size_t idat = std::string(file.begin(), file.end()).find("IDAT");
    file[idat + 12] ^= 0x10;
    Picture back;
    EXPECT_FALSE(readPng(dir.write("idat.png", file), &back, &error)) << kind.what;
    EXPECT_NE(error.find("damaged PNG file"), std::string::npos) << kind.what << ": " << error;
  }
}

// A palette's tRNS chunk longer than its PLTE: the alpha values of the entries there are kept
// and the rest ignored, with a warning, rather than the whole chunk dropped and the picture made
// opaque without a word. Chunks within the palette's length read as they are.
TEST(PngDamage, ATrnsLongerThanThePaletteKeepsItsFirstValuesWithAWarning) {
  TempDir dir;
  const struct {
    const char* what;
    Kind kind;
    std::vector<uint8_t> alphas;  // of indices 0 and 1
    bool warned;
  } cases[] = {
      {"1 entry, 2 alpha values",
       {"", 8, 3, 1, {"PLTE\x0a\x14\x1e", std::string("tRNS\0\0", 6)}, 1},
       {0},
       true},
      {"2 entries, 3 alpha values",
       {"", 8, 3, 1, {"PLTE\x0a\x14\x1e\x28\x32\x3c", std::string("tRNS\x80\xff\0", 7)}},
       {0x80, 0xff},
       true},
      {"2 entries, 2 alpha values",
       {"", 8, 3, 1, {"PLTE\x0a\x14\x1e\x28\x32\x3c", std::string("tRNS\x80\0", 6)}},
       {0x80, 0},
       false},
      {"2 entries, 1 alpha value",
       {"", 8, 3, 1, {"PLTE\x0a\x14\x1e\x28\x32\x3c", std::string("tRNS\x40", 5)}},
       {0x40, 0xff},
       false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("palette.png", pngFile(c.kind, false));
    Picture picture;
    PngFacts facts;
    std::string error;
    ASSERT_TRUE(readPng(path, &picture, &error, kDefaultMaxPixels, &facts)) << c.what << error;
    ASSERT_EQ(picture.channels, 4) << c.what;
    EXPECT_TRUE(facts.transparency) << c.what;
    for (size_t i = 0; i < picture.pixels.size(); i += 4) {
      const uint8_t red = picture.pixels[i];
      const size_t index = red == 0x0a ? 0 : 1;
      ASSERT_LT(index, c.alphas.size()) << c.what;
      ASSERT_EQ(picture.pixels[i + 3], c.alphas[index]) << c.what << ", pixel " << i / 4;
    }
    EXPECT_EQ(facts.warnings.size(), c.warned ? 1u : 0u) << c.what;
  }
  // The tool says so as a warning, and writes the transparency it kept.
  const std::string path = dir.write("one.png", pngFile(cases[0].kind, false));
  const tool_run::ToolRun run =
      tool_run::runShell(tool_run::toolCommand({"encode", path, dir.file("one.tga")}), dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "tgahost: encode: " + path +
                         ": warning: tRNS holds 2 alpha values for a palette of 1 entry: those "
                         "past the palette's end are ignored\n");
  TgaMeaning written;
  ASSERT_EQ(tgaMeaningReadPath(dir.file("one.tga").c_str(), &written), TGA_MEANING_OK);
  EXPECT_EQ(written.header.pixelDepth, 32);
  EXPECT_EQ(written.alphaBytesZero, uint64_t{360} * 4);
}

}  // namespace
