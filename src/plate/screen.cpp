#include "screen.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host_scale.h"
#include "order.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>
#endif

namespace cleanplate {

const char *ScreenName(int screen) { return screen == 1 ? "red" : screen == 3 ? "blue" : "green"; }

Channels ChannelsOf(int screen) {
  if (screen == 1) return {0, 1, 2};
  if (screen == 3) return {2, 0, 1};
  return {1, 0, 2};
}

ScreenContradiction ContradictingScreen(const Image &frame, int screen) {
  // A margin over grain, so that grey and near-white pixels count for no channel.
  constexpr float kMargin = 0.03f;
  std::size_t dominated[3] = {0, 0, 0};
  for (std::size_t i = 0; i < frame.pixels(); ++i) {
    const float *p = frame.rgba.data() + i * 4;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    for (int c = 0; c < 3; ++c) {
      if (p[c] - std::max(p[(c + 1) % 3], p[(c + 2) % 3]) > kMargin) ++dominated[c];
    }
  }
  ScreenContradiction found;
  if (frame.pixels() == 0) return found;
  for (int c = 0; c < 3; ++c) {
    if (c == screen - 1 || 2 * dominated[c] <= frame.pixels() ||
        dominated[c] <= dominated[screen - 1])
      continue;
    found.screen = c + 1;
    found.share = static_cast<double>(dominated[c]) / static_cast<double>(frame.pixels());
  }
  return found;
}

int LevelStep(int width, int height) {
  const auto on_grid = [&](int step) {
    return static_cast<std::size_t>((width + step - 1) / step) *
           static_cast<std::size_t>((height + step - 1) / step);
  };
  int step = 1;
  while (on_grid(step + 1) >= kLevelPixels) ++step;
  return step;
}

void AddLevelSamples(const float *rgba, int width, int step, const Channels &c,
                     std::vector<LevelSample> &samples) {
  for (int x = 0; x < width; x += step) {
    const float *p = rgba + static_cast<std::size_t>(x) * 4;
    if (!MayBeScreen(p)) continue;
    const float d = Dominance(p, c);
    if (d > 0.0f && std::isfinite(d)) samples.push_back({d, p[c.screen], p[c.other1], p[c.other2]});
  }
}

ScreenLevel LevelOf(const std::vector<LevelSample> &samples, std::vector<float> &values) {
  ScreenLevel level;
  if (samples.empty()) return level;
  values.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) values[i] = samples[i].dominance;
  // The clear screen: the upper half of the range the brightest tenth reaches.
  const float floor = 0.5f * Quantile(values, 0.9);
  // The four medians of the clear screen together, as Quantile makes each:
  // their keys counted 16 bits at a time, the high halves in one pass over
  // the samples and the low halves in another.
  static_assert(sizeof(LevelSample) == 4 * sizeof(float), "a sample is four floats");
  const auto quantities = [](const LevelSample &s, uint32_t *key) {
#if defined(__SSE2__)
    // The four at once: the sample divided by (1, 1, screen, screen), as OrderKey makes keys.
    const __m128 v = _mm_loadu_ps(&s.dominance);
    const __m128 q = _mm_div_ps(v, _mm_shuffle_ps(_mm_set1_ps(1.0f), v, _MM_SHUFFLE(1, 1, 0, 0)));
    const __m128i b = _mm_castps_si128(q);
    const __m128i flip = _mm_or_si128(_mm_srai_epi32(b, 31), _mm_set1_epi32(INT32_MIN));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(key), _mm_xor_si128(b, flip));
#else
    key[0] = OrderKey(s.dominance);
    key[1] = OrderKey(s.screen);
    key[2] = OrderKey(s.other1 / s.screen);
    key[3] = OrderKey(s.other2 / s.screen);
#endif
  };
  constexpr std::size_t kBins = 65536;
  std::vector<uint32_t> count(4 * kBins, 0);
  std::size_t clear = 0;
  uint32_t key[4];
  for (const LevelSample &s : samples) {
    if (!(s.dominance >= floor)) continue;
    ++clear;
    quantities(s, key);
    for (std::size_t j = 0; j < 4; ++j) ++count[j * kBins + (key[j] >> 16)];
  }
  const std::size_t middle =
      std::min(clear - 1, static_cast<std::size_t>(std::floor(0.5 * static_cast<double>(clear))));
  std::size_t rank[4];
  uint32_t high[4];
  for (std::size_t j = 0; j < 4; ++j) {
    rank[j] = middle;
    high[j] = 0;
    while (count[j * kBins + high[j]] == 0) ++high[j];  // there is a clear sample
    while (rank[j] >= count[j * kBins + high[j]]) rank[j] -= count[j * kBins + high[j]++];
  }
  std::fill(count.begin(), count.end(), 0u);
  for (const LevelSample &s : samples) {
    if (!(s.dominance >= floor)) continue;
    quantities(s, key);
    // Counted without a branch: which samples share the high half is no pattern to predict.
    for (std::size_t j = 0; j < 4; ++j)
      count[j * kBins + (key[j] & 0xffffu)] += (key[j] >> 16) == high[j];
  }
  float median[4];
  for (std::size_t j = 0; j < 4; ++j) {
    uint32_t low = 0;
    while (rank[j] >= count[j * kBins + low]) rank[j] -= count[j * kBins + low++];
    median[j] = FromOrderKey(high[j] << 16 | low);
  }
  level.dominance = median[0];
  level.clear_pixels = clear;
  level.screen_value = median[1];
  level.share1 = median[2];
  level.share2 = median[3];
  return level;
}

