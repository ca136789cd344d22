// A module that sets up like any effect and fails every render with "out of
// memory": the tool's road for an effect that fails.
#include "ae_effect.h"

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData *,
                                                                        PF_OutData *,
                                                                        PF_ParamDef *[],
                                                                        PF_LayerDef *, void *) {
  return cmd == PF_Cmd_SMART_RENDER ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
}
