#include "params.h"

#include <cstddef>

#include "version.h"

namespace morvalen {

namespace {

// ---- the string table ------------------------------------------------------

// GBK (code page 936) bytes, handed to the host unchanged. The parameter
// names carry trailing blanks that the host shows.
constexpr StringRecord kStrings[] = {
    {STR_NONE, ""},
    {STR_NAME, MORVALEN_NAME},
    {STR_DESCRIPTION,
     "Lifts each pixel where the screen shows through towards the sample colour by the clean "
     "plate's shortfall there.\r"
     "Support: Zorvik Tools plug-in support desk.\r"
     "Copyright (c) Zorvik Tools. All rights reserved."},
    {STR_CLEAN_PLATE_NAME, "\xc7\xe5\xb3\xfd\xb1\xb3\xbe\xb0   "},    // 清除背景
    {STR_SAMPLE_COLOR_NAME, "\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab    "},  // 采样颜色
    {STR_LOCK_SAMPLE_NAME,
     "\xcb\xf8\xb6\xa8\xb2\xc9\xd1\xf9\xd1\xd5\xc9\xab     "},        // 锁定采样颜色
    {STR_SCREEN_COLOR_NAME, "\xc6\xc1\xc4\xbb\xd1\xd5\xc9\xab    "},  // 屏幕颜色
    {STR_SCREEN_COLOR_CHOICES, "Red|Green|Blue|"},
};

constexpr std::size_t TextBytes(A_long id) {
  std::size_t n = 0;
  while (kStrings[id].text[n] != '\0') ++n;
  return n;
}

constexpr bool IdsArePositions() {
  for (std::size_t i = 0; i < sizeof(kStrings) / sizeof(kStrings[0]); ++i) {
    if (kStrings[i].id != static_cast<A_long>(i)) return false;
  }
  return true;
}

constexpr int CountChoices(const A_char *names) {
  int n = 0;
  for (; *names != '\0'; ++names) n += *names == '|';
  return n;
}

// "Morvalen, v1.0.0" and a carriage return precede the description in the
// About text, and the host's sprintf does not bound what it writes.
constexpr std::size_t kDescriptionMaxBytes =
    PF_MAX_EFFECT_MSG_LEN - (sizeof(MORVALEN_NAME ", v1.0.0\r") - 1);

static_assert(sizeof(kStrings) / sizeof(kStrings[0]) == STR_COUNT, "one record per STR_ id");
static_assert(IdsArePositions(), "LookupString indexes by position");
static_assert(kDescriptionMaxBytes == 238, "About text head is 17 bytes");
static_assert(TextBytes(STR_DESCRIPTION) <= kDescriptionMaxBytes, "About text overflows");
static_assert(TextBytes(STR_NAME) == 8, "");
static_assert(TextBytes(STR_CLEAN_PLATE_NAME) == 11, "");
static_assert(TextBytes(STR_SAMPLE_COLOR_NAME) == 12, "");
static_assert(TextBytes(STR_LOCK_SAMPLE_NAME) == 17, "");
static_assert(TextBytes(STR_SCREEN_COLOR_NAME) == 12, "");
static_assert(TextBytes(STR_SCREEN_COLOR_CHOICES) == 15, "");
static_assert(TextBytes(STR_LOCK_SAMPLE_NAME) <= PF_MAX_EFFECT_PARAM_NAME_LEN,
              "longest name fits the name field");

// ---- the parameters --------------------------------------------------------

static_assert(CountChoices(kStrings[STR_SCREEN_COLOR_CHOICES].text) == SCREEN_CHOICES,
              "popup choices and their names must agree");

// One parameter as the host is told about it; index equals id.
struct ParamSpec {
  PF_ParamIndex index;
  PF_ParamType type;
  A_long name;      // STR_ id of the display name
  A_long dephault;  // popup: choice; layer: PF_LayerDefault_…; checkbox: 0 or 1
  PF_Pixel8 color;  // colour: alpha, red, green, blue
};

constexpr ParamSpec kParams[] = {
    {PARAM_SCREEN_COLOR, PF_Param_POPUP, STR_SCREEN_COLOR_NAME, SCREEN_GREEN, {}},
    {PARAM_CLEAN_PLATE, PF_Param_LAYER, STR_CLEAN_PLATE_NAME, PF_LayerDefault_NONE, {}},
    {PARAM_SAMPLE_COLOR, PF_Param_COLOR, STR_SAMPLE_COLOR_NAME, 0, {255, 0, 0, 0}},
    {PARAM_LOCK_SAMPLE, PF_Param_CHECKBOX, STR_LOCK_SAMPLE_NAME, 0, {}},
};

constexpr bool ParamsInIndexOrder() {
  for (std::size_t i = 0; i < sizeof(kParams) / sizeof(kParams[0]); ++i) {
    if (kParams[i].index != static_cast<PF_ParamIndex>(i + 1)) return false;
  }
  return true;
}

static_assert(sizeof(kParams) / sizeof(kParams[0]) == PARAM_COUNT - 1,
              "the input layer is the host's");
static_assert(ParamsInIndexOrder(), "parameters are added in index order 1 to 4");
static_assert(kParams[0].dephault >= SCREEN_RED && kParams[0].dephault <= SCREEN_BLUE, "");

void SetTypeFields(const ParamSpec &spec, PF_ParamDef &def) {
  switch (spec.type) {
    case PF_Param_POPUP:
      def.u.pd.num_choices = SCREEN_CHOICES;
      def.u.pd.dephault = static_cast<A_short>(spec.dephault);
      def.u.pd.value = def.u.pd.dephault;
      def.u.pd.u.namesptr = LookupString(STR_SCREEN_COLOR_CHOICES);
      break;
    case PF_Param_LAYER:
      def.u.ld.dephault = spec.dephault;
      break;
    case PF_Param_COLOR:
      def.u.cd.value.alpha = spec.color.alpha;
      def.u.cd.value.red = spec.color.red;
      def.u.cd.value.green = spec.color.green;
      def.u.cd.value.blue = spec.color.blue;
      def.u.cd.dephault = def.u.cd.value;
      break;
    case PF_Param_CHECKBOX:
      def.u.bd.value = spec.dephault;
      def.u.bd.dephault = static_cast<PF_Boolean>(spec.dephault);
      def.u.bd.u.nameptr = "";  // no text beside the box
      break;
  }
}

}  // namespace

const A_char *LookupString(A_long id) { return kStrings[id].text; }

PF_Err OnParamsSetup(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef * /*params*/[],
                     PF_LayerDef * /*output*/) {
  for (const ParamSpec &spec : kParams) {
    PF_ParamDef def = {};
    def.flags = PF_ParamFlag_SUPERVISE;
    def.param_type = spec.type;
    in_data->utils->ansi.strcpy(def.name, LookupString(spec.name));
    SetTypeFields(spec, def);
    def.uu.id = spec.index;
    // The ones added so far stay added; the host keeps its num_params.
    const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
    if (err != PF_Err_NONE) return err;
  }
  out_data->num_params = PARAM_COUNT;
  return PF_Err_NONE;
}

// Any change may alter the render, and the controls show the found sample colour.
PF_Err OnUserChangedParam(PF_InData * /*in_data*/, PF_OutData *out_data, PF_ParamDef * /*params*/[],
                          PF_LayerDef * /*output*/) {
  out_data->out_flags |= PF_OutFlag_REFRESH_UI | PF_OutFlag_FORCE_RERENDER;
  return PF_Err_NONE;
}

PF_Err OnUpdateParamsUI(PF_InData * /*in_data*/, PF_OutData *out_data, PF_ParamDef * /*params*/[],
                        PF_LayerDef * /*output*/) {
  out_data->out_flags |= PF_OutFlag_REFRESH_UI | PF_OutFlag_FORCE_RERENDER;
  return PF_Err_NONE;
}

}  // namespace morvalen
