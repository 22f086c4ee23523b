#include "quantize.h"

#include <stdlib.h>

#include <algorithm>

namespace tgahost {

namespace {

// Colours packed as 0x00RRGGBB.
uint32_t pack(uint8_t r, uint8_t g, uint8_t b) {
  return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}
uint8_t channelOf(uint32_t colour, int channel) {  // 0 red, 1 green, 2 blue
  return static_cast<uint8_t>(colour >> (16 - 8 * channel));
}

// The colour of the pixel at p, alpha dropped and grey spread to R = G = B.
uint32_t colourAt(const uint8_t* p, int32_t channels) {
  return channels <= 2 ? pack(p[0], p[0], p[0]) : pack(p[0], p[1], p[2]);
}

// The bucket of a colour: the top 5 bits of each channel.
constexpr int kBucketBits = 5;
constexpr uint32_t kBuckets = 1u << (3 * kBucketBits);
uint32_t bucketOf(uint32_t colour) {
  return ((colour >> 9) & 0x7C00u) | ((colour >> 6) & 0x03E0u) | ((colour >> 3) & 0x001Fu);
}

struct ColourCount {
  uint32_t colour;  // the mean colour of the bucket's pixels
  uint32_t count;
  uint32_t bucket;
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
  for (size_t i = box.begin; i + 1 < box.end; ++i) {
    seen += colours[i].count;
    cut = i + 1;
    if (seen * 2 >= box.pixels) break;
  }
  return {makeBox(colours, box.begin, cut), makeBox(colours, cut, box.end)};
}

// Per bucket: how many pixels, and the sums of their channels.
struct Bucket {
  uint64_t sum[3];
  uint32_t count;
};

// The mean of the pixels whose buckets the box holds, from the buckets' exact sums.
PaletteEntry meanOf(const std::vector<ColourCount>& colours,
                    const std::vector<Bucket>& buckets,
                    const Box& box) {
  uint64_t sum[3] = {0, 0, 0};
  for (size_t i = box.begin; i < box.end; ++i) {
    const Bucket& b = buckets[colours[i].bucket];
    for (int c = 0; c < 3; ++c)
      sum[c] += b.sum[c];
  }
  auto mean = [&](int c) { return static_cast<uint8_t>((sum[c] + box.pixels / 2) / box.pixels); };
  return PaletteEntry{mean(2), mean(1), mean(0), 0};
}

int32_t distance(uint32_t colour, const PaletteEntry& e) {
  const int32_t dr = static_cast<int32_t>(channelOf(colour, 0)) - e.red;
  const int32_t dg = static_cast<int32_t>(channelOf(colour, 1)) - e.green;
  const int32_t db = static_cast<int32_t>(channelOf(colour, 2)) - e.blue;
  return dr * dr + dg * dg + db * db;
}

// One pass over the picture: the buckets, and its distinct colours while there are no more
// than `limit` (one more says there are more).
void countColours(const Picture& picture,
                  size_t limit,
                  std::vector<Bucket>* buckets,
                  std::vector<uint32_t>* distinct) {
  const size_t count = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  const size_t step = static_cast<size_t>(picture.channels);
  buckets->assign(kBuckets, Bucket{{0, 0, 0}, 0});
  std::vector<uint64_t> seen((1u << 24) / 64, 0);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t colour = colourAt(&picture.pixels[i * step], picture.channels);
    Bucket& b = (*buckets)[bucketOf(colour)];
    ++b.count;
    for (int c = 0; c < 3; ++c)
      b.sum[c] += channelOf(colour, c);
    if (distinct->size() <= limit) {
      uint64_t& word = seen[colour >> 6];
      const uint64_t bit = uint64_t{1} << (colour & 63);
      if (!(word & bit)) {
        word |= bit;
        distinct->push_back(colour);
      }
    }
  }
}

// Each bucket in use as one colour, the mean of its pixels.
std::vector<ColourCount> bucketColours(const std::vector<Bucket>& buckets) {
  std::vector<ColourCount> colours;
  for (uint32_t i = 0; i < kBuckets; ++i) {
    const Bucket& b = buckets[i];
    if (!b.count) continue;
    auto mean = [&](int c) { return static_cast<uint8_t>((b.sum[c] + b.count / 2) / b.count); };
    colours.push_back({pack(mean(0), mean(1), mean(2)), b.count, i});
  }
  return colours;
}

// Median cut: keep splitting the box that holds the most pixels times its longest side, until
// there are `limit` boxes or none can be split.
std::vector<Box> medianCut(std::vector<ColourCount>& colours, size_t limit) {
  std::vector<Box> boxes{makeBox(colours, 0, colours.size())};
  while (boxes.size() < limit) {
    auto best = boxes.end();
    uint64_t bestScore = 0;
    for (auto it = boxes.begin(); it != boxes.end(); ++it) {
      const uint64_t score = it->pixels * static_cast<uint64_t>(it->range);
      if (it->end - it->begin > 1 && score > bestScore) {
        bestScore = score;
        best = it;
      }
    }
    if (best == boxes.end()) break;
    auto [low, high] = split(colours, *best);
    *best = low;
    boxes.push_back(high);
  }
  return boxes;
}

// The entries that can be nearest to some colour inside bucket i's cube: those whose least
// distance to the cube is no more than the smallest greatest distance. `least` is scratch of
// the palette's size.
void addCandidates(uint32_t i,
                   const std::vector<PaletteEntry>& palette,
                   std::vector<int32_t>* least,
                   std::vector<uint8_t>* candidates) {
  const int32_t low[3] = {static_cast<int32_t>((i >> 10) & 31) << 3,
                          static_cast<int32_t>((i >> 5) & 31) << 3,
                          static_cast<int32_t>(i & 31) << 3};
  int32_t bound = INT32_MAX;
  for (size_t p = 0; p < palette.size(); ++p) {
    const int32_t value[3] = {palette[p].red, palette[p].green, palette[p].blue};
    int32_t near = 0, far = 0;
    for (int c = 0; c < 3; ++c) {
      const int32_t below = value[c] < low[c] ? low[c] - value[c] : 0;
      const int32_t above = value[c] > low[c] + 7 ? value[c] - low[c] - 7 : 0;
      const int32_t d = below + above;
      const int32_t f = std::max(std::abs(value[c] - low[c]), std::abs(value[c] - low[c] - 7));
      near += d * d;
      far += f * f;
    }
    (*least)[p] = near;
    bound = std::min(bound, far);
  }
  for (size_t p = 0; p < palette.size(); ++p)
    if ((*least)[p] <= bound) candidates->push_back(static_cast<uint8_t>(p));
}

}  // namespace