ScreenLevel MeasureScreen(const Image &frame, int screen) {
  return MeasureScreenOf([&](int y, int, float *) { return frame.At(0, y); }, frame.width,
                         frame.height, screen);
}

std::vector<uint8_t> ScreenMask(const Image &frame, int screen, const ScreenLevel &level,
                                const PlateOptions &options) {
  std::vector<uint8_t> mask(frame.pixels(), 0);
  TestRow(ScreenTest(screen, level, options), frame.rgba.data(), frame.pixels(), mask.data());
  return mask;
}

namespace {

// Finite: neither NaN nor infinite, as one comparison that vectorises.
inline bool Finite(float v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }

#if defined(__SSE2__)
// The test of eight pixels, whose channels are c[0] to c[3], as lanes of
// all ones or zeros: the four-lane test's operations, lane by lane.
template <int kScreen, int kOther1, int kOther2, bool kUnit>
__attribute__((target("avx2"))) inline __m256 Passes8(const __m256 *c, const ScreenTest &test) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 most = _mm256_set1_ps(std::numeric_limits<float>::max());
  const __m256 s = c[kScreen], o1 = c[kOther1], o2 = c[kOther2];
  const __m256 d = _mm256_sub_ps(s, _mm256_max_ps(o2, o1));
  __m256 ok = _mm256_and_ps(_mm256_cmp_ps(c[3], _mm256_set1_ps(kOpaque), _CMP_GE_OQ),
                            _mm256_cmp_ps(d, _mm256_set1_ps(test.least), _CMP_GE_OQ));
  ok = _mm256_and_ps(ok, _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ));
  if constexpr (!kUnit) {
    for (const __m256 v : {s, o1, o2, d})
      ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(v, magnitude), most, _CMP_LE_OQ));
  }
  if (_mm256_movemask_ps(ok) == 0) return ok;  // no division for the subject
  const __m256 tol = _mm256_set1_ps(test.tol);
  const __m256 s1 = _mm256_div_ps(o1, s), s2 = _mm256_div_ps(o2, s);
  const __m256 off1 = _mm256_and_ps(_mm256_sub_ps(s1, _mm256_set1_ps(test.share1)), magnitude);
  const __m256 off2 = _mm256_and_ps(_mm256_sub_ps(s2, _mm256_set1_ps(test.share2)), magnitude);
  ok = _mm256_and_ps(ok, _mm256_cmp_ps(off1, tol, _CMP_LE_OQ));
  return _mm256_and_ps(ok, _mm256_cmp_ps(off2, tol, _CMP_LE_OQ));
}

