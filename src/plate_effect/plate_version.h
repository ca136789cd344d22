// Morvalen Plate's identity, written both into its PiPL resource and by its
// global set-up; the two must agree, so both read these constants.
#pragma once

#define PLATE_NAME "Morvalen Plate"
#define PLATE_CATEGORY "Zorvik Tools"
#define PLATE_MATCH_NAME "ADBE ZorvikToolsMorvalenPlate"

#define PLATE_MAJOR_VERSION 1
#define PLATE_MINOR_VERSION 0
#define PLATE_BUG_VERSION 0
#define PLATE_STAGE_VERSION 3 /* PF_Stage_RELEASE */
#define PLATE_BUILD_VERSION 0

/* PF_VERSION(1, 0, 0, PF_Stage_RELEASE, 0) */
#define PLATE_PACKED_VERSION 0x00080600
/* PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_WIDE_TIME_INPUT */
#define PLATE_OUT_FLAGS 0x02000002
/* PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
   PF_OutFlag2_SUPPORTS_THREADED_RENDERING */
#define PLATE_OUT_FLAGS2 0x08001400
