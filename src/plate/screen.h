// The screen test, shared by the median and the finishing: which pixels may
// show the screen, its level in a frame, and the test of one pixel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clean_plate.h"
#include "order.h"

namespace cleanplate {

// Pixels whose alpha falls short of this show the screen only in part.
constexpr float kOpaque = 0.995f;

// A pixel may show the screen: opaque, and no channel NaN or infinite.
inline bool MayBeScreen(const float *p) {
  return p[3] >= kOpaque && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Frames of more pixels than this are measured on a regular grid of at
// least as many (every step-th pixel of every step-th row): the level is
// made of medians, which so many pixels already pin down. Smaller frames,
// and frames whose grid holds little clear screen, measure every pixel.
constexpr std::size_t kLevelPixels = 250000;
constexpr std::size_t kLeastClearOnGrid = 2500;

// The step of the grid a frame's level is measured on; 1: every pixel.
int LevelStep(int width, int height);

// What the level needs of a pixel that may show the screen.
struct LevelSample {
  float dominance, screen, other1, other2;
};

// The pixels x = 0, step, 2 step, ... of one row that may show the screen.
void AddLevelSamples(const float *rgba, int width, int step, const Channels &c,
                     std::vector<LevelSample> &samples);

// The level from the samples of a frame (reorders nothing, reuses `scratch`).
ScreenLevel LevelOf(const std::vector<LevelSample> &samples, std::vector<float> &scratch);

// The level of the screen in a frame of width × height: rows(y, step,
// scratch) gives row y as RGBA, in `scratch` (width × 4 floats) or where it
// is, of which only pixels 0, step, 2 step, ... are read. Shared by whole
// frames in memory and frames read row by row where they are, so that both
// measure alike.
template <typename Rows>
ScreenLevel MeasureScreenOf(Rows &&rows, int width, int height, int screen) {
  const Channels c = ChannelsOf(screen);
  std::vector<float> row(static_cast<std::size_t>(std::max(0, width)) * 4), scratch;
  std::vector<LevelSample> samples;
  const auto measure = [&](int step) {
    samples.clear();
    for (int y = 0; y < height; y += step)
      AddLevelSamples(rows(y, step, row.data()), width, step, c, samples);
    return LevelOf(samples, scratch);
  };
  const int step = LevelStep(width, height);
  // Room for every pixel of the grid at once, rather than moved as it grows.
  samples.reserve(static_cast<std::size_t>((std::max(0, width) + step - 1) / step) *
                  static_cast<std::size_t>((std::max(0, height) + step - 1) / step));
  ScreenLevel level = measure(step);
  if (step > 1 && level.clear_pixels < kLeastClearOnGrid) level = measure(1);
  return level;
}

// Pixels 0, step, 2 step, ... of a row of 8-bit ARGB (or 16-bit ARGB at
// 0..32768) into their places in a row of RGBA, as TestRowArgb8 (or
// TestRowArgb16) reads them; the pixels between are left as they are.
void GridOfArgb8(const uint8_t *argb, int width, int step, float *rgba);
void GridOfArgb16(const uint16_t *argb, int width, int step, float *rgba);

// The screen test of one pixel against a frame's level.
struct ScreenTest {
  ScreenTest(int screen, const ScreenLevel &level, const PlateOptions &options)
      : c(ChannelsOf(screen)),
        any(level.clear_pixels != 0),
        least(static_cast<float>(options.threshold * level.dominance)),
        tol(static_cast<float>(options.hue_tolerance)),
        share1(static_cast<float>(level.share1)),
        share2(static_cast<float>(level.share2)) {}
  bool operator()(const float *p) const {
    if (!any || !MayBeScreen(p)) return false;
    const float d = Dominance(p, c);
    if (!(d >= least) || !(d > 0.0f) || !std::isfinite(d)) return false;
    const float s1 = p[c.other1] / p[c.screen], s2 = p[c.other2] / p[c.screen];
    return std::fabs(s1 - share1) <= tol && std::fabs(s2 - share2) <= tol;
  }
  Channels c;
  bool any;
  float least, tol, share1, share2;
};

// The screen test of `n` pixels of a row (RGBA): mask[x] 1 where pixel x
// passes, 0 where not; as ScreenTest, without a branch per pixel. With
// `keys`, also the row's R, G and B as keys (order.h) where it passes,
// kNoKey elsewhere, into keys[0], keys[1] and keys[2]. Eight lanes where
// the processor has them, four otherwise or when asked: the same bits.
void TestRow(const ScreenTest &test, const float *rgba, std::size_t n, uint8_t *mask,
             int16_t *const *keys = nullptr, Lanes lanes = Lanes::kEight);

// TestRow of a row of 8-bit ARGB, each channel v as the float v × (1 / 255):
// what TestRow gives for the row turned into those floats.
void TestRowArgb8(const ScreenTest &test, const uint8_t *argb, std::size_t n, uint8_t *mask,
                  int16_t *const *keys = nullptr, Lanes lanes = Lanes::kEight);
// TestRow of a row of 16-bit ARGB at 0..32768, each channel h as the float
// (h × 65535 + 16384) / 32768 / 65535 (1 above 32768).
void TestRowArgb16(const ScreenTest &test, const uint16_t *argb, std::size_t n, uint8_t *mask,
                   int16_t *const *keys = nullptr, Lanes lanes = Lanes::kEight);

}  // namespace cleanplate