// Two vectors of eight 32-bit lanes as sixteen 16-bit lanes, in order.
__attribute__((target("avx2"))) inline __m256i Pack16(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
}

// Rows come from frames far apart in memory, past what the processor
// fetches on its own: the lines this far ahead fetched while these are read.
constexpr std::uintptr_t kAhead = 4096;  // bytes
inline void FetchAhead(const void *p) {
  _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(p) + kAhead),
               _MM_HINT_T0);
}

// TestRowOf's vector steps sixteen pixels at a time, where the processor
// has eight lanes: In::Sixteen(x, lo, hi) reads pixels x to x + 7 and x + 8
// to x + 15 as R, G, B and A vectors of eight. The pixels done.
template <int kScreen, int kOther1, int kOther2, typename In>
__attribute__((target("avx2"))) std::size_t TestRowOf8(const ScreenTest &test, const In &in,
                                                       std::size_t n, uint8_t *mask,
                                                       int16_t *const *keys) {
  const __m256i none = _mm256_set1_epi16(kNoKey);
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256 lo[4], hi[4];
    in.Sixteen(x, lo, hi);
    const char *at = reinterpret_cast<const char *>(in.At(x));
    for (std::size_t line = 0; line < 16 * 4 * sizeof(*in.At(0)); line += 64) FetchAhead(at + line);
    const __m256i pass =
        Pack16(_mm256_castps_si256(Passes8<kScreen, kOther1, kOther2, In::kUnit>(lo, test)),
               _mm256_castps_si256(Passes8<kScreen, kOther1, kOther2, In::kUnit>(hi, test)));
    const __m128i bytes =
        _mm_packs_epi16(_mm256_castsi256_si128(pass), _mm256_extracti128_si256(pass, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(mask + x), _mm_and_si128(bytes, _mm_set1_epi8(1)));
    if (keys == nullptr) continue;
    if (_mm256_testz_si256(pass, pass)) {  // the subject, or no screen: no key to make
      for (int c = 0; c < 3; ++c)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(keys[c] + x), none);
      continue;
    }
    if constexpr (In::kUnit) {
      // As the four lanes: or-ing kNoKey in where the pixel fails leaves it.
      const __m256i fails = _mm256_andnot_si256(pass, none);
      for (int c = 0; c < 3; ++c) {
        const __m256i k = In::kNormal ? Pack16(UnitNormalKey8(lo[c]), UnitNormalKey8(hi[c]))
                                      : Pack16(HalfMagnitude8(_mm256_castps_si256(lo[c])),
                                               HalfMagnitude8(_mm256_castps_si256(hi[c])));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(keys[c] + x), _mm256_or_si256(k, fails));
      }
      continue;
    }
    const __m256 rgb[6] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
    const bool normal = AllNormalHalves8(rgb, 6);
    for (int c = 0; c < 3; ++c) {
      const __m256i k = normal ? Pack16(NormalScreenKey8(lo[c]), NormalScreenKey8(hi[c]))
                               : Pack16(ScreenKey8(lo[c]), ScreenKey8(hi[c]));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i *>(keys[c] + x),
          _mm256_or_si256(_mm256_and_si256(pass, k), _mm256_andnot_si256(pass, none)));
    }
  }
  return x;
}
#endif

