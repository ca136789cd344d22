// Per-instance sequence data: one 1-byte host handle that carries nothing.
#pragma once

#include "ae_effect.h"

namespace morvalen {

PF_Err OnSequenceSetup(PF_InData *in_data, PF_OutData *out_data);
PF_Err OnSequenceResetup(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                         PF_LayerDef *output);
PF_Err OnSequenceSetdown(PF_InData *in_data, PF_OutData *out_data);

}  // namespace morvalen
