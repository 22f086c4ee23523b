// Run-length encoding of a save: one row's packets, written with one call.
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tga.h"
#include "tga_bytes.h"

namespace tga {

namespace {

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TGA_WORD_SCAN 1
#else
#define TGA_WORD_SCAN 0
#endif

#if TGA_WORD_SCAN
// Index of the lowest set bit of a non-zero word. On 32-bit targets it is found on the halves,
// so that they need no helper from the compiler's run-time library.
inline uint32_t lowestSetBit(uint64_t word) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  return static_cast<uint32_t>(__builtin_ctzll(word));
#else
  const uint32_t low = static_cast<uint32_t>(word);
  if (low) return static_cast<uint32_t>(__builtin_ctz(low));
  return 32 + static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(word >> 32)));
#endif
}
#endif

#if TGA_WORD_SCAN
// Index of the lowest non-zero byte of a non-zero word.
inline size_t firstDifferentByte(uint64_t difference) {
  return lowestSetBit(difference) / 8;
}
#endif

// The first i in [from, last) whose pixel equals pixel i + 1, or last when there is none. The
// row is compared with itself shifted by one pixel, several pixels a word.
template <uint32_t Size>
inline uint32_t findPair(const uint8_t* row, uint32_t from, uint32_t last) {
  uint32_t i = from;
#if TGA_WORD_SCAN
  if constexpr (Size == 3) {
    // Bytes 0-2 of the difference compare pixel i with i + 1, bytes 3-5 pixel i + 1 with i + 2.
    // The second load reaches a byte into pixel i + 3.
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t kFirst = 0x808080ull, kSecond = 0x808080000000ull;
    for (; i + 3 <= last; i += 2) {
      const uint64_t d =
          load64(row + 3 * static_cast<size_t>(i)) ^ load64(row + 3 * static_cast<size_t>(i) + 3);
      const uint64_t zero = ~(((d & kLow7) + kLow7) | d | kLow7);  // 0x80 in each zero byte
      if ((zero & kFirst) == kFirst) return i;
      if ((zero & kSecond) == kSecond) return i + 1;
    }
  } else {
    // One lane a pixel: the lowest lane flagged by the zero-lane test is the first equal pair.
    constexpr uint32_t kLanes = 8 / Size;
    constexpr uint64_t kLow = Size == 1   ? 0x0101010101010101ull
                              : Size == 2 ? 0x0001000100010001ull
                                          : 0x0000000100000001ull;
    constexpr uint64_t kHigh = kLow << (8 * Size - 1);
    for (; i + kLanes <= last; i += kLanes) {
      const uint64_t d = load64(row + Size * static_cast<size_t>(i)) ^
                         load64(row + Size * static_cast<size_t>(i + 1));
      const uint64_t zero = (d - kLow) & ~d & kHigh;
      if (zero) return i + lowestSetBit(zero) / (8 * Size);
    }
  }
#endif
  for (; i < last; ++i) {
    if (memcmp(row + Size * static_cast<size_t>(i), row + Size * static_cast<size_t>(i + 1),
               Size) == 0)
      return i;
  }
  return last;
}

// How many pixels from `index` on equal the pixel at `index` (at least 1).
template <uint32_t Size>
inline uint32_t runLength(const uint8_t* row, uint32_t index, uint32_t pixelCount) {
  // Pixels index..index+L-1 are equal exactly when each of their bytes equals the byte one
  // pixel before it, so compare the row with itself shifted by one pixel, a word at a time.
  const uint8_t* a = row + static_cast<size_t>(index) * Size;
  const uint8_t* b = a + Size;
  const size_t limit = static_cast<size_t>(pixelCount - index - 1) * Size;
  size_t same = 0;
#if defined(__SSE2__) && TGA_WORD_SCAN
  // Long runs (flat areas) go 32 bytes a step.
  while (same + 32 <= limit) {
    const __m128i* x = reinterpret_cast<const __m128i*>(a + same);
    const __m128i* y = reinterpret_cast<const __m128i*>(b + same);
    const __m128i low = _mm_cmpeq_epi8(_mm_loadu_si128(x), _mm_loadu_si128(y));
    const __m128i high = _mm_cmpeq_epi8(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1));
    const uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(low)) |
                           static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
    if (equal != 0xFFFFFFFFu) {
      same += static_cast<uint32_t>(__builtin_ctz(~equal));
      return 1 + static_cast<uint32_t>(same / Size);
    }
    same += 32;
  }
