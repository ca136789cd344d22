#include "order.h"

#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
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
      if (v.empty()) {
        rgb[i * 3 + static_cast<std::size_t>(c)] = 0;
        continue;
      }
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
// Whole in the sixteen-lane loop too: the 64-bit Windows build kept its
// eight-lane vectors across a call to it, whose ABI keeps no upper halves.
__attribute__((always_inline)) inline __m128i AverageKey8(__m128i lower, __m128i upper) {
  const __m128i zero = _mm_setzero_si128();
  // Positive halves of one exponent lie evenly spaced, their bits in their
  // order: the mean's half is the mean of the bits, rounded to even.
  const __m128i differ = _mm_xor_si128(lower, upper);
  const int positive = _mm_movemask_epi8(_mm_or_si128(lower, upper)) & 0xaaaa;
  if (positive == 0 &&
      _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_srli_epi16(differ, 10), zero)) == 0xffff) {
    const __m128i up = _mm_avg_epu16(lower, upper);  // (sum + 1) / 2
    return _mm_sub_epi16(up, _mm_and_si128(_mm_and_si128(differ, up), _mm_set1_epi16(1)));
  }
  // Halves that are 0 or normal and positive, as the integer depths give
  // them: their floats are their bits moved up by 13 places and scaled by
  // 2^112 (exact); a mean of 2^-14 or more, or 0, is a normal half again.
  const __m128i smallest = _mm_set1_epi16(0x3ff);
  const __m128i plain =
      _mm_and_si128(_mm_or_si128(_mm_cmpgt_epi16(lower, smallest), _mm_cmpeq_epi16(lower, zero)),
                    _mm_or_si128(_mm_cmpgt_epi16(upper, smallest), _mm_cmpeq_epi16(upper, zero)));
  if (_mm_movemask_epi8(plain) == 0xffff) {
    const __m128 up = _mm_set1_ps(0x1p112f), half = _mm_set1_ps(0.5f);
    const auto value = [&](__m128i h) {
      return _mm_mul_ps(_mm_castsi128_ps(_mm_slli_epi32(h, 13)), up);
    };
    const __m128 low = _mm_mul_ps(
        _mm_add_ps(value(_mm_unpacklo_epi16(upper, zero)), value(_mm_unpacklo_epi16(lower, zero))),
        half);
    const __m128 high = _mm_mul_ps(
        _mm_add_ps(value(_mm_unpackhi_epi16(upper, zero)), value(_mm_unpackhi_epi16(lower, zero))),
        half);
    const __m128 least = _mm_set1_ps(0x1p-14f), none = _mm_setzero_ps();
    const __m128 normal =
        _mm_and_ps(_mm_or_ps(_mm_cmpge_ps(low, least), _mm_cmpeq_ps(low, none)),
                   _mm_or_ps(_mm_cmpge_ps(high, least), _mm_cmpeq_ps(high, none)));
    if (_mm_movemask_ps(normal) == 0xf)
      return _mm_packs_epi32(UnitNormalKey4(low), UnitNormalKey4(high));
    return _mm_packs_epi32(HalfKey4(low), HalfKey4(high));
  }
  const __m128i a = KeyHalf8(lower), b = KeyHalf8(upper);
  const auto average = [](__m128i x, __m128i y) __attribute__((always_inline)) {
    const __m128 mean = _mm_mul_ps(_mm_add_ps(HalfToFloat4(y), HalfToFloat4(x)), _mm_set1_ps(0.5f));
    return HalfKey4(mean);
  };
  const __m128i low = average(_mm_unpacklo_epi16(a, zero), _mm_unpacklo_epi16(b, zero));
  const __m128i high = average(_mm_unpackhi_epi16(a, zero), _mm_unpackhi_epi16(b, zero));
  return _mm_packs_epi32(low, high);
}

// Eight pixels' halves, one channel a vector, into rgb (three a pixel) and
// whether each was measured (n: the frames that showed it). The last
// pixel's store reaches one half beyond it, into the next pixel's red: only
// where one follows.
inline void StoreEight(__m128i r, __m128i g, __m128i b, __m128i n, uint16_t *rgb,
                       uint8_t *measured) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rg_lo = _mm_unpacklo_epi16(r, g), rg_hi = _mm_unpackhi_epi16(r, g);
  const __m128i b_lo = _mm_unpacklo_epi16(b, zero), b_hi = _mm_unpackhi_epi16(b, zero);
  const __m128i pairs[4] = {_mm_unpacklo_epi32(rg_lo, b_lo), _mm_unpackhi_epi32(rg_lo, b_lo),
                            _mm_unpacklo_epi32(rg_hi, b_hi), _mm_unpackhi_epi32(rg_hi, b_hi)};
  for (int k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(rgb + 6 * k), pairs[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(rgb + 6 * k + 3), _mm_srli_si128(pairs[k], 8));
  }
  const __m128i shown = _mm_andnot_si128(_mm_cmpeq_epi16(n, zero), _mm_set1_epi16(1));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(measured), _mm_packs_epi16(shown, shown));
}

