// The plate's row kernels against the plain arithmetic they stand for: the
// screen test of a row against ScreenTest, the medians of keys against the
// median of floats, the vector half conversions against the scalar ones,
// the margin's distances against the running ones, the grid the screen
// level is measured on.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "box.h"
#include "clean_plate.h"
#include "finish.h"
#include "half_float.h"
#include "host_pixels.h"
#include "host_scale.h"
#include "margin.h"
#include "order.h"
#include "screen.h"

namespace {

using cleanplate::kNoKey;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Pixels near a green screen's level and every kind the test must refuse.
std::vector<float> TrickyRow(std::size_t n, unsigned seed) {
  // The row depends on the seed and length alone, so callers may build it again and get the same
  // pixels.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> near(-0.08f, 0.08f);
  const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-30f, -0.3f, 7e4f, 1e-6f};
  std::vector<float> row(n * 4);
  for (std::size_t x = 0; x < n; ++x) {
    float *p = row.data() + x * 4;
    p[0] = 0.2f + near(rng);
    // Green swings four times as widely as the others, from 0.48 to 1.12, so the pixels fall on
    // both sides of the least dominance.
    p[1] = 0.8f + 4 * near(rng);
    p[2] = 0.27f + near(rng);
    // One alpha in five lies within 0.0008 of kOpaque, above or below it.
    p[3] = rng() % 5 ? 1.0f : cleanplate::kOpaque + near(rng) * 0.01f;
    // One pixel in four takes a special value in any one channel, alpha included: a NaN there has
    // to be refused as surely as one in a colour.
    if (rng() % 4 == 0) p[rng() % 4] = specials[rng() % std::size(specials)];
  }
  return row;
}

TEST(PlateRows, TheScreenTestOfARowIsThatOfEachPixel) {
  cleanplate::ScreenLevel level;
  level.dominance = 0.55;
  level.share1 = 0.25;
  level.share2 = 0.33;
  level.clear_pixels = 1;
  for (int screen : {1, 2, 3}) {
    // Widths of nothing, of one pixel, about one step of eight, and of seven such steps with five
    // pixels over.
    for (std::size_t n : {0, 1, 7, 8, 9, 61}) {
      const std::vector<float> row = TrickyRow(n, static_cast<unsigned>(screen * 100 + n));
      const cleanplate::ScreenTest test(screen, level, cleanplate::PlateOptions{});
      std::vector<uint8_t> mask(n, 9);
      std::vector<int16_t> r(n), g(n), b(n);
      int16_t *const keys[3] = {r.data(), g.data(), b.data()};
      cleanplate::TestRow(test, row.data(), n, mask.data(), keys);
      std::vector<uint8_t> alone(n, 9);
      // The keys are left out here, and the mask must be the same as when they are written.
      cleanplate::TestRow(test, row.data(), n, alone.data());
      EXPECT_EQ(alone, mask);
      for (std::size_t x = 0; x < n; ++x) {
        const float *p = row.data() + x * 4;
        ASSERT_EQ(mask[x], test(p) ? 1 : 0) << "screen " << screen << " pixel " << x;
        for (int c = 0; c < 3; ++c) {
          // The key is made from the channel's own value, while the choice between key and kNoKey
          // rests on the pixel as a whole.
          const int16_t want = test(p) ? cleanplate::ScreenKey(p[c]) : kNoKey;
          ASSERT_EQ(keys[c][x], want) << "screen " << screen << " pixel " << x << " channel " << c;
        }
      }
    }
  }
  // No level: nothing passes.
  const std::vector<float> row = TrickyRow(20, 1);
  std::vector<uint8_t> mask(20, 9);
  // A default level beside default options. The mask starts at 9, so the zeros expected below have
  // to be written by the kernel.
  cleanplate::TestRow(cleanplate::ScreenTest(2, {}, {}), row.data(), 20, mask.data());
  EXPECT_EQ(mask, std::vector<uint8_t>(20, 0));
}

// Shares a few units of the last place either side of the tolerance's
// edge, where anything but the division would decide wrongly.
TEST(PlateRows, TheScreenTestDecidesSharesAtTheEdgeAsTheDivisionDoes) {
  cleanplate::ScreenLevel level;
  level.dominance = 0.5;
  level.share1 = 0.25;
  level.share2 = 0.33;
  level.clear_pixels = 1;
  const cleanplate::PlateOptions options;
  const cleanplate::ScreenTest test(2, level, options);
  std::vector<float> row;
  std::mt19937 rng(17);
  for (int k = 0; k < 30000; ++k) {
    const float s = 0.6f + static_cast<float>(rng() % 1000) / 4000.0f;
    // The edge lies at the share plus or minus the tolerance, in turn. Both are read from the test
    // object, so they are the same floats the kernel compares with.
    const float edge = test.share1 + (k % 2 ? test.tol : -test.tol);
    // Multiplied by s, so that o1 / s comes back near the edge, rounded one way or the other.
    float o1 = edge * s;
    uint32_t bits;
    // The float's bits are handled as an integer: adding 1 gives the next float further from zero,
    // so the distance from the edge can be set in units of the last place.
    std::memcpy(&bits, &o1, sizeof bits);
    // Mostly a few units away; else up to a few in ten thousand.
    const int away =
        k % 3 ? static_cast<int>(rng() % 9) - 4 : static_cast<int>(rng() % 65536) - 32768;
    // A negative distance becomes a large unsigned number and the sum wraps round to the right
    // place: adding -4 steps back four floats.
    bits += static_cast<uint32_t>(away);
    std::memcpy(&o1, &bits, sizeof o1);
    // Green is the screen here. The third channel sits at its own share and alpha is full, which
    // leaves the first channel to decide the pixel.
    row.insert(row.end(), {o1, s, test.share2 * s, 1.0f});
  }
  const std::size_t n = row.size() / 4;
  std::vector<uint8_t> mask(n);
  cleanplate::TestRow(test, row.data(), n, mask.data());
  std::size_t passed = 0;
  for (std::size_t x = 0; x < n; ++x) {
    ASSERT_EQ(mask[x], test(row.data() + x * 4) ? 1 : 0) << "pixel " << x;
    passed += mask[x];
  }
  // Of the 30000 pixels between 3750 and 26250 must pass, so both answers occur often enough for
  // the comparison to mean something.
  EXPECT_GT(passed, n / 8);
  EXPECT_LT(passed, n - n / 8);
}

TEST(PlateRows, KeysKeepTheHalvesOrder) {
  std::vector<uint16_t> finite;
  // An exponent of all ones marks infinities and NaN. Leaving those out keeps 63488 of the 65536
  // patterns.
  for (uint32_t h = 0; h <= 0xffffu; ++h)
    if ((h & 0x7c00u) != 0x7c00u) finite.push_back(static_cast<uint16_t>(h));
  std::sort(finite.begin(), finite.end(), [](uint16_t a, uint16_t b) {
    const float fa = cleanplate::HalfToFloat(a), fb = cleanplate::HalfToFloat(b);
    // As floats the two zeros are equal, and the sort needs a fixed order for them: -0 goes first,
    // which is also the order asked of their keys.
    return fa < fb || (fa == fb && (a & 0x8000u) && !(b & 0x8000u));  // -0 below +0
  });
  for (std::size_t i = 0; i < finite.size(); ++i) {
    // Two halves are never given one key: the way back returns the exact pattern, the sign of zero
    // included.
    ASSERT_EQ(cleanplate::KeyHalf(cleanplate::HalfKey(finite[i])), finite[i]);
    if (i > 0) {
      ASSERT_LT(cleanplate::HalfKey(finite[i - 1]), cleanplate::HalfKey(finite[i]));
    }
    // kNoKey lies above the key of each finite half, so in an ascending sort the frames that do
    // not show a pixel gather at the end.
    ASSERT_LT(cleanplate::HalfKey(finite[i]), kNoKey);
  }
  // Values beyond the halves' range take the key of the largest finite half of their sign, here
  // 65504 and -65504.
  EXPECT_EQ(cleanplate::ScreenKey(1e9f), cleanplate::HalfKey(0x7bffu));
  EXPECT_EQ(cleanplate::ScreenKey(-1e9f), cleanplate::HalfKey(0xfbffu));
}

#if defined(__SSE2__)
// A four-lane kernel against its one-value form over `values` (made a
// multiple of four with `fill`): each lane as the scalar gives it.
template <typename Four, typename One>
void ExpectFourAtOnce(std::vector<float> values, float fill, Four four, One one) {
  while (values.size() % 4) values.push_back(fill);
  // The padding above has made the length a multiple of four, so each load stays within the
  // vector.
  for (std::size_t i = 0; i < values.size(); i += 4) {
    // The store below needs an address that is a multiple of 16; the load takes any address, as
    // the vector's data promises no such alignment.
    alignas(16) int32_t out[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(out), four(_mm_loadu_ps(values.data() + i)));
    // Compared as 32-bit integers, so rubbish in the upper half of a lane would show too.
    for (std::size_t k = 0; k < 4; ++k) ASSERT_EQ(out[k], one(values[i + k])) << values[i + k];
  }
}
#endif

#if defined(__SSE2__)
TEST(PlateRows, FourHalvesAtOnceAreAsOneAtATime) {
  // A 32-bit counter, because a 16-bit one would wrap from 0xfffc to 0 and never end. The last
  // group is 0xfffc to 0xffff.
  for (uint32_t h = 0; h <= 0xffffu; h += 4) {
    alignas(16) uint32_t in[4];
    for (uint32_t k = 0; k < 4; ++k) in[k] = h + k;
    alignas(16) float out[4];
    _mm_store_ps(out, cleanplate::HalfToFloat4(_mm_load_si128(reinterpret_cast<__m128i *>(in))));
    for (uint32_t k = 0; k < 4; ++k) {
      if (((h + k) & 0x7c00u) == 0x7c00u) continue;  // the plate keeps no infinity nor NaN
      const float want = cleanplate::HalfToFloat(static_cast<uint16_t>(h + k));
      // Compared by bytes: == would take -0 for 0 and hide a lost sign.
      ASSERT_EQ(std::memcmp(&out[k], &want, sizeof want), 0) << std::hex << h + k;
    }
  }
  // Floats up to 65504 in magnitude: a spread of patterns and every halfway point.
  std::vector<float> floats;
  // The bound is the pattern of 65504. The odd stride of 4099 changes the low bits of the fraction
  // from one sample to the next and gives about 293 thousand floats, each taken with both signs;
  // the first pair is 0 and -0.
  for (uint64_t x = 0; x < 0x477fe000u; x += 4099) {
    float f;
    const uint32_t bits = static_cast<uint32_t>(x);
    std::memcpy(&f, &bits, sizeof f);
    floats.push_back(f);
    floats.push_back(-f);
  }
  for (uint32_t h = 0; h < 0x7bffu; ++h) {
    // The point midway between neighbouring halves is exact as a float. On it the rule for ties
    // decides, and one bit to either side the nearer half must win.
    const float mid = 0.5f * (cleanplate::HalfToFloat(static_cast<uint16_t>(h)) +
                              cleanplate::HalfToFloat(static_cast<uint16_t>(h + 1)));
    uint32_t bits;
    std::memcpy(&bits, &mid, sizeof bits);
    // The smallest midpoint is 2^-25, whose pattern is far from 0, so taking one bit off does not
    // wrap.
    for (uint32_t b : {bits - 1, bits, bits + 1}) {
      float f;
      std::memcpy(&f, &b, sizeof f);
      floats.push_back(f);
      floats.push_back(-f);
    }
  }
  // The loop above stops short of its bound, so the largest value is added by hand.
  floats.push_back(cleanplate::kHalfMax);
  ExpectFourAtOnce(floats, 0.0f, cleanplate::FloatToHalf4,
                   [](float f) { return static_cast<int32_t>(cleanplate::FloatToHalf(f)); });
}
#endif

