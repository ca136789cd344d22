// The finishing, made row by row in small memory, against the whole-frame
// finishing it replaced (finish_reference.h): the same plate to float
// rounding and the same pixels measured, whole or handed out in rows,
// over the sizes and shapes that stress its rings and pyramid; and the
// fills on their own.
#include "finish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "clean_plate.h"
#include "fill.h"
#include "finish_reference.h"
#include "half_float.h"

namespace {

using cleanplate::Image;

enum class Seen { kAroundSubject, kCorner, kOneRow, kAll };

struct Case {
  const char *what;
  int w, h, smooth;
  Seen seen;
  int specks;
  double grain, scale;
};

constexpr int kGreen = 2;

cleanplate::Medians MediansOf(const Case &c, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> grain(0.0, c.grain > 0 ? c.grain : 1.0);
  cleanplate::Medians m;
  m.width = c.w;
  m.height = c.h;
  const std::size_t pixels = static_cast<std::size_t>(c.w) * c.h;
  m.rgb.assign(pixels * 3, 0);
  m.measured.assign(pixels, 0);
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      bool seen = true;
      switch (c.seen) {
        case Seen::kAroundSubject:
          seen = !(x >= c.w / 3 && x < 2 * c.w / 3 && y >= c.h / 4);
          break;
        case Seen::kCorner:
          seen = x < c.w / 5 && y < c.h / 5;
          break;
        case Seen::kOneRow:
          seen = y == c.h / 2;
          break;
        case Seen::kAll:
          break;
      }
      if (!seen) continue;
      const std::size_t i = static_cast<std::size_t>(y) * c.w + x;
      const double light = 1.0 - 0.3 * x / c.w - 0.2 * y / c.h + 0.1 * (x * y) / (c.w * c.h);
      const double rgb[3] = {0.2 * light, 0.78 * light, 0.27 * light};
      m.measured[i] = 1;
      for (int k = 0; k < 3; ++k) {
        const double v = (rgb[k] + (c.grain > 0 ? grain(rng) : 0.0)) * c.scale;
        m.rgb[i * 3 + k] = cleanplate::FloatToHalf(static_cast<float>(v));
      }
    }
  }
  std::uniform_int_distribution<std::size_t> anywhere(0, pixels - 1);
  for (int s = 0; s < c.specks; ++s) {
    const std::size_t i = anywhere(rng);
    if (!m.measured[i]) continue;
    for (int k = 0; k < 3; ++k)
      m.rgb[i * 3 + k] = cleanplate::FloatToHalf(static_cast<float>(1.5 * c.scale));
  }
  return m;
}

cleanplate::FrameSummary SummaryOf(const Case &c) {
  cleanplate::FrameSummary s;
  s.first_name = "frame 0";
  s.names = {"frame 0"};
  s.dominance = {0.5 * c.scale};
  s.first_level.screen_value = 0.7 * c.scale;
  return s;
}

// Every row as handed out, in the order it came.
class Collected final : public cleanplate::PlateRows {
 public:
  void Row(int y, const float *rgb, const uint8_t *measured) override {
    order.push_back(y);
    const std::size_t w = width;
    for (std::size_t x = 0; x < w; ++x) {
      float *p = image.At(static_cast<int>(x), y);
      for (int c = 0; c < 3; ++c) p[c] = rgb[x * 3 + c];
      p[3] = 1.0f;
      mask[static_cast<std::size_t>(y) * w + x] = measured[x];
    }
  }
  std::size_t width = 0;
  Image image;
  std::vector<uint8_t> mask;
  std::vector<int> order;
};

// The plate within a hundred-thousandth of `scale` (its values' size) of
// the reference at every value, NaN where it is NaN and infinite where it
// is: the finishing may sum and divide in float, whose rounding is a
// thousandth of the medians' own step, where the reference used double.
::testing::AssertionResult Near(const Image &a, const Image &b, double scale) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size())
    return ::testing::AssertionFailure() << "sizes differ";
  const double tolerance = 1e-5 * scale;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) {
    const float x = a.rgba[i], y = b.rgba[i];
    const bool same = (std::isnan(x) && std::isnan(y)) || x == y ||
                      (std::isfinite(x) && std::isfinite(y) && std::fabs(x - y) <= tolerance);
    if (!same)
      return ::testing::AssertionFailure()
             << "pixel " << i / 4 << " channel " << i % 4 << ": " << x << ", reference " << y;
  }
  return ::testing::AssertionSuccess();
}

