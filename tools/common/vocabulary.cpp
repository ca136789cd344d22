/*
 * Maps screen colours between popup value, name and channel index, and sample components between
 * 0..1 and the units of a depth. Names and channels both rest on the values running 1, 2, 3 for
 * red, green, blue, which the assertion below ties to the module.
 */
#include "vocabulary.h"

#include <algorithm>
#include <cmath>

#include "params.h"

namespace mtool {

static_assert(int{kScreenRed} == int{morvalen::SCREEN_RED} &&
                  int{kScreenGreen} == int{morvalen::SCREEN_GREEN} &&
                  int{kScreenBlue} == int{morvalen::SCREEN_BLUE} &&
                  int{morvalen::SCREEN_CHOICES} == 3,
              "the screen colours are the module's popup values");

namespace {

constexpr const char *kScreenNames[] = {"red", "green", "blue"};

}  // namespace

const char *ScreenName(int screen) {
  return screen >= kScreenRed && screen <= kScreenBlue ? kScreenNames[screen - 1] : "?";
}

std::optional<int> ScreenFromName(const std::string &name) {
  for (int s = kScreenRed; s <= kScreenBlue; ++s) {
    if (name == kScreenNames[s - 1]) return s;
  }
  return std::nullopt;
}

// The others follow in cyclic order: green (2) gives {1, 2, 0}, blue (3) gives {2, 0, 1}. Needs a
// screen from 1 to 3.
ScreenChannels ChannelsOfScreen(int screen) {
  const int s = screen - 1;
  return {s, (s + 1) % 3, (s + 2) % 3};
}

bool ScreenDominates(double red, double green, double blue, int screen) {
  const double v[3] = {red, green, blue};
  const ScreenChannels c = ChannelsOfScreen(screen);
  return v[c.screen] > v[c.other1] && v[c.screen] > v[c.other2];
}

double FullScale(sim::Depth depth) {
  switch (depth) {
    case sim::Depth::k8:
      return 255.0;
    case sim::Depth::k16:
      return 32768.0;
    case sim::Depth::k32:
      break;
  }
  return 1.0;
}

double LockedValue(double value, sim::Depth depth) {
  if (depth == sim::Depth::k32) return value;
  const double full = FullScale(depth);
  return std::trunc(std::min(full * value, full));
}

// Rounds before dividing: at 8 bits 0.7725 × 255 = 196.99 becomes 197, and 1.2 is limited to
// 255/255.
double NearestLockable(double value, sim::Depth depth) {
  if (depth == sim::Depth::k32) return value;
  const double full = FullScale(depth);
  return std::clamp(std::round(value * full), 0.0, full) / full;
}

}  // namespace mtool
