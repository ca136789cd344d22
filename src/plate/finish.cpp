#include "finish.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "fill.h"
#include "half_float.h"
#include "order.h"

namespace cleanplate {

namespace {

// The medians as float RGB, a row at a time: each half is read in several
// passes, so through a table.
class MedianRows {
 public:
  explicit MedianRows(const Medians &medians) : medians_(medians), table_(65536) {
    for (std::size_t i = 0; i < table_.size(); ++i)
      table_[i] = HalfToFloat(static_cast<uint16_t>(i));
  }
  int width() const { return medians_.width; }
  int height() const { return medians_.height; }
  void Row(int y, float *rgb) const {
    const std::size_t n = static_cast<std::size_t>(medians_.width) * 3;
    const uint16_t *in = medians_.rgb.data() + static_cast<std::size_t>(y) * n;
    std::size_t i = 0;
    // Eight at once where none is infinite or a NaN, which only the table
    // reads as the half type does.
    for (; i + 8 <= n; i += 8) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
      const __m128i mag = _mm_and_si128(h, _mm_set1_epi16(0x7fff));
      if (_mm_movemask_epi8(_mm_cmpgt_epi16(mag, _mm_set1_epi16(0x7bff)))) {
        for (std::size_t j = i; j < i + 8; ++j) rgb[j] = table_[in[j]];
        continue;
      }
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_ps(rgb + i, HalfToFloat4(_mm_unpacklo_epi16(h, zero)));
      _mm_storeu_ps(rgb + i + 4, HalfToFloat4(_mm_unpackhi_epi16(h, zero)));
    }
    for (; i < n; ++i) rgb[i] = table_[in[i]];
  }

 private:
  const Medians &medians_;
  std::vector<float> table_;
};

// Averages of the medians' RGB over a (2r+1)² box, counting only pixels
// whose `weight` is 1, row by row, at the pixels of weight 1; the others
// keep their value. Running sums along a row in double, then down the
// columns in double: the column sums of the rows the box spans are kept,
// 2r + 2 rows of them, and those rows' values. A row's weights are read
// when the box first reaches it.
class BoxRows {
 public:
  BoxRows(const MedianRows &values, const uint8_t *weight, int r)
      : values_(values),
        weight_(weight),
        r_(std::max(0, r)),
        w_(values.width()),
        h_(values.height()),
        cap_(2 * r_ + 2),
        rows_(static_cast<std::size_t>(cap_) * w_ * 3),
        out_(static_cast<std::size_t>(w_) * 3) {
    if (r_ == 0) return;
    line_.assign((static_cast<std::size_t>(w_) + 1) * 4, 0.0);
    sums_.assign(static_cast<std::size_t>(cap_) * w_ * 4, 0.0);
  }

  // The next row's averages, valid until the next call; Own() its own values.
  const float *Next() {
    const int y = y_++;
    if (r_ == 0) {
      own_ = Values(0);
      values_.Row(y, own_);
      return own_;
    }
    const int a = std::max(0, y - r_), b = std::min(h_, y + r_ + 1);
    while (fed_ < b) Feed();
    own_ = Values(y);
    std::copy(own_, own_ + out_.size(), out_.begin());
    const double *pa = Sums(a), *pb = Sums(b);
    // Only where the row's own weight is 1: what the speck test and the fill
    // read of the averages.
    const uint8_t *m = weight_ + static_cast<std::size_t>(y) * w_;
    float *out = out_.data();
    // Red and green in one pair of lanes, blue and the count in the other.
    for (int x = 0; x < w_; ++x) {
      if (!m[x]) continue;
      const __m128d rg = _mm_sub_pd(_mm_loadu_pd(pb + x * 4), _mm_loadu_pd(pa + x * 4));
      const __m128d bn = _mm_sub_pd(_mm_loadu_pd(pb + x * 4 + 2), _mm_loadu_pd(pa + x * 4 + 2));
      const __m128d n = _mm_unpackhi_pd(bn, bn);
      const __m128 q = _mm_cvtpd_ps(_mm_div_pd(rg, n));
      _mm_storel_pi(reinterpret_cast<__m64 *>(out + x * 3), q);
      _mm_store_ss(out + x * 3 + 2, _mm_cvtpd_ps(_mm_div_pd(bn, n)));
    }
    return out;
  }
  const float *Own() const { return own_; }

