#include "fill.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace cleanplate {

namespace {

// The lighting's broad shape: per channel a quadratic in x and y, fitted by
// least squares to the known pixels (every other one in each direction).
// Filled areas follow its fall-off; the pull-push fill carries only what
// it misses.
constexpr int kTerms = 6;
// Each term as powers of x and y: 1, x, y, x², xy, y².
constexpr int kPowerOfX[kTerms] = {0, 1, 0, 2, 1, 0};
constexpr int kPowerOfY[kTerms] = {0, 0, 1, 0, 1, 2};

// Solves a × x = b in place (Gaussian elimination with partial pivoting);
// false when a is singular.
bool Solve(double a[kTerms][kTerms], double *b) {
  for (int col = 0; col < kTerms; ++col) {
    int pivot = col;
    for (int r = col + 1; r < kTerms; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (std::fabs(a[pivot][col]) < 1e-12) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (int r = col + 1; r < kTerms; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int k = col; k < kTerms; ++k) a[r][k] -= f * a[col][k];
      b[r] -= f * b[col];
    }
  }
  for (int col = kTerms - 1; col >= 0; --col) {
    for (int k = col + 1; k < kTerms; ++k) b[col] -= a[col][k] * b[k];
    b[col] /= a[col][col];
  }
  return true;
}

// Floats from the start of a cache line: loads of eight split fewer lines.
template <typename T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  LineAligned() = default;
  template <typename U>
  LineAligned(const LineAligned<U> &) {}
  T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T *p, std::size_t) { ::operator delete(p, kLine); }
  template <typename U>
  bool operator==(const LineAligned<U> &) const {
    return true;
  }
  template <typename U>
  bool operator!=(const LineAligned<U> &) const {
    return false;
  }
};
using Floats = std::vector<float, LineAligned<float>>;

// The pyramid's levels below this one are never held whole.
constexpr int kStreamedLevels = 4;

// Floats after every buffer of rows, so that a pixel (three floats) may be
// moved as four.
constexpr std::size_t kSlack = 4;

// Rows of one level: the whole level, or a ring of the latest rows that
// grows when a row still needed would be overwritten.
struct Rows {
  int width = 0, cap = 0;
  int next = 0;    // rows written so far
  int oldest = 0;  // the rows below are no longer needed
  // Level 0's weights are the caller's mask, not held here.
  bool weighted = true;
  Floats rgb;
  std::vector<uint8_t> weight;  // 0 or 1

  void Reset(int w, int rows, bool with_weight = true) {
    width = w;
    cap = std::max(1, rows);
    next = oldest = 0;
    weighted = with_weight;
    rgb.assign(static_cast<std::size_t>(cap) * w * 3 + kSlack, 0.0f);
    weight.assign(weighted ? static_cast<std::size_t>(cap) * w + kSlack : 0, 0);
  }
  float *Rgb(int y) { return rgb.data() + static_cast<std::size_t>(y % cap) * width * 3; }
  uint8_t *Weight(int y) { return weight.data() + static_cast<std::size_t>(y % cap) * width; }
  // Room for row `next`.
  void MakeRoom() {
    if (next - oldest < cap) return;
    Rows grown;
    grown.Reset(width, cap + 2, weighted);
    for (int y = oldest; y < next; ++y) {
      std::memcpy(grown.Rgb(y), Rgb(y), sizeof(float) * width * 3);
      if (weighted) std::memcpy(grown.Weight(y), Weight(y), width);
    }
    grown.next = next;
    grown.oldest = oldest;
    *this = std::move(grown);
  }
};

// Where a finer row's pixels read the coarser level: for each pixel the two
// columns (as offsets of floats) and the weight between them (bilinear,
// centres aligned). Inside the row the pattern is the same for every four
// pixels: the groups of four from `first` to `last` - 1 follow it.
struct Across {
  std::vector<int> x0, x1;
  std::vector<float> t;
  int first = 0, last = 0;
};

Across AcrossOf(int w, int coarse_w) {
  Across a;
  for (int x = 0; x < w; ++x) {
    const float cx = std::clamp((x + 0.5f) / 2.0f - 0.5f, 0.0f, float(coarse_w - 1));
    const int x0 = static_cast<int>(cx);
    a.x0.push_back(x0 * 3);
    a.x1.push_back(std::min(x0 + 1, coarse_w - 1) * 3);
    a.t.push_back(cx - float(x0));
  }
  // Group g (pixels 4g to 4g + 3) reads coarse pixels 2g - 1 to 2g + 2,
  // with weights 3/4 and 1/4 each way, where none is clamped.
  a.first = 1;
  a.last = std::max(a.first, std::min(w / 4, (coarse_w - 3) / 2 + 1));
  for (int x = 4 * a.first; x < 4 * a.last; ++x) {
    const int j = x / 2;
    const bool even = x % 2 == 0;
    const int x0 = even ? j - 1 : j;
    if (a.x0[x] != x0 * 3 || a.x1[x] != (x0 + 1) * 3 || a.t[x] != (even ? 0.75f : 0.25f)) {
      a.last = a.first;
      break;
    }
  }
  return a;
}

// The coarser rows a finer row y reads and the weight between them.
struct Down {
  int y0, y1;
  float t;
};

Down DownOf(int y, int coarse_h) {
  const float cy = std::clamp((y + 0.5f) / 2.0f - 0.5f, 0.0f, float(coarse_h - 1));
  const int y0 = static_cast<int>(cy);
  return {y0, std::min(y0 + 1, coarse_h - 1), cy - float(y0)};
}

// Rows hold RGB interleaved: four pixels are three vectors whose lanes are
// the channels 0 1 2 0, 1 2 0 1 and 2 0 1 2. A value per channel, spread so.
struct PerChannel {
  float c[3] = {0.0f, 0.0f, 0.0f};
  __m128 v[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  PerChannel() = default;
  explicit PerChannel(const float *of) {
    std::copy(of, of + 3, c);
    v[0] = _mm_setr_ps(of[0], of[1], of[2], of[0]);
    v[1] = _mm_setr_ps(of[1], of[2], of[0], of[1]);
    v[2] = _mm_setr_ps(of[2], of[0], of[1], of[2]);
  }
};

// A value per pixel of four, spread over their three vectors.
inline void Spread3(__m128 four, __m128 out[3]) {
  out[0] = _mm_shuffle_ps(four, four, _MM_SHUFFLE(1, 0, 0, 0));
  out[1] = _mm_shuffle_ps(four, four, _MM_SHUFFLE(2, 2, 1, 1));
  out[2] = _mm_shuffle_ps(four, four, _MM_SHUFFLE(3, 3, 3, 2));
}

// All ones at the pixels of four whose weight is not 0.
inline __m128 Known4(const uint8_t *k) {
  int32_t bytes;
  std::memcpy(&bytes, k, 4);
  __m128i none = _mm_cmpeq_epi8(_mm_cvtsi32_si128(bytes), _mm_setzero_si128());
  none = _mm_unpacklo_epi8(none, none);
  none = _mm_unpacklo_epi16(none, none);
  return _mm_castsi128_ps(_mm_xor_si128(none, _mm_set1_epi32(-1)));
}

// Four pixels (three floats each, in lanes 0 to 2) as their three vectors.
__attribute__((always_inline)) inline void Pack4(__m128 p0, __m128 p1, __m128 p2, __m128 p3,
                                                 __m128 out[3]) {
  const __m128 a = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(0, 0, 2, 2));
  out[0] = _mm_shuffle_ps(p0, a, _MM_SHUFFLE(2, 0, 1, 0));
  out[1] = _mm_shuffle_ps(p1, p2, _MM_SHUFFLE(1, 0, 2, 1));
  const __m128 b = _mm_shuffle_ps(p2, p3, _MM_SHUFFLE(0, 0, 2, 2));
  out[2] = _mm_shuffle_ps(b, p3, _MM_SHUFFLE(2, 1, 2, 0));
}

inline __m128 Select(__m128 mask, __m128 on, __m128 off) {
  return _mm_or_ps(_mm_and_ps(mask, on), _mm_andnot_ps(mask, off));
}

// The trend of one row: per value its terms in x alone (a) and its x (u),
// the same on every row; per channel its terms in y alone (k) and the
// factor of x in the term of xy (l), the same along it: a + k + l × u.
struct RowTrend {
  const float *a = nullptr, *u = nullptr;
  PerChannel k, l;
  float At(std::size_t i, int c) const { return (a[i] + k.c[c]) + l.c[c] * u[i]; }
  __m128 At4(std::size_t i, int p) const {
    return _mm_add_ps(_mm_add_ps(_mm_loadu_ps(a + i), k.v[p]),
                      _mm_mul_ps(l.v[p], _mm_loadu_ps(u + i)));
  }
};

// Far from any seen screen a fit may overshoot: the fill stays within the
// light that was seen. As std::clamp: a NaN stays NaN.
struct Range {
  PerChannel least, most;
  float Of(float v, int c) const { return std::clamp(v, least.c[c], most.c[c]); }
  __m128 Of4(__m128 v, int p) const { return _mm_min_ps(most.v[p], _mm_max_ps(least.v[p], v)); }
};