#endif
  while (same + 8 <= limit) {
    const uint64_t x = load64(a + same), y = load64(b + same);
    if (x != y) {
#if TGA_WORD_SCAN
      same += firstDifferentByte(x ^ y);
      return 1 + static_cast<uint32_t>(same / Size);
#else
      break;
#endif
    }
    same += 8;
  }
  while (same < limit && a[same] == b[same])
    ++same;
  return 1 + static_cast<uint32_t>(same / Size);
}

template <uint32_t Size>
struct PacketWriter {
  uint8_t* out;
  size_t length;

  void raw(const uint8_t* pixels, uint32_t count) {
    while (count > 0) {
      const uint32_t n = count < kMaxPacketPixels ? count : kMaxPacketPixels;
      out[length++] = static_cast<uint8_t>(n - 1);
      copyBytes(out + length, pixels, static_cast<size_t>(n) * Size);
      length += static_cast<size_t>(n) * Size;
      pixels += static_cast<size_t>(n) * Size;
      count -= n;
    }
  }

  // As raw(), for a stretch of at most one packet that may be copied 16 bytes a step: up to 15
  // bytes past the packet may be written, and read past the stretch (the caller makes sure both
  // fall on bytes that the rest of the row still writes, and reads, in any case).
  void rawOverlapping(const uint8_t* pixels, uint32_t count) {
    out[length++] = static_cast<uint8_t>(count - 1);
    const size_t bytes = static_cast<size_t>(count) * Size;
    for (size_t k = 0; k < bytes; k += 16)
      copy16(out + length + k, pixels + k);
    length += bytes;
  }

  void run(const uint8_t* pixel, uint32_t count) {
    while (count > 0) {
      const uint32_t n = count < kMaxPacketPixels ? count : kMaxPacketPixels;
      out[length++] = static_cast<uint8_t>(kRunPacket | (n - 1));
      memcpy(out + length, pixel, Size);
      length += Size;
      count -= n;
    }
  }
};

#if defined(__SSE2__) && TGA_WORD_SCAN
// Equal neighbours many pixels a step: bit j of a chunk's mask (bit 3j for 3-byte pixels) is set
// when pixel j equals pixel j + 1. A chunk (64 pixels of 1 byte, 32 of 2, 16 of 3 or 4) reads
// one pixel more.
template <uint32_t Size>
struct PairMask;

template <>
struct PairMask<1> {
  static uint64_t at(const uint8_t* p) {
    uint64_t mask = 0;
    for (size_t k = 0; k < 4; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))))
              << (16 * k);
    }
    return mask;
  }
};

template <>
struct PairMask<2> {
  static __m128i equal(const uint8_t* p) {
    return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
  }
  static uint64_t at(const uint8_t* p) {
    const uint32_t low =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(equal(p), equal(p + 16))));
    const uint32_t high =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(equal(p + 32), equal(p + 48))));
    return low | static_cast<uint64_t>(high) << 16;
  }
};

template <>
struct PairMask<3> {
  static constexpr uint32_t kChunk = 16, kStride = 3;
  static uint64_t at(const uint8_t* p) {
    uint64_t same = 0;  // bit i: byte i equals the byte a pixel on
    for (size_t k = 0; k < 3; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 3));
      same |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))))
              << (16 * k);
    }
    return same & same >> 1 & same >> 2 & 0x249249249249ull;  // all three bytes of a pixel
  }
};

