#include "box.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "clean_plate.h"
#include "finish.h"
#include "half_float.h"
#include "host_scale.h"
#include "order.h"

namespace cleanplate {

namespace {

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// The sums of 2R + 1 neighbours along a row padded by R each side, in
// order; a fixed count of taps, so that rows of four pixels overlap.
template <int R>
void SumAcross(const float *p, std::size_t n, float *out) {
  for (std::size_t x = 0; x < n; x += 4) {
    __m128 sum = _mm_loadu_ps(p + x);
    for (int t = 1; t <= 2 * R; ++t) sum = _mm_add_ps(sum, _mm_loadu_ps(p + x + t));
    _mm_storeu_ps(out + x, sum);
  }
}

// The averages down N rows of sums (red, green, blue, the count), in order.
template <int N>
void AverageDown(const float *const (*rows)[BoxRows::kRows], std::size_t n, float *average,
                 std::size_t stride) {
  const __m128 one = _mm_set1_ps(1.0f);
  for (std::size_t x = 0; x < n; x += 4) {
    __m128 count = _mm_loadu_ps(rows[3][0] + x);
    for (int k = 1; k < N; ++k) count = _mm_add_ps(count, _mm_loadu_ps(rows[3][k] + x));
    const __m128 inverse = _mm_div_ps(one, count);
    for (int c = 0; c < 3; ++c) {
      __m128 sum = _mm_loadu_ps(rows[c][0] + x);
      for (int k = 1; k < N; ++k) sum = _mm_add_ps(sum, _mm_loadu_ps(rows[c][k] + x));
      _mm_storeu_ps(average + c * stride + x, _mm_mul_ps(sum, inverse));
    }
  }
}

// The same eight lanes at once, where the processor has them: the same
// operations in the same order in every lane, so the same bits.
template <int R>
__attribute__((target("avx2"))) void SumAcross8(const float *p, std::size_t n, float *out) {
  for (std::size_t x = 0; x < n; x += 8) {
    __m256 sum = _mm256_loadu_ps(p + x);
    for (int t = 1; t <= 2 * R; ++t) sum = _mm256_add_ps(sum, _mm256_loadu_ps(p + x + t));
    _mm256_storeu_ps(out + x, sum);
  }
}

template <int N>
__attribute__((target("avx2"))) void AverageDown8(const float *const (*rows)[BoxRows::kRows],
                                                  std::size_t n, float *average,
                                                  std::size_t stride) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (std::size_t x = 0; x < n; x += 8) {
    __m256 count = _mm256_loadu_ps(rows[3][0] + x);
    for (int k = 1; k < N; ++k) count = _mm256_add_ps(count, _mm256_loadu_ps(rows[3][k] + x));
    const __m256 inverse = _mm256_div_ps(one, count);
    for (int c = 0; c < 3; ++c) {
      __m256 sum = _mm256_loadu_ps(rows[c][0] + x);
      for (int k = 1; k < N; ++k) sum = _mm256_add_ps(sum, _mm256_loadu_ps(rows[c][k] + x));
      _mm256_storeu_ps(average + c * stride + x, _mm256_mul_ps(sum, inverse));
    }
  }
}

// The kernels by radius and by count of rows, four lanes and eight.
using Across = void (*)(const float *, std::size_t, float *);
template <std::size_t... R>
constexpr std::array<std::array<Across, sizeof...(R)>, 2> AcrossByRadius(
    std::index_sequence<R...>) {
  return {{{SumAcross<R + 1>...}, {SumAcross8<R + 1>...}}};
}
constexpr auto kAcross = AcrossByRadius(std::make_index_sequence<BoxRows::kDirect>());

using Down = void (*)(const float *const (*)[BoxRows::kRows], std::size_t, float *, std::size_t);
template <std::size_t... N>
constexpr std::array<std::array<Down, sizeof...(N)>, 2> DownByRows(std::index_sequence<N...>) {
  return {{{AverageDown<N + 1>...}, {AverageDown8<N + 1>...}}};
}
constexpr auto kDown = DownByRows(std::make_index_sequence<BoxRows::kRows>());

// Two rows' averages down N rows of sums each, the second's a row lower:
// each row loaded once for both, each sum in the order of AverageDown's.
template <int N>
__attribute__((target("avx2"))) void AverageDownPair8(
    const float *const (*rows)[BoxRows::kRows + 1], std::size_t n, float *first, float *second,
    std::size_t stride) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (std::size_t x = 0; x < n; x += 8) {
    __m256 inverse[2];
    for (const int c : {3, 0, 1, 2}) {
      __m256 v[N + 1];
      for (int k = 0; k <= N; ++k) v[k] = _mm256_loadu_ps(rows[c][k] + x);
      __m256 sum[2] = {v[0], v[1]};
      for (int k = 1; k < N; ++k) {
        sum[0] = _mm256_add_ps(sum[0], v[k]);
        sum[1] = _mm256_add_ps(sum[1], v[k + 1]);
      }
      if (c == 3) {
        for (int i = 0; i < 2; ++i) inverse[i] = _mm256_div_ps(one, sum[i]);
        continue;
      }
      _mm256_storeu_ps(first + c * stride + x, _mm256_mul_ps(sum[0], inverse[0]));
      _mm256_storeu_ps(second + c * stride + x, _mm256_mul_ps(sum[1], inverse[1]));
    }
  }
}

