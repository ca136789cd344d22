#include "finish.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "box.h"
#include "fill.h"
#include "order.h"

namespace cleanplate {

namespace {

// Rows of the medians averaged over `r`, as the fill reads them.
class AveragedRows final : public RowSource {
 public:
  AveragedRows(const MedianRows &values, const uint8_t *weight, int r, Lanes lanes)
      : box_(values, weight, r, lanes, 0, true) {}
  void Next(float *rgb) override {
    box_.Next();
    box_.Rgb(rgb);
  }

 private:
  BoxRows box_;
};

void FillImage(Image &image, const std::vector<uint8_t> &known, bool follow_trend) {
  Fill fill(image.width, image.height, known.data(), follow_trend);
  std::vector<float> rgb(static_cast<std::size_t>(image.width) * 3);
  for (int pass = follow_trend ? 0 : 1; pass < 2; ++pass) {
    ImageRgbRows rows(image);
    for (int y = 0; y < image.height; ++y) {
      rows.Next(rgb.data());
      if (pass == 0) {
        fill.Measure(rgb.data());
      } else {
        fill.Pull(rgb.data());
      }
    }
  }
  ImageRgbRows rows(image);
  fill.Finish(rows, [&](int y, const float *filled) {
    float *p = image.At(0, y);
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c) p[x * 4 + c] = filled[x * 3 + c];
  });
}

// One row of the speck test, `n` pixels (a multiple of 8) of planes: each
// channel's distance of a pixel's own value from the average around it, a
// NaN distance as far as can be.
struct SpeckRow {
  const float *own[3], *average[3];
  const uint8_t *seen;
  std::size_t n;
  float over[3];  // a distance past its channel's is a speck
  float below;    // the distances counted as small: up to it
};

// What a row's test finds: a bit a pixel (eight a byte) where a seen pixel
// is a speck; the seen distances up to `below`, by channel, added to
// `small` when asked; every seen pixel's distances, where `distance` (three
// planes of n) is given.
void TestRow4(const SpeckRow &row, bool count_small, uint8_t *specks, std::size_t *small,
              float *distance) {
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 small_enough = _mm_set1_ps(row.below);
  __m128 over[3];
  for (int c = 0; c < 3; ++c) over[c] = _mm_set1_ps(row.over[c]);
  __m128i counted[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (std::size_t x = 0; x < row.n; x += 4) {
    if (x % 8 == 0) specks[x / 8] = 0;
    const __m128 seen = MaskOf4(row.seen + x);
    if (!_mm_movemask_ps(seen)) continue;
    __m128 speck = _mm_setzero_ps();
    for (int c = 0; c < 3; ++c) {
      const __m128 d = _mm_and_ps(
          _mm_sub_ps(_mm_loadu_ps(row.own[c] + x), _mm_loadu_ps(row.average[c] + x)), magnitude);
      const __m128 at = _mm_min_ps(d, inf);
      if (count_small)
        counted[c] = _mm_sub_epi32(
            counted[c], _mm_castps_si128(_mm_and_ps(seen, _mm_cmple_ps(at, small_enough))));
      if (distance) _mm_storeu_ps(distance + c * row.n + x, at);
      // Infinite is a speck even where the limit is: more than half the
      // pixels not finite make the median distance infinite.
      speck = _mm_or_ps(speck, _mm_or_ps(_mm_cmpgt_ps(at, over[c]), _mm_cmpeq_ps(at, inf)));
    }
    specks[x / 8] |= static_cast<uint8_t>(_mm_movemask_ps(_mm_and_ps(seen, speck)) << (x % 8));
  }
  if (!count_small) return;
  for (int c = 0; c < 3; ++c) {
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), counted[c]);
    small[c] += std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  }
}

