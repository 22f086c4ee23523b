// Byte moves shared by the run-length decoder and encoder: unaligned 8-byte loads and stores,
// and a copy tuned for the short pieces between runs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace tga {

inline uint64_t load64(const uint8_t* bytes) {
  uint64_t word;
  memcpy(&word, bytes, 8);
  return word;
}

inline void store64(uint8_t* to, uint64_t word) {
  memcpy(to, &word, 8);
}

// Long pieces go to the library's copy, kept out of line so that the compiler, which knows a
// packet's bound, does not replace it with a string instruction.
[[gnu::noinline]] inline void copyLong(uint8_t* to, const uint8_t* from, size_t n) {
  memcpy(to, from, n);
}

inline void copy16(uint8_t* to, const uint8_t* from) {
  uint8_t chunk[16];
  memcpy(chunk, from, 16);
  memcpy(to, chunk, 16);
}

// Copies n bytes that do not overlap. The pieces between runs are mostly short, and for them a
// library call, or the string instruction a compiler may put in its place, costs more than a
// few fixed-size moves.
inline void copyBytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 128) {
    copyLong(to, from, n);
  } else if (n > 16) {
    for (size_t k = 0; k + 16 < n; k += 16)
      copy16(to + k, from + k);
    copy16(to + n - 16, from + n - 16);
  } else if (n >= 8) {
    const uint64_t head = load64(from), tail = load64(from + n - 8);
    memcpy(to, &head, 8);
    memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    memcpy(&head, from, 4);
    memcpy(&tail, from + n - 4, 4);
    memcpy(to, &head, 4);
    memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace tga
