/*
 * Builds JSON and terminal text by appending to a string. Keys and string values pass through
 * jsonString, which uses utf8Length to step over one whole sequence at a time. The raw methods
 * join finished pieces, and the opening bracket they store in text_ doubles as the mark that
 * something has been added.
 */
#include "json_text.h"

#include <stdint.h>
#include <stdio.h>

namespace tgahost {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when there is none.
size_t utf8Length(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t n = 0;
  uint32_t low = 0, high = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms; 80 to BF are continuation
  // bytes and cannot lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    low = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string jsonString(const std::string& bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    const size_t n = utf8Length(bytes, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(bytes, i, n);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

std::string printableText(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Doubling the backslash keeps a literal \x41 in the input distinct from an escaped byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// The closing brace is added only by text(), so members can still be added after a call to it.
// Keys are not checked for duplicates, and json is inserted unchecked.
JsonObject& JsonObject::raw(const std::string& key, const std::string& json) {
  text_ += text_.empty() ? "{" : ",";
  text_ += jsonString(key);
  text_ += ':';
  text_ += json;
  return *this;
}

JsonArray& JsonArray::raw(const std::string& json) {
  text_ += text_.empty() ? "[" : ",";
  text_ += json;
  return *this;
}

}  // namespace tgahost
