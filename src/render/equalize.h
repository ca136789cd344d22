// What the render driver hands a kernel for one frame, and the kernels.
#pragma once

#include "ae_effect.h"

namespace morvalen {

struct EqualizeInfo {
  A_long screenColor;          // SCREEN_RED, SCREEN_GREEN or SCREEN_BLUE (params.h)
  A_long lockSample;           // 0 unlocked, 1 locked
  PF_EffectWorld *cleanPlate;  // not owned
};

PF_Err Equalize8(PF_InData *in_data, PF_EffectWorld *source, PF_EffectWorld *output,
                 const EqualizeInfo *info);
PF_Err Equalize16(PF_InData *in_data, PF_EffectWorld *source, PF_EffectWorld *output,
                  const EqualizeInfo *info);
PF_Err EqualizeFloat(PF_InData *in_data, PF_EffectWorld *source, PF_EffectWorld *output,
                     const EqualizeInfo *info);

}  // namespace morvalen
