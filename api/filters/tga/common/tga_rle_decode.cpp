// Run-length decoding of a load: one row per call from a buffered read of the file.
//
// A packet is a header byte (bit 7: run, bits 0-6: pixels - 1) followed by one pixel value (run)
// or by that many pixel values (raw). Pixels are copied as opaque byte strings, and a packet may
// run on from one row into the next.
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tga.h"
#include "tga_bytes.h"

namespace tga {

namespace {

void refill(RleReader& reader, HostFileHandle fileHandle) {
  const int32_t got =
      hostFileRead(fileHandle, reader.buffer, static_cast<int32_t>(reader.readSize));
  // A count that is not positive means the data has ended; never trust more than was asked.
  reader.bufferFill = got > 0 ? static_cast<uint32_t>(got) : 0;
  if (reader.bufferFill > reader.readSize) reader.bufferFill = reader.readSize;
  reader.position = 0;
}

// Writes `count` copies of a pixel of Size bytes: whole 8-byte words of the repeating pattern,
// the last one placed to end exactly at the run's end (so nothing past it is touched).
template <uint32_t Size>
inline void fillPixels(uint8_t* out, const uint8_t* pixel, uint32_t count) {
  const size_t total = static_cast<size_t>(count) * Size;
  if (total < 8) {
    for (uint32_t i = 0; i < count; ++i)
      memcpy(out + static_cast<size_t>(i) * Size, pixel, Size);
    return;
  }
  size_t k = 0;
  if constexpr (Size == 3) {
    // The pattern repeats every 24 bytes; phase[p] holds the 8 bytes that start p bytes into a
    // pixel, so the words at offsets 0, 8 and 16 are phases 0, 2 and 1.
    uint64_t phase[3];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t a = pixel[0], b = pixel[1], c = pixel[2];
    constexpr uint64_t kRepeat = 1 | (1ull << 24) | (1ull << 48);
    phase[0] = (a | b << 8 | c << 16) * kRepeat;
    phase[1] = (b | c << 8 | a << 16) * kRepeat;
    phase[2] = (c | a << 8 | b << 16) * kRepeat;
#else
    uint8_t bytes[10];
    for (uint32_t i = 0; i < 10; ++i)
      bytes[i] = pixel[i % 3];
    for (uint32_t p = 0; p < 3; ++p)
      memcpy(&phase[p], bytes + p, 8);
#endif
    for (; k + 24 <= total; k += 24) {
      store64(out + k, phase[0]);
      store64(out + k + 8, phase[2]);
      store64(out + k + 16, phase[1]);
    }
    if (k + 8 <= total) {
      store64(out + k, phase[0]);
      k += 8;
      if (k + 8 <= total) {
        store64(out + k, phase[2]);
        k += 8;
      }
    }
    // total is a multiple of 3, so total - 8 is one byte into a pixel.
    if (k < total) store64(out + total - 8, phase[1]);
  } else {
    uint64_t word;
    if constexpr (Size == 1) {
      word = pixel[0] * 0x0101010101010101ull;
    } else if constexpr (Size == 2) {
      uint16_t value;
      memcpy(&value, pixel, 2);
      word = value * 0x0001000100010001ull;
    } else {
      uint32_t value;
      memcpy(&value, pixel, 4);
      word = value * 0x0000000100000001ull;
    }
#if defined(__SSE2__)
    // Long runs (flat areas) 64 bytes a step.
    const __m128i vector = _mm_set1_epi64x(static_cast<long long>(word));
    for (; k + 64 <= total; k += 64) {
      for (size_t v = 0; v < 64; v += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + v), vector);
    }
#endif
    for (; k + 32 <= total; k += 32) {
      store64(out + k, word);
      store64(out + k + 8, word);
      store64(out + k + 16, word);
      store64(out + k + 24, word);
    }
    for (; k + 8 <= total; k += 8)
      store64(out + k, word);
    // 8 is a multiple of the pixel size, so the last word starts on a pixel boundary.
    if (k < total) store64(out + total - 8, word);
  }
}

// The first 8 bytes of a run of the pixel: enough for a run of up to 8 bytes.
template <uint32_t Size>
inline uint64_t patternWord(const uint8_t* pixel) {
  uint8_t bytes[8];
  for (uint32_t i = 0; i < 8; ++i)
    bytes[i] = pixel[i % Size];
  return load64(bytes);
}

#if defined(__SSE2__)
inline __m128i load128(const uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

inline void store128(uint8_t* to, __m128i vector) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), vector);
}