TEST(PlateRows, TheNetworkSortsEveryInput) {
  // Zeros and ones in every arrangement: a network that sorts those sorts all.
  for (int n = 1; n <= 16; ++n) {
    const auto pairs = cleanplate::SortingNetwork(n);
    // For n = 16 that is 65536 arrangements, each bit of the counter being one input.
    for (uint32_t bits = 0; bits < (1u << n); ++bits) {
      int v[16];
      for (int i = 0; i < n; ++i) v[i] = (bits >> i) & 1;
      // The pairs are applied in the order given, the smaller value going to the first place of
      // each. Another order of the same pairs need not sort.
      for (const auto &[a, b] : pairs)
        if (v[a] > v[b]) std::swap(v[a], v[b]);
      ASSERT_TRUE(std::is_sorted(v, v + n)) << n << " " << bits;
    }
  }
  // From 17 values on the arrangements are too many to try in full, so random inputs stand for
  // them. Seven distinct values over at least 17 places make ties certain.
  std::mt19937 rng(3);
  for (int n = 17; n <= cleanplate::kMostFrames; ++n) {
    const auto pairs = cleanplate::SortingNetwork(n);
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<int> v(static_cast<std::size_t>(n));
      for (int &x : v) x = static_cast<int>(rng() % 7);
      for (const auto &[a, b] : pairs)
        if (v[a] > v[b]) std::swap(v[a], v[b]);
      ASSERT_TRUE(std::is_sorted(v.begin(), v.end())) << n;
    }
  }
}

TEST(PlateRows, TheMediansOfKeysAreTheMediansOfTheirFloats) {
  std::mt19937 rng(11);
  // Screen values as a frame holds them, with negatives, the smallest halves and the largest.
  const auto random_half = [&] {
    // The six draws give finite halves of zero or more, negative ones, denormals, the largest
    // half, and for the last two the levels 0.5 to just under 0.75. -0 is left out: the reference
    // compares floats, to which the two zeros are equal, so the sign of its median could depend on
    // the sort.
    switch (rng() % 6) {
      case 0:
        return static_cast<uint16_t>(rng() % 0x7c00u);
      case 1:
        return static_cast<uint16_t>(0x8000u | (1 + rng() % 0x7bffu));
      case 2:
        return static_cast<uint16_t>(1 + rng() % 0x3ffu);
      case 3:
        return uint16_t{0x7bffu};
      default:
        return cleanplate::FloatToHalf(0.5f + static_cast<float>(rng() % 1000) / 4000.0f);
    }
  };
  // Odd and even counts about 4, 8, 16 and 64, since the count of frames decides both the network
  // and whether a mean is needed.
  for (int frames : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 64, 65, 70}) {
    for (std::size_t count : {1, 8, 37}) {
      std::vector<std::vector<int16_t>> planes(static_cast<std::size_t>(frames) * 3,
                                               std::vector<int16_t>(count));
      for (std::size_t i = 0; i < count; ++i) {
        for (int f = 0; f < frames; ++f) {
          // Drawn once a frame for all three channels, so the count taken from the last channel
          // below holds for the pixel.
          const bool shows = rng() % 3 != 0;
          for (int c = 0; c < 3; ++c)
            planes[static_cast<std::size_t>(f) * 3 + c][i] =
                shows ? cleanplate::HalfKey(random_half()) : kNoKey;
        }
      }
      std::vector<const int16_t *> keys;
      for (const auto &p : planes) keys.push_back(p.data());
      // The fills 0x1234 and 7 are no expected results of a hidden pixel, so one that is skipped
      // rather than set to 0 is caught.
      std::vector<uint16_t> rgb(count * 3, 0x1234);
      std::vector<uint8_t> measured(count, 7);
      cleanplate::MediansOfKeys(
          keys.data(), frames, count,
          cleanplate::SortingNetwork(std::min(frames, cleanplate::kMostFrames)), rgb.data(),
          measured.data());
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t shown = 0;
        for (int c = 0; c < 3; ++c) {
          std::vector<float> values;
          for (int f = 0; f < frames; ++f) {
            const int16_t k = planes[static_cast<std::size_t>(f) * 3 + c][i];
            // The way is key, half, float. The reference then takes its median among floats and
            // rounds that to a half, where the kernel works on the keys.
            if (k != kNoKey) values.push_back(cleanplate::HalfToFloat(cleanplate::KeyHalf(k)));
          }
          shown = values.size();
          const uint16_t want = values.empty() ? 0
                                               : cleanplate::FloatToHalf(cleanplate::Median(
                                                     values.data(), values.data() + values.size()));
          ASSERT_EQ(rgb[i * 3 + c], want) << frames << " frames, pixel " << i << " channel " << c;
        }
        ASSERT_EQ(measured[i], shown ? 1 : 0) << frames << " frames, pixel " << i;
      }
    }
  }
}

// Halves of 0 and from 2^-14 up, as integer frames give them, take a road
// of their own to the mean of two: every half against a few, where the
// mean falls below 2^-14 and where the two are far apart; also where the
// host flushes floats below 2^-126 to 0, as some do.
TEST(PlateRows, TheMeansOfZerosAndNormalHalvesAreThoseOfTheirFloats) {
  // Zero and the 30720 halves from 0x400 to 0x7bff, 30721 in all; the denormals between them are
  // left out.
  std::vector<uint16_t> plain = {0};
  for (uint32_t h = 0x400; h <= 0x7bffu; ++h) plain.push_back(static_cast<uint16_t>(h));
  const uint16_t others[] = {0, 0x400, 0x401, 0x7ff, 0x800, 0x1400, 0x2e66, 0x3c00, 0x7bff};
  const std::size_t count = plain.size();
  const auto expect_means = [&](const char *how) {
    // Even counts, so that the median is a mean. With two frames of each value the sorted four are
    // a, a, b, b, and the middle pair is again one of each.
    for (int frames : {2, 4}) {
      for (uint16_t other : others) {
        // Half the frames the one, half the other: their mean in every lane.
        std::vector<std::vector<int16_t>> planes(static_cast<std::size_t>(frames) * 3,
                                                 std::vector<int16_t>(count));
        for (int f = 0; f < frames; ++f)
          for (int c = 0; c < 3; ++c)
            for (std::size_t i = 0; i < count; ++i)
              planes[static_cast<std::size_t>(f) * 3 + c][i] =
                  cleanplate::HalfKey(f % 2 ? other : plain[(i + c) % count]);
        std::vector<const int16_t *> keys;
        for (const auto &p : planes) keys.push_back(p.data());
        std::vector<uint16_t> rgb(count * 3);
        std::vector<uint8_t> measured(count);
        cleanplate::MediansOfKeys(keys.data(), frames, count, cleanplate::SortingNetwork(frames),
                                  rgb.data(), measured.data());
        for (std::size_t i = 0; i < count; ++i) {
          for (int c = 0; c < 3; ++c) {
            const uint16_t one = plain[(i + c) % count];
            const float a = cleanplate::HalfToFloat(one), b = cleanplate::HalfToFloat(other);
            // The reference works in floats and rounds once at the end, as the mean of two halves
            // is defined here.
            const uint16_t want = cleanplate::FloatToHalf(0.5f * (std::max(a, b) + std::min(a, b)));
            ASSERT_EQ(rgb[i * 3 + c], want) << how << std::hex << one << " and " << other;
          }
          ASSERT_EQ(measured[i], 1);
        }
      }
    }
  };
  expect_means("");
#if defined(__SSE2__)
  // The register is read when the member is initialised, before the constructor's body changes it,
  // and the destructor puts that value back. In 0x8040 the bit 0x8000 flushes results and 0x40
  // reads denormal inputs as zero.
  struct Flushed {  // flush to zero, denormals are zero, for as long as it lives
    unsigned int csr = _mm_getcsr();
    Flushed() { _mm_setcsr(csr | 0x8040u); }
    ~Flushed() { _mm_setcsr(csr); }
  };
  // It lives to the end of the test, so the expected values of the second run are also worked out
  // in the flushed mode.
  const Flushed flushed;
  expect_means("flushed: ");
#endif
}

// Halves of one exponent take the mean of their bits: every half, positive
// and negative, beside others of its exponent (the next, a few further, the
// last) and, for negatives, their positive twin.
TEST(PlateRows, TheMeansOfHalvesOfOneExponentAreThoseOfTheirFloats) {
  // The two names tell which half was made from which; in the keys' order either may come first.
  std::vector<int16_t> lower, upper;
  for (uint32_t h = 0; h < 0x7c00u; ++h) {
    for (uint32_t d : {0u, 1u, 2u, 3u, 0x55u, 0x3ffu}) {
      // The exponent of h is kept and the fraction moves on by d, wrapping within its ten bits:
      // 0x3bff with d = 1 becomes 0x3800 and not 0x3c00, which would be another exponent.
      const uint32_t g = (h & ~0x3ffu) | ((h + d) & 0x3ffu);
      for (uint32_t sign : {0u, 0x8000u}) {
        lower.push_back(cleanplate::HalfKey(static_cast<uint16_t>(h | sign)));
        // With d = 0 the second half loses its sign, so a negative half meets its positive twin,
        // whose mean is zero. With other d both carry the same sign.
        upper.push_back(cleanplate::HalfKey(static_cast<uint16_t>(g | (d == 0 ? 0 : sign))));
      }
    }
  }
  // 31744 halves with six distances and two signs: 380928 pairs, one a pixel, taken by
  // MediansOfKeys in a single call.
  const std::size_t count = lower.size();
  // Two frames of three channels. The channels of a frame share one plane, so checking the first
  // channel is enough below.
  const int16_t *keys[6] = {lower.data(), lower.data(), lower.data(),
                            upper.data(), upper.data(), upper.data()};
  std::vector<uint16_t> rgb(count * 3);
  std::vector<uint8_t> measured(count);
  cleanplate::MediansOfKeys(keys, 2, count, cleanplate::SortingNetwork(2), rgb.data(),
                            measured.data());
  for (std::size_t i = 0; i < count; ++i) {
    // The upper of the two in the keys' order plus the lower, as for any even count.
    const uint16_t lo = cleanplate::KeyHalf(std::min(lower[i], upper[i]));
    const uint16_t hi = cleanplate::KeyHalf(std::max(lower[i], upper[i]));
    const uint16_t want =
        cleanplate::FloatToHalf(0.5f * (cleanplate::HalfToFloat(hi) + cleanplate::HalfToFloat(lo)));
    ASSERT_EQ(rgb[i * 3], want) << std::hex << lo << " and " << hi;
  }
}