template <>
struct PairMask<4> {
  static __m128i equal(const uint8_t* p) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)));
  }
  static uint64_t at(const uint8_t* p) {
    const __m128i low = _mm_packs_epi32(equal(p), equal(p + 16));
    const __m128i high = _mm_packs_epi32(equal(p + 32), equal(p + 48));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
  }
};
#endif

#if defined(__SSE2__) && TGA_WORD_SCAN
// Finds pairs through chunk masks, reusing a chunk's mask while the scan stays inside it; near
// the row's end, where a chunk's compares would read past it, the word scan takes over.
template <uint32_t Size>
class PairFinder {
 public:
  PairFinder(const uint8_t* row, uint32_t pixelCount) : row_(row), pixelCount_(pixelCount) {}

  // As findPair: the first i in [from, last) whose pixel equals pixel i + 1, or last.
  uint32_t next(uint32_t from, uint32_t last) {
    using Mask = PairMask<Size>;
    for (;;) {
      if (from >= end_) {
        if (static_cast<uint64_t>(from) + Mask::kChunk + 1 > pixelCount_)
          return findPair<Size>(row_, from, last);
        base_ = from;
        end_ = from + Mask::kChunk;
        mask_ = Mask::at(row_ + static_cast<size_t>(from) * Size);
      }
      const uint64_t ahead = mask_ >> ((from - base_) * Mask::kStride);
      if (ahead) return from + lowestSetBit(ahead) / Mask::kStride;
      from = end_;
    }
  }

  // How many pixels from pair on equal it (at least 2), pair being what next() returned: read
  // from the chunk's mask when the run ends inside the chunk.
  uint32_t runFrom(uint32_t pair) const {
    using Mask = PairMask<Size>;
    if (pair >= base_ && pair < end_) {
      constexpr uint64_t kPixelBits = Mask::kStride == 1 ? ~0ull : 0x249249249249ull;
      const uint64_t unequal = ~(mask_ >> ((pair - base_) * Mask::kStride)) & kPixelBits;
      if (unequal) {
        const uint32_t pairs = lowestSetBit(unequal) / Mask::kStride;
        if (pair + pairs < end_) return pairs + 1;
      }
    }
    return runLength<Size>(row_, pair, pixelCount_);
  }

 private:
  const uint8_t* row_;
  uint32_t pixelCount_;
  uint32_t base_ = 0;  // the chunk [base_, end_) that mask_ describes; none at first
  uint32_t end_ = 0;
  uint64_t mask_ = 0;
};
#else
template <uint32_t Size>
class PairFinder {
 public:
  PairFinder(const uint8_t* row, uint32_t pixelCount) : row_(row), pixelCount_(pixelCount) {}
  uint32_t next(uint32_t from, uint32_t last) { return findPair<Size>(row_, from, last); }
  uint32_t runFrom(uint32_t pair) const { return runLength<Size>(row_, pair, pixelCount_); }

 private:
  const uint8_t* row_;
  uint32_t pixelCount_;
};
#endif

// The packets of one row into `out`, found by scanning from one pair of equal neighbours to the
// next; returns their byte count. For 3-byte pixels, whose bit a pixel costs more to gather than
// this scan spends.
template <uint32_t Size>
size_t encodeRowByPairs(const uint8_t* row, uint32_t pixelCount, uint8_t* out) {
  PacketWriter<Size> writer{out, 0};
  if (pixelCount == 0) return 0;
  const uint32_t last = pixelCount - 1;  // the last pixel never starts a run
  PairFinder<Size> pairs(row, pixelCount);
  // From a pair on, the row still gives at least one packet of 1 + Size bytes per 128 pixels
  // after the raw stretch before it, and has that many pixels to read: with this many pixels
  // left, that is 16 bytes or more, so a raw packet may be copied 16 bytes a step.
  constexpr uint32_t kRoomyFrom = kMaxPacketPixels * ((16 + Size) / (1 + Size) - 1) + 1;
  uint32_t rawStart = 0;
  uint32_t index = 0;
  for (;;) {
    const uint32_t pair = pairs.next(index, last);
    if (pair >= last) break;
    const uint32_t run = pairs.runFrom(pair);
    const uint32_t rawCount = pair - rawStart;
    if (rawCount - 1 < kMaxPacketPixels && pixelCount - pair >= kRoomyFrom)
      writer.rawOverlapping(row + static_cast<size_t>(rawStart) * Size, rawCount);
    else
      writer.raw(row + static_cast<size_t>(rawStart) * Size, rawCount);
    writer.run(row + static_cast<size_t>(pair) * Size, run);
    index = pair + run;
    rawStart = index;
  }
  if (rawStart < pixelCount) {
    // A last pixel outside any run goes out as a one-pixel packet of its own.
    writer.raw(row + static_cast<size_t>(rawStart) * Size, last - rawStart);
    writer.raw(row + static_cast<size_t>(last) * Size, 1);
  }
  return writer.length;
}