// One frame: each key is its own median.
void MediansOfOne(const int16_t *const *keys, std::size_t count, uint16_t *rgb, uint8_t *measured) {
  const __m128i none = _mm_set1_epi16(kNoKey), one = _mm_set1_epi16(1);
  std::size_t i = 0;
  for (; i + kLanes < count; i += kLanes) {
    __m128i h[3];
    for (int c = 0; c < 3; ++c) {
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(keys[c] + i));
      h[c] = _mm_andnot_si128(_mm_cmpeq_epi16(k, none), KeyHalf8(k));
    }
    const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(keys[0] + i));
    StoreEight(h[0], h[1], h[2], _mm_andnot_si128(_mm_cmpeq_epi16(k0, none), one), rgb + i * 3,
               measured + i);
  }
  for (; i < count; ++i) {
    measured[i] = keys[0][i] != kNoKey;
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = keys[c][i] == kNoKey ? 0 : KeyHalf(keys[c][i]);
  }
}

// The medians of eight pixels from `frames` keys each (frame f's channel c
// at keys[f * 3 + c][at]): their halves, a vector a channel, and the count
// of frames that showed each. kFrames: the count when known at compiling
// (0: `frames`), so that the loops over frames unroll.
template <int kFrames, typename Sort>
inline void MediansOfEight(const int16_t *const *keys, std::size_t at, int frames, Sort &sort,
                           __m128i *out, __m128i &shown) {
  if constexpr (kFrames > 0) frames = kFrames;
  const __m128i none = _mm_set1_epi16(kNoKey), one = _mm_set1_epi16(1);
  const __m128i all = _mm_set1_epi16(static_cast<int16_t>(frames));
  __m128i v[kFrames > 0 ? kFrames : kMostFrames];
  __m128i n = all;
  for (int c = 0; c < 3; ++c) {
    for (int f = 0; f < frames; ++f) {
      v[f] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(keys[f * 3 + c] + at));
      if (c == 0) n = _mm_add_epi16(n, _mm_cmpeq_epi16(v[f], none));
    }
    sort(v);
    // Each lane's middle places, (n - 1) / 2 and n / 2: where every frame
    // showed the screen, those of all frames; else picked by comparison.
    __m128i up = v[frames / 2], lo = v[(frames - 1) / 2];
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(n, all)) != 0xffff) {
      const __m128i at_upper = _mm_srai_epi16(n, 1);
      const __m128i at_lower = _mm_srai_epi16(_mm_sub_epi16(n, one), 1);
      up = lo = _mm_setzero_si128();
      for (int k = 0; k <= frames / 2; ++k) {
        const __m128i place = _mm_set1_epi16(static_cast<int16_t>(k));
        up = _mm_or_si128(up, _mm_and_si128(_mm_cmpeq_epi16(at_upper, place), v[k]));
        lo = _mm_or_si128(lo, _mm_and_si128(_mm_cmpeq_epi16(at_lower, place), v[k]));
      }
    }
    const __m128i odd = _mm_cmpeq_epi16(_mm_and_si128(n, one), one);
    const __m128i empty = _mm_cmpeq_epi16(n, _mm_setzero_si128());
    __m128i key = up;
    // The average only where a lane holds an even count of frames.
    if (_mm_movemask_epi8(_mm_or_si128(odd, empty)) != 0xffff)
      key = _mm_or_si128(_mm_and_si128(odd, up), _mm_andnot_si128(odd, AverageKey8(lo, up)));
    out[c] = _mm_andnot_si128(empty, KeyHalf8(key));
  }
  shown = n;
}

