/*
 * Turns each failed check into one message and joins them for a report; the formatted text is cut
 * at 1023 characters, while place and condition stay whole.
 */
#include "failures.h"

#include <stdarg.h>
#include <stdio.h>

namespace kit {

void Failures::add(const char* file, int line, const char* condition, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  messages_.push_back(std::string(file) + ":" + std::to_string(line) +
                      ": check failed: " + condition + "\n  " + text);
}

std::string Failures::text() const {
  std::string out;
  for (const std::string& message : messages_)
    out += message + "\n";
  return out;
}

}  // namespace kit
