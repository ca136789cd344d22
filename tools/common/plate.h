// The plate library (src/plate) as the tools use it: its names in mplate, and its
// failures as Failure (convert), which ends a tool with that exit code.
#pragma once

#include <utility>

#include "clean_plate.h"
#include "failure.h"

namespace mplate {

using cleanplate::Channels;
using cleanplate::ChannelsOf;
using cleanplate::CheckSameSize;
using cleanplate::ContradictingScreen;
using cleanplate::ContradictionText;
using cleanplate::Dominance;
using cleanplate::DominatedByScreen;
using cleanplate::FilledArea;
using cleanplate::FillFollowingTrend;
using cleanplate::Image;
using cleanplate::kFrameDifference;
using cleanplate::kLowCoverage;
using cleanplate::MakePlate;
using cleanplate::MeasureScreen;
using cleanplate::Plate;
using cleanplate::PlateBuilder;
using cleanplate::PlateOptions;
using cleanplate::PlateReport;
using cleanplate::PlateWarnings;
using cleanplate::PullPushFill;
using cleanplate::Rgb;
using cleanplate::RobustSampleColour;
using cleanplate::ScreenContradiction;
using cleanplate::ScreenLevel;
using cleanplate::ScreenMask;
using cleanplate::ScreenName;
using cleanplate::Shrink;
using cleanplate::SquaredDistanceToZero;

inline void OrFail(const cleanplate::Status &status) {
  if (!status.ok()) throw mtool::Failure(mtool::kExitConvert, status.message);
}

template <class T>
T OrFail(cleanplate::Result<T> result) {
  OrFail(result.status);
  return std::move(result.value);
}

}  // namespace mplate
