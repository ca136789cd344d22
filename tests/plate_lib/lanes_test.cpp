// The screen test and the medians over the frames in eight lanes against
// four, and both against one pixel at a time: the same bits on every road,
// over rows whose widths end anywhere and values at every edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "box.h"
#include "clean_plate.h"
#include "half_float.h"
#include "host_scale.h"
#include "order.h"
#include "screen.h"

namespace {

using cleanplate::kNoKey;
using cleanplate::Lanes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Widths about the steps of four, eight and sixteen pixels.
constexpr std::size_t kWidths[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 63, 64, 65, 250};

// Levels a row is tested against: the screen's proportions, others of
// nearly nothing (which pass the smallest values, negatives and
// denormals), and no level at all.
std::vector<cleanplate::ScreenLevel> Levels() {
  // The dominance of 0.55 and the one clear pixel are shared by the first two levels; the second
  // is copied from the first and differs in its shares alone.
  cleanplate::ScreenLevel screen;
  screen.dominance = 0.55;
  screen.share1 = 0.25;
  screen.share2 = 0.33;
  screen.clear_pixels = 1;
  cleanplate::ScreenLevel pure = screen;
  pure.share1 = 0.0;
  pure.share2 = 0.0;
  // The order matters to the mask test: it copies the front level to make one more, whose
  // dominance it takes from a pixel of the row.
  return {screen, pure, cleanplate::ScreenLevel{}};
}

// A row of n pixels in the screen's colour, or pure, with runs of odd
// values: runs, so that some steps of sixteen are all plain and others not.
template <typename Value>
std::vector<Value> RowOf(std::size_t n, int screen, unsigned seed, const std::vector<Value> &odd,
                         Value full, Value (*from)(float)) {
  // A fixed seed gives the same row on each run, so a failing width and pixel can be found again
  // from the message alone.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> near(-0.06f, 0.06f);
  std::vector<Value> row(n * 4);
  for (std::size_t x = 0; x < n; ++x) {
    Value *p = row.data() + x * 4;
    // Bands of 24 pixels against the 16 of the odd values below, so the two patterns drift apart:
    // pixels 24 to 47 are pure, and of these 24 to 31 have no odd values while 32 to 47 may have
    // some.
    const bool pure = (x / 24) % 3 == 1;
    // In a pure pixel one other channel is at most 0.0006 and the second exactly 0; elsewhere they
    // lie within 0.06 of 0.2 and 0.27.
    const float others[2] = {pure ? std::fabs(near(rng)) * 0.01f : 0.2f + near(rng),
                             pure ? 0.0f : 0.27f + near(rng)};
    // Screens count from 1, channels from 0. The other two follow in a circle, so for screen 2 (s
    // = 1) the first of the others lands in channel 2 and the second in channel 0.
    const int s = screen - 1;
    p[s] = from(0.8f + 3 * near(rng));
    p[(s + 1) % 3] = from(others[0]);
    p[(s + 2) % 3] = from(others[1]);
    // About one pixel in six has an alpha within 0.0012 of kOpaque, on either side, so the opacity
    // condition is tried at its edge and not just at full alpha.
    p[3] = rng() % 6 ? full : from(cleanplate::kOpaque + near(rng) * 0.02f);
    // Odd values fall in pixels 0 to 15, 32 to 47 and so on, one pixel in five there and in one
    // channel of its four. Pixels 16 to 31, 48 to 63 and the like stay free of them, which lets
    // whole steps pass.
    if ((x / 16) % 2 == 0 && rng() % 5 == 0) p[rng() % 4] = odd[rng() % odd.size()];
  }
  return row;
}

// One row in two forms: its floats, from which the expected result is worked out a pixel at a
// time, and a call that runs the row kernel of its own depth over the stored values. The two must
// hold the same pixels, or the comparison means nothing.
struct Reader {
  std::string name;
  // The row as floats, pixel x at x × 4 (RGBA).
  std::vector<float> floats;
  // The screen test of the row on one road.
  std::function<void(const cleanplate::ScreenTest &, uint8_t *, int16_t *const *, Lanes)> test;
};

// The row in each reader, with the values it may meet at its edges.
std::vector<Reader> Readers(std::size_t n, int screen, unsigned seed) {
  std::vector<Reader> readers;
  {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<float> floats = RowOf<float>(n, screen, seed,
                                                   {0.0f,
                                                    -0.0f,
                                                    1.0f,
                                                    kNaN,
                                                    -kNaN,
                                                    kInf,
                                                    -kInf,
                                                    -0.3f,
                                                    -1e-6f,
                                                    1.5f,
                                                    7e4f,
                                                    1e9f,
                                                    tiny,
                                                    -tiny,
                                                    1e-40f,
                                                    0x1p-14f,
                                                    std::nextafter(0x1p-14f, 0.0f),
                                                    0x1p-25f,
                                                    3e-8f,
                                                    6e-5f,
                                                    65504.0f,
                                                    65520.0f},
                                                   1.0f, [](float v) { return v; });
    Reader r{"float", floats, nullptr};
    // The lambda takes its own copy of the pixels. It is called after this block has ended and the
    // local vector is gone, so a capture by reference would dangle.
    r.test = [floats, n](const cleanplate::ScreenTest &t, uint8_t *mask, int16_t *const *keys,
                         Lanes l) { cleanplate::TestRow(t, floats.data(), n, mask, keys, l); };
    readers.push_back(std::move(r));
  }
  {
    const std::vector<uint8_t> bytes =
        RowOf<uint8_t>(n, screen, seed + 1, {0, 1, 2, 127, 128, 254, 255}, 255, [](float v) {
          // Adding 0.5 before the cut to int rounds to the nearest byte, and the clamp keeps a
          // level such as 0.8 + 0.18 or a negative one within the byte: 0.8 gives 204.5, so 204.
          return static_cast<uint8_t>(std::clamp(static_cast<int>(v * 255.0f + 0.5f), 0, 255));
        });
    // ARGB in memory; RowOf made RGBA.
    std::vector<uint8_t> argb(bytes.size());
    Reader r{"8-bit", std::vector<float>(n * 4), nullptr};
    for (std::size_t x = 0; x < n; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Each channel moves up one place and alpha wraps to the front: red 0 to 1, green 1 to 2,
        // blue 2 to 3, alpha 3 to 0. The floats beside it keep the RGBA order.
        argb[x * 4 + (c + 1) % 4] = bytes[x * 4 + c];
        // Multiplied by the float 1/255 and not divided by 255: the two can differ in the last
        // bit, and the masks are compared at a dominance met exactly.
        r.floats[x * 4 + c] = static_cast<float>(bytes[x * 4 + c]) * (1.0f / 255.0f);
      }
    }
    r.test = [argb, n](const cleanplate::ScreenTest &t, uint8_t *mask, int16_t *const *keys,
                       Lanes l) { cleanplate::TestRowArgb8(t, argb.data(), n, mask, keys, l); };
    readers.push_back(std::move(r));
  }
  {
    const std::vector<uint16_t> sixteen = RowOf<uint16_t>(
        n, screen, seed + 2, {0, 1, 2, 16383, 16384, 32767, 32768, 32769, 40000, 65534, 65535},
        32768, [](float v) {
          // The clamp stops at 32768, full scale, so values above it come from the list of odd
          // ones alone.
          return static_cast<uint16_t>(std::clamp(static_cast<int>(v * 32768.0f), 0, 32768));
        });
    std::vector<uint16_t> argb(sixteen.size());
    Reader r{"16-bit", std::vector<float>(n * 4), nullptr};
    for (std::size_t x = 0; x < n; ++x) {
      for (int c = 0; c < 4; ++c) {
        argb[x * 4 + (c + 1) % 4] = sixteen[x * 4 + c];
        r.floats[x * 4 + c] = cleanplate::HostSixteenToFloat(sixteen[x * 4 + c]);
      }
    }
    r.test = [argb, n](const cleanplate::ScreenTest &t, uint8_t *mask, int16_t *const *keys,
                       Lanes l) { cleanplate::TestRowArgb16(t, argb.data(), n, mask, keys, l); };
    readers.push_back(std::move(r));
  }
  return readers;
}