template <int kFrames, typename Sort>
void MediansBy8(const int16_t *const *keys, int frames, std::size_t count, Sort &&sort,
                uint16_t *rgb, uint8_t *measured) {
  __m128i out[3], n;
  std::size_t i = 0;
  for (; i + kLanes < count; i += kLanes) {
    MediansOfEight<kFrames>(keys, i, frames, sort, out, n);
    StoreEight(out[0], out[1], out[2], n, rgb + i * 3, measured + i);
  }
  if (i == count) return;
  // The last pixels, kNoKey beyond them.
  const std::size_t lanes = count - i;
  alignas(16) int16_t tail[kMostFrames * 3][kLanes];
  const int16_t *tails[kMostFrames * 3];
  for (int k = 0; k < frames * 3; ++k) {
    for (std::size_t l = 0; l < kLanes; ++l) tail[k][l] = l < lanes ? keys[k][i + l] : kNoKey;
    tails[k] = tail[k];
  }
  MediansOfEight<kFrames>(tails, 0, frames, sort, out, n);
  alignas(16) int16_t kept[kLanes], half[3][kLanes];
  _mm_store_si128(reinterpret_cast<__m128i *>(kept), n);
  for (int c = 0; c < 3; ++c) _mm_store_si128(reinterpret_cast<__m128i *>(half[c]), out[c]);
  for (std::size_t l = 0; l < lanes; ++l) {
    measured[i + l] = kept[l] != 0;
    for (std::size_t c = 0; c < 3; ++c) rgb[(i + l) * 3 + c] = static_cast<uint16_t>(half[c][l]);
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

// Sixteen pixels side by side where the processor has eight lanes: each
// lane's operations those of the eight-pixel road.
constexpr std::size_t kWide = 16;

__attribute__((target("avx2"))) inline void Exchange16(__m256i &a, __m256i &b) {
  const __m256i lo = _mm256_min_epi16(a, b);
  b = _mm256_max_epi16(a, b);
  a = lo;
}

__attribute__((target("avx2"))) inline __m256i KeyHalf16(__m256i key) {
  return _mm256_xor_si256(key,
                          _mm256_and_si256(_mm256_srai_epi16(key, 15), _mm256_set1_epi16(0x7fff)));
}

// AverageKey8 of sixteen lanes: where all are positive halves of one
// exponent, their mean as there; else each eight as AverageKey8 takes them.
__attribute__((target("avx2"), always_inline)) inline __m256i AverageKey16(__m256i lower,
                                                                           __m256i upper) {
  const __m256i differ = _mm256_xor_si256(lower, upper);
  const unsigned positive =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(lower, upper))) & 0xaaaaaaaau;
  const __m256i same = _mm256_cmpeq_epi16(_mm256_srli_epi16(differ, 10), _mm256_setzero_si256());
  if (positive == 0 && _mm256_movemask_epi8(same) == -1) {
    const __m256i up = _mm256_avg_epu16(lower, upper);
    return _mm256_sub_epi16(up,
                            _mm256_and_si256(_mm256_and_si256(differ, up), _mm256_set1_epi16(1)));
  }
  const __m128i low = AverageKey8(_mm256_castsi256_si128(lower), _mm256_castsi256_si128(upper));
  const __m128i high =
      AverageKey8(_mm256_extracti128_si256(lower, 1), _mm256_extracti128_si256(upper, 1));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

template <int N, std::size_t... I>
__attribute__((target("avx2"))) inline void SortUnrolled16([[maybe_unused]] __m256i *v,
                                                           std::index_sequence<I...>) {
  (Exchange16(v[kNetwork<N>[I][0]], v[kNetwork<N>[I][1]]), ...);
}

// MediansOfEight of sixteen pixels: kFrames known, its network unrolled;
// else `frames` sorted by `pairs`.
template <int kFrames>
__attribute__((target("avx2"), always_inline)) inline void MediansOfSixteen(
    const int16_t *const *keys, std::size_t at, int frames,
    const std::vector<std::pair<uint8_t, uint8_t>> &pairs, __m256i *out, __m256i &shown) {
  if constexpr (kFrames > 0) frames = kFrames;
  const __m256i none = _mm256_set1_epi16(kNoKey), one = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i all = _mm256_set1_epi16(static_cast<int16_t>(frames));
  __m256i v[kFrames > 0 ? kFrames : kMostFrames];
  __m256i n = all;
  for (int c = 0; c < 3; ++c) {
    for (int f = 0; f < frames; ++f) {
      v[f] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(keys[f * 3 + c] + at));
      if (c == 0) n = _mm256_add_epi16(n, _mm256_cmpeq_epi16(v[f], none));
    }
    if constexpr (kFrames > 0) {
      SortUnrolled16<kFrames>(v, std::make_index_sequence<PairCount(kFrames)>());
    } else {
      for (const auto &[a, b] : pairs) Exchange16(v[a], v[b]);
    }
    __m256i up = v[frames / 2], lo = v[(frames - 1) / 2];
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(n, all)) != -1) {
      const __m256i at_upper = _mm256_srai_epi16(n, 1);
      const __m256i at_lower = _mm256_srai_epi16(_mm256_sub_epi16(n, one), 1);
      up = lo = zero;
      for (int k = 0; k <= frames / 2; ++k) {
        const __m256i place = _mm256_set1_epi16(static_cast<int16_t>(k));
        up = _mm256_or_si256(up, _mm256_and_si256(_mm256_cmpeq_epi16(at_upper, place), v[k]));
        lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_cmpeq_epi16(at_lower, place), v[k]));
      }
    }
    const __m256i odd = _mm256_cmpeq_epi16(_mm256_and_si256(n, one), one);
    const __m256i empty = _mm256_cmpeq_epi16(n, zero);
    __m256i key = up;
    if (_mm256_movemask_epi8(_mm256_or_si256(odd, empty)) != -1)
      key = _mm256_or_si256(_mm256_and_si256(odd, up),
                            _mm256_andnot_si256(odd, AverageKey16(lo, up)));
    out[c] = _mm256_andnot_si256(empty, KeyHalf16(key));
  }
  shown = n;
}

