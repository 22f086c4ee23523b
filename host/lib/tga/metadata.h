// The values this host puts in the fields of a TGA 2.0 extension area it writes: the date and
// time, chosen so that the same inputs and options give the same bytes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "png_io.h"
#include "tga_facts.h"

namespace tgahost {

// --date: what the extension area's date and time say.
enum class DateChoice {
  Default,  // $SOURCE_DATE_EPOCH when set, else the source's own date, else the time of writing
  None,     // no date (all fields 0)
  Keep,     // the source's date, or none when it has none
  Now,      // the time of writing ($SOURCE_DATE_EPOCH when set), in UTC
};

// "none", "keep" or "now" into *choice; false with the reason otherwise.
bool parseDateChoice(const std::string& text, DateChoice* choice, std::string* error);

// $SOURCE_DATE_EPOCH, as reproducible builds set it: false with *set false when it is not set,
// false with *set true and the reason in *error when it is not a whole number of seconds in the
// years 1970 to 9999, which the extension area can hold.
bool sourceDateEpoch(int64_t* seconds, bool* set, std::string* error);

// Month, day, year, hour, minute, second in UTC, as the extension area stores them.
void utcDate(int64_t seconds, uint16_t date[6]);

// The date an output gets: `source` is the source's date (all 0 when it has none); `epoch`
// and `epochSet` are $SOURCE_DATE_EPOCH; the clock is read only when nothing else decides.
void chooseDate(DateChoice choice,
                const uint16_t source[6],
                bool epochSet,
                int64_t epoch,
                uint16_t out[6]);

// ---- metadata across formats ----

// What a PNG and a TGA file both can say of a picture besides its pixels, as one set of fields:
// PNG's gAMA (sRGB meaning 2.2), pHYs, bKGD, tIME and the tEXt/zTXt/iTXt keys below, against
// the TGA 2.0 extension area and the image ID.
//   Author <-> author           Comment <-> comments (one line each)
//   Software <-> software and its version       Creation Time and tIME <-> date and time
//   Job <-> job name and time ("name, h:mm:ss")  Image ID <-> the image ID
struct PictureMetadata {
  double gamma = 0;             // display gamma (2.2); 0: none
  uint32_t aspect[2] = {0, 0};  // a pixel's width to its height; 0: none
  bool hasKey = false;
  uint8_t key[3] = {0, 0, 0};  // red, green, blue: TGA's key colour, PNG's background
  bool hasDate = false;
  uint16_t date[6] = {};  // month, day, year, hour, minute, second
  std::string author, comment, software, job, imageId;

  bool empty() const;
};

// The metadata of the PNG file at `path`, read from its chunks. What a TGA file has no place
// for (an ICC profile, chromaticities, other text keys) is added to *unheld, one phrase each.
// False with the reason when the chunks cannot be read.
bool readPngMetadata(const std::string& path,
                     PictureMetadata* metadata,
                     std::vector<std::string>* unheld,
                     std::string* error);

// The metadata into the fields of an extension area and the image ID; what does not fit (longer
// than a field, more comment lines than four) is cut and said in *reduced.
void metadataToTga(const PictureMetadata& metadata,
                   TgaExtensionArea* area,
                   std::string* imageId,
                   std::vector<std::string>* reduced);

// The metadata a TGA file's facts hold; what PNG has no place for (developer fields, a colour
// correction table) is added to *unheld.
PictureMetadata tgaMetadata(const TgaFileFacts& facts, std::vector<std::string>* unheld);

// The PNG chunks the metadata gives, for a picture of `channels` channels, in the order they
// are written before the image data: gAMA, pHYs, bKGD, tIME, then the text.
std::vector<PngChunk> pngMetadataChunks(const PictureMetadata& metadata, int32_t channels);

// The PNG chunks the metadata gives, as one JSON object ({"gAMA":45455,"tEXt":{...}}).
std::string pngMetadataJson(const PictureMetadata& metadata);

}  // namespace tgahost
