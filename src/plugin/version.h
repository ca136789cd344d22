// The effect's identity, written both into the PiPL resource and by global
// set-up; the two must agree, so both read these constants.
#pragma once

#define MORVALEN_NAME "Morvalen"
#define MORVALEN_CATEGORY "Zorvik Tools"
#define MORVALEN_MATCH_NAME "ADBE ZorvikToolsMorvalen"

#define MORVALEN_MAJOR_VERSION 1
#define MORVALEN_MINOR_VERSION 0
#define MORVALEN_BUG_VERSION 0
#define MORVALEN_STAGE_VERSION 3 /* PF_Stage_RELEASE */
#define MORVALEN_BUILD_VERSION 0

/* PF_VERSION(1, 0, 0, PF_Stage_RELEASE, 0) */
#define MORVALEN_PACKED_VERSION 0x00080600
/* PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI */
#define MORVALEN_OUT_FLAGS 0x06000000
/* PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE */
#define MORVALEN_OUT_FLAGS2 0x00001400