TEST(ScreenLanes, EightLanesFourAndOnePixelGiveTheSameMaskAndKeys) {
  // The message is for the reader of the log; the test goes on and asks for kEight either way.
  if (!cleanplate::HasEightLanes()) std::printf("eight lanes not on this processor: four only\n");
  std::size_t passed = 0, plain_steps = 0;
  for (int screen : {1, 2, 3}) {
    for (std::size_t n : kWidths) {
      // Screen and width make the seed, and each reader adds its own offset to it, so the three
      // depths are given different rows.
      for (Reader &reader : Readers(n, screen, static_cast<unsigned>(screen * 1000 + n))) {
        std::vector<cleanplate::ScreenLevel> levels = Levels();
        // And a least dominance that some pixels meet exactly: the middle pixel's.
        cleanplate::PlateOptions exact;
        exact.threshold = 1.0;
        if (n > 0) {
          // The middle pixel, n / 2, as an index of floats: at width 17 it is pixel 8, at float
          // 32. An empty row has no such pixel, hence the check on n.
          const float *p = reader.floats.data() + n / 2 * 4;
          const cleanplate::Channels c = cleanplate::ChannelsOf(screen);
          levels.push_back(levels.front());
          levels.back().dominance = cleanplate::Dominance(p, c);
        }
        for (const cleanplate::ScreenLevel &level : levels) {
          // The added level is known by its address, which is why the loop takes the levels by
          // reference. At width 0 nothing was added, and the last level is then the empty one.
          const bool at_edge = &level == &levels.back() && n > 0;
          const cleanplate::ScreenTest test(screen, level,
                                            at_edge ? exact : cleanplate::PlateOptions{});
          const std::string where = reader.name + " screen " + std::to_string(screen) + " width " +
                                    std::to_string(n) + " level share " +
                                    std::to_string(level.share1);
          // Filled with 9, which is neither 0 nor 1, so a pixel the kernel leaves unwritten fails
          // the comparison below.
          std::vector<uint8_t> mask[2] = {std::vector<uint8_t>(n, 9), std::vector<uint8_t>(n, 9)};
          std::vector<int16_t> k[2] = {std::vector<int16_t>(n * 3, 5),
                                       std::vector<int16_t>(n * 3, 5)};
          for (int road = 0; road < 2; ++road) {
            // The three key planes lie one after another in one vector: channel c of pixel x is at
            // c * n + x.
            int16_t *const keys[3] = {k[road].data(), k[road].data() + n, k[road].data() + 2 * n};
            reader.test(test, mask[road].data(), keys, road ? Lanes::kEight : Lanes::kFour);
            std::vector<uint8_t> alone(n, 7);
            // With null for the keys the kernel writes the mask alone, and that mask must equal
            // the one written together with keys.
            reader.test(test, alone.data(), nullptr, road ? Lanes::kEight : Lanes::kFour);
            ASSERT_EQ(alone, mask[road]) << where << ", without keys";
          }
          for (std::size_t x = 0; x < n; ++x) {
            const float *p = reader.floats.data() + x * 4;
            // The test of a single pixel is the reference. Both roads are held to it and not just
            // to each other, so an error common to both would show.
            const bool passes = test(p);
            passed += passes;
            for (int road = 0; road < 2; ++road) {
              ASSERT_EQ(mask[road][x], passes ? 1 : 0)
                  << where << " pixel " << x << (road ? " eight" : " four") << " lanes";
              for (int c = 0; c < 3; ++c) {
                // A pixel that fails gets kNoKey in all three channels, even where a channel's own
                // value is good.
                const int16_t want = passes ? cleanplate::ScreenKey(p[c]) : kNoKey;
                ASSERT_EQ(k[road][c * n + x], want)
                    << where << " pixel " << x << " channel " << c << " value " << p[c]
                    << (road ? " eight" : " four") << " lanes";
              }
            }
          }
          // Whole steps of sixteen only: width 47 gives the steps at 0 and 16, and its last 15
          // pixels are not counted. The four-lane mask is enough, as both masks have just been
          // found equal to the reference.
          for (std::size_t x = 0; x + 16 <= n; x += 16)
            plain_steps += std::all_of(mask[0].begin() + x, mask[0].begin() + x + 16,
                                       [](uint8_t m) { return m == 1; });
        }
      }
    }
  }
  // The fixture reaches what it means to: pixels that pass, and steps all passing.
  EXPECT_GT(passed, 3000u);
  // Without these two counts a fixture in which nothing passes would satisfy the comparisons above
  // with masks of zeros.
  EXPECT_GT(plain_steps, 5u);
}

}  // namespace