// Calls f(x, on) for every four pixels from `start` (a multiple of 4) to
// w - w % 4 (the rest is the caller's), `on` their known masks spread over
// their three vectors, null when all four are known, as most are. Returns
// where the fours end.
template <typename F>
inline int EachFour(const uint8_t *k, int w, F &&f, int start = 0) {
  int x = start, unknown = 0;
  for (; x + 4 <= w; x += 4) {
    // Which of the sixteen from the last multiple of 16 are not known,
    // sixteen at a time while they last.
    if (x % 16 == 0 || x == start) {
      const int base = x - x % 16;
      unknown = base + 16 > w ? 0xffff
                              : _mm_movemask_epi8(_mm_cmpeq_epi8(
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + base)),
                                    _mm_setzero_si128()));
    }
    __m128 on[3];
    const __m128 *mask = nullptr;
    if ((unknown >> (x % 16)) & 0xf) {
      const __m128 on4 = Known4(k + x);
      if (_mm_movemask_ps(on4) != 0xf) {
        Spread3(on4, on);
        mask = on;
      }
    }
    f(x, mask);
  }
  return x;
}

// Level 0's row from the values: without the trend, 0 where not known.
// And when `done` is not null, the filled row where known (with the trend
// back, as FilledRow puts it), the rest for FilledRow to fill.
template <bool kTrend, bool kDone = false>
void Level0Row(float *out, float *done, const float *rgb, const uint8_t *k, int w,
               const RowTrend *of, int start) {
  // Held here: a vector's store may alias anything read through a pointer.
  const RowTrend trend = kTrend ? *of : RowTrend{};
  int x = EachFour(
      k, w,
      [&](int x4, const __m128 *on) {
        const std::size_t i = static_cast<std::size_t>(x4) * 3;
        for (int p = 0; p < 3; ++p) {
          __m128 v = _mm_loadu_ps(rgb + i + p * 4);
          const __m128 t = kTrend ? trend.At4(i + p * 4, p) : v;
          if (kTrend) v = _mm_sub_ps(v, t);
          _mm_storeu_ps(out + i + p * 4, on ? _mm_and_ps(on[p], v) : v);
          if (kDone) _mm_storeu_ps(done + i + p * 4, kTrend ? _mm_add_ps(v, t) : v);
        }
      },
      start);
  for (; x < w; ++x) {
    for (int c = 0; c < 3; ++c) {
      const std::size_t i = static_cast<std::size_t>(x) * 3 + c;
      const float v = kTrend ? rgb[i] - trend.At(i, c) : rgb[i];
      out[i] = !k[x] ? 0.0f : v;
      if (kDone) done[i] = kTrend ? v + trend.At(i, c) : v;
    }
  }
}

// The weighted count of each of sixteen pairs of columns in a row.
inline __m128i PairCounts16(const uint8_t *weight) {
  const __m128i ones = _mm_set1_epi8(1), low = _mm_set1_epi16(0xff);
  const __m128i w0 = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(weight)), ones);
  const __m128i w1 =
      _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(weight + 16)), ones);
  return _mm_packus_epi16(_mm_add_epi16(_mm_and_si128(w0, low), _mm_srli_epi16(w0, 8)),
                          _mm_add_epi16(_mm_and_si128(w1, low), _mm_srli_epi16(w1, 8)));
}

// The means of four pixels into `out` from their sums (three vectors) and
// their counts (at least 1).
inline void Mean4(const __m128 sum[3], __m128 count, bool any_three, float *out) {
  __m128 by[3];
  // The mean as a product where the count's reciprocal is exact (1, 2, 4,
  // and 0, whose sum stays +0): the same as the quotient, without its wait.
  // Fours with a count of 3 divide.
  if (any_three) {
    Spread3(count, by);
    for (int p = 0; p < 3; ++p) _mm_storeu_ps(out + p * 4, _mm_div_ps(sum[p], by[p]));
  } else {
    // 1 / 2^e as the exponent's complement.
    const __m128i bits = _mm_sub_epi32(_mm_set1_epi32(0x7f000000), _mm_castps_si128(count));
    Spread3(_mm_castsi128_ps(bits), by);
    for (int p = 0; p < 3; ++p) _mm_storeu_ps(out + p * 4, _mm_mul_ps(sum[p], by[p]));
  }
}

// Level 0's terms of x and y where known, 0 elsewhere: (x, y, x²) from
// (x, 0, x²) and (xy, y², 0) from (x, 0, 0), the row's y being `v`.
void TermRows(float *t1, float *t2, const float *x1, const float *x2, const uint8_t *k, int w,
              float v, int start) {
  const float of_y1[3] = {0.0f, v, 0.0f}, of_y2[3] = {0.0f, v * v, 0.0f};
  const PerChannel y1(of_y1), y2(of_y2);
  const __m128 vv = _mm_set1_ps(v);
  int x = EachFour(
      k, w,
      [&](int x4, const __m128 *on) {
        const std::size_t i = static_cast<std::size_t>(x4) * 3;
        for (int p = 0; p < 3; ++p) {
          const std::size_t at = i + static_cast<std::size_t>(p) * 4;
          const __m128 a = _mm_add_ps(_mm_loadu_ps(x1 + at), y1.v[p]);
          const __m128 b = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x2 + at), vv), y2.v[p]);
          _mm_storeu_ps(t1 + at, on ? _mm_and_ps(on[p], a) : a);
          _mm_storeu_ps(t2 + at, on ? _mm_and_ps(on[p], b) : b);
        }
      },
      start);
  for (; x < w; ++x) {
    for (int c = 0; c < 3; ++c) {
      const std::size_t i = static_cast<std::size_t>(x) * 3 + c;
      t1[i] = k[x] ? x1[i] + y1.c[c] : 0.0f;
      t2[i] = k[x] ? x2[i] * v + y2.c[c] : 0.0f;
    }
  }
}

// Pull: each coarser pixel the mean of its weighted four, its weight 1 if
// any had weight. The fine rows hold +0 where their weight is 0, so the
// sums need no mask: in the order the four come in, row by row, begun at +0
// (which is never -0). `b` is the second row, null below a last odd row.
void PullRows(const float *a, const uint8_t *wa, const float *b, const uint8_t *wb, int fine_w,
              float *out, uint8_t *out_weight, int coarse_w, int start) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128i ones = _mm_set1_epi8(1), none = _mm_setzero_si128();
  const auto sum = [&](std::size_t i) {
    __m128 s = _mm_add_ps(_mm_add_ps(zero, _mm_loadu_ps(a + i)), _mm_loadu_ps(a + i + 3));
    if (b) s = _mm_add_ps(_mm_add_ps(s, _mm_loadu_ps(b + i)), _mm_loadu_ps(b + i + 3));
    return s;
  };
  int j = start;
  // Sixteen coarse pixels at once where all their fine columns are in the row.
  for (; 2 * (j + 16) <= fine_w; j += 16) {
    __m128i counts = PairCounts16(wa + 2 * j);
    if (b) counts = _mm_add_epi8(counts, PairCounts16(wb + 2 * j));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out_weight + j), _mm_min_epu8(counts, ones));
    const int threes = _mm_movemask_epi8(_mm_cmpeq_epi8(counts, _mm_set1_epi8(3)));
    const __m128i low = _mm_unpacklo_epi8(counts, none), high = _mm_unpackhi_epi8(counts, none);
    const __m128i of_four[4] = {_mm_unpacklo_epi16(low, none), _mm_unpackhi_epi16(low, none),
                                _mm_unpacklo_epi16(high, none), _mm_unpackhi_epi16(high, none)};
    for (int q = 0; q < 4; ++q) {
      const std::size_t i = static_cast<std::size_t>(j + 4 * q) * 6;
      __m128 s[3];
      Pack4(sum(i), sum(i + 6), sum(i + 12), sum(i + 18), s);
      Mean4(s, _mm_max_ps(_mm_cvtepi32_ps(of_four[q]), one), (threes >> (4 * q)) & 0xf,
            out + static_cast<std::size_t>(j + 4 * q) * 3);
    }
  }
  for (; j < coarse_w; ++j) {
    float s[3] = {0.0f, 0.0f, 0.0f}, n = 0.0f;
    for (const float *row : {a, b}) {
      if (!row) continue;
      const uint8_t *weight = row == a ? wa : wb;
      for (int x = 2 * j; x < std::min(2 * j + 2, fine_w); ++x) {
        n += weight[x] != 0 ? 1.0f : 0.0f;
        for (int c = 0; c < 3; ++c) s[c] += row[x * 3 + c];
      }
    }
    out_weight[j] = n > 0.0f;
    for (int c = 0; c < 3; ++c) out[j * 3 + c] = n > 0.0f ? s[c] / n : s[c];
  }
}

// A coarser row between two, as a finer row y reads it: (1 - t) c0 + t c1,
// its floats from `start` to `end` (and up to 3 beyond, into the rows' slack
// rather than a tail).
__attribute__((always_inline)) inline void Between(float *out, const float *c0, const float *c1,
                                                   float ty, std::size_t start, std::size_t end) {
  const __m128 t = _mm_set1_ps(ty), rest = _mm_set1_ps(1 - ty);
  for (std::size_t i = start; i < end; i += 4)
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(rest, _mm_loadu_ps(c0 + i)),
                                      _mm_mul_ps(t, _mm_loadu_ps(c1 + i))));
}

// The coarser row between two as the finer row reads it, made only where
// it is read, as most of a row is known: the finer row's pixels come in
// order, and the coarser pixels they read with them.
struct CoarseRow {
  float *out;
  const float *c0, *c1;
  int coarse_w;
  float t;
  bool eight;
  int ready = 0;  // made up to here, from where the last read began