// By radius: 2r + 1 rows each.
using DownPairOf = void (*)(const float *const (*)[BoxRows::kRows + 1], std::size_t, float *,
                            float *, std::size_t);
template <std::size_t... R>
constexpr std::array<DownPairOf, sizeof...(R)> DownPairByRadius(std::index_sequence<R...>) {
  return {AverageDownPair8<2 * R + 3>...};
}
constexpr auto kDownPair = DownPairByRadius(std::make_index_sequence<BoxRows::kDirect>());

// Eight halves at once where none is infinite or a NaN.
__attribute__((target("avx2,f16c"))) std::size_t HalvesToFloats8(const uint16_t *in, std::size_t n,
                                                                 float *rgb, const float *table) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    const __m128i mag = _mm_and_si128(h, _mm_set1_epi16(0x7fff));
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(mag, _mm_set1_epi16(0x7bff)))) {
      for (std::size_t j = i; j < i + 8; ++j) rgb[j] = table[in[j]];
      continue;
    }
    _mm256_storeu_ps(rgb + i, _mm256_cvtph_ps(h));
  }
  return i;
}

}  // namespace

bool HasEightLanes() {
  // The half conversion's bit (leaf 1, ecx bit 29) beside AVX2: not every
  // compiler's builtin names it. Initialised here too, for a caller that
  // runs before the module's constructors have.
  static const bool has = [] {
    __builtin_cpu_init();
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d) && (c >> 29 & 1u);
  }();
  return has;
}

MedianRows::MedianRows(const Medians &medians, Lanes lanes)
    : medians_(&medians),
      width_(medians.width),
      height_(medians.height),
      eight_(lanes == Lanes::kEight && HasEightLanes()),
      table_(65536) {
  for (std::size_t i = 0; i < table_.size(); ++i) table_[i] = HalfToFloat(static_cast<uint16_t>(i));
}

namespace {

// Whether every row of frame 0 is where it is as 8 bits, and as 16.
std::pair<bool, bool> DepthsInPlace(const FrameRows &frames) {
  bool bytes = true, shorts = true;
  for (int y = 0; y < frames.Height(); ++y) {
    bytes = bytes && frames.Argb8Row(0, y) != nullptr;
    shorts = shorts && frames.Argb16Row(0, y) != nullptr;
  }
  return {bytes, shorts};
}

}  // namespace

bool MedianRows::ReadsInPlace(const FrameRows &frames) {
  if (frames.Count() < 1) return false;
  const auto [bytes, shorts] = DepthsInPlace(frames);
  return bytes || shorts;
}

MedianRows::MedianRows(const FrameRows &frame, const uint8_t *keyed)
    : frame_(&frame), keyed_(keyed), width_(frame.Width()), height_(frame.Height()) {
  // What the screen test keys each integer value as, back in float: the
  // value's float (as the test reads it) to its half and back.
  const auto kept = [](float v) { return HalfToFloat(KeyHalf(ScreenKey(v))); };
  // One depth for every row, that of the table: a row may be given as both.
  bytes_ = DepthsInPlace(frame).first;
  if (bytes_) {
    table_.resize(256);
    for (int v = 0; v < 256; ++v) table_[static_cast<std::size_t>(v)] = kept(ArgbByteToFloat(v));
  } else {
    table_.resize(32769);
    for (int v = 0; v <= 32768; ++v)
      table_[static_cast<std::size_t>(v)] = kept(HostSixteenToFloat(static_cast<uint16_t>(v)));
  }
}

void MedianRows::Row(int y, float *rgb) const {
  if (frame_) {
    FrameRow(y, rgb, nullptr);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(width_) * 3;
  const uint16_t *in = medians_->rgb.data() + static_cast<std::size_t>(y) * n;
  std::size_t i = eight_ ? HalvesToFloats8(in, n, rgb, table_.data()) : 0;
  // Eight at once where none is infinite or a NaN.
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

namespace {

// Four interleaved pixels as their planes, and back.
inline void Split4(const float *rgb, __m128 &r, __m128 &g, __m128 &b) {
  const __m128 v0 = _mm_loadu_ps(rgb), v1 = _mm_loadu_ps(rgb + 4), v2 = _mm_loadu_ps(rgb + 8);
  r = _mm_shuffle_ps(v0, _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 3, 0));
  g = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 1, 1)),
                     _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
  b = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 1, 2, 2)), v2, _MM_SHUFFLE(3, 0, 2, 0));
}

inline void Join4(__m128 r, __m128 g, __m128 b, float *rgb) {
  const __m128 lo = _mm_unpacklo_ps(r, g), hi = _mm_unpackhi_ps(r, g);
  _mm_storeu_ps(rgb, _mm_shuffle_ps(lo, _mm_shuffle_ps(b, lo, _MM_SHUFFLE(0, 2, 0, 0)),
                                    _MM_SHUFFLE(2, 0, 1, 0)));
  _mm_storeu_ps(rgb + 4, _mm_shuffle_ps(_mm_shuffle_ps(lo, b, _MM_SHUFFLE(1, 1, 3, 3)), hi,
                                        _MM_SHUFFLE(1, 0, 2, 0)));
  _mm_storeu_ps(rgb + 8, _mm_shuffle_ps(_mm_shuffle_ps(b, hi, _MM_SHUFFLE(2, 2, 2, 2)),
                                        _mm_shuffle_ps(hi, b, _MM_SHUFFLE(3, 3, 3, 3)),
                                        _MM_SHUFFLE(2, 0, 2, 0)));
}