// Whole packets while the buffer holds the largest one (and the over-read of its last copy) and
// the row has room for it (and the over-write of its last store): no refill, no row end and no
// packet cut short can happen, so none is checked. Packets are written 32 or 48 bytes a step
// (one-byte runs 128 bytes at once); the bytes written past a packet lie inside the row and are
// written again by the packets after it. Returns the pixels delivered; `position` and `out` move
// past them.
template <uint32_t Size>
uint32_t decodeWholePackets(const uint8_t* buffer,
                            uint32_t& position,
                            uint32_t fill,
                            uint8_t*& out,
                            const uint8_t* end) {
  constexpr uint32_t kInput = 1 + kMaxPacketPixels * Size + 32;
  constexpr size_t kOutput = kMaxPacketPixels * Size + 48;
  if (fill < kInput) return 0;
  const uint8_t* in = buffer + position;
  const uint8_t* const inLast = buffer + (fill - kInput);  // the last packet start with room
  uint8_t* o = out;
  uint32_t pixels = 0;
  while (in <= inLast && static_cast<size_t>(end - o) >= kOutput) {
    const uint32_t header = in[0];
    const uint32_t n = (header & 0x7Fu) + 1;
    const size_t bytes = static_cast<size_t>(n) * Size;
    pixels += n;
    if (header & kRunPacket) {
      if constexpr (Size == 3) {
        // The pattern repeats every 48 bytes: three vectors, each a pair of the 8-byte phases.
        uint32_t value;
        memcpy(&value, in + 1, 4);  // the fourth byte is the next packet's (or unused)
        const uint64_t a = value & 0xFFFFFFu;
        const uint64_t b = (a >> 8 | a << 16) & 0xFFFFFFu, c = (a >> 16 | a << 8) & 0xFFFFFFu;
        constexpr uint64_t kRepeat = 1 | (1ull << 24) | (1ull << 48);
        const uint64_t p0 = a * kRepeat, p1 = b * kRepeat, p2 = c * kRepeat;
        // (SSE2 targets are little-endian: the low half of a vector is its first 8 bytes.)
        const __m128i v0 = _mm_set_epi64x(static_cast<long long>(p2), static_cast<long long>(p0));
        const __m128i v1 = _mm_set_epi64x(static_cast<long long>(p0), static_cast<long long>(p1));
        const __m128i v2 = _mm_set_epi64x(static_cast<long long>(p1), static_cast<long long>(p2));
        store128(o, v0);
        if (bytes > 16) {
          store128(o + 16, v1);
          store128(o + 32, v2);
          for (size_t k = 48; k < bytes; k += 48) {
            store128(o + k, v0);
            store128(o + k + 16, v1);
            store128(o + k + 32, v2);
          }
        }
      } else if constexpr (Size == 1) {
        // Runs of one-byte pixels are written whole, 128 bytes, without a loop to mispredict.
        const __m128i v = _mm_set1_epi8(static_cast<char>(in[1]));
        for (size_t k = 0; k < kMaxPacketPixels; k += 16)
          store128(o + k, v);
      } else {
        __m128i v;
        if constexpr (Size == 2) {
          uint16_t value;
          memcpy(&value, in + 1, 2);
          v = _mm_set1_epi16(static_cast<short>(value));
        } else {
          uint32_t value;
          memcpy(&value, in + 1, 4);
          v = _mm_set1_epi32(static_cast<int>(value));
        }
        for (size_t k = 0; k < bytes; k += 32) {
          store128(o + k, v);
          store128(o + k + 16, v);
        }
      }
      in += 1 + Size;
    } else {
      for (size_t k = 0; k < bytes; k += 32) {
        const __m128i first = load128(in + 1 + k), second = load128(in + 17 + k);
        store128(o + k, first);
        store128(o + k + 16, second);
      }
      in += 1 + bytes;
    }
    o += bytes;
  }
  position = static_cast<uint32_t>(in - buffer);
  out = o;
  return pixels;
}
#endif