Quantizer::Quantizer(const Picture& picture, int32_t maxColors) {
  const size_t limit = static_cast<size_t>(std::clamp(maxColors, 1, 256));
  std::vector<Bucket> buckets;
  std::vector<uint32_t> distinct;
  countColours(picture, limit, &buckets, &distinct);

  if (distinct.size() <= limit) {
    exact_ = true;
    std::sort(distinct.begin(), distinct.end());
    exactColours_ = distinct;
    for (uint32_t c : distinct)
      palette_.push_back(PaletteEntry{channelOf(c, 2), channelOf(c, 1), channelOf(c, 0), 0});
    return;
  }

  // Each box of the median cut becomes the mean colour of its pixels.
  std::vector<ColourCount> colours = bucketColours(buckets);
  for (const Box& box : medianCut(colours, limit))
    palette_.push_back(meanOf(colours, buckets, box));

  // Each bucket in use lists the entries a colour in it can be nearest to.
  candidateStart_.assign(kBuckets + 1, 0);
  std::vector<int32_t> least(palette_.size());
  for (uint32_t i = 0; i < kBuckets; ++i) {
    candidateStart_[i] = static_cast<uint32_t>(candidates_.size());
    if (buckets[i].count) addCandidates(i, palette_, &least, &candidates_);
  }
  candidateStart_[kBuckets] = static_cast<uint32_t>(candidates_.size());
}

uint8_t Quantizer::nearest(uint32_t colour) const {
  if (exact_) {
    const auto it = std::lower_bound(exactColours_.begin(), exactColours_.end(), colour);
    return static_cast<uint8_t>(it - exactColours_.begin());
  }
  const uint32_t b = bucketOf(colour);
  uint8_t best = 0;
  int32_t bestDistance = INT32_MAX;
  for (uint32_t i = candidateStart_[b]; i < candidateStart_[b + 1]; ++i) {
    const int32_t d = distance(colour, palette_[candidates_[i]]);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidates_[i];
    }
  }
  return best;
}

void Quantizer::indexRow(const Picture& picture, int32_t y, uint8_t* out) const {
  const uint8_t* s = picture.row(y);
  const size_t step = static_cast<size_t>(picture.channels);
  for (int32_t x = 0; x < picture.width; ++x, s += step)
    out[x] = nearest(colourAt(s, picture.channels));
}

IndexedPicture quantize(const Picture& picture, int32_t maxColors) {
  const Quantizer quantizer(picture, maxColors);
  IndexedPicture out;
  out.palette = quantizer.palette();
  out.exact = quantizer.exact();
  out.indices.resize(imageBytesOrThrow(static_cast<uint64_t>(picture.width), 1,
                                       static_cast<uint64_t>(picture.height)));
  for (int32_t y = 0; y < picture.height; ++y)
    quantizer.indexRow(picture, y, out.indices.data() + static_cast<size_t>(y) * picture.width);
  return out;
}

}  // namespace tgahost
