/*
 * Tells how other TGA readers, and consumer profiles that only set a requirement, would treat a
 * file with given features. compatSelection turns a comma-separated list into reader pointers,
 * asking findCompatReader about each single name, and judge then runs every rule in kRules over a
 * TgaFeatures and collects the deviations that name the reader and cover its version. The reader
 * and rule tables are constant; the one thing that grows is findCompatReader's store of readers
 * asked for as name@version. Readers are passed about as pointers that stay valid while the
 * program runs, but rules are matched to them by the text of their names.
 */
#include "tga_compat.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <iterator>

namespace tgahost {

namespace {

using V = CompatVerdict;

// Debian 12's packages, and the Wuffs release beside the corpus. A constant table, so the help
// text built from it may be built while other files' tables are (compatReadersText).
constexpr CompatReader kReaderTable[] = {
    {"pillow", "Pillow 9.4.0", false, "", "9.4.0"},
    {"imagemagick", "ImageMagick 6.9.11-60 (convert, no -auto-orient)", false, "", "6.9.11-60"},
    {"stb", "stb_image (libstb 0.0~git20220908)", false, "", "2.27"},
    {"gdk-pixbuf", "gdk-pixbuf 2.42.10", false, "", "2.42.10"},
    {"oiio", "OpenImageIO 2.4.7 (oiiotool IN -d uint8 -o OUT.png)", false, "", "2.4.7"},
    {"image-rs", "image-rs 0.24.3", false, "", "0.24.3"},
    {"wuffs", "Wuffs 0.4.0-alpha.9", false, "", "0.4.0-alpha.9"},
    {"sdl-image", "SDL2_image 2.6.3", false, "", "2.6.3"},
    {"freeimage", "FreeImage 3.18.0", false, "", "3.18.0"},
    {"footer", "consumer profile", true, "a TGA 2.0 footer", ""},
    {"no-rle", "consumer profile", true, "uncompressed pixel data", ""},
    {"no-crossing", "consumer profile", true, "run-length packets that end at row ends", ""},
    {"no-colour-map", "consumer profile", true, "true-colour or grey pixels, no colour map", ""},
    {"bottom-left", "consumer profile", true, "the bottom-left origin", ""},
    {"no-16-bit", "consumer profile", true, "no 15/16-bit pixels", ""},
    {"alpha-declared", "consumer profile", true,
     "alpha bits in the descriptor wherever the pixels carry alpha", ""},
};
// findCompatReader and compatSelection hand out pointers to this vector's elements, and
// compatSelection drops duplicates by comparing those pointers. It has to stay constant, since
// growing it would move the elements and leave the pointers dangling.
const std::vector<CompatReader> kReaders(std::begin(kReaderTable), std::end(kReaderTable));

// The change requests and changelogs behind the verdicts that differ by version.
const char* const kPillowBit15 =
    "Pillow 10.4.0 changelog: \"Improved reading 16-bit TGA images with colour\" (#7965; "
    "the BGRA;15Z unpacker, bit 15 set read as transparent)";
// Two rules share this text and the boundary 12.2.0. Before that version "attribute-no-alpha"
// applies to pillow whatever the attribute type; from it on, only "attribute-1-2-no-alpha" does. A
// file of type 1 or 2 matches both rules, and judge still lists the change once.
const char* const kPillowAttribute0 =
    "Pillow #9478 (12.2.0): \"If TGA v2 extension area specifies no alpha, fill alpha channel\"";
// Behind both origin rules for imagemagick. The boundary 7.1.0-58 has four numbers, so 7.1.0-57
// still counts as before it (57 against 58), and so does the table's 6.9.11-60, decided at the
// first number.
const char* const kMagickOrient =
    "ImageMagick 7.1.0-58, commit 75fbe9a: \"Using -define tga:preserve-orientation will be "
    "required to preserve the TGA orientation\" (issues #5973, #7035)";
const char* const kImageRsOrient = "image-rs #2473 \"Fixes TGA orientation\" (0.25.7)";
// Used twice in "size-0", where image-rs has two entries that meet at 0.25.9. One ends before that
// version and the other starts from it, so exactly one applies to whatever version is asked for:
// 0.24.3 misreads, 0.25.9 refuses.
const char* const kImageRsEmpty = "image-rs 0.25.9 changelog: \"tga: reject empty images\" (#2614)";

// One message for three wuffs cases: a run packet crossing a row end, a raw packet doing so, and a
// last packet running past the picture. A file with several of them gets one reason for each rule
// it matches.
const char* const kCrossRefusal = "#targa: bad run length encoding";
// Pillow's message for run packets that cross a row and for a last packet past the picture.
// "raw-crosses-row" doesn't name pillow, so a raw packet going on into the next row counts as no
// deviation for it.
const char* const kPillowOverrun = "buffer overrun when reading image file";
// Shared by all nine real readers in "footer-as-pixels". The "truncated" rule excludes that
// feature, so a file whose missing pixels the footer's bytes would supply isn't also reported as
// cut short, which for several readers would add a refusal.
const char* const kFooterPixels =
    "a whole picture, the footer's first bytes taken as the last pixels";
// Needs partialAlpha as well as the premultiplied attribute type. The rule doesn't name oiio,
// whose own deviation is in "alpha-associated" and holds only when the colours are not
// premultiplied.
const char* const kPremultiplied = "colours off: the premultiplied colours shown as stored";

// Each rule holds a feature name, the reason as readable text, a test on TgaFeatures, and the
// readers that deviate when the test passes. Several rules can match one file, and their order
// sets only the order of the reasons, not the verdict. A reader that a rule leaves out has no
// known deviation for it, and an empty list marks a feature on which none is recorded. Where a
// reader deviates only under a narrower condition, it has a rule of its own instead of an entry in
// the wider one. Reader names here must match kReaderTable's exactly, as an unmatched name is
// silently passed over.
const std::vector<CompatRule> kRules = {
    // Files tgahost refuses: what is known from their headers.
    {"index-16",
     "colour-map indices of 16 bits",
     [](const TgaFeatures& f) { return f.index16; },
     {{"pillow", V::Refuses, "cannot load this image"},
      {"imagemagick", V::Misreads, "colours off"},
      {"gdk-pixbuf", V::Refuses, "TGA image type not supported"},
      {"image-rs", V::Refuses, "other error"},
      {"wuffs", V::Misreads, "colours off"},
      {"sdl-image", V::Refuses, "Unsupported TGA format"},
      {"freeimage", V::Refuses, "refused"}}},
    {"header-refused",
     "a header that tgahost does not accept",
     [](const TgaFeatures& f) { return f.refusedByTgahost && !f.index16; },
     {{"pillow", V::Refuses, "cannot identify image file"},
      {"imagemagick", V::Refuses, "improper image header"},
      {"stb", V::Refuses, "unknown image type"},
      {"gdk-pixbuf", V::Refuses, "refused"},
      {"oiio", V::Refuses, "Invalid image file"},
      {"wuffs", V::Refuses, "#targa: bad header"},
      {"sdl-image", V::Refuses, "Unsupported TGA format"},
      {"freeimage", V::Refuses, "refused"}}},
    {"header-refused-with-size",
     "a header that tgahost does not accept, of a picture that is not empty",
     [](const TgaFeatures& f) { return f.refusedByTgahost && !f.index16 && !f.zeroSize; },
     {{"image-rs", V::Refuses, "other error"}}},
    {"origin-bottom",
     "the rows are stored bottom row first",
     [](const TgaFeatures& f) { return f.originBottom; },
     {{"imagemagick", V::Misreads,
       "upside down: keeps the rows as stored and only records the orientation", "", "7.1.0-58",
       kMagickOrient}}},
    {"origin-right",
     "the pixels of each row are stored right to left",
     [](const TgaFeatures& f) { return f.originRight; },
     {{"imagemagick", V::Misreads, "mirrored", "", "7.1.0-58", kMagickOrient},
      {"stb", V::Misreads, "mirrored"},
      {"image-rs", V::Misreads, "mirrored", "", "0.25.7", kImageRsOrient},
      {"wuffs", V::Refuses, "#targa: unsupported TARGA file"},
      {"sdl-image", V::Refuses, "Unsupported TGA format"}}},
    {"run-crosses-row",
     "a run-length run packet goes on into the next row",
     [](const TgaFeatures& f) { return f.runCrossesRow; },
     {{"pillow", V::Refuses, kPillowOverrun}, {"wuffs", V::Refuses, kCrossRefusal}}},
    {"raw-crosses-row",
     "a run-length raw packet goes on into the next row",
     [](const TgaFeatures& f) { return f.rawCrossesRow; },
     {{"wuffs", V::Refuses, kCrossRefusal}}},
    {"packet-past-end",
     "the last run-length packet runs past the picture",
     [](const TgaFeatures& f) { return f.packetPastEnd; },
     {{"pillow", V::Refuses, kPillowOverrun}, {"wuffs", V::Refuses, kCrossRefusal}}},
    {"packet-past-end-wide",
     "the last run-length packet of pixels wider than 8 bits runs past the picture",
     [](const TgaFeatures& f) { return f.packetPastEnd && f.pixelDepth > 8; },
     {{"freeimage", V::Misreads, "colours off: the last pixel black"}}},
    {"truncated",
     "the pixel data ends early",
     [](const TgaFeatures& f) { return f.truncated && !f.zeroSize && !f.footerAsPixels; },
     {{"pillow", V::Refuses, "image file is truncated"},
      {"imagemagick", V::Refuses, "no images defined"},
      {"stb", V::Misreads, "a whole picture, the missing pixels made up"},
      {"gdk-pixbuf", V::Refuses, "TGA image was truncated or incomplete"},
      {"oiio", V::Refuses, "read error"},
      {"image-rs", V::Refuses, "failed to fill whole buffer"},
      {"wuffs", V::Refuses, "#targa: truncated input"},
      {"sdl-image", V::Misreads, "a whole picture, the missing pixels made up"},
      {"freeimage", V::Misreads, "a whole picture, the missing pixels made up"}}},
    {"into-footer",
     "the pixel data runs into the footer's bytes",
     [](const TgaFeatures& f) { return f.intoFooter; },
     {}},
    {"footer-as-pixels",
     "the pixel data ends early, and the footer's bytes would complete it",
     [](const TgaFeatures& f) { return f.footerAsPixels; },
     {{"pillow", V::Misreads, kFooterPixels},
      {"imagemagick", V::Misreads, kFooterPixels},
      {"stb", V::Misreads, kFooterPixels},
      {"gdk-pixbuf", V::Misreads, kFooterPixels},
      {"oiio", V::Misreads, kFooterPixels},
      {"image-rs", V::Misreads, kFooterPixels},
      {"wuffs", V::Misreads, kFooterPixels},
      {"sdl-image", V::Misreads, kFooterPixels},
      {"freeimage", V::Misreads, kFooterPixels}}},
    {"size-0",
     "the width or the height is 0",
     [](const TgaFeatures& f) { return f.zeroSize; },
     {{"pillow", V::Refuses, "refused"},
      {"imagemagick", V::Refuses, "negative or zero image size"},
      {"stb", V::Refuses, "refused"},
      {"gdk-pixbuf", V::Refuses, "refused"},
      {"oiio", V::Refuses, "refused"},
      {"image-rs", V::Misreads, "an empty picture", "", "0.25.9", kImageRsEmpty},
      {"image-rs", V::Refuses, "empty images are rejected", "0.25.9", "", kImageRsEmpty},
      {"wuffs", V::Misreads, "an empty picture"},
      {"sdl-image", V::Misreads, "an empty picture"},
      {"freeimage", V::Refuses, "refused"}}},
    {"premultiplied",
     "the attribute type says the colours are premultiplied by alpha",
     [](const TgaFeatures& f) { return f.premultiplied && f.partialAlpha; },
     {{"pillow", V::Misreads, kPremultiplied},
      {"imagemagick", V::Misreads, kPremultiplied},
      {"stb", V::Misreads, kPremultiplied},
      {"gdk-pixbuf", V::Misreads, kPremultiplied},
      {"image-rs", V::Misreads, kPremultiplied},
      {"wuffs", V::Misreads, kPremultiplied},
      {"sdl-image", V::Misreads, kPremultiplied},
      {"freeimage", V::Misreads, kPremultiplied}}},
    {"alpha-associated",
     "alpha with values between 0 and 255, low enough that 8-bit premultiplication moves a "
     "colour",
     [](const TgaFeatures& f) { return f.associationLossy && !f.premultiplied; },
     {{"oiio", V::Misreads,
       "colours off by a few levels where alpha is low: its default read associates alpha "
       "(with oiio:UnassociatedAlpha set it is exact)"}}},
    {"grey-alpha-partial",
     "16-bit grey with alpha between 0 and 255, not premultiplied",
     [](const TgaFeatures& f) { return f.greyAlpha16 && f.partialAlpha && !f.premultiplied; },
     {{"oiio", V::Misreads,
       "colours off: the grey divided by alpha, with or without oiio:UnassociatedAlpha"}}},
    {"depth-15",
     "true-colour pixels declared as 15 bits",
     [](const TgaFeatures& f) { return f.depth15; },
     {{"pillow", V::Refuses, "unknown TGA mode"},
      {"gdk-pixbuf", V::Refuses, "unsupported TGA image type"}}},
    {"alpha-bits-without-alpha",
     "the descriptor's alpha bits do not fit the pixel layout (24-bit with alpha, 16-bit grey "
     "without)",
     [](const TgaFeatures& f) { return f.alphaBitsWithout; },
     {{"image-rs", V::Refuses, "does not support the color type Unknown(24) / Unknown(16)"}}},
    {"grey-alpha-ignored",
     "16-bit grey whose alpha bytes the attribute type says are no alpha",
     [](const TgaFeatures& f) { return f.greyAlphaIgnored; },
     {{"pillow", V::Misreads, "alpha applied"},
      {"stb", V::Misreads, "alpha applied"},
      {"gdk-pixbuf", V::Misreads, "alpha applied"},
      {"image-rs", V::Misreads, "alpha applied"}}},
    {"grey-alpha-ignored-declared",
     "16-bit grey whose alpha bytes the attribute type says are no alpha, the descriptor "
     "declaring alpha bits",
     [](const TgaFeatures& f) { return f.greyAlphaIgnored && f.alphaBitsDeclared > 0; },
     {{"oiio", V::Misreads, "alpha applied: it follows the descriptor"}}},
    {"grey-alpha-undeclared",
     "16-bit grey with alpha bytes, the descriptor declaring no alpha bits",
     [](const TgaFeatures& f) { return f.greyAlpha16 && f.alphaShown && f.alphaUndeclared; },
     {{"oiio", V::Misreads, "alpha ignored: it follows the descriptor"}}},
    {"bit15-declared-not-alpha",
     "16-bit pixels declaring an alpha bit that tgahost does not take as alpha",
     [](const TgaFeatures& f) {
       // The bit15Clear test keeps out files in which bit 15 is set in every pixel: taking the bit
       // as alpha then gives an opaque picture, the same as ignoring it.
       return f.directColor16 && !f.alpha16Shown && f.bit15Clear > 0 && f.alphaBitsDeclared > 0;
     },
     {{"imagemagick", V::Misreads, "alpha applied: it takes bit 15 as alpha where declared"}}},
    {"bit15-alpha-undeclared",
     "bit 15 taken as alpha by the attribute type, the descriptor declaring no alpha bits",
     [](const TgaFeatures& f) { return f.alpha16Shown && f.alphaBitsDeclared == 0; },
     {{"imagemagick", V::Misreads, "alpha ignored: it follows the descriptor"}}},
    {"map-first-above-0",
     "the colour map starts above entry 0",
     [](const TgaFeatures& f) { return f.mapFirstAboveZero; },
     {{"stb", V::Misreads, "colours off: the map taken from index 0"},
      {"gdk-pixbuf", V::Misreads, "colours off: black where the map is missed"},
      {"oiio", V::Misreads, "colours off: black where the map is missed"},
      {"image-rs", V::Refuses, "other error"},
      {"wuffs", V::Refuses, "#targa: unsupported TARGA file"},
      {"sdl-image", V::Misreads, "colours off"},
      {"freeimage", V::Misreads, "colours off: a grey ramp"}}},
    {"index-beyond-map",
     "a pixel's index lies outside the colour map",
     [](const TgaFeatures& f) { return f.indexBeyondMap; },
     {{"pillow", V::Misreads, "colours off"},
      {"imagemagick", V::FailsWithPicture,
       "exits with an error (invalid colormap index) and writes a picture all the same"},
      {"stb", V::Misreads, "colours off"},
      {"image-rs", V::Refuses, "other error"},
      {"sdl-image", V::Misreads, "transparent where the index is beyond the map"},
      {"freeimage", V::Misreads, "colours off"}}},
    {"map-15bit",
     "the colour map's entries are 15 bits",
     [](const TgaFeatures& f) { return f.colorMapped && f.mapEntryBits == 15; },
     {{"gdk-pixbuf", V::Misreads, "colours off: red and blue swapped"},
      {"image-rs", V::Refuses, "does not support the color type Unknown(8)"},
      {"freeimage", V::Misreads, "colours off: the map ignored"}}},
    {"map-15bit-raw",
     "uncompressed indices into a map of 15-bit entries",
     [](const TgaFeatures& f) { return f.colorMapped && f.mapEntryBits == 15 && !f.runLength; },
     {{"pillow", V::Misreads, "colours off"}}},
    {"map-15bit-run-length",
     "run-length indices into a map of 15-bit entries",
     [](const TgaFeatures& f) { return f.colorMapped && f.mapEntryBits == 15 && f.runLength; },
     {{"pillow", V::Refuses, "unrecognized raw mode"}}},
    {"map-16bit",
     "the colour map's entries are 16 bits",
     [](const TgaFeatures& f) { return f.colorMapped && f.mapEntryBits == 16; },
     {{"gdk-pixbuf", V::Misreads, "colours off: red and blue swapped"},
      {"image-rs", V::Refuses, "does not support the color type Unknown(8)"}}},
    {"map-32bit",
     "the colour map's entries are 32 bits, with alpha",
     [](const TgaFeatures& f) { return f.colorMapped && f.mapEntryBits == 32; },
     {{"pillow", V::Refuses, "unrecognized raw mode"},
      {"oiio", V::Misreads, "alpha ignored"},
      {"sdl-image", V::Misreads, "alpha off"}}},
    {"map-32bit-alpha-declared",
     "a map of 32-bit entries, the descriptor declaring alpha bits",
     [](const TgaFeatures& f) {
       // Narrower than "map-32bit", which matches the same files but doesn't name image-rs,
       // because its refusal depends on the declared alpha bits too.
       return f.colorMapped && f.mapEntryBits == 32 && f.alphaBitsDeclared > 0;
     },
     {{"image-rs", V::Refuses, "does not support the color type Unknown(8)"}}},
    {"index-beyond-map-oiio",
     "a pixel's index lies outside the colour map, as OpenImageIO reads it",
     [](const TgaFeatures& f) { return f.indexBeyondMap; },
     {{"oiio", V::Misreads,
       "colours off: whatever lies past its map (black, as meant, on some runs)"}}},
    {"index-beyond-map-32bit",
     "a pixel's index lies outside a map of 32-bit entries",
     [](const TgaFeatures& f) { return f.indexBeyondMap && f.mapEntryBits == 32; },
     {{"wuffs", V::Misreads, "transparent where the index is beyond the map"}}},
    {"truecolour-with-map",
     "a 24/32-bit true-colour file that also carries a colour map",
     [](const TgaFeatures& f) { return f.colorMapPresent && !f.colorMapped && f.pixelDepth >= 24; },
     {{"pillow", V::Refuses, "unrecognized image mode"},
      {"imagemagick", V::Misreads, "colours off: the map read as pixels"},
      {"stb", V::Refuses, "unknown image type"},
      {"freeimage", V::Misreads, "colours off: the map read as pixels"}}},
    {"truecolour16-with-map",
     "a 15/16-bit true-colour file that also carries a colour map",
     [](const TgaFeatures& f) { return f.colorMapPresent && !f.colorMapped && f.directColor16; },
     {{"imagemagick", V::FailsWithPicture,
       "exits with an error (invalid colormap index) and writes a picture all the same"},
      {"stb", V::Refuses, "unknown image type"}}},
    {"truecolour16-with-small-map",
     "a 15/16-bit true-colour file that also carries a map of 15/16-bit entries",
     [](const TgaFeatures& f) {
       // This test and that of "truecolour16-with-wide-map" differ only in the side of 16 they
       // take, so pillow gets exactly one of the two verdicts: a map of 15-bit entries makes it
       // misread, one of 24-bit entries makes it refuse.
       return f.colorMapPresent && !f.colorMapped && f.directColor16 && f.mapEntryBits <= 16;
     },
     {{"pillow", V::Misreads, "colours off"}}},
    {"truecolour16-with-wide-map",
     "a 15/16-bit true-colour file that also carries a map of 24/32-bit entries",
     [](const TgaFeatures& f) {
       // The other half of the split at 16 bits. Change both limits together, or a file could
       // match both rules or neither.
       return f.colorMapPresent && !f.colorMapped && f.directColor16 && f.mapEntryBits > 16;
     },
     {{"pillow", V::Refuses, "unrecognized image mode"}}},
    {"bits-16",
     "the pixels are 15/16-bit colour",
     [](const TgaFeatures& f) { return f.directColor16; },
     {{"image-rs", V::Refuses, "does not support the color type Unknown(16)"}}},
    {"alpha-bit-16",
     "bit 15 of the 16-bit pixels is alpha, and some pixels clear it",
     [](const TgaFeatures& f) { return f.alpha16Shown; },
     {{"pillow", V::Misreads, "alpha ignored", "", "10.4.0", kPillowBit15},
      {"stb", V::Misreads, "alpha ignored"},
      {"gdk-pixbuf", V::Misreads, "alpha ignored"},
      {"oiio", V::Misreads, "alpha ignored"},
      {"wuffs", V::Misreads, "alpha ignored"},
      {"sdl-image", V::Misreads, "alpha ignored"},
      {"freeimage", V::Misreads, "alpha ignored"}}},
    {"bit15-inverted",
     "16-bit pixels, some setting bit 15 or some clearing it as alpha",
     [](const TgaFeatures& f) {
       // 15-bit files are left out because "depth-15" already has pillow refusing them. An
       // inverted reading goes wrong in two ways: a set bit turns an opaque pixel transparent,
       // and, where bit 15 really is alpha, a cleared bit turns a transparent pixel opaque.
       // Attribute type 0 has the next rule to itself, since there the deviation ends at a later
       // version.
       return f.directColor16 && !f.depth15 && !f.attributeType0 &&
              (f.bit15Set > 0 || f.alpha16Shown);
     },
     {{"pillow", V::Misreads, "alpha inverted: bit 15 set is taken as transparent", "10.4.0", "",
       kPillowBit15}}},
    {"bit15-inverted-attribute-0",
     "16-bit pixels, some setting bit 15, the attribute type 0 (no alpha)",
     [](const TgaFeatures& f) {
       return f.directColor16 && !f.depth15 && f.attributeType0 && f.bit15Set > 0;
     },
     {{"pillow", V::Misreads, "alpha inverted: bit 15 set is taken as transparent", "10.4.0",
       "12.2.0", kPillowBit15}}},
    {"zero-alpha-unset",
     "32-bit pixels whose fourth bytes are 0 everywhere, and no attribute type says what they are",
     [](const TgaFeatures& f) { return f.zeroAlphaIgnored; },
     {{"pillow", V::Misreads, "alpha applied: wholly transparent"},
      {"imagemagick", V::Misreads, "alpha applied: wholly transparent"},
      {"stb", V::Misreads, "alpha applied: wholly transparent"},
      {"gdk-pixbuf", V::Misreads, "alpha applied: wholly transparent"},
      {"oiio", V::Misreads, "alpha applied: wholly transparent"},
      {"image-rs", V::Misreads, "alpha applied: wholly transparent"},
      {"wuffs", V::Misreads, "alpha applied: wholly transparent"},
      {"sdl-image", V::Misreads, "alpha applied: wholly transparent"},
      {"freeimage", V::Misreads, "alpha applied: wholly transparent"}}},
    {"attribute-no-alpha",
     "the attribute type says the fourth bytes are no alpha, and not all are 255",
     [](const TgaFeatures& f) { return f.fourthBytesIgnored; },
     {{"pillow", V::Misreads, "alpha applied", "", "12.2.0", kPillowAttribute0},
      {"imagemagick", V::Misreads, "alpha applied"},
      {"stb", V::Misreads, "alpha applied"},
      {"gdk-pixbuf", V::Misreads, "alpha applied"},
      {"oiio", V::Misreads, "colours off: alpha applied to the colours"},
      {"image-rs", V::Misreads, "alpha applied"},
      {"wuffs", V::Misreads, "alpha applied"},
      {"sdl-image", V::Misreads, "alpha applied"},
      {"freeimage", V::Misreads, "alpha applied"}}},
    {"attribute-1-2-no-alpha",
     "the attribute type 1 or 2 says the fourth bytes are no alpha, and not all are 255",
     [](const TgaFeatures& f) { return f.fourthBytesIgnored && !f.attributeType0; },
     {{"pillow", V::Misreads, "alpha applied: only attribute type 0 fills alpha", "12.2.0", "",
       kPillowAttribute0}}},
    {"footer-offset-out-of-range",
     "the footer points outside the file or into the pixel data",
     [](const TgaFeatures& f) { return f.footerOffsetOutOfRange; },
     {}},
    {"extension-past-end",
     "the footer points to an extension area past the end of the file",
     [](const TgaFeatures& f) { return f.extensionPastEnd; },
     {{"oiio", V::Refuses, "Read error: hit end of file"}}},
    {"grey-alpha-16",
     "16-bit grey-scale: a grey and an alpha byte",
     [](const TgaFeatures& f) { return f.greyAlpha16; },
     {{"imagemagick", V::Misreads, "colours off: read as RGB555"},
      {"wuffs", V::Refuses, "#targa: unsupported TARGA file"},
      {"sdl-image", V::Refuses, "Unsupported TGA format"},
      {"freeimage", V::Refuses, "refused"}}},
    // Consumer profiles.
    {"no-footer",
     "there is no TGA 2.0 footer",
     [](const TgaFeatures& f) { return !f.footer; },
     {{"footer", V::Refuses, "needs a TGA 2.0 footer"}}},
    {"run-length",
     "the pixel data is run-length compressed",
     [](const TgaFeatures& f) { return f.runLength; },
     {{"no-rle", V::Refuses, "needs uncompressed pixel data"}}},
    {"packet-crosses-row",
     "a run-length packet goes on into the next row",
     [](const TgaFeatures& f) { return f.runCrossesRow || f.rawCrossesRow; },
     {{"no-crossing", V::Refuses, "needs packets that end at row ends"}}},
    {"colour-map",
     "the file carries a colour map",
     [](const TgaFeatures& f) { return f.colorMapped || f.colorMapPresent; },
     {{"no-colour-map", V::Refuses, "needs a file without a colour map"}}},
    {"origin-not-bottom-left",
     "the origin is not bottom-left",
     [](const TgaFeatures& f) { return !f.originBottom || f.originRight; },
     {{"bottom-left", V::Refuses, "needs the bottom-left origin"}}},
    {"pixels-16",
     "the pixels are 15 or 16 bits",
     [](const TgaFeatures& f) { return f.pixelDepth == 15 || f.pixelDepth == 16; },
     {{"no-16-bit", V::Refuses, "needs pixels of 8, 24 or 32 bits"}}},
    {"alpha-undeclared",
     "the pixels carry alpha that the descriptor does not declare",
     [](const TgaFeatures& f) { return f.alphaUndeclared; },
     {{"alpha-declared", V::Refuses, "needs the descriptor's alpha bits set"}}},
};

}  // namespace

// These words go into the reasons that judge builds. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when a verdict is added.
const char* verdictName(CompatVerdict verdict) {
  switch (verdict) {
    case CompatVerdict::Ok:
      return "ok";
    case CompatVerdict::Misreads:
      return "misreads";
    case CompatVerdict::FailsWithPicture:
      return "fails-with-picture";
    case CompatVerdict::Refuses:
      return "refuses";
  }
  return "?";
}

// Holds only the entries of kReaderTable. Readers made for a name@version are kept apart in
// findCompatReader and never show up here.
const std::vector<CompatReader>& compatReaders() {
  return kReaders;
}

// Compares the runs of digits in a and b as numbers, from left to right, and treats whatever lies
// between them as separators. Thus 9.4.0 is below 10.4.0, which a comparison of text would get
// wrong, and 0.4.0-alpha.9 reads as 0, 4, 0, 9. Words such as "alpha" carry no weight. Equal
// versions give true, which is what makes `from` inclusive and `before` exclusive in judge.
bool versionAtLeast(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto next = [](const std::string& s, size_t* at) {
    while (*at < s.size() && !isdigit(static_cast<unsigned char>(s[*at])))
      ++*at;
    // Stays 0 when no digits are left, so a missing number equals 0 and 10.4 counts as at least
    // 10.4.0.
    unsigned long long v = 0;
    while (*at < s.size() && isdigit(static_cast<unsigned char>(s[*at])))
      v = v * 10 + static_cast<unsigned>(s[(*at)++] - '0');
    return v;
  };
  // Runs until both strings are used up, so extra numbers in the longer one still count: 7.1.0 is
  // below 7.1.0-58 because its fourth number is taken as 0.
  while (i < a.size() || j < b.size()) {
    const unsigned long long x = next(a, &i), y = next(b, &j);
    if (x != y) return x > y;
  }
  return true;
}

const CompatReader* findCompatReader(const std::string& name) {
  const size_t at = name.find('@');
  // Without an '@', `at` is npos and the whole name is the base.
  const std::string base = name.substr(0, at);
  for (const CompatReader& reader : kReaders) {
    if (base != reader.name) continue;
    if (at == std::string::npos) return &reader;
    const std::string version = name.substr(at + 1);
    // Profiles have no versions, so footer@2 is refused, as are "pillow@" and "pillow@v10". Only
    // the first character is checked; versionAtLeast copes with whatever follows it.
    if (reader.profile || version.empty() || !isdigit(static_cast<unsigned char>(version[0])))
      return nullptr;
    // Versioned readers live as long as the program; one entry per name asked for.
    static std::deque<std::pair<std::string, std::string>> texts;
    // Deques, because push_back leaves their existing elements in place. The pointers already
    // returned point into this one, and the C strings inside its readers point into `texts`; a
    // vector would move both when it grew, and short strings keep their characters inside the
    // string object itself.
    static std::deque<CompatReader> versioned;
    // Asking again for the same name and version gives the same pointer, which compatSelection
    // relies on to drop repeats. The version is compared as text, so 12.2 and 12.2.0 are two
    // entries.
    for (const CompatReader& v : versioned)
      if (base == v.name && version == v.version) return &v;
    texts.emplace_back(version, std::string(reader.versions) + " measured; " + version +
                                    " by the changes its history records");
    CompatReader copy = reader;
    copy.version = texts.back().first.c_str();
    copy.versions = texts.back().second.c_str();
    versioned.push_back(copy);
    return &versioned.back();
  }
  return nullptr;
}

// The same list that judge walks, so the features in a CompatResult come in this order.
const std::vector<CompatRule>& compatRules() {
  return kRules;
}

// Tells whether a rule of this feature has a deviation for one of the readers, whatever their
// versions: a deviation that ended before a reader's version still counts. Gives false for an
// unknown feature, for an empty reader list, and for features without deviations such as
// "into-footer".
bool ruleNamesAny(const char* feature, const std::vector<const CompatReader*>& readers) {
  for (const CompatRule& rule : kRules) {
    if (strcmp(rule.feature, feature) != 0) continue;
    for (const CompatDeviation& deviation : rule.deviations)
      for (const CompatReader* reader : readers)
        if (strcmp(reader->name, deviation.reader) == 0) return true;
  }
  return false;
}

// Builds one sentence of all names followed by `after`, then wraps it to `width`. The result ends
// in a newline. `after` must not be null, as it is appended to a string.
std::string compatReadersText(const char* after, size_t width) {
  std::string words = "Readers:";
  bool profiles = false;
  for (const CompatReader& reader : kReaderTable) {
    // The heading is written once, at the first profile, so profiles must stay together at the end
    // of kReaderTable; a reader placed after them would be listed as a profile. The heading also
    // stands in for the comma, giving "freeimage; consumer profiles: footer, no-rle".
    if (reader.profile && !profiles) {
      words += "; consumer profiles:";
      profiles = true;
    } else if (&reader != kReaderTable) {
      words += ",";
    }
    words += std::string(" ") + reader.name;
  }
  words += std::string(". ") + after;
  // Wrapped at spaces, each line at most `width` characters.
  std::string out, line;
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    // The 1 is the space before the word. With a width of 20, "Readers: pillow," takes 16
    // characters and "imagemagick," would make it 29, so a new line starts. The check for an empty
    // line keeps a word longer than `width` from putting out a blank line first; such a word gets
    // a line to itself, unsplit.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + line + "\n";
}

// Applies every matching rule, without stopping at the first, so the result carries all reasons
// and the gravest verdict. The result keeps a pointer to `reader`, which must therefore outlive
// it; those from findCompatReader and compatSelection do.
CompatResult judge(const CompatReader& reader, const TgaFeatures& features) {
  CompatResult result;
  result.reader = &reader;
  // A std::string, so that the comparison with d.reader below is of text and not of pointers.
  const std::string name = reader.name;
  for (const CompatRule& rule : kRules) {
    if (!rule.present(features)) continue;
    for (const CompatDeviation& d : rule.deviations) {
      if (name != d.reader) continue;
      // Recorded before the version tests, so a change is listed even when its deviation doesn't
      // apply to this version. Pillow 9.4.0 is thus shown the 10.4.0 change for a file matching
      // "bit15-inverted", telling the user that another version behaves differently. The evidence,
      // `from` and `before` are tested by their first character: unset means an empty string,
      // never null.
      if (*d.evidence && std::find(result.changes.begin(), result.changes.end(), d.evidence) ==
                             result.changes.end())
        result.changes.push_back(d.evidence);
      // The range includes `from` and excludes `before`, so two deviations that share a boundary
      // neither overlap nor leave a gap. Profiles have an empty version, and their deviations give
      // no range.
      if (*d.from && !versionAtLeast(reader.version, d.from)) continue;
      if (*d.before && versionAtLeast(reader.version, d.before)) continue;
      // Keeps the highest verdict met so far, which relies on CompatVerdict's enumerators being
      // declared from mildest to gravest.
      if (d.verdict > result.verdict) result.verdict = d.verdict;
      if (!result.why.empty()) result.why += "; ";
      // For example "the pixels of each row are stored right to left: misreads, mirrored (before
      // 0.25.7)" for image-rs 0.24.3.
      result.why += std::string(rule.why) + ": " + verdictName(d.verdict) + ", " + d.what;
      if (*d.from) result.why += std::string(" (from ") + d.from + ")";
      if (*d.before) result.why += std::string(" (before ") + d.before + ")";
      result.features.push_back(rule.feature);
    }
  }
  return result;
}

bool compatSelection(const std::string& list,
                     std::vector<const CompatReader*>* selected,
                     std::string* error) {
  selected->clear();
  auto add = [&](const CompatReader* reader) {
    for (const CompatReader* r : *selected)
      if (r == reader) return;
    selected->push_back(reader);
  };
  size_t start = 0;
  // The test is <= so that an empty list or a trailing comma gives one last empty name, which is
  // skipped. After the last name `start` is set to size + 1, which ends the loop.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string name =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (name.empty()) continue;
    const bool group = name == "all" || name == "readers" || name == "profiles";
    if (group) {
      // For "profiles" the inner comparison is true and picks the entries with profile set; for
      // "readers" it is false and picks the others.
      for (const CompatReader& reader : kReaders)
        if (name == "all" || reader.profile == (name == "profiles")) add(&reader);
      continue;
    }
    const CompatReader* reader = findCompatReader(name);
    if (!reader) {
      // The message lists plain names only, though name@version is accepted for readers too. The
      // name is quoted as typed, version included, so a bad version such as pillow@x is reported
      // in full.
      std::string known;
      for (const CompatReader& r : kReaders) {
        if (!known.empty()) known += ", ";
        known += r.name;
      }
      *error = "--for: no reader or profile named '";
      error->append(name).append("' (known: ").append(known).append("; or readers, profiles, all)");
      return false;
    }
    add(reader);
  }
  // Reached with nothing selected when the list is empty or only commas; the default is then every
  // real reader and no profile.
  if (selected->empty())
    for (const CompatReader& reader : kReaders)
      if (!reader.profile) add(&reader);
  return true;
}

}  // namespace tgahost