 private:
  // The column sums of rows 0 to k - 1; the values of row k.
  double *Sums(int k) { return sums_.data() + static_cast<std::size_t>(k % cap_) * w_ * 4; }
  float *Values(int k) { return rows_.data() + static_cast<std::size_t>(k % cap_) * w_ * 3; }

  void Feed() {
    const int k = fed_++;
    float *in = Values(k);
    values_.Row(k, in);
    const uint8_t *m = weight_ + static_cast<std::size_t>(k) * w_;
    double *line = line_.data();
    // The running sums in two pairs of lanes, the count's as the others'
    // with a value of 1.
    __m128d rg = _mm_loadu_pd(line), bn = _mm_loadu_pd(line + 2);
    for (int x = 0; x < w_; ++x) {
      const __m128d wt = _mm_set1_pd(m[x]);
      const __m128 v = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(in + x * 3)));
      rg = _mm_add_pd(rg, _mm_mul_pd(wt, _mm_cvtps_pd(v)));
      bn = _mm_add_pd(bn, _mm_mul_pd(wt, _mm_set_pd(1.0, in[x * 3 + 2])));
      _mm_storeu_pd(line + (x + 1) * 4, rg);
      _mm_storeu_pd(line + (x + 1) * 4 + 2, bn);
    }
    const double *before = Sums(k);
    double *after = Sums(k + 1);
    const auto edge = [&](int x) {
      const int a = std::max(0, x - r_), b = std::min(w_, x + r_ + 1);
      for (int c = 0; c < 4; ++c)
        after[x * 4 + c] =
            before[x * 4 + c] + static_cast<float>(line[b * 4 + c] - line[a * 4 + c]);
    };
    // Where the row's box is whole, one run the compiler can vectorise.
    const int first = std::min(r_, w_), last = std::max(first, w_ - r_);
    for (int x = 0; x < first; ++x) edge(x);
    const std::ptrdiff_t ahead = (r_ + 1) * 4, back = r_ * 4;
    for (std::ptrdiff_t i = first * 4; i < last * 4; i += 2) {
      const __m128d d = _mm_sub_pd(_mm_loadu_pd(line + i + ahead), _mm_loadu_pd(line + i - back));
      const __m128d f = _mm_cvtps_pd(_mm_cvtpd_ps(d));
      _mm_storeu_pd(after + i, _mm_add_pd(_mm_loadu_pd(before + i), f));
    }
    for (int x = last; x < w_; ++x) edge(x);
  }

  const MedianRows &values_;
  const uint8_t *weight_;
  int r_, w_, h_, cap_;
  int y_ = 0, fed_ = 0;
  std::vector<float> rows_, out_;
  float *own_ = nullptr;
  std::vector<double> line_, sums_;
};

// Rows of the medians averaged over `r`, as the fill reads them.
class AveragedRows final : public RowSource {
 public:
  AveragedRows(const MedianRows &values, const uint8_t *weight, int r)
      : box_(values, weight, r), n_(static_cast<std::size_t>(values.width()) * 3) {}
  void Next(float *rgb) override {
    const float *row = box_.Next();
    std::copy(row, row + n_, rgb);
  }

 private:
  BoxRows box_;
  std::size_t n_;
};

// An image's RGB rows, as the fill reads them.
class ImageRgbRows final : public RowSource {
 public:
  explicit ImageRgbRows(const Image &image) : image_(image) {}
  void Next(float *rgb) override {
    const float *p = image_.At(0, y_++);
    for (int x = 0; x < image_.width; ++x)
      for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = p[x * 4 + c];
  }

