// Order statistics of float values: quantiles by counting the values' keys,
// medians of the few values a pixel has over the frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "box.h"
#include "half_float.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace cleanplate {

// A float's bits as an unsigned number in the floats' order.
inline uint32_t OrderKey(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

inline float FromOrderKey(uint32_t key) {
  const uint32_t b = (key & 0x80000000u) ? (key ^ 0x80000000u) : ~key;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The value at `share` (0..1) of the sorted order. Found by counting the
// values' keys 16 bits at a time: two passes over a frame's worth of values
// instead of a selection that moves them around.
inline float Quantile(const std::vector<float> &values, double share) {
  if (values.empty()) return 0.0f;
  std::size_t k =
      std::min(values.size() - 1,
               static_cast<std::size_t>(std::floor(share * static_cast<double>(values.size()))));
  std::vector<std::size_t> count(65536, 0);
  for (float v : values) ++count[OrderKey(v) >> 16];
  uint32_t high = 0;
  while (k >= count[high]) k -= count[high++];
  std::fill(count.begin(), count.end(), 0);
  for (float v : values) {  // no branch: which values share the high half is no pattern
    const uint32_t key = OrderKey(v);
    count[key & 0xffffu] += (key >> 16) == high;
  }
  uint32_t low = 0;
  while (k >= count[low]) k -= count[low++];
  return FromOrderKey(high << 16 | low);
}

// The median, the two middle values averaged for an even count; reorders `values`.
inline float Median(float *begin, float *end) {
  const std::ptrdiff_t n = end - begin;
  if (n <= 16) {
    // Few values, as per pixel over the frames: sorted in place.
    for (float *i = begin + 1; i < end; ++i) {
      const float v = *i;
      float *j = i;
      for (; j > begin && v < j[-1]; --j) *j = j[-1];
      *j = v;
    }
    return n % 2 ? begin[n / 2] : 0.5f * (begin[n / 2] + begin[n / 2 - 1]);
  }
  float *mid = begin + n / 2;
  std::nth_element(begin, mid, end);
  if (n % 2) return *mid;
  return 0.5f * (*mid + *std::max_element(begin, mid));
}

// A half's bits as a signed 16-bit number in the halves' order, −0 just
// below +0; the same map takes a key back to its half. Halves compared as
// keys need no float: the median over the frames sorts keys.
inline int16_t HalfKey(uint16_t h) {
  const uint16_t flip = (h & 0x8000u) ? 0x7fffu : 0u;
  return static_cast<int16_t>(h ^ flip);
}
inline uint16_t KeyHalf(int16_t key) {
  const uint16_t k = static_cast<uint16_t>(key);
  return static_cast<uint16_t>(k ^ ((k & 0x8000u) ? 0x7fffu : 0u));
}
// Above the key of every half up to infinity: a frame that does not show
// the screen at a pixel. Sorted, these come last.
constexpr int16_t kNoKey = 0x7fff;

// The key of a screen value in half precision; one brighter than half
// holds is kept at its largest value, not as infinity.
inline int16_t ScreenKey(float v) {
  return HalfKey(FloatToHalf(std::clamp(v, -kHalfMax, kHalfMax)));
}

#if defined(__SSE2__)
// The keys of four floats' halves in 32-bit lanes: the bits below the
// sign, flipped where it is negative.
__attribute__((always_inline)) inline __m128i HalfKey4(__m128 f) {
  const __m128i x = _mm_castps_si128(f);
  return _mm_xor_si128(HalfMagnitude4(_mm_and_si128(x, _mm_set1_epi32(0x7fffffff))),
                       _mm_srai_epi32(x, 31));
}

// ScreenKey of four values, in 32-bit lanes.
inline __m128i ScreenKey4(__m128 v) {
  return HalfKey4(_mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-kHalfMax)), _mm_set1_ps(kHalfMax)));
}

// ScreenKey4 of values each 2^-14 or more in magnitude: no half below the
// smallest normal to round.
inline __m128i NormalScreenKey4(__m128 v) {
  const __m128i x =
      _mm_castps_si128(_mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-kHalfMax)), _mm_set1_ps(kHalfMax)));
  return _mm_xor_si128(NormalHalfMagnitude4(_mm_and_si128(x, _mm_set1_epi32(0x7fffffff))),
                       _mm_srai_epi32(x, 31));
}

// ScreenKey4 of values that are 0 or from 2^-14 to 65504: the half's bits
// are the float's, its exponent moved down by the product with 2^-112
// (exact, and 0 stays 0), rounded to nearest even at the half's last place.
__attribute__((always_inline)) inline __m128i UnitNormalKey4(__m128 v) {
  const __m128i x = _mm_castps_si128(_mm_mul_ps(v, _mm_set1_ps(0x1p-112f)));
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(x, 13), _mm_set1_epi32(1));
  return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, _mm_set1_epi32(0xfff)), odd), 13);
}

