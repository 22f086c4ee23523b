/*
 * Turns pixels into TGA run-length packets and back. The encoder scans for equal neighbours and
 * hands finished stretches to a packet writer, which splits them at 128 pixels; the row-wise form
 * repeats that scan for each row. The decoder works from a wanted pixel count and tolerates input
 * that ends early.
 */
#include "rle.h"

#include <string.h>

#include <algorithm>

namespace kit {

namespace {

class PacketWriter {
 public:
  PacketWriter(Bytes& out, uint32_t pixelSize) : out_(out), pixelSize_(pixelSize) {}

  // A count of 0 writes nothing, so callers flush without checking. 300 pixels become packets of
  // 128, 128 and 44 with headers 0x7F, 0x7F and 0x2B.
  void raw(const uint8_t* pixels, size_t count) {
    while (count > 0) {
      const size_t take = std::min<size_t>(count, 128);
      append(static_cast<uint8_t>(take - 1), pixels, take * pixelSize_);
      pixels += take * pixelSize_;
      count -= take;
    }
  }
  // 130 equal pixels become 0xFF and 0x81, each followed by the same pixel.
  void run(const uint8_t* pixel, size_t count) {
    while (count > 0) {
      const size_t take = std::min<size_t>(count, 128);
      append(static_cast<uint8_t>(0x80 | (take - 1)), pixel, pixelSize_);
      count -= take;
    }
  }

 private:
  // Resize and copy: GCC 12's -Warray-bounds misreads a push_back followed by a range insert.
  void append(uint8_t header, const uint8_t* bytes, size_t count) {
    // The bytes must not lie inside out_, because the resize may move its storage.
    const size_t at = out_.size();
    out_.resize(at + 1 + count);
    out_[at] = header;
    memcpy(out_.data() + at + 1, bytes, count);
  }

  Bytes& out_;
  uint32_t pixelSize_;
};

}  // namespace

Bytes encodeRle(const uint8_t* pixels, size_t n, uint32_t pixelSize) {
  Bytes out;
  PacketWriter write(out, pixelSize);
  auto pixel = [&](size_t i) { return pixels + i * pixelSize; };
  if (n == 0) return out;
  // The loop below starts at the second pixel and would write nothing for a single one.
  if (n == 1) {
    write.raw(pixel(0), 1);
    return out;
  }
  size_t rawStart = 0, rawCount = 0;  // the pending raw stretch
  size_t previous = 0;
  size_t repeat = 0;  // pixels equal to `previous` after it
  // For pixels A A B C the scan writes 0x81 A when it meets B, then at the end 0x00 B and 0x00 C.
  for (size_t i = 1; i < n; ++i) {
    const bool last = i == n - 1;
    if (memcmp(pixel(i), pixel(previous), pixelSize) == 0) {
      ++repeat;
      if (last) {
        write.raw(pixel(rawStart), rawCount);
        write.run(pixel(previous), repeat + 1);
      }
      continue;
    }
    if (repeat == 0) {
      // The stretch starts at the pixel before the difference; later ones only lengthen it.
      if (rawCount == 0) rawStart = previous;
      ++rawCount;
      if (last) {
        write.raw(pixel(rawStart), rawCount);
        write.raw(pixel(i), 1);
      }
    } else {
      write.raw(pixel(rawStart), rawCount);
      write.run(pixel(previous), repeat + 1);
      rawCount = 0;
      repeat = 0;
      if (last) write.raw(pixel(i), 1);
    }
    previous = i;
  }
  return out;
}

Bytes encodeRleRows(const Bytes& pixels, size_t rowBytes, uint32_t pixelSize) {
  Bytes out;
  // Rows of zero bytes would loop forever, hence the first test. A partial row at the end is
  // dropped.
  for (size_t at = 0; rowBytes > 0 && at + rowBytes <= pixels.size(); at += rowBytes) {
    const Bytes row = encodeRle(pixels.data() + at, rowBytes / pixelSize, pixelSize);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

RleDecoded decodeRle(const uint8_t* data, size_t size, uint64_t pixelCount, uint32_t pixelSize) {
  RleDecoded d;
  const size_t wanted = static_cast<size_t>(pixelCount * pixelSize);
  d.pixels.reserve(wanted);
  size_t at = 0;
  while (d.pixels.size() < wanted && at < size) {
    const uint8_t header = data[at++];
    const size_t count = (header & 0x7Fu) + 1u;
    if (header & 0x80) {
      // The header byte is already consumed and stays counted.
      if (size - at < pixelSize) break;
      for (size_t i = 0; i < count && d.pixels.size() < wanted; ++i)
        d.pixels.insert(d.pixels.end(), data + at, data + at + pixelSize);
      at += pixelSize;
    } else {
      // The packet is cut to the data left and to the bytes still wanted, so consumed may end
      // inside it.
      const size_t bytes = std::min({count * pixelSize, size - at, wanted - d.pixels.size()});
      d.pixels.insert(d.pixels.end(), data + at, data + at + bytes);
      at += bytes;
    }
  }
  // Must come before the resize, which brings the size to wanted in any case.
  d.complete = d.pixels.size() == wanted;
  d.consumed = at;
  d.pixels.resize(wanted, 0);
  return d;
}

}  // namespace kit