 private:
  const Image &image_;
  int y_ = 0;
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

// Specks (a hot pixel, dust) stand out from their surroundings by far more
// than grain: a measured pixel is one when a channel's distance from the
// average around it passes that channel's limit, from the median distance
// over the measured pixels; the floor keeps the grain of a pixel seen in one
// frame only well inside. The median is counted from the distances' keys,
// 16 bits at a time, in passes of the average over the frame: no distance
// is held. The first pass takes the floor for the limit, as it is whenever
// the grain is small, and it holds when the high bits show it (the specks
// it set aside are listed, to be put back if not); only otherwise do a
// second pass count the low bits and a third set the specks aside.
// Behind the speck test, as far back as the smoothing reaches, the fill
// measures the averaged screen. Returns the count of specks.
template <typename Count>
std::size_t SetSpecksAside(const MedianRows &values, std::vector<uint8_t> &measured, int reach,
                           int smooth, double screen_value, std::optional<Fill> &fill) {
  const int w = values.width(), h = values.height();
  const std::size_t n =
      static_cast<std::size_t>(std::count(measured.begin(), measured.end(), uint8_t{1}));
  std::size_t rest[3];
  std::fill(rest, rest + 3,
            std::min(n - 1, static_cast<std::size_t>(std::floor(0.5 * static_cast<double>(n)))));
  std::vector<Count> count(65536 * 3);
  uint32_t high[3] = {}, low[3] = {};
  enum class Keys { kHigh, kLow, kNone };
  // One pass: its keys counted; beyond `limit` specks set aside (into
  // `listed` while it has room: false when it had not).
  const auto pass = [&](Keys keys, const float *limit, std::vector<std::size_t> *listed,
                        std::size_t room, std::size_t &specks) {
    bool fits = true;
    std::fill(count.begin(), count.end(), Count{0});
    fill.emplace(w, h, measured.data(), true);
    BoxRows around(values, measured.data(), reach);
    BoxRows averaged(values, measured.data(), smooth);
    int behind = 0;
    for (int y = 0; y < h; ++y) {
      const float *avg = around.Next(), *own = around.Own();
      uint8_t *m = measured.data() + static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        if (!m[x]) continue;
        bool speck = false;
        for (int c = 0; c < 3; ++c) {
          const std::size_t i = static_cast<std::size_t>(x) * 3 + c;
          const float distance = std::fabs(own[i] - avg[i]);
          const uint32_t key = OrderKey(distance);
          if (keys == Keys::kHigh) {
            ++count[(key >> 16) * 3 + c];
          } else if (keys == Keys::kLow && (key >> 16) == high[c]) {
            ++count[(key & 0xffffu) * 3 + c];
          }
          if (limit && distance > limit[c]) speck = true;
        }
        if (!speck) continue;
        const std::size_t at = static_cast<std::size_t>(y) * w + x;
        if (listed && listed->size() == room) {
          fits = false;
          continue;
        }
        if (listed) listed->push_back(at);
        m[x] = 0;
        ++specks;
      }
      for (; limit && behind < h && (behind + smooth <= y || y == h - 1); ++behind) {
        const float *row = averaged.Next();
        fill->Measure(row);
        fill->Pull(row);
      }
    }
    if (keys == Keys::kNone) return fits;
    for (int c = 0; c < 3; ++c) {
      uint32_t k = 0;
      while (rest[c] >= count[k * 3 + c]) rest[c] -= count[(k++) * 3 + c];
      (keys == Keys::kHigh ? high : low)[c] = k;
    }
    return fits;
  };
  const float floor = 0.05f * static_cast<float>(screen_value);
  const float floors[3] = {floor, floor, floor};
  std::vector<std::size_t> listed;
  std::size_t specks = 0;
  const bool fits =
      pass(Keys::kHigh, floors, &listed, std::max<std::size_t>(1024, n / 256), specks);
  bool floor_holds = true;
  for (int c = 0; c < 3; ++c)
    floor_holds = floor_holds && 6.0f * (1.4826f * FromOrderKey(high[c] << 16 | 0xffffu)) <= floor;
  if (fits && floor_holds) return specks;

  for (const std::size_t at : listed) measured[at] = 1;
  specks = 0;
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
                          const PlateOptions &options) {
  const std::string screen_name = ScreenName(screen);
  const int w = medians.width, h = medians.height;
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
  measured = std::move(medians.measured);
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
  const MedianRows values(medians);
  const int speck_reach = std::max(2, options.smooth), smooth = std::max(0, options.smooth);
  // Counts of 32 bits where they cannot overflow: half the memory.
  std::optional<Fill> fill;
  report.outliers = static_cast<std::size_t>(w) * h <= std::numeric_limits<uint32_t>::max()
                        ? SetSpecksAside<uint32_t>(values, measured, speck_reach, smooth,
                                                   summary.first_level.screen_value, fill)
                        : SetSpecksAside<std::size_t>(values, measured, speck_reach, smooth,
                                                      summary.first_level.screen_value, fill);
  const bool whole = options.rows == nullptr;
  if (whole) plate.image = Image(w, h);
  {
    AveragedRows averaged(values, measured.data(), smooth);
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
  medians.rgb = {};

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
