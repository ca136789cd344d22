// The box averages against the plain arithmetic they stand for: sums in
// double over the box, only the pixels of weight 1 and finite value.
#include "box.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "finish.h"
#include "half_float.h"

// Every byte this test asks for, to hold the boxes' memory to the frame's.
static std::atomic<std::size_t> g_asked{0};

void *operator new(std::size_t n) {
  g_asked += n;
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

struct Shape {
  int w, h, r;
  double weighed;  // the share of pixels of weight 1
  bool not_finite;
};

// With eight lanes where the processor has them, the same bits as four.
TEST(BoxRows, AreThePlainMaskedBoxAverage) {
  if (!cleanplate::HasEightLanes()) std::printf("eight lanes not on this processor: four only\n");
  const Shape shapes[] = {
      {1, 1, 2, 1.0, false},  {1, 1, 0, 1.0, false},   {3, 1, 1, 0.7, false},
      {5, 7, 2, 0.8, false},  {7, 5, 3, 0.6, true},    {13, 9, 2, 0.9, true},
      {33, 17, 4, 0.7, true}, {20, 12, 32, 0.5, true}, {64, 3, 8, 0.9, false},
      {3, 64, 2, 0.1, false}, {41, 29, 0, 0.5, true},  {17, 23, 1, 0.0, false},
      {29, 31, 5, 0.8, true}, {29, 31, 6, 0.8, true},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-2.0f, 300.0f);
  for (const Shape &s : shapes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " r " + std::to_string(s.r));
    cleanplate::Medians m;
    m.width = s.w;
    m.height = s.h;
    const std::size_t pixels = static_cast<std::size_t>(s.w) * s.h;
    m.rgb.resize(pixels * 3);
    m.measured.resize(pixels);
    std::bernoulli_distribution weighed(s.weighed), odd(0.08);
    for (std::size_t i = 0; i < pixels; ++i) {
      m.measured[i] = weighed(rng);
      for (int c = 0; c < 3; ++c) m.rgb[i * 3 + c] = cleanplate::FloatToHalf(value(rng));
      if (s.not_finite && odd(rng)) m.rgb[i * 3 + i % 3] = i % 2 ? 0x7c00 : 0xfe00;
    }
    std::vector<float> v(pixels * 3);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = cleanplate::HalfToFloat(m.rgb[i]);
    const auto taken = [&](std::size_t i) {
      return m.measured[i] && std::isfinite(v[i * 3]) && std::isfinite(v[i * 3 + 1]) &&
             std::isfinite(v[i * 3 + 2]);
    };
    const cleanplate::MedianRows rows(m);
    cleanplate::BoxRows box(rows, m.measured.data(), s.r);
    const cleanplate::MedianRows rows4(m, cleanplate::Lanes::kFour);
    cleanplate::BoxRows four(rows4, m.measured.data(), s.r, cleanplate::Lanes::kFour);
    // Two rows at a time, the same rows.
    cleanplate::BoxRows paired(rows, m.measured.data(), s.r, cleanplate::Lanes::kEight, 0, true);
    for (int y = 0; y < s.h; ++y) {
      box.Next();
      four.Next();
      paired.Next();
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(std::memcmp(paired.Average(c), four.Average(c), s.w * sizeof(float)), 0);
      const float *rgb = box.Rgb();
      // Written to a row of its width, no further.
      std::vector<float> exact(static_cast<std::size_t>(s.w) * 3);
      box.Rgb(exact.data());
      ASSERT_EQ(std::memcmp(rgb, exact.data(), exact.size() * sizeof(float)), 0);
      // Eight lanes or four, the same bits.
      ASSERT_EQ(std::memcmp(rgb, four.Rgb(), static_cast<std::size_t>(s.w) * 3 * sizeof(float)), 0);
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(std::memcmp(box.Average(c), four.Average(c), s.w * sizeof(float)), 0);
      for (int x = 0; x < s.w; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * s.w + x;
        double sum[3] = {}, n = 0;
        for (int yy = std::max(0, y - s.r); yy <= std::min(s.h - 1, y + s.r); ++yy) {
          for (int xx = std::max(0, x - s.r); xx <= std::min(s.w - 1, x + s.r); ++xx) {
            const std::size_t i = static_cast<std::size_t>(yy) * s.w + xx;
            if (!taken(i)) continue;
            ++n;
            for (int c = 0; c < 3; ++c) sum[c] += v[i * 3 + c];
          }
        }
        for (int c = 0; c < 3; ++c) {
          const float own = v[at * 3 + c];
          ASSERT_TRUE(box.Own(c)[x] == own || (std::isnan(own) && std::isnan(box.Own(c)[x])));
          const float out = rgb[static_cast<std::size_t>(x) * 3 + c];
          if (!m.measured[at] || s.r == 0) {
            // Its own value, bit for bit.
            ASSERT_EQ(std::memcmp(&out, &own, sizeof out), 0) << x << "," << y << " " << c;
            continue;
          }
          if (n == 0) continue;
          const double expected = sum[c] / n;
          EXPECT_NEAR(out, expected, 1e-6 * 300.0) << x << "," << y << " " << c;
          EXPECT_EQ(box.Average(c)[x], out);
        }
      }
    }
  }
}

