// The frames rendered by --jobs workers, each with its own effect instance,
// while the main thread waits and handles a second stop signal.
#pragma once

#include <functional>
#include <optional>

#include "effect_instance.h"
#include "failure.h"
#include "frame_render.h"
#include "sim.h"
#include "stop.h"

namespace mrender {

// Until the run's own report is out, a second signal is the main thread's
// to handle, also once the workers are done and the report not yet begun.
class MainThreadWaiting {
 public:
  MainThreadWaiting() { mtool::SetMainThreadWaiting(true); }
  ~MainThreadWaiting() { mtool::SetMainThreadWaiting(false); }
  MainThreadWaiting(const MainThreadWaiting &) = delete;
  MainThreadWaiting &operator=(const MainThreadWaiting &) = delete;
};

// Renders every task of the plan. Returns the first failure, if any; a
// second signal ends the process here, after `hard_stop` has reported it.
std::optional<mtool::Failure> RenderAll(
    sim::Module &module, const EffectSettings &settings, FrameContext &context, ProgressBar &bar,
    const std::function<void(const mtool::Failure &)> &hard_stop);

}  // namespace mrender
