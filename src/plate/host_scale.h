// The host's 16-bit channels run 0..32768 and stand for the file scale
// 0..65535 as (h × 65535 + 16384) / 32768, full above 32768: the floats a
// plate sees of them, written once for every reader of host rows.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cleanplate {

// An 8-bit channel v as v × (1 / 255), as the host's frames turn into RGBA.
inline float ArgbByteToFloat(int v) { return static_cast<float>(v) * (1.0f / 255.0f); }

inline float HostSixteenToFloat(uint16_t h) {
  const uint32_t v = h > 32768 ? 65535u : (uint32_t{h} * 65535u + 16384u) / 32768u;
  return static_cast<float>(v) * (1.0f / 65535.0f);
}

#if defined(__SSE2__)
// Four channels, one in each 32-bit lane; h × 65535 as (h << 16) − h.
inline __m128 HostSixteenToFloat(__m128i h) {
  const __m128i top = _mm_set1_epi32(32768), full = _mm_set1_epi32(65535);
  const __m128i v = _mm_srli_epi32(
      _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(h, 16), h), _mm_set1_epi32(16384)), 15);
  const __m128i over = _mm_cmpgt_epi32(h, top);
  const __m128i held = _mm_or_si128(_mm_and_si128(over, full), _mm_andnot_si128(over, v));
  return _mm_mul_ps(_mm_cvtepi32_ps(held), _mm_set1_ps(1.0f / 65535.0f));
}
#endif

}  // namespace cleanplate
