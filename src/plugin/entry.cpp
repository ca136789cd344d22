#include "entry.h"

#include "global.h"
#include "params.h"
#include "render.h"
#include "sequence.h"

namespace {

PF_Err Dispatch(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                PF_LayerDef *output, void *extra) {
  // Unsigned, so that a negative code is just another unknown command.
  switch (static_cast<A_u_long>(cmd)) {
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

extern "C" PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data,
                                 PF_ParamDef *params[], PF_LayerDef *output, void *extra) {
  PF_Err result = PF_Err_NONE;
  try {
    result = Dispatch(cmd, in_data, out_data, params, output, extra);
  } catch (PF_Err raised) {
    // A handler, or the suite access inside it, gave up; what it already
    // wrote to out_data stays.
    result = raised;
  }
  return result;
}
