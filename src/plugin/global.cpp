#include "global.h"

#include "params.h"
#include "suite_access.h"
#include "version.h"

namespace morvalen {

// The PiPL resource reads the same constants; these keep them honest.
static_assert(MORVALEN_STAGE_VERSION == PF_Stage_RELEASE, "the effect is a release");
static_assert(MORVALEN_PACKED_VERSION == PF_VERSION(MORVALEN_MAJOR_VERSION, MORVALEN_MINOR_VERSION,
                                                    MORVALEN_BUG_VERSION, MORVALEN_STAGE_VERSION,
                                                    MORVALEN_BUILD_VERSION),
              "packed version disagrees with its parts");
static_assert(MORVALEN_OUT_FLAGS ==
                  (PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI),
              "out_flags disagree with the flags they name");
static_assert(MORVALEN_OUT_FLAGS2 ==
                  (PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE),
              "out_flags2 disagree with the flags they name");

PF_Err OnGlobalSetup(PF_InData * /*in_data*/, PF_OutData *out_data, PF_ParamDef * /*params*/[],
                     PF_LayerDef * /*output*/) {
  out_data->my_version = MORVALEN_PACKED_VERSION;
  out_data->out_flags = MORVALEN_OUT_FLAGS;
  out_data->out_flags2 = MORVALEN_OUT_FLAGS2;
  return PF_Err_NONE;
}

PF_Err OnGlobalSetdown(PF_InData *in_data) {
  SuiteAccess suites(in_data->pica_basicP);
  // Set-up never allocates global data; dispose of whatever a host hands back all the same.
  if (in_data->global_data != nullptr) {
    suites.HandleSuite()->host_dispose_handle(in_data->global_data);
  }
  return PF_Err_NONE;
}

PF_Err OnAbout(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef * /*params*/[],
               PF_LayerDef * /*output*/) {
  // Premiere shows no About text of ours.
  if (in_data->appl_id == PF_APPL_ID_PREMIERE) return PF_Err_NONE;

  SuiteAccess suites(in_data->pica_basicP);
  const A_char *description = LookupString(STR_DESCRIPTION);
  // The host's sprintf is unbounded; the description's length is checked
  // where the string table is defined.
  suites.ANSISuite()->sprintf(out_data->return_msg, "%s, v%d.%d.%d\r%s", MORVALEN_NAME,
                              MORVALEN_MAJOR_VERSION, MORVALEN_MINOR_VERSION, MORVALEN_BUG_VERSION,
                              description);
  return PF_Err_NONE;
}

}  // namespace morvalen
