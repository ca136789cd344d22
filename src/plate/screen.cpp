#include "screen.h"

#include <cmath>

namespace cleanplate {

const char *ScreenName(int screen) { return screen == 1 ? "red" : screen == 3 ? "blue" : "green"; }

Channels ChannelsOf(int screen) {
  if (screen == 1) return {0, 1, 2};
  if (screen == 3) return {2, 0, 1};
  return {1, 0, 2};
}

ScreenContradiction ContradictingScreen(const Image &frame, int screen) {
  // A margin over grain, so that grey and near-white pixels count for no channel.
  constexpr float kMargin = 0.03f;
  std::size_t dominated[3] = {0, 0, 0};
  for (std::size_t i = 0; i < frame.pixels(); ++i) {
    const float *p = frame.rgba.data() + i * 4;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    for (int c = 0; c < 3; ++c) {
      if (p[c] - std::max(p[(c + 1) % 3], p[(c + 2) % 3]) > kMargin) ++dominated[c];
    }
  }
  ScreenContradiction found;
  if (frame.pixels() == 0) return found;
  for (int c = 0; c < 3; ++c) {
    if (c == screen - 1 || 2 * dominated[c] <= frame.pixels() ||
        dominated[c] <= dominated[screen - 1])
      continue;
    found.screen = c + 1;
    found.share = static_cast<double>(dominated[c]) / static_cast<double>(frame.pixels());
  }
  return found;
}

ScreenLevel MeasureScreen(const Image &frame, int screen) {
  return MeasureScreenOf(
      [&](auto &&fn) {
        for (std::size_t i = 0; i < frame.pixels(); ++i) fn(frame.rgba.data() + i * 4);
      },
      screen);
}

std::vector<uint8_t> ScreenMask(const Image &frame, int screen, const ScreenLevel &level,
                                const PlateOptions &options) {
  std::vector<uint8_t> mask(frame.pixels(), 0);
  const ScreenTest test(screen, level, options);
  if (!test.any) return mask;
  for (std::size_t i = 0; i < frame.pixels(); ++i) mask[i] = test(frame.rgba.data() + i * 4);
  return mask;
}

}  // namespace cleanplate