// The same eight pixels at once, four in each half of the vectors: the
// same moves, so the same bits.
__attribute__((target("avx2"))) inline __m256 Load2(const float *lo, const float *hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

__attribute__((target("avx2"))) inline void Store2(__m256 v, float *lo, float *hi) {
  _mm_storeu_ps(lo, _mm256_castps256_ps128(v));
  _mm_storeu_ps(hi, _mm256_extractf128_ps(v, 1));
}

__attribute__((target("avx2"))) inline void Split8(const float *rgb, __m256 &r, __m256 &g,
                                                   __m256 &b) {
  const __m256 v0 = Load2(rgb, rgb + 12), v1 = Load2(rgb + 4, rgb + 16),
               v2 = Load2(rgb + 8, rgb + 20);
  r = _mm256_shuffle_ps(v0, _mm256_shuffle_ps(v1, v2, _MM_SHUFFLE(1, 1, 2, 2)),
                        _MM_SHUFFLE(2, 0, 3, 0));
  g = _mm256_shuffle_ps(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 1, 1)),
                        _mm256_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 2, 3, 3)),
                        _MM_SHUFFLE(2, 0, 2, 0));
  b = _mm256_shuffle_ps(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 1, 2, 2)), v2,
                        _MM_SHUFFLE(3, 0, 2, 0));
}

__attribute__((target("avx2"))) inline void Join8(__m256 r, __m256 g, __m256 b, float *rgb) {
  const __m256 lo = _mm256_unpacklo_ps(r, g), hi = _mm256_unpackhi_ps(r, g);
  Store2(_mm256_shuffle_ps(lo, _mm256_shuffle_ps(b, lo, _MM_SHUFFLE(0, 2, 0, 0)),
                           _MM_SHUFFLE(2, 0, 1, 0)),
         rgb, rgb + 12);
  Store2(_mm256_shuffle_ps(_mm256_shuffle_ps(lo, b, _MM_SHUFFLE(1, 1, 3, 3)), hi,
                           _MM_SHUFFLE(1, 0, 2, 0)),
         rgb + 4, rgb + 16);
  Store2(
      _mm256_shuffle_ps(_mm256_shuffle_ps(b, hi, _MM_SHUFFLE(2, 2, 2, 2)),
                        _mm256_shuffle_ps(hi, b, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0)),
      rgb + 8, rgb + 20);
}

__attribute__((target("avx2"))) inline __m256 MaskOf8(const uint8_t *m) {
  const __m256i w = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(m)));
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(w, _mm256_setzero_si256()));
}

// Eight pixels weighed as Feed weighs four.
__attribute__((target("avx2"))) inline void Weigh8(const uint8_t *weights, const __m256 *v,
                                                   float *const *weighed, std::size_t x) {
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 take = MaskOf8(weights + x);
  for (int c = 0; c < 3; ++c)
    take = _mm256_and_ps(take, _mm256_cmp_ps(_mm256_and_ps(v[c], magnitude), inf, _CMP_LT_OS));
  for (int c = 0; c < 3; ++c) _mm256_storeu_ps(weighed[c] + x, _mm256_and_ps(take, v[c]));
  _mm256_storeu_ps(weighed[3] + x, _mm256_and_ps(take, _mm256_set1_ps(1.0f)));
}

// A row of interleaved RGB into its planes, weighed where `weights` is
// given; or planes already split, weighed.
__attribute__((target("avx2"))) void SplitWeigh8(const float *rgb, std::size_t n, float *const *own,
                                                 const uint8_t *weights, float *const *weighed) {
  for (std::size_t x = 0; x < n; x += 8, rgb += 24) {
    __m256 v[3];
    Split8(rgb, v[0], v[1], v[2]);
    for (int c = 0; c < 3; ++c) _mm256_storeu_ps(own[c] + x, v[c]);
    if (weights) Weigh8(weights, v, weighed, x);
  }
}

__attribute__((target("avx2"))) void WeighPlanes8(const float *const *own, std::size_t n,
                                                  const uint8_t *weights, float *const *weighed) {
  for (std::size_t x = 0; x < n; x += 8) {
    const __m256 v[3] = {_mm256_loadu_ps(own[0] + x), _mm256_loadu_ps(own[1] + x),
                         _mm256_loadu_ps(own[2] + x)};
    Weigh8(weights, v, weighed, x);
  }
}

// Averages where the weight is 1, own values elsewhere, interleaved into a
// row of w pixels and no further.
__attribute__((target("avx2"))) void SelectJoin8(const float *const *average,
                                                 const float *const *own, const uint8_t *weight,
                                                 std::size_t w, float *out) {
  for (std::size_t x = 0; x < w; x += 8) {
    const __m256 m = MaskOf8(weight + x);
    __m256 v[3];
    for (int c = 0; c < 3; ++c)
      v[c] = _mm256_blendv_ps(_mm256_loadu_ps(own[c] + x), _mm256_loadu_ps(average[c] + x), m);
    if (x + 8 <= w) {
      Join8(v[0], v[1], v[2], out + x * 3);
      continue;
    }
    float last[24];
    Join8(v[0], v[1], v[2], last);
    std::copy(last, last + (w - x) * 3, out + x * 3);
  }
}

