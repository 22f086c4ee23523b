// Byte strings, the currency of the kit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kit {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts);
Bytes repeat(const Bytes& unit, size_t times);
// Bytes [begin, begin + count) of bytes.
Bytes slice(const Bytes& bytes, size_t begin, size_t count);

// Writes bytes as the whole of the file at path (made, or emptied first); false when it cannot.
bool writeBytes(const std::string& path, const Bytes& bytes);

inline uint16_t le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace kit
