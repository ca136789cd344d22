// The 8-bit kernel's per-frame tables, entry by entry for every peak plate
// dominance, against the arithmetic as the effect states it: the levels
// mapping with std::pow and gamma 1 in double precision, and the visibility
// quotient 255.0 × (a / b) in double precision, limited and truncated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "equalize_tables.h"

namespace {

// L(v) with in-black 0, in-white the peak, gamma 1, out-black 0, out-white
// 255, the whole divided by 255 and truncated; above 255 stored as 255; 0
// for a peak of 0 or a dominance of 0 (a map pixel whose channels are not
// all non-zero keeps them).
int LiteralNormalised(int v, int peak) {
  if (peak == 0 || v == 0) return 0;
  const uint16_t in_black = 0, gamma = 1, out_black = 0, out_white = 255;
  const double mapped =
      (std::pow((v * 255.0 - in_black) / (peak - in_black), static_cast<double>(gamma)) *
           (out_white - out_black) +
       out_black) /
      255.0;
  const int t = static_cast<int>(mapped);
  return t > 255 ? 255 : t;
}

// a unchanged where b is 0, else 255.0 × (a / b) limited to 255.0, truncated.
int LiteralVisibility(int a, int b) {
  if (b == 0) return a;
  double v = 255.0 * (static_cast<double>(a) / static_cast<double>(b));
  if (v > 255.0) v = 255.0;
  return static_cast<int>(v);
}

class Tables8Test : public ::testing::Test {
 protected:
  std::unique_ptr<equalize::Tables8> tables_ = std::make_unique<equalize::Tables8>();
};

TEST_F(Tables8Test, VisibilityOfEveryDominancePairForEveryPeak) {
  for (int peak = 0; peak < 256; ++peak) {
    equalize::BuildTables8(static_cast<A_u_char>(peak), tables_.get());
    int normalised[256];
    for (int v = 0; v < 256; ++v) normalised[v] = LiteralNormalised(v, peak);
    int wrong = 0;
    for (int dp = 0; dp < 256; ++dp) {
      for (int ds = 0; ds < 256; ++ds) {
        const int want = LiteralVisibility(normalised[ds], normalised[dp]);
        const int got = tables_->visibility[dp * 256 + ds];
        if (got != want && wrong++ < 3) {
          ADD_FAILURE() << "peak " << peak << ", D(s) " << ds << ", D(p) " << dp << ": " << got
                        << " instead of " << want;
        }
      }
    }
    ASSERT_EQ(wrong, 0) << "peak " << peak;
  }
}

// The source alpha against the plate alpha: the same quotient, whatever the peak.
TEST_F(Tables8Test, AlphaVisibilityOfEveryAlphaPair) {
  for (const int peak : {0, 1, 180, 255}) {
    equalize::BuildTables8(static_cast<A_u_char>(peak), tables_.get());
    for (int pa = 0; pa < 256; ++pa) {
      for (int sa = 0; sa < 256; ++sa) {
        ASSERT_EQ(tables_->alpha_visibility[pa * 256 + sa], LiteralVisibility(sa, pa))
            << "peak " << peak << ", source alpha " << sa << ", plate alpha " << pa;
      }
    }
  }
}

}  // namespace