// Rows of sums across into the running column sums, or out of them.
template <bool kAdd>
__attribute__((target("avx2"))) void Column8(const float *row, std::size_t n, double *sum) {
  for (std::size_t x = 0; x < n; x += 4) {
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(row + x)), s = _mm256_loadu_pd(sum + x);
    _mm256_storeu_pd(sum + x, kAdd ? _mm256_add_pd(s, v) : _mm256_sub_pd(s, v));
  }
}

// The averages from the column sums (red, green, blue, the count).
__attribute__((target("avx2"))) inline __m256 FloatsOf8(const double *p) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(_mm256_loadu_pd(p))),
                              _mm256_cvtpd_ps(_mm256_loadu_pd(p + 4)), 1);
}

__attribute__((target("avx2"))) void AverageColumns8(const double *column, std::size_t n,
                                                     float *average) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (std::size_t x = 0; x < n; x += 8) {
    const __m256 inverse = _mm256_div_ps(one, FloatsOf8(column + 3 * n + x));
    for (std::size_t c = 0; c < 3; ++c)
      _mm256_storeu_ps(average + c * n + x, _mm256_mul_ps(FloatsOf8(column + c * n + x), inverse));
  }
}

// One step of the running column sums, all in one pass: the row leaving
// out, the row coming in, then the averages, each as the passes of its own.
__attribute__((target("avx2"))) void StepColumns8(double *column, std::size_t n,
                                                  const float *const *gone,
                                                  const float *const *fresh, float *average) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (std::size_t x = 0; x < n; x += 8) {
    __m256 inverse = one;
    for (const std::size_t c : {3, 0, 1, 2}) {
      double *s = column + c * n + x;
      __m256d lo = _mm256_loadu_pd(s), hi = _mm256_loadu_pd(s + 4);
      if (gone) {
        lo = _mm256_sub_pd(lo, _mm256_cvtps_pd(_mm_loadu_ps(gone[c] + x)));
        hi = _mm256_sub_pd(hi, _mm256_cvtps_pd(_mm_loadu_ps(gone[c] + x + 4)));
      }
      if (fresh) {
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm_loadu_ps(fresh[c] + x)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm_loadu_ps(fresh[c] + x + 4)));
      }
      _mm256_storeu_pd(s, lo);
      _mm256_storeu_pd(s + 4, hi);
      const __m256 sum =
          _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
      if (c == 3) {
        inverse = _mm256_div_ps(one, sum);
      } else {
        _mm256_storeu_ps(average + c * n + x, _mm256_mul_ps(sum, inverse));
      }
    }
  }
}

// The sums of four values' prefixes, in place.
__attribute__((target("avx2"))) inline __m256d Scan4(__m256d v) {
  const __m256d shifted = _mm256_permute4x64_pd(v, _MM_SHUFFLE(2, 1, 0, 0));
  v = _mm256_add_pd(v, _mm256_blend_pd(shifted, _mm256_setzero_pd(), 1));
  return _mm256_add_pd(v, _mm256_permute2f128_pd(v, v, 0x08));
}

// The wide box's sums across, from prefix sums: where every value of the
// row is a whole multiple of 2^-24 (as every half is) and its largest
// magnitude times its width is within 2^28, every sum of its values, in
// any order, is exact in double, so that these are the running sums' bits.
// False, and nothing to trust, where the row is not so.
__attribute__((target("avx2"))) bool ExactAcross8(const float *const *p, std::size_t stride, int r,
                                                  std::size_t w, float *const *out, double *prefix,
                                                  std::size_t prefix_stride) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 unit = _mm256_set1_ps(16777216.0f);  // 2^24
  __m256 largest = _mm256_setzero_ps(), whole = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  // The counts are 0 or 1.
  for (int c = 0; c < 3; ++c) {
    const float *v = p[c] + r;
    for (std::size_t x = 0; x < stride; x += 8) {
      const __m256 a = _mm256_loadu_ps(v + x), t = _mm256_mul_ps(a, unit);
      largest = _mm256_max_ps(largest, _mm256_and_ps(a, magnitude));
      // A NaN is never whole.
      whole = _mm256_and_ps(
          whole,
          _mm256_cmp_ps(_mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), t, _CMP_EQ_OQ));
    }
  }
  if (_mm256_movemask_ps(whole) != 0xff) return false;
  float most[8];
  _mm256_storeu_ps(most, largest);
  float top = 0.0f;
  for (const float m : most) top = std::max(top, m);
  if (!(static_cast<double>(top) * static_cast<double>(stride) <= 268435456.0)) return false;

  // q[j]: the sum of the padded row's first j values; zero up to the first
  // pixel, the whole row's sum past the last. Eight values a step, in two
  // halves scanned in place, then carried.
  const std::size_t span = stride + 2 * static_cast<std::size_t>(r);
  const __m256d zero = _mm256_setzero_pd();
  for (int c = 0; c < 4; ++c) {
    double *const q = prefix + c * prefix_stride;
    const float *const v = p[c] + r;
    std::fill(q, q + r + 1, 0.0);
    __m256d carry = zero;
    for (std::size_t x = 0; x < stride; x += 8) {
      const __m256d a = Scan4(_mm256_cvtps_pd(_mm_loadu_ps(v + x))),
                    b = Scan4(_mm256_cvtps_pd(_mm_loadu_ps(v + x + 4)));
      const __m256d middle =
          _mm256_add_pd(carry, _mm256_permute4x64_pd(a, _MM_SHUFFLE(3, 3, 3, 3)));
      _mm256_storeu_pd(q + r + 1 + x, _mm256_add_pd(a, carry));
      _mm256_storeu_pd(q + r + 5 + x, _mm256_add_pd(b, middle));
      carry = _mm256_add_pd(middle, _mm256_permute4x64_pd(b, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    std::fill(q + r + 1 + stride, q + span + 1, q[r + stride]);
  }
  // The window of pixel x: q[x + 2r + 1] - q[x].
  const std::size_t taps = 2 * static_cast<std::size_t>(r) + 1;
  for (int c = 0; c < 4; ++c) {
    const double *const q = prefix + c * prefix_stride;
    float *const o = out[c];
    for (std::size_t x = 0; x < stride; x += 8) {
      const __m256d lo = _mm256_sub_pd(_mm256_loadu_pd(q + x + taps), _mm256_loadu_pd(q + x)),
                    hi = _mm256_sub_pd(_mm256_loadu_pd(q + x + 4 + taps),
                                       _mm256_loadu_pd(q + x + 4));
      _mm256_storeu_ps(o + x, _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)),
                                                   _mm256_cvtpd_ps(hi), 1));
    }
    std::fill(o + w, o + stride, 0.0f);
  }
  return true;
}

}  // namespace