template <uint32_t Size>
void decodeRow(RleReader& reader, HostFileHandle fileHandle, uint8_t* out, uint8_t* const end) {
  // The reader's state lives in locals while the row is written: the compiler has to assume that
  // a store into the row might change the reader, and would otherwise reload and store its
  // fields around every packet. It goes back into the reader at the end of the row.
  const uint8_t* const buffer = reader.buffer;
  const uint32_t readSize = reader.readSize;
  uint32_t position = reader.position;
  uint32_t fill = reader.bufferFill;
  uint32_t pixelsLeft = reader.pixelsLeft;
  bool run = reader.packetKind != 0;
  bool ended = reader.dataEnded;
  uint8_t pixel[4];
  memcpy(pixel, reader.runPixel, sizeof pixel);

  const auto refillNow = [&] {
    refill(reader, fileHandle);
    position = reader.position;
    fill = reader.bufferFill;
  };
  // One byte of the stream; false when the file has none left.
  const auto take = [&](uint8_t& byte) {
    if (position >= fill) {
      refillNow();
      if (fill == 0) return false;
    }
    byte = buffer[position++];
    return true;
  };

  uint32_t wanted = static_cast<uint32_t>(static_cast<size_t>(end - out) / Size);
  while (wanted > 0 && !ended) {
    if (position >= fill) refillNow();
#if defined(__SSE2__)
    if (pixelsLeft == 0) {
      const uint32_t delivered = decodeWholePackets<Size>(buffer, position, fill, out, end);
      if (delivered) {
        wanted -= delivered;
        continue;
      }
    }
#endif
    if (pixelsLeft == 0) {
      uint8_t header;
      if (!take(header)) {
        ended = true;
        break;
      }
      run = (header & kRunPacket) != 0;
      pixelsLeft = (header & 0x7Fu) + 1;
      if (run) {
        if (fill - position >= Size) {
          memcpy(pixel, buffer + position, Size);
          position += Size;
        } else {
          // The pixel value straddles a refill.
          for (uint32_t i = 0; i < Size && !ended; ++i)
            ended = !take(pixel[i]);
          if (ended) break;
        }
      }
    }

    const uint32_t n = pixelsLeft < wanted ? pixelsLeft : wanted;
    pixelsLeft -= n;
    wanted -= n;
    // Short packets, the many of photo-like content, are written a whole word or vector at a
    // time when the row has room: bytes past the packet are written again by the packets after
    // it (or cleared, should the data end), and the buffer is read within its size.
    if (run) {
      if (static_cast<size_t>(n) * Size <= 8 && static_cast<size_t>(end - out) >= 8)
        store64(out, patternWord<Size>(pixel));
      else
        fillPixels<Size>(out, pixel, n);
      out += static_cast<size_t>(n) * Size;
      continue;
    }
    // Raw pixels: copy straight out of the buffer, one piece per buffer fill.
    size_t remaining = static_cast<size_t>(n) * Size;
    while (remaining > 0) {
      const size_t there = fill - position;
      if (remaining <= there) {
        if (remaining <= 16 && static_cast<size_t>(end - out) >= 16 && position + 16 <= readSize)
          copy16(out, buffer + position);
        else
          copyBytes(out, buffer + position, remaining);
        position += static_cast<uint32_t>(remaining);
        out += remaining;
        break;
      }
      if (there) {
        copyBytes(out, buffer + position, there);
        out += there;
        remaining -= there;
      }
      refillNow();
      if (fill == 0) {
        ended = true;
        break;
      }
    }
  }
  // Pixel data that ended early: the rest of the image is zeros, never stale buffer bytes.
  if (out < end) memset(out, 0, static_cast<size_t>(end - out));

  reader.position = position;
  reader.bufferFill = fill;
  reader.pixelsLeft = pixelsLeft;
  reader.packetKind = run ? kRunPacket : 0;
  memcpy(reader.runPixel, pixel, sizeof pixel);
  reader.dataEnded = ended;
}

}  // namespace

void initRleReader(RleReader& reader, uint8_t* buffer, uint32_t size, uint32_t bytesPerPixel) {
  reader.buffer = buffer;
  reader.bufferFill = size;
  reader.position = size + 1;  // so the first call refills before it takes a byte
  reader.readSize = size;
  reader.bytesPerPixel = bytesPerPixel;
  reader.packetKind = 0;
  reader.pixelsLeft = 0;
  memset(reader.runPixel, 0, sizeof reader.runPixel);
  reader.dataEnded = false;
}

int32_t readRlePixels(RleReader& reader,
                      HostFileHandle fileHandle,
                      uint8_t* rowBuffer,
                      uint32_t pixelCount) {
  uint8_t* const end = rowBuffer + static_cast<size_t>(pixelCount) * reader.bytesPerPixel;
  switch (reader.bytesPerPixel) {
    case 1:
      decodeRow<1>(reader, fileHandle, rowBuffer, end);
      break;
    case 2:
      decodeRow<2>(reader, fileHandle, rowBuffer, end);
      break;
    case 3:
      decodeRow<3>(reader, fileHandle, rowBuffer, end);
      break;
    default:
      decodeRow<4>(reader, fileHandle, rowBuffer, end);
      break;
  }
  return 0;
}

}  // namespace tga