// The same compares eight lanes at once, where the processor has them.
__attribute__((target("avx2"))) void TestRow8(const SpeckRow &row, bool count_small,
                                              uint8_t *specks, std::size_t *small,
                                              float *distance) {
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 small_enough = _mm256_set1_ps(row.below);
  const __m256i zero = _mm256_setzero_si256();
  __m256 over[3];
  for (int c = 0; c < 3; ++c) over[c] = _mm256_set1_ps(row.over[c]);
  __m256i counted[3] = {zero, zero, zero};
  for (std::size_t x = 0; x < row.n; x += 8) {
    specks[x / 8] = 0;
    const __m256i weights =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row.seen + x)));
    const __m256 seen = _mm256_castsi256_ps(_mm256_cmpgt_epi32(weights, zero));
    if (!_mm256_movemask_ps(seen)) continue;
    __m256 speck = _mm256_setzero_ps();
    for (int c = 0; c < 3; ++c) {
      const __m256 d = _mm256_and_ps(
          _mm256_sub_ps(_mm256_loadu_ps(row.own[c] + x), _mm256_loadu_ps(row.average[c] + x)),
          magnitude);
      const __m256 at = _mm256_min_ps(d, inf);
      if (count_small)
        counted[c] = _mm256_sub_epi32(
            counted[c],
            _mm256_castps_si256(_mm256_and_ps(seen, _mm256_cmp_ps(at, small_enough, _CMP_LE_OS))));
      if (distance) _mm256_storeu_ps(distance + c * row.n + x, at);
      speck = _mm256_or_ps(speck, _mm256_or_ps(_mm256_cmp_ps(at, over[c], _CMP_GT_OS),
                                               _mm256_cmp_ps(at, inf, _CMP_EQ_OQ)));
    }
    specks[x / 8] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_and_ps(seen, speck)));
  }
  if (!count_small) return;
  for (int c = 0; c < 3; ++c) {
    uint32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), counted[c]);
    std::size_t sum = 0;
    for (const uint32_t n : lanes) sum += n;
    small[c] += sum;
  }
}