// Every value of the integer depths in the screen channel, the others 0:
// each passes, its key on either road that of the float it reads as.
template <typename Value>
void ExpectEveryValueKeyedAsItsFloat(Value most, float (*from)(Value), Value full,
                                     void (*test_row)(const cleanplate::ScreenTest &, const Value *,
                                                      std::size_t, uint8_t *, int16_t *const *,
                                                      Lanes)) {
  // A least dominance so small that the value 1 passes: 1/255 is about 0.0039 and 1/32768 about
  // 0.00003, both above 0.000001.
  cleanplate::ScreenLevel level;
  level.dominance = 1e-6;
  level.clear_pixels = 1;
  // For bytes 255 + 6 = 261 pixels, 16 steps of sixteen and 5 over; for 16 bits 65541, again 5
  // over. The values 0 to most fill the first most + 1 pixels and the last five repeat most.
  const std::size_t n = static_cast<std::size_t>(most) + 6;  // a width that ends mid-step
  for (int screen : {1, 2, 3}) {
    std::vector<Value> argb(n * 4, 0);
    for (std::size_t x = 0; x < n; ++x) {
      // Alpha comes first in memory, so the screen's number, 1 to 3, is also the index of its
      // channel in the pixel.
      argb[x * 4] = full;
      argb[x * 4 + static_cast<std::size_t>(screen)] =
          static_cast<Value>(std::min<std::size_t>(x, most));
    }
    const cleanplate::ScreenTest test(screen, level, cleanplate::PlateOptions{});
    for (Lanes lanes : {Lanes::kFour, Lanes::kEight}) {
      std::vector<uint8_t> mask(n, 9);
      std::vector<int16_t> k(n * 3, 5);
      int16_t *const keys[3] = {k.data(), k.data() + n, k.data() + 2 * n};
      test_row(test, argb.data(), n, mask.data(), keys, lanes);
      for (std::size_t x = 0; x < n; ++x) {
        const Value v = argb[x * 4 + static_cast<std::size_t>(screen)];
        // Zero does not dominate the other channels, which are zero too, so it is the one value
        // expected to fail.
        ASSERT_EQ(mask[x], v == 0 ? 0 : 1) << "value " << v;
        const int16_t want = v == 0 ? kNoKey : cleanplate::ScreenKey(from(v));
        ASSERT_EQ(k[static_cast<std::size_t>(screen - 1) * n + x], want)
            << "screen " << screen << " value " << v
            << (lanes == Lanes::kEight ? " eight" : " four") << " lanes";
      }
    }
    // Keys are halves, coarser than the values: each value's float is
    // pinned by a least dominance of just that float, which it passes and
    // the value below it does not, in the middle of a step of sixteen.
    cleanplate::PlateOptions exact;
    exact.threshold = 1.0;
    // Pixel 8 holds h itself, those before it lower values and those after it higher. With h = 100
    // pixels 0 to 32 hold 92 to 124: pixel 7 fails, pixel 8 passes. The change falls inside the
    // first step, and the last pixel falls outside both steps of sixteen.
    constexpr std::size_t kAround = 33;
    std::vector<Value> around(kAround * 4, 0);
    for (int h = 1; h <= static_cast<int>(most); ++h) {
      for (std::size_t x = 0; x < kAround; ++x) {
        around[x * 4] = full;
        // Near the ends the clamp repeats 0 or most in place of wrapping round: at h = 1 pixels 0
        // to 7 hold 0.
        around[x * 4 + static_cast<std::size_t>(screen)] = static_cast<Value>(
            std::clamp<int>(h + static_cast<int>(x) - 8, 0, static_cast<int>(most)));
      }
      cleanplate::ScreenLevel pinned = level;
      pinned.dominance = from(static_cast<Value>(h));
      const cleanplate::ScreenTest at(screen, pinned, exact);
      for (Lanes lanes : {Lanes::kFour, Lanes::kEight}) {
        uint8_t mask[kAround];
        test_row(at, around.data(), kAround, mask, nullptr, lanes);
        for (std::size_t x = 0; x < kAround; ++x) {
          const float v = from(around[x * 4 + static_cast<std::size_t>(screen)]);
          ASSERT_EQ(mask[x], v >= at.least ? 1 : 0)
              << "screen " << screen << " least at " << h << " pixel " << x
              << (lanes == Lanes::kEight ? " eight" : " four") << " lanes";
        }
      }
    }
  }
}

