// The plate made by the MorvalenPlate module in the simulated host, from
// the files' frames at their own depth, as a compositor's host would make
// it: morvalen-plate --effect, to check that the two agree.
#pragma once

#include <string>
#include <vector>

#include "image_io.h"
#include "plate.h"
#include "stop.h"

namespace mplate {

struct EffectPlate {
  Image image;                    // the plate the module rendered, normalised
  std::vector<uint8_t> measured;  // its coverage view: 1 measured, 0 filled
  mtool::InputImage first;        // the first frame's header: the plate file's layout
};

// The frames as one layer, rendered once with Frames = their number (at
// most 64), Margin (at most 64), Threshold and Smoothing (at most 32) from `options`. Throws
// Failure: input for a missing frame, convert for frames of different sizes, more than the effect
// takes, or no screen (the effect's own message), module for a module that does not load or a
// render that fails.
EffectPlate MakePlateThroughEffect(const std::vector<std::string> &paths, int screen,
                                   const PlateOptions &options, const std::string &module,
                                   const mtool::StopFlag &stop);

}  // namespace mplate
