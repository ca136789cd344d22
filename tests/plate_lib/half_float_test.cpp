// The plate's half floats against the image library's own half type: every
// half back to float, and floats across the whole range to half.
#include "half_float.h"

#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

TEST(HalfFloat, EveryHalfComesBackAsTheImageLibraryReadsIt) {
  for (uint32_t bits = 0; bits <= 0xffffu; ++bits) {
    Imath::half h;
    h.setBits(static_cast<uint16_t>(bits));
    const float ours = cleanplate::HalfToFloat(static_cast<uint16_t>(bits));
    const float theirs = static_cast<float>(h);
    if (h.isNan()) {
      ASSERT_NE(ours, ours) << std::hex << bits;
    } else {
      ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << std::hex << bits;
    }
  }
}

TEST(HalfFloat, FloatsRoundToTheSameHalfAsTheImageLibrarys) {
  // Every 97th float pattern, both signs, plus the halfway points around
  // each half, where rounding to even decides.
  const auto check = [](uint32_t x) {
    float f;
    std::memcpy(&f, &x, sizeof f);
    if (f != f) return;  // NaNs: only NaN-ness is promised
    ASSERT_EQ(cleanplate::FloatToHalf(f), Imath::half(f).bits()) << std::hex << x << " " << f;
  };
  for (uint64_t x = 0; x <= 0xffffffffu; x += 97) check(static_cast<uint32_t>(x));
  for (uint32_t bits = 0; bits < 0x7c00u; ++bits) {
    const float lo = cleanplate::HalfToFloat(static_cast<uint16_t>(bits));
    const float hi = cleanplate::HalfToFloat(static_cast<uint16_t>(bits + 1));
    uint32_t x;
    const float mid = 0.5f * (lo + hi);
    std::memcpy(&x, &mid, sizeof x);
    for (uint32_t d : {0u, 1u, 2u}) {
      check(x + d);
      check(x - d);
      check(x + d + 0x80000000u);
    }
  }
  EXPECT_EQ(cleanplate::FloatToHalf(cleanplate::kHalfMax), 0x7bffu);
  EXPECT_EQ(cleanplate::FloatToHalf(70000.0f), 0x7c00u);
  EXPECT_NE(
      cleanplate::HalfToFloat(cleanplate::FloatToHalf(std::numeric_limits<float>::quiet_NaN())),
      cleanplate::HalfToFloat(cleanplate::FloatToHalf(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
