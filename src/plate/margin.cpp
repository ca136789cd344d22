#include "margin.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "box.h"
#include "clean_plate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace cleanplate {

namespace {

// Felzenszwalb and Huttenlocher's lower envelope of parabolas, in place on
// `f` (n values `stride` apart). "No zero in reach" is a large finite value,
// so that the envelope's arithmetic stays finite.
constexpr double kFar = 1e20;

void SquaredDistance1d(float *f, std::ptrdiff_t stride, int n, std::vector<double> &d,
                       std::vector<int> &v, std::vector<double> &z) {
  const auto at = [&](int q) { return static_cast<double>(f[q * stride]); };
  const auto cross = [&](int q, int p) {
    return ((at(q) + double(q) * q) - (at(p) + double(p) * p)) / (2.0 * (q - p));
  };
  std::size_t k = 0;
  v[0] = 0;
  z[0] = -std::numeric_limits<double>::infinity();
  z[1] = std::numeric_limits<double>::infinity();
  for (int q = 1; q < n; ++q) {
    double s = cross(q, v[k]);
    while (s <= z[k]) s = cross(q, v[--k]);  // z[0] is -infinity: stops at 0
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = std::numeric_limits<double>::infinity();
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    d[static_cast<std::size_t>(q)] = double(q - v[k]) * (q - v[k]) + at(v[k]);
  }
  for (int q = 0; q < n; ++q)
    f[q * stride] = static_cast<float>(std::min(d[static_cast<std::size_t>(q)], kFar));
}

}  // namespace

std::vector<float> SquaredDistanceToZero(const std::vector<uint8_t> &mask, int width, int height) {
  std::vector<float> f(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) f[i] = mask[i] ? static_cast<float>(kFar) : 0.0f;
  const int n = std::max(width, height);
  std::vector<double> d(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n) + 1);
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int x = 0; x < width; ++x) SquaredDistance1d(f.data() + x, width, height, d, v, z);
  for (int y = 0; y < height; ++y)
    SquaredDistance1d(f.data() + static_cast<std::size_t>(y) * width, 1, width, d, v, z);
  return f;
}

void Shrink(std::vector<uint8_t> &mask, int width, int height, int radius) {
  if (radius <= 0) return;
  const std::vector<float> d2 = SquaredDistanceToZero(mask, width, height);
  const float r2 = static_cast<float>(radius) * static_cast<float>(radius);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = mask[i] && d2[i] > r2;
}

// Distance along each row to the nearest pixel that is not screen, up to
// `cap` (meaning farther): two passes, from the left and from the right.
void RowDistances(const uint8_t *mask, int w, int cap, int *near) {
  int d = cap;
  for (int x = 0; x < w; ++x) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = d;
  }
  d = cap;
  for (int x = w - 1; x >= 0; --x) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = std::min(near[x], d);
  }
}

namespace {

// The widest reach along the row dy away that is still within r: t² + dy² <= r².
constexpr int Reach(int dy, int r) {
  int t = 0;
  while ((t + 1) * (t + 1) + dy * dy <= r * r) ++t;
  return t;
}

#if defined(__SSE2__)
// The byte kernels below thirty-two pixels at a time where the processor
// has AVX2, chosen when it runs: integer steps, so the same bytes.
#define MARGIN_AVX2 __attribute__((target("avx2")))

MARGIN_AVX2 inline __m256i Bytes32(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

MARGIN_AVX2 std::size_t RowNear32(const uint8_t *mask, std::size_t n, int cap, uint8_t *near) {
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i e = Bytes32(mask + x), sum = e;
    for (int t = 1; t < cap; ++t) {
      e = _mm256_and_si256(e, _mm256_and_si256(Bytes32(mask + x - t), Bytes32(mask + x + t)));
      sum = _mm256_add_epi8(sum, e);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(near + x), sum);
  }
  return x;
}

// 0xff where d is within reach.
MARGIN_AVX2 inline __m256i Within32(__m256i d, int reach) {
  return _mm256_cmpeq_epi8(_mm256_subs_epu8(d, _mm256_set1_epi8(static_cast<char>(reach))),
                           _mm256_setzero_si256());
}

// Rows D to R away met as ClearMarginOfRadius meets them, unrolled by the
// compiler through the recursion.
template <int R, int D>
MARGIN_AVX2 inline void Reach32(const uint8_t *const *near, std::size_t x, __m256i &nearest,
                                __m256i &drop) {
  if constexpr (D <= R) {
    const __m256i pair = _mm256_min_epu8(Bytes32(near[R - D] + x), Bytes32(near[R + D] + x));
    if constexpr (Reach(D, R) == Reach(D - 1, R)) {
      nearest = _mm256_min_epu8(nearest, pair);
    } else {
      drop = _mm256_or_si256(drop, Within32(nearest, Reach(D - 1, R)));
      nearest = pair;
    }
    Reach32<R, D + 1>(near, x, nearest, drop);
  }
}

template <int R>
MARGIN_AVX2 std::size_t ClearMarginOfRadius32(const uint8_t *const *near, std::size_t n,
                                              int16_t *const *keys, int16_t none) {
  const __m256i no = _mm256_set1_epi16(none);
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i nearest = Bytes32(near[R] + x), drop = _mm256_setzero_si256();
    Reach32<R, 1>(near, x, nearest, drop);
    drop = _mm256_or_si256(drop, Within32(nearest, Reach(R, R)));
    if (_mm256_movemask_epi8(drop) == 0) continue;
    // Each byte's verdict over the two bytes of its key.
    const __m256i halves[2] = {_mm256_cvtepi8_epi16(_mm256_castsi256_si128(drop)),
                               _mm256_cvtepi8_epi16(_mm256_extracti128_si256(drop, 1))};
    for (int c = 0; c < 3; ++c) {
      for (int h = 0; h < 2; ++h) {
        __m256i *at = reinterpret_cast<__m256i *>(keys[c] + x + 16 * h);
        _mm256_storeu_si256(at, _mm256_blendv_epi8(_mm256_loadu_si256(at), no, halves[h]));
      }
    }
  }
  return x;
}
#endif