void SplitRgb(const float *rgb, std::size_t n, float *r, float *g, float *b) {
  for (std::size_t x = 0; x < n; x += 4, rgb += 12) {
    __m128 vr, vg, vb;
    Split4(rgb, vr, vg, vb);
    _mm_storeu_ps(r + x, vr);
    _mm_storeu_ps(g + x, vg);
    _mm_storeu_ps(b + x, vb);
  }
}

void JoinRgb(const float *r, const float *g, const float *b, std::size_t n, float *rgb) {
  for (std::size_t x = 0; x < n; x += 4, rgb += 12)
    Join4(_mm_loadu_ps(r + x), _mm_loadu_ps(g + x), _mm_loadu_ps(b + x), rgb);
}

namespace {

// Four pixels of an integer frame (from pixel x) as their keys' halves in
// float, a vector a channel, 0 where not `keyed`.
inline void FourOfFrame(const uint8_t *argb8, const uint16_t *argb16, const uint8_t *keyed,
                        std::size_t x, __m128 *c) {
  if (argb8) {
    // v × (1 / 255) is 0 or a normal half's: its half is the float's
    // mantissa rounded to ten bits, to nearest even, in place.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(argb8 + x * 4));
    for (int k = 0; k < 3; ++k) {
      const __m128i bits = _mm_castps_si128(_mm_mul_ps(
          _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8 * (k + 1)), _mm_set1_epi32(0xff))),
          _mm_set1_ps(1.0f / 255.0f)));
      const __m128i odd = _mm_and_si128(_mm_srli_epi32(bits, 13), _mm_set1_epi32(1));
      c[k] = _mm_castsi128_ps(_mm_andnot_si128(
          _mm_set1_epi32(0x1fff), _mm_add_epi32(_mm_add_epi32(bits, _mm_set1_epi32(0xfff)), odd)));
    }
  } else {
    const __m128i zero = _mm_setzero_si128();
    const __m128i two0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(argb16 + x * 4));
    const __m128i two1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(argb16 + x * 4 + 8));
    __m128 a = HostSixteenToFloat(_mm_unpacklo_epi16(two0, zero));
    __m128 r = HostSixteenToFloat(_mm_unpackhi_epi16(two0, zero));
    __m128 g = HostSixteenToFloat(_mm_unpacklo_epi16(two1, zero));
    __m128 b = HostSixteenToFloat(_mm_unpackhi_epi16(two1, zero));
    _MM_TRANSPOSE4_PS(a, r, g, b);
    const __m128 v[3] = {r, g, b};
    for (int k = 0; k < 3; ++k)
      c[k] = HalfToFloat4(HalfMagnitude4(_mm_castps_si128(v[k])));  // from 0 to 1
  }
  const __m128 m = MaskOf4(keyed + x);
  for (int k = 0; k < 3; ++k) c[k] = _mm_and_ps(m, c[k]);
}

// The box's rows (and the row leaving a wide one's running sums, or the
// second of a pair), and a box behind's as far back as it reads (the row
// leaving its running sums too); no more rows than the frame's.
int RowsHeld(int r, int behind, bool pairs, int h) {
  const int rows = behind > 0 ? r + 2 * std::min(behind, r) + 2 : 2 * r + 1;
  const int box = r > BoxRows::kDirect || pairs ? 2 * r + 2 : 2 * r + 1;
  return std::max(1, std::min(std::max(rows, box), h));
}

}  // namespace

void MedianRows::FrameRow(int y, float *rgb, float *const *planes) const {
  const std::size_t w = static_cast<std::size_t>(width_);
  const uint8_t *keyed = keyed_ + static_cast<std::size_t>(y) * w;
  const float *table = table_.data();
  const uint8_t *argb8 = bytes_ ? frame_->Argb8Row(0, y) : nullptr;
  const uint16_t *argb16 = bytes_ ? nullptr : frame_->Argb16Row(0, y);
  std::size_t x = 0;
  for (; x + 4 <= w; x += 4) {
    __m128 c[3];
    FourOfFrame(argb8, argb16, keyed, x, c);
    if (rgb) {
      Join4(c[0], c[1], c[2], rgb + x * 3);
    } else {
      for (int k = 0; k < 3; ++k) _mm_storeu_ps(planes[k] + x, c[k]);
    }
  }
  for (; x < w; ++x) {
    const float k = keyed[x] ? 1.0f : 0.0f;  // the table holds no infinity or NaN
    for (int c = 0; c < 3; ++c) {
      const float v =
          k *
          table[argb8 ? argb8[x * 4 + 1 + c] : std::min<uint16_t>(argb16[x * 4 + 1 + c], 32768)];
      (rgb ? rgb[x * 3 + c] : planes[c][x]) = v;
    }
  }
}

