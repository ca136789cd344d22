// The row kernels' divisions and reciprocals, each proven over its whole
// input range, in every instruction set the processor runs: the 8-bit
// normalisation by a per-frame magic multiplier and the 8-bit visibility
// quotient in single precision, both against the effect's own arithmetic
// (the levels mapping with std::pow, 255.0 × (a / b)); the division by 255
// of the weighting; the 16-bit normalisation by a per-frame magic multiplier,
// the 16-bit visibility quotient (a single-precision quotient set right by
// its remainder) and the 16-bit weighting, against exact integer answers;
// and the single-precision quotient the float kernel takes for the
// double-precision one.
//
// The 16-bit integer answers are the effect's double-precision ones:
// v × 32768 and 32768 × (a / b) scale by a power of two, and a quotient
// whose floor they could miss would be whole, and so exact in double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "equalize_rows.h"
#include "simd_probes.h"

namespace {

// White-box: the module's own names.
using namespace morvalen;

using equalize::Isa;

constexpr uint32_t kShards = 8;  // the 2^32 cases of a probe, split to run in parallel
constexpr uint32_t kShardSize = 65536 / kShards;

std::string IsaName(Isa isa) { return isa == Isa::kAvx2 ? "avx2" : "sse2"; }

std::string Describe(const probes::Mismatch &m) {
  return std::to_string(m.count) + " wrong, first at (" + std::to_string(m.x) + ", " +
         std::to_string(m.y) + "): " + std::to_string(m.got) + " instead of " +
         std::to_string(m.want);
}

const probes::Probes &ProbesFor(Isa isa) {
  return isa == Isa::kAvx2 ? probes::Avx2Probes() : probes::Sse2Probes();
}

void SkipUnlessAvailable(Isa isa) {
  if (!equalize::IsaAvailable(isa)) GTEST_SKIP() << IsaName(isa) << " not on this processor";
}

// L(v) with in-black 0, in-white the peak, gamma 1, out-black 0 and out-white
// 255, the whole divided by 255, truncated, above 255 stored as 255.
int LiteralNormalised(int v, int peak) {
  if (v == 0) return 0;  // a map pixel whose channels are not all non-zero keeps them
  const uint16_t in_black = 0, gamma = 1, out_black = 0, out_white = 255;
  const double mapped =
      (std::pow((v * 255.0 - in_black) / (peak - in_black), static_cast<double>(gamma)) *
           (out_white - out_black) +
       out_black) /
      255.0;
  const int t = static_cast<int>(mapped);
  return t > 255 ? 255 : t;
}

// a unchanged where b is 0, else 255.0 × (a / b), limited to 255.0, truncated.
int LiteralVisibility(int a, int b) {
  if (b == 0) return a;
  double v = 255.0 * (static_cast<double>(a) / static_cast<double>(b));
  if (v > 255.0) v = 255.0;
  return static_cast<int>(v);
}

class SimdExact : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override { SkipUnlessAvailable(GetParam()); }
  const probes::Probes &probes() const { return ProbesFor(GetParam()); }
};

TEST_P(SimdExact, Normalise8OfEveryDominanceByEveryPeak) {
  std::vector<uint8_t> out(256 * 256);
  probes().normalise8(out.data());
  for (int peak = 1; peak < 256; ++peak) {
    for (int v = 0; v < 256; ++v) {
      ASSERT_EQ(out[peak * 256 + v], LiteralNormalised(v, peak))
          << "dominance " << v << ", peak " << peak;
    }
  }
}

TEST_P(SimdExact, Visibility8OfEverySourceOverEveryPlateValue) {
  std::vector<uint8_t> out(256 * 256);
  probes().visibility8(out.data());
  for (int b = 0; b < 256; ++b) {
    for (int a = 0; a < 256; ++a) {
      ASSERT_EQ(out[b * 256 + a], LiteralVisibility(a, b)) << "source " << a << ", plate " << b;
    }
  }
}

TEST_P(SimdExact, DivisionBy255OfEverySixteenBitValue) {
  const probes::Mismatch m = probes().divide_by_255();
  EXPECT_EQ(m.count, 0u) << Describe(m);
}

TEST_P(SimdExact, Weight8OfEveryPairOfBytes) {
  const probes::Mismatch m = probes().weight8();
  EXPECT_EQ(m.count, 0u) << Describe(m);
}

// 2^22 pseudo-random pairs, half of them with divisor and dividend close,
// then every pair of special values (zeros, subnormals, extremes, infinities, NaNs).
TEST_P(SimdExact, SingleQuotientIsTheDoubleQuotientRounded) {
  const probes::Mismatch m = probes().divide_float(GetParam() == Isa::kAvx2 ? 2 : 1, 1 << 22);
  EXPECT_EQ(m.count, 0u) << Describe(m) << " (operand and result bits)";
}

INSTANTIATE_TEST_SUITE_P(Isas, SimdExact, ::testing::Values(Isa::kSse2, Isa::kAvx2),
                         [](const auto &info) { return IsaName(info.param); });

// The probes over every pair of 16-bit inputs, one eighth of the second input's range each.
class SimdExactShard : public ::testing::TestWithParam<std::tuple<Isa, uint32_t>> {
 protected:
  void SetUp() override { SkipUnlessAvailable(isa()); }
  Isa isa() const { return std::get<0>(GetParam()); }
  const probes::Probes &probes() const { return ProbesFor(isa()); }
  uint32_t begin() const { return std::get<1>(GetParam()) * kShardSize; }
  uint32_t end() const { return begin() + kShardSize; }
};

// Every dominance against every peak from 1 to 65535 (a peak of 0 normalises nothing).
TEST_P(SimdExactShard, Normalise16OfEveryDominanceByEveryPeak) {
  const probes::Mismatch m = probes().normalise16(begin() == 0 ? 1 : begin(), end());
  EXPECT_EQ(m.count, 0u) << Describe(m) << " (dominance, peak)";
}

// Plate values above 32768 come from plate alphas above full scale.
TEST_P(SimdExactShard, Visibility16OfEverySourceOverEveryPlateValue) {
  const probes::Mismatch m = probes().visibility16(begin(), end());
  EXPECT_EQ(m.count, 0u) << Describe(m) << " (source, plate)";
}

TEST_P(SimdExactShard, Weight16OfEveryPair) {
  const probes::Mismatch m = probes().weight16(begin(), end());
  EXPECT_EQ(m.count, 0u) << Describe(m) << " (deficit, visibility)";
}

INSTANTIATE_TEST_SUITE_P(Isas, SimdExactShard,
                         ::testing::Combine(::testing::Values(Isa::kSse2, Isa::kAvx2),
                                            ::testing::Range(uint32_t{0}, kShards)),
                         [](const auto &info) {
                           return IsaName(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