template <typename Near>
void RowNearOf(const uint8_t *mask, int w, int cap, Near *near, uint8_t *eroded,
               [[maybe_unused]] bool eight) {
  const std::size_t n = static_cast<std::size_t>(w);
#if defined(__SSE2__)
  if constexpr (sizeof(Near) == 1) {
    // Sixteen pixels at a time, every erosion in registers: mask bytes are 0 or 1.
    constexpr int kMostErosions = 16;
    if (cap <= kMostErosions) {
      std::size_t x = eight ? RowNear32(mask, n, cap, near) : 0;
      for (; x + 16 <= n; x += 16) {
        const auto at = [&](std::ptrdiff_t d) {
          return _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask + x + d));
        };
        __m128i e = at(0), sum = e;
        for (int t = 1; t < cap; ++t) {
          e = _mm_and_si128(e, _mm_and_si128(at(-t), at(t)));
          sum = _mm_add_epi8(sum, e);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(near + x), sum);
      }
      for (; x < n; ++x) {
        const uint8_t *at = mask + x;
        uint8_t e = at[0], sum = e;
        for (int t = 1; t < cap; ++t) {
          e = static_cast<uint8_t>(e & at[-t] & at[t]);
          sum = static_cast<uint8_t>(sum + e);
        }
        near[x] = sum;
      }
      return;
    }
  }
#endif
  // Near, one erosion at a time: a pixel is t + 1 or more from what is not
  // screen when the t-th erosion of the row still holds it. Vectorises; past
  // a few steps the two running passes cost less.
  constexpr int kMostErosions = 16;
  if (cap <= kMostErosions) {
    uint8_t *e = eroded;
    std::copy(mask, mask + n, e);
    for (std::size_t x = 0; x < n; ++x) near[x] = mask[x];
    for (int t = 1; t < cap; ++t) {
      const uint8_t *left = mask - t, *right = mask + t;
      for (std::size_t x = 0; x < n; ++x) {
        e[x] = static_cast<uint8_t>(e[x] & left[x] & right[x]);
        near[x] = static_cast<Near>(near[x] + e[x]);
      }
    }
    return;
  }
  int d = cap;
  for (std::size_t x = 0; x < n; ++x) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = static_cast<Near>(d);
  }
  d = cap;
  for (std::size_t x = n; x-- > 0;) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = static_cast<Near>(std::min<int>(near[x], d));
  }
}

template <typename Near>
void KeepClearOf(const Near *const *near, int w, int r, uint8_t *keep) {
  const std::size_t n = static_cast<std::size_t>(w);
  std::fill(keep, keep + n, uint8_t{1});
  for (int dy = -r; dy <= r; ++dy) {
    const Near *row = near[dy + r];
    if (row == nullptr) continue;
    const Near most = static_cast<Near>(Reach(dy, r));
    for (std::size_t x = 0; x < n; ++x) keep[x] = static_cast<uint8_t>(keep[x] & (row[x] > most));
  }
}

#if defined(__SSE2__)
// fn(1), fn(2), ... fn(N), each number a type, so that fn may branch on it when compiling.
template <typename Fn, std::size_t... I>
inline void EachOf(Fn &fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<int, static_cast<int>(I) + 1>{}), ...);
}