#if defined(__SSE2__)
// The keys of integer frames' values: every 8-bit value, and floats from
// 2^-14 to 65504 with the halfway points between halves.
TEST(PlateRows, KeysOfZeroAndNormalValuesAreTheirScreenKeys) {
  std::vector<float> values = {0.0f};
  // The smallest of these, 1/255 or about 0.0039, is well above 2^-14, about 0.00006, so the 8-bit
  // values other than 0 are all normal as halves.
  for (int v = 1; v < 256; ++v) values.push_back(static_cast<float>(v) * (1.0f / 255.0f));
  for (uint32_t h = 0x400; h < 0x7bffu; ++h) {
    const float lo = cleanplate::HalfToFloat(static_cast<uint16_t>(h));
    const float mid = 0.5f * (lo + cleanplate::HalfToFloat(static_cast<uint16_t>(h + 1)));
    // Four values for each half: itself, the float just under the midpoint to the next, the
    // midpoint, and the float just over it. They tell rounding down, the tie and rounding up
    // apart.
    values.insert(values.end(), {lo, std::nextafter(mid, 0.0f), mid, std::nextafter(mid, 1e9f)});
  }
  values.push_back(cleanplate::kHalfMax);
  // The padding is 1.0, a value within the range this kernel is tried on.
  ExpectFourAtOnce(values, 1.0f, cleanplate::UnitNormalKey4,
                   [](float f) { return static_cast<int32_t>(cleanplate::ScreenKey(f)); });
}
#endif

TEST(PlateRows, ANegativeZeroStaysOne) {
  // The screen's other channels may be −0 in a float frame: kept as they came.
  const int16_t minus_zero = cleanplate::HalfKey(0x8000u), one = cleanplate::HalfKey(0x3c00u);
  // Three pixels (one a column) over three frames (one a row).
  const int16_t by_frame[3][3] = {
      {minus_zero, minus_zero, minus_zero}, {minus_zero, one, kNoKey}, {one, one, one}};
  // The three channels of a frame point to the same three keys, so each pixel comes out grey.
  const int16_t *keys[9];
  for (int f = 0; f < 3; ++f)
    for (int c = 0; c < 3; ++c) keys[f * 3 + c] = by_frame[f];
  std::vector<uint16_t> rgb(9);
  std::vector<uint8_t> measured(3);
  cleanplate::MediansOfKeys(keys, 3, 3, cleanplate::SortingNetwork(3), rgb.data(), measured.data());
  // The colours are interleaved, so the first channels of the three pixels are at 0, 3 and 6. The
  // third pixel is shown by two frames, which makes its result a mean.
  EXPECT_EQ(rgb[0], 0x8000u);  // of −0, −0, 1
  EXPECT_EQ(rgb[3], 0x3c00u);  // of −0, 1, 1
  EXPECT_EQ(rgb[6], 0x3800u);  // of −0 and 1: a half
}

TEST(PlateRows, DistancesAlongARowAreTheRunningOnes) {
  std::mt19937 rng(5);
  for (int cap : {1, 2, 5, 16, 17, 65}) {
    for (int w : {1, 3, 16, 31, 32, 50, 63, 97}) {
      for (int trial = 0; trial < 20; ++trial) {
        // The row has cap bytes of 1 on either side and `mask` points past the first of them. The
        // kernel may look that far beyond the ends, and 1s there do not count as something near.
        std::vector<uint8_t> padded(static_cast<std::size_t>(w + 2 * cap), 1);
        uint8_t *mask = padded.data() + cap;
        // Zeros are one in two, three, four or five pixels by the trial, so the distances range
        // from short to long.
        for (int x = 0; x < w; ++x) mask[x] = rng() % (trial % 4 + 2) != 0;
        std::vector<int> want(static_cast<std::size_t>(w));
        // The running form gives the distances that the vector forms must match at each pixel.
        cleanplate::RowDistances(mask, w, cap, want.data());
        std::vector<uint16_t> got(static_cast<std::size_t>(w));
        std::vector<uint8_t> eroded(static_cast<std::size_t>(w));
        // The 16-bit form first. It fills a second row as well, `eroded`, which has to be given
        // room for w bytes.
        cleanplate::RowNear(mask, w, cap, got.data(), eroded.data());
        for (int x = 0; x < w; ++x) ASSERT_EQ(got[x], want[x]) << cap << " " << w << " " << x;
        // In bytes, 32 pixels a step and 16.
        for (const cleanplate::Lanes lanes :
             {cleanplate::Lanes::kEight, cleanplate::Lanes::kFour}) {
          std::vector<uint8_t> bytes(static_cast<std::size_t>(w));
          cleanplate::RowNear(mask, w, cap, bytes.data(), eroded.data(), lanes);
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(bytes[x], want[x]) << cap << " " << w << " " << x << " lanes "
                                         << (lanes == cleanplate::Lanes::kFour ? 4 : 8);
        }
      }
    }
  }
}

// The margin put into the keys is KeepClear's: rows of distances of every
// kind, rows beyond the frame, widths about the vector's, margins wider
// than a byte's distance.
template <typename Near>
void ExpectMarginAsKeepClear(const std::vector<int> &radii) {
  // One generator runs through all radii, widths and trials, so adding a case changes the rows of
  // the cases after it.
  std::mt19937 rng(9);
  for (int r : radii) {
    for (int w : {1, 15, 16, 17, 31, 32, 33, 50, 63, 97}) {
      for (int trial = 0; trial < 6; ++trial) {
        // A margin of r reaches r rows up and r rows down, which with the row itself makes 2r + 1
        // rows of distances.
        std::vector<std::vector<Near>> rows(static_cast<std::size_t>(2 * r + 1),
                                            std::vector<Near>(static_cast<std::size_t>(w)));
        std::vector<const Near *> near;
        for (std::size_t k = 0; k < rows.size(); ++k) {
          // Mostly far from what is not screen, now and then near it.
          for (Near &d : rows[k])
            d = static_cast<Near>(rng() % 8 ? r + 1 : rng() % static_cast<unsigned>(r + 2));
          // In one trial of three the first rows are missing, in another the last, as at the top
          // and bottom of a frame. For r = 4 these are rows 0 to 2 or rows 7 and 8 of the nine;
          // the pixel's own row is kept.
          const bool beyond = (trial % 3 == 1 && k < rows.size() / 3) ||
                              (trial % 3 == 2 && k > 2 * rows.size() / 3);
          // A row beyond the frame is passed as a null pointer, which both functions have to
          // accept.
          near.push_back(beyond ? nullptr : rows[k].data());
        }
        std::vector<int16_t> planes(static_cast<std::size_t>(w) * 3);
        // Any 16-bit pattern will do as a key here: the margin either leaves it as it is or puts
        // kNoKey in its place.
        for (int16_t &k : planes) k = static_cast<int16_t>(rng());
        std::vector<int16_t> want = planes;
        std::vector<uint8_t> keep(static_cast<std::size_t>(w), 9);
        cleanplate::KeepClear(near.data(), w, r, keep.data());
        // The three planes follow one another, w keys each, so i modulo w is the pixel whose keep
        // flag rules all three.
        for (std::size_t i = 0; i < want.size(); ++i)
          if (!keep[i % static_cast<std::size_t>(w)]) want[i] = kNoKey;
        // Bytes 32 pixels a step and 16 alike.
        for (const cleanplate::Lanes lanes :
             {cleanplate::Lanes::kEight, cleanplate::Lanes::kFour}) {
          // A fresh copy for each width of step, since the margin is written into the keys in
          // place.
          std::vector<int16_t> cleared = planes;
          int16_t *const keys[3] = {cleared.data(), cleared.data() + w, cleared.data() + 2 * w};
          // The choice of lanes exists for byte distances. The 16-bit form is called without it,
          // so its two passes do the same work.
          if constexpr (sizeof(Near) == 1) {
            cleanplate::ClearMargin(near.data(), w, r, keys, kNoKey, lanes);
          } else {
            cleanplate::ClearMargin(near.data(), w, r, keys, kNoKey);
          }
          ASSERT_EQ(cleared, want) << "margin " << r << " width " << w << " trial " << trial
                                   << " lanes " << (lanes == cleanplate::Lanes::kFour ? 4 : 8);
        }
      }
    }
  }
}

TEST(PlateRows, TheMarginInTheKeysIsWhereKeepClearKeepsNothing) {
  // The widest byte margin is 254, because the distance just beyond it, 255, is the largest a byte
  // holds. Wider margins need the 16-bit rows, tried here up to 300.
  ExpectMarginAsKeepClear<uint8_t>({0, 1, 2, 4, 7, 16, 17, 254});
  ExpectMarginAsKeepClear<uint16_t>({0, 3, 17, 300});
}

// The level's four medians, counted together, are each the quantile of its
// own values over the clear screen.
TEST(PlateRows, TheLevelsMediansAreTheQuantilesOfTheClearScreen) {
  std::mt19937 rng(23);
  for (std::size_t n : {1, 2, 3, 10, 1001, 20000}) {
    std::vector<cleanplate::LevelSample> samples;
    for (std::size_t i = 0; i < n; ++i) {
      // Few distinct values, so that ties fall at the middle; shares of either sign.
      const float screen = 0.2f + static_cast<float>(rng() % 50) / 64.0f;
      // Between -5/64 and 34/64, so that some shares are negative, as the grain of a dark channel
      // can make them.
      const float other1 = static_cast<float>(static_cast<int>(rng() % 40) - 5) / 64.0f;
      const float other2 = static_cast<float>(rng() % 33) / 64.0f;
      const float dominance = screen - std::max(other1, other2);
      // LevelOf is given dominant pixels alone, as AddLevelSamples would give it; the smallest
      // sizes may leave none at all, and those are skipped.
      if (dominance > 0.0f) samples.push_back({dominance, screen, other1, other2});
    }
    if (samples.empty()) continue;
    std::vector<float> scratch;
    const cleanplate::ScreenLevel level = cleanplate::LevelOf(samples, scratch);
    std::vector<float> d;
    for (const auto &s : samples) d.push_back(s.dominance);
    // The clear screen is what has at least half the dominance found nine tenths of the way up:
    // with 0.6 there, samples from 0.3 on are counted and weaker ones dropped.
    const float floor = 0.5f * cleanplate::Quantile(d, 0.9);
    std::vector<float> q[4];
    for (const auto &s : samples) {
      if (!(s.dominance >= floor)) continue;
      q[0].push_back(s.dominance);
      q[1].push_back(s.screen);
      // A share is the other channel divided by the screen's in the same pixel, and the median is
      // taken of these ratios, not made from the medians of the channels.
      q[2].push_back(s.other1 / s.screen);
      q[3].push_back(s.other2 / s.screen);
    }
    EXPECT_EQ(level.clear_pixels, q[0].size()) << n;
    // Compared with no tolerance: counting the four together must find the very values that four
    // separate quantiles find.
    EXPECT_EQ(level.dominance, cleanplate::Quantile(q[0], 0.5)) << n;
    EXPECT_EQ(level.screen_value, cleanplate::Quantile(q[1], 0.5)) << n;
    EXPECT_EQ(level.share1, cleanplate::Quantile(q[2], 0.5)) << n;
    EXPECT_EQ(level.share2, cleanplate::Quantile(q[3], 0.5)) << n;
  }
}

