// A parameter's value at the current time, as both effects read theirs
// during render: checked out, read, and checked straight back in.
#pragma once

#include "ae_effect.h"
#include "error_chain.h"

namespace morvalen {

template <typename Read>
void ReadParam(PF_Err &err, PF_InData *in_data, PF_ParamIndex index, Read &&read) {
  PF_ParamDef def = {};
  bool checked_out = false;
  Chain(err, [&] {
    const PF_Err result = PF_CHECKOUT_PARAM(in_data, index, in_data->current_time,
                                            in_data->time_step, in_data->time_scale, &def);
    checked_out = result == PF_Err_NONE;
    return result;
  });
  if (!checked_out) return;
  read(def);
  Always(err, [&] { return PF_CHECKIN_PARAM(in_data, &def); });
}

}  // namespace morvalen
