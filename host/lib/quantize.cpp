/*
 * Turns a picture into palette indices. The pixels are reduced to packed RGB and counted per
 * distinct colour, and that counted list drives both routes: few enough colours go straight into
 * the palette, otherwise the list is partitioned into boxes that each supply one averaged entry.
 * Boxes are index ranges into the one shared list, so splitting reorders colours only inside the
 * range being split. Both routes fill the same colour-to-index map, which the last step looks up
 * pixel by pixel.
 */
#include "quantize.h"

#include <algorithm>
#include <unordered_map>

namespace tgahost {

namespace {

// Colours packed as 0x00RRGGBB.
uint32_t pack(uint8_t r, uint8_t g, uint8_t b) {
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}
uint8_t channelOf(uint32_t colour, int channel) {  // 0 red, 1 green, 2 blue
  // The shift is 16, 8 or 0 and the cast drops the higher channels: green of 0x112233 is 0x1122
  // cut to 0x22.
  return static_cast<uint8_t>(colour >> (16 - 8 * channel));
}

std::vector<uint32_t> packedPixels(const Picture& picture) {
  const Picture rgb = withChannels(picture, 3);
  std::vector<uint32_t> out(static_cast<size_t>(rgb.width) * static_cast<size_t>(rgb.height));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = pack(rgb.pixels[3 * i], rgb.pixels[3 * i + 1], rgb.pixels[3 * i + 2]);
  return out;
}

struct ColourCount {
  uint32_t colour;
  uint32_t count;
};

// A box of the median cut: a run of the colour list.
struct Box {
  size_t begin;
  size_t end;
  uint64_t pixels;
  int longestChannel;
  int range;
};

Box makeBox(const std::vector<ColourCount>& colours, size_t begin, size_t end) {
  Box box{begin, end, 0, 0, 0};
  uint8_t low[3] = {255, 255, 255};
  uint8_t high[3] = {0, 0, 0};
  for (size_t i = begin; i < end; ++i) {
    box.pixels += colours[i].count;
    for (int c = 0; c < 3; ++c) {
      low[c] = std::min(low[c], channelOf(colours[i].colour, c));
      high[c] = std::max(high[c], channelOf(colours[i].colour, c));
    }
  }
  for (int c = 0; c < 3; ++c) {
    // The strict comparison settles ties in favour of the earlier channel, red before green before
    // blue. A box of one colour keeps range 0.
    if (high[c] - low[c] > box.range) {
      box.range = high[c] - low[c];
      box.longestChannel = c;
    }
  }
  return box;
}

// Splits a box at the pixel-weighted median of its longest side; both halves keep at least one
// colour.
std::pair<Box, Box> split(std::vector<ColourCount>& colours, const Box& box) {
  const int channel = box.longestChannel;
  std::sort(colours.begin() + static_cast<std::ptrdiff_t>(box.begin),
            colours.begin() + static_cast<std::ptrdiff_t>(box.end),
            [channel](const ColourCount& a, const ColourCount& b) {
              return channelOf(a.colour, channel) < channelOf(b.colour, channel);
            });
  uint64_t seen = 0;
  size_t cut = box.begin + 1;
  // Stopping one short of the end leaves the last colour to the upper half. With counts 1, 1, 6
  // the running sums 1 and 2 never reach half of 8, so the cut falls before the third colour.
  for (size_t i = box.begin; i + 1 < box.end; ++i) {
    seen += colours[i].count;
    cut = i + 1;
    if (seen * 2 >= box.pixels) break;
  }
  return {makeBox(colours, box.begin, cut), makeBox(colours, cut, box.end)};
}

PaletteEntry meanOf(const std::vector<ColourCount>& colours, const Box& box) {
  uint64_t sum[3] = {0, 0, 0};
  for (size_t i = box.begin; i < box.end; ++i)
    for (int c = 0; c < 3; ++c)
      sum[c] += static_cast<uint64_t>(channelOf(colours[i].colour, c)) * colours[i].count;
  // Adding half the divisor rounds to nearest: a sum of 5 over 2 pixels gives 3. The divisor is
  // never zero, because a box holds at least one counted colour.
  auto mean = [&](int c) { return static_cast<uint8_t>((sum[c] + box.pixels / 2) / box.pixels); };
  return PaletteEntry{mean(2), mean(1), mean(0), 0};
}

}  // namespace

IndexedPicture quantize(const Picture& picture, int32_t maxColors) {
  IndexedPicture out;
  const std::vector<uint32_t> pixels = packedPixels(picture);
  std::unordered_map<uint32_t, uint32_t> histogram;
  for (uint32_t colour : pixels)
    ++histogram[colour];

  std::vector<ColourCount> colours;
  colours.reserve(histogram.size());
  for (const auto& [colour, count] : histogram)
    colours.push_back({colour, count});
  // The hash map's iteration order is unspecified; sorting makes the palette order depend on the
  // colours alone.
  std::sort(colours.begin(), colours.end(),
            [](const ColourCount& a, const ColourCount& b) { return a.colour < b.colour; });

  std::unordered_map<uint32_t, uint8_t> indexOf;
  // The cap of 256 keeps palette positions within the uint8_t indices, and the floor of 1 leaves
  // the median cut at least its starting box.
  const size_t limit = static_cast<size_t>(std::clamp(maxColors, 1, 256));
  if (colours.size() <= limit) {
    out.exact = true;
    for (const ColourCount& c : colours) {
      indexOf[c.colour] = static_cast<uint8_t>(out.palette.size());
      out.palette.push_back(
          PaletteEntry{channelOf(c.colour, 2), channelOf(c.colour, 1), channelOf(c.colour, 0), 0});
    }
  } else {
    // Median cut: keep splitting the box that holds the most pixels times its longest side,
    // until there are enough boxes or none can be split; each box becomes its mean colour.
    std::vector<Box> boxes{makeBox(colours, 0, colours.size())};
    while (boxes.size() < limit) {
      auto best = boxes.end();
      uint64_t bestScore = 0;
      for (auto it = boxes.begin(); it != boxes.end(); ++it) {
        const uint64_t score = it->pixels * static_cast<uint64_t>(it->range);
        // A single colour cannot be divided, and on equal scores the earlier box wins.
        if (it->end - it->begin > 1 && score > bestScore) {
          bestScore = score;
          best = it;
        }
      }
      if (best == boxes.end()) break;
      auto [low, high] = split(colours, *best);
      *best = low;
      // Appending may reallocate the vector and invalidate best, so the lower half has to be
      // stored through it first.
      boxes.push_back(high);
    }
    for (const Box& box : boxes) {
      const uint8_t index = static_cast<uint8_t>(out.palette.size());
      out.palette.push_back(meanOf(colours, box));
      for (size_t i = box.begin; i < box.end; ++i)
        indexOf[colours[i].colour] = index;
    }
  }

  out.indices.resize(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i)
    out.indices[i] = indexOf[pixels[i]];
  return out;
}

}  // namespace tgahost