// Whether every lane of these vectors is 2^-14 or more in magnitude (NaN is not).
inline bool AllNormalHalves(const __m128 *v, int n) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 least = _mm_and_ps(v[0], magnitude);
  for (int k = 1; k < n; ++k) least = _mm_min_ps(_mm_and_ps(v[k], magnitude), least);
  return _mm_movemask_ps(_mm_cmpge_ps(least, _mm_set1_ps(1.0f / 16384.0f))) == 0xf;
}

// The same keys of eight floats at once, for the roads that run where the
// processor has AVX2: each lane's operations as the four-lane forms', so
// the same bits. Keys in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i HalfMagnitude8(__m256i ax) {
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(ax, 13), _mm256_set1_epi32(1));
  const __m256i normal = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(ax, _mm256_set1_epi32(0xfff - 0x38000000)), odd), 13);
  const __m256i small = _mm256_sub_epi32(
      _mm256_castps_si256(_mm256_add_ps(_mm256_castsi256_ps(ax), _mm256_set1_ps(0.5f))),
      _mm256_set1_epi32(0x3f000000));
  const __m256i is_small = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x38800000), ax);
  return _mm256_blendv_epi8(normal, small, is_small);
}

__attribute__((target("avx2"))) inline __m256i NormalHalfMagnitude8(__m256i ax) {
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(ax, 13), _mm256_set1_epi32(1));
  return _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(ax, _mm256_set1_epi32(0xfff - 0x38000000)), odd), 13);
}

__attribute__((target("avx2"))) inline __m256i HalfKey8(__m256 f) {
  const __m256i x = _mm256_castps_si256(f);
  return _mm256_xor_si256(HalfMagnitude8(_mm256_and_si256(x, _mm256_set1_epi32(0x7fffffff))),
                          _mm256_srai_epi32(x, 31));
}

__attribute__((target("avx2"))) inline __m256 ClampToHalves8(__m256 v) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-kHalfMax)), _mm256_set1_ps(kHalfMax));
}

__attribute__((target("avx2"))) inline __m256i ScreenKey8(__m256 v) {
  return HalfKey8(ClampToHalves8(v));
}

__attribute__((target("avx2"))) inline __m256i NormalScreenKey8(__m256 v) {
  const __m256i x = _mm256_castps_si256(ClampToHalves8(v));
  return _mm256_xor_si256(NormalHalfMagnitude8(_mm256_and_si256(x, _mm256_set1_epi32(0x7fffffff))),
                          _mm256_srai_epi32(x, 31));
}

__attribute__((target("avx2"))) inline __m256i UnitNormalKey8(__m256 v) {
  const __m256i x = _mm256_castps_si256(_mm256_mul_ps(v, _mm256_set1_ps(0x1p-112f)));
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(x, 13), _mm256_set1_epi32(1));
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(0xfff)), odd),
                           13);
}

__attribute__((target("avx2"))) inline bool AllNormalHalves8(const __m256 *v, int n) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 least = _mm256_and_ps(v[0], magnitude);
  for (int k = 1; k < n; ++k) least = _mm256_min_ps(_mm256_and_ps(v[k], magnitude), least);
  return _mm256_movemask_ps(_mm256_cmp_ps(least, _mm256_set1_ps(1.0f / 16384.0f), _CMP_GE_OQ)) ==
         0xff;
}
#endif

// The most frames a pixel's median is taken over at once.
constexpr int kMostFrames = 64;

// Batcher's odd-even merge sort of `n` keys as pairs of places compared
// and exchanged: for 2^k places, less those reaching beyond n (those
// would hold kNoKey, which stays where it is).
inline std::vector<std::pair<uint8_t, uint8_t>> SortingNetwork(int n) {
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  int size = 1;
  while (size < n) size *= 2;
  for (int p = 1; p < size; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      for (int j = k % p; j + k < size; j += 2 * k) {
        for (int i = 0; i < k && i + j + k < size; ++i) {
          const int a = i + j, b = i + j + k;
          if (a / (2 * p) == b / (2 * p) && b < n)
            pairs.emplace_back(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        }
      }
    }
  }
  return pairs;
}

// Per pixel, the median of the halves that are not kNoKey among `frames`
// keys (frame f's channel c at keys[f * 3 + c][i]), the two middle ones
// averaged for an even count, as Median makes it of their floats; into
// rgb[i * 3 + c] (0 where no frame has a key) and measured[i] (1 where one
// has). `pairs`: SortingNetwork(min(frames, kMostFrames)). Sixteen pixels
// at a time where the processor has eight lanes, eight otherwise or when
// asked: the same bits.
void MediansOfKeys(const int16_t *const *keys, int frames, std::size_t count,
                   const std::vector<std::pair<uint8_t, uint8_t>> &pairs, uint16_t *rgb,
                   uint8_t *measured, Lanes lanes = Lanes::kEight);

}  // namespace cleanplate