void MedianRows::Planes(int y, float *const *planes) const {
  if (frame_) {
    FrameRow(y, nullptr, planes);
    return;
  }
  std::vector<float> rgb(static_cast<std::size_t>(width_) * 3);
  Row(y, rgb.data());
  for (int x = 0; x < width_; ++x)
    for (int c = 0; c < 3; ++c) planes[c][x] = rgb[static_cast<std::size_t>(x) * 3 + c];
}

BoxRows::BoxRows(const MedianRows &values, const uint8_t *weight, int r, Lanes lanes, int behind,
                 bool pairs)
    : values_(values),
      weight_(weight),
      r_(std::clamp(r, 0, std::max(values.width(), values.height()))),
      w_(values.width()),
      h_(values.height()),
      cap_(RowsHeld(r_, behind, pairs, h_)),
      lanes_(lanes == Lanes::kEight && HasEightLanes() ? 1 : 0),
      stride_((static_cast<std::size_t>(w_) + 7) & ~std::size_t{7}),
      rgb_(stride_ * 3, 0.0f),
      padded_((stride_ + 2 * r_) * 4, 0.0f),
      own_(static_cast<std::size_t>(cap_) * 3 * stride_, 0.0f),
      out_(stride_ * 3, 0.0f),
      weight_row_(stride_, 0) {
  // A box behind of the same radius, summed window by window, takes the
  // averages of the rows it sums as this one did.
  keeps_ = r_ > 0 && r_ <= kDirect && behind >= r_;
  pairs_ = pairs && lanes_ && r_ > 0 && r_ <= kDirect && h_ > 1;
  averages_ = (keeps_ ? r_ + 1 : 1) + (pairs_ ? 1 : 0);
  average_.assign(static_cast<std::size_t>(averages_) * 3 * stride_, 0.0f);
  average_row_ = average_.data();
  if (r_ == 0) return;
  across_.assign(static_cast<std::size_t>(cap_) * 4 * stride_, 0.0f);
  weights_.assign(static_cast<std::size_t>(cap_) * stride_, 0);
  if (r_ > kDirect) column_.assign(stride_ * 4, 0.0);
  if (r_ > kDirect && lanes_) prefix_.assign((stride_ + 2 * r_ + 1) * 4, 0.0);
}

BoxRows::BoxRows(const BoxRows &ahead, int r)
    : BoxRows(ahead.values_, ahead.weight_, std::min(r, ahead.r_),
              ahead.lanes_ ? Lanes::kEight : Lanes::kFour) {
  ahead_ = &ahead;
  own_ = {};
  rgb_ = {};
  // Up to r rows behind, it reads rows down to 2r + 1 below the last
  // `ahead` has fed, r past its own.
  in_place_ = r_ > 0 && r_ == ahead.r_ && ahead.cap_ >= std::min(h_, 3 * r_ + 2);
  if (in_place_) {
    borrowed_.assign(static_cast<std::size_t>(cap_), 0);
    changed_.assign(static_cast<std::size_t>(cap_), {0, 0});
  }
}

const float *BoxRows::Own(int c) const { return OwnRow(y_, c); }

void BoxRows::Next() {
  const int y = ++y_;
  if (r_ == 0) {
    fed_ = y;
    Feed();
    for (int c = 0; c < 3; ++c) std::copy(Own(c), Own(c) + stride_, average_.data() + c * stride_);
    return;
  }
  if (pairs_ && y == ready_) {
    average_row_ = AverageRow(y);
    return;
  }
  const int a = std::max(0, y - r_), b = std::min(h_, y + r_ + 1);
  if (pairs_ && y + 1 < h_) {
    while (fed_ < std::min(h_, b + 1)) Feed();
    DownPair(y);
    ready_ = y + 1;
    return;
  }
  if (lanes_ && !column_.empty() && a - low_ <= 1 && b - fed_ <= 1) {
    // A row out and a row in, in places of their own (the ring holds a row
    // more than the box): the column sums and averages in one pass.
    const float *gone[4], *fresh[4];
    const bool out = low_ < a, in = fed_ < b;
    if (in) Feed(false);
    for (int c = 0; c < 4; ++c) {
      if (out) gone[c] = AcrossRow(low_, c);
      if (in) fresh[c] = AcrossRow(fed_ - 1, c);
    }
    low_ = a;
    average_row_ = AverageRow(y);
    StepColumns8(column_.data(), stride_, out ? gone : nullptr, in ? fresh : nullptr,
                 AverageRow(y));
    return;
  }
  // The rows leaving the running sums go before their places are fed.
  for (; !column_.empty() && low_ < a; ++low_) {
    for (int c = 0; c < 4; ++c) {
      const float *gone = AcrossRow(low_, c);
      double *sum = column_.data() + c * stride_;
      if (lanes_) {
        Column8<false>(gone, stride_, sum);
        continue;
      }
      for (std::size_t x = 0; x < stride_; ++x) sum[x] -= gone[x];
    }
  }
  while (fed_ < b) Feed();
  Down(y);
}