// Every half, in rows of eight lanes and of four: the half type's floats.
TEST(MedianRows, AreEveryHalfsFloat) {
  cleanplate::Medians m;
  m.width = 21846;
  m.height = 1;
  m.rgb.resize(static_cast<std::size_t>(m.width) * 3);
  for (std::size_t i = 0; i < m.rgb.size(); ++i) m.rgb[i] = static_cast<uint16_t>(i * 7919);
  m.measured.assign(static_cast<std::size_t>(m.width), 1);
  std::vector<float> eight(m.rgb.size()), four(m.rgb.size());
  cleanplate::MedianRows(m).Row(0, eight.data());
  cleanplate::MedianRows(m, cleanplate::Lanes::kFour).Row(0, four.data());
  for (std::size_t i = 0; i < m.rgb.size(); ++i) {
    const float expected = cleanplate::HalfToFloat(m.rgb[i]);
    ASSERT_EQ(std::memcmp(&eight[i], &expected, sizeof expected), 0) << m.rgb[i];
    ASSERT_EQ(std::memcmp(&four[i], &expected, sizeof expected), 0) << m.rgb[i];
  }
}

// A box kept behind another, as the fill's behind the speck test, with
// weights set to 0 between them: the same bits as a box of its own; with
// specks rare, most rows of the box behind are the box ahead's.
TEST(BoxRows, BehindAnotherAreABoxOfTheirOwn) {
  const struct {
    int w, h, ahead, behind;
    double specks;  // the share of pixels set to 0 between the boxes
  } shapes[] = {
      {1, 1, 2, 2, 0.05},    {13, 9, 2, 2, 0.05},   {13, 9, 2, 1, 0.05},  {13, 9, 2, 0, 0.05},
      {30, 20, 3, 3, 0.05},  {30, 20, 8, 8, 0.05},  {30, 20, 8, 3, 0.05}, {5, 40, 4, 2, 0.05},
      {7, 23, 6, 6, 0.05},   {9, 40, 2, 2, 0.05},   {11, 60, 5, 5, 0.05}, {17, 31, 1, 1, 0.05},
      {37, 50, 2, 2, 0.003}, {37, 50, 5, 5, 0.003}, {21, 40, 3, 3, 0.0},  {45, 60, 6, 6, 0.003}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> value(0.0f, 2.0f);
  std::bernoulli_distribution weighed(0.8);
  // The box ahead told of the one behind (which then reads the sums across
  // in its rows, and the averages where they are its own) and making its
  // rows in pairs, or neither; in four lanes and in eight.
  for (const auto &s : shapes)
    for (const bool held : {false, true})
      for (const cleanplate::Lanes lanes : {cleanplate::Lanes::kFour, cleanplate::Lanes::kEight}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " +
                     std::to_string(s.ahead) + " " + std::to_string(s.behind) +
                     (held ? " held" : "") +
                     (lanes == cleanplate::Lanes::kFour ? " four" : " eight"));
        std::bernoulli_distribution speck(s.specks);
        cleanplate::Medians m;
        m.width = s.w;
        m.height = s.h;
        const std::size_t pixels = static_cast<std::size_t>(s.w) * s.h;
        m.rgb.resize(pixels * 3);
        m.measured.resize(pixels);
        for (std::size_t i = 0; i < pixels; ++i) {
          m.measured[i] = weighed(rng);
          for (int c = 0; c < 3; ++c) m.rgb[i * 3 + c] = cleanplate::FloatToHalf(value(rng));
        }
        const cleanplate::MedianRows rows(m, lanes);
        cleanplate::BoxRows ahead(rows, m.measured.data(), s.ahead, lanes, held ? s.behind : 0,
                                  held);
        cleanplate::BoxRows behind(ahead, s.behind),
            alone(rows, m.measured.data(), s.behind, lanes);
        int next = 0;
        for (int y = 0; y < s.h; ++y) {
          ahead.Next();
          for (int x = 0; x < s.w; ++x)
            if (speck(rng)) m.measured[static_cast<std::size_t>(y) * s.w + x] = 0;
          for (; next < s.h && (next + s.behind <= y || y == s.h - 1); ++next) {
            behind.Next();
            alone.Next();
            const std::size_t n = static_cast<std::size_t>(s.w) * 3 * sizeof(float);
            ASSERT_EQ(std::memcmp(behind.Rgb(), alone.Rgb(), n), 0) << "row " << next;
          }
        }
        EXPECT_EQ(next, s.h);
      }
}

