#include "entry.h"

#include "global.h"
#include "params.h"
#include "render.h"
#include "sequence.h"

namespace morvalen {
namespace {

// What the smart render may call on any of its roads.
bool HasRenderCallbacks(const PF_InData &in, const PF_SmartRenderCallbacks *cb) {
  return cb != nullptr && cb->checkout_layer_pixels != nullptr &&
         cb->checkin_layer_pixels != nullptr && cb->checkout_output != nullptr &&
         in.inter.checkout_param != nullptr && in.inter.checkin_param != nullptr &&
         in.inter.abort != nullptr && in.inter.progress != nullptr && in.utils != nullptr &&
         in.utils->copy != nullptr && in.utils->ansi.sprintf != nullptr;
}

// The records and callbacks each routed command reads. A host that leaves one
// out gets an error before any host call, instead of a crash halfway.
bool HasWhatCommandReads(A_u_long cmd, const PF_InData *in, const PF_OutData *out,
                         const void *extra) {
  switch (cmd) {
    case PF_Cmd_GLOBAL_SETUP:
    case PF_Cmd_USER_CHANGED_PARAM:
    case PF_Cmd_UPDATE_PARAMS_UI:
      return out != nullptr;
    case PF_Cmd_GLOBAL_SETDOWN:
    case PF_Cmd_SEQUENCE_SETDOWN:
      return in != nullptr;
    case PF_Cmd_ABOUT:
    case PF_Cmd_SEQUENCE_SETUP:
    case PF_Cmd_SEQUENCE_RESETUP:
      return in != nullptr && out != nullptr;
    case PF_Cmd_PARAMS_SETUP:
      return in != nullptr && out != nullptr && in->inter.add_param != nullptr &&
             in->utils != nullptr && in->utils->ansi.strcpy != nullptr;
    case PF_Cmd_SMART_PRE_RENDER: {
      const auto *e = static_cast<const PF_PreRenderExtra *>(extra);
      return in != nullptr && e != nullptr && e->input != nullptr && e->output != nullptr &&
             e->cb != nullptr && e->cb->checkout_layer != nullptr;
    }
    case PF_Cmd_SMART_RENDER: {
      const auto *e = static_cast<const PF_SmartRenderExtra *>(extra);
      return in != nullptr && out != nullptr && e != nullptr && HasRenderCallbacks(*in, e->cb);
    }
    default:
      return true;
  }
}

PF_Err Dispatch(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                PF_LayerDef *output, void *extra) {
  // Unsigned, so that a negative code is just another unknown command.
  const A_u_long code = static_cast<A_u_long>(cmd);
  if (!HasWhatCommandReads(code, in_data, out_data, extra)) return PF_Err_BAD_CALLBACK_PARAM;
  switch (code) {
    case PF_Cmd_ABOUT:
      return OnAbout(in_data, out_data, params, output);
    case PF_Cmd_GLOBAL_SETUP:
      return OnGlobalSetup(in_data, out_data, params, output);
    case PF_Cmd_GLOBAL_SETDOWN:
      return OnGlobalSetdown(in_data);
    case PF_Cmd_PARAMS_SETUP:
      return OnParamsSetup(in_data, out_data, params, output);
    case PF_Cmd_SEQUENCE_SETUP:
      return OnSequenceSetup(in_data, out_data);
    case PF_Cmd_SEQUENCE_RESETUP:
      return OnSequenceResetup(in_data, out_data, params, output);
    case PF_Cmd_SEQUENCE_SETDOWN:
      return OnSequenceSetdown(in_data, out_data);
    case PF_Cmd_USER_CHANGED_PARAM:
      return OnUserChangedParam(in_data, out_data, params, output);
    case PF_Cmd_UPDATE_PARAMS_UI:
      return OnUpdateParamsUI(in_data, out_data, params, output);
    case PF_Cmd_SMART_PRE_RENDER:
      return OnSmartPreRender(in_data, out_data, static_cast<PF_PreRenderExtra *>(extra));
    case PF_Cmd_SMART_RENDER:
      return OnSmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra *>(extra));
    default:
      // Everything else, PF_Cmd_RENDER included: there is no non-smart path.
      return PF_Err_NONE;
  }
}

}  // namespace
}  // namespace morvalen

extern "C" PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data,
                                 PF_ParamDef *params[], PF_LayerDef *output, void *extra) {
  PF_Err result = PF_Err_NONE;
  try {
    result = morvalen::Dispatch(cmd, in_data, out_data, params, output, extra);
  } catch (PF_Err raised) {
    // A handler, or the suite access inside it, gave up; what it already
    // wrote to out_data stays.
    result = raised;
  }
  return result;
}