  // The row, made for coarser pixels lo to hi - 1 (clamped to the row).
  const float *Read(int lo, int hi) {
    if (hi > ready) Make(lo, hi);
    return out;
  }
  // Made a few dozen at a time: a call for every four pixels costs more.
  static constexpr int kAtOnce = 32;
  void Make(int lo, int hi);
};

// The bilinear value of pixel x (lanes 0 to 2) from the rows between.
__attribute__((always_inline)) inline __m128 Up4(const float *between, const Across &a, int x) {
  const __m128 t = _mm_set1_ps(a.t[static_cast<std::size_t>(x)]);
  return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), t), _mm_loadu_ps(between + a.x0[x])),
                    _mm_mul_ps(t, _mm_loadu_ps(between + a.x1[x])));
}

// The coarser values of the four pixels from x4 (their three vectors), as
// the blend with their own values, 0 at weight 0. Whole in the eight-lane
// kernels too, as Read8 is, for the 64-bit Windows build.
__attribute__((always_inline)) inline void Up4s(const float *between, const Across &a, int x4,
                                                __m128 from[3]) {
  const int g = x4 / 4;
  if (g >= a.first && g < a.last) {
    const __m128 quarter = _mm_set1_ps(1 - 0.75f), three = _mm_set1_ps(0.75f);
    const float *c = between + static_cast<std::size_t>(x4 / 2 - 1) * 3;
    const __m128 c0 = _mm_loadu_ps(c), c1 = _mm_loadu_ps(c + 3), c2 = _mm_loadu_ps(c + 6),
                 c3 = _mm_loadu_ps(c + 9);
    Pack4(_mm_add_ps(_mm_mul_ps(quarter, c0), _mm_mul_ps(three, c1)),
          _mm_add_ps(_mm_mul_ps(three, c1), _mm_mul_ps(quarter, c2)),
          _mm_add_ps(_mm_mul_ps(quarter, c1), _mm_mul_ps(three, c2)),
          _mm_add_ps(_mm_mul_ps(three, c2), _mm_mul_ps(quarter, c3)), from);
  } else {
    Pack4(Up4(between, a, x4), Up4(between, a, x4 + 1), Up4(between, a, x4 + 2),
          Up4(between, a, x4 + 3), from);
  }
  for (int p = 0; p < 3; ++p) from[p] = _mm_add_ps(_mm_setzero_ps(), from[p]);
}

// Push, and the trend put back: pixels of weight are their own (with the
// trend), the others take the coarser level's value there (with the trend,
// within the seen range). `between` is the coarser row as this row reads
// it, null when there is no coarser level (the pixel is then its own).
// kUnknownOnly: `out` (and `own`) already holds the filled pixels where
// known (Level0Row's `done`), the others' own values being 0.
template <bool kTrend, bool kUnknownOnly = false>
void FilledRow(float *out, const float *own, const uint8_t *k, int w, CoarseRow *between,
               const Across *a, const RowTrend *of, const Range *within, int start) {
  // Held here: a vector's store may alias anything read through a pointer.
  const RowTrend trend = kTrend ? *of : RowTrend{};
  const Range range = kTrend ? *within : Range{};
  int x = EachFour(
      k, w,
      [&](int x4, const __m128 *on) {
        if (kUnknownOnly && !on) return;
        const std::size_t i = static_cast<std::size_t>(x4) * 3;
        __m128 v[3];
        for (int p = 0; p < 3; ++p) {
          v[p] = _mm_loadu_ps(own + i + p * 4);
          if (kTrend && !kUnknownOnly) v[p] = _mm_add_ps(v[p], trend.At4(i + p * 4, p));
        }
        if (on) {
          __m128 from[3];
          if (between) {
            Up4s(between->Read(x4 / 2 - 1, x4 / 2 + 3), *a, x4, from);
          } else {
            for (int p = 0; p < 3; ++p)
              from[p] = kUnknownOnly ? _mm_setzero_ps() : _mm_loadu_ps(own + i + p * 4);
          }
          for (int p = 0; p < 3; ++p) {
            __m128 f = from[p];
            if (kTrend) f = range.Of4(_mm_add_ps(f, trend.At4(i + p * 4, p)), p);
            v[p] = Select(on[p], v[p], f);
          }
        }
        for (int p = 0; p < 3; ++p) _mm_storeu_ps(out + i + p * 4, v[p]);
      },
      start);
  for (; x < w; ++x) {
    if (kUnknownOnly && k[x]) continue;
    for (int c = 0; c < 3; ++c) {
      const std::size_t i = static_cast<std::size_t>(x) * 3 + c;
      float v = kUnknownOnly ? 0.0f : own[i];
      if (!k[x] && between) {
        const float t = a->t[static_cast<std::size_t>(x)];
        const float *row = between->Read(x / 2 - 1, x / 2 + 2);
        v = 0.0f + ((1 - t) * row[a->x0[x] + c] + t * row[a->x1[x] + c]);
      }
      if (kTrend) {
        v += trend.At(i, c);
        if (!k[x]) v = range.Of(v, c);
      }
      out[i] = v;
    }
  }
}

// The least and most of a row's fours so far, lane by lane (as four
// pixels' three vectors lay their channels).
struct RangeLanes {
  __m128 lo[3], hi[3];
  RangeLanes() {
    for (int p = 0; p < 3; ++p) {
      lo[p] = _mm_set1_ps(std::numeric_limits<float>::infinity());
      hi[p] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    }
  }
};

// The least and most known value per channel of one row, into `least` and
// `most`, the pixels before `start` (a multiple of 4) as `lanes` hold them.
// Returns the count of known pixels from `start`.
std::size_t RangeOfRow(const float *rgb, const uint8_t *k, int w, float *least, float *most,
                       const RangeLanes &lanes = RangeLanes(), int start = 0) {
  const __m128 none = _mm_castsi128_ps(_mm_set1_epi32(-1));
  __m128 lo[3], hi[3];
  for (int p = 0; p < 3; ++p) {
    lo[p] = lanes.lo[p];
    hi[p] = lanes.hi[p];
  }
  std::size_t seen = 0;
  // Values not known become NaN, which neither least nor most takes.
  int x = EachFour(
      k, w,
      [&](int x4, const __m128 *on) {
        const float *v = rgb + static_cast<std::size_t>(x4) * 3;
        seen += 4;
        for (int p = 0; p < 3; ++p) {
          __m128 value = _mm_loadu_ps(v + p * 4);
          if (on) value = _mm_or_ps(value, _mm_andnot_ps(on[p], none));
          lo[p] = _mm_min_ps(value, lo[p]);
          hi[p] = _mm_max_ps(value, hi[p]);
        }
        if (on) {
          static constexpr uint8_t kUnknownOf[16] = {4, 3, 3, 2, 3, 2, 2, 1,
                                                     3, 2, 2, 1, 2, 1, 1, 0};
          seen -=
              kUnknownOf[_mm_movemask_ps(_mm_shuffle_ps(on[0], on[2], _MM_SHUFFLE(3, 0, 3, 0)))];
        }
      },
      start);
  for (int p = 0; p < 3; ++p) {
    float l[4], h[4];
    _mm_storeu_ps(l, lo[p]);
    _mm_storeu_ps(h, hi[p]);
    for (int lane = 0; lane < 4; ++lane) {
      const int c = (p * 4 + lane) % 3;
      least[c] = std::min(least[c], l[lane]);
      most[c] = std::max(most[c], h[lane]);
    }
  }
  for (; x < w; ++x) {
    if (!k[x]) continue;
    ++seen;
    for (int c = 0; c < 3; ++c) {
      least[c] = std::min(least[c], rgb[x * 3 + c]);
      most[c] = std::max(most[c], rgb[x * 3 + c]);
    }
  }
  return seen;
}

// A row's sums so far (SumsOfRow's).
struct Sums {
  // Red and green in a pair of lanes, blue and nothing in another.
  __m128d x01 = _mm_setzero_pd(), x23 = _mm_setzero_pd(), x4 = _mm_setzero_pd();
  __m128d rg[3] = {x01, x01, x01}, b[3] = {x01, x01, x01};
};

// Of the sampled known pixels of one row (every other one) the sums of the
// powers of x (0 to 4) and of the values times x^0 to x^2, those of the
// samples before `start` as `sums` hold them. `powers` holds x^0 to x^4
// and a 0 for every sampled pixel.
void SumsOfRow(const float *rgb, const uint8_t *k, int w, const double *powers, double *of_x,
               double of_value[3][3], const Sums &sums = Sums(), int start = 0) {
  __m128d x01 = sums.x01, x23 = sums.x23, x4 = sums.x4;
  __m128d rg[3] = {sums.rg[0], sums.rg[1], sums.rg[2]}, b[3] = {sums.b[0], sums.b[1], sums.b[2]};
  for (int s = start; 2 * s < w; ++s) {
    if (!k[2 * s]) continue;
    const double *pw = powers + static_cast<std::size_t>(s) * 6;
    x01 = _mm_add_pd(x01, _mm_loadu_pd(pw));
    x23 = _mm_add_pd(x23, _mm_loadu_pd(pw + 2));
    x4 = _mm_add_pd(x4, _mm_loadu_pd(pw + 4));
    const float *v = rgb + static_cast<std::size_t>(s) * 6;
    // Red and green as the low half of a vector: floats read as floats.
    const __m128d vrg =
        _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v))));
    const __m128d vb = _mm_cvtps_pd(_mm_load_ss(v + 2));
    for (int n = 0; n < 3; ++n) {
      const __m128d u = _mm_set1_pd(pw[n]);
      rg[n] = _mm_add_pd(rg[n], _mm_mul_pd(vrg, u));
      b[n] = _mm_add_pd(b[n], _mm_mul_pd(vb, u));
    }
  }
  _mm_storeu_pd(of_x, x01);
  _mm_storeu_pd(of_x + 2, x23);
  of_x[4] = _mm_cvtsd_f64(x4);
  for (int n = 0; n < 3; ++n) {
    double pair[2];
    _mm_storeu_pd(pair, rg[n]);
    of_value[0][n] = pair[0];
    of_value[1][n] = pair[1];
    of_value[2][n] = _mm_cvtsd_f64(b[n]);
  }
}

