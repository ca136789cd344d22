// The string table itself, read inside the module's code.
#include <gtest/gtest.h>

#include <string>

#include "params.h"
#include "sim.h"

namespace {

// White-box: the module's own names.
using namespace morvalen;

// The sim names the parameters without the module's header: the two must
// agree, compared as integers.
static_assert(+sim::kParamInput == +PARAM_INPUT && +sim::kParamScreenColor == +PARAM_SCREEN_COLOR &&
                  +sim::kParamCleanPlate == +PARAM_CLEAN_PLATE &&
                  +sim::kParamSampleColor == +PARAM_SAMPLE_COLOR &&
                  +sim::kParamLockSample == +PARAM_LOCK_SAMPLE && +sim::kParamCount == +PARAM_COUNT,
              "the sim's parameter indices are the module's");

// Every record's text field is the text, its NUL, then zeros to the end.
TEST(StringTableTest, TextsAreExactAndZeroFilled) {
  const char *const expected[STR_COUNT] = {
      "",
      "Morvalen",
      nullptr,                                                  // the description, checked below
      "\xc7\xe5\xb3\xfd\xb1\xb3\xbe\xb0   ",                    // 清除背景
      "\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab    ",                   // 采样颜色
      "\xcb\xf8\xb6\xa8\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab     ",  // 锁定采样颜色
      "\xc6\xc1\xc4\xbb\xd1\xd5\xc9\xab    ",                   // 屏幕颜色
      "Red|Green|Blue|",
  };
  for (A_long id = 0; id < STR_COUNT; ++id) {
    SCOPED_TRACE(id);
    const A_char *text = LookupString(id);
    ASSERT_NE(text, nullptr);
    const std::string got(text);
    if (expected[id] != nullptr) {
      EXPECT_EQ(got, expected[id]);
    }
    for (std::size_t i = got.size(); i < sizeof(StringRecord::text); ++i) {
      ASSERT_EQ(text[i], '\0') << "byte " << i;
    }
  }
}

// Three lines joined by single carriage returns, short enough that the
// About text ("Morvalen, v1.0.0" and a carriage return before it) fits
// return_msg.
TEST(StringTableTest, DescriptionIsThreeLinesWithinItsBudget) {
  const std::string text = LookupString(STR_DESCRIPTION);
  EXPECT_LE(text.size(), 238u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const std::size_t first = text.find('\r');
  ASSERT_NE(first, std::string::npos);
  const std::size_t second = text.find('\r', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.find('\r', second + 1), std::string::npos);
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, first + 1);
  EXPECT_GT(text.size(), second + 1);
  EXPECT_NE(text.find("Zorvik Tools", second), std::string::npos);
}

}  // namespace
