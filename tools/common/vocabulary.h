// The effect's words as everything outside the module uses them: the
// screen colours with their names and channels, the full scale of each
// depth, and what a locked sample colour becomes at each. The values are
// held against the module's own where they are defined.
#pragma once

#include <optional>
#include <string>

#include "sim.h"

namespace mtool {

// The screen-colour popup's values.
enum Screen : int { kScreenRed = 1, kScreenGreen = 2, kScreenBlue = 3 };
constexpr int kDefaultScreen = kScreenGreen;

// "red", "green" or "blue", as --screen names it; "?" for another value.
const char *ScreenName(int screen);
// The screen a name gives, or nullopt.
std::optional<int> ScreenFromName(const std::string &name);
// What --screen takes, for messages and help: "red, green or blue".
constexpr const char *kScreenChoices = "red, green or blue";

// The screen channel of RGB(A) and the two others, as indices.
struct ScreenChannels {
  int screen, other1, other2;
};
ScreenChannels ChannelsOfScreen(int screen);

// Whether the screen channel of a colour exceeds both others.
bool ScreenDominates(double red, double green, double blue, int screen);

// 255, 32768 or 1.0: the host's full scale at `depth`.
double FullScale(sim::Depth depth);

// What a locked render holds of a sample component: full scale × value
// truncated and limited to 0..full scale at 8 and 16 bits (in those
// units); the value itself in float.
double LockedValue(double value, sim::Depth depth);

// The nearest component a locked render at `depth` holds exactly (n/255,
// n/32768; float as it is): the effect truncates, so 0.7725 would
// otherwise lock to 196/255 rather than 197/255.
double NearestLockable(double value, sim::Depth depth);

}  // namespace mtool