#if defined(__SSE2__) && TGA_WORD_SCAN
// How many bits of a word are set.
inline uint32_t bitCount(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// Packets written exactly: nothing past the packets' own bytes is written, and nothing past the
// pixels' own bytes is read. For the end of a row.
template <uint32_t Size>
uint8_t* writeRaw(uint8_t* out, const uint8_t* pixels, uint32_t count) {
  while (count > 0) {
    const uint32_t n = count < kMaxPacketPixels ? count : kMaxPacketPixels;
    *out++ = static_cast<uint8_t>(n - 1);
    copyBytes(out, pixels, static_cast<size_t>(n) * Size);
    out += static_cast<size_t>(n) * Size;
    pixels += static_cast<size_t>(n) * Size;
    count -= n;
  }
  return out;
}

template <uint32_t Size>
uint8_t* writeRun(uint8_t* out, const uint8_t* pixel, uint32_t count) {
  for (; count > kMaxPacketPixels; count -= kMaxPacketPixels) {
    *out = kRunPacket | (kMaxPacketPixels - 1);
    memcpy(out + 1, pixel, Size);
    out += 1 + Size;
  }
  *out = static_cast<uint8_t>(kRunPacket | (count - 1));
  memcpy(out + 1, pixel, Size);
  return out + 1 + Size;
}

// A raw stretch (possibly empty) and the run after it, written without a branch on the
// stretch's length: its header and its first 16 bytes go out whatever it holds, and the run's
// packet, or what follows it, overwrites them. So up to 16 bytes past the stretch may be
// written, and 16 bytes read from where it starts; the caller keeps both within the row's
// packets still to come and the row's pixels.
template <uint32_t Size>
uint8_t* writeRawAndRun(uint8_t* out, const uint8_t* pixels, uint32_t rawCount, uint32_t runCount) {
  if (rawCount > kMaxPacketPixels) {
    // The whole packets of a long stretch (photographs), copied exactly.
    const uint32_t whole = (rawCount - 1) / kMaxPacketPixels * kMaxPacketPixels;
    out = writeRaw<Size>(out, pixels, whole);
    pixels += static_cast<size_t>(whole) * Size;
    rawCount -= whole;
  }
  const size_t bytes = static_cast<size_t>(rawCount) * Size;
  *out = static_cast<uint8_t>(rawCount - 1);
  copy16(out + 1, pixels);
  if (bytes > 16) copyBytes(out + 1, pixels, bytes);
  out += (rawCount != 0) + bytes;
  return writeRun<Size>(out, pixels + bytes, runCount);
}

// Bit i of the word: pixel i equals pixel i + 1, for the 64 pixels from `p`, which reads 65.
template <uint32_t Size>
inline uint64_t pairWord(const uint8_t* p);

template <>
inline uint64_t pairWord<1>(const uint8_t* p) {
  return PairMask<1>::at(p);
}

template <>
inline uint64_t pairWord<2>(const uint8_t* p) {
  return PairMask<2>::at(p) | PairMask<2>::at(p + 64) << 32;
}

template <>
inline uint64_t pairWord<4>(const uint8_t* p) {
  return PairMask<4>::at(p) | PairMask<4>::at(p + 64) << 16 | PairMask<4>::at(p + 128) << 32 |
         PairMask<4>::at(p + 192) << 48;
}

// As pairWord, for a word that reaches the row's last pixel: pixels from `first` on, up to the
// last, which never equals a next one. In a row of 65 pixels or more it is the word of the row's
// last 65 pixels, moved down.
template <uint32_t Size>
uint64_t lastPairWord(const uint8_t* row, uint32_t first, uint32_t pixelCount) {
  const uint32_t span = pixelCount - first;  // 1 to 64
  if (pixelCount >= 65) {
    const uint64_t word = pairWord<Size>(row + static_cast<size_t>(pixelCount - 65) * Size);
    return word >> (64 - span) >> 1;
  }
  uint64_t word = 0;
  const uint8_t* p = row + static_cast<size_t>(first) * Size;
  for (uint32_t i = 0; i + 1 < span; ++i, p += Size)
    word |= static_cast<uint64_t>(memcmp(p, p + Size, Size) == 0) << i;
  return word;
}

// The packets of one row into `out`; returns their byte count.
//
// The row is classified a block of pixels at a time: first a bit a pixel saying whether it
// equals the next, then the positions where that bit changes, which alternate between the start
// and the last pixel of a run. Runs and the raw stretches between them then go out from those
// positions, with no per-pixel work and few branches that depend on the picture.
template <uint32_t Size>
size_t encodeRow(const uint8_t* row, uint32_t pixelCount, uint8_t* out) {
  if (pixelCount == 0) return 0;
  constexpr uint32_t kBlockWords = 16, kBlockPixels = 64 * kBlockWords;
  // writeRawAndRun may reach 16 bytes past a stretch's header when the row's packets still to
  // come after its run hold at least 17 - (1 + Size) bytes: when this many runs follow it, or
  // this many pixels (at least one packet of 1 + Size bytes a 128 pixels), which also hold the
  // 16 bytes it reads.
  constexpr uint32_t kRunsAfter = (17 + Size) / (1 + Size) - 1;
  constexpr uint32_t kRoomyAfter = kMaxPacketPixels * (kRunsAfter - 1) + 1;
  uint8_t* const start = out;
  uint64_t changes[kBlockWords];     // bit i: whether pixel i differs from pixel i - 1 in being
                                     // equal to its next
  uint32_t marks[kBlockPixels + 8];  // run starts and ends; one carried over, and 4 spare
  uint32_t carried = 0;              // a run start from the block before
  uint64_t lastBit = 0;              // bit 63 of the block before's last word
  uint32_t rawStart = 0;             // the first pixel not yet written
  for (uint32_t base = 0; base < pixelCount; base += kBlockPixels) {
    const uint32_t span = pixelCount - base < kBlockPixels ? pixelCount - base : kBlockPixels;
    const uint32_t wordCount = (span + 63) / 64;
    uint64_t anyChange = 0;
    for (uint32_t w = 0; w < wordCount; ++w) {
      const uint32_t first = base + 64 * w;
      const uint64_t pairs = static_cast<uint64_t>(first) + 65 <= pixelCount
                                 ? pairWord<Size>(row + static_cast<size_t>(first) * Size)
                                 : lastPairWord<Size>(row, first, pixelCount);
      changes[w] = pairs ^ (pairs << 1 | lastBit);
      lastBit = pairs >> 63;
      anyChange |= changes[w];
    }
    uint32_t n = carried;
    // A block inside one raw stretch or one run (as photographs mostly give) has no positions.
    for (uint32_t w = 0; anyChange && w < wordCount; ++w) {
      uint64_t left = changes[w];
      const uint32_t first = base + 64 * w;
      const uint32_t count = bitCount(left);
      uint32_t* to = marks + n;
      // Four positions go out whatever the word holds (a word mostly has fewer changes); the
      // count says how many of them are real.
      for (uint32_t j = 0; j < 4; ++j) {
        to[j] = first + lowestSetBit(left | 1ull << 63);
        left &= left - 1;
      }
      for (to += 4; left; left &= left - 1)
        *to++ = first + lowestSetBit(left);
      n += count;
    }
    uint32_t j = 0;
    for (; j + 1 < n; j += 2) {
      const uint32_t runStart = marks[j], runLast = marks[j + 1];
      const uint8_t* raw = row + static_cast<size_t>(rawStart) * Size;
      if (pixelCount - 1 - runLast >= kRoomyAfter || n - j >= 2 * kRunsAfter + 2) {
        out = writeRawAndRun<Size>(out, raw, runStart - rawStart, runLast - runStart + 1);
      } else {
        out = writeRaw<Size>(out, raw, runStart - rawStart);
        out =
            writeRun<Size>(out, row + static_cast<size_t>(runStart) * Size, runLast - runStart + 1);
      }
      rawStart = runLast + 1;
    }
    carried = n - j;
    if (carried) marks[0] = marks[j];
  }
  if (rawStart < pixelCount) {
    // A last pixel outside any run goes out as a one-pixel packet of its own.
    const uint32_t last = pixelCount - 1;
    out = writeRaw<Size>(out, row + static_cast<size_t>(rawStart) * Size, last - rawStart);
    out = writeRaw<Size>(out, row + static_cast<size_t>(last) * Size, 1);
  }
  return static_cast<size_t>(out - start);
}

#endif

// Where SSE2 makes the bit a pixel cheap, rows of 1, 2 and 4-byte pixels are classified whole;
// for 3-byte pixels, and without SSE2, the scan from pair to pair costs less.
template <uint32_t Size>
size_t encodePixels(const uint8_t* row, uint32_t pixelCount, uint8_t* out) {
#if defined(__SSE2__) && TGA_WORD_SCAN
  if constexpr (Size != 3) {
    return encodeRow<Size>(row, pixelCount, out);
  } else {
    return encodeRowByPairs<Size>(row, pixelCount, out);
  }
#else
  return encodeRowByPairs<Size>(row, pixelCount, out);
#endif
}

}  // namespace