TEST(Finishing, IsTheWholeFrameFinishingWholeOrInRows) {
  const Case cases[] = {
      {"a subject over a third, specks", 64, 48, 2, Seen::kAroundSubject, 6, 0.004, 1.0},
      {"one pixel", 1, 1, 2, Seen::kAll, 0, 0.004, 1.0},
      {"one column", 1, 9, 2, Seen::kAroundSubject, 0, 0.004, 1.0},
      {"one row", 9, 1, 2, Seen::kAll, 0, 0.004, 1.0},
      {"two by two", 2, 2, 1, Seen::kAll, 0, 0.004, 1.0},
      {"odd sizes, no smoothing", 33, 17, 0, Seen::kAroundSubject, 3, 0.004, 1.0},
      {"tall, smoothing of one", 70, 101, 1, Seen::kAroundSubject, 4, 0.01, 1.0},
      {"wide and short", 200, 3, 2, Seen::kAroundSubject, 2, 0.004, 1.0},
      {"tall and narrow", 3, 200, 2, Seen::kAroundSubject, 2, 0.004, 1.0},
      {"smoothing wider than the frame", 20, 12, 32, Seen::kAroundSubject, 1, 0.004, 1.0},
      {"a corner seen: pull-push alone", 90, 60, 2, Seen::kCorner, 0, 0.004, 1.0},
      {"one row seen: no fit", 40, 30, 2, Seen::kOneRow, 0, 0.004, 1.0},
      {"grain well above the floor", 80, 50, 2, Seen::kAroundSubject, 30, 0.05, 1.0},
      {"more specks than are listed", 200, 150, 2, Seen::kAll, 1500, 0.004, 1.0},
      {"no grain", 48, 40, 2, Seen::kAroundSubject, 2, 0.0, 1.0},
      {"values near the top of half", 60, 44, 3, Seen::kAroundSubject, 3, 0.004, 40000.0},
      {"many levels, streamed and held", 301, 263, 5, Seen::kAroundSubject, 20, 0.004, 1.0},
  };
  unsigned seed = 11;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const cleanplate::Medians medians = MediansOf(c, ++seed);
    cleanplate::PlateOptions options;
    options.smooth = c.smooth;
    const reference::Finished expected =
        reference::Finish(medians, SummaryOf(c).first_level.screen_value, c.smooth);

    const cleanplate::Result<cleanplate::Plate> whole =
        cleanplate::FinishPlate(medians, SummaryOf(c), kGreen, options);
    ASSERT_TRUE(whole.ok()) << whole.status.message;
    EXPECT_TRUE(Near(whole.value.image, expected.image, c.scale));
    EXPECT_EQ(whole.value.measured, expected.measured);
    EXPECT_EQ(whole.value.report.outliers, expected.outliers);

    Collected rows;
    rows.width = static_cast<std::size_t>(c.w);
    rows.image = Image(c.w, c.h);
    rows.mask.assign(static_cast<std::size_t>(c.w) * c.h, 2);
    options.rows = &rows;
    const cleanplate::Result<cleanplate::Plate> in_rows =
        cleanplate::FinishPlate(medians, SummaryOf(c), kGreen, options);
    ASSERT_TRUE(in_rows.ok()) << in_rows.status.message;
    EXPECT_TRUE(in_rows.value.image.rgba.empty());
    ASSERT_EQ(rows.order.size(), static_cast<std::size_t>(c.h));
    for (int y = 0; y < c.h; ++y) ASSERT_EQ(rows.order[static_cast<std::size_t>(y)], y);
    EXPECT_TRUE(Near(rows.image, expected.image, c.scale));
    EXPECT_EQ(rows.mask, expected.measured);
    EXPECT_EQ(in_rows.value.report.measured, whole.value.report.measured);
    EXPECT_EQ(in_rows.value.report.areas.size(), whole.value.report.areas.size());
  }
}

