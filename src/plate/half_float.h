// Half-precision floats, as the usual half type stores them: round to
// nearest even, overflow to infinity. The plate keeps every frame's screen
// in half, so the conversion must match the one image files use.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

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

}  // namespace cleanplate
