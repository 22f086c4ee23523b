/*
 * Builds new byte strings by copying, leaving the inputs untouched, and stores one on disk in
 * binary mode.
 */
#include "bytes.h"

#include <stdio.h>

namespace kit {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes repeat(const Bytes& unit, size_t times) {
  Bytes out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i)
    out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// The range is not clamped: begin + count must not exceed bytes.size().
Bytes slice(const Bytes& bytes, size_t begin, size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
               bytes.begin() + static_cast<std::ptrdiff_t>(begin + count));
}

bool writeBytes(const std::string& path, const Bytes& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing comes first so the file is closed even after a short write; buffered bytes may fail
  // only here.
  return fclose(file) == 0 && written;
}

}  // namespace kit