// The same kernels eight lanes at once where the processor has them: the
// same operations in every lane, in the same order, so the same bits. Eight
// pixels are three vectors of eight floats; lane L of vector p holds float
// 8p + L, of pixel (8p + L) / 3 and channel (8p + L) % 3. Each returns where
// it stopped; the four-lane kernel takes the rest from there.
#define EIGHT_LANES __attribute__((target("avx2")))

// Per pixel values of eight (one a lane) spread over their floats.
EIGHT_LANES inline void Spread8(__m256 eight, __m256 out[3]) {
  out[0] = _mm256_permutevar8x32_ps(eight, _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2));
  out[1] = _mm256_permutevar8x32_ps(eight, _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5));
  out[2] = _mm256_permutevar8x32_ps(eight, _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7));
}

// A value per channel as the three vectors lay the channels.
EIGHT_LANES __attribute__((always_inline)) inline void Channels8(const float *c, __m256 out[3]) {
  for (int p = 0; p < 3; ++p) {
    const int f = 8 * p;
    out[p] = _mm256_setr_ps(c[f % 3], c[(f + 1) % 3], c[(f + 2) % 3], c[(f + 3) % 3],
                            c[(f + 4) % 3], c[(f + 5) % 3], c[(f + 6) % 3], c[(f + 7) % 3]);
  }
}

// As EachFour, eight pixels at a time; kSkipKnown: f not called where all
// eight are known.
template <bool kSkipKnown = false, typename F>
EIGHT_LANES inline int EachEight(const uint8_t *k, int w, F &&f) {
  int x = 0;
  uint32_t unknown = 0;
  const __m256i none = _mm256_setzero_si256();
  for (; x + 8 <= w; x += 8) {
    // Which of the next 32 are not known, 32 at a time while they last.
    if (x % 32 == 0) {
      unknown = x + 32 > w
                    ? ~0u
                    : static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(k + x)), none)));
      // The 32 known: on to the next.
      if (kSkipKnown && !unknown) {
        x += 24;
        continue;
      }
    }
    __m256 on[3];
    const __m256 *mask = nullptr;
    if ((unknown >> (x % 32)) & 0xff) {
      int64_t bytes;
      std::memcpy(&bytes, k + x, 8);
      const __m256i of = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(bytes));
      const __m256i known8 = _mm256_xor_si256(_mm256_cmpeq_epi32(of, none), _mm256_set1_epi32(-1));
      if (_mm256_movemask_ps(_mm256_castsi256_ps(known8)) != 0xff) {
        Spread8(_mm256_castsi256_ps(known8), on);
        mask = on;
      }
    }
    f(x, mask);
  }
  return x;
}

template <bool kTrend, bool kDone>
EIGHT_LANES int Level0Row8(float *out, float *done, const float *rgb, const uint8_t *k, int w,
                           const RowTrend *of) {
  __m256 tk[3], tl[3];
  const float *ta = nullptr, *tu = nullptr;
  if (kTrend) {
    Channels8(of->k.c, tk);
    Channels8(of->l.c, tl);
    ta = of->a;
    tu = of->u;
  }
  return EachEight(k, w, [&](int x8, const __m256 *on) EIGHT_LANES {
    const std::size_t i = static_cast<std::size_t>(x8) * 3;
    for (int p = 0; p < 3; ++p) {
      const std::size_t at = i + static_cast<std::size_t>(p) * 8;
      __m256 v = _mm256_loadu_ps(rgb + at), t = v;
      if (kTrend) {
        t = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(ta + at), tk[p]),
                          _mm256_mul_ps(tl[p], _mm256_loadu_ps(tu + at)));
        v = _mm256_sub_ps(v, t);
      }
      _mm256_storeu_ps(out + at, on ? _mm256_and_ps(on[p], v) : v);
      if (kDone) _mm256_storeu_ps(done + at, kTrend ? _mm256_add_ps(v, t) : v);
    }
  });
}

// Level 0's row before the fit and its terms (Level0Row without the trend,
// then TermRows), in one pass.
EIGHT_LANES int EarlyRows8(float *out, float *t1, float *t2, const float *rgb, const float *x1,
                           const float *x2, const uint8_t *k, int w, float v) {
  const float of_y1[3] = {0.0f, v, 0.0f}, of_y2[3] = {0.0f, v * v, 0.0f};
  __m256 y1[3], y2[3];
  Channels8(of_y1, y1);
  Channels8(of_y2, y2);
  const __m256 vv = _mm256_set1_ps(v);
  return EachEight(k, w, [&](int x8, const __m256 *on) EIGHT_LANES {
    const std::size_t i = static_cast<std::size_t>(x8) * 3;
    for (int p = 0; p < 3; ++p) {
      const std::size_t at = i + static_cast<std::size_t>(p) * 8;
      const __m256 value = _mm256_loadu_ps(rgb + at);
      const __m256 a = _mm256_add_ps(_mm256_loadu_ps(x1 + at), y1[p]);
      const __m256 b = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x2 + at), vv), y2[p]);
      _mm256_storeu_ps(out + at, on ? _mm256_and_ps(on[p], value) : value);
      _mm256_storeu_ps(t1 + at, on ? _mm256_and_ps(on[p], a) : a);
      _mm256_storeu_ps(t2 + at, on ? _mm256_and_ps(on[p], b) : b);
    }
  });
}

// Rows pulled with the same weights: fine rows a and b (null below a last
// odd row) into `out`. Where all four of a pair of rows are known, the
// pull may be known before: channels 0 and 2 from `full`, channel 1
// `full_y` (level 0's terms x, y, x², where only y is the row's).
struct PullOf {
  const float *a, *b;
  float *out;
  const float *full = nullptr;
  float full_y = 0.0f;
};

// PullRows' sixteen coarse pixels at a time, for kRows pairs of rows with the
// same weights: each pair's sums taken in every lane of the fine floats
// (float f and f + 3, in both rows), then the lanes of the pairs' first
// pixels gathered: coarse float m is fine float 6 (m / 3) + m % 3. The +0
// the sums begin at is added last: it only makes a -0 (all four -0) +0,
// the same at either end.
template <int kRows, bool kPair>
EIGHT_LANES int PullRows8(const PullOf *rows, const uint8_t *wa, const uint8_t *wb, int fine_w,
                          uint8_t *out_weight) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m128i ones = _mm_set1_epi8(1);
  const __m256i first = _mm256_setr_epi32(0, 1, 2, 6, 7, 0, 4, 5);
  const __m256i second = _mm256_setr_epi32(6, 2, 3, 4, 0, 1, 2, 6);
  const __m256i third = _mm256_setr_epi32(7, 0, 4, 5, 6, 2, 3, 4);
  constexpr bool pair = kPair;
  int j = 0;
  for (; 2 * (j + 16) <= fine_w; j += 16) {
    __m128i counts = PairCounts16(wa + 2 * j);
    if (pair) counts = _mm_add_epi8(counts, PairCounts16(wb + 2 * j));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out_weight + j), _mm_min_epu8(counts, ones));
    const int threes = _mm_movemask_epi8(_mm_cmpeq_epi8(counts, _mm_set1_epi8(3)));
    // Every pixel known, as most are: the reciprocal of the full count.
    const bool full =
        _mm_movemask_epi8(_mm_cmpeq_epi8(counts, _mm_set1_epi8(pair ? 4 : 2))) == 0xffff;
    for (int q = 0; q < 2; ++q) {
      // As Mean4: a product where the count's reciprocal is exact.
      const bool divide = (threes >> (8 * q)) & 0xff;
      __m256 by[3];
      if (full) {
        by[0] = by[1] = by[2] = _mm256_set1_ps(pair ? 0.25f : 0.5f);
      } else {
        const __m128i of_eight = q ? _mm_unpackhi_epi64(counts, counts) : counts;
        const __m256 count = _mm256_max_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(of_eight)), one);
        Spread8(divide ? count
                       : _mm256_castsi256_ps(_mm256_sub_epi32(_mm256_set1_epi32(0x7f000000),
                                                              _mm256_castps_si256(count))),
                by);
      }
      const std::size_t i = static_cast<std::size_t>(j + 8 * q) * 6;
      for (int r = 0; r < kRows; ++r) {
        if (full && rows[r].full) {
          const __m256 y = _mm256_set1_ps(rows[r].full_y);
          const float *from = rows[r].full + static_cast<std::size_t>(j + 8 * q) * 3;
          float *to = rows[r].out + static_cast<std::size_t>(j + 8 * q) * 3;
          _mm256_storeu_ps(to, _mm256_blend_ps(_mm256_loadu_ps(from), y, 0x92));
          _mm256_storeu_ps(to + 8, _mm256_blend_ps(_mm256_loadu_ps(from + 8), y, 0x24));
          _mm256_storeu_ps(to + 16, _mm256_blend_ps(_mm256_loadu_ps(from + 16), y, 0x49));
          continue;
        }
        const float *a = rows[r].a, *b = rows[r].b;
        __m256 t[6];
        for (int v = 0; v < 6; ++v) {
          const std::size_t at = i + static_cast<std::size_t>(v) * 8;
          __m256 sum = _mm256_add_ps(_mm256_loadu_ps(a + at), _mm256_loadu_ps(a + at + 3));
          if (pair)
            sum = _mm256_add_ps(_mm256_add_ps(sum, _mm256_loadu_ps(b + at)),
                                _mm256_loadu_ps(b + at + 3));
          t[v] = sum;
        }
        __m256 sum[3];
        sum[0] = _mm256_blend_ps(_mm256_permutevar8x32_ps(t[0], first),
                                 _mm256_permutevar8x32_ps(t[1], first), 0xe0);
        sum[1] = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(t[1], second),
                                                 _mm256_permutevar8x32_ps(t[2], second), 0x0e),
                                 _mm256_permutevar8x32_ps(t[3], second), 0xf0);
        sum[2] = _mm256_blend_ps(_mm256_blend_ps(_mm256_permutevar8x32_ps(t[3], third),
                                                 _mm256_permutevar8x32_ps(t[4], third), 0x1e),
                                 _mm256_permutevar8x32_ps(t[5], third), 0xe0);
        float *to = rows[r].out + static_cast<std::size_t>(j + 8 * q) * 3;
        for (int p = 0; p < 3; ++p) {
          const __m256 total = _mm256_add_ps(sum[p], zero);
          _mm256_storeu_ps(to + p * 8,
                           divide ? _mm256_div_ps(total, by[p]) : _mm256_mul_ps(total, by[p]));
        }
      }
    }
  }
  return j;
}

