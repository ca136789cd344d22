// One frame through the effect: its files read into the host's buffers,
// the render, the checks on what came out, and its files written.
#pragma once

#include <atomic>

#include "effect_instance.h"
#include "options.h"
#include "plan.h"
#include "plate_source.h"
#include "progress.h"
#include "report.h"
#include "stop.h"

namespace mrender {

// What every frame of a run shares.
struct FrameContext {
  const Options &options;
  const Plan &plan;
  PlateSource &plates;
  const mtool::StopFlag &stop;
  Report &report;
  std::atomic<bool> alpha_warned{false};
  std::atomic<bool> type_warned{false};
};

// Renders task `index` on worker `worker` through `effect`. Throws Failure.
FrameRecord RenderFrame(EffectInstance &effect, FrameContext &c, const FrameTask &task, int index,
                        ProgressBar &bar, int worker);

}  // namespace mrender