// ScreenTest's arithmetic with the channels known, so that the loop
// vectorises: every condition evaluated, none branched on.
//
// `In` reads the row: In::Eight(x, lo, hi) pixels x to x + 7 as R, G, B and
// A vectors of four, In::One(x, p) pixel x as RGBA. `eight`: sixteen pixels
// a step first, in vectors of eight.
template <int kScreen, int kOther1, int kOther2, typename In>
void TestRowOf(const ScreenTest &test, const In &in, std::size_t n, uint8_t *mask,
               int16_t *const *keys, [[maybe_unused]] bool eight) {
  static_assert(In::kUnit || !In::kNormal, "values 0 or normal halves lie within 0 and 1");
  const float least = test.least, tol = test.tol, share1 = test.share1, share2 = test.share2;
  std::size_t x = 0;
#if defined(__SSE2__)
  if (eight) x = TestRowOf8<kScreen, kOther1, kOther2>(test, in, n, mask, keys);
  // Eight pixels at a time, turned from RGBA into a vector a channel.
  const __m128 opaque = _mm_set1_ps(kOpaque), most = _mm_set1_ps(std::numeric_limits<float>::max());
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 least4 = _mm_set1_ps(least), tol4 = _mm_set1_ps(tol), zero = _mm_setzero_ps();
  const __m128 share1_4 = _mm_set1_ps(share1), share2_4 = _mm_set1_ps(share2);
  const __m128i none = _mm_set1_epi16(kNoKey), ones = _mm_set1_epi8(1);
  const auto finite = [&](__m128 v) { return _mm_cmple_ps(_mm_and_ps(v, magnitude), most); };
  // The test of four pixels, whose channels are c[0] to c[3], as lanes of all ones or zeros.
  const auto passes = [&](const __m128 *c) {
    const __m128 s = c[kScreen], o1 = c[kOther1], o2 = c[kOther2];
    const __m128 d = _mm_sub_ps(s, _mm_max_ps(o2, o1));
    __m128 ok = _mm_and_ps(_mm_cmpge_ps(c[3], opaque), _mm_cmpge_ps(d, least4));
    ok = _mm_and_ps(ok, _mm_cmpgt_ps(d, zero));
    if constexpr (!In::kUnit) {
      ok = _mm_and_ps(ok, _mm_and_ps(finite(s), finite(o1)));
      ok = _mm_and_ps(ok, _mm_and_ps(finite(o2), finite(d)));
    }
    if (_mm_movemask_ps(ok) == 0) return _mm_castps_si128(ok);  // no division for the subject
    const __m128 s1 = _mm_div_ps(o1, s), s2 = _mm_div_ps(o2, s);
    ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(s1, share1_4), magnitude), tol4));
    ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(s2, share2_4), magnitude), tol4));
    return _mm_castps_si128(ok);
  };
  for (; x + 8 <= n; x += 8) {
    __m128 lo[4], hi[4];
    in.Eight(x, lo, hi);
    const __m128i pass = _mm_packs_epi32(passes(lo), passes(hi));  // 16-bit lanes
    _mm_storel_epi64(reinterpret_cast<__m128i *>(mask + x),
                     _mm_and_si128(_mm_packs_epi16(pass, pass), ones));
    if (keys == nullptr) continue;
    if (_mm_movemask_epi8(pass) == 0) {  // the subject, or no screen: no key to make
      for (int c = 0; c < 3; ++c) _mm_storeu_si128(reinterpret_cast<__m128i *>(keys[c] + x), none);
      continue;
    }
    if constexpr (In::kUnit) {
      // Keys of values from 0 to 1 are the halves' bits, none above kNoKey:
      // or-ing it in where the pixel fails leaves kNoKey.
      const __m128i fails = _mm_andnot_si128(pass, none);
      for (int c = 0; c < 3; ++c) {
        const __m128i k = In::kNormal
                              ? _mm_packs_epi32(UnitNormalKey4(lo[c]), UnitNormalKey4(hi[c]))
                              : _mm_packs_epi32(HalfMagnitude4(_mm_castps_si128(lo[c])),
                                                HalfMagnitude4(_mm_castps_si128(hi[c])));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(keys[c] + x), _mm_or_si128(k, fails));
      }
      continue;
    }
    const __m128 rgb[6] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
    const bool normal = AllNormalHalves(rgb, 6);
    for (int c = 0; c < 3; ++c) {
      const __m128i k = normal ? _mm_packs_epi32(NormalScreenKey4(lo[c]), NormalScreenKey4(hi[c]))
                               : _mm_packs_epi32(ScreenKey4(lo[c]), ScreenKey4(hi[c]));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(keys[c] + x),
                       _mm_or_si128(_mm_and_si128(pass, k), _mm_andnot_si128(pass, none)));
    }
  }