// The samples of a row's grid are its pixels that may show the screen and
// that it dominates, in order, whatever the step and wherever the row ends.
TEST(PlateRows, TheLevelsSamplesAreTheGridsPixelsThatMayShowTheScreen) {
  for (int screen : {1, 2, 3}) {
    const cleanplate::Channels c = cleanplate::ChannelsOf(screen);
    for (int width : {0, 1, 3, 4, 5, 9, 16, 17, 61, 200}) {
      for (int step : {1, 2, 3, 5, 7}) {
        const std::vector<float> row =
            TrickyRow(static_cast<std::size_t>(width), static_cast<unsigned>(width * 10 + step));
        // Both lists start with the same sample already in them, so a function that cleared the
        // list, or wrote over its front, would fail.
        std::vector<cleanplate::LevelSample> samples = {{9.0f, 9.0f, 9.0f, 9.0f}}, want = samples;
        cleanplate::AddLevelSamples(row.data(), width, step, c, samples);
        // The grid starts at pixel 0 whatever the step: a width of 9 with step 5 gives pixels 0
        // and 5.
        for (int x = 0; x < width; x += step) {
          const float *p = row.data() + static_cast<std::size_t>(x) * 4;
          if (!cleanplate::MayBeScreen(p)) continue;
          const float d = cleanplate::Dominance(p, c);
          // Zero dominance is no sample, and an infinite or NaN one is dropped too; the row
          // carries such values on purpose.
          if (d > 0.0f && std::isfinite(d))
            want.push_back({d, p[c.screen], p[c.other1], p[c.other2]});
        }
        ASSERT_EQ(samples.size(), want.size()) << "screen " << screen << " width " << width;
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(std::memcmp(&samples[i], &want[i], sizeof want[i]), 0)
              << "screen " << screen << " width " << width << " step " << step << " sample " << i;
      }
    }
  }
}

// A quantile is the value at its place in the keys' order, however many
// values share its key's high half: ties, both zeros, negatives, NaN.
TEST(PlateRows, AQuantileIsTheValueAtItsPlaceInTheKeysOrder) {
  std::mt19937 rng(29);
  const float odd[] = {0.0f, -0.0f, kNaN, -kInf, kInf, 1e-40f, -1e-40f, 0.5f, 0.5009765625f};
  for (std::size_t n : {1, 2, 3, 4, 10, 257, 5000, 70000}) {
    for (int spread : {1, 64, 100000}) {
      std::vector<float> values(n);
      for (float &v : values) {
        // Most near 0.5, within one high half when the spread is small.
        v = rng() % 8 ? 0.5f + static_cast<float>(rng() % spread) * 0x1p-24f
                      : odd[rng() % std::size(odd)];
      }
      std::vector<float> sorted = values;
      // Sorting by OrderKey and not by < gives NaN and the two zeros a fixed place. With < a NaN
      // would break the order that std::sort relies on.
      std::sort(sorted.begin(), sorted.end(),
                [](float a, float b) { return cleanplate::OrderKey(a) < cleanplate::OrderKey(b); });
      for (double share : {0.0, 0.1, 0.5, 0.9, 0.999, 1.0}) {
        const std::size_t k =
            std::min(n - 1, static_cast<std::size_t>(std::floor(share * static_cast<double>(n))));
        // Keys are compared and not floats, since NaN is unequal to itself and -0 equal to 0.
        ASSERT_EQ(cleanplate::OrderKey(cleanplate::Quantile(values, share)),
                  cleanplate::OrderKey(sorted[k]))
            << n << " values, spread " << spread << ", share " << share;
      }
    }
  }
  // An empty list has no place to read, and the answer is 0.
  EXPECT_EQ(cleanplate::Quantile({}, 0.5), 0.0f);
}

TEST(PlateRows, TheLevelOfALargeFrameComesFromAGridOfEnoughPixels) {
  struct Case {
    int w, h, step;
  };
  // The first cases are measured pixel by pixel, including an empty frame, which still gives a
  // step of 1 and so a safe divisor below. The long frame of three rows keeps step 1 as well.
  for (const Case &c : {Case{512, 512, 1}, Case{640, 360, 1}, Case{1, 1, 1}, Case{0, 0, 1},
                        Case{1920, 1080, 2}, Case{3840, 2160, 5}, Case{100000, 3, 1}}) {
    const int step = cleanplate::LevelStep(c.w, c.h);
    EXPECT_EQ(step, c.step) << c.w << "x" << c.h;
    // Rounded up in both directions, as the grid includes pixel 0: 1920 by 1080 at step 2 gives
    // 960 × 540 = 518400 pixels, and 3840 by 2160 at step 5 gives 768 × 432 = 331776.
    const std::size_t grid = static_cast<std::size_t>((c.w + step - 1) / step) *
                             static_cast<std::size_t>((c.h + step - 1) / step);
    if (step > 1) {
      EXPECT_GE(grid, cleanplate::kLevelPixels);
    }
  }
  // A frame the grid measures: its level is the whole frame's to a hair;
  // with the screen only between the grid's columns, the whole frame is measured.
  cleanplate::Image frame(1920, 1080);
  std::mt19937 rng(2);
  std::normal_distribution<float> grain(0.0f, 0.01f);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      float *p = frame.At(x, y);
      // The light falls from 1 at the left edge to about 0.7 at the right, so the level depends on
      // where the samples lie and a grid over one part of the frame would give another.
      const float light = 1.0f - 0.3f * static_cast<float>(x) / static_cast<float>(frame.width);
      p[0] = 0.2f * light + grain(rng);
      p[1] = 0.8f * light + grain(rng);
      p[2] = 0.27f * light + grain(rng);
      p[3] = 1.0f;
    }
  }
  std::vector<cleanplate::LevelSample> samples;
  // Step 1 on each row makes the reference: all pixels of the frame that the green screen
  // dominates.
  for (int y = 0; y < frame.height; ++y)
    cleanplate::AddLevelSamples(frame.At(0, y), frame.width, 1, cleanplate::ChannelsOf(2), samples);
  std::vector<float> scratch;
  const cleanplate::ScreenLevel whole = cleanplate::LevelOf(samples, scratch);
  const cleanplate::ScreenLevel grid = cleanplate::MeasureScreen(frame, 2);
  // A step of 2 both ways keeps one pixel in four, hence fewer than a third of the whole frame's
  // clear pixels.
  EXPECT_LT(grid.clear_pixels, whole.clear_pixels / 3);
  EXPECT_GE(grid.clear_pixels, cleanplate::kLevelPixels / 2);
  EXPECT_NEAR(grid.dominance, whole.dominance, 1e-3 * whole.dominance);
  EXPECT_NEAR(grid.screen_value, whole.screen_value, 1e-3 * whole.screen_value);
  EXPECT_NEAR(grid.share1, whole.share1, 1e-3 * whole.share1);
  EXPECT_NEAR(grid.share2, whole.share2, 1e-3 * whole.share2);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; x += 2) {
      float *p = frame.At(x, y);
      // Three equal channels have a dominance of 0, so the even columns, the ones a step of 2
      // visits, give no samples.
      p[0] = p[1] = p[2] = 0.5f;  // grey on the grid's columns
    }
  }
  const cleanplate::ScreenLevel between = cleanplate::MeasureScreen(frame, 2);
  // The odd columns alone hold 960 × 1080 = 1036800 screen pixels, twice what the grid could have,
  // so a larger count shows that the measurement went beyond the grid.
  EXPECT_GT(between.clear_pixels, grid.clear_pixels) << "every pixel measured";
  EXPECT_NEAR(between.dominance, whole.dominance, 0.01 * whole.dominance);
}

// A row of host pixels: every value of each channel at 8 and 16 bits (and
// beyond 32768 at 16), float as it is, odd widths for the tail.
template <typename Pixel, typename Value>
void ExpectRowsAsEachPixel(const std::vector<Value> &values) {
  for (int width : {1, 3, 4, 5, 257}) {
    std::vector<Pixel> pixels(static_cast<std::size_t>(width));
    // The start moves on by one width while a row uses four widths of values, so neighbouring rows
    // overlap. With width 3 the value at 3 is the first pixel's blue in one row and its alpha in
    // the next.
    for (std::size_t start = 0; start < values.size(); start += pixels.size()) {
      for (std::size_t x = 0; x < pixels.size(); ++x) {
        const auto at = [&](std::size_t k) { return values[(start + x * 4 + k) % values.size()]; };
        // Host pixels hold alpha first, then red, green and blue.
        pixels[x] = Pixel{at(0), at(1), at(2), at(3)};
      }
      PF_EffectWorld world{};
      // A world of one row over the test's own pixels. The fields not set here stay zero.
      world.width = width;
      world.height = 1;
      world.rowbytes = static_cast<A_long>(pixels.size() * sizeof(Pixel));
      world.data = reinterpret_cast<PF_PixelPtr>(pixels.data());
      const PF_EffectWorld *frames[1] = {&world};
      // Filled with -1, so that a tail left unwritten at an odd width shows.
      std::vector<float> row(pixels.size() * 4, -1.0f);
      plate_fx::HostFrames<Pixel>(frames, 1).Row(0, 0, row.data());
      for (std::size_t x = 0; x < pixels.size(); ++x) {
        // The expected order is RGBA, one pixel at a time through Scale: the alpha, first in the
        // host's pixel, comes last here.
        const float want[4] = {plate_fx::Scale<Pixel>::From(pixels[x].red),
                               plate_fx::Scale<Pixel>::From(pixels[x].green),
                               plate_fx::Scale<Pixel>::From(pixels[x].blue),
                               plate_fx::Scale<Pixel>::From(pixels[x].alpha)};
        // By bytes, so that a NaN matches the same NaN and -0 does not match 0.
        ASSERT_EQ(std::memcmp(row.data() + x * 4, want, sizeof want), 0)
            << "width " << width << " pixel " << x;
      }
    }
  }
}

TEST(PlateRows, HostRowsAreEachPixelScaled) {
  std::vector<A_u_char> bytes;
  for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<A_u_char>(v));
  ExpectRowsAsEachPixel<PF_Pixel8>(bytes);
  std::vector<A_u_short> shorts;
  for (int v = 0; v < 65536; v += 3) shorts.push_back(static_cast<A_u_short>(v));
  // Steps of three pass from 32766 to 32769 and miss full scale, so it is added by hand with its
  // neighbour.
  shorts.push_back(32768);
  shorts.push_back(32769);
  shorts.push_back(65535);
  ExpectRowsAsEachPixel<PF_Pixel16>(shorts);
  ExpectRowsAsEachPixel<PF_PixelFloat>(
      std::vector<PF_FpShort>{0.0f, -0.0f, 0.5f, kNaN, kInf, -kInf, 1e-40f, 7e4f, -2.0f});
}

