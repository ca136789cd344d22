// The vector arithmetic of the row kernels, written once over an
// instruction-set wrapper: Sse2 (16-byte vectors, every x86-64 processor)
// and Avx2 (32-byte vectors, only in a translation unit built for AVX2).
// Every shuffle works within 16-byte lanes, so a 32-byte vector holds two
// 16-byte problems side by side. Each helper gives exactly what
// the per-pixel arithmetic gives; the divisions are proven over their
// whole input range by tests.
//
// Everything here has internal linkage: the AVX2 translation unit gets its
// own copies, which no other code may share.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace morvalen {

// The helpers are small and hot; inlined, the vectors stay in registers.
#define EQUALIZE_INLINE inline __attribute__((always_inline))

namespace equalize {
namespace {

struct Sse2 {
  using I = __m128i;
  using F = __m128;
  static constexpr int kBytes = 16;

  EQUALIZE_INLINE static I Load(const void *p) {
    return _mm_loadu_si128(static_cast<const I *>(p));
  }
  EQUALIZE_INLINE static void Store(void *p, I v) { _mm_storeu_si128(static_cast<I *>(p), v); }
  // On a kBytes boundary only.
  EQUALIZE_INLINE static void Stream(void *p, I v) { _mm_stream_si128(static_cast<I *>(p), v); }
  EQUALIZE_INLINE static F LoadF(const float *p) { return _mm_loadu_ps(p); }