#endif
  for (; x < n; ++x) {
    float p[4];
    in.One(x, p);
    const float s = p[kScreen], o1 = p[kOther1], o2 = p[kOther2];
    const float d = s - (o1 < o2 ? o2 : o1);
    const float s1 = o1 / s, s2 = o2 / s;
    // Every condition as a number, none branched on.
    const int finite = int{Finite(s)} & int{Finite(o1)} & int{Finite(o2)} & int{Finite(d)};
    const int dominant = int{p[3] >= kOpaque} & int{d >= least} & int{d > 0.0f};
    const int hue = int{std::fabs(s1 - share1) <= tol} & int{std::fabs(s2 - share2) <= tol};
    mask[x] = static_cast<uint8_t>(finite & dominant & hue);
    if (keys == nullptr) continue;
    for (int c = 0; c < 3; ++c) keys[c][x] = mask[x] ? ScreenKey(p[c]) : kNoKey;
  }
}

// Each reader says what its values can be. kUnit: from 0 to 1, so never
// NaN, infinite or negative; kNormal: besides, 0 or a normal half (2^-14 and up).
//
// Rows of normalised float RGBA.
struct FloatPixels {
  static constexpr bool kUnit = false, kNormal = false;
  const float *rgba;
  const float *At(std::size_t x) const { return rgba + x * 4; }
#if defined(__SSE2__)
  void Eight(std::size_t x, __m128 *lo, __m128 *hi) const {
    const float *p = rgba + x * 4;
    for (int k = 0; k < 4; ++k) {
      lo[k] = _mm_loadu_ps(p + 4 * k);
      hi[k] = _mm_loadu_ps(p + 16 + 4 * k);
    }
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
  }
  // Eight pixels as pairs of pixels four apart, then each half transposed.
  static __attribute__((target("avx2"))) void Channels8(const float *p, __m256 *c) {
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    const __m256 e = _mm256_loadu_ps(p + 16), f = _mm256_loadu_ps(p + 24);
    const __m256 m0 = _mm256_permute2f128_ps(a, e, 0x20), m1 = _mm256_permute2f128_ps(a, e, 0x31);
    const __m256 m2 = _mm256_permute2f128_ps(b, f, 0x20), m3 = _mm256_permute2f128_ps(b, f, 0x31);
    const __m256 t0 = _mm256_unpacklo_ps(m0, m1), t1 = _mm256_unpacklo_ps(m2, m3);
    const __m256 t2 = _mm256_unpackhi_ps(m0, m1), t3 = _mm256_unpackhi_ps(m2, m3);
    c[0] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    c[1] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    c[2] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    c[3] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
  __attribute__((target("avx2"))) void Sixteen(std::size_t x, __m256 *lo, __m256 *hi) const {
    Channels8(rgba + x * 4, lo);
    Channels8(rgba + x * 4 + 32, hi);
  }
#endif
  void One(std::size_t x, float *p) const { std::copy(rgba + x * 4, rgba + x * 4 + 4, p); }
};

// Rows of 8-bit ARGB, each channel v read as v × (1 / 255) in float, as the
// host's frames turn into RGBA: the same floats, without the row between.
struct ArgbBytes {
  static constexpr bool kUnit = true, kNormal = true;  // 1 / 255 is above 2^-14
  const uint8_t *argb;
  const uint8_t *At(std::size_t x) const { return argb + x * 4; }
  static float From(uint8_t v) { return ArgbByteToFloat(v); }
#if defined(__SSE2__)
  void Eight(std::size_t x, __m128 *lo, __m128 *hi) const {
    const __m128i low_byte = _mm_set1_epi32(0xff);
    const __m128 scale = _mm_set1_ps(1.0f / 255.0f);
    const auto channels = [&](const uint8_t *p, __m128 *c) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const auto at = [&](__m128i bits) {
        return _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(bits, low_byte)), scale);
      };
      c[3] = at(v);
      c[0] = at(_mm_srli_epi32(v, 8));
      c[1] = at(_mm_srli_epi32(v, 16));
      c[2] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(v, 24)), scale);
    };
    channels(argb + x * 4, lo);
    channels(argb + x * 4 + 16, hi);
  }
  static __attribute__((target("avx2"))) __m256 At8(__m256i bits) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(bits), _mm256_set1_ps(1.0f / 255.0f));
  }
  static __attribute__((target("avx2"))) void Channels8(const uint8_t *p, __m256 *c) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i low_byte = _mm256_set1_epi32(0xff);
    c[3] = At8(_mm256_and_si256(v, low_byte));
    c[0] = At8(_mm256_and_si256(_mm256_srli_epi32(v, 8), low_byte));
    c[1] = At8(_mm256_and_si256(_mm256_srli_epi32(v, 16), low_byte));
    c[2] = At8(_mm256_srli_epi32(v, 24));
  }
  __attribute__((target("avx2"))) void Sixteen(std::size_t x, __m256 *lo, __m256 *hi) const {
    Channels8(argb + x * 4, lo);
    Channels8(argb + x * 4 + 32, hi);
  }
