/*
 * Declares the effect's six controls to the host and turns the values read back from them into
 * settings a render can use. One constexpr table drives the declaration: compile-time checks hold
 * it to the parameter enum, then set-up walks it and adds each entry in turn. Limiting is separate
 * and keeps no state, so pre-render and render, which each read the parameters anew, reach the
 * same settings from the same values.
 */
#include "plate_params.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace plate_fx {

namespace {

constexpr cleanplate::PlateOptions kDefaults{};

// One parameter as the host is told about it; index equals id.
struct ParamSpec {
  PF_ParamIndex index;
  PF_ParamType type;
  const char *name;
  // For a popup this is the number of a choice, counted from 1: SCREEN_GREEN, 2, picks the second
  // name in "Red|Green|Blue".
  double dephault;
  double least, most;   // sliders
  const char *choices;  // popups: "A|B|C"
  int choice_count;
};

constexpr ParamSpec kParams[] = {
    {PARAM_SCREEN_COLOUR, PF_Param_POPUP, "Screen Colour", SCREEN_GREEN, 0, 0, "Red|Green|Blue", 3},
    {PARAM_FRAMES, PF_Param_SLIDER, "Frames", 1, 1, kMaxFrames, nullptr, 0},
    {PARAM_MARGIN, PF_Param_SLIDER, "Margin", kDefaults.grow, 0, kMaxMargin, nullptr, 0},
    {PARAM_THRESHOLD, PF_Param_FLOAT_SLIDER, "Threshold", kDefaults.threshold, kMinThreshold, 1,
     nullptr, 0},
    {PARAM_SMOOTHING, PF_Param_SLIDER, "Smoothing", kDefaults.smooth, 0, kMaxSmoothing, nullptr, 0},
    {PARAM_VIEW, PF_Param_POPUP, "View", VIEW_PLATE, 0, 0, "Plate|Coverage", 2},
};

// One more than the number of bars: "Plate|Coverage" has one bar, so 2.
constexpr int CountChoices(const char *names) {
  int n = 1;
  for (; *names != '\0'; ++names) n += *names == '|';
  return n;
}

// Entry i must hold index i + 1, because index 0 is the input layer, which the table leaves out.
constexpr bool ParamsInIndexOrder() {
  for (std::size_t i = 0; i < sizeof(kParams) / sizeof(kParams[0]); ++i) {
    if (kParams[i].index != static_cast<PF_ParamIndex>(i + 1)) return false;
    if (kParams[i].type == PF_Param_POPUP &&
        CountChoices(kParams[i].choices) != kParams[i].choice_count) {
      return false;
    }
  }
  return true;
}

static_assert(sizeof(kParams) / sizeof(kParams[0]) == PARAM_COUNT - 1,
              "the input layer is the host's");
static_assert(ParamsInIndexOrder(), "parameters in index order, popups' choices counted");

void SetTypeFields(const ParamSpec &spec, PF_ParamDef &def) {
  switch (spec.type) {
    case PF_Param_POPUP:
      def.u.pd.num_choices = static_cast<A_short>(spec.choice_count);
      def.u.pd.dephault = static_cast<A_short>(spec.dephault);
      def.u.pd.value = def.u.pd.dephault;
      def.u.pd.u.namesptr = spec.choices;
      break;
    case PF_Param_SLIDER:
      def.u.sd.valid_min = def.u.sd.slider_min = static_cast<PF_ParamValue>(spec.least);
      def.u.sd.valid_max = def.u.sd.slider_max = static_cast<PF_ParamValue>(spec.most);
      def.u.sd.dephault = def.u.sd.value = static_cast<PF_ParamValue>(spec.dephault);
      break;
    case PF_Param_FLOAT_SLIDER:
      def.u.fs_d.valid_min = def.u.fs_d.slider_min = static_cast<PF_FpShort>(spec.least);
      def.u.fs_d.valid_max = def.u.fs_d.slider_max = static_cast<PF_FpShort>(spec.most);
      def.u.fs_d.dephault = static_cast<PF_FpShort>(spec.dephault);
      def.u.fs_d.value = spec.dephault;
      def.u.fs_d.precision = 2;
      break;
  }
}

}  // namespace

Settings Limit(A_long screen, A_long frames, A_long margin, double threshold, A_long smoothing,
               A_long view) {
  Settings s;
  // A popup value out of range falls back instead of moving to the nearest choice: 7 gives green,
  // not blue.
  s.screen = screen >= SCREEN_RED && screen <= SCREEN_BLUE ? screen : SCREEN_GREEN;
  // The upper limit also bounds the render's frame arrays, which have kMaxFrames entries.
  s.frames = std::clamp<A_long>(frames, 1, kMaxFrames);
  s.view = view == VIEW_COVERAGE ? VIEW_COVERAGE : VIEW_PLATE;
  s.plate.grow = std::clamp<A_long>(margin, 0, kMaxMargin);
  s.plate.threshold =
      std::isnan(threshold) ? kDefaults.threshold : std::clamp(threshold, kMinThreshold, 1.0);
  s.plate.smooth = std::clamp<A_long>(smoothing, 0, kMaxSmoothing);
  s.plate.report = false;  // the host shows the plate, not its figures
  return s;
}

const char *AboutText() {
  return "Makes the clean plate of a shot: the bare screen of the current frame, or of frames "
         "spread over a locked-off shot, with the subject's place filled from the screen around "
         "it.";
}

PF_Err OnParamsSetup(PF_InData *in_data, PF_OutData *out_data) {
  for (const ParamSpec &spec : kParams) {
    // Zeroed anew for each entry, so no union field carries over from the parameter before.
    PF_ParamDef def = {};
    def.param_type = spec.type;
    in_data->utils->ansi.strcpy(def.name, spec.name);
    SetTypeFields(spec, def);
    def.uu.id = spec.index;
    // Position -1 appends, so the table's order becomes the host's parameter order.
    const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
    if (err != PF_Err_NONE) return err;
  }
  // Counts the input layer too: six entries and the layer make 7.
  out_data->num_params = PARAM_COUNT;
  return PF_Err_NONE;
}

}  // namespace plate_fx
