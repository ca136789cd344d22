// The module's one export: the host calls it for every command.
#pragma once

#include "ae_effect.h"

// The build hides every other symbol; on Windows the module definition
// file exports this one.
#if defined(_WIN32)
#define MORVALEN_EXPORT
#else
#define MORVALEN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

MORVALEN_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data,
                                      PF_ParamDef *params[], PF_LayerDef *output, void *extra);

#ifdef __cplusplus
}
#endif