EIGHT_LANES __attribute__((always_inline)) inline std::size_t Between8(float *out, const float *c0,
                                                                       const float *c1, float ty,
                                                                       std::size_t start,
                                                                       std::size_t end) {
  const __m256 t = _mm256_set1_ps(ty), rest = _mm256_set1_ps(1 - ty);
  std::size_t i = start;
  for (; i + 8 <= end; i += 8)
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(rest, _mm256_loadu_ps(c0 + i)),
                                            _mm256_mul_ps(t, _mm256_loadu_ps(c1 + i))));
  return i;
}

// Between8 for the four-lane kernels' CoarseRow::Make.
EIGHT_LANES std::size_t BetweenOf8(float *out, const float *c0, const float *c1, float ty,
                                   std::size_t start, std::size_t end) {
  return Between8(out, c0, c1, ty, start, end);
}

// CoarseRow::Read within the eight-lane kernels, whole in them: with a
// call out of their loop, the 64-bit Windows build's eight lanes gave
// other values than its four (under Wine); without one they agree.
EIGHT_LANES __attribute__((always_inline)) inline const float *Read8(CoarseRow &row, int lo,
                                                                     int hi) {
  if (hi > row.ready) {
    lo = std::max(lo, row.ready);
    hi = std::min(std::max(hi, lo + CoarseRow::kAtOnce), row.coarse_w);
    if (hi > lo) {
      const std::size_t start = static_cast<std::size_t>(lo) * 3;
      const std::size_t end = static_cast<std::size_t>(hi) * 3;
      Between(row.out, row.c0, row.c1, row.t, Between8(row.out, row.c0, row.c1, row.t, start, end),
              end);
      row.ready = hi;
    }
  }
  return row.out;
}

// Up4s for the eight pixels from x8: inside the row, each pixel's floats
// from the coarser pixel to its left (cl) and to its right (cl + 1), with
// weights 1/4 and 3/4 for even pixels, 3/4 and 1/4 for odd ones.
EIGHT_LANES __attribute__((always_inline)) inline void Up8s(const float *between, const Across &a,
                                                            int x8, __m256 from[3]) {
  const int g = x8 / 4;
  if (g >= a.first && g + 1 < a.last) {
    const __m256 quarter = _mm256_set1_ps(1 - 0.75f), three = _mm256_set1_ps(0.75f);
    const __m256 left[3] = {
        _mm256_blend_ps(quarter, three, 0x38),   // pixels 0 1 2: floats 0-2 even, 3-5 odd
        _mm256_blend_ps(quarter, three, 0x8e),   // pixels 2 3 4 5
        _mm256_blend_ps(quarter, three, 0xe3)};  // pixels 5 6 7
    const __m256 right[3] = {_mm256_blend_ps(three, quarter, 0x38),
                             _mm256_blend_ps(three, quarter, 0x8e),
                             _mm256_blend_ps(three, quarter, 0xe3)};
    const float *c = between + static_cast<std::size_t>(x8 / 2 - 1) * 3;
    static constexpr int kAt[3] = {0, 2, 7};
    const __m256i of[3] = {_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 3, 4),
                           _mm256_setr_epi32(3, 4, 5, 6, 4, 5, 6, 7),
                           _mm256_setr_epi32(3, 4, 2, 3, 4, 5, 6, 7)};
    for (int p = 0; p < 3; ++p) {
      const __m256 cl = _mm256_permutevar8x32_ps(_mm256_loadu_ps(c + kAt[p]), of[p]);
      const __m256 cr = _mm256_permutevar8x32_ps(_mm256_loadu_ps(c + kAt[p] + 3), of[p]);
      from[p] = _mm256_add_ps(_mm256_setzero_ps(), _mm256_add_ps(_mm256_mul_ps(left[p], cl),
                                                                 _mm256_mul_ps(right[p], cr)));
    }
  } else {
    __m128 lo[3], hi[3];
    Up4s(between, a, x8, lo);
    Up4s(between, a, x8 + 4, hi);
    from[0] = _mm256_set_m128(lo[1], lo[0]);
    from[1] = _mm256_set_m128(hi[0], lo[2]);
    from[2] = _mm256_set_m128(hi[2], hi[1]);
  }
}

template <bool kTrend, bool kUnknownOnly>
EIGHT_LANES int FilledRow8(float *out, const float *own, const uint8_t *k, int w,
                           CoarseRow *between, const Across *a, const RowTrend *of,
                           const Range *within) {
  __m256 tk[3], tl[3], least[3], most[3];
  const float *ta = nullptr, *tu = nullptr;
  if (kTrend) {
    Channels8(of->k.c, tk);
    Channels8(of->l.c, tl);
    Channels8(within->least.c, least);
    Channels8(within->most.c, most);
    ta = of->a;
    tu = of->u;
  }
  return EachEight<kUnknownOnly>(k, w, [&](int x8, const __m256 *on) EIGHT_LANES {
    if (kUnknownOnly && !on) return;
    const std::size_t i = static_cast<std::size_t>(x8) * 3;
    __m256 v[3], trend[3];
    for (int p = 0; p < 3; ++p) {
      const std::size_t at = i + static_cast<std::size_t>(p) * 8;
      v[p] = _mm256_loadu_ps(own + at);
      if (kTrend) {
        trend[p] = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(ta + at), tk[p]),
                                 _mm256_mul_ps(tl[p], _mm256_loadu_ps(tu + at)));
        if (!kUnknownOnly) v[p] = _mm256_add_ps(v[p], trend[p]);
      }
    }
    if (on) {
      __m256 from[3];
      if (between) {
        Up8s(Read8(*between, x8 / 2 - 1, x8 / 2 + 5), *a, x8, from);
      } else {
        for (int p = 0; p < 3; ++p)
          from[p] = kUnknownOnly ? _mm256_setzero_ps() : _mm256_loadu_ps(own + i + p * 8);
      }
      for (int p = 0; p < 3; ++p) {
        __m256 f = from[p];
        if (kTrend) f = _mm256_min_ps(most[p], _mm256_max_ps(least[p], _mm256_add_ps(f, trend[p])));
        v[p] = _mm256_blendv_ps(f, v[p], on[p]);
      }
    }
    for (int p = 0; p < 3; ++p) _mm256_storeu_ps(out + i + p * 8, v[p]);
  });
}

