// Where each frame's clean plate comes from: none, a file (one for all
// frames or one per frame), an average of plate frames, or made from the
// shot. One interface, so that the frame's render does not ask which.
#pragma once

#include <memory>
#include <optional>
#include <ostream>

#include "effect_instance.h"
#include "options.h"
#include "plan.h"
#include "report.h"
#include "stop.h"

namespace mrender {

class PlateSource {
 public:
  virtual ~PlateSource() = default;

  // Fills the effect's clean-plate buffer for `task`, on worker `worker`,
  // and records its size and non-finite values. A plate that serves every
  // frame is loaded once per instance. Returns the buffer, or nullopt
  // without a plate.
  virtual std::optional<mtool::PixelView> Load(EffectInstance &effect, const FrameTask &task,
                                               int worker, FrameRecord &record) = 0;

  // --sample auto: the plate's robust colour, locked at the depth's
  // nearest value; the first plate when there is one per frame.
  virtual AEGP_ColorVal RobustColour(const Options &o, const Plan &plan,
                                     const mtool::StopFlag &stop) = 0;
};

// The plate source of `plan`: averages or makes the plate now (writing
// --write-plate and reporting what was made). Throws Failure.
std::unique_ptr<PlateSource> OpenPlateSource(const Options &o, const Plan &plan, Report &report,
                                             std::ostream &out, const mtool::StopFlag &stop);

}  // namespace mrender
