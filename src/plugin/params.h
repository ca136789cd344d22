// The effect's parameters and its string table.
#pragma once

#include "ae_effect.h"

namespace morvalen {

enum {
  PARAM_INPUT = 0,
  PARAM_SCREEN_COLOR = 1,
  PARAM_CLEAN_PLATE = 2,
  PARAM_SAMPLE_COLOR = 3,
  PARAM_LOCK_SAMPLE = 4,
  PARAM_COUNT = 5
};

// The screen-colour popup's values, in the order of its choices; the render
// reads any other value as green.
enum { SCREEN_RED = 1, SCREEN_GREEN = 2, SCREEN_BLUE = 3, SCREEN_CHOICES = 3 };

enum {
  STR_NONE = 0,
  STR_NAME = 1,
  STR_DESCRIPTION = 2,
  STR_CLEAN_PLATE_NAME = 3,
  STR_SAMPLE_COLOR_NAME = 4,
  STR_LOCK_SAMPLE_NAME = 5,
  STR_SCREEN_COLOR_NAME = 6,
  STR_SCREEN_COLOR_CHOICES = 7,
  STR_COUNT = 8
};

struct StringRecord {
  A_long id;
  A_char text[256];
};

// The text of entry id; valid ids are 0 to STR_COUNT - 1, unchecked.
const A_char *LookupString(A_long id);

PF_Err OnParamsSetup(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                     PF_LayerDef *output);
PF_Err OnUserChangedParam(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                          PF_LayerDef *output);
PF_Err OnUpdateParamsUI(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                        PF_LayerDef *output);

}  // namespace morvalen
