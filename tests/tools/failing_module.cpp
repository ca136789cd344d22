// A module that sets up like any effect and fails every render: with "out
// of memory" when FAILING_MODULE_ERROR is "memory", else with "internal
// structure damaged". The tool's roads for an effect that fails.
#include <cstdlib>
#include <cstring>

#include "ae_effect.h"

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData *,
                                                                        PF_OutData *,
                                                                        PF_ParamDef *[],
                                                                        PF_LayerDef *, void *) {
  if (cmd != PF_Cmd_SMART_RENDER) return PF_Err_NONE;
  const char *error = std::getenv("FAILING_MODULE_ERROR");
  return error != nullptr && std::strcmp(error, "memory") == 0 ? PF_Err_OUT_OF_MEMORY
                                                               : PF_Err_INTERNAL_STRUCT_DAMAGED;
}