// Specks past the largest half are infinite, and a NaN may come from a
// frame: such a median is a speck whatever the grain, and never reaches the
// average of its neighbours (0 × inf is a NaN, which would spread over the
// plate); the plate is as if it had never been measured, and finite. That
// holds when most medians are not finite too (the median distance is then
// infinite, and so would be a limit taken from it); when none is finite
// there is no plate, and no row is handed out.
TEST(Finishing, MediansNotFiniteAreSpecksThatReachNoNeighbour) {
  const struct {
    const char *what;
    uint16_t bits;  // the half written over all the pixels but one in `kept`
    int kept;
  } cases[] = {
      {"a few infinite specks and a NaN", 0, 0}, {"two in three infinite", 0x7c00, 3},
      {"two in three NaN", 0x7e00, 3},           {"two in three minus infinity", 0xfc00, 3},
      {"every pixel infinite", 0x7c00, 1},       {"every pixel NaN", 0xfe00, 1},
  };
  const Case c{"infinite specks", 60, 44, 2, Seen::kAroundSubject, 5, 0.004, 50000.0};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    cleanplate::Medians medians = MediansOf(c, 3);
    medians.rgb[(10 * 60 + 5) * 3 + 1] = 0x7e00;  // a NaN
    for (std::size_t i = 0; t.kept && i < medians.measured.size(); ++i)
      if (t.kept == 1 || i % static_cast<std::size_t>(t.kept) != 0)
        std::fill_n(medians.rgb.begin() + static_cast<std::ptrdiff_t>(i * 3), 3, t.bits);
    cleanplate::Medians never = medians;
    std::size_t not_finite = 0;
    for (std::size_t i = 0; i < never.measured.size(); ++i) {
      bool finite = true;
      for (int k = 0; k < 3; ++k)
        finite = finite && std::isfinite(cleanplate::HalfToFloat(never.rgb[i * 3 + k]));
      if (finite) continue;
      not_finite += never.measured[i];
      never.measured[i] = 0;
      for (int k = 0; k < 3; ++k) never.rgb[i * 3 + k] = 0;
    }
    ASSERT_GE(not_finite, 2u);
    const bool none_left = std::none_of(never.measured.begin(), never.measured.end(),
                                        [](uint8_t m) { return m != 0; });
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "whole" : "in rows");
      Collected rows;
      rows.width = static_cast<std::size_t>(c.w);
      rows.image = Image(c.w, c.h);
      rows.mask.assign(static_cast<std::size_t>(c.w) * c.h, 2);
      cleanplate::PlateOptions options;
      options.smooth = c.smooth;
      options.report = false;
      if (!whole) options.rows = &rows;
      const cleanplate::Result<cleanplate::Plate> made =
          cleanplate::FinishPlate(medians, SummaryOf(c), kGreen, options);
      if (none_left) {
        EXPECT_EQ(made.status.error, cleanplate::Error::kNoClearScreen);
        EXPECT_TRUE(rows.order.empty());
        continue;
      }
      ASSERT_TRUE(made.ok()) << made.status.message;
      const reference::Finished expected =
          reference::Finish(never, SummaryOf(c).first_level.screen_value, c.smooth);
      const Image &image = whole ? made.value.image : rows.image;
      for (const float v : image.rgba) ASSERT_TRUE(std::isfinite(v));
      EXPECT_TRUE(Near(image, expected.image, c.scale));
      EXPECT_EQ(whole ? made.value.measured : rows.mask, expected.measured);
      EXPECT_EQ(made.value.report.outliers, expected.outliers + not_finite);
    }
  }
}