// Specks (a hot pixel, dust) stand out from their surroundings by far more
// than grain: a measured pixel is one when a channel's distance from the
// average around it passes that channel's limit, from the median distance
// over the measured pixels; the floor keeps the grain of a pixel seen in one
// frame only well inside. A pixel whose value is infinite or not a number
// is a speck whatever the limit. No distance is held: the first pass takes
// the floor for the limit, as it is whenever the grain is small, and counts
// only the distances small enough for that to hold (the specks it set aside
// are listed, to be put back if not); only otherwise is the median counted
// from the distances' keys, 16 bits a pass, and a last pass sets the specks
// aside. Behind the speck test, as far back as the smoothing reaches, the
// fill measures the averaged screen. Returns the count of specks.
template <typename Count>
std::size_t SetSpecksAside(const MedianRows &values, std::vector<uint8_t> &measured, int reach,
                           int smooth, double screen_value, std::optional<Fill> &fill,
                           Lanes lanes) {
  const bool eight = lanes == Lanes::kEight && HasEightLanes();
  const int w = values.width(), h = values.height();
  const std::size_t n =
      static_cast<std::size_t>(std::count(measured.begin(), measured.end(), uint8_t{1}));
  std::size_t rest[3];
  std::fill(rest, rest + 3,
            std::min(n - 1, static_cast<std::size_t>(std::floor(0.5 * static_cast<double>(n)))));
  const float floor = 0.05f * static_cast<float>(screen_value);
  // The floor holds while the median's high 16 bits give a spread within
  // it: the largest such distance, every distance up to it counted.
  const auto holds = [&](uint32_t high) {
    return 6.0f * (1.4826f * FromOrderKey(high << 16 | 0xffffu)) <= floor;
  };
  uint32_t top = 0x8000u;  // the high bits of +0
  const bool any_holds = holds(top);
  while (any_holds && top < 0xffffu && holds(top + 1)) ++top;
  const float below =
      std::min(FromOrderKey(top << 16 | 0xffffu), std::numeric_limits<float>::infinity());
  std::vector<Count> count;
  uint32_t high[3] = {}, low[3] = {};
  enum class Keys { kBelow, kHigh, kLow, kNone };
  std::size_t small[3] = {};
  std::vector<uint8_t> row_weight;
  // One pass: its keys counted; beyond `limit` specks set aside (into
  // `listed` while it has room: false when it had not).
  const auto pass = [&](Keys keys, const float *limit, std::vector<std::size_t> *listed,
                        std::size_t room, std::size_t &specks) {
    bool fits = true;
    if (keys == Keys::kHigh || keys == Keys::kLow) count.assign(65536 * 3, Count{0});
    if (limit) fill.emplace(w, h, measured.data(), true);
    // Rows in pairs: a row's weights change only once the box is past it.
    BoxRows around(values, measured.data(), reach, lanes, limit ? smooth : 0, true);
    std::optional<BoxRows> averaged;
    // Behind the speck test by `smooth` rows: its rows read from the box ahead.
    if (limit) averaged.emplace(around, smooth);
    const std::size_t stride = around.stride();
    row_weight.assign(stride, 0);
    // A byte of speck bits for every 8 pixels, read 64 pixels a word.
    std::vector<uint8_t> specks_row((stride / 8 + 7) & ~std::size_t{7}, 0);
    std::vector<float> distance;
    if (keys == Keys::kHigh || keys == Keys::kLow) distance.assign(3 * stride, 0.0f);
    SpeckRow row{{}, {}, row_weight.data(), stride, {}, below};
    for (int c = 0; c < 3; ++c) row.over[c] = limit ? limit[c] : 0.0f;
    int behind = 0;
    for (int y = 0; y < h; ++y) {
      around.Next();
      uint8_t *m = measured.data() + static_cast<std::size_t>(y) * w;
      std::memcpy(row_weight.data(), m, static_cast<std::size_t>(w));
      for (int c = 0; c < 3; ++c) {
        row.own[c] = around.Own(c);
        row.average[c] = around.Average(c);
      }
      (eight ? TestRow8 : TestRow4)(row, keys == Keys::kBelow, specks_row.data(), small,
                                    distance.empty() ? nullptr : distance.data());
      if (keys == Keys::kHigh || keys == Keys::kLow) {
        for (std::size_t x = 0; x < stride; ++x) {
          if (!row_weight[x]) continue;
          for (int c = 0; c < 3; ++c) {
            const uint32_t key = OrderKey(distance[c * stride + x]);
            if (keys == Keys::kHigh) {
              ++count[(key >> 16) * 3 + c];
            } else if ((key >> 16) == high[c]) {
              ++count[(key & 0xffffu) * 3 + c];
            }
          }
        }
      }
      for (std::size_t i = 0; limit && i < specks_row.size(); i += 8) {
        uint64_t bits;
        std::memcpy(&bits, specks_row.data() + i, sizeof bits);
        for (; bits; bits &= bits - 1) {
          const std::size_t x = i * 8 + static_cast<std::size_t>(__builtin_ctzll(bits));
          const std::size_t at = static_cast<std::size_t>(y) * w + x;
          if (listed && listed->size() == room) {
            fits = false;
            continue;
          }
          if (listed) listed->push_back(at);
          m[x] = 0;
          ++specks;
        }
      }
      for (; limit && behind < h && (behind + smooth <= y || y == h - 1); ++behind) {
        averaged->Next();
        const float *rgb = averaged->Rgb();
        fill->Measure(rgb);
        fill->Pull(rgb);
      }
    }
    if (keys != Keys::kHigh && keys != Keys::kLow) return fits;
    for (int c = 0; c < 3; ++c) {
      uint32_t k = 0;
      while (rest[c] >= count[k * 3 + c]) rest[c] -= count[(k++) * 3 + c];
      (keys == Keys::kHigh ? high : low)[c] = k;
    }
    return fits;
  };
  const float floors[3] = {floor, floor, floor};
  std::vector<std::size_t> listed;
  std::size_t specks = 0;
  const bool fits =
      pass(Keys::kBelow, floors, &listed, std::max<std::size_t>(1024, n / 256), specks);
  // The median's high bits are at most `top` when more than `rest` are.
  bool floor_holds = any_holds;
  for (int c = 0; c < 3; ++c) floor_holds = floor_holds && small[c] > rest[c];
  if (fits && floor_holds) return specks;

  for (const std::size_t at : listed) measured[at] = 1;
  specks = 0;
  pass(Keys::kHigh, nullptr, nullptr, 0, specks);
  pass(Keys::kLow, nullptr, nullptr, 0, specks);
  float limit[3];
  for (int c = 0; c < 3; ++c) {
    const float spread = 1.4826f * FromOrderKey(high[c] << 16 | low[c]);
    limit[c] = std::max(6.0f * spread, floor);
  }
  pass(Keys::kNone, limit, nullptr, 0, specks);
  return specks;
}

}  // namespace

void PullPushFill(Image &image, const std::vector<uint8_t> &known) {
  FillImage(image, known, false);
}