// The plate's rows into 8- and 16-bit output four pixels at a time, as To8
// and To16 make each: every value and rounding edge of the depth, NaN,
// infinities, −0, values beyond 0 and 1, widths about the vector's.
template <typename Pixel>
void ExpectOutputRowsAsEachValue() {
  // Four bytes make an 8-bit pixel; the size alone tells the two depths apart in this function.
  constexpr float kTop = sizeof(Pixel) == 4 ? 255.0f : 65535.0f;
  std::vector<float> values = {kNaN,
                               kInf,
                               -kInf,
                               -0.0f,
                               0.0f,
                               1e-30f,
                               -1e-30f,
                               -2.0f,
                               1.0f,
                               7e4f,
                               std::nextafter(1.0f, 0.0f),
                               std::nextafter(1.0f, 2.0f)};
  for (int v = 0; v <= static_cast<int>(kTop); ++v) {
    // Midway between two steps of the output, where rounding changes over. At 8 bits v = 127 gives
    // 127.5 / 255 = 0.5, and the floats just below and above it must go to either side.
    const float edge = (static_cast<float>(v) + 0.5f) / kTop;
    values.insert(values.end(), {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, 1.0f),
                                 static_cast<float>(v) / kTop});
  }
  // The function returns how many pixels it has written, which may be fewer than the width.
  const auto to_row = [](const float *rgb, int width, Pixel *out) {
    if constexpr (sizeof(Pixel) == 4) {
      return plate_fx::RgbToArgb8(rgb, width, out);
    } else {
      return plate_fx::RgbToArgb16(rgb, width, out);
    }
  };
  for (int width : {0, 1, 3, 4, 5, 7, 8, 13}) {
    for (std::size_t start = 0; start < values.size();
         start += static_cast<std::size_t>(width) * 3 + 1) {
      std::vector<float> rgb(static_cast<std::size_t>(width) * 3);
      for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = values[(start + i) % values.size()];
      // Each pixel starts with alpha 1, a mark that the check after the written ones looks for.
      std::vector<Pixel> out(static_cast<std::size_t>(width), Pixel{1, 2, 3, 4});
      const int done = to_row(rgb.data(), width, out.data());
      // The kernel writes whole groups of four and may leave up to three pixels to its caller: at
      // width 7 it may stop at 4, but not before.
      ASSERT_GE(done, width - 3);
      ASSERT_LE(done, width);
      for (int x = 0; x < done; ++x) {
        const float *p = rgb.data() + static_cast<std::size_t>(x) * 3;
        const Pixel &o = out[static_cast<std::size_t>(x)];
        // A plate's colours carry no alpha of their own, so each written pixel must come out
        // opaque.
        ASSERT_EQ(o.alpha, plate_fx::Scale<Pixel>::To(1.0f));
        ASSERT_EQ(o.red, plate_fx::Scale<Pixel>::To(p[0])) << p[0];
        ASSERT_EQ(o.green, plate_fx::Scale<Pixel>::To(p[1])) << p[1];
        ASSERT_EQ(o.blue, plate_fx::Scale<Pixel>::To(p[2])) << p[2];
      }
      // Pixels from the returned count on belong to the caller, and their mark of 1 must still be
      // there.
      for (int x = done; x < width; ++x) ASSERT_EQ(out[static_cast<std::size_t>(x)].alpha, 1);
    }
  }
}

TEST(PlateRows, PlateRowsIntoIntegerOutputAreEachValueAsItsDepthRoundsIt) {
  ExpectOutputRowsAsEachValue<PF_Pixel8>();
  ExpectOutputRowsAsEachValue<PF_Pixel16>();
}

// The integer depths: their full scale, the largest value a channel holds,
// and their row where it is as the library reads it.
template <typename Pixel>
struct Depth;
// The specialisations let one test template serve both depths. There is none for float pixels, so
// code that may be given those must not name Depth for them.
template <>
struct Depth<PF_Pixel8> {
  static constexpr int kFull = 255, kMost = 255;
  static const uint8_t *Row(const plate_fx::HostFrames<PF_Pixel8> &r) { return r.Argb8Row(0, 0); }
  static void Test(const cleanplate::ScreenTest &t, const PF_Pixel8 *p, std::size_t n,
                   uint8_t *mask, int16_t *const *keys) {
    cleanplate::TestRowArgb8(t, reinterpret_cast<const uint8_t *>(p), n, mask, keys);
  }
};
template <>
struct Depth<PF_Pixel16> {
  // At 16 bits full scale is 32768 and not the largest value a channel can hold, so values up to
  // 65535 stand for levels above 1.
  static constexpr int kFull = 32768, kMost = 65535;
  static const uint16_t *Row(const plate_fx::HostFrames<PF_Pixel16> &r) {
    return r.Argb16Row(0, 0);
  }
  static void Test(const cleanplate::ScreenTest &t, const PF_Pixel16 *p, std::size_t n,
                   uint8_t *mask, int16_t *const *keys) {
    // The library takes a flat row of channels. The cast relies on a host pixel being four of them
    // side by side, alpha first, with nothing between.
    cleanplate::TestRowArgb16(t, reinterpret_cast<const uint16_t *>(p), n, mask, keys);
  }
};

// Pixels about a green screen's level; one in three with any value in one
// channel (beyond full scale at 16 bits), or an alpha at the edge of opaque.
template <typename Pixel>
std::vector<Pixel> TrickyPixels(std::size_t n, unsigned seed) {
  using Value = decltype(Pixel{}.alpha);
  constexpr int kFull = Depth<Pixel>::kFull;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> near(-0.1f, 0.1f);
  const auto value = [](float v) {
    constexpr int kTop = Depth<Pixel>::kFull;
    // Cut to an integer and kept from 0 to full scale, so the ordinary levels never exceed it;
    // values beyond it come from the raw draw further down.
    return static_cast<Value>(std::clamp(static_cast<int>(v * kTop), 0, kTop));
  };
  std::vector<Pixel> row(n);
  for (std::size_t x = 0; x < n; ++x) {
    // Three alphas that are not full: one step below, 0.993 of full, and 0.
    const Value alpha[] = {static_cast<Value>(kFull - 1), value(0.993f), 0};
    const bool odd = rng() % 3 == 0;
    // One pixel in six takes one of the reduced alphas: one in three is odd, and half of those.
    // The rest are opaque.
    row[x] = {odd && rng() % 2 ? alpha[rng() % std::size(alpha)] : static_cast<Value>(kFull),
              value(0.2f + near(rng)), value(0.8f + 2 * near(rng)), value(0.27f + near(rng))};
    // A separate draw, so an odd pixel may have a reduced alpha, a raw value, both or neither. The
    // index counts from alpha, and the cast keeps the low bits, so any value of the depth can turn
    // up.
    if (odd && rng() % 2) (&row[x].alpha)[rng() % 4] = static_cast<Value>(rng());
  }
  return row;
}

// A host's rows read without the road to their integers.
struct FloatRowsOnly : cleanplate::FrameRows {
  // It keeps a reference and no copy, so the rows it wraps must outlive it. The calls for integer
  // rows are not overridden, which leaves the library the float rows alone.
  explicit FloatRowsOnly(const cleanplate::FrameRows &r) : rows(r) {}
  int Count() const override { return rows.Count(); }
  int Width() const override { return rows.Width(); }
  int Height() const override { return rows.Height(); }
  void Row(int f, int y, float *rgba) const override { rows.Row(f, y, rgba); }
  const cleanplate::FrameRows &rows;
};

// A host's rows whose integers only some rows show where they are: the
// frame is then read as floats where they are not.
struct SomeRowsInPlace : cleanplate::FrameRows {
  // Also a reference to rows owned elsewhere. Unlike the wrapper above, this one passes on the
  // integer calls, though not for each row.
  explicit SomeRowsInPlace(const cleanplate::FrameRows &r) : rows(r) {}
  int Count() const override { return rows.Count(); }
  int Width() const override { return rows.Width(); }
  int Height() const override { return rows.Height(); }
  void Row(int f, int y, float *rgba) const override { rows.Row(f, y, rgba); }
  const uint8_t *Argb8Row(int f, int y) const override {
    // Null on the odd rows, so the roads alternate from one row to the next and both must leave
    // the shared state of a plate as the other expects it.
    return y % 2 ? nullptr : rows.Argb8Row(f, y);
  }
  const uint16_t *Argb16Row(int f, int y) const override {
    return y % 2 ? nullptr : rows.Argb16Row(f, y);
  }
  const cleanplate::FrameRows &rows;
};

// The world points into the vector and copies nothing, so the vector must stay alive and keep its
// size as long as the world is used. Rows follow one another without padding.
template <typename Pixel>
PF_EffectWorld WorldOf(std::vector<Pixel> &pixels, int width, int height) {
  PF_EffectWorld world{};
  world.width = width;
  world.height = height;
  world.rowbytes = static_cast<A_long>(static_cast<std::size_t>(width) * sizeof(Pixel));
  world.data = reinterpret_cast<PF_PixelPtr>(pixels.data());
  return world;
}

// The same pixels go through two kernels, once as integers and once as the floats the host's rows
// make of them, and both the masks and the keys must agree.
template <typename Pixel>
void ExpectIntegerTestAsFloats() {
  cleanplate::ScreenLevel level;
  level.dominance = 0.55;
  level.share1 = 0.25;
  level.share2 = 0.33;
  level.clear_pixels = 1;
  for (int screen : {1, 2, 3}) {
    for (int n : {0, 1, 7, 8, 9, 61, 1024}) {
      std::vector<Pixel> pixels = TrickyPixels<Pixel>(static_cast<std::size_t>(n),
                                                      static_cast<unsigned>(screen * 1000 + n));
      const PF_EffectWorld world = WorldOf(pixels, n, 1);
      const PF_EffectWorld *frames[1] = {&world};
      const plate_fx::HostFrames<Pixel> rows(frames, 1);
      // The row is handed out where it lies: the address must be that of the test's own pixels,
      // not of a converted copy.
      ASSERT_EQ(static_cast<const void *>(Depth<Pixel>::Row(rows)), pixels.data());
      std::vector<float> row(static_cast<std::size_t>(n) * 4);
      if (n > 0) rows.Row(0, 0, row.data());
      const std::size_t size = static_cast<std::size_t>(n);
      for (const cleanplate::ScreenLevel &l : {level, cleanplate::ScreenLevel{}}) {
        const cleanplate::ScreenTest test(screen, l, cleanplate::PlateOptions{});
        // The two sides start from different fills, so an entry that neither kernel writes makes
        // them differ.
        std::vector<uint8_t> mask(size, 9), want_mask(size, 7);
        std::vector<int16_t> k(size * 3, 5), want(size * 3, 6);
        int16_t *const keys[3] = {k.data(), k.data() + size, k.data() + 2 * size};
        int16_t *const want_keys[3] = {want.data(), want.data() + size, want.data() + 2 * size};
        Depth<Pixel>::Test(test, pixels.data(), size, mask.data(), keys);
        cleanplate::TestRow(test, row.data(), size, want_mask.data(), want_keys);
        ASSERT_EQ(mask, want_mask) << "screen " << screen << " width " << n;
        ASSERT_EQ(k, want) << "screen " << screen << " width " << n;
        // The pixels are made about a green level, so passes are demanded for screen 2 alone, and
        // only where the row is long enough for the count to be sure.
        if (screen == 2 && l.clear_pixels != 0 && n >= 61) {
          EXPECT_GT(std::count(mask.begin(), mask.end(), 1), n / 8) << "the screen passes";
        }
      }
    }
  }
}

// Every value of the screen channel read as the host's rows scale it: the
// least dominance set to its float passes it, the next float above not.
template <typename Pixel>
void ExpectEveryValueAsItsFloat() {
  using Value = decltype(Pixel{}.alpha);
  for (int screen : {1, 2, 3}) {
    // The counter is an int, so that it can pass the largest value of the depth and end the loop.
    for (int h = 1; h <= Depth<Pixel>::kMost; ++h) {
      // Nine equal pixels: eight for a vector's step and one left over, so both parts of the
      // kernel meet the value.
      std::vector<Pixel> pixels(9, Pixel{static_cast<Value>(Depth<Pixel>::kFull), 0, 0, 0});
      for (Pixel &p : pixels) (&p.red)[screen - 1] = static_cast<Value>(h);
      const float v = plate_fx::Scale<Pixel>::From(static_cast<Value>(h));
      cleanplate::ScreenLevel level;
      level.clear_pixels = 1;
      cleanplate::PlateOptions options;
      // A wide tolerance, so that the share of the other channels, which are 0, does not decide;
      // the least dominance does.
      options.hue_tolerance = 1;
      cleanplate::ScreenTest test(screen, level, options);
      std::vector<uint8_t> mask(9, 9);
      for (const float least : {v, std::nextafter(v, 2.0f)}) {
        // Written straight into the test object, which sets the bound to this very float whatever
        // the level and threshold would have made of it.
        test.least = least;
        Depth<Pixel>::Test(test, pixels.data(), 9, mask.data(), nullptr);
        // The comparison gives 1 or 0 for the whole expected mask: all nine pass at v and none at
        // the next float up. A scale wrong by a single last bit would fail one of the two.
        ASSERT_EQ(mask, std::vector<uint8_t>(9, least == v)) << "screen " << screen << " " << h;
      }
    }
  }
}