// The plates of eight lanes and of four: the same specks, the same
// measured pixels, the same bits.
void ExpectSamePlate(const cleanplate::Plate &eight, const cleanplate::Plate &four) {
  EXPECT_EQ(eight.report.outliers, four.report.outliers);
  EXPECT_EQ(eight.measured, four.measured);
  const std::vector<float> &a = eight.image.rgba, &b = four.image.rgba;
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// Four lanes or eight, the same plate bit for bit, the same specks in the
// same order: widths that end an eight anywhere, specks at the rows' ends
// (where the last eight runs past the width), medians not finite, grain
// that takes the median's keys, more specks than are listed.
TEST(Finishing, FourLanesOrEightAreTheSameBits) {
  const struct {
    Case c;
    bool at_ends;     // specks in the first and last pixels of every row
    bool not_finite;  // an infinity, a minus infinity and a NaN in most rows
  } cases[] = {
      {{"odd width, specks at the ends", 61, 37, 2, Seen::kAll, 5, 0.004, 1.0}, true, false},
      {{"narrower than eight", 5, 30, 2, Seen::kAll, 2, 0.004, 1.0}, true, false},
      {{"one past eight", 9, 20, 1, Seen::kAroundSubject, 1, 0.004, 1.0}, true, true},
      {{"not finite, no smoothing", 43, 29, 0, Seen::kAroundSubject, 3, 0.004, 1.0}, false, true},
      {{"grain above the floor", 77, 41, 3, Seen::kAroundSubject, 20, 0.05, 1.0}, true, true},
      {{"wide smoothing", 70, 50, 8, Seen::kAroundSubject, 6, 0.004, 1.0}, true, false},
      {{"more specks than are listed", 203, 150, 2, Seen::kAll, 1500, 0.004, 1.0}, true, false},
  };
  unsigned seed = 40;
  for (const auto &t : cases) {
    const Case &c = t.c;
    SCOPED_TRACE(c.what);
    cleanplate::Medians medians = MediansOf(c, ++seed);
    const auto set = [&](int x, int y, uint16_t bits) {
      const std::size_t i = static_cast<std::size_t>(y) * c.w + x;
      if (medians.measured[i]) std::fill_n(medians.rgb.begin() + i * 3, 3, bits);
    };
    const uint16_t speck = cleanplate::FloatToHalf(static_cast<float>(1.5 * c.scale));
    for (int y = 0; y < c.h; ++y) {
      if (t.at_ends && y % 2 == 0) set(y % 4 ? c.w - 1 : 0, y, speck);
      if (t.not_finite && y % 3 != 2) set((y * 7) % c.w, y, y % 3 ? 0x7c00 : 0xfe00);
      if (t.not_finite && y % 4 == 1) set(std::max(0, c.w - 2), y, 0xfc00);
    }
    cleanplate::PlateOptions options;
    options.smooth = c.smooth;
    const cleanplate::Result<cleanplate::Plate> eight =
        cleanplate::FinishPlate(medians, SummaryOf(c), kGreen, options, cleanplate::Lanes::kEight);
    const cleanplate::Result<cleanplate::Plate> four =
        cleanplate::FinishPlate(medians, SummaryOf(c), kGreen, options, cleanplate::Lanes::kFour);
    ASSERT_TRUE(eight.ok()) << eight.status.message;
    ASSERT_TRUE(four.ok()) << four.status.message;
    EXPECT_GT(four.value.report.outliers, 0u);
    ExpectSamePlate(eight.value, four.value);
  }
}

// Frames of one to three rows, every width up to five eights: the boxes'
// rings and pairs, the speck test's last eight and the fill's coarser rows
// at their smallest, in eight lanes as in four.
TEST(Finishing, TinyFramesAreTheSameBitsInEightLanesAndFour) {
  unsigned seed = 90;
  for (int h = 1; h <= 3; ++h) {
    for (int w = 1; w <= 40; ++w) {
      for (const int smooth : {0, 1, 2, 5}) {
        const Case c{"tiny", w, h, smooth, Seen::kAll, 2, 0.004, 1.0};
        SCOPED_TRACE(std::to_string(w) + " by " + std::to_string(h) + ", smooth " +
                     std::to_string(smooth));
        cleanplate::Medians medians = MediansOf(c, ++seed);
        // A speck in the last pixel, where the last eight runs past the width.
        const std::size_t last = medians.measured.size() - 1;
        std::fill_n(medians.rgb.begin() + last * 3, 3, cleanplate::FloatToHalf(1.5f));
        cleanplate::PlateOptions options;
        options.smooth = smooth;
        const auto eight = cleanplate::FinishPlate(medians, SummaryOf(c), kGreen, options,
                                                   cleanplate::Lanes::kEight);
        const auto four = cleanplate::FinishPlate(medians, SummaryOf(c), kGreen, options,
                                                  cleanplate::Lanes::kFour);
        ASSERT_EQ(eight.ok(), four.ok());
        if (!four.ok()) continue;
        ExpectSamePlate(eight.value, four.value);
      }
    }
  }
}

TEST(Finishing, TooLittleScreenIsAnErrorBeforeAnyRow) {
  Case c{"no screen", 16, 16, 2, Seen::kAll, 0, 0.004, 1.0};
  Collected rows;
  cleanplate::PlateOptions options;
  options.rows = &rows;
  cleanplate::FrameSummary summary = SummaryOf(c);
  summary.dominance = {0.0};
  EXPECT_EQ(cleanplate::FinishPlate(MediansOf(c, 1), summary, kGreen, options).status.error,
            cleanplate::Error::kNoScreen);
  cleanplate::Medians none = MediansOf(c, 1);
  std::fill(none.measured.begin(), none.measured.end(), 0);
  EXPECT_EQ(cleanplate::FinishPlate(none, SummaryOf(c), kGreen, options).status.error,
            cleanplate::Error::kNoClearScreen);
  EXPECT_TRUE(rows.order.empty());
}

// The fill following the trend as the finishing drives it: each row pulled
// right after it is measured, before the fit.
void FillMeasuringAsItPulls(Image &image, const std::vector<uint8_t> &known) {
  cleanplate::Fill fill(image.width, image.height, known.data(), true);
  std::vector<float> rgb(static_cast<std::size_t>(image.width) * 3);
  cleanplate::ImageRgbRows rows(image);
  for (int y = 0; y < image.height; ++y) {
    rows.Next(rgb.data());
    fill.Measure(rgb.data());
    fill.Pull(rgb.data());
  }
  Image out = image;
  cleanplate::ImageRgbRows again(image);
  fill.Finish(again, [&](int y, const float *filled) {
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c) out.At(x, y)[c] = filled[x * 3 + c];
  });
  image = out;
}

