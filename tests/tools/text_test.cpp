// Texts: GBK names in UTF-8, sample colours that lock exactly, JSON.
#include "text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

TEST(Utf8FromGbk, DecodesTheEffectsNamesAndKeepsAscii) {
  // The padding spaces must survive decoding; nothing is trimmed.
  EXPECT_EQ(mtool::Utf8FromGbk("\xc7\xe5\xb3\xfd\xb1\xb3\xbe\xb0   "), "清除背景   ");
  EXPECT_EQ(mtool::Utf8FromGbk("\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab    "), "采样颜色    ");
  EXPECT_EQ(mtool::Utf8FromGbk("\xcb\xf8\xb6\xa8\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab"), "锁定采样颜色");
  EXPECT_EQ(mtool::Utf8FromGbk("\xc6\xc1\xc4\xbb\xd1\xd5\xc9\xab"), "屏幕颜色");
  EXPECT_EQ(mtool::Utf8FromGbk("Red|Green|Blue|"), "Red|Green|Blue|");
  EXPECT_EQ(mtool::Utf8FromGbk(""), "");
}

TEST(Utf8FromGbk, ShowsBytesThatAreNotGbk) {
  EXPECT_EQ(mtool::Utf8FromGbk("a\xff"), "a\\xFF");          // a lead byte GBK never uses
  EXPECT_EQ(mtool::Utf8FromGbk("\xc7"), "\\xC7");            // a character cut in half
  EXPECT_EQ(mtool::Utf8FromGbk("\xff\xc7\xe5"), "\\xFF清");  // one bad byte costs one character
}

// What a locked kernel makes of the printed text.
double Locked(const std::string &text, double scale) {
  // Truncation makes a text even slightly below n/scale lock one step low: 0.7843 × 255 is
  // 199.9965, giving 199, while 0.7844 gives 200.
  return std::trunc(std::min(scale * std::strtod(text.c_str(), nullptr), scale));
}

TEST(LockableColor, EveryByteLocksBackToItselfWithFourDecimals) {
  for (int n = 0; n <= 255; ++n) {
    const std::string text = mtool::LockableComponent(n / 255.0, sim::Depth::k8);
    ASSERT_EQ(Locked(text, 255.0), n) << text;
    // Without a point, find returns npos and the unsigned sum wraps to the whole text length, so a
    // bare "1" counts as 1 and fails.
    ASSERT_EQ(text.size() - text.find('.') - 1, 4u) << text;
  }
}

TEST(LockableColor, Every16BitValueLocksBackToItself) {
  // Full scale is 32768 here, not 65535, so the loop includes it.
  for (int n = 0; n <= 32768; ++n) {
    const std::string text = mtool::LockableComponent(n / 32768.0, sim::Depth::k16);
    ASSERT_EQ(Locked(text, 32768.0), n) << text;
    // Neighbouring values lie about 0.0000305 apart, so steps of 0.00001 can land in each
    // interval; four decimals would be too coarse.
    ASSERT_LE(text.size() - text.find('.') - 1, 5u) << text;
  }
}

TEST(LockableColor, FloatsReadBackAsTheSameDouble) {
  for (float f : {0.1f, 0.7843137383460999f, 1.0f, 1.5f, -0.25f, 3e-7f, 1234.5f}) {
    // Widening is exact, so the text must carry the float's own error: 0.1f is not the double 0.1.
    const double d = f;
    const std::string text = mtool::LockableComponent(d, sim::Depth::k32);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(LockableColor, ThreeComponentsShareOneCountOfDecimals) {
  // 60/255, 200/255, 70/255: rounding to the nearest would lock 200 to 199.
  const AEGP_ColorVal c = {1.0, 60 / 255.0, 200 / 255.0, 70 / 255.0};
  // Alpha comes first in the struct and is left out. 70/255 is 0.27451, so it too goes up, to
  // 0.2746.
  EXPECT_EQ(mtool::LockableColor(c, sim::Depth::k8), "0.2353,0.7844,0.2746");
  EXPECT_EQ(mtool::HexColor(c), "#3CC846");
}

TEST(HexColor, LimitsAndRounds) {
  // Out-of-range components clamp to 00 and FF; 0.5 × 255 is 127.5, which rounds up to 128, hex
  // 80.
  EXPECT_EQ(mtool::HexColor({1.0, -1.0, 2.0, 0.5}), "#00FF80");
  // NaN prints as 00.
  EXPECT_EQ(mtool::HexColor({1.0, NAN, 0.0, 1.0}), "#0000FF");
}

}  // namespace
