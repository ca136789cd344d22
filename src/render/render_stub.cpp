// Placeholder until the render driver lands.
#include "render.h"

PF_Err OnSmartPreRender(PF_InData *, PF_OutData *, PF_PreRenderExtra *) { return PF_Err_NONE; }
PF_Err OnSmartRender(PF_InData *, PF_OutData *, PF_SmartRenderExtra *) { return PF_Err_NONE; }