#endif
  void One(std::size_t x, float *p) const {
    const uint8_t *q = argb + x * 4;
    p[0] = From(q[1]);
    p[1] = From(q[2]);
    p[2] = From(q[3]);
    p[3] = From(q[0]);
  }
};

// Rows of 16-bit ARGB at 0..32768, each channel h read as the float of the
// file scale it stands for, (h × 65535 + 16384) / 32768 over 65535 (full
// above 32768), as the host's frames turn into RGBA.
struct Argb16 {
  static constexpr bool kUnit = true, kNormal = false;  // 1 / 65535 is below 2^-14
  const uint16_t *argb;
  const uint16_t *At(std::size_t x) const { return argb + x * 4; }
  static float From(uint16_t h) { return HostSixteenToFloat(h); }
#if defined(__SSE2__)
  void Eight(std::size_t x, __m128 *lo, __m128 *hi) const {
    const __m128i zero = _mm_setzero_si128();
    const auto from16 = [](__m128i h) { return HostSixteenToFloat(h); };
    // Four pixels as A, R, G, B vectors of one pixel each, then a vector a channel.
    const auto channels = [&](const uint16_t *p, __m128 *c) {
      const __m128i two0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i two1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
      __m128 a = from16(_mm_unpacklo_epi16(two0, zero)), r = from16(_mm_unpackhi_epi16(two0, zero));
      __m128 g = from16(_mm_unpacklo_epi16(two1, zero)), b = from16(_mm_unpackhi_epi16(two1, zero));
      _MM_TRANSPOSE4_PS(a, r, g, b);
      c[3] = a;
      c[0] = r;
      c[1] = g;
      c[2] = b;
    };
    channels(argb + x * 4, lo);
    channels(argb + x * 4 + 16, hi);
  }
  // HostSixteenToFloat of eight channels, one in each 32-bit lane.
  static __attribute__((target("avx2"))) __m256 From8(__m128i h16) {
    const __m256i h = _mm256_cvtepu16_epi32(h16);
    const __m256i v = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(h, 16), h), _mm256_set1_epi32(16384)),
        15);
    const __m256i over = _mm256_cmpgt_epi32(h, _mm256_set1_epi32(32768));
    const __m256i held = _mm256_blendv_epi8(v, _mm256_set1_epi32(65535), over);
    return _mm256_mul_ps(_mm256_cvtepi32_ps(held), _mm256_set1_ps(1.0f / 65535.0f));
  }
  // Eight pixels' channels apart in 16 bits, then each made floats.
  static __attribute__((target("avx2"))) void Channels8(const uint16_t *p, __m256 *c) {
    __m128i v[4];
    for (int k = 0; k < 4; ++k)
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8 * k));
    const __m128i t0 = _mm_unpacklo_epi16(v[0], v[1]), t1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i t2 = _mm_unpacklo_epi16(v[2], v[3]), t3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);  // AR, GB
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    c[3] = From8(_mm_unpacklo_epi64(u0, u2));
    c[0] = From8(_mm_unpackhi_epi64(u0, u2));
    c[1] = From8(_mm_unpacklo_epi64(u1, u3));
    c[2] = From8(_mm_unpackhi_epi64(u1, u3));
  }
  __attribute__((target("avx2"))) void Sixteen(std::size_t x, __m256 *lo, __m256 *hi) const {
    Channels8(argb + x * 4, lo);
    Channels8(argb + x * 4 + 32, hi);
  }
