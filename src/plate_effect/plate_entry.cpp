// Morvalen Plate's one export and the commands that concern the effect as a
// whole. It keeps no state: no global or sequence data, nothing written
// during a render but the output.
#include <cstdio>
#include <new>

#include "ae_effect.h"
#include "plate_params.h"
#include "plate_render.h"
#include "plate_version.h"

#if defined(_WIN32)
#define PLATE_EXPORT
#else
#define PLATE_EXPORT __attribute__((visibility("default")))
#endif

namespace plate_fx {
namespace {

// The PiPL resource reads the same constants; these keep them honest.
static_assert(PLATE_STAGE_VERSION == PF_Stage_RELEASE, "the effect is a release");
static_assert(PLATE_PACKED_VERSION == PF_VERSION(PLATE_MAJOR_VERSION, PLATE_MINOR_VERSION,
                                                 PLATE_BUG_VERSION, PLATE_STAGE_VERSION,
                                                 PLATE_BUILD_VERSION),
              "packed version disagrees with its parts");
// Deep and float colour: it renders 8, 16 and 32 bits. Wide time input: it
// checks its input out at other times than the current one.
static_assert(PLATE_OUT_FLAGS == (PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_WIDE_TIME_INPUT),
              "out_flags disagree with the flags they name");
// Threaded rendering: no mutable state, no parameter written during render.
static_assert(PLATE_OUT_FLAGS2 ==
                  (PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
                   PF_OutFlag2_SUPPORTS_THREADED_RENDERING),
              "out_flags2 disagree with the flags they name");

bool HasRenderCallbacks(const PF_InData &in, const PF_SmartRenderCallbacks *cb) {
  return cb != nullptr && cb->checkout_layer_pixels != nullptr &&
         cb->checkin_layer_pixels != nullptr && cb->checkout_output != nullptr &&
         in.inter.checkout_param != nullptr && in.inter.checkin_param != nullptr &&
         in.inter.abort != nullptr && in.utils != nullptr && in.utils->copy != nullptr;
}

// The records and callbacks each routed command reads: a host that leaves
// one out gets an error before any host call, instead of a crash halfway.
bool HasWhatCommandReads(A_u_long cmd, const PF_InData *in, const PF_OutData *out,
                         const void *extra) {
  switch (cmd) {
    case PF_Cmd_GLOBAL_SETUP:
      return out != nullptr;
    case PF_Cmd_ABOUT:
      return in != nullptr && out != nullptr;
    case PF_Cmd_PARAMS_SETUP:
      return in != nullptr && out != nullptr && in->inter.add_param != nullptr &&
             in->utils != nullptr && in->utils->ansi.strcpy != nullptr;
    case PF_Cmd_SMART_PRE_RENDER: {
      const auto *e = static_cast<const PF_PreRenderExtra *>(extra);
      return in != nullptr && e != nullptr && e->input != nullptr && e->output != nullptr &&
             e->cb != nullptr && e->cb->checkout_layer != nullptr &&
             in->inter.checkout_param != nullptr && in->inter.checkin_param != nullptr;
    }
    case PF_Cmd_SMART_RENDER: {
      const auto *e = static_cast<const PF_SmartRenderExtra *>(extra);
      return in != nullptr && out != nullptr && e != nullptr && HasRenderCallbacks(*in, e->cb);
    }
    default:
      return true;
  }
}

PF_Err OnGlobalSetup(PF_OutData *out_data) {
  out_data->my_version = PLATE_PACKED_VERSION;
  out_data->out_flags = PLATE_OUT_FLAGS;
  out_data->out_flags2 = PLATE_OUT_FLAGS2;
  return PF_Err_NONE;
}

PF_Err OnAbout(PF_InData *in_data, PF_OutData *out_data) {
  if (in_data->appl_id == PF_APPL_ID_PREMIERE) return PF_Err_NONE;
  std::snprintf(out_data->return_msg, sizeof out_data->return_msg, "%s, v%d.%d.%d\r%s", PLATE_NAME,
                PLATE_MAJOR_VERSION, PLATE_MINOR_VERSION, PLATE_BUG_VERSION, AboutText());
  return PF_Err_NONE;
}

PF_Err Dispatch(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, void *extra) {
  // Unsigned, so that a negative code is just another unknown command.
  const A_u_long code = static_cast<A_u_long>(cmd);
  if (!HasWhatCommandReads(code, in_data, out_data, extra)) return PF_Err_BAD_CALLBACK_PARAM;
  switch (code) {
    case PF_Cmd_ABOUT:
      return OnAbout(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP:
      return OnGlobalSetup(out_data);
    case PF_Cmd_PARAMS_SETUP:
      return OnParamsSetup(in_data, out_data);
    case PF_Cmd_SMART_PRE_RENDER:
      return OnSmartPreRender(in_data, out_data, static_cast<PF_PreRenderExtra *>(extra));
    case PF_Cmd_SMART_RENDER:
      return OnSmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra *>(extra));
    default:
      // Set-downs and sequence commands: nothing is kept, nothing to do.
      return PF_Err_NONE;
  }
}

}  // namespace
}  // namespace plate_fx

extern "C" PLATE_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data,
                                              PF_ParamDef *params[], PF_LayerDef *output,
                                              void *extra) {
  (void)params;
  (void)output;
  PF_Err result = PF_Err_NONE;
  try {
    result = plate_fx::Dispatch(cmd, in_data, out_data, extra);
  } catch (PF_Err raised) {
    result = raised;
  } catch (const std::bad_alloc &) {
    result = PF_Err_OUT_OF_MEMORY;
  }
  return result;
}