void FillFollowingTrend(Image &image, const std::vector<uint8_t> &known) {
  FillImage(image, known, true);
}

Result<Plate> FinishPlate(Medians medians, FrameSummary summary, int screen,
                          const PlateOptions &options, Lanes lanes) {
  const MedianRows values(medians, lanes);
  return FinishPlateOf(values, std::move(medians.measured), std::move(summary), screen, options,
                       &medians.rgb, lanes);
}

Result<Plate> FinishPlateOf(const MedianRows &values, std::vector<uint8_t> measured_pixels,
                            FrameSummary summary, int screen, const PlateOptions &options,
                            std::vector<uint16_t> *rows_held, Lanes lanes) {
  const std::string screen_name = ScreenName(screen);
  const int w = values.width(), h = values.height();
  Result<Plate> result;
  Plate &plate = result.value;
  PlateReport &report = plate.report;
  report.frames = static_cast<int>(summary.dominance.size());
  report.width = w;
  report.height = h;
  report.level = summary.first_level;
  report.contradiction = summary.first_contradiction;
  report.frame_names = std::move(summary.names);
  report.frame_dominance = summary.dominance;
  report.frame_difference = std::move(summary.difference);
  std::vector<uint8_t> &measured = plate.measured;
  measured = std::move(measured_pixels);
  const std::vector<double> &dominance = summary.dominance;
  if (std::none_of(dominance.begin(), dominance.end(), [](double d) { return d > 0.0; })) {
    result.status = {Error::kNoScreen, "no pixel of '" + summary.first_name + "'" +
                                           (report.frames > 1 ? " or its other frames" : "") +
                                           " shows a " + screen_name +
                                           " screen (is --screen right?); no plate to make"};
    return result;
  }
  if (std::none_of(measured.begin(), measured.end(), [](uint8_t m) { return m; })) {
    result.status = {Error::kNoClearScreen,
                     "no pixel of '" + summary.first_name + "' passes as bare " + screen_name +
                         " screen with --grow " + std::to_string(options.grow) +
                         " and --threshold " + std::to_string(options.threshold) +
                         "; no plate to make"};
    return result;
  }
  const int speck_reach = std::max(2, options.smooth), smooth = std::max(0, options.smooth);
  // Counts of 32 bits where they cannot overflow: half the memory.
  std::optional<Fill> fill;
  report.outliers =
      static_cast<std::size_t>(w) * h <= std::numeric_limits<uint32_t>::max()
          ? SetSpecksAside<uint32_t>(values, measured, speck_reach, smooth,
                                     summary.first_level.screen_value, fill, lanes)
          : SetSpecksAside<std::size_t>(values, measured, speck_reach, smooth,
                                        summary.first_level.screen_value, fill, lanes);
  if (std::none_of(measured.begin(), measured.end(), [](uint8_t m) { return m; })) {
    // Nothing left to fill from: a plate of nothing is no plate.
    result.status = {Error::kNoClearScreen, "every pixel of '" + summary.first_name +
                                                "' that passes as bare " + screen_name +
                                                " screen is a speck (not finite, or far from its " +
                                                "neighbours); no plate to make"};
    return result;
  }
  const bool whole = options.rows == nullptr;
  if (whole) plate.image = Image(w, h);
  {
    AveragedRows averaged(values, measured.data(), smooth, lanes);
    fill->Finish(averaged, [&](int y, const float *rgb) {
      if (!whole) {
        options.rows->Row(y, rgb, measured.data() + static_cast<std::size_t>(y) * w);
        return;
      }
      float *p = plate.image.At(0, y);
      for (int x = 0; x < w; ++x, p += 4) {
        for (int c = 0; c < 3; ++c) p[c] = rgb[x * 3 + c];
        p[3] = 1.0f;
      }
    });
  }
  if (rows_held) *rows_held = {};

  report.measured =
      static_cast<std::size_t>(std::count(measured.begin(), measured.end(), uint8_t{1}));
  report.filled = static_cast<std::size_t>(w) * h - report.measured;
  if (!options.report) return result;
  report.areas = FilledAreas(measured, w, h);
  if (!whole) return result;
  Result<Rgb> sample = RobustSampleColour(plate.image, screen);
  if (!sample.ok()) return {{}, std::move(sample.status)};
  report.sample = sample.value;
  return result;
}

}  // namespace cleanplate
