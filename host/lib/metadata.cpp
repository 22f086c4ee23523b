/*
 * Settles which six date fields an output gets, from the option, the environment, the source's
 * date and the clock. The parsing functions report bad text through an error string, while
 * chooseDate cannot fail and expects the epoch and its flag to be read beforehand. Six zeros stand
 * for no date throughout.
 */
#include "metadata.h"

#include <ctype.h>
#include <time.h>

#include <algorithm>

namespace tgahost {

namespace {

bool anyDate(const uint16_t date[6]) {
  return std::any_of(date, date + 6, [](uint16_t v) { return v != 0; });
}

}  // namespace

// Default has no spelling here, so it can only come from the caller's initial value; *choice is
// left alone on failure.
bool parseDateChoice(const std::string& text, DateChoice* choice, std::string* error) {
  if (text == "none") {
    *choice = DateChoice::None;
  } else if (text == "keep") {
    *choice = DateChoice::Keep;
  } else if (text == "now") {
    *choice = DateChoice::Now;
  } else {
    *error = "--date takes none, keep or now, not '" + text + "'";
    return false;
  }
  return true;
}

bool sourceDateEpoch(int64_t* seconds, bool* set, std::string* error) {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  *set = text != nullptr && *text != 0;
  // An empty variable counts as unset. *error is not written here, so callers must look at *set to
  // tell this from a bad value.
  if (!*set) return false;
  // 9999-12-31 23:59:59 UTC: the last second a four-digit year field holds.
  constexpr int64_t kLast = 253402300799;
  int64_t value = 0;
  for (const char* p = text; *p; ++p) {
    // Checking the value before each further digit keeps the multiplication far from overflowing,
    // however long the text is. Signs and spaces are refused too.
    if (!isdigit(static_cast<unsigned char>(*p)) || value > kLast) {
      *error = std::string("SOURCE_DATE_EPOCH must be whole seconds since 1970 (at most ") +
               std::to_string(kLast) + "), not '" + text + "'";
      return false;
    }
    value = value * 10 + (*p - '0');
  }
  // The loop tests only the value before each digit, so the last digit is checked here:
  // 253402300800 passes the loop and is refused now.
  if (value > kLast) {
    *error = std::string("SOURCE_DATE_EPOCH is past the year 9999: '") + text + "'";
    return false;
  }
  *seconds = value;
  return true;
}

void utcDate(int64_t seconds, uint16_t date[6]) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
#if defined(_WIN32)
  // The Windows function takes its arguments in the opposite order and returns 0 on success.
  const bool good = gmtime_s(&utc, &t) == 0;
#else
  const bool good = gmtime_r(&t, &utc) != nullptr;
#endif
  if (!good) {
    std::fill(date, date + 6, uint16_t{0});
    return;
  }
  // tm_mon counts from 0 and tm_year from 1900, so second 0 gives 1, 1, 1970, 0, 0, 0.
  date[0] = static_cast<uint16_t>(utc.tm_mon + 1);
  date[1] = static_cast<uint16_t>(utc.tm_mday);
  date[2] = static_cast<uint16_t>(utc.tm_year + 1900);
  date[3] = static_cast<uint16_t>(utc.tm_hour);
  date[4] = static_cast<uint16_t>(utc.tm_min);
  date[5] = static_cast<uint16_t>(std::min(utc.tm_sec, 59));  // a leap second is not a field value
}

void chooseDate(DateChoice choice,
                const uint16_t source[6],
                bool epochSet,
                int64_t epoch,
                uint16_t out[6]) {
  const bool fromSource = choice == DateChoice::Keep ||
                          (choice == DateChoice::Default && !epochSet && anyDate(source));
  // Tested first, so that Keep with an undated source ends with zeros and does not copy or read
  // the clock.
  if (choice == DateChoice::None || (choice == DateChoice::Keep && !anyDate(source))) {
    std::fill(out, out + 6, uint16_t{0});
  } else if (fromSource) {
    std::copy(source, source + 6, out);
  } else {
    utcDate(epochSet ? epoch : static_cast<int64_t>(time(nullptr)), out);
  }
}

}  // namespace tgahost
