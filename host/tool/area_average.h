// A picture made smaller by area averaging, fed one source row at a time: each output pixel is
// the mean of the source area it covers (partly covered pixels weighted by how much of them it
// covers), colour weighted by alpha so that transparent pixels lend it no colour. Rows may come
// in any order, each once; an output row is handed on as soon as every source row it covers has
// come, and only the output rows still waiting for source rows are held, so a load that
// delivers its rows from one end to the other holds two of them.
//
// Header-only C++ with nothing but the standard library: the thumbnail command and the Qt
// plug-in's scaled reads share it.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <map>
#include <vector>

namespace tgahost {

class AreaAverage {
 public:
  // A sourceWidth x sourceHeight picture into targetWidth x targetHeight, neither larger than
  // the source's, `channels` 8-bit channels a pixel (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA).
  AreaAverage(int32_t sourceWidth,
              int32_t sourceHeight,
              int32_t targetWidth,
              int32_t targetHeight,
              int32_t channels)
      : sw_(sourceWidth),
        sh_(sourceHeight),
        tw_(targetWidth),
        th_(targetHeight),
        channels_(channels),
        alpha_(channels == 2 || channels == 4 ? channels - 1 : -1),
        row_(static_cast<size_t>(targetWidth) * channels),
        out_(static_cast<size_t>(targetWidth) * channels) {}

  // Adds source row y (sourceWidth x channels bytes); calls done(targetRow, bytes) for each
  // output row it completes (targetWidth x channels bytes, valid during the call).
  template <typename Done>
  void addRow(int32_t y, const uint8_t* pixels, Done&& done) {
    squeezeRow(pixels);
    // At most two target rows when the target is not taller.
    forCovered(y, sh_, th_, [&](int32_t j, float weight) {
      Pending& pending = pendingRow(j);
      for (size_t i = 0; i < row_.size(); ++i)
        pending.sums[i] += weight * row_[i];
      if (--pending.rowsLeft == 0) {
        finish(pending.sums);
        done(j, out_.data());
        pending_.erase(j);
      }
    });
  }

 private:
  // Source cell s of `source` cells (rows or columns) spread over `target` cells, no more: in
  // units where target cell k is [k * source, (k + 1) * source), s covers [s * target,
  // (s + 1) * target). Calls each(k, weight) for every target cell it touches, with the share
  // of a source cell's worth the overlap is.
  template <typename Each>
  static void forCovered(int32_t s, int32_t source, int32_t target, Each&& each) {
    const int64_t low = int64_t{s} * target, high = low + target;
    const int32_t first = static_cast<int32_t>(low / source);
    const int32_t last = static_cast<int32_t>((high - 1) / source);
    for (int32_t k = first; k <= last; ++k) {
      const int64_t overlap =
          std::min(high, int64_t{k + 1} * source) - std::max(low, int64_t{k} * source);
      each(k, static_cast<float>(overlap) / static_cast<float>(source));
    }
  }

  struct Pending {
    std::vector<float> sums;
    int32_t rowsLeft = 0;
  };

  Pending& pendingRow(int32_t j) {
    auto found = pending_.find(j);
    if (found != pending_.end()) return found->second;
    Pending& made = pending_[j];
    made.sums.assign(row_.size(), 0.0f);
    const int32_t first = static_cast<int32_t>(int64_t{j} * sh_ / th_);
    const int32_t last = static_cast<int32_t>((int64_t{j + 1} * sh_ - 1) / th_);
    made.rowsLeft = last - first + 1;
    return made;
  }

  // One source row into row_: each target column's mean over the source pixels it covers,
  // colour premultiplied by alpha (0 to 255 x 255).
  void squeezeRow(const uint8_t* pixels) {
    std::fill(row_.begin(), row_.end(), 0.0f);
    const size_t n = static_cast<size_t>(channels_);
    for (int32_t x = 0; x < sw_; ++x) {
      const uint8_t* p = pixels + static_cast<size_t>(x) * n;
      const float a = alpha_ >= 0 ? static_cast<float>(p[alpha_]) : 255.0f;
      forCovered(x, sw_, tw_, [&](int32_t i, float weight) {
        float* sum = &row_[static_cast<size_t>(i) * n];
        for (size_t c = 0; c < n; ++c)
          sum[c] += weight * (static_cast<int>(c) == alpha_ ? a : static_cast<float>(p[c]) * a);
      });
    }
  }

  // Sums back to 8-bit channels: colour divided by the alpha it was weighted with.
  void finish(const std::vector<float>& sums) {
    const size_t n = static_cast<size_t>(channels_);
    for (size_t i = 0; i < sums.size(); i += n) {
      const float a = alpha_ >= 0 ? sums[i + static_cast<size_t>(alpha_)] : 255.0f;
      for (size_t c = 0; c < n; ++c) {
        float v;
        if (static_cast<int>(c) == alpha_)
          v = a;
        else
          v = a > 0.0f ? sums[i + c] / a : 0.0f;
        out_[i + c] = static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }

  int32_t sw_, sh_, tw_, th_, channels_, alpha_;
  std::vector<float> row_;
  std::vector<uint8_t> out_;
  std::map<int32_t, Pending> pending_;
};

}  // namespace tgahost