int32_t writeRleRow(HostFileHandle fileHandle,
                    const uint8_t* rowBuffer,
                    uint8_t* outputBlock,
                    uint32_t rowByteCount,
                    int32_t bitsPerPixel) {
  uint32_t size;
  switch (bitsPerPixel) {
    case 8:
      size = 1;
      break;
    case 16:
      size = 2;
      break;
    case 24:
      size = 3;
      break;
    case 32:
      size = 4;
      break;
    default:
      return FLT_ERROR_BITS_PER_PIXEL;
  }

  // The working blocks are part of the encoder's contract with the host (obtained and returned
  // per row, in this order). The scan itself reads the row in place: a raw stretch is always a
  // contiguous piece of the row, so nothing needs to be staged.
  void* blocks[3] = {TGA_ALLOC(1, size), nullptr, nullptr};
  if (blocks[0]) blocks[1] = TGA_ALLOC(1, size);
  if (blocks[1]) blocks[2] = TGA_ALLOC(rowByteCount, 1);

  int32_t result = FLT_ERROR_NO_MEMORY;
  if (blocks[2]) {
    const uint32_t pixelCount = rowByteCount / size;
    size_t encoded;
    switch (size) {
      case 1:
        encoded = encodePixels<1>(rowBuffer, pixelCount, outputBlock);
        break;
      case 2:
        encoded = encodePixels<2>(rowBuffer, pixelCount, outputBlock);
        break;
      case 3:
        encoded = encodePixels<3>(rowBuffer, pixelCount, outputBlock);
        break;
      default:
        encoded = encodePixels<4>(rowBuffer, pixelCount, outputBlock);
        break;
    }
    const int32_t length = static_cast<int32_t>(encoded);
    result = hostFileWrite(fileHandle, outputBlock, length) == length ? FLT_SUCCESS
                                                                      : FLT_ERROR_FILE_WRITE;
  }

  for (void* block : blocks) {
    if (block) TGA_FREE(block);
  }
  return result;
}

}  // namespace tga
