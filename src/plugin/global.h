// The commands that concern the effect as a whole.
#pragma once

#include "ae_effect.h"

namespace morvalen {

PF_Err OnGlobalSetup(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                     PF_LayerDef *output);
PF_Err OnGlobalSetdown(PF_InData *in_data);
PF_Err OnAbout(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
               PF_LayerDef *output);

}  // namespace morvalen