// At 16 bits the values run to 65535 while alpha is full at 32768, so screen values up to nearly
// 2.0 are covered as well.
TEST(ScreenLanes, EveryIntegerValueTakesItsFloatsKeyOnEitherRoad) {
  ExpectEveryValueKeyedAsItsFloat<uint8_t>(
      255, [](uint8_t v) { return static_cast<float>(v) * (1.0f / 255.0f); }, 255,
      cleanplate::TestRowArgb8);
  ExpectEveryValueKeyedAsItsFloat<uint16_t>(
      65535, [](uint16_t h) { return cleanplate::HostSixteenToFloat(h); }, 32768,
      cleanplate::TestRowArgb16);
}

// Keys as frames give them, in runs of pixels alike: where every frame
// shows the screen and where some do not, all positive halves of one
// exponent and mixes of signs, zeros, the smallest halves and the largest.
std::vector<std::vector<int16_t>> FramesOfKeys(int frames, std::size_t count, unsigned seed) {
  // Planes are laid out by frame, then by channel: channel c of frame f is planes[f * 3 + c], the
  // order in which MediansOfKeys takes its pointers.
  std::mt19937 rng(seed);
  std::vector<std::vector<int16_t>> planes(static_cast<std::size_t>(frames) * 3,
                                           std::vector<int16_t>(count));
  const auto half = [&](int kind) -> uint16_t {
    switch (kind) {
      case 0:  // about the screen's level: one exponent, mostly
        // The halves 0x3a00 to 0x3bff, from 0.75 to just under 1.
        return static_cast<uint16_t>(0x3a00 + rng() % 0x200);
      case 1:
        // Finite halves stop below 0x7c00, where the infinities and NaN begin; the same bound
        // holds with the sign bit set.
        return static_cast<uint16_t>(rng() % 0x7c00u);
      case 2:
        return static_cast<uint16_t>(0x8000u | rng() % 0x7c00u);
      default: {
        // Both zeros, the smallest halves of each sign, the last denormal 0x3ff, the first normals
        // 0x400 and 0x401, and the largest finite halves, 65504 and -65504.
        const uint16_t edges[] = {0, 0x8000, 1, 0x8001, 0x3ff, 0x400, 0x401, 0x7bff, 0xfbff};
        return edges[rng() % std::size(edges)];
      }
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Four runs of sixteen make a cycle: all shown at one level, some hidden at one level, all
    // shown and mixed, some hidden and mixed. Each pixel of a mixed run draws one kind, which its
    // frames and channels share.
    const std::size_t run = i / 16;
    const bool all_shown = run % 2 == 0;
    const int kind = run % 4 < 2 ? 0 : static_cast<int>(rng() % 4);
    for (int f = 0; f < frames; ++f) {
      // Whether a frame shows the pixel is drawn once for its three channels, so the channels of a
      // pixel have the same number of keys. The test below relies on this when it takes `shown`
      // from the last channel.
      const bool shows = all_shown || rng() % 3 != 0;
      for (int c = 0; c < 3; ++c)
        planes[static_cast<std::size_t>(f) * 3 + c][i] =
            shows ? cleanplate::HalfKey(half(kind)) : kNoKey;
    }
  }
  return planes;
}

TEST(MedianLanes, SixteenPixelsEightAndOneAtATimeGiveTheSameHalves) {
  for (int frames : {2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 33, 64}) {
    for (std::size_t count : kWidths) {
      const auto planes = FramesOfKeys(frames, count, static_cast<unsigned>(frames * 100 + count));
      std::vector<const int16_t *> keys;
      for (const auto &p : planes) keys.push_back(p.data());
      const auto pairs = cleanplate::SortingNetwork(std::min(frames, cleanplate::kMostFrames));
      // The two roads start from different fills, so a value that neither of them writes cannot
      // look like agreement.
      std::vector<uint16_t> rgb[2] = {std::vector<uint16_t>(count * 3, 0x1234),
                                      std::vector<uint16_t>(count * 3, 0x4321)};
      std::vector<uint8_t> measured[2] = {std::vector<uint8_t>(count, 7),
                                          std::vector<uint8_t>(count, 9)};
      for (int road = 0; road < 2; ++road)
        cleanplate::MediansOfKeys(keys.data(), frames, count, pairs, rgb[road].data(),
                                  measured[road].data(), road ? Lanes::kEight : Lanes::kFour);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string where = std::to_string(frames) + " frames of " + std::to_string(count) +
                                  ", pixel " + std::to_string(i);
        bool shown = false;
        for (int c = 0; c < 3; ++c) {
          // The reference gathers the keys that are present and sorts them as integers, with no
          // network and no place held for hidden frames.
          std::vector<int16_t> v;
          for (int f = 0; f < frames; ++f) {
            const int16_t k = planes[static_cast<std::size_t>(f) * 3 + c][i];
            if (k != kNoKey) v.push_back(k);
          }
          std::sort(v.begin(), v.end());
          shown = !v.empty();
          uint16_t want = 0;
          if (!v.empty()) {
            // For five keys both places are 2, the middle one; for four they are 2 and 1, the two
            // whose mean is taken; for a single key both are 0.
            const uint16_t upper = cleanplate::KeyHalf(v[v.size() / 2]);
            const uint16_t lower = cleanplate::KeyHalf(v[(v.size() - 1) / 2]);
            // An odd count hands back the half's own bits, so -0 stays -0. An even count is
            // averaged as floats and rounded back to a half.
            want = v.size() % 2 ? upper
                                : cleanplate::FloatToHalf(0.5f * (cleanplate::HalfToFloat(upper) +
                                                                  cleanplate::HalfToFloat(lower)));
          }
          for (int road = 0; road < 2; ++road)
            ASSERT_EQ(rgb[road][i * 3 + c], want)
                << where << " channel " << c << (road ? " eight" : " four") << " lanes";
        }
        // A pixel no frame shows has measured 0 and, from `want` above, the colour 0.
        for (int road = 0; road < 2; ++road) ASSERT_EQ(measured[road][i], shown ? 1 : 0) << where;
      }
    }
  }
}