// The fills made a few pixels at a time, against the whole-frame fills:
// widths that end a four or a sixteen anywhere and coarser rows too narrow
// for the pattern inside, a single row or column, and what the values and
// the mask may hold. Values that are not known (NaN and infinities among
// them) must not reach the fill; a known infinity spreads as it does in
// the whole-frame fill; denormals and zeros of either sign are values like
// any other; to the pull-push fill any byte but 0 is known (the whole-frame
// trend counts ones); a frame all known is its own fill, and one known
// pixel fills all the others.
TEST(Fill, PullPushAndTheTrendAreTheWholeFrameFills) {
  struct Shape {
    int w, h;
    double known_share;
  } const shapes[] = {{1, 1, 1.0},   {2, 3, 0.5},   {3, 2, 0.8},    {4, 4, 0.9},      {5, 31, 0.6},
                      {7, 9, 0.7},   {15, 6, 0.8},  {16, 16, 0.95}, {17, 5, 0.3},     {31, 33, 0.8},
                      {33, 17, 0.9}, {64, 64, 0.7}, {129, 77, 0.9}, {200, 150, 0.15}, {257, 3, 0.5},
                      {3, 257, 0.9}, {1, 40, 0.8},  {40, 1, 0.8},   {1, 2, 0.5},      {2, 1, 0.5}};
  enum class Values {
    kPlain,
    kNotANumberWhereNotKnown,
    kInfinityKnown,
    kTinyAndZero,
    kAnyByteKnown,
    kAllKnown,
    kOneKnown
  };
  const struct {
    Values values;
    const char *what;
  } kinds[] = {{Values::kPlain, "plain"},
               {Values::kNotANumberWhereNotKnown, "NaN and infinities where not known"},
               {Values::kInfinityKnown, "an infinity known"},
               {Values::kTinyAndZero, "denormals and zeros of either sign"},
               {Values::kAnyByteKnown, "known bytes of any value"},
               {Values::kAllKnown, "all known"},
               {Values::kOneKnown, "none known but one"}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-0.5f, 2.0f);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (const Shape &s : shapes) {
    for (const auto &kind : kinds) {
      for (const bool trend : {false, true}) {
        if (trend && kind.values == Values::kAnyByteKnown) continue;
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + ", " + kind.what +
                     (trend ? ", trend" : ""));
        Image image(s.w, s.h);
        std::vector<uint8_t> known(image.pixels());
        std::bernoulli_distribution is_known(s.known_share);
        for (std::size_t i = 0; i < image.pixels(); ++i) {
          known[i] = is_known(rng);
          for (int c = 0; c < 4; ++c) image.rgba[i * 4 + c] = value(rng);
        }
        // A hole in the middle, so that coarse levels carry the fill.
        for (int y = s.h / 4; y < 3 * s.h / 4; ++y)
          for (int x = s.w / 4; x < 3 * s.w / 4; ++x)
            known[static_cast<std::size_t>(y) * s.w + x] = 0;
        if (kind.values == Values::kAllKnown) std::fill(known.begin(), known.end(), 1);
        if (kind.values == Values::kOneKnown) {
          std::fill(known.begin(), known.end(), 0);
          known[rng() % known.size()] = 1;
        }
        for (std::size_t i = 0; i < image.pixels(); ++i) {
          if (kind.values == Values::kNotANumberWhereNotKnown && !known[i])
            for (int c = 0; c < 3; ++c) image.rgba[i * 4 + c] = odd[(i + c) % 3];
          if (kind.values == Values::kTinyAndZero)
            for (int c = 0; c < 3; ++c)
              image.rgba[i * 4 + c] = (i + c) % 4 == 0   ? -0.0f
                                      : (i + c) % 4 == 1 ? 0.0f
                                                         : image.rgba[i * 4 + c] * 1e-39f;
          if (kind.values == Values::kAnyByteKnown && known[i])
            known[i] = static_cast<uint8_t>(1 + rng() % 255);
        }
        if (kind.values == Values::kInfinityKnown) {
          const auto first = std::find(known.begin(), known.end(), 1);
          if (first == known.end()) continue;
          image.rgba[static_cast<std::size_t>(first - known.begin()) * 4 + 1] = odd[1];
        }
        Image expected = image, made = image;
        if (trend) {
          reference::FillFollowingTrend(expected, known);
          cleanplate::FillFollowingTrend(made, known);
          Image pulled_early = image;
          FillMeasuringAsItPulls(pulled_early, known);
          EXPECT_TRUE(Near(pulled_early, expected, 2.0)) << "pulled before the fit";
        } else {
          reference::PullPushFill(expected, known);
          cleanplate::PullPushFill(made, known);
        }
        EXPECT_TRUE(Near(made, expected, 2.0));
        // Without the trend, known pixels come back as they were, to the bit.
        for (std::size_t i = 0; !trend && i < image.pixels(); ++i) {
          if (!known[i]) continue;
          ASSERT_EQ(std::memcmp(&made.rgba[i * 4], &image.rgba[i * 4], 3 * sizeof(float)), 0)
              << "pixel " << i;
        }
      }
    }
  }
}

