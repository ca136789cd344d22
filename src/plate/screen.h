// The screen test, shared by the median and the finishing: which pixels may
// show the screen, its level in a frame, and the test of one pixel.
#pragma once

#include <cmath>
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

// The level of the screen from every pixel of a frame, in order:
// each_pixel(fn) calls fn(rgba) for each. Shared by whole frames in memory
// and frames read row by row where they are, so that both measure alike.
template <typename EachPixel>
ScreenLevel MeasureScreenOf(EachPixel &&each_pixel, int screen) {
  const Channels c = ChannelsOf(screen);
  std::vector<float> positive;
  each_pixel([&](const float *p) {
    if (!MayBeScreen(p)) return;
    const float d = Dominance(p, c);
    if (d > 0.0f && std::isfinite(d)) positive.push_back(d);
  });
  ScreenLevel level;
  if (positive.empty()) return level;
  // The clear screen: the upper half of the range the brightest tenth reaches.
  const float floor = 0.5f * Quantile(positive, 0.9);
  // One quantity of the clear screen at a time, in one buffer.
  std::vector<float> &values = positive;
  const auto median_of = [&](auto &&quantity) {
    values.clear();
    each_pixel([&](const float *p) {
      if (!MayBeScreen(p)) return;
      const float d = Dominance(p, c);
      if (!(d >= floor) || !(d > 0.0f) || !std::isfinite(d)) return;
      values.push_back(quantity(p, d));
    });
    return Quantile(values, 0.5);
  };
  level.dominance = median_of([](const float *, float d) { return d; });
  level.clear_pixels = values.size();
  level.screen_value = median_of([&](const float *p, float) { return p[c.screen]; });
  level.share1 = median_of([&](const float *p, float) { return p[c.other1] / p[c.screen]; });
  level.share2 = median_of([&](const float *p, float) { return p[c.other2] / p[c.screen]; });
  return level;
}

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

}  // namespace cleanplate
