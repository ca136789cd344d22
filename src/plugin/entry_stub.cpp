// Placeholder until the dispatcher lands.
#include "ae_effect.h"

// Answers PF_Err_NONE to every command without reading its arguments, and writes nothing to
// out_data, params or output, whatever the host asks.
extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(PF_Cmd, PF_InData *,
                                                                        PF_OutData *,
                                                                        PF_ParamDef *[],
                                                                        PF_LayerDef *, void *) {
  return PF_Err_NONE;
}
