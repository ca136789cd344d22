#include "order.h"

#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cleanplate {

namespace {

// The middle key of an odd count; of an even, the two middle ones averaged.
uint16_t MiddleHalf(int16_t lower, int16_t upper, bool odd) {
  const uint16_t h = KeyHalf(upper);
  return odd ? h : FloatToHalf(0.5f * (HalfToFloat(h) + HalfToFloat(KeyHalf(lower))));
}

// Any count of frames, a pixel at a time.
void MediansOneByOne(const int16_t *const *keys, int frames, std::size_t count, uint16_t *rgb,
                     uint8_t *measured) {
  std::vector<int16_t> v;
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) {
      v.clear();
      for (int f = 0; f < frames; ++f) {
        const int16_t k = keys[f * 3 + c][i];
        if (k != kNoKey) v.push_back(k);
      }
      measured[i] = !v.empty();
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      const std::size_t m = v.size();
      rgb[i * 3 + static_cast<std::size_t>(c)] = MiddleHalf(v[(m - 1) / 2], v[m / 2], m % 2 != 0);
    }
  }
}

#if defined(__SSE2__)

// Eight pixels side by side, one 16-bit lane each: the network's pairs are
// a minimum and a maximum of two vectors, and the frames that do not show
// the screen sort last.
constexpr std::size_t kLanes = 8;

inline void Exchange(__m128i &a, __m128i &b) {
  const __m128i lo = _mm_min_epi16(a, b);
  b = _mm_max_epi16(a, b);
  a = lo;
}

inline __m128i KeyHalf8(__m128i key) {
  return _mm_xor_si128(key, _mm_and_si128(_mm_srai_epi16(key, 15), _mm_set1_epi16(0x7fff)));
}

// The key of the average of two keys' halves, as MiddleHalf makes it.
inline __m128i AverageKey8(__m128i lower, __m128i upper) {
  const __m128i zero = _mm_setzero_si128(), a = KeyHalf8(lower), b = KeyHalf8(upper);
  const auto average = [](__m128i x, __m128i y) {
    const __m128 mean = _mm_mul_ps(_mm_add_ps(HalfToFloat4(y), HalfToFloat4(x)), _mm_set1_ps(0.5f));
    return HalfKey4(mean);
  };
  const __m128i low = average(_mm_unpacklo_epi16(a, zero), _mm_unpacklo_epi16(b, zero));
  const __m128i high = average(_mm_unpackhi_epi16(a, zero), _mm_unpackhi_epi16(b, zero));
  return _mm_packs_epi32(low, high);
}

template <typename Sort>
void MediansBy8(const int16_t *const *keys, int frames, std::size_t count, Sort &&sort,
                uint16_t *rgb, uint8_t *measured) {
  const __m128i none = _mm_set1_epi16(kNoKey), one = _mm_set1_epi16(1);
  __m128i v[kMostFrames];
  for (std::size_t i0 = 0; i0 < count; i0 += kLanes) {
    const std::size_t lanes = std::min(kLanes, count - i0);
    __m128i n = _mm_set1_epi16(static_cast<int16_t>(frames));
    alignas(16) int16_t kept[kLanes], out[3][kLanes];
    for (int c = 0; c < 3; ++c) {
      for (int f = 0; f < frames; ++f) {
        const int16_t *in = keys[f * 3 + c] + i0;
        if (lanes == kLanes) {
          v[f] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        } else {
          alignas(16) int16_t tail[kLanes];
          for (std::size_t l = 0; l < kLanes; ++l) tail[l] = l < lanes ? in[l] : kNoKey;
          v[f] = _mm_load_si128(reinterpret_cast<const __m128i *>(tail));
        }
        if (c == 0) n = _mm_add_epi16(n, _mm_cmpeq_epi16(v[f], none));
      }
      if (c == 0) _mm_store_si128(reinterpret_cast<__m128i *>(kept), n);
      sort(v);
      // Each lane's middle places, (n - 1) / 2 and n / 2, picked by comparison.
      const __m128i at_upper = _mm_srai_epi16(n, 1);
      const __m128i at_lower = _mm_srai_epi16(_mm_sub_epi16(n, one), 1);
      __m128i up = _mm_setzero_si128(), lo = _mm_setzero_si128();
      for (int k = 0; k <= frames / 2; ++k) {
        const __m128i place = _mm_set1_epi16(static_cast<int16_t>(k));
        up = _mm_or_si128(up, _mm_and_si128(_mm_cmpeq_epi16(at_upper, place), v[k]));
        lo = _mm_or_si128(lo, _mm_and_si128(_mm_cmpeq_epi16(at_lower, place), v[k]));
      }
      const __m128i odd = _mm_cmpeq_epi16(_mm_and_si128(n, one), one);
      const __m128i empty = _mm_cmpeq_epi16(n, _mm_setzero_si128());
      __m128i key = up;
      // The average only where a lane holds an even count of frames.
      if (_mm_movemask_epi8(_mm_or_si128(odd, empty)) != 0xffff)
        key = _mm_or_si128(_mm_and_si128(odd, up), _mm_andnot_si128(odd, AverageKey8(lo, up)));
      _mm_store_si128(reinterpret_cast<__m128i *>(out[c]), _mm_andnot_si128(empty, KeyHalf8(key)));
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      measured[i0 + l] = kept[l] != 0;
      for (std::size_t c = 0; c < 3; ++c) rgb[(i0 + l) * 3 + c] = static_cast<uint16_t>(out[c][l]);
    }
  }
}