// The pixels up to the last step of sixteen that has one after it (the
// stores reach one half beyond their pixels); the pixels done.
template <int kFrames>
__attribute__((target("avx2"))) std::size_t MediansBy16(
    const int16_t *const *keys, int frames, std::size_t count,
    const std::vector<std::pair<uint8_t, uint8_t>> &pairs, uint16_t *rgb, uint8_t *measured) {
  __m256i out[3], n;
  std::size_t i = 0;
  for (; i + kWide < count; i += kWide) {
    MediansOfSixteen<kFrames>(keys, i, frames, pairs, out, n);
    StoreEight(_mm256_castsi256_si128(out[0]), _mm256_castsi256_si128(out[1]),
               _mm256_castsi256_si128(out[2]), _mm256_castsi256_si128(n), rgb + i * 3,
               measured + i);
    StoreEight(_mm256_extracti128_si256(out[0], 1), _mm256_extracti128_si256(out[1], 1),
               _mm256_extracti128_si256(out[2], 1), _mm256_extracti128_si256(n, 1),
               rgb + (i + 8) * 3, measured + i + 8);
  }
  return i;
}

// The medians from pixel `from` on, eight at a time: the keys moved along.
template <int kFrames, typename Sort>
void MediansBy8From(const int16_t *const *keys, int frames, std::size_t from, std::size_t count,
                    Sort &&sort, uint16_t *rgb, uint8_t *measured) {
  const int16_t *moved[kMostFrames * 3];
  for (int k = 0; k < frames * 3; ++k) moved[k] = keys[k] + from;
  MediansBy8<kFrames>(moved, frames, count - from, sort, rgb + from * 3, measured + from);
}

template <int N>
void MediansOf(const int16_t *const *keys, std::size_t count, uint16_t *rgb, uint8_t *measured,
               bool eight) {
  static const std::vector<std::pair<uint8_t, uint8_t>> unused;
  const std::size_t from = eight ? MediansBy16<N>(keys, N, count, unused, rgb, measured) : 0;
  MediansBy8From<N>(
      keys, N, from, count,
      [](__m128i *v) { SortUnrolled<N>(v, std::make_index_sequence<PairCount(N)>()); }, rgb,
      measured);
}

template <std::size_t... N>
bool MediansUnrolled(const int16_t *const *keys, int frames, std::size_t count, uint16_t *rgb,
                     uint8_t *measured, bool eight, std::index_sequence<N...>) {
  return ((frames == static_cast<int>(N) + 1 &&
           (MediansOf<static_cast<int>(N) + 1>(keys, count, rgb, measured, eight), true)) ||
          ...);
}

// Frame counts up to this have their network unrolled.
constexpr std::size_t kMostUnrolled = 16;

#endif

}  // namespace

void MediansOfKeys(const int16_t *const *keys, int frames, std::size_t count,
                   const std::vector<std::pair<uint8_t, uint8_t>> &pairs, uint16_t *rgb,
                   uint8_t *measured, Lanes lanes) {
#if defined(__SSE2__)
  if (frames == 1) {
    MediansOfOne(keys, count, rgb, measured);
    return;
  }
  if (frames <= kMostFrames) {
    const bool eight = lanes == Lanes::kEight && HasEightLanes();
    if (MediansUnrolled(keys, frames, count, rgb, measured, eight,
                        std::make_index_sequence<kMostUnrolled>()))
      return;
    const std::size_t from = eight ? MediansBy16<0>(keys, frames, count, pairs, rgb, measured) : 0;
    MediansBy8From<0>(
        keys, frames, from, count,
        [&](__m128i *v) {
          for (const auto &[a, b] : pairs) Exchange(v[a], v[b]);
        },
        rgb, measured);
    return;
  }
#else
  (void)pairs;
  (void)lanes;
#endif
  MediansOneByOne(keys, frames, count, rgb, measured);
}

}  // namespace cleanplate