// Rows handed over past the frame's last are none of it: the fill is the
// same, and nothing is read past the mask.
TEST(Fill, RowsPastTheLastAreIgnored) {
  const int w = 23, h = 9;
  std::vector<uint8_t> known(static_cast<std::size_t>(w) * h, 1);
  std::fill(known.begin() + 40, known.begin() + 120, 0);
  std::vector<float> rgb(static_cast<std::size_t>(w) * 3);
  const auto row = [&](int y) {
    for (int x = 0; x < w * 3; ++x) rgb[x] = 0.01f * static_cast<float>((y % h) * w * 3 + x);
    return rgb.data();
  };
  class Rows final : public cleanplate::RowSource {
   public:
    explicit Rows(const decltype(row) &of) : of_(of) {}
    void Next(float *out) override {
      const float *from = of_(y_++);
      std::copy(from, from + w * 3, out);
    }

   private:
    const decltype(row) &of_;
    int y_ = 0;
  };
  const auto filled = [&](int extra) {
    cleanplate::Fill fill(w, h, known.data(), true);
    for (int y = 0; y < h + extra; ++y) fill.Measure(row(y));
    for (int y = 0; y < h + extra; ++y) fill.Pull(row(y));
    Rows rows(row);
    std::vector<float> made;
    fill.Finish(rows, [&](int, const float *out) { made.insert(made.end(), out, out + w * 3); });
    return made;
  };
  const std::vector<float> expected = filled(0);
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(w) * h * 3);
  EXPECT_EQ(filled(2), expected);
}