#endif
  void One(std::size_t x, float *p) const {
    const uint16_t *q = argb + x * 4;
    p[0] = From(q[1]);
    p[1] = From(q[2]);
    p[2] = From(q[3]);
    p[3] = From(q[0]);
  }
};

template <typename In>
void TestRowIn(const ScreenTest &test, const In &in, std::size_t n, uint8_t *mask,
               int16_t *const *keys, Lanes lanes) {
  const bool eight = lanes == Lanes::kEight && HasEightLanes();
  if (!test.any) {
    std::fill(mask, mask + n, uint8_t{0});
    for (int c = 0; keys != nullptr && c < 3; ++c) std::fill(keys[c], keys[c] + n, kNoKey);
  } else if (test.c.screen == 0) {
    TestRowOf<0, 1, 2>(test, in, n, mask, keys, eight);
  } else if (test.c.screen == 2) {
    TestRowOf<2, 0, 1>(test, in, n, mask, keys, eight);
  } else {
    TestRowOf<1, 0, 2>(test, in, n, mask, keys, eight);
  }
}

// The grid's pixels, their lines fetched ahead as the screen test does.
template <typename In>
void GridOf(const In &in, int width, int step, float *rgba) {
  for (int x = 0; x < width; x += step) {
#if defined(__SSE2__)
    FetchAhead(in.At(static_cast<std::size_t>(x)));
#endif
    in.One(static_cast<std::size_t>(x), rgba + x * 4);
  }
}

}  // namespace

void GridOfArgb8(const uint8_t *argb, int width, int step, float *rgba) {
  GridOf(ArgbBytes{argb}, width, step, rgba);
}

void GridOfArgb16(const uint16_t *argb, int width, int step, float *rgba) {
  GridOf(Argb16{argb}, width, step, rgba);
}

void TestRow(const ScreenTest &test, const float *rgba, std::size_t n, uint8_t *mask,
             int16_t *const *keys, Lanes lanes) {
  TestRowIn(test, FloatPixels{rgba}, n, mask, keys, lanes);
}

void TestRowArgb8(const ScreenTest &test, const uint8_t *argb, std::size_t n, uint8_t *mask,
                  int16_t *const *keys, Lanes lanes) {
  TestRowIn(test, ArgbBytes{argb}, n, mask, keys, lanes);
}

void TestRowArgb16(const ScreenTest &test, const uint16_t *argb, std::size_t n, uint8_t *mask,
                   int16_t *const *keys, Lanes lanes) {
  TestRowIn(test, Argb16{argb}, n, mask, keys, lanes);
}

}  // namespace cleanplate
