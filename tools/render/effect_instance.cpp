/*
 * Runs an effect module in a simulated host from set-up through its frames to tear-down, and turns
 * error codes and breaches of the host's rules into Failure exceptions. A caller fills the buffers
 * from Source and, if wanted, Plate, calls Render, then reads Output. Source has to come first,
 * because it also allocates the output. A raised stop flag reaches the effect as the answer to its
 * polls, and Render then throws for it.
 */
#include "effect_instance.h"

#include <cstring>

#include "failure.h"

namespace mrender {

// A code without a name here still gives its number, as in "error 99".
std::string ErrorText(PF_Err err) {
  const char *name = nullptr;
  switch (err) {
    case PF_Err_OUT_OF_MEMORY:
      name = "out of memory";
      break;
    case PF_Err_INTERNAL_STRUCT_DAMAGED:
      name = "internal structure damaged";
      break;
    case PF_Err_INVALID_INDEX:
      name = "invalid index";
      break;
    case PF_Err_UNRECOGNIZED_PARAM_TYPE:
      name = "unrecognised parameter type";
      break;
    case PF_Err_INVALID_CALLBACK:
      name = "invalid callback";
      break;
    case PF_Err_BAD_CALLBACK_PARAM:
      name = "bad callback parameter";
      break;
    case PF_Interrupt_CANCEL:
      name = "cancelled";
      break;
    default:
      break;
  }
  std::string text = "error " + std::to_string(err);
  return name != nullptr ? text + " (" + name + ")" : text;
}

namespace {

// The host's answer to the effect's abort and progress polls.
PF_Err StopAnswer(const mtool::StopFlag &stop) {
  return stop.raised() ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

// Must be above 0: Render passes 0 for no layer and takes 0 or less afterwards to mean that the
// effect unset it.
constexpr AEGP_LayerIDVal kPlateLayer = 1;

}  // namespace

EffectInstance::EffectInstance(PF_EntryPointFunc entry, const EffectSettings &settings,
                               const mtool::StopFlag &stop, ProgressHook progress)
    : host_(entry), stop_(stop), settings_(settings) {
  host_.logging = false;  // a render node's host keeps no call log
  host_.fill_scratch = false;
  // These hooks capture `this`, so the instance must stay at one address; the deleted copy
  // operations ensure that.
  host_.faults.abort = [this](int) { return StopAnswer(stop_); };
  host_.faults.progress = [this, progress](int, A_long current, A_long total) {
    // Progress is reported before the stop flag is read, so the caller's hook sees this step even
    // when the answer is to cancel.
    if (progress) progress(current, total);
    return StopAnswer(stop_);
  };
  const PF_Err err = host_.Start();
  if (err != PF_Err_NONE) {
    finished_ = true;  // a host gives up on a module whose set-up fails
    throw mtool::Failure(mtool::kExitModule, "the effect's set-up failed: " + ErrorText(err));
  }
  CheckProblems("set-up");
}

EffectInstance::~EffectInstance() {
  // The error code is dropped, since a destructor must not throw; call Finish() to learn of a
  // failed tear-down.
  if (!finished_) host_.Finish();
}

void EffectInstance::Finish() {
  // Set before the call, so that a throw below does not make the destructor tear down a second
  // time.
  finished_ = true;
  const PF_Err err = host_.Finish();
  if (err != PF_Err_NONE)
    throw mtool::Failure(mtool::kExitModule, "the effect's tear-down failed: " + ErrorText(err));
  CheckProblems("tear-down");
}

void EffectInstance::CheckProblems(const std::string &when) {
  if (host_.problems().empty()) return;
  const std::string first = host_.problems().front();
  throw mtool::Failure(mtool::kExitModule,
                       "the module broke the host's rules in " + when + ": " + first);
}

mtool::PixelView EffectInstance::Source(sim::Depth depth, int width, int height) {
  // Source and output are replaced together, so they always agree in size and depth. Views taken
  // before a change refer to the earlier buffers and must be fetched again.
  if (source_ == nullptr || source_->depth != depth || source_->pf.width != width ||
      source_->pf.height != height) {
    source_ = host_.NewWorld(depth, width, height, 0, "source");
    output_ = host_.NewWorld(depth, width, height, 0, "output");
    host_.SetSource(source_);
    host_.SetOutput(output_);
  }
  return mtool::ViewOf(*source_);
}

mtool::PixelView EffectInstance::Plate(sim::Depth depth, int width, int height, bool *fresh) {
  *fresh = plate_ == nullptr || plate_->depth != depth || plate_->pf.width != width ||
           plate_->pf.height != height;
  // The caller has to fill the plate whenever `fresh` comes back true; otherwise the pixels loaded
  // earlier are still there.
  if (*fresh) {
    plate_ = host_.NewWorld(depth, width, height, 0, "plate");
    host_.AddLayer(kPlateLayer, plate_);
  }
  return mtool::ViewOf(*plate_);
}

mtool::PixelView EffectInstance::Output() { return mtool::ViewOf(*output_); }

FrameOutcome EffectInstance::Render(int index) {
  PF_InData &in = host_.in_data();
  in.current_time = index * in.time_step;
  PF_OutData &out = host_.out_data();
  // Cleared so that a message or flag from the previous frame is not taken for this one's.
  std::memset(out.return_msg, 0, sizeof out.return_msg);
  out.out_flags = 0;

  sim::ParamValues &params = host_.params();
  params.screen_color = settings_.screen;
  params.sample = settings_.sample;
  params.lock_sample = settings_.lock;
  params.clean_plate_layer = settings_.clean_plate ? kPlateLayer : 0;
  const bool plate_chosen = settings_.clean_plate;
  // The host's list of writes runs on across frames, so its length now marks where this frame's
  // begin: with 5 before and 7 after, entries 5 and 6 are new.
  const std::size_t writes_before = host_.stream_writes().size();
  const PF_Err err = host_.RenderFrame();
  // Must come before the error check, because a cancelled effect returns an error code too and
  // would be reported as a module failure.
  stop_.ThrowIfRaised();  // a render the user stopped is not a failure
  if (err != PF_Err_NONE) {
    std::string text =
        "the effect failed to render frame " + std::to_string(index + 1) + ": " + ErrorText(err);
    if (out.return_msg[0] != '\0') text += ": " + std::string(out.return_msg);
    // The host's memory for the effect's scratch maps ran out: a bigger node
    // renders it, unlike a render that fails.
    throw mtool::Failure(err == PF_Err_OUT_OF_MEMORY ? mtool::kExitMemory : mtool::kExitModule,
                         text);
  }
  CheckProblems("frame " + std::to_string(index + 1));

  FrameOutcome outcome;
  outcome.sample = host_.params().sample;
  // The length is bounded by the buffer, so a message that fills it without a closing zero does
  // not read past its end.
  outcome.message = std::string(out.return_msg, strnlen(out.return_msg, sizeof out.return_msg));
  // The way taken is inferred by comparing the request with the layer parameter after the render:
  // asked for but now 0 means that the effect rejected the plate.
  if (!plate_chosen) {
    outcome.road = Road::kNoCleanPlate;
  } else if (host_.params().clean_plate_layer <= 0) {
    outcome.road = Road::kSizeMismatch;
  } else {
    outcome.road = Road::kEqualized;
  }
  const auto &writes = host_.stream_writes();
  for (std::size_t i = writes_before; i < writes.size(); ++i) {
    if (writes[i].index == sim::kParamSampleColor) outcome.sample_found = true;
  }
  return outcome;
}

}  // namespace mrender
