// One effect instance in the simulated host, driven as the host application
// drives it: set-up once, then pre-render and render frame after frame.
// Every frame starts from the command line's parameters, so that what the
// effect changes on one frame (it unsets a clean plate of another size)
// never reaches the next: the pixels do not depend on how the frames are
// split between instances, workers or farm tasks.
#pragma once

#include <functional>
#include <string>

#include "pixels.h"
#include "sim.h"
#include "stop.h"

namespace mrender {

// The effect's controls as the command line sets them.
struct EffectSettings {
  A_long screen = 2;                            // 1 red, 2 green, 3 blue
  AEGP_ColorVal sample = {1.0, 0.0, 0.0, 0.0};  // alpha, red, green, blue: opaque black
  bool lock = false;
  bool clean_plate = false;  // a clean-plate layer is chosen
};

// Which way the effect took through a frame.
enum class Road {
  kEqualized,     // the clean plate matched: the kernel ran
  kNoCleanPlate,  // the source was passed through
  kSizeMismatch,  // passed through, the clean-plate parameter set back to no layer
};

struct FrameOutcome {
  Road road = Road::kNoCleanPlate;
  AEGP_ColorVal sample = {};  // the sample-colour parameter after the frame
  bool sample_found = false;  // the effect wrote the colour it found into it
  std::string message;        // return_msg as the effect left it (GBK)
};

// Rows done and rows in all, as the effect reports them through PF_PROGRESS.
using ProgressHook = std::function<void(A_long current, A_long total)>;

class EffectInstance {
 public:
  // Global, parameter and sequence set-up; throws Failure (kExitModule) when one fails.
  EffectInstance(PF_EntryPointFunc entry, const EffectSettings &settings,
                 const mtool::StopFlag &stop, ProgressHook progress = nullptr);
  // Sequence and global tear-down, unless Finish() ran.
  ~EffectInstance();
  EffectInstance(const EffectInstance &) = delete;
  EffectInstance &operator=(const EffectInstance &) = delete;

  // Host buffers for the next frame. They are kept while size and depth
  // stay, so a clean plate loaded once serves every frame; `fresh` says
  // whether the buffer is new (its pixels zero).
  mtool::PixelView Source(sim::Depth depth, int width, int height);
  mtool::PixelView Plate(sim::Depth depth, int width, int height, bool *fresh);
  // The result buffer, of the source's size; valid after Render.
  mtool::PixelView Output();
  bool has_plate() const { return plate_ != nullptr; }

  // Renders frame `index` (0 for the first of the instance) from the buffers
  // above. Throws Failure: the stop flag's when stopped, kExitModule when
  // the effect returns an error or breaks the host's rules.
  FrameOutcome Render(int index);

  // Tear-downs; throws Failure (kExitModule) when one fails.
  void Finish();

  sim::Host &host() { return host_; }

 private:
  void CheckProblems(const std::string &when);

  sim::Host host_;
  const mtool::StopFlag &stop_;
  sim::World *source_ = nullptr;
  sim::World *plate_ = nullptr;
  sim::World *output_ = nullptr;
  EffectSettings settings_;
  bool finished_ = false;
};

// "error 4 (out of memory)" and the like.
std::string ErrorText(PF_Err err);

}  // namespace mrender