// ClearMargin of a margin known when compiling, sixteen pixels at a time,
// its loops unrolled: the rows of one reach (dy and -dy reach as far) are
// met by their nearest, so one comparison a reach. Every row is there: a
// row beyond the frame is given as the middle one, whose condition is the
// strictest.
template <int R>
std::size_t ClearMarginOfRadius(const uint8_t *const *near, std::size_t from, std::size_t n,
                                int16_t *const *keys, int16_t none) {
  const __m128i zero = _mm_setzero_si128(), no = _mm_set1_epi16(none);
  const auto row = [&](int k, std::size_t x) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(near[k] + x));
  };
  const auto beyond = [&](__m128i d, int reach) {  // 0xff where d is within reach
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(static_cast<char>(reach))), zero);
  };
  std::size_t x = from;
  for (; x + 16 <= n; x += 16) {
    __m128i nearest = row(R, x), drop = zero;
    // Rows d = 1 to R away, by a fold over them that the compiler unrolls.
    const auto step = [&](auto d) {
      constexpr int kD = decltype(d)::value;
      const __m128i pair = _mm_min_epu8(row(R - kD, x), row(R + kD, x));
      if constexpr (Reach(kD, R) == Reach(kD - 1, R)) {
        nearest = _mm_min_epu8(nearest, pair);
      } else {
        drop = _mm_or_si128(drop, beyond(nearest, Reach(kD - 1, R)));
        nearest = pair;
      }
    };
    EachOf(step, std::make_index_sequence<R>());
    const int reach = Reach(R, R);
    drop = _mm_or_si128(drop, beyond(nearest, reach));
    if (_mm_movemask_epi8(drop) == 0) continue;  // most pixels keep their keys as they are
    const __m128i halves[2] = {_mm_unpacklo_epi8(drop, drop), _mm_unpackhi_epi8(drop, drop)};
    for (int c = 0; c < 3; ++c) {
      for (int h = 0; h < 2; ++h) {
        __m128i *at = reinterpret_cast<__m128i *>(keys[c] + x + 8 * h);
        const __m128i k = _mm_loadu_si128(at);
        _mm_storeu_si128(
            at, _mm_or_si128(_mm_andnot_si128(halves[h], k), _mm_and_si128(halves[h], no)));
      }
    }
  }
  return x;
}

constexpr int kMostUnrolledMargin = 16;

template <std::size_t... R>
std::size_t ClearMarginUnrolled(int r, const uint8_t *const *near, std::size_t n,
                                int16_t *const *keys, int16_t none, bool wide,
                                std::index_sequence<R...>) {
  std::size_t done = 0;
  (void)((r == static_cast<int>(R) + 1 &&
          (done = ClearMarginOfRadius<static_cast<int>(R) + 1>(
               near, wide ? ClearMarginOfRadius32<static_cast<int>(R) + 1>(near, n, keys, none) : 0,
               n, keys, none),
           true)) ||
         ...);
  return done;
}
#endif

template <typename Near>
void ClearMarginOf(const Near *const *near, int w, int r, int16_t *const *keys, int16_t none,
                   [[maybe_unused]] bool eight) {
  const std::size_t n = static_cast<std::size_t>(w);
#if defined(__SSE2__)
  if constexpr (sizeof(Near) == 1) {
    if (r >= 1 && r <= kMostUnrolledMargin && near[r] != nullptr) {
      const uint8_t *rows[2 * kMostUnrolledMargin + 1];
      for (int k = 0; k <= 2 * r; ++k) rows[k] = near[k] != nullptr ? near[k] : near[r];
      std::size_t x = ClearMarginUnrolled(r, rows, n, keys, none, eight,
                                          std::make_index_sequence<kMostUnrolledMargin>());
      // The last pixels, fewer than sixteen, one at a time.
      int reach[2 * kMostUnrolledMargin + 1];
      for (int k = 0; k <= 2 * r; ++k) reach[k] = Reach(k - r, r);
      for (; x < n; ++x) {
        bool keep = true;
        for (int k = 0; k <= 2 * r; ++k) keep = keep && rows[k][x] > reach[k];
        for (int c = 0; !keep && c < 3; ++c) keys[c][x] = none;
      }
      return;
    }
  }
#endif
  if (n == 0) return;
  // Other margins, and distances of 16 bits: KeepClear's verdict, then the keys.
  std::vector<uint8_t> keep(n);
  KeepClearOf(near, w, r, keep.data());
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i) keys[c][i] = keep[i] ? keys[c][i] : none;
}

}  // namespace

void RowNear(const uint8_t *mask, int w, int cap, uint16_t *near, uint8_t *eroded) {
  RowNearOf(mask, w, cap, near, eroded, false);
}
void RowNear(const uint8_t *mask, int w, int cap, uint8_t *near, uint8_t *eroded, Lanes lanes) {
  RowNearOf(mask, w, std::min(cap, 255), near, eroded, lanes == Lanes::kEight && HasEightLanes());
}
void KeepClear(const uint16_t *const *near, int w, int r, uint8_t *keep) {
  KeepClearOf(near, w, r, keep);
}
void KeepClear(const uint8_t *const *near, int w, int r, uint8_t *keep) {
  KeepClearOf(near, w, r, keep);
}
void ClearMargin(const uint16_t *const *near, int w, int r, int16_t *const *keys, int16_t none) {
  ClearMarginOf(near, w, r, keys, none, false);
}
void ClearMargin(const uint8_t *const *near, int w, int r, int16_t *const *keys, int16_t none,
                 Lanes lanes) {
  ClearMarginOf(near, w, r, keys, none, lanes == Lanes::kEight && HasEightLanes());
}

}  // namespace cleanplate
