// Morvalen Plate's parameters, their ranges and defaults, and the settings a
// render reads from them.
#pragma once

#include "ae_effect.h"
#include "clean_plate.h"

namespace plate_fx {

enum {
  PARAM_INPUT = 0,
  PARAM_SCREEN_COLOUR = 1,
  PARAM_FRAMES = 2,
  PARAM_MARGIN = 3,
  PARAM_THRESHOLD = 4,
  PARAM_SMOOTHING = 5,
  PARAM_VIEW = 6,
  PARAM_COUNT = 7
};

// Popup values, in the order of their choices.
enum { SCREEN_RED = 1, SCREEN_GREEN = 2, SCREEN_BLUE = 3 };
enum { VIEW_PLATE = 1, VIEW_COVERAGE = 2 };

// Ranges: a value a host sends outside them is limited to them.
constexpr int kMaxFrames = 64;
constexpr int kMaxMargin = 64;
constexpr int kMaxSmoothing = 32;       // as the OpenFX plug-in
constexpr double kMinThreshold = 0.01;  // 0 would take any green-tinged pixel for screen

struct Settings {
  int screen = SCREEN_GREEN;
  int frames = 1;
  int view = VIEW_PLATE;
  cleanplate::PlateOptions plate;  // margin, threshold, smoothing
};

// The settings from the parameters' values as a host may send them: popups
// out of range take their default, numbers are limited to their ranges, a
// NaN threshold takes the default.
Settings Limit(A_long screen, A_long frames, A_long margin, double threshold, A_long smoothing,
               A_long view);

const char *AboutText();

PF_Err OnParamsSetup(PF_InData *in_data, PF_OutData *out_data);

}  // namespace plate_fx