// The fill's rows, four lanes or eight, on each of its roads: without the
// trend, with it measured first, and measured as it pulls.
enum class Road { kPullPush, kTrend, kTrendAsPulled };

std::vector<float> FilledRows(int w, int h, const std::vector<uint8_t> &known,
                              const std::vector<float> &rgb, Road road, cleanplate::Lanes lanes) {
  const auto row = [&](int y) { return rgb.data() + static_cast<std::size_t>(y) * w * 3; };
  class Rows final : public cleanplate::RowSource {
   public:
    explicit Rows(const decltype(row) &of, int w) : of_(of), w_(w) {}
    void Next(float *out) override {
      const float *from = of_(y_++);
      std::copy(from, from + w_ * 3, out);
    }

   private:
    const decltype(row) &of_;
    int w_, y_ = 0;
  };
  cleanplate::Fill fill(w, h, known.data(), road != Road::kPullPush, lanes);
  if (road == Road::kTrend)
    for (int y = 0; y < h; ++y) fill.Measure(row(y));
  for (int y = 0; y < h; ++y) {
    if (road == Road::kTrendAsPulled) fill.Measure(row(y));
    fill.Pull(row(y));
  }
  Rows rows(row, w);
  std::vector<float> made;
  fill.Finish(rows, [&](int, const float *out) { made.insert(made.end(), out, out + w * 3); });
  return made;
}