TEST(PlateRows, TheScreenTestOfIntegersIsThatOfTheirFloats) {
  ExpectIntegerTestAsFloats<PF_Pixel8>();
  ExpectIntegerTestAsFloats<PF_Pixel16>();
  ExpectEveryValueAsItsFloat<PF_Pixel8>();
  ExpectEveryValueAsItsFloat<PF_Pixel16>();
  // Each depth has its own road; float frames none.
  PF_EffectWorld world{};
  const PF_EffectWorld *frames[1] = {&world};
  EXPECT_EQ(plate_fx::HostFrames<PF_Pixel8>(frames, 1).Argb16Row(0, 0), nullptr);
  EXPECT_EQ(plate_fx::HostFrames<PF_Pixel16>(frames, 1).Argb8Row(0, 0), nullptr);
  EXPECT_EQ(plate_fx::HostFrames<PF_PixelFloat>(frames, 1).Argb8Row(0, 0), nullptr);
  EXPECT_EQ(plate_fx::HostFrames<PF_PixelFloat>(frames, 1).Argb16Row(0, 0), nullptr);
}

// The plate from integer frames is the same through their integers and
// through their floats, with a margin and without.
template <typename Pixel>
void ExpectPlateByEitherRoad() {
  using Value = decltype(Pixel{}.alpha);
  constexpr int kFull = Depth<Pixel>::kFull;
  // Levels are given on the 8-bit scale and brought to the depth: 200 stays 200 at 8 bits and
  // becomes 25700 at 16.
  const auto value = [](int v) { return static_cast<Value>(v * Depth<Pixel>::kFull / 255); };
  const int w = 93, h = 40;
  std::vector<std::vector<Pixel>> pixels;
  std::vector<PF_EffectWorld> worlds;
  for (int f = 0; f < 3; ++f) {
    std::mt19937 rng(static_cast<unsigned>(f));
    std::vector<Pixel> frame(static_cast<std::size_t>(w) * h);
    for (Pixel &p : frame) {  // grain, and now and then a stray value
      p = {static_cast<Value>(kFull), value(50 + static_cast<int>(rng() % 5)),
           value(200 + static_cast<int>(rng() % 9)), value(68 + static_cast<int>(rng() % 5))};
      // About one pixel in 300 has a raw value in one channel, alpha included, so the plate also
      // meets pixels that fail for reasons other than the subject.
      if (rng() % 300 == 0) (&p.alpha)[rng() % 4] = static_cast<Value>(rng());
    }
    for (int y = 10; y < 30; ++y)
      for (int x = 10 + 20 * f; x < 30 + 20 * f; ++x)  // the subject
        frame[static_cast<std::size_t>(y) * w + x] = {static_cast<Value>(kFull), value(200),
                                                      value(90), value(60)};
    pixels.push_back(frame);
  }
  for (auto &p : pixels) worlds.push_back(WorldOf(p, w, h));
  // These pointers are taken once the list of worlds is complete; adding another could move the
  // worlds and leave the pointers stale.
  const PF_EffectWorld *frames[3] = {&worlds[0], &worlds[1], &worlds[2]};
  // One frame leaves a hole where the subject stands, while three cover it, so both the unmeasured
  // part and the medians are compared.
  for (int count : {1, 3}) {
    for (int grow : {0, 4}) {
      const plate_fx::HostFrames<Pixel> rows(frames, count);
      cleanplate::PlateOptions options;
      options.grow = grow;
      options.report = false;
      // The same host rows by three roads: all integers, all floats, and integers on the even rows
      // with floats on the odd. The wrappers are temporaries that last for the call they are
      // passed to.
      const auto integers = cleanplate::MakePlateInBands(rows, 2, options);
      const auto floats = cleanplate::MakePlateInBands(FloatRowsOnly(rows), 2, options);
      const auto mixed = cleanplate::MakePlateInBands(SomeRowsInPlace(rows), 2, options);
      ASSERT_TRUE(integers.ok()) << integers.status.message;
      ASSERT_TRUE(floats.ok());
      ASSERT_TRUE(mixed.ok());
      EXPECT_EQ(integers.value.measured, floats.value.measured);
      // Equal plates with nothing measured would prove little, so at least one pixel must have
      // been.
      EXPECT_GT(integers.value.report.measured, 0u);
      EXPECT_EQ(integers.value.image.rgba, floats.value.image.rgba)
          << sizeof(Value) * 8 << " bits, " << count << " frames, margin " << grow;
      EXPECT_EQ(mixed.value.image.rgba, floats.value.image.rgba)
          << sizeof(Value) * 8 << " bits, " << count << " frames, margin " << grow;
    }
  }
}

using Value16 = uint16_t;

// One integer frame's rows read where they are give what the medians of
// its keys hold: the key's half where measured, 0 elsewhere.
template <typename Pixel>
void ExpectFrameRowsAsItsMedians() {
  // 37 is no multiple of 4, 8 or 16, so each row ends in a tail.
  const int w = 37, h = 5;
  std::vector<Pixel> pixels = TrickyPixels<Pixel>(static_cast<std::size_t>(w) * h, 11);
  const PF_EffectWorld world = WorldOf(pixels, w, h);
  const PF_EffectWorld *frames[1] = {&world};
  const plate_fx::HostFrames<Pixel> rows(frames, 1);
  // Rows that give out their integers can be read in place; the same rows wrapped so that they
  // show floats alone cannot.
  ASSERT_TRUE(cleanplate::MedianRows::ReadsInPlace(rows));
  ASSERT_FALSE(cleanplate::MedianRows::ReadsInPlace(FloatRowsOnly(rows)));
  cleanplate::ScreenLevel level;
  level.dominance = 0.55;
  level.share1 = 0.25;
  level.share2 = 0.33;
  level.clear_pixels = 1;
  const cleanplate::ScreenTest test(2, level, cleanplate::PlateOptions{});
  const std::size_t width = static_cast<std::size_t>(w), n = width * h;
  // The medians are built by hand, row by row, from the same test and kernel the other tests use;
  // they are the reference for the rows read in place.
  cleanplate::Medians medians;
  medians.width = w;
  medians.height = h;
  medians.rgb.assign(n * 3, 0);
  medians.measured.assign(n, 0);
  std::vector<int16_t> keys(width * 3);
  std::vector<uint8_t> mask(width);
  for (int y = 0; y < h; ++y) {
    int16_t *const planes[3] = {keys.data(), keys.data() + width, keys.data() + 2 * width};
    if constexpr (sizeof(Pixel) == 4) {
      cleanplate::TestRowArgb8(test, rows.Argb8Row(0, y), width, mask.data(), planes);
    } else {
      cleanplate::TestRowArgb16(test, rows.Argb16Row(0, y), width, mask.data(), planes);
    }
    const std::size_t at = static_cast<std::size_t>(y) * width;
    // With one frame the median is the frame's own value rounded to a half, or 0 with measured 0
    // where the pixel failed the test.
    cleanplate::MediansOfKeys(planes, 1, width, cleanplate::SortingNetwork(1),
                              medians.rgb.data() + at * 3, medians.measured.data() + at);
  }
  // Both measured and unmeasured pixels have to occur, since reading in place must give the half
  // in the one case and 0 in the other.
  ASSERT_GT(std::count(medians.measured.begin(), medians.measured.end(), 1), 10);
  ASSERT_LT(std::count(medians.measured.begin(), medians.measured.end(), 1),
            static_cast<std::ptrdiff_t>(n));
  // Two sources behind one interface: `held` reads the stored halves, `in_place` the frame's
  // integers with the measured flags beside them. The medians and the pixels are kept unchanged
  // while either is in use.
  const cleanplate::MedianRows held(medians), in_place(rows, medians.measured.data());
  std::vector<float> want(width * 3), got(width * 3, -1.0f);
  // And as planes, from either.
  std::vector<float> planes(width * 3, -1.0f), held_planes(width * 3, -1.0f);
  float *const plane[3] = {planes.data(), planes.data() + width, planes.data() + 2 * width};
  float *const held_plane[3] = {held_planes.data(), held_planes.data() + width,
                                held_planes.data() + 2 * width};
  for (int y = 0; y < h; ++y) {
    held.Row(y, want.data());
    in_place.Row(y, got.data());
    in_place.Planes(y, plane);
    held.Planes(y, held_plane);
    for (std::size_t i = 0; i < width * 3; ++i) {
      // By bytes, so that a zero of the wrong sign counts as a difference.
      EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
          << sizeof(Pixel) * 2 << " bits, row " << y << ", value " << i << ": " << got[i] << " for "
          << want[i];
      // The place of an interleaved value among the planes: value 7 is channel 1 of pixel 2, so
      // with a width of 37 it is at 37 + 2 = 39.
      const std::size_t at = (i % 3) * width + i / 3;
      EXPECT_EQ(std::memcmp(&planes[at], &want[i], sizeof(float)), 0) << "planes, value " << i;
      EXPECT_EQ(std::memcmp(&held_planes[at], &want[i], sizeof(float)), 0) << "planes, value " << i;
    }
  }
  // And the plates finished from either, in four lanes and in eight, with
  // and without smoothing.
  cleanplate::FrameSummary summary;
  summary.first_name = "frame 0";
  summary.names = {"frame 0"};
  summary.dominance = {level.dominance};
  summary.first_level = level;
  summary.first_level.screen_value = 0.8;
  for (int smooth : {0, 2, 7}) {
    cleanplate::PlateOptions options;
    options.smooth = smooth;
    options.report = false;
    // The finish from stored medians is made once for each smoothing and then compared with the
    // finish in place at both widths of lanes.
    const auto whole = cleanplate::FinishPlate(medians, summary, 2, options);
    ASSERT_TRUE(whole.ok()) << whole.status.message;
    for (const cleanplate::Lanes lanes : {cleanplate::Lanes::kFour, cleanplate::Lanes::kEight}) {
      const auto read = cleanplate::FinishPlateOf(in_place, medians.measured, summary, 2, options,
                                                  nullptr, lanes);
      ASSERT_TRUE(read.ok()) << read.status.message;
      EXPECT_EQ(read.value.measured, whole.value.measured) << "smooth " << smooth;
      // By bytes over the whole image: the colours filled in where nothing was measured must agree
      // as well as the measured ones.
      EXPECT_EQ(std::memcmp(read.value.image.rgba.data(), whole.value.image.rgba.data(),
                            whole.value.image.rgba.size() * sizeof(float)),
                0)
          << sizeof(Pixel) * 2 << " bits, smooth " << smooth << ", "
          << (lanes == cleanplate::Lanes::kFour ? 4 : 8) << " lanes";
    }
  }
}

TEST(PlateRows, OneIntegerFrameReadInPlaceIsItsMedians) {
  ExpectFrameRowsAsItsMedians<PF_Pixel8>();
  ExpectFrameRowsAsItsMedians<PF_Pixel16>();
}