void BoxRows::Feed(bool column) {
  const int k = fed_++;
  const std::size_t span = stride_ + 2 * r_;
  float *weighed[4] = {&padded_[r_], &padded_[span + r_], &padded_[2 * span + r_],
                       &padded_[3 * span + r_]};
  uint8_t *weights =
      r_ > 0 ? weights_.data() + static_cast<std::size_t>(k % cap_) * stride_ : nullptr;
  if (weights)
    std::memcpy(weights, weight_ + static_cast<std::size_t>(k) * w_, static_cast<std::size_t>(w_));
  // The weighted values and the count, zero beyond the row's ends; a value
  // of weight 0 or not finite is left out by selecting, never multiplying
  // (0 × inf is a NaN).
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const auto weigh = [&](std::size_t x, const __m128 *v) {
    __m128 take = MaskOf4(weights + x);
    for (int c = 0; c < 3; ++c)
      take = _mm_and_ps(take, _mm_cmplt_ps(_mm_and_ps(v[c], magnitude), inf));
    for (int c = 0; c < 3; ++c) _mm_storeu_ps(weighed[c] + x, _mm_and_ps(take, v[c]));
    _mm_storeu_ps(weighed[3] + x, _mm_and_ps(take, _mm_set1_ps(1.0f)));
  };
  if (ahead_) {
    if (r_ == 0) return;
    const bool same = r_ == ahead_->r_ && std::memcmp(weights, ahead_->Weights(k), stride_) == 0;
    if (in_place_) {
      const std::size_t at = static_cast<std::size_t>(k % cap_);
      borrowed_[at] = same;
      // Where the weights differ: the sums across differ r further at most.
      int lo = 0, hi = 0;
      if (!same) {
        const uint8_t *theirs = ahead_->Weights(k);
        for (lo = 0; lo < w_ && weights[lo] == theirs[lo];) ++lo;
        for (hi = w_; hi > lo && weights[hi - 1] == theirs[hi - 1];) --hi;
      }
      changed_[at] = {lo - r_, hi + r_};
    }
    if (same && in_place_) {
      // The sums across as the box ahead made them, where it holds them.
    } else if (same) {
      for (int c = 0; c < 4; ++c) {
        const float *from =
            ahead_->across_.data() + (static_cast<std::size_t>(k % ahead_->cap_) * 4 + c) * stride_;
        std::copy(from, from + stride_, Plane(across_, k, c, 4));
      }
    } else if (lanes_) {
      const float *own[3] = {OwnRow(k, 0), OwnRow(k, 1), OwnRow(k, 2)};
      WeighPlanes8(own, stride_, weights, weighed);
      Across(k);
    } else {
      const float *own[3] = {OwnRow(k, 0), OwnRow(k, 1), OwnRow(k, 2)};
      for (std::size_t x = 0; x < stride_; x += 4) {
        const __m128 v[3] = {_mm_loadu_ps(own[0] + x), _mm_loadu_ps(own[1] + x),
                             _mm_loadu_ps(own[2] + x)};
        weigh(x, v);
      }
      Across(k);
    }
  } else {
    float *own[3] = {Plane(own_, k, 0, 3), Plane(own_, k, 1, 3), Plane(own_, k, 2, 3)};
    if (values_.InPlace()) {
      // Straight into the planes: nothing to split.
      values_.Planes(k, own);
      const float *planes[3] = {own[0], own[1], own[2]};
      if (weights && lanes_) WeighPlanes8(planes, stride_, weights, weighed);
      for (std::size_t x = 0; weights && !lanes_ && x < stride_; x += 4) {
        const __m128 v[3] = {_mm_loadu_ps(own[0] + x), _mm_loadu_ps(own[1] + x),
                             _mm_loadu_ps(own[2] + x)};
        weigh(x, v);
      }
    } else {
      values_.Row(k, rgb_.data());
      const float *rgb = rgb_.data();
      if (lanes_) SplitWeigh8(rgb, stride_, own, weights, weighed);
      for (std::size_t x = 0; !lanes_ && x < stride_; x += 4, rgb += 12) {
        __m128 v[3];
        Split4(rgb, v[0], v[1], v[2]);
        for (int c = 0; c < 3; ++c) _mm_storeu_ps(own[c] + x, v[c]);
        if (weights) weigh(x, v);
      }
    }
    if (r_ == 0) return;
    Across(k);
  }
  if (column_.empty() || !column) return;
  for (int c = 0; c < 4; ++c) {
    const float *row = AcrossRow(k, c);
    double *sum = column_.data() + c * stride_;
    if (lanes_) {
      Column8<true>(row, stride_, sum);
      continue;
    }
    for (std::size_t x = 0; x < stride_; ++x) sum[x] += row[x];
  }
}