// A row measured, eight pixels a step: its range (as RangeOfRow) and, when
// `powers` is not null, its sums (as SumsOfRow, four samples a step, the
// same sums in the same order). Into `lanes` and `sums` as the four-lane
// road holds them; returns where it stopped. Lane L of the four-lane
// vector q gathers floats 12n + 4q + L, which eight lanes take in two
// lanes, one for even n and one for odd: of the least (most) of each the
// four-lane road keeps the first in the row, a choice of bits only
// between zeros of either sign. Then `tied` is set, the range left to
// the four-lane road.
EIGHT_LANES int MeasureRow8(const float *rgb, const uint8_t *k, int w, const double *powers,
                            RangeLanes *lanes, std::size_t *seen, bool *tied, Sums *sums) {
  const __m256 none = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  __m256 lo[3], hi[3];
  for (int p = 0; p < 3; ++p) {
    lo[p] = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    hi[p] = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  }
  // Named, not an array: held in registers across the loop.
  __m256d xs = _mm256_setzero_pd(), by_x0 = xs, by_x1 = xs, by_x2 = xs;
  __m128d x4 = _mm_setzero_pd();
  std::size_t count = 0;
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    int64_t bytes;
    std::memcpy(&bytes, k + x, 8);
    const __m128i of = _mm_cvtsi64_si128(bytes);
    const int unknown = _mm_movemask_epi8(_mm_cmpeq_epi8(of, _mm_setzero_si128())) & 0xff;
    count += 8 - static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(unknown)));
    const float *v = rgb + static_cast<std::size_t>(x) * 3;
    __m256 on[3];
    if (unknown) {
      const __m256i known8 =
          _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_cvtepu8_epi32(of), _mm256_setzero_si256()),
                           _mm256_set1_epi32(-1));
      Spread8(_mm256_castsi256_ps(known8), on);
    }
    for (int p = 0; p < 3; ++p) {
      __m256 value = _mm256_loadu_ps(v + p * 8);
      if (unknown) value = _mm256_or_ps(value, _mm256_andnot_ps(on[p], none));
      lo[p] = _mm256_min_ps(value, lo[p]);
      hi[p] = _mm256_max_ps(value, hi[p]);
    }
    if (!powers) continue;
    for (int q = 0; q < 4; ++q) {
      if ((unknown >> (2 * q)) & 1) continue;
      const std::size_t at = static_cast<std::size_t>(x / 2 + q) * 6;
      const double *pw = powers + at;
      xs = _mm256_add_pd(xs, _mm256_loadu_pd(pw));
      x4 = _mm_add_pd(x4, _mm_loadu_pd(pw + 4));
      // The next pixel's red beside: a lane no sum keeps.
      const __m256d value = _mm256_cvtps_pd(_mm_loadu_ps(rgb + at));
      by_x0 = _mm256_add_pd(by_x0, _mm256_mul_pd(value, _mm256_broadcast_sd(pw)));
      by_x1 = _mm256_add_pd(by_x1, _mm256_mul_pd(value, _mm256_broadcast_sd(pw + 1)));
      by_x2 = _mm256_add_pd(by_x2, _mm256_mul_pd(value, _mm256_broadcast_sd(pw + 2)));
    }
  }
  // Four-lane vector q from eight-lane halves: floats 4q to 4q + 3 of every
  // 24, and 12 more.
  const __m128 lo_a[3] = {_mm256_castps256_ps128(lo[0]), _mm256_extractf128_ps(lo[0], 1),
                          _mm256_castps256_ps128(lo[1])};
  const __m128 lo_b[3] = {_mm256_extractf128_ps(lo[1], 1), _mm256_castps256_ps128(lo[2]),
                          _mm256_extractf128_ps(lo[2], 1)};
  const __m128 hi_a[3] = {_mm256_castps256_ps128(hi[0]), _mm256_extractf128_ps(hi[0], 1),
                          _mm256_castps256_ps128(hi[1])};
  const __m128 hi_b[3] = {_mm256_extractf128_ps(hi[1], 1), _mm256_castps256_ps128(hi[2]),
                          _mm256_extractf128_ps(hi[2], 1)};
  __m128i split = _mm_setzero_si128();
  for (int q = 0; q < 3; ++q) {
    for (const auto &[a, b] : {std::pair(lo_a[q], lo_b[q]), std::pair(hi_a[q], hi_b[q])}) {
      const __m128i other_bits = _mm_xor_si128(_mm_castps_si128(a), _mm_castps_si128(b));
      split = _mm_or_si128(split, _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(a, b)), other_bits));
    }
    lanes->lo[q] = _mm_min_ps(lo_a[q], lo_b[q]);
    lanes->hi[q] = _mm_max_ps(hi_a[q], hi_b[q]);
  }
  *tied = !_mm_testz_si128(split, split);
  *seen = count;
  if (powers) {
    sums->x01 = _mm256_castpd256_pd128(xs);
    sums->x23 = _mm256_extractf128_pd(xs, 1);
    sums->x4 = x4;
    const __m256d by_x[3] = {by_x0, by_x1, by_x2};
    for (int n = 0; n < 3; ++n) {
      sums->rg[n] = _mm256_castpd256_pd128(by_x[n]);
      sums->b[n] = _mm256_extractf128_pd(by_x[n], 1);
    }
  }
  return x;
}

#undef EIGHT_LANES

// The kernels by lanes: eight as far as they go, four for the rest.
template <bool kTrend>
void Level0RowOf(bool eight, float *out, float *done, const float *rgb, const uint8_t *k, int w,
                 const RowTrend *of) {
  if (done) {
    const int x = eight ? Level0Row8<kTrend, true>(out, done, rgb, k, w, of) : 0;
    Level0Row<kTrend, true>(out, done, rgb, k, w, of, x);
  } else {
    const int x = eight ? Level0Row8<kTrend, false>(out, done, rgb, k, w, of) : 0;
    Level0Row<kTrend, false>(out, done, rgb, k, w, of, x);
  }
}

void EarlyRowsOf(bool eight, float *out, float *t1, float *t2, const float *rgb, const float *x1,
                 const float *x2, const uint8_t *k, int w, float v) {
  const int x = eight ? EarlyRows8(out, t1, t2, rgb, x1, x2, k, w, v) : 0;
  Level0Row<false>(out, nullptr, rgb, k, w, nullptr, x);
  TermRows(t1, t2, x1, x2, k, w, v, x);
}

// The first pair's weights into `out_weight`, the others' into `spare`.
void PullRowsOf(bool eight, const PullOf *rows, int n, const uint8_t *wa, const uint8_t *wb,
                int fine_w, uint8_t *out_weight, uint8_t *spare, int coarse_w) {
  int j = 0;
  if (eight) {
    const auto kernel = n == 3 ? (wb ? PullRows8<3, true> : PullRows8<3, false>)
                               : (wb ? PullRows8<1, true> : PullRows8<1, false>);
    j = kernel(rows, wa, wb, fine_w, out_weight);
  }
  for (int r = 0; r < n; ++r)
    PullRows(rows[r].a, wa, rows[r].b, wb, fine_w, rows[r].out, r ? spare : out_weight, coarse_w,
             j);
}

void CoarseRow::Make(int lo, int hi) {
  lo = std::max(lo, ready);
  hi = std::min(std::max(hi, lo + kAtOnce), coarse_w);
  if (hi <= lo) return;
  const std::size_t start = static_cast<std::size_t>(lo) * 3;
  const std::size_t end = static_cast<std::size_t>(hi) * 3;
  Between(out, c0, c1, t, eight ? BetweenOf8(out, c0, c1, t, start, end) : start, end);
  ready = hi;
}

template <bool kTrend, bool kUnknownOnly>
void FilledRowOf(bool eight, float *out, const float *own, const uint8_t *k, int w,
                 CoarseRow *between, const Across *a, const RowTrend *of, const Range *within) {
  const int x =
      eight ? FilledRow8<kTrend, kUnknownOnly>(out, own, k, w, between, a, of, within) : 0;
  FilledRow<kTrend, kUnknownOnly>(out, own, k, w, between, a, of, within, x);
}

}  // namespace

struct Fill::State {
  State(int width, int height, const uint8_t *k, bool f, bool e)
      : w(width), h(height), known(k), follow(f), eight(e) {}
  int w, h;
  const uint8_t *known;
  bool follow, eight;

  // The trend: what Measure gathers, then the fit.
  int measured_rows = 0;
  std::size_t seen = 0;
  double ata[kTerms][kTerms] = {};
  double atb[3][kTerms] = {};
  float least[3], most[3];
  bool fitted = false, trend = false;
  double coef[3][kTerms] = {};
  std::vector<double> powers;  // Measure: x^0 to x^4 of every sampled x
  // The trend's terms of x for every value of a row, and x.
  Floats of_x, x_of;

  // The pyramid: sizes of every level, the streamed ones (0 to first_held - 1)
  // as rings, the held ones whole.
  std::vector<int> lw, lh;
  int top = 0, first_held = 0;
  std::vector<Rows> pulled;    // streamed levels
  std::vector<Rows> pushed;    // streamed levels from 1
  std::vector<Rows> held;      // levels first_held to top, whole
  std::vector<Across> across;  // [l]: level l reading level l + 1
  bool keep = false;           // Finish: rows kept for the push
  // Finish: the filled rows of level 0 where known, made with its pulled
  // rows, until the push fills the rest.
  Rows finished;
  Floats row, between;

  // Pulled while the rows are still measured (the finishing's road, one
  // pass the fewer): the values without the trend, and beside them the
  // terms of x and y of their pixels, pulled with the same weights.
  // Pulling is linear, so the trend's pull is the fit of the pulled terms:
  // taken off the first held level once fitted, that level is as if pulled
  // after the fit, to float rounding.
  bool early = false;
  std::vector<Rows> terms;     // streamed level l: [2 l] x, y, x²; [2 l + 1] xy, y², 0
  Rows held_terms[2];          // the same at the first held level
  Floats x_terms[2];           // per pixel of a row: x, 0, x² and x, 0, 0
  std::vector<uint8_t> spare;  // the weights a pull of terms writes again
  Floats full_terms;           // level 1's x, -, x² where all four are known

  const uint8_t *Weight(int l, int y) {
    return l == 0 ? known + static_cast<std::size_t>(y) * w
                  : pulled[static_cast<std::size_t>(l)].Weight(y);
  }

  RowTrend TrendOf(int y) const {
    const double sy = 2.0 / std::max(1, h);
    const double v = (y + 0.5) * sy - 1;
    float k[3], l[3];
    for (int c = 0; c < 3; ++c) {
      k[c] = static_cast<float>(coef[c][2] * v + coef[c][5] * (v * v));
      l[c] = static_cast<float>(coef[c][4] * v);
    }
    return {of_x.data(), x_of.data(), PerChannel(k), PerChannel(l)};
  }