// Every value a channel can hold, read in place where measured, is the half
// its key holds, in the row's vectors and in its last pixels alike.
template <typename Pixel>
void ExpectEveryValueReadInPlaceAsItsHalf(int values, float (*from)(Value16)) {
  using Value = decltype(Pixel{}.alpha);
  // For 256 values 87 pixels, for 65536 values 21847: enough channels to hold each value once, and
  // in both cases three pixels over a multiple of four.
  const int w = values / 3 + 2;  // 3 channels a pixel; a width no multiple of 4
  std::vector<Pixel> pixels(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) {
    Value *p = &pixels[static_cast<std::size_t>(x)].alpha;
    // Alpha is skipped and stays 0. The values run on through the colours, red, green and blue of
    // a pixel taking three in turn, and start again at 0 after the last.
    for (int c = 0; c < 3; ++c) p[1 + c] = static_cast<Value>((x * 3 + c) % values);
  }
  const PF_EffectWorld world = WorldOf(pixels, w, 1);
  const PF_EffectWorld *frames[1] = {&world};
  const plate_fx::HostFrames<Pixel> rows(frames, 1);
  // The flags say that each pixel was measured, so each is read whatever its alpha; no screen test
  // is made here.
  const std::vector<uint8_t> keyed(static_cast<std::size_t>(w), 1);
  std::vector<float> got(static_cast<std::size_t>(w) * 3);
  cleanplate::MedianRows(rows, keyed.data()).Row(0, got.data());
  for (int i = 0; i < w * 3; ++i) {
    // The long way round for the reference: the value's float, its key, the half of that key and
    // the half as a float.
    const float want = cleanplate::HalfToFloat(
        cleanplate::KeyHalf(cleanplate::ScreenKey(from(static_cast<Value16>(i % values)))));
    ASSERT_EQ(got[static_cast<std::size_t>(i)], want) << "value " << i % values;
  }
}

TEST(PlateRows, EveryIntegerValueReadInPlaceIsItsHalf) {
  ExpectEveryValueReadInPlaceAsItsHalf<PF_Pixel8>(
      256, [](Value16 v) { return cleanplate::ArgbByteToFloat(v); });
  ExpectEveryValueReadInPlaceAsItsHalf<PF_Pixel16>(
      65536, [](Value16 v) { return cleanplate::HostSixteenToFloat(v); });
}

// One frame of 16-bit rows of which some are also given as 8 bits, where
// their values allow it (only 0 and full): every row read in place is the
// half of its key, whichever rows those are, to the last pixel.
TEST(PlateRows, RowsInPlaceAsBothDepthsReadAsTheirHalves) {
  struct Case {
    const char *name;
    bool bytes[3];  // which rows are also given as 8 bits
  };
  const Case cases[] = {{"the first row", {true, false, false}},
                        {"a later row", {false, true, false}},
                        {"all but the last", {true, true, false}}};
  constexpr int kWidth = 7;  // no multiple of 4: the last pixels one at a time
  struct BothDepths : cleanplate::FrameRows {
    int Count() const override { return 1; }
    int Width() const override { return kWidth; }
    int Height() const override { return 3; }
    void Row(int, int y, float *rgba) const override {
      // The floats come from the 16-bit values for each row, including those also given as bytes,
      // so they serve as the reference throughout.
      for (int i = 0; i < kWidth * 4; ++i)
        rgba[i] =
            cleanplate::HostSixteenToFloat(shorts[static_cast<std::size_t>(y * kWidth * 4 + i)]);
    }
    const uint8_t *Argb8Row(int, int y) const override {
      // Null for the rows not marked in the case, while the 16-bit call below answers for each
      // row.
      return bytes_of[y] ? bytes.data() + y * kWidth * 4 : nullptr;
    }
    const uint16_t *Argb16Row(int, int y) const override { return shorts.data() + y * kWidth * 4; }
    std::vector<uint16_t> shorts;
    std::vector<uint8_t> bytes;
    bool bytes_of[3];
  };
  for (const Case &c : cases) {
    BothDepths frame;
    // Set before the values are filled in, since the filling asks which rows have bytes.
    std::copy(std::begin(c.bytes), std::end(c.bytes), frame.bytes_of);
    frame.shorts.resize(3 * kWidth * 4);
    frame.bytes.resize(3 * kWidth * 4);
    for (std::size_t i = 0; i < frame.shorts.size(); ++i) {
      // Alpha is full in each pixel, and so is one value in three, which puts full values into
      // changing channels along the row.
      const bool full = i % 4 == 0 || i % 3 == 1;
      const std::size_t y = i / (kWidth * 4);
      // Rows given only as 16 bits hold values no byte holds.
      frame.shorts[i] = full ? 32768 : frame.bytes_of[y] ? 0 : static_cast<uint16_t>(1000 + i);
      // 255 and 32768 both stand for 1, and 0 for 0, so on a row given in both depths the two
      // forms read alike. On the other rows the bytes do not match the 16-bit values, and a reader
      // that took them would be found out.
      frame.bytes[i] = full ? 255 : 0;
    }
    ASSERT_TRUE(cleanplate::MedianRows::ReadsInPlace(frame)) << c.name;
    const std::vector<uint8_t> keyed(3 * kWidth, 1);
    const cleanplate::MedianRows in_place(frame, keyed.data());
    std::vector<float> got(kWidth * 3), rgba(kWidth * 4);
    for (int y = 0; y < 3; ++y) {
      // The rows are read in turn from one reader, so what it picks for one row must not carry
      // over to the next.
      in_place.Row(y, got.data());
      frame.Row(0, y, rgba.data());
      for (int x = 0; x < kWidth; ++x) {
        for (int k = 0; k < 3; ++k) {
          // This frame's Row keeps the channels in their stored order, alpha first, so colour k of
          // the pixel is at 1 + k.
          const float want = cleanplate::HalfToFloat(
              cleanplate::KeyHalf(cleanplate::ScreenKey(rgba[x * 4 + 1 + k])));
          ASSERT_EQ(got[x * 3 + k], want) << c.name << ", row " << y << ", pixel " << x;
        }
      }
    }
  }
}

TEST(PlateRows, IntegerFramesMakeTheSamePlateByEitherRoad) {
  ExpectPlateByEitherRoad<PF_Pixel8>();
  ExpectPlateByEitherRoad<PF_Pixel16>();
}

// A frame large enough that its level is measured on a grid, which the
// integer road reads without the rows between: the same level as the floats'.
template <typename Pixel>
void ExpectGridLevelByEitherRoad() {
  const int w = 1283, h = 801;  // a grid of every other pixel, odd sizes
  std::vector<Pixel> pixels = TrickyPixels<Pixel>(static_cast<std::size_t>(w) * h, 7);
  const PF_EffectWorld world = WorldOf(pixels, w, h);
  const PF_EffectWorld *frames[1] = {&world};
  const plate_fx::HostFrames<Pixel> rows(frames, 1);
  // The test depends on this step. At 2 the grid has 642 × 401 = 257442 pixels, and its last
  // column and row are the frame's own last ones.
  ASSERT_EQ(cleanplate::LevelStep(w, h), 2);
  cleanplate::PlateOptions options;
  options.grow = 0;  // one pixel in three is no screen
  options.report = false;
  const auto integers = cleanplate::MakePlateInBands(rows, 2, options);
  const auto floats = cleanplate::MakePlateInBands(FloatRowsOnly(rows), 2, options);
  ASSERT_TRUE(integers.ok()) << integers.status.message;
  ASSERT_TRUE(floats.ok());
  // The level is read from the report of the result, which holds it although options.report is
  // off.
  const cleanplate::ScreenLevel &a = integers.value.report.level, &b = floats.value.report.level;
  EXPECT_GT(a.clear_pixels, 10000u);
  // Exact equality: the same count of clear pixels and the same four medians, since both roads
  // should have taken the very same samples.
  EXPECT_EQ(a.clear_pixels, b.clear_pixels);
  EXPECT_EQ(a.dominance, b.dominance);
  EXPECT_EQ(a.screen_value, b.screen_value);
  EXPECT_EQ(a.share1, b.share1);
  EXPECT_EQ(a.share2, b.share2);
  EXPECT_EQ(integers.value.measured, floats.value.measured);
}

TEST(PlateRows, TheLevelOfALargeIntegerFrameIsThatOfItsFloats) {
  ExpectGridLevelByEitherRoad<PF_Pixel8>();
  ExpectGridLevelByEitherRoad<PF_Pixel16>();
}

// Whole frames in memory read as a host's rows.
struct ImageRows : cleanplate::FrameRows {
  // The frames are held by reference and must outlive the rows. The size is taken from the first,
  // so there must be at least one and the others must match it.
  explicit ImageRows(const std::vector<cleanplate::Image> &f) : frames(f) {}
  int Count() const override { return static_cast<int>(frames.size()); }
  int Width() const override { return frames.front().width; }
  int Height() const override { return frames.front().height; }
  void Row(int f, int y, float *rgba) const override {
    const cleanplate::Image &image = frames[static_cast<std::size_t>(f)];
    // Width times four floats, the RGBA of one row.
    std::copy(image.At(0, y), image.At(0, y) + image.width * 4, rgba);
  }
  const std::vector<cleanplate::Image> &frames;
};

// The roads through whole frames and through rows agree where their ways
// part: wide margins, many frames, negative values and −0 of float frames.
TEST(PlateRows, BothRoadsAgreeOnWideMarginsAndManyFrames) {
  struct Case {
    const char *what;
    int frames, grow, h;
  };
  // A band is at most 256 rows high: 300 rows make two.
  const Case cases[] = {{"a margin of 17", 3, 17, 70}, {"a margin of 30", 2, 30, 70},
                        {"17 frames", 17, 2, 70},      {"65 frames", 65, 1, 70},
                        {"two bands", 3, 4, 300},      {"two bands, a margin of 12", 2, 12, 300}};
  for (const Case &c : cases) {
    const int w = 90, h = c.h;
    std::vector<cleanplate::Image> frames;
    std::mt19937 rng(static_cast<unsigned>(c.frames * 31 + c.grow));
    std::normal_distribution<float> grain(0.0f, 0.02f);
    for (int f = 0; f < c.frames; ++f) {
      cleanplate::Image frame(w, h);
      // The subject moves seven columns a frame, 5, 12, 19 and so on, and starts over after 50, so
      // with many frames most columns are hidden in some and open in others.
      const int x0 = 5 + (f * 7) % 50;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          float *p = frame.At(x, y);
          const bool subject = x >= x0 && x < x0 + 20 && y > 20;
          // The grain's deviation equals the level of 0.02, so about one value in six falls below
          // zero.
          p[0] = subject ? 0.8f : 0.02f + grain(rng);  // below 0 now and then
          p[1] = subject ? 0.5f : 0.8f + grain(rng);
          // Every ninth diagonal has -0 in blue, the zero whose sign has to survive both roads.
          p[2] = subject ? 0.4f : (x + y) % 9 ? 0.03f + grain(rng) : -0.0f;
          p[3] = 1.0f;
        }
      }
      frames.push_back(frame);
    }
    cleanplate::PlateOptions options;
    options.grow = c.grow;
    options.hue_tolerance = 0.2;
    options.report = false;
    const auto whole = cleanplate::MakePlate(frames, 2, options);
    const auto banded = cleanplate::MakePlateInBands(ImageRows(frames), 2, options);
    // Both roads must also fail alike. A wide margin may leave too little screen, and then there
    // is no plate to compare.
    ASSERT_EQ(whole.status.error, banded.status.error) << c.what;
    if (!whole.ok()) continue;
    EXPECT_GT(whole.value.report.measured, 0u) << c.what;
    EXPECT_EQ(whole.value.measured, banded.value.measured) << c.what;
    ASSERT_EQ(whole.value.image.rgba.size(), banded.value.image.rgba.size());
    // By bytes, because == would take -0 and 0 for the same plate.
    EXPECT_EQ(std::memcmp(whole.value.image.rgba.data(), banded.value.image.rgba.data(),
                          whole.value.image.rgba.size() * sizeof(float)),
              0)
        << c.what;
  }
}

