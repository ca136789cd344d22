// Half-precision floats, as the usual half type stores them: round to
// nearest even, overflow to infinity. The plate keeps every frame's screen
// in half, so the conversion must match the one image files use.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cleanplate {

// The largest finite half.
constexpr float kHalfMax = 65504.0f;

// Branch-free, so that loops over rows vectorise: the rounding of normal
// halves in integers, of those below the smallest normal by the float sum
// with 0.5, whose unit there is the half's smallest.
inline uint16_t FloatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const int32_t ax = static_cast<int32_t>(x & 0x7fffffffu);
  const uint32_t normal = (static_cast<uint32_t>(ax) - 0x38000000u + 0xfffu +
                           ((static_cast<uint32_t>(ax) >> 13) & 1u)) >>
                          13;
  float magnitude;
  std::memcpy(&magnitude, &ax, sizeof magnitude);
  const float aligned = magnitude + 0.5f;
  uint32_t small;
  std::memcpy(&small, &aligned, sizeof small);
  small -= 0x3f000000u;
  uint32_t h = ax < 0x38800000 ? small : normal;
  h = ax >= 0x477ff000 ? 0x7c00u : h;  // rounds past 65504, or infinity
  h = ax > 0x7f800000 ? 0x7e00u | ((static_cast<uint32_t>(ax) >> 13) & 0x3ffu) : h;  // stays a NaN
  return static_cast<uint16_t>(sign | h);
}

// A half's float from its bits alone, for the table below.
inline float HalfBitsToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
  uint32_t x;
  if (e == 0x1fu) {
    x = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    x = sign | ((e + 112u) << 23) | (m << 13);
  } else if (m == 0) {
    x = sign;
  } else {  // subnormal: normalise
    uint32_t mm = m, ee = 113u;
    while (!(mm & 0x400u)) {
      mm <<= 1;
      --ee;
    }
    x = sign | (ee << 23) | ((mm & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}

// Every half's float, built once: a lookup is what makes reading halves fast.
inline const float *HalfTable() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (uint32_t h = 0; h < t.size(); ++h) t[h] = HalfBitsToFloat(static_cast<uint16_t>(h));
    return t;
  }();
  return table.data();
}

inline float HalfToFloat(uint16_t h) { return HalfTable()[h]; }

#if defined(__SSE2__)
// Four at once, as FloatToHalf and HalfToFloat give them, for finite values
// up to 65504 (all the plate keeps): half bits in 32-bit lanes. The
// magnitude's alone, without the sign, from the float's magnitude `ax`.
__attribute__((always_inline)) inline __m128i HalfMagnitude4(__m128i ax) {
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(ax, 13), _mm_set1_epi32(1));
  const __m128i normal =
      _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(ax, _mm_set1_epi32(0xfff - 0x38000000)), odd), 13);
  const __m128i small =
      _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(ax), _mm_set1_ps(0.5f))),
                    _mm_set1_epi32(0x3f000000));
  const __m128i is_small = _mm_cmplt_epi32(ax, _mm_set1_epi32(0x38800000));
  return _mm_or_si128(_mm_and_si128(is_small, small), _mm_andnot_si128(is_small, normal));
}

// HalfMagnitude4 where every lane is a normal half's (2^-14 and up).
inline __m128i NormalHalfMagnitude4(__m128i ax) {
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(ax, 13), _mm_set1_epi32(1));
  return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(ax, _mm_set1_epi32(0xfff - 0x38000000)), odd),
                        13);
}

inline __m128i FloatToHalf4(__m128 f) {
  const __m128i x = _mm_castps_si128(f);
  const __m128i h = HalfMagnitude4(_mm_and_si128(x, _mm_set1_epi32(0x7fffffff)));
  return _mm_or_si128(h, _mm_and_si128(_mm_srli_epi32(x, 16), _mm_set1_epi32(0x8000)));
}

__attribute__((always_inline)) inline __m128 HalfToFloat4(__m128i h) {
  const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
  const __m128i mag = _mm_and_si128(h, _mm_set1_epi32(0x7fff));
  const __m128i normal = _mm_add_epi32(_mm_slli_epi32(mag, 13), _mm_set1_epi32(112 << 23));
  // Below the smallest normal: the count of the half's smallest unit, exactly.
  const __m128i small =
      _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(mag), _mm_set1_ps(1.0f / 16777216.0f)));
  const __m128i is_small = _mm_cmplt_epi32(mag, _mm_set1_epi32(0x400));
  return _mm_castsi128_ps(_mm_or_si128(
      sign, _mm_or_si128(_mm_and_si128(is_small, small), _mm_andnot_si128(is_small, normal))));
}
#endif

}  // namespace cleanplate