// The wide boxes' sums across in eight lanes and in four, bit for bit, for
// halves of every size: the smallest and the largest, zeros of both signs,
// values cancelling to zero; and a row whose sum of the largest halves is
// too great to keep 2^-24, past a value just over half a float's step from
// its neighbours' sum, where losing 2^-24 would round the other way.
TEST(BoxRows, WideBoxesSumAnyHalvesAsFourLanesDo) {
  using Halves = uint16_t (*)(std::size_t x);
  const struct {
    const char *what;
    int w, h, r;
    Halves half;  // by pixel and channel, x * 3 + c
  } cases[] = {
      {"denormals and zeros of both signs", 45, 9, 6,
       [](std::size_t i) {
         const uint16_t h[] = {0x0001, 0x8001, 0x0000, 0x8000, 0x03ff};
         return h[i * 7 / 3 % 5];
       }},
      {"cancelling to zero", 37, 7, 9,
       [](std::size_t i) {
         const uint16_t h[] = {0x3c00, 0xbc00, 0x3555, 0xb555, 0x8000};
         return h[i * 7 / 3 % 5];
       }},
      {"the largest and the smallest", 53, 5, 11,
       [](std::size_t i) {
         const uint16_t h[] = {0x7bff, 0x0001, 0xfbff, 0x7bfe, 0x8001};
         return h[i * 7 / 3 % 5];
       }},
      {"a row too long for its sum", 10001, 2, 7,
       [](std::size_t i) -> uint16_t {
         const std::size_t x = i / 3;
         if (x < 9500 || x % 20 > 1) return 0x7bff;
         return x % 20 == 0 ? 0x2800 : 0x0001;  // 2^-5, 2^-24
       }},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    cleanplate::Medians m;
    m.width = t.w;
    m.height = t.h;
    const std::size_t pixels = static_cast<std::size_t>(t.w) * t.h;
    m.rgb.resize(pixels * 3);
    m.measured.resize(pixels);
    for (std::size_t i = 0; i < m.rgb.size(); ++i)
      m.rgb[i] = t.half(i % (static_cast<std::size_t>(t.w) * 3));
    for (std::size_t i = 0; i < pixels; ++i) m.measured[i] = i % 11 != 3;
    const cleanplate::MedianRows rows(m), rows4(m, cleanplate::Lanes::kFour);
    cleanplate::BoxRows eight(rows, m.measured.data(), t.r),
        four(rows4, m.measured.data(), t.r, cleanplate::Lanes::kFour);
    const std::size_t n = static_cast<std::size_t>(t.w) * sizeof(float);
    for (int y = 0; y < t.h; ++y) {
      eight.Next();
      four.Next();
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(std::memcmp(eight.Average(c), four.Average(c), n), 0) << y << " " << c;
      ASSERT_EQ(std::memcmp(eight.Rgb(), four.Rgb(), 3 * n), 0) << y;
    }
  }
}

// A box far taller than the frame keeps a ring of the frame's rows, not
// of the box's: a wide strip smoothed over 100 pixels stays a few rows.
TEST(BoxRows, HoldNoMoreRowsThanTheFrameHas) {
  for (const int h : {1, 2, 5}) {
    SCOPED_TRACE(h);
    cleanplate::Medians m;
    m.width = 4000;
    m.height = h;
    const std::size_t pixels = static_cast<std::size_t>(m.width) * h;
    m.rgb.assign(pixels * 3, cleanplate::FloatToHalf(0.5f));
    m.measured.assign(pixels, 1);
    const cleanplate::MedianRows rows(m);
    const std::size_t before = g_asked;
    cleanplate::BoxRows box(rows, m.measured.data(), 100);
    const cleanplate::BoxRows behind(box, 100);
    const std::size_t asked = g_asked - before;
    // A row of four float planes, and its padding and sums: 64 bytes a
    // pixel is generous; the box's 201 rows would be 30 times that.
    EXPECT_LE(asked, static_cast<std::size_t>(h + 8) * m.width * 64);
    for (int y = 0; y < h; ++y) box.Next();
    EXPECT_FLOAT_EQ(box.Average(1)[m.width - 1], 0.5f);
  }
}

TEST(BoxRows, SplitAndJoinAreTheInterleavedRowsPlanes) {
  constexpr std::size_t n = 12;
  std::vector<float> rgb(n * 3), planes(n * 3), back(n * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<float>(i);
  rgb[7] = std::numeric_limits<float>::quiet_NaN();
  cleanplate::SplitRgb(rgb.data(), n, planes.data(), planes.data() + n, planes.data() + 2 * n);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (x * 3 + c == 7) continue;
      EXPECT_EQ(planes[c * n + x], rgb[x * 3 + c]);
    }
  }
  EXPECT_TRUE(std::isnan(planes[1 * n + 2]));
  cleanplate::JoinRgb(planes.data(), planes.data() + n, planes.data() + 2 * n, n, back.data());
  EXPECT_EQ(std::memcmp(back.data(), rgb.data(), rgb.size() * sizeof(float)), 0);
}

}  // namespace