void BoxRows::Across(int k) {
  const std::size_t span = stride_ + 2 * r_;
  if (r_ <= kDirect) {
    for (int c = 0; c < 4; ++c)
      kAcross[lanes_][r_ - 1](&padded_[c * span], stride_, Plane(across_, k, c, 4));
    return;
  }
  // Wide: the window's sum from running sums in double, rounded once; the
  // four planes side by side, so that their sums overlap.
  const float *p[4];
  float *out[4];
  for (int c = 0; c < 4; ++c) {
    p[c] = &padded_[c * span];
    out[c] = Plane(across_, k, c, 4);
  }
  if (lanes_ && ExactAcross8(p, stride_, r_, static_cast<std::size_t>(w_), out, prefix_.data(),
                             prefix_.size() / 4))
    return;
  double run[4] = {};
  for (int c = 0; c < 4; ++c)
    for (int x = 0; x < r_; ++x) run[c] += p[c][r_ + x];
  for (int x = 0; x < w_; ++x) {
    for (int c = 0; c < 4; ++c) {
      if (x + r_ < w_) run[c] += p[c][2 * r_ + x];
      out[c][x] = static_cast<float>(run[c]);
      if (x - r_ >= 0) run[c] -= p[c][x];
    }
  }
  for (int c = 0; c < 4; ++c) std::fill(out[c] + w_, out[c] + stride_, 0.0f);
}

void BoxRows::Down(int y) {
  const int a = std::max(0, y - r_), b = std::min(h_, y + r_ + 1);
  float *average = AverageRow(y);
  if (in_place_ && ahead_->keeps_) {
    // Every row summed as the box ahead summed it: its averages; or theirs
    // beside the columns where a row's sums differ.
    const float *theirs =
        ahead_->average_.data() + static_cast<std::size_t>(y % ahead_->averages_) * 3 * stride_;
    int lo = w_, hi = 0;
    for (int k = a; k < b; ++k) {
      const std::size_t at = static_cast<std::size_t>(k % cap_);
      if (borrowed_[at]) continue;
      lo = std::min(lo, changed_[at].first);
      hi = std::max(hi, changed_[at].second);
    }
    if (lo >= hi) {
      average_row_ = theirs;
      return;
    }
    const std::size_t from = static_cast<std::size_t>(std::max(lo, 0)) & ~std::size_t{7};
    const std::size_t to =
        std::min(stride_, (static_cast<std::size_t>(std::max(hi, 0)) + 7) & ~std::size_t{7});
    for (int c = 0; c < 3; ++c) {
      const std::size_t plane = static_cast<std::size_t>(c) * stride_;
      std::copy(theirs + plane, theirs + plane + from, average + plane);
      std::copy(theirs + plane + to, theirs + plane + stride_, average + plane + to);
    }
    const float *rows[4][kRows];
    const int n = b - a;
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 4; ++c) rows[c][k] = AcrossRow(a + k, c) + from;
    kDown[lanes_][n - 1](rows, to - from, average + from, stride_);
    average_row_ = average;
    return;
  }
  average_row_ = average;
  const __m128 one = _mm_set1_ps(1.0f);
  if (!column_.empty() && lanes_) {
    AverageColumns8(column_.data(), stride_, average);
    return;
  }
  if (!column_.empty()) {
    for (std::size_t x = 0; x < stride_; x += 4) {
      const double *n = column_.data() + 3 * stride_ + x;
      const __m128 count =
          _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(n)), _mm_cvtpd_ps(_mm_loadu_pd(n + 2)));
      const __m128 inverse = _mm_div_ps(one, count);
      for (int c = 0; c < 3; ++c) {
        const double *s = column_.data() + c * stride_ + x;
        const __m128 sum =
            _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(s)), _mm_cvtpd_ps(_mm_loadu_pd(s + 2)));
        _mm_storeu_ps(average + c * stride_ + x, _mm_mul_ps(sum, inverse));
      }
    }
    return;
  }
  const float *rows[4][kRows];
  const int n = b - a;
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 4; ++c) rows[c][k] = AcrossRow(a + k, c);
  kDown[lanes_][n - 1](rows, stride_, average, stride_);
}

void BoxRows::DownPair(int y) {
  if (y - r_ < 0 || y + r_ + 2 > h_) {
    // A window cut by the frame's edge: each row on its own.
    Down(y + 1);
    Down(y);
    return;
  }
  const float *rows[4][kRows + 1];
  for (int k = 0; k < 2 * r_ + 2; ++k)
    for (int c = 0; c < 4; ++c) rows[c][k] = AcrossRow(y - r_ + k, c);
  float *first = AverageRow(y);
  kDownPair[r_ - 1](rows, stride_, first, AverageRow(y + 1), stride_);
  average_row_ = first;
}

const float *BoxRows::Rgb() {
  Rgb(out_.data());
  return out_.data();
}

void BoxRows::Rgb(float *out) {
  std::memcpy(weight_row_.data(), weight_ + static_cast<std::size_t>(y_) * w_,
              static_cast<std::size_t>(w_));
  const float *avg[3] = {Average(0), Average(1), Average(2)};
  const float *own[3] = {Own(0), Own(1), Own(2)};
  const std::size_t w = static_cast<std::size_t>(w_);
  if (lanes_) {
    SelectJoin8(avg, own, weight_row_.data(), w, out);
    return;
  }
  for (std::size_t x = 0; x < w; x += 4) {
    const __m128 m = MaskOf4(weight_row_.data() + x);
    __m128 v[3];
    for (int c = 0; c < 3; ++c)
      v[c] = Select(m, _mm_loadu_ps(avg[c] + x), _mm_loadu_ps(own[c] + x));
    if (x + 4 <= w) {
      Join4(v[0], v[1], v[2], out + x * 3);
      continue;
    }
    // The row's last pixels, no further than its end.
    float last[12];
    Join4(v[0], v[1], v[2], last);
    std::copy(last, last + (w - x) * 3, out + x * 3);
  }
}

}  // namespace cleanplate