// Eight lanes give four lanes' bits: widths that end an eight, a sixteen
// or a 32 anywhere (the rest taken four at a time, then one), rows all
// known, none or one known, known runs across the lanes' blocks, and what
// the values may hold; zeros of either sign the least of a channel, the
// trend dipping below them in the hole (which zero bounds the fill is the
// first one four lanes meet). A known infinity makes NaNs whose sign the
// lanes need not agree on: there, any NaN for a NaN.
TEST(Fill, EightLanesAreFourLanesBitForBit) {
  if (!cleanplate::HasEightLanes()) GTEST_SKIP() << "no eight lanes here";
  const int widths[] = {1,  3,  4,  5,  7,  8,  9,  12, 15, 16, 17,  23,  24,  31,
                        32, 33, 36, 40, 47, 63, 64, 65, 71, 97, 130, 259, 517, 1031};
  enum class Known { kScattered, kRuns, kAll, kNone, kOne };
  enum class Values { kPlain, kOddWhereNotKnown, kTinyAndZero, kZerosLeast, kInfinityKnown };
  const Known knowns[] = {Known::kScattered, Known::kRuns, Known::kAll, Known::kNone, Known::kOne};
  const Values values[] = {Values::kPlain, Values::kOddWhereNotKnown, Values::kTinyAndZero,
                           Values::kZerosLeast, Values::kInfinityKnown};
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-0.5f, 2.0f);
  for (const int w : widths) {
    const int h = 3 + w % 29;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    for (const Known kind : knowns) {
      std::vector<uint8_t> known(n, 1);
      std::bernoulli_distribution is_known(0.8);
      for (std::size_t i = 0; i < n;) {
        // Runs of 1 to 48 pixels, known or not in turn.
        const std::size_t run = kind == Known::kRuns ? 1 + rng() % 48 : 1;
        const bool on = kind == Known::kRuns ? (i / 7) % 2 == 0 : is_known(rng);
        for (std::size_t r = 0; r < run && i < n; ++r, ++i) known[i] = on;
      }
      if (kind == Known::kScattered)
        for (int y = h / 4; y < 3 * h / 4; ++y)
          for (int x = w / 4; x < 3 * w / 4; ++x) known[static_cast<std::size_t>(y) * w + x] = 0;
      if (kind == Known::kAll) std::fill(known.begin(), known.end(), 1);
      if (kind == Known::kNone || kind == Known::kOne) std::fill(known.begin(), known.end(), 0);
      if (kind == Known::kOne) known[rng() % n] = 1;
      for (const Values what : values) {
        std::vector<float> rgb(n * 3);
        for (std::size_t i = 0; i < n * 3; ++i) {
          const std::size_t pixel = i / 3;
          rgb[i] = value(rng);
          if (what == Values::kOddWhereNotKnown && !known[pixel]) rgb[i] = odd[i % 3];
          if (what == Values::kTinyAndZero)
            rgb[i] = i % 4 == 0 ? -0.0f : i % 4 == 1 ? 0.0f : rgb[i] * 1e-39f;
          if (what == Values::kZerosLeast) {
            // A valley across the row, flat at zero in the middle.
            const float x = static_cast<float>(pixel % w) / static_cast<float>(w);
            rgb[i] = std::max(0.0f, std::fabs(x - 0.5f) * 2.0f - 0.4f);
            if (rgb[i] == 0.0f && rng() % 2) rgb[i] = -0.0f;
          }
        }
        if (what == Values::kInfinityKnown) {
          const auto first = std::find(known.begin(), known.end(), 1);
          if (first == known.end()) continue;
          rgb[static_cast<std::size_t>(first - known.begin()) * 3 + 1] = odd[1];
        }
        for (const Road road : {Road::kPullPush, Road::kTrend, Road::kTrendAsPulled}) {
          SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", known " +
                       std::to_string(static_cast<int>(kind)) + ", values " +
                       std::to_string(static_cast<int>(what)) + ", road " +
                       std::to_string(static_cast<int>(road)));
          const std::vector<float> four =
              FilledRows(w, h, known, rgb, road, cleanplate::Lanes::kFour);
          const std::vector<float> eight =
              FilledRows(w, h, known, rgb, road, cleanplate::Lanes::kEight);
          ASSERT_EQ(four.size(), n * 3);
          ASSERT_EQ(eight.size(), n * 3);
          for (std::size_t i = 0; i < n * 3; ++i) {
            if (what == Values::kInfinityKnown && std::isnan(four[i]) && std::isnan(eight[i]))
              continue;
            ASSERT_EQ(std::memcmp(&four[i], &eight[i], sizeof(float)), 0)
                << "float " << i << " (pixel " << i / 3 % w << ", " << i / 3 / w << "): " << four[i]
                << " against " << eight[i];
          }
        }
      }
    }
  }
}

}  // namespace

namespace {

// The summed-area tables held a window's rows at a time: the same colour
// as over whole tables, windows shrunk for small or scattered screens included.
TEST(RobustSampleColour, IsTheColourOfWholeTablesBitForBit) {
  struct Shape {
    int w, h;
    double screen_share;
  } const shapes[] = {{1, 1, 1.0}, {5, 4, 0.9}, {40, 30, 0.95}, {64, 48, 0.5}, {120, 90, 0.99}};
  std::mt19937 rng(9);
  std::normal_distribution<float> grain(0.0f, 0.01f);
  for (const Shape &s : shapes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    Image plate(s.w, s.h);
    std::bernoulli_distribution screen(s.screen_share);
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        float *p = plate.At(x, y);
        const float light = 1.0f - 0.3f * x / s.w - 0.2f * y / s.h;
        const bool green = screen(rng);
        p[0] = (green ? 0.2f : 0.7f) * light + grain(rng);
        p[1] = (green ? 0.78f : 0.4f) * light + grain(rng);
        p[2] = 0.27f * light + grain(rng);
        p[3] = 1.0f;
      }
    }
    const cleanplate::Result<cleanplate::Rgb> made = cleanplate::RobustSampleColour(plate, kGreen);
    const cleanplate::Result<cleanplate::Rgb> expected =
        reference::RobustSampleColour(plate, kGreen);
    ASSERT_EQ(made.status.error, expected.status.error);
    EXPECT_EQ(made.value.r, expected.value.r);
    EXPECT_EQ(made.value.g, expected.value.g);
    EXPECT_EQ(made.value.b, expected.value.b);
  }
}

}  // namespace
