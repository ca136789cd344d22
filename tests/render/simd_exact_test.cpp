// The row kernels' divisions and reciprocals, each proven over its whole
// input range, in every instruction set the processor runs: the 8-bit
// division by 255, the 16-bit normalisation by a per-frame magic multiplier,
// the 16-bit visibility quotient (a single-precision quotient set right by
// its remainder), the 16-bit weighting, and the single-precision quotient
// the float kernel takes for the double-precision one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "equalize_rows.h"
#include "simd_probes.h"

namespace {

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

class SimdExact : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override { SkipUnlessAvailable(GetParam()); }
  const probes::Probes &probes() const { return ProbesFor(GetParam()); }
};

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