  EQUALIZE_INLINE static I Zero() { return _mm_setzero_si128(); }
  EQUALIZE_INLINE static I Set8(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
  EQUALIZE_INLINE static I Set16(uint16_t v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  EQUALIZE_INLINE static I Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  EQUALIZE_INLINE static I Set64(uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }

  EQUALIZE_INLINE static I And(I a, I b) { return _mm_and_si128(a, b); }
  EQUALIZE_INLINE static I Or(I a, I b) { return _mm_or_si128(a, b); }
  EQUALIZE_INLINE static I CmpEq8(I a, I b) { return _mm_cmpeq_epi8(a, b); }
  EQUALIZE_INLINE static I CmpEq16(I a, I b) { return _mm_cmpeq_epi16(a, b); }
  EQUALIZE_INLINE static I CmpEq32(I a, I b) { return _mm_cmpeq_epi32(a, b); }
  EQUALIZE_INLINE static I CmpGt32(I a, I b) { return _mm_cmpgt_epi32(a, b); }
  EQUALIZE_INLINE static int MoveMask8(I a) { return _mm_movemask_epi8(a); }
  static constexpr int kAllBytes = 0xFFFF;
  // mask ? yes : no, for masks of whole lanes.
  EQUALIZE_INLINE static I Blend(I mask, I yes, I no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  }
  EQUALIZE_INLINE static F BlendF(F mask, F yes, F no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
  }

  EQUALIZE_INLINE static I MaxU8(I a, I b) { return _mm_max_epu8(a, b); }
  EQUALIZE_INLINE static I SubsU8(I a, I b) { return _mm_subs_epu8(a, b); }
  EQUALIZE_INLINE static I AddsU8(I a, I b) { return _mm_adds_epu8(a, b); }
  EQUALIZE_INLINE static I SubsU16(I a, I b) { return _mm_subs_epu16(a, b); }
  // min(a, b) and max(a, b) of unsigned 16-bit lanes, which SSE2 lacks: a less
  // (a − b where that is positive), and b plus it.
  EQUALIZE_INLINE static I MinU16(I a, I b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
  EQUALIZE_INLINE static I MaxU16(I a, I b) { return _mm_add_epi16(_mm_subs_epu16(a, b), b); }
  EQUALIZE_INLINE static I AddsU16(I a, I b) { return _mm_adds_epu16(a, b); }
  EQUALIZE_INLINE static I Add16(I a, I b) { return _mm_add_epi16(a, b); }
  EQUALIZE_INLINE static I Sub32(I a, I b) { return _mm_sub_epi32(a, b); }
  EQUALIZE_INLINE static I MulLo16(I a, I b) { return _mm_mullo_epi16(a, b); }
  // The low 32 bits of each 64-bit lane multiplied, to 64 bits.
  EQUALIZE_INLINE static I MulU32(I a, I b) { return _mm_mul_epu32(a, b); }
  EQUALIZE_INLINE static I Srl64(I a, __m128i count) { return _mm_srl_epi64(a, count); }
  EQUALIZE_INLINE static I MulHiU16(I a, I b) { return _mm_mulhi_epu16(a, b); }

  template <int n>
  EQUALIZE_INLINE static I Sll16(I a) {
    return _mm_slli_epi16(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Srl16(I a) {
    return _mm_srli_epi16(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Sll32(I a) {
    return _mm_slli_epi32(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Srl32(I a) {
    return _mm_srli_epi32(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Sra32(I a) {
    return _mm_srai_epi32(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Sll64(I a) {
    return _mm_slli_epi64(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Srl64(I a) {
    return _mm_srli_epi64(a, n);
  }
  template <int imm>
  EQUALIZE_INLINE static I Shuffle32(I a) {
    return _mm_shuffle_epi32(a, imm);
  }

  EQUALIZE_INLINE static I UnpackLo8(I a, I b) { return _mm_unpacklo_epi8(a, b); }
  EQUALIZE_INLINE static I UnpackHi8(I a, I b) { return _mm_unpackhi_epi8(a, b); }
  EQUALIZE_INLINE static I UnpackLo16(I a, I b) { return _mm_unpacklo_epi16(a, b); }
  EQUALIZE_INLINE static I UnpackHi16(I a, I b) { return _mm_unpackhi_epi16(a, b); }
  EQUALIZE_INLINE static I UnpackLo32(I a, I b) { return _mm_unpacklo_epi32(a, b); }
  EQUALIZE_INLINE static I UnpackHi32(I a, I b) { return _mm_unpackhi_epi32(a, b); }
  EQUALIZE_INLINE static I UnpackLo64(I a, I b) { return _mm_unpacklo_epi64(a, b); }
  EQUALIZE_INLINE static I UnpackHi64(I a, I b) { return _mm_unpackhi_epi64(a, b); }
  EQUALIZE_INLINE static I PackS32(I a, I b) { return _mm_packs_epi32(a, b); }
  EQUALIZE_INLINE static I PackUS16(I a, I b) { return _mm_packus_epi16(a, b); }

  EQUALIZE_INLINE static F ZeroF() { return _mm_setzero_ps(); }
  EQUALIZE_INLINE static F SetF(float v) { return _mm_set1_ps(v); }
  EQUALIZE_INLINE static F AddF(F a, F b) { return _mm_add_ps(a, b); }
  EQUALIZE_INLINE static F SubF(F a, F b) { return _mm_sub_ps(a, b); }
  EQUALIZE_INLINE static F MulF(F a, F b) { return _mm_mul_ps(a, b); }
  EQUALIZE_INLINE static F DivF(F a, F b) { return _mm_div_ps(a, b); }
  EQUALIZE_INLINE static F MaxF(F a, F b) { return _mm_max_ps(a, b); }  // a > b ? a : b
  EQUALIZE_INLINE static F MinF(F a, F b) { return _mm_min_ps(a, b); }  // a < b ? a : b
  EQUALIZE_INLINE static F AndF(F a, F b) { return _mm_and_ps(a, b); }
  EQUALIZE_INLINE static F CmpEqF(F a, F b) { return _mm_cmpeq_ps(a, b); }
  EQUALIZE_INLINE static F CmpGtF(F a, F b) { return _mm_cmpgt_ps(a, b); }
  EQUALIZE_INLINE static F CmpLeF(F a, F b) { return _mm_cmple_ps(a, b); }
  EQUALIZE_INLINE static int MoveMaskF(F a) { return _mm_movemask_ps(a); }
  EQUALIZE_INLINE static F ToF(I a) { return _mm_cvtepi32_ps(a); }
  EQUALIZE_INLINE static I Truncate(F a) { return _mm_cvttps_epi32(a); }
  EQUALIZE_INLINE static I AsI(F a) { return _mm_castps_si128(a); }
  EQUALIZE_INLINE static F AsF(I a) { return _mm_castsi128_ps(a); }
  EQUALIZE_INLINE static F UnpackLoF(F a, F b) { return _mm_unpacklo_ps(a, b); }
  EQUALIZE_INLINE static F UnpackHiF(F a, F b) { return _mm_unpackhi_ps(a, b); }
  EQUALIZE_INLINE static F UnpackLo64F(F a, F b) {
    return _mm_castpd_ps(_mm_unpacklo_pd(_mm_castps_pd(a), _mm_castps_pd(b)));
  }
  EQUALIZE_INLINE static F UnpackHi64F(F a, F b) {
    return _mm_castpd_ps(_mm_unpackhi_pd(_mm_castps_pd(a), _mm_castps_pd(b)));
  }

  // max(0, sample − p) in double precision, rounded to single precision.
  EQUALIZE_INLINE static F DeficitInDouble(double sample, F p) {
    const __m128d s = _mm_set1_pd(sample), zero = _mm_setzero_pd();
    const __m128d low = _mm_max_pd(zero, _mm_sub_pd(s, _mm_cvtps_pd(p)));
    const __m128d high = _mm_max_pd(zero, _mm_sub_pd(s, _mm_cvtps_pd(_mm_movehl_ps(p, p))));
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  }
};

#ifdef __AVX2__
struct Avx2 {
  using I = __m256i;
  using F = __m256;
  static constexpr int kBytes = 32;

  EQUALIZE_INLINE static I Load(const void *p) {
    return _mm256_loadu_si256(static_cast<const I *>(p));
  }
  EQUALIZE_INLINE static void Store(void *p, I v) { _mm256_storeu_si256(static_cast<I *>(p), v); }
  EQUALIZE_INLINE static void Stream(void *p, I v) { _mm256_stream_si256(static_cast<I *>(p), v); }
  EQUALIZE_INLINE static F LoadF(const float *p) { return _mm256_loadu_ps(p); }

  EQUALIZE_INLINE static I Zero() { return _mm256_setzero_si256(); }
  EQUALIZE_INLINE static I Set8(uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  EQUALIZE_INLINE static I Set16(uint16_t v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  EQUALIZE_INLINE static I Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  EQUALIZE_INLINE static I Set64(uint64_t v) {
    return _mm256_set1_epi64x(static_cast<long long>(v));
  }

  EQUALIZE_INLINE static I And(I a, I b) { return _mm256_and_si256(a, b); }
  EQUALIZE_INLINE static I Or(I a, I b) { return _mm256_or_si256(a, b); }
  EQUALIZE_INLINE static I CmpEq8(I a, I b) { return _mm256_cmpeq_epi8(a, b); }
  EQUALIZE_INLINE static I CmpEq16(I a, I b) { return _mm256_cmpeq_epi16(a, b); }
  EQUALIZE_INLINE static I CmpEq32(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  EQUALIZE_INLINE static I CmpGt32(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
  EQUALIZE_INLINE static int MoveMask8(I a) { return _mm256_movemask_epi8(a); }
  static constexpr int kAllBytes = -1;
  EQUALIZE_INLINE static I Blend(I mask, I yes, I no) { return _mm256_blendv_epi8(no, yes, mask); }
  EQUALIZE_INLINE static F BlendF(F mask, F yes, F no) { return _mm256_blendv_ps(no, yes, mask); }

  EQUALIZE_INLINE static I MaxU8(I a, I b) { return _mm256_max_epu8(a, b); }
  EQUALIZE_INLINE static I SubsU8(I a, I b) { return _mm256_subs_epu8(a, b); }
  EQUALIZE_INLINE static I AddsU8(I a, I b) { return _mm256_adds_epu8(a, b); }
  EQUALIZE_INLINE static I SubsU16(I a, I b) { return _mm256_subs_epu16(a, b); }
  EQUALIZE_INLINE static I MinU16(I a, I b) { return _mm256_min_epu16(a, b); }
  EQUALIZE_INLINE static I MaxU16(I a, I b) { return _mm256_max_epu16(a, b); }
  EQUALIZE_INLINE static I AddsU16(I a, I b) { return _mm256_adds_epu16(a, b); }
  EQUALIZE_INLINE static I Add16(I a, I b) { return _mm256_add_epi16(a, b); }
  EQUALIZE_INLINE static I Sub32(I a, I b) { return _mm256_sub_epi32(a, b); }
  EQUALIZE_INLINE static I MulLo16(I a, I b) { return _mm256_mullo_epi16(a, b); }
  EQUALIZE_INLINE static I MulU32(I a, I b) { return _mm256_mul_epu32(a, b); }
  EQUALIZE_INLINE static I Srl64(I a, __m128i count) { return _mm256_srl_epi64(a, count); }
  EQUALIZE_INLINE static I MulHiU16(I a, I b) { return _mm256_mulhi_epu16(a, b); }

  template <int n>
  EQUALIZE_INLINE static I Sll16(I a) {
    return _mm256_slli_epi16(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Srl16(I a) {
    return _mm256_srli_epi16(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Sll32(I a) {
    return _mm256_slli_epi32(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Srl32(I a) {
    return _mm256_srli_epi32(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Sra32(I a) {
    return _mm256_srai_epi32(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Sll64(I a) {
    return _mm256_slli_epi64(a, n);
  }
  template <int n>
  EQUALIZE_INLINE static I Srl64(I a) {
    return _mm256_srli_epi64(a, n);
  }
  template <int imm>
  EQUALIZE_INLINE static I Shuffle32(I a) {
    return _mm256_shuffle_epi32(a, imm);
  }

  EQUALIZE_INLINE static I UnpackLo8(I a, I b) { return _mm256_unpacklo_epi8(a, b); }
  EQUALIZE_INLINE static I UnpackHi8(I a, I b) { return _mm256_unpackhi_epi8(a, b); }
  EQUALIZE_INLINE static I UnpackLo16(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
  EQUALIZE_INLINE static I UnpackHi16(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
  EQUALIZE_INLINE static I UnpackLo32(I a, I b) { return _mm256_unpacklo_epi32(a, b); }
  EQUALIZE_INLINE static I UnpackHi32(I a, I b) { return _mm256_unpackhi_epi32(a, b); }
  EQUALIZE_INLINE static I UnpackLo64(I a, I b) { return _mm256_unpacklo_epi64(a, b); }
  EQUALIZE_INLINE static I UnpackHi64(I a, I b) { return _mm256_unpackhi_epi64(a, b); }
  EQUALIZE_INLINE static I PackS32(I a, I b) { return _mm256_packs_epi32(a, b); }
  EQUALIZE_INLINE static I PackUS16(I a, I b) { return _mm256_packus_epi16(a, b); }

  EQUALIZE_INLINE static F ZeroF() { return _mm256_setzero_ps(); }
  EQUALIZE_INLINE static F SetF(float v) { return _mm256_set1_ps(v); }
  EQUALIZE_INLINE static F AddF(F a, F b) { return _mm256_add_ps(a, b); }
  EQUALIZE_INLINE static F SubF(F a, F b) { return _mm256_sub_ps(a, b); }
  EQUALIZE_INLINE static F MulF(F a, F b) { return _mm256_mul_ps(a, b); }
  EQUALIZE_INLINE static F DivF(F a, F b) { return _mm256_div_ps(a, b); }
  EQUALIZE_INLINE static F MaxF(F a, F b) { return _mm256_max_ps(a, b); }
  EQUALIZE_INLINE static F MinF(F a, F b) { return _mm256_min_ps(a, b); }
  EQUALIZE_INLINE static F AndF(F a, F b) { return _mm256_and_ps(a, b); }
  EQUALIZE_INLINE static F CmpEqF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  EQUALIZE_INLINE static F CmpGtF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
  EQUALIZE_INLINE static F CmpLeF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OS); }
  EQUALIZE_INLINE static int MoveMaskF(F a) { return _mm256_movemask_ps(a); }
  EQUALIZE_INLINE static F ToF(I a) { return _mm256_cvtepi32_ps(a); }
  EQUALIZE_INLINE static I Truncate(F a) { return _mm256_cvttps_epi32(a); }
  EQUALIZE_INLINE static I AsI(F a) { return _mm256_castps_si256(a); }
  EQUALIZE_INLINE static F AsF(I a) { return _mm256_castsi256_ps(a); }
  EQUALIZE_INLINE static F UnpackLoF(F a, F b) { return _mm256_unpacklo_ps(a, b); }
  EQUALIZE_INLINE static F UnpackHiF(F a, F b) { return _mm256_unpackhi_ps(a, b); }
  EQUALIZE_INLINE static F UnpackLo64F(F a, F b) {
    return _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
  }
  EQUALIZE_INLINE static F UnpackHi64F(F a, F b) {
    return _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
  }

  EQUALIZE_INLINE static F DeficitInDouble(double sample, F p) {
    const __m256d s = _mm256_set1_pd(sample), zero = _mm256_setzero_pd();
    const __m256d low =
        _mm256_max_pd(zero, _mm256_sub_pd(s, _mm256_cvtps_pd(_mm256_castps256_ps128(p))));
    const __m256d high =
        _mm256_max_pd(zero, _mm256_sub_pd(s, _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1))));
    return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
  }
};
#endif

// A block is four vectors of pixels, split into one vector per channel
// (alpha, red, green, blue) and merged back; within each 16-byte lane the
// pixels keep their order.
template <typename V>
struct Planes {
  typename V::I c[4];
};
template <typename V>
struct PlanesF {
  typename V::F c[4];
};

// Four vectors of whole pixels back to back, streamed past the caches or stored.
template <typename V, bool kStream, typename Pixel>
EQUALIZE_INLINE void StoreBlock(Pixel *px, int step, const typename V::I (&out)[4]) {
  for (int i = 0; i < 4; ++i) {
    if constexpr (kStream) {
      V::Stream(px + i * step, out[i]);
    } else {
      V::Store(px + i * step, out[i]);
    }
  }
}

// ---- 8 bits: kBytes pixels per block, one byte lane each -------------------

template <typename V, typename Pixel>
EQUALIZE_INLINE void Split8(const Pixel *px, Planes<V> *planes) {
  constexpr int kStep = V::kBytes / 4;
  const auto v0 = V::Load(px), v1 = V::Load(px + kStep), v2 = V::Load(px + 2 * kStep),
             v3 = V::Load(px + 3 * kStep);
  const auto t0 = V::UnpackLo8(v0, v1), t1 = V::UnpackHi8(v0, v1);
  const auto t2 = V::UnpackLo8(v2, v3), t3 = V::UnpackHi8(v2, v3);
  const auto u0 = V::UnpackLo8(t0, t1), u1 = V::UnpackHi8(t0, t1);
  const auto u2 = V::UnpackLo8(t2, t3), u3 = V::UnpackHi8(t2, t3);
  // Alpha and red, then green and blue, of the first and the second half.
  const auto w0 = V::UnpackLo8(u0, u1), w1 = V::UnpackHi8(u0, u1);
  const auto w2 = V::UnpackLo8(u2, u3), w3 = V::UnpackHi8(u2, u3);
  planes->c[0] = V::UnpackLo64(w0, w2);
  planes->c[1] = V::UnpackHi64(w0, w2);
  planes->c[2] = V::UnpackLo64(w1, w3);
  planes->c[3] = V::UnpackHi64(w1, w3);
}

template <typename V, bool kStream, typename Pixel>
EQUALIZE_INLINE void Merge8(const Planes<V> &planes, Pixel *px) {
  constexpr int kStep = V::kBytes / 4;
  const auto ar0 = V::UnpackLo8(planes.c[0], planes.c[1]);
  const auto ar1 = V::UnpackHi8(planes.c[0], planes.c[1]);
  const auto gb0 = V::UnpackLo8(planes.c[2], planes.c[3]);
  const auto gb1 = V::UnpackHi8(planes.c[2], planes.c[3]);
  const typename V::I out[4] = {V::UnpackLo16(ar0, gb0), V::UnpackHi16(ar0, gb0),
                                V::UnpackLo16(ar1, gb1), V::UnpackHi16(ar1, gb1)};
  StoreBlock<V, kStream>(px, kStep, out);
}

// screen − max(other1, other2) when positive, else 0.
template <typename V>
EQUALIZE_INLINE typename V::I Dominance8(typename V::I screen, typename V::I other1,
                                         typename V::I other2) {
  return V::SubsU8(screen, V::MaxU8(other1, other2));
}

// ⌊x / 255⌋ for every 16-bit x, as x × 32897 / 2^23.
template <typename V>
EQUALIZE_INLINE typename V::I DivideBy255(typename V::I x) {
  return V::template Srl16<7>(V::MulHiU16(x, V::Set16(0x8081)));
}

// ⌊d × w / 255⌋ per byte, w given as its even and odd bytes in 16-bit lanes.
template <typename V>
EQUALIZE_INLINE typename V::I Weight8(typename V::I d, typename V::I w_even, typename V::I w_odd) {
  const auto even = V::And(d, V::Set16(0x00FF));
  const auto odd = V::template Srl16<8>(d);
  return V::Or(DivideBy255<V>(V::MulLo16(even, w_even)),
               V::template Sll16<8>(DivideBy255<V>(V::MulLo16(odd, w_odd))));
}
template <typename V>
EQUALIZE_INLINE typename V::I Weight8(typename V::I d, typename V::I w) {
  return Weight8<V>(d, V::And(w, V::Set16(0x00FF)), V::template Srl16<8>(w));
}

// The peak plate dominance d, as Normalise8 takes it: m = ⌈255 × 2^16 / d⌉
// in 16-bit halves. ⌊v × 255 / d⌋ = ⌊v × m / 2^16⌋ for every v below 256, since
// m / 2^16 exceeds 255 / d by less than 2^-16, and v × 2^-16 < 1 / d.
template <typename V>
struct Peak8 {
  typename V::I high, low;
};
template <typename V>
EQUALIZE_INLINE Peak8<V> Peak8Of(uint8_t peak) {
  const uint32_t d = peak;  // never 0: a frame without dominance normalises nothing
  const uint32_t m = ((255u << 16) + d - 1) / d;
  return {V::Set16(static_cast<uint16_t>(m >> 16)), V::Set16(static_cast<uint16_t>(m & 0xFFFF))};
}

// In 16-bit lanes, v from 0 to 255: min(255, ⌊v × 255 / peak⌋), as
// v × (m >> 16) + ⌊v × (m & 0xFFFF) / 2^16⌋.
template <typename V>
EQUALIZE_INLINE typename V::I Normalise8(typename V::I v, const Peak8<V> &k) {
  return V::MinU16(V::Add16(V::MulLo16(v, k.high), V::MulHiU16(v, k.low)), V::Set16(255));
}

// In 32-bit lanes, a and b from 0 to 255: a where b is 0, else min(255,
// ⌊255 × a / b⌋). The single-precision quotient is within half an ulp (at
// most 2^-9) of the true one, and a true quotient that is not whole lies at
// least 1/255 from the next whole number.
template <typename V>
EQUALIZE_INLINE typename V::I Visibility8(typename V::I a, typename V::I b) {
  const auto quotient =
      V::DivF(V::MulF(V::ToF(a), V::SetF(255.0f)), V::MaxF(V::ToF(b), V::SetF(1.0f)));
  const auto q = V::Truncate(V::MinF(quotient, V::SetF(255.0f)));
  return V::Blend(V::CmpEq32(b, V::Zero()), a, q);
}

// Visibility8 over 16-bit lanes.
template <typename V>
EQUALIZE_INLINE typename V::I Visibility8x2(typename V::I a, typename V::I b) {
  const auto zero = V::Zero();
  return V::PackS32(Visibility8<V>(V::UnpackLo16(a, zero), V::UnpackLo16(b, zero)),
                    Visibility8<V>(V::UnpackHi16(a, zero), V::UnpackHi16(b, zero)));
}

// Byte lanes: the visibility of source over plate values (alpha: a peak of
// 255, which leaves values as they are, makes it the alpha visibility).
template <typename V>
EQUALIZE_INLINE typename V::I DominanceVisibility8(typename V::I ds, typename V::I dp,
                                                   const Peak8<V> &k) {
  const auto zero = V::Zero();
  const auto low = Visibility8x2<V>(Normalise8<V>(V::UnpackLo8(ds, zero), k),
                                    Normalise8<V>(V::UnpackLo8(dp, zero), k));
  const auto high = Visibility8x2<V>(Normalise8<V>(V::UnpackHi8(ds, zero), k),
                                     Normalise8<V>(V::UnpackHi8(dp, zero), k));
  return V::PackUS16(low, high);
}
template <typename V>
EQUALIZE_INLINE typename V::I AlphaVisibility8(typename V::I sa, typename V::I pa) {
  const auto zero = V::Zero();
  return V::PackUS16(Visibility8x2<V>(V::UnpackLo8(sa, zero), V::UnpackLo8(pa, zero)),
                     Visibility8x2<V>(V::UnpackHi8(sa, zero), V::UnpackHi8(pa, zero)));
}

// ---- 16 bits: kBytes / 2 pixels per block, one 16-bit lane each -----------

template <typename V, typename Pixel>
EQUALIZE_INLINE void Split16(const Pixel *px, Planes<V> *planes) {
  constexpr int kStep = V::kBytes / 8;
  const auto v0 = V::Load(px), v1 = V::Load(px + kStep), v2 = V::Load(px + 2 * kStep),
             v3 = V::Load(px + 3 * kStep);
  const auto t0 = V::UnpackLo16(v0, v1), t1 = V::UnpackHi16(v0, v1);
  const auto t2 = V::UnpackLo16(v2, v3), t3 = V::UnpackHi16(v2, v3);
  // Alpha and red, then green and blue, of the first and the second half.
  const auto u0 = V::UnpackLo16(t0, t1), u1 = V::UnpackHi16(t0, t1);
  const auto u2 = V::UnpackLo16(t2, t3), u3 = V::UnpackHi16(t2, t3);
  planes->c[0] = V::UnpackLo64(u0, u2);
  planes->c[1] = V::UnpackHi64(u0, u2);
  planes->c[2] = V::UnpackLo64(u1, u3);
  planes->c[3] = V::UnpackHi64(u1, u3);
}

template <typename V, bool kStream, typename Pixel>
EQUALIZE_INLINE void Merge16(const Planes<V> &planes, Pixel *px) {
  constexpr int kStep = V::kBytes / 8;
  const auto ar0 = V::UnpackLo16(planes.c[0], planes.c[1]);
  const auto ar1 = V::UnpackHi16(planes.c[0], planes.c[1]);
  const auto gb0 = V::UnpackLo16(planes.c[2], planes.c[3]);
  const auto gb1 = V::UnpackHi16(planes.c[2], planes.c[3]);
  const typename V::I out[4] = {V::UnpackLo32(ar0, gb0), V::UnpackHi32(ar0, gb0),
                                V::UnpackLo32(ar1, gb1), V::UnpackHi32(ar1, gb1)};
  StoreBlock<V, kStream>(px, kStep, out);
}

// screen − max(other1, other2) when positive, else 0: what is left of the
// screen over other1, less what other2 has over other1.
template <typename V>
EQUALIZE_INLINE typename V::I Dominance16(typename V::I screen, typename V::I other1,
                                          typename V::I other2) {
  return V::SubsU16(V::SubsU16(screen, other1), V::SubsU16(other2, other1));
}

// a × b in 32-bit lanes for a and b below 2^16.
template <typename V>
EQUALIZE_INLINE typename V::I MultiplyHalves(typename V::I a, typename V::I b) {
  return V::Or(V::MulLo16(a, b), V::template Sll32<16>(V::MulHiU16(a, b)));
}

// In 32-bit lanes, a and b from 0 to 65535: a where b is 0 or 32768, else
// min(32768, ⌊32768 × a / b⌋). Where a < b, the single-precision quotient,
// scaled down by 1 − 2^-17, lies below the true one by less than one: the
// remainder tells whether it is one short.
template <typename V>
EQUALIZE_INLINE typename V::I Visibility16(typename V::I a, typename V::I b) {
  const auto full = V::Set32(32768);
  const auto x = V::template Sll32<15>(a);  // below 2^31
  const auto quotient = V::DivF(V::ToF(x), V::MaxF(V::ToF(b), V::SetF(1.0f)));
  auto q = V::Truncate(V::MulF(quotient, V::SetF(1.0f - 1.0f / 131072)));
  const auto r = V::Sub32(x, MultiplyHalves<V>(q, b));
  q = V::Sub32(q, V::CmpGt32(r, V::Sub32(b, V::Set32(1))));  // r ≥ b: one more
  const auto keep = V::Or(V::CmpEq32(b, V::Zero()), V::CmpEq32(b, full));
  return V::Blend(keep, a, V::Blend(V::CmpGt32(b, a), q, full));
}

// The peak plate dominance d, as Normalise16 takes it: with l = ⌈log2 d⌉,
// ⌊v × 32768 / d⌋ = ⌊v × m / 2^(16 + l)⌋ for m = ⌈2^(31 + l) / d⌉ and every v
// below 2^16, since m / 2^(16 + l) exceeds 32768 / d by less than 1 / (v × d).
template <typename V>
struct Peak16 {
  typename V::I magic, twice_peak_less_one;
  __m128i shift;  // 16 + l
};
template <typename V>
EQUALIZE_INLINE Peak16<V> Peak16Of(uint16_t peak) {
  const uint32_t d = peak;  // never 0: a frame without dominance normalises nothing
  int l = 0;
  while ((uint32_t{1} << l) < d) ++l;
  const uint64_t m = ((uint64_t{1} << (31 + l)) + d - 1) / d;
  return {V::Set32(static_cast<uint32_t>(m)), V::Set32(2 * d - 1), _mm_cvtsi32_si128(16 + l)};
}

// In 32-bit lanes, v from 0 to 65535: min(65535, ⌊v × 32768 / peak⌋).
template <typename V>
EQUALIZE_INLINE typename V::I Normalise16(typename V::I v, const Peak16<V> &k) {
  const auto even = V::Srl64(V::MulU32(v, k.magic), k.shift);
  const auto odd = V::Srl64(V::MulU32(V::template Srl64<32>(v), k.magic), k.shift);
  const auto q = V::Or(even, V::template Sll64<32>(odd));
  return V::Blend(V::CmpGt32(v, k.twice_peak_less_one), V::Set32(65535), q);
}

// 32-bit lanes holding 0 to 65535, packed into 16-bit lanes in lane order.
template <typename V>
EQUALIZE_INLINE typename V::I Pack16(typename V::I low, typename V::I high) {
  return V::PackS32(V::template Sra32<16>(V::template Sll32<16>(low)),
                    V::template Sra32<16>(V::template Sll32<16>(high)));
}

// Visibility16 over 16-bit lanes.
template <typename V>
EQUALIZE_INLINE typename V::I Visibility16x2(typename V::I a, typename V::I b) {
  const auto zero = V::Zero();
  return Pack16<V>(Visibility16<V>(V::UnpackLo16(a, zero), V::UnpackLo16(b, zero)),
                   Visibility16<V>(V::UnpackHi16(a, zero), V::UnpackHi16(b, zero)));
}

// The visibility of source dominances over plate dominances, in 16-bit
// lanes: both normalised by the peak, then the quotient.
template <typename V>
EQUALIZE_INLINE typename V::I DominanceVisibility16(typename V::I ds, typename V::I dp,
                                                    const Peak16<V> &k) {
  const auto zero = V::Zero();
  const auto low = Visibility16<V>(Normalise16<V>(V::UnpackLo16(ds, zero), k),
                                   Normalise16<V>(V::UnpackLo16(dp, zero), k));
  const auto high = Visibility16<V>(Normalise16<V>(V::UnpackHi16(ds, zero), k),
                                    Normalise16<V>(V::UnpackHi16(dp, zero), k));
  return Pack16<V>(low, high);
}

// ⌊d × w / 32768⌋, or 65535 where that is more: the sum with the source is
// limited to full scale either way. (Plate values above full scale can lift
// both the deficit and the visibility above 32768.)
template <typename V>
EQUALIZE_INLINE typename V::I Weight16(typename V::I d, typename V::I w) {
  const auto high = V::MulHiU16(d, w);
  return V::Or(V::AddsU16(high, high), V::template Srl16<15>(V::MulLo16(d, w)));
}

// s + w, limited to 32768.
template <typename V>
EQUALIZE_INLINE typename V::I AddLimited16(typename V::I s, typename V::I w) {
  return V::MinU16(V::AddsU16(s, w), V::Set16(32768));
}

// ---- float: kBytes / 4 pixels per block, one lane each --------------------

template <typename V>
EQUALIZE_INLINE void Transpose(typename V::F &r0, typename V::F &r1, typename V::F &r2,
                               typename V::F &r3) {
  const auto t0 = V::UnpackLoF(r0, r1), t1 = V::UnpackLoF(r2, r3);
  const auto t2 = V::UnpackHiF(r0, r1), t3 = V::UnpackHiF(r2, r3);
  r0 = V::UnpackLo64F(t0, t1);
  r1 = V::UnpackHi64F(t0, t1);
  r2 = V::UnpackLo64F(t2, t3);
  r3 = V::UnpackHi64F(t2, t3);
}

template <typename V, typename Pixel>
EQUALIZE_INLINE PlanesF<V> SplitF(const Pixel *px) {
  constexpr int kStep = V::kBytes / 16;
  PlanesF<V> planes = {{V::LoadF(&px[0].alpha), V::LoadF(&px[kStep].alpha),
                        V::LoadF(&px[2 * kStep].alpha), V::LoadF(&px[3 * kStep].alpha)}};
  Transpose<V>(planes.c[0], planes.c[1], planes.c[2], planes.c[3]);
  return planes;
}

template <typename V, bool kStream, typename Pixel>
EQUALIZE_INLINE void MergeF(PlanesF<V> planes, Pixel *px) {
  constexpr int kStep = V::kBytes / 16;
  Transpose<V>(planes.c[0], planes.c[1], planes.c[2], planes.c[3]);
  const typename V::I out[4] = {V::AsI(planes.c[0]), V::AsI(planes.c[1]), V::AsI(planes.c[2]),
                                V::AsI(planes.c[3])};
  StoreBlock<V, kStream>(px, kStep, out);
}

// screen − max(other1, other2) in single precision when greater than 0,
// else 0; the maximum as std::max(other1, other2) takes it, NaN included.
template <typename V>
EQUALIZE_INLINE typename V::F DominanceF(typename V::F screen, typename V::F other1,
                                         typename V::F other2) {
  const auto d = V::SubF(screen, V::MaxF(other2, other1));
  return V::AndF(V::CmpGtF(d, V::ZeroF()), d);
}

}  // namespace
}  // namespace equalize

}  // namespace morvalen
