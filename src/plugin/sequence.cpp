#include "sequence.h"

#include "suite_access.h"

namespace morvalen {

PF_Err OnSequenceSetdown(PF_InData *in_data, PF_OutData * /*out_data*/) {
  if (in_data->sequence_data == nullptr) return PF_Err_NONE;
  SuiteAccess suites(in_data->pica_basicP);
  suites.HandleSuite()->host_dispose_handle(in_data->sequence_data);
  return PF_Err_NONE;
}

PF_Err OnSequenceSetup(PF_InData *in_data, PF_OutData *out_data) {
  SuiteAccess suites(in_data->pica_basicP);
  // Data passed in with this command goes first, by the tear-down steps themselves.
  if (in_data->sequence_data != nullptr) {
    OnSequenceSetdown(in_data, out_data);
    // Whatever follows, the host must not be left holding the disposed handle.
    out_data->sequence_data = nullptr;
  }

  const PF_HandleSuite1 *handles = suites.HandleSuite();
  const PF_Handle data = handles->host_new_handle(1);
  if (data == nullptr) return PF_Err_OUT_OF_MEMORY;

  void *byte = handles->host_lock_handle(data);
  if (byte == nullptr) {
    // Unusable, and nobody else will ever see it: give it back.
    handles->host_dispose_handle(data);
    return PF_Err_NONE;
  }
  *static_cast<A_u_char *>(byte) = 0;
  out_data->sequence_data = data;
  handles->host_unlock_handle(data);
  return PF_Err_NONE;
}

PF_Err OnSequenceResetup(PF_InData *in_data, PF_OutData *out_data, PF_ParamDef * /*params*/[],
                         PF_LayerDef * /*output*/) {
  // Data from the project stays as it is, whatever its byte holds.
  if (in_data->sequence_data != nullptr) return PF_Err_NONE;
  return OnSequenceSetup(in_data, out_data);
}

}  // namespace morvalen