  // Once the rows are measured: the fit, and room for the held levels
  // (measuring needs none of them).
  void Begin() {
    if (fitted) return;
    fitted = true;
    std::vector<double>().swap(powers);
    for (int l = first_held + static_cast<int>(held.size()); l <= top; ++l) {
      held.emplace_back();
      held.back().Reset(lw[static_cast<std::size_t>(l)], lh[static_cast<std::size_t>(l)]);
    }
    Fit();
  }

  void Fit() {
    // A fit over a small part of the frame says little about the rest.
    constexpr double kLeastShareForTrend = 0.2;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    if (!follow || seen < kLeastShareForTrend * static_cast<double>(pixels)) return;
    for (int r = 0; r < kTerms; ++r)
      for (int j = 0; j < r; ++j) ata[r][j] = ata[j][r];
    for (int c = 0; c < 3; ++c) {
      double a[kTerms][kTerms];
      std::copy(&ata[0][0], &ata[0][0] + kTerms * kTerms, &a[0][0]);
      std::copy(atb[c], atb[c] + kTerms, coef[c]);
      if (!Solve(a, coef[c])) return;
    }
    trend = true;
    const double sx = 2.0 / std::max(1, w);
    of_x.assign(static_cast<std::size_t>(w) * 3 + kSlack, 0.0f);
    x_of.assign(of_x.size(), 0.0f);
    for (int x = 0; x < w; ++x) {
      const double u = (x + 0.5) * sx - 1;
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = static_cast<std::size_t>(x) * 3 + c;
        of_x[i] = static_cast<float>((coef[c][0] + coef[c][1] * u) + coef[c][3] * (u * u));
        x_of[i] = static_cast<float>(u);
      }
    }
  }

  // Row `pulled[l].next` is written: on to the coarser level once its pair
  // is.
  void Done(int l) {
    Rows &rows = pulled[static_cast<std::size_t>(l)];
    const int y = rows.next++;
    // Level 0's push reads `finished`, not these.
    if (!keep || l == 0) rows.oldest = y % 2 ? y + 1 : y;
    const int up = l + 1;
    if (up > top || (keep && up >= first_held)) return;
    const int fine_h = lh[static_cast<std::size_t>(l)];
    if (y % 2 == 0 && y + 1 < fine_h) return;
    const int y0 = y - y % 2;
    const float *b = y0 < y ? rows.Rgb(y) : nullptr;
    const uint8_t *wb = y0 < y ? Weight(l, y) : nullptr;
    // The values into the coarser level's row coarse_y, and the terms
    // beside (into `to`), with the same weights.
    const auto pull = [&](Rows &coarse, int coarse_y, Rows *to) {
      PullOf of[3] = {{rows.Rgb(y0), b, coarse.Rgb(coarse_y)}, {}, {}};
      for (int t = 0; early && t < 2; ++t) {
        Rows &fine = terms[static_cast<std::size_t>(2 * l + t)];
        of[1 + t] = {fine.Rgb(y0), y0 < y ? fine.Rgb(y) : nullptr, to[t].Rgb(coarse_y)};
      }
      if (early && l == 0 && b) {
        // As the pull of TermRows' y (0 + y) in rows y0 and y, all known.
        const float ya = 0.0f + TermY(y0), yb = 0.0f + TermY(y);
        of[1].full = full_terms.data();
        of[1].full_y = ((((ya + ya) + yb) + yb) + 0.0f) * 0.25f;
      }
      PullRowsOf(eight, of, early ? 3 : 1, Weight(l, y0), wb, lw[static_cast<std::size_t>(l)],
                 coarse.Weight(coarse_y), spare.data(), lw[static_cast<std::size_t>(up)]);
    };
    if (up == first_held) {
      pull(held.front(), y / 2, held_terms);
      return;
    }
    Rows &coarse = pulled[static_cast<std::size_t>(up)];
    coarse.MakeRoom();
    pull(coarse, coarse.next, early ? &terms[2 * static_cast<std::size_t>(up)] : nullptr);
    Done(up);
  }

  // Level 0's next row from the values: without its trend, 0 where not known.
  void Level0(const float *rgb) {
    Rows &rows = pulled.front();
    rows.MakeRoom();
    const int y = rows.next;
    const uint8_t *k = known + static_cast<std::size_t>(y) * w;
    float *done = nullptr;
    if (keep) {
      finished.MakeRoom();
      done = finished.Rgb(finished.next++);
    }
    if (trend) {
      const RowTrend t = TrendOf(y);
      Level0RowOf<true>(eight, rows.Rgb(y), done, rgb, k, w, &t);
    } else {
      Level0RowOf<false>(eight, rows.Rgb(y), done, rgb, k, w, nullptr);
    }
    Done(0);
  }

  // The first row pulled before the fit: room for the terms and the first held level.
  void BeginEarly() {
    early = true;
    for (int l = 0; l < first_held; ++l)
      for (int t = 0; t < 2; ++t) {
        terms.emplace_back();
        terms.back().Reset(lw[static_cast<std::size_t>(l)], 2, false);
      }
    const int hw = lw[static_cast<std::size_t>(first_held)];
    const int hh = lh[static_cast<std::size_t>(first_held)];
    for (Rows &t : held_terms) t.Reset(hw, hh, false);
    held.emplace_back();
    held.back().Reset(hw, hh);
    spare.assign(static_cast<std::size_t>(lw[1]) + kSlack, 0);
    const double sx = 2.0 / std::max(1, w);
    for (Floats &x : x_terms) x.assign(static_cast<std::size_t>(w) * 3 + kSlack, 0.0f);
    for (int x = 0; x < w; ++x) {
      const double u = (x + 0.5) * sx - 1;
      const std::size_t i = static_cast<std::size_t>(x) * 3;
      x_terms[0][i] = x_terms[1][i] = static_cast<float>(u);
      x_terms[0][i + 2] = static_cast<float>(u * u);
    }
    // Level 0's terms x and x² pulled where a pair of rows is all known:
    // TermRows' (x + 0, y, x² + 0) in both, the same on every pair.
    Floats both(x_terms[0].size());
    for (std::size_t i = 0; i < both.size(); ++i) both[i] = x_terms[0][i] + 0.0f;
    const std::vector<uint8_t> all(static_cast<std::size_t>(w), 1);
    std::vector<uint8_t> weights(spare.size());
    full_terms.assign(static_cast<std::size_t>(lw[1]) * 3 + kSlack, 0.0f);
    PullRows(both.data(), all.data(), both.data(), all.data(), w, full_terms.data(), weights.data(),
             lw[1], 0);
  }

  // Level 0's term y of row y (TermRows' v).
  float TermY(int y) const { return static_cast<float>((y + 0.5) * (2.0 / std::max(1, h)) - 1); }

  // Level 0's next row before the fit: the values as they are, and their terms.
  void Level0Early(const float *rgb) {
    Rows &rows = pulled.front();
    rows.MakeRoom();
    const int y = rows.next;
    const uint8_t *k = known + static_cast<std::size_t>(y) * w;
    const float v = TermY(y);
    EarlyRowsOf(eight, rows.Rgb(y), terms[0].Rgb(y), terms[1].Rgb(y), rgb, x_terms[0].data(),
                x_terms[1].data(), k, w, v);
    Done(0);
  }

  // Every row pulled before the fit: the fit, and the trend's pull taken
  // off the first held level.
  void EndEarly() {
    Begin();
    if (trend) {
      Rows &level = held.front();
      const std::size_t n = static_cast<std::size_t>(level.width) * level.cap;
      const float *t1 = held_terms[0].Rgb(0), *t2 = held_terms[1].Rgb(0);
      float *values = level.Rgb(0);
      for (std::size_t j = 0; j < n; ++j) {
        if (!level.weight[j]) continue;
        const double of[kTerms] = {1.0,           t1[j * 3], t1[j * 3 + 1],
                                   t1[j * 3 + 2], t2[j * 3], t2[j * 3 + 1]};
        for (int c = 0; c < 3; ++c) {
          double fit = 0.0;
          for (int r = 0; r < kTerms; ++r) fit += coef[c][r] * of[r];
          values[j * 3 + c] = static_cast<float>(values[j * 3 + c] - fit);
        }
      }
    }
    for (Rows &t : held_terms) t = Rows();
    terms.clear();
    Floats().swap(full_terms);
    early = false;
  }

  void EnsurePulled(int l, int y, RowSource &source) {
    while (pulled[static_cast<std::size_t>(l)].next <= y) {
      source.Next(row.data());
      Level0(row.data());
    }
  }

  // The coarser rows for finer row y at level l, pushed.
  std::pair<const float *, const float *> Coarse(int l, const Down &d, RowSource &source) {
    const int up = l + 1;
    if (up >= first_held) {
      Rows &level = held[static_cast<std::size_t>(up - first_held)];
      return {level.Rgb(d.y0), level.Rgb(d.y1)};
    }
    Pushed(up, d.y1, source);
    Rows &rows = pushed[static_cast<std::size_t>(up)];
    rows.oldest = d.y0;
    return {rows.Rgb(d.y0), rows.Rgb(d.y1)};
  }

  // Row y of level l as filled from level l + 1 (its rows c0 and c1): into
  // `out`, which may be the row itself.
  template <bool kTrend, bool kUnknownOnly = false>
  void FillFromCoarse(int l, float *out, const float *own, const uint8_t *weight,
                      std::pair<const float *, const float *> coarse, const Down &d,
                      const RowTrend *t, const Range *range) {
    const int fw = lw[static_cast<std::size_t>(l)];
    const bool any_unknown = std::memchr(weight, 0, static_cast<std::size_t>(fw)) != nullptr;
    if (kUnknownOnly && !any_unknown) return;
    // The coarser row is read only where a pixel has no weight.
    CoarseRow row{
        between.data(), coarse.first, coarse.second, lw[static_cast<std::size_t>(l) + 1], d.t,
        eight};
    CoarseRow *from = coarse.first && any_unknown ? &row : nullptr;
    const Across *a = l < top ? &across[static_cast<std::size_t>(l)] : nullptr;
    FilledRowOf<kTrend, kUnknownOnly>(eight, out, own, weight, fw, from, a, t, range);
  }

  // Row y of streamed level l >= 1, pushed.
  void Pushed(int l, int y, RowSource &source) {
    Rows &rows = pushed[static_cast<std::size_t>(l)];
    while (rows.next <= y) {
      const int k = rows.next;
      EnsurePulled(l, k, source);
      const Down d = DownOf(k, lh[static_cast<std::size_t>(l) + 1]);
      const auto coarse = Coarse(l, d, source);
      Rows &fine = pulled[static_cast<std::size_t>(l)];
      rows.MakeRoom();
      FillFromCoarse<false>(l, rows.Rgb(k), fine.Rgb(k), fine.Weight(k), coarse, d, nullptr,
                            nullptr);
      ++rows.next;
      fine.oldest = k + 1;
    }
  }

  // The held levels: pulled up to the top, then pushed back down to the first held.
  void Spread() {
    for (int l = first_held + 1; l <= top; ++l) {
      Rows &fine = held[static_cast<std::size_t>(l - 1 - first_held)];
      Rows &coarse = held[static_cast<std::size_t>(l - first_held)];
      const int fh = lh[static_cast<std::size_t>(l) - 1];
      const int fw = lw[static_cast<std::size_t>(l) - 1];
      for (int y = 0; y < fh; y += 2) {
        const bool pair = y + 1 < fh;
        const PullOf of{fine.Rgb(y), pair ? fine.Rgb(y + 1) : nullptr, coarse.Rgb(y / 2)};
        PullRowsOf(eight, &of, 1, fine.Weight(y), pair ? fine.Weight(y + 1) : nullptr, fw,
                   coarse.Weight(y / 2), nullptr, lw[static_cast<std::size_t>(l)]);
      }
    }
    for (int l = top - 1; l >= first_held; --l) {
      Rows &fine = held[static_cast<std::size_t>(l - first_held)];
      Rows &coarse = held[static_cast<std::size_t>(l + 1 - first_held)];
      for (int y = 0; y < lh[static_cast<std::size_t>(l)]; ++y) {
        const Down d = DownOf(y, lh[static_cast<std::size_t>(l) + 1]);
        FillFromCoarse<false>(l, fine.Rgb(y), fine.Rgb(y), fine.Weight(y),
                              {coarse.Rgb(d.y0), coarse.Rgb(d.y1)}, d, nullptr, nullptr);
      }
    }
  }
};

