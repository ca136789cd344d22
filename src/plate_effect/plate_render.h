// Morvalen Plate's smart-render commands.
#pragma once

#include <vector>

#include "ae_effect.h"

namespace plate_fx {

// The layer times the plate is made from, in in_data's time scale: none for
// the current frame alone (Frames 1, or a layer without duration), else
// `frames` of the layer's frames spread evenly, first and last included, at
// most as many as the layer has.
std::vector<A_long> PlateTimes(const PF_InData &in, int frames);

PF_Err OnSmartPreRender(PF_InData *in_data, PF_OutData *out_data, PF_PreRenderExtra *extra);
PF_Err OnSmartRender(PF_InData *in_data, PF_OutData *out_data, PF_SmartRenderExtra *extra);

}  // namespace plate_fx
