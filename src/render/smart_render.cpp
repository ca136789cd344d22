// PF_Cmd_SMART_RENDER: fetches the frame's layers and controls and ends in
// one of three outcomes: the source passed through, the source passed
// through with the clean plate refused for its size, or the frame equalized.
#include "equalize.h"
#include "error_chain.h"
#include "param_checkout.h"
#include "param_stream.h"
#include "params.h"
#include "render.h"
#include "render_internal.h"
#include "suite_access.h"

namespace morvalen {

namespace {

constexpr char kSizeMismatchText[] = "Clean Plate Must Be The Same Size As The Source Plate!";
constexpr char kLoadSuiteText[] = "Couldn't load suite.";
constexpr char kReleaseSuiteText[] = "Couldn't release suite";

// The end of every road: both layers checked in, then the pixel-format suite
// released if it was acquired. Also run when a missing suite raises an error
// through the driver, so that nothing stays checked out.
class RenderEnd {
 public:
  RenderEnd(PF_InData *in_data, PF_OutData *out_data, PF_SmartRenderExtra *extra)
      : in_data_(in_data), out_data_(out_data), extra_(extra) {}
  ~RenderEnd() {
    PF_Err ignored = PF_Err_NONE;
    Run(ignored);
  }
  RenderEnd(const RenderEnd &) = delete;
  RenderEnd &operator=(const RenderEnd &) = delete;

  void HoldWorldSuite() { world_suite_held_ = true; }

  void Run(PF_Err &err) {
    if (done_) return;
    done_ = true;
    PF_SmartRenderCallbacks *cb = extra_->cb;
    Always(err, [&] { return cb->checkin_layer_pixels(in_data_->effect_ref, CHECKOUT_ID_INPUT); });
    Always(err,
           [&] { return cb->checkin_layer_pixels(in_data_->effect_ref, CHECKOUT_ID_CLEAN_PLATE); });
    if (world_suite_held_) {
      Always(err, [&] {
        return ReleaseSuiteReporting(in_data_, out_data_, kPFWorldSuite, kPFWorldSuiteVersion2,
                                     kReleaseSuiteText);
      });
    }
  }

 private:
  PF_InData *in_data_;
  PF_OutData *out_data_;
  PF_SmartRenderExtra *extra_;
  bool world_suite_held_ = false;
  bool done_ = false;
};

// The layer the clean-plate parameter names, from the parameter's stream
// (0 when the host gives no value).
AEGP_LayerIDVal ChosenCleanPlate(PF_Err &err, PF_InData *in_data, const AegpSuites &suites) {
  ParamStream plate(suites);
  plate.Open(err, in_data->effect_ref, PARAM_CLEAN_PLATE, ParamStream::Read::kValueOnly,
             AEGP_LTimeMode_CompTime, false);
  const AEGP_LayerIDVal layer = plate.has_value() ? plate.value().val.layer_id : 0;
  plate.DisposeValue();
  plate.DisposeStream();
  plate.DisposeEffect();
  return layer;
}

// Sets the clean-plate parameter back to no layer; the change stays in the project.
void ResetCleanPlate(PF_Err &err, PF_InData *in_data, const AegpSuites &suites) {
  ParamStream plate(suites);
  plate.Open(err, in_data->effect_ref, PARAM_CLEAN_PLATE, ParamStream::Read::kTypeAndValue,
             AEGP_LTimeMode_LayerTime, true);
  if (plate.has_value()) {
    if (plate.type() == AEGP_StreamType_LAYER_ID) plate.value().val.layer_id = 0;
    plate.SetValue();
    if (plate.type() != AEGP_StreamType_NO_DATA) plate.DisposeValue();
  }
  plate.DisposeStream();
  plate.DisposeEffect();
}

PF_Err Equalize(PF_PixelFormat format, PF_InData *in_data, PF_EffectWorld *source,
                PF_EffectWorld *output, const EqualizeInfo *info) {
  switch (format) {
    case PF_PixelFormat_ARGB32:
      return Equalize8(in_data, source, output, info);
    case PF_PixelFormat_ARGB64:
      return Equalize16(in_data, source, output, info);
    case PF_PixelFormat_ARGB128:
      return EqualizeFloat(in_data, source, output, info);
    default:
      return PF_Err_BAD_CALLBACK_PARAM;
  }
}

}  // namespace

PF_Err OnSmartRender(PF_InData *in_data, PF_OutData *out_data, PF_SmartRenderExtra *extra) {
  SuiteAccess suites(in_data->pica_basicP);
  PF_Err err = PF_Err_NONE;
  PF_EffectWorld *plate = nullptr;
  PF_EffectWorld *source = nullptr;
  PF_EffectWorld *output = nullptr;
  RenderEnd end(in_data, out_data, extra);

  PF_SmartRenderCallbacks *cb = extra->cb;
  Chain(err, [&] {
    return cb->checkout_layer_pixels(in_data->effect_ref, CHECKOUT_ID_CLEAN_PLATE, &plate);
  });
  Chain(err,
        [&] { return cb->checkout_layer_pixels(in_data->effect_ref, CHECKOUT_ID_INPUT, &source); });
  Chain(err, [&] { return cb->checkout_output(in_data->effect_ref, &output); });

  if (source != nullptr && output != nullptr) {
    EqualizeInfo info = {};
    ReadParam(err, in_data, PARAM_SCREEN_COLOR,
              [&](const PF_ParamDef &def) { info.screenColor = def.u.pd.value; });
    info.cleanPlate = plate;
    ReadParam(err, in_data, PARAM_LOCK_SAMPLE,
              [&](const PF_ParamDef &def) { info.lockSample = def.u.bd.value; });

    PF_PixelFormat format = PF_PixelFormat_INVALID;
    const PF_WorldSuite2 *world_suite = nullptr;
    Chain(err, [&] {
      const void *suite = nullptr;
      const PF_Err result = AcquireSuiteReporting(in_data, out_data, kPFWorldSuite,
                                                  kPFWorldSuiteVersion2, kLoadSuiteText, &suite);
      if (result == PF_Err_NONE) {
        world_suite = static_cast<const PF_WorldSuite2 *>(suite);
        end.HoldWorldSuite();
      }
      return result;
    });
    Chain(err, [&] { return world_suite->PF_GetPixelFormat(source, &format); });

    AEGP_LayerIDVal plate_layer = 0;
    AegpSuites aegp = {};
    if (err == PF_Err_NONE) {
      aegp = AcquireAegpSuites(suites);
      plate_layer = ChosenCleanPlate(err, in_data, aegp);
    }

    if (err != PF_Err_NONE) {
      // Nothing more runs after a failed host call.
    } else if (plate_layer <= 0 || plate == nullptr) {
      // A named layer whose pixels the host did not deliver passes through as well.
      err = PF_COPY(in_data, source, output, nullptr, nullptr);
    } else if (plate->width == source->width && plate->height == source->height) {
      err = Equalize(format, in_data, source, output, &info);
    } else {
      Chain(err, [&] { return PF_COPY(in_data, source, output, nullptr, nullptr); });
      ResetCleanPlate(err, in_data, aegp);
      PF_SPRINTF(out_data->return_msg, kSizeMismatchText);
    }
  }

  end.Run(err);
  return err;
}

}  // namespace morvalen