// The network of a count known when compiling, unrolled, so that its
// vectors stay in registers.
constexpr int PairCount(int n) {
  int count = 0, size = 1;
  while (size < n) size *= 2;
  for (int p = 1; p < size; p *= 2)
    for (int k = p; k >= 1; k /= 2)
      for (int j = k % p; j + k < size; j += 2 * k)
        for (int i = 0; i < k && i + j + k < size; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n) ++count;
  return count;
}

template <int N>
constexpr std::array<std::array<uint8_t, 2>, PairCount(N)> NetworkOf() {
  std::array<std::array<uint8_t, 2>, PairCount(N)> pairs{};
  int count = 0, size = 1;
  while (size < N) size *= 2;
  for (int p = 1; p < size; p *= 2)
    for (int k = p; k >= 1; k /= 2)
      for (int j = k % p; j + k < size; j += 2 * k)
        for (int i = 0; i < k && i + j + k < size; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < N)
            pairs[static_cast<std::size_t>(count++)] = {static_cast<uint8_t>(i + j),
                                                        static_cast<uint8_t>(i + j + k)};
  return pairs;
}

template <int N>
inline constexpr auto kNetwork = NetworkOf<N>();

template <int N, std::size_t... I>
inline void SortUnrolled([[maybe_unused]] __m128i *v, std::index_sequence<I...>) {
  (Exchange(v[kNetwork<N>[I][0]], v[kNetwork<N>[I][1]]), ...);
}

template <int N>
void MediansOf(const int16_t *const *keys, std::size_t count, uint16_t *rgb, uint8_t *measured) {
  MediansBy8(
      keys, N, count,
      [](__m128i *v) { SortUnrolled<N>(v, std::make_index_sequence<PairCount(N)>()); }, rgb,
      measured);
}

template <std::size_t... N>
bool MediansUnrolled(const int16_t *const *keys, int frames, std::size_t count, uint16_t *rgb,
                     uint8_t *measured, std::index_sequence<N...>) {
  return ((frames == static_cast<int>(N) + 1 &&
           (MediansOf<static_cast<int>(N) + 1>(keys, count, rgb, measured), true)) ||
          ...);
}

// Frame counts up to this have their network unrolled.
constexpr std::size_t kMostUnrolled = 16;

#endif

}  // namespace

void MediansOfKeys(const int16_t *const *keys, int frames, std::size_t count,
                   const std::vector<std::pair<uint8_t, uint8_t>> &pairs, uint16_t *rgb,
                   uint8_t *measured) {
#if defined(__SSE2__)
  if (frames <= kMostFrames) {
    if (MediansUnrolled(keys, frames, count, rgb, measured,
                        std::make_index_sequence<kMostUnrolled>()))
      return;
    MediansBy8(
        keys, frames, count,
        [&](__m128i *v) {
          for (const auto &[a, b] : pairs) Exchange(v[a], v[b]);
        },
        rgb, measured);
    return;
  }
#else
  (void)pairs;
#endif
  MediansOneByOne(keys, frames, count, rgb, measured);
}

}  // namespace cleanplate
