// The values this host puts in the fields of a TGA 2.0 extension area it writes: the date and
// time, chosen so that the same inputs and options give the same bytes.
#pragma once

#include <stdint.h>

#include <string>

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

}  // namespace tgahost