// A host may render with denormals flushed (FTZ and DAZ set in MXCSR):
// the plate must not change. Dark screens make halves below the smallest
// normal (16 bits), float frames carry values below the float's smallest
// normal; two frames make means of them.
TEST(PlateRows, FlushedDenormalsChangeNoPlate) {
  const int w = 37, h = 23;
  std::vector<cleanplate::Image> floats;
  std::vector<std::vector<PF_Pixel16>> sixteen;
  for (int f = 0; f < 2; ++f) {
    std::mt19937 rng(static_cast<unsigned>(f + 5));
    cleanplate::Image frame(w, h);
    std::vector<PF_Pixel16> pixels(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float *p = frame.At(x, y);
        // Columns 8 to 15 in the first frame and 17 to 24 in the second: they never overlap, so
        // with two frames each pixel shows the screen at least once.
        const bool subject = x >= 8 + 9 * f && x < 16 + 9 * f && y > 6;
        // At most 8e-39, below the smallest normal float of about 1.18e-38, so a host that flushes
        // would read it as 0.
        const float tiny = 1e-39f * static_cast<float>(rng() % 9);  // a float denormal
        // The other branch reaches 3.9e-5, below 2^-14 or about 6.1e-5: an ordinary float that
        // becomes a denormal half. Blue does the same with its own step, up to 5.8e-5.
        p[0] = subject ? 0.3f : (rng() % 2 ? tiny : 1e-6f * static_cast<float>(rng() % 40));
        p[1] = subject ? 0.1f : 0.5f + 1e-3f * static_cast<float>(rng() % 9);
        p[2] = subject ? 0.2f : (rng() % 3 ? -tiny : 2e-6f * static_cast<float>(rng() % 30));
        p[3] = 1.0f;
        const auto v = [](int u) { return static_cast<uint16_t>(u); };
        pixels[static_cast<std::size_t>(y) * w + x] =
            subject ? PF_Pixel16{v(32768), v(9000), v(3000), v(6000)}
                    : PF_Pixel16{v(32768), v(static_cast<int>(rng() % 4)),
                                 v(16000 + static_cast<int>(rng() % 40)),
                                 v(static_cast<int>(rng() % 3))};
      }
    }
    floats.push_back(frame);
    sixteen.push_back(pixels);
  }
  std::vector<PF_EffectWorld> worlds;
  for (auto &p : sixteen) worlds.push_back(WorldOf(p, w, h));
  const PF_EffectWorld *frames[2] = {&worlds[0], &worlds[1]};
  const plate_fx::HostFrames<PF_Pixel16> rows(frames, 2);
  cleanplate::PlateOptions options;
  options.grow = 1;
  options.report = false;
  const auto plates = [&] {
    std::vector<std::vector<float>> out;
    // One frame and two, each by three roads: whole float images, their rows in bands, and the
    // 16-bit rows in bands. That makes six plates in a fixed order, which the comparison below
    // goes by.
    for (int count : {1, 2}) {
      const std::vector<cleanplate::Image> some(floats.begin(), floats.begin() + count);
      for (const auto &made : {cleanplate::MakePlate(some, 2, options),
                               cleanplate::MakePlateInBands(ImageRows(some), 2, options),
                               cleanplate::MakePlateInBands(
                                   plate_fx::HostFrames<PF_Pixel16>(frames, count), 2, options)}) {
        EXPECT_TRUE(made.ok()) << made.status.message;
        EXPECT_GT(made.value.report.measured, 0u);
        out.push_back(made.value.image.rgba);
      }
    }
    return out;
  };
  const auto plain = plates();
  // The mode is saved so that it can be put back exactly, with whatever else the register holds.
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush to zero, denormals are zero
  const auto flushed = plates();
  // Read before the mode is restored: the library may change the register while it works but must
  // leave it as the host had set it.
  const unsigned after = _mm_getcsr();
  // Restored before the results are compared, so that the checks and the tests after this one run
  // in the usual mode.
  _mm_setcsr(saved);
  EXPECT_EQ(after, saved | 0x8040) << "the host's mode is given back";
  ASSERT_EQ(plain.size(), flushed.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(plain[i].size(), flushed[i].size());
    EXPECT_EQ(std::memcmp(plain[i].data(), flushed[i].data(), plain[i].size() * sizeof(float)), 0)
        << "plate " << i;
  }
}

// Every depth's host rows make, for any shape, margin and count of frames,
// the plate of the same frames as whole floats: rows padded (the padding
// holds values that would change the plate if read) or laid bottom up
// (negative rowbytes), widths about the vectors' 4, 8 and 16, margins
// wider than the frame.
template <typename Pixel>
void ExpectEveryShapeAsWholeFrames() {
  using Value = decltype(Pixel{}.alpha);
  const auto full = [] {
    // Depth has no form for float pixels, so full scale is 1 for them and is named without
    // touching Depth.
    if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
      return 1.0f;
    } else {
      return static_cast<Value>(Depth<Pixel>::kFull);
    }
  }();
  // A level brought to the depth and cut to an integer, or left as it is for floats: 0.8 gives
  // 26214 at 16 bits.
  const auto of = [&](float v) { return static_cast<Value>(v * static_cast<float>(full)); };
  struct Shape {
    int w, h, pad;
    bool up;  // rows bottom up
  };
  const Shape shapes[] = {{1, 1, 0, false},  {1, 9, 3, true},  {9, 1, 0, false},
                          {15, 4, 1, false}, {17, 3, 5, true}, {31, 17, 0, false},
                          {33, 9, 7, false}, {70, 41, 3, true}};
  int made = 0;
  for (const Shape &s : shapes) {
    // The distance between rows in pixels, padding included: 17 pixels with 5 of padding make 22.
    const std::size_t stride = static_cast<std::size_t>(s.w + s.pad);
    for (int count : {1, 2, 3, 8, 9}) {
      std::vector<std::vector<Pixel>> store;
      std::vector<PF_EffectWorld> worlds;
      std::vector<cleanplate::Image> images;
      for (int f = 0; f < count; ++f) {
        std::mt19937 rng(static_cast<unsigned>(s.w * 100 + s.h * 10 + f));
        // The vector is filled with the padding first and the picture is written over it, so what
        // lies beyond a row's width keeps this magenta, which has no green at all.
        std::vector<Pixel> pixels(stride * static_cast<std::size_t>(s.h),
                                  Pixel{full, full, of(0.0f), full});  // padding: no screen
        cleanplate::Image image(s.w, s.h);
        for (int y = 0; y < s.h; ++y) {
          // Laid bottom up, row 0 of the picture is the last in memory.
          const std::size_t row = static_cast<std::size_t>(s.up ? s.h - 1 - y : y) * stride;
          for (int x = 0; x < s.w; ++x) {
            // The subject is at most three columns by five rows about a centre that moves with the
            // frame and wraps within the picture, so it is there even in a frame of one pixel.
            const bool subject =
                std::abs(x - (3 + 5 * f) % s.w) < 2 && std::abs(y - (2 + 3 * f) % s.h) < 3;
            Pixel &p = pixels[row + static_cast<std::size_t>(x)];
            p = subject ? Pixel{full, of(0.7f), of(0.3f), of(0.2f)}
                        : Pixel{full, of(0.2f + 0.01f * static_cast<float>(rng() % 5)),
                                of(0.8f + 0.01f * static_cast<float>(rng() % 7)), of(0.27f)};
            float *q = image.At(x, y);
            // The float image is made from the stored pixel, after its levels were cut to the
            // depth. Made from the levels themselves, the two sides would start from different
            // values.
            q[0] = plate_fx::Scale<Pixel>::From(p.red);
            q[1] = plate_fx::Scale<Pixel>::From(p.green);
            q[2] = plate_fx::Scale<Pixel>::From(p.blue);
            q[3] = plate_fx::Scale<Pixel>::From(p.alpha);
          }
        }
        store.push_back(std::move(pixels));
        images.push_back(std::move(image));
      }
      // The worlds are made after all the frames are stored, so that their pointers are to the
      // buffers in their final place.
      for (auto &pixels : store) {
        PF_EffectWorld world{};
        world.width = s.w;
        world.height = s.h;
        const auto bytes = static_cast<A_long>(stride * sizeof(Pixel));
        world.rowbytes = s.up ? -bytes : bytes;
        // With negative rowbytes the data pointer is at the picture's top row, the last in memory,
        // and each further row lies a stride before it. For 1 by 9 with 3 of padding the stride is
        // 4 and the top row starts at pixel 32.
        world.data = reinterpret_cast<PF_PixelPtr>(
            pixels.data() + (s.up ? stride * static_cast<std::size_t>(s.h - 1) : 0));
        worlds.push_back(world);
      }
      std::vector<const PF_EffectWorld *> frames;
      for (const PF_EffectWorld &w : worlds) frames.push_back(&w);
      // No margin, the smallest, the two about sixteen, and one wider than half of most shapes
      // here.
      for (int grow : {0, 1, 16, 17, 40}) {
        cleanplate::PlateOptions options;
        options.grow = grow;
        options.report = false;
        const plate_fx::HostFrames<Pixel> rows(frames.data(), count);
        const auto host = cleanplate::MakePlateInBands(rows, 2, options);
        const auto whole = cleanplate::MakePlate(images, 2, options);
        const std::string what = std::to_string(sizeof(Value) * 8) + " bits, " +
                                 std::to_string(s.w) + "x" + std::to_string(s.h) + ", " +
                                 std::to_string(count) + " frames, margin " + std::to_string(grow);
        // The outcome must match even where no plate can be made, and those cases are then left
        // out of the comparison.
        ASSERT_EQ(host.status.error, whole.status.error) << what;
        if (!whole.ok()) continue;
        ++made;
        EXPECT_EQ(host.value.measured, whole.value.measured) << what;
        ASSERT_EQ(host.value.image.rgba.size(), whole.value.image.rgba.size()) << what;
        EXPECT_EQ(std::memcmp(host.value.image.rgba.data(), whole.value.image.rgba.data(),
                              whole.value.image.rgba.size() * sizeof(float)),
                  0)
            << what;
      }
    }
  }
  // Eight shapes, five counts and five margins make 200 trials for each depth; more than 90 have
  // to end in a plate, or too few would have been compared.
  EXPECT_GT(made, 90);  // margins wider than a small frame leave no screen
}

TEST(PlateRows, HostRowsOfEveryShapeMakeThePlateOfWholeFrames) {
  ExpectEveryShapeAsWholeFrames<PF_Pixel8>();
  ExpectEveryShapeAsWholeFrames<PF_Pixel16>();
  ExpectEveryShapeAsWholeFrames<PF_PixelFloat>();
}

}  // namespace
