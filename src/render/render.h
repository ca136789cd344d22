// The smart-render commands.
#pragma once

#include "ae_effect.h"

namespace morvalen {

// Pre-render requests the layers and sets the output area; render then fetches their pixels and
// fills the output.
PF_Err OnSmartPreRender(PF_InData *in_data, PF_OutData *out_data, PF_PreRenderExtra *extra);
PF_Err OnSmartRender(PF_InData *in_data, PF_OutData *out_data, PF_SmartRenderExtra *extra);

}  // namespace morvalen
