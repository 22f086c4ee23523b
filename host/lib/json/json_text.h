// Text for JSON output and for terminals, whatever bytes a file name or a file's strings hold.
#pragma once

#include <stdint.h>

#include <string>

namespace tgahost {

// A JSON string literal (with its quotes) that is valid UTF-8 whatever `bytes` holds: well-formed
// UTF-8 sequences are kept, '"', '\\' and control characters are escaped (\n, \t, \u00XX), and
// every byte that is not part of a well-formed sequence (a stray continuation byte, a truncated
// or overlong sequence, a surrogate, a code point above U+10FFFF) becomes \ufffd.
std::string jsonString(const std::string& bytes);

// The bytes as printable ASCII: bytes 0x20-0x7E other than '\\' as they are, '\\' as "\\\\",
// every other byte as \xHH.
std::string printableText(const std::string& bytes);

// One JSON object, its members in the order they are added. Every JSON text the tool prints is
// built from these two, so escaping and key order are decided in one place.
class JsonObject {
 public:
  // A member whose value is already JSON text (another object or array's text(), "null").
  JsonObject& raw(const std::string& key, const std::string& json);
  JsonObject& str(const std::string& key, const std::string& bytes) {
    return raw(key, jsonString(bytes));
  }
  JsonObject& num(const std::string& key, uint64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonObject& flag(const std::string& key, bool value) {
    return raw(key, value ? "true" : "false");
  }
  JsonObject& null(const std::string& key) { return raw(key, "null"); }
  std::string text() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

// One JSON array, its elements in the order they are added.
class JsonArray {
 public:
  JsonArray& raw(const std::string& json);
  JsonArray& str(const std::string& bytes) { return raw(jsonString(bytes)); }
  JsonArray& num(uint64_t value) { return raw(std::to_string(value)); }
  std::string text() const { return text_.empty() ? "[]" : text_ + "]"; }

 private:
  std::string text_;
};

}  // namespace tgahost