Fill::Fill(int width, int height, const uint8_t *known, bool follow_trend, Lanes lanes)
    : state_(std::make_unique<State>(width, height, known, follow_trend,
                                     lanes == Lanes::kEight && HasEightLanes())) {
  State &s = *state_;
  for (int c = 0; c < 3; ++c) {
    s.least[c] = std::numeric_limits<float>::infinity();
    s.most[c] = -std::numeric_limits<float>::infinity();
  }
  s.lw.push_back(width);
  s.lh.push_back(height);
  while (s.lw.back() > 1 || s.lh.back() > 1) {
    s.lw.push_back((s.lw.back() + 1) / 2);
    s.lh.push_back((s.lh.back() + 1) / 2);
  }
  s.top = static_cast<int>(s.lw.size()) - 1;
  s.first_held = std::max(1, std::min(kStreamedLevels, s.top));
  s.pulled.resize(static_cast<std::size_t>(s.first_held));
  s.pushed.resize(static_cast<std::size_t>(s.first_held));
  for (int l = 0; l < s.top; ++l)
    s.across.push_back(
        AcrossOf(s.lw[static_cast<std::size_t>(l)], s.lw[static_cast<std::size_t>(l) + 1]));
  for (int l = 0; l < s.first_held; ++l)
    s.pulled[static_cast<std::size_t>(l)].Reset(s.lw[static_cast<std::size_t>(l)], 2, l > 0);
  s.row.resize(static_cast<std::size_t>(width) * 3);
  s.between.resize(static_cast<std::size_t>(s.lw.size() > 1 ? s.lw[1] : 1) * 3 + kSlack);
  if (follow_trend) {
    const double sx = 2.0 / std::max(1, width);
    for (int x = 0; x < width; x += 2) {
      const double u = (x + 0.5) * sx - 1, uu = u * u;
      s.powers.insert(s.powers.end(), {1.0, u, uu, u * uu, uu * uu, 0.0});
    }
  }
}

Fill::~Fill() = default;

void Fill::Measure(const float *rgb) {
  State &s = *state_;
  if (s.measured_rows == s.h) return;  // no row of the frame
  const int y = s.measured_rows++;
  const uint8_t *k = s.known + static_cast<std::size_t>(y) * s.w;
  double of_x[5], of_value[3][3];
  // The sums only while they may still be fitted (following the trend, before the pull).
  const bool sampled = y % 2 == 0 && !s.powers.empty();
  RangeLanes lanes;
  Sums sums;
  int x = 0;
  if (s.eight) {
    std::size_t seen = 0;
    bool tied = false;
    x = MeasureRow8(rgb, k, s.w, sampled ? s.powers.data() : nullptr, &lanes, &seen, &tied, &sums);
    // Zeros of either sign least or most: the range the four-lane way.
    if (tied) {
      s.seen += RangeOfRow(rgb, k, s.w, s.least, s.most);
    } else {
      s.seen += seen + RangeOfRow(rgb, k, s.w, s.least, s.most, lanes, x);
    }
  } else {
    s.seen += RangeOfRow(rgb, k, s.w, s.least, s.most);
  }
  if (!sampled) return;
  SumsOfRow(rgb, k, s.w, s.powers.data(), of_x, of_value, sums, x / 2);
  // Along the row y is the same: each sum of products of the terms is a
  // sum of a power of x times a power of y. The upper half: the lower is
  // the same sums, taken at the fit.
  const double v = (y + 0.5) * (2.0 / std::max(1, s.h)) - 1;
  const double of_y[5] = {1.0, v, v * v, v * (v * v), (v * v) * (v * v)};
  for (int r = 0; r < kTerms; ++r) {
    for (int j = r; j < kTerms; ++j)
      s.ata[r][j] += of_x[kPowerOfX[r] + kPowerOfX[j]] * of_y[kPowerOfY[r] + kPowerOfY[j]];
    for (int c = 0; c < 3; ++c) s.atb[c][r] += of_value[c][kPowerOfX[r]] * of_y[kPowerOfY[r]];
  }
}

void Fill::Pull(const float *rgb) {
  State &s = *state_;
  if (s.top == 0 || s.pulled.front().next == s.h) return s.Begin();
  // Rows pulled while others are still to be measured are pulled before the fit.
  if (!s.fitted && !s.early && s.follow && s.measured_rows < s.h) s.BeginEarly();
  if (!s.early) {
    s.Begin();
    s.Level0(rgb);
  } else {
    s.Level0Early(rgb);
  }
  if (s.pulled.front().next < s.h) return;
  if (s.early) s.EndEarly();  // the terms are let go
  s.Spread();
}

void Fill::Finish(RowSource &rows, const RowSink &out) {
  State &s = *state_;
  s.Begin();
  s.keep = true;
  for (int l = 0; l < s.first_held; ++l) {
    // Room for the rows a level runs ahead of its push, as measured (grown when short).
    const int ahead = (1 << (s.first_held - l)) + 2;
    s.pulled[static_cast<std::size_t>(l)].Reset(s.lw[static_cast<std::size_t>(l)],
                                                l > 0 ? ahead : 2, l > 0);
    if (l == 0) s.finished.Reset(s.w, ahead, false);
    s.pushed[static_cast<std::size_t>(l)].Reset(s.lw[static_cast<std::size_t>(l)], 3, false);
  }
  const Range range{PerChannel(s.least), PerChannel(s.most)};
  for (int y = 0; y < s.h; ++y) {
    s.EnsurePulled(0, y, rows);
    std::pair<const float *, const float *> coarse{nullptr, nullptr};
    Down d{0, 0, 0.0f};
    if (s.top > 0) {
      d = DownOf(y, s.lh[1]);
      coarse = s.Coarse(0, d, rows);
    }
    // Known pixels are filled already: the push fills the others.
    float *done = s.finished.Rgb(y);
    const uint8_t *k = s.known + static_cast<std::size_t>(y) * s.w;
    if (s.trend) {
      // The trend again rather than a ring of it.
      const RowTrend t = s.TrendOf(y);
      s.FillFromCoarse<true, true>(0, done, done, k, coarse, d, &t, &range);
    } else {
      s.FillFromCoarse<false, true>(0, done, done, k, coarse, d, nullptr, nullptr);
    }
    s.finished.oldest = y + 1;
    out(y, done);
  }
}

}  // namespace cleanplate
