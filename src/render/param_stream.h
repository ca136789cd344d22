// A parameter of this effect instance reached through its AEGP stream, as
// the driver and the kernels use it to read and write parameter values from
// inside a render.
#pragma once

#include "ae_suites.h"
#include "suite_access.h"

namespace morvalen {

struct AegpSuites {
  const AEGP_PFInterfaceSuite1 *pf_interface;
  const AEGP_StreamSuite4 *stream;
  const AEGP_EffectSuite2 *effect;
};

// All three before any handle is taken: a suite the host lacks then raises
// while there is nothing to dispose of yet.
inline AegpSuites AcquireAegpSuites(SuiteAccess &access) {
  AegpSuites suites;
  suites.pf_interface = access.PFInterfaceSuite();
  suites.stream = access.StreamSuite();
  suites.effect = access.EffectSuite();
  return suites;
}

// The handles of one open parameter stream; each is held when the host wrote
// one, whatever the call returned.
class ParamStream {
 public:
  enum class Read { kValueOnly, kTypeAndValue };

  explicit ParamStream(const AegpSuites &suites) : suites_(suites) {}

  // Chained: the effect handle, the parameter's stream, its type (kTypeAndValue
  // only) and its value at time 0 (scale 100) in the given time mode.
  void Open(PF_Err &err, PF_ProgPtr effect_ref, PF_ParamIndex index, Read read,
            AEGP_LTimeMode time_mode, bool pre_expression);

  AEGP_StreamType type() const { return type_; }
  bool has_value() const { return has_value_; }
  AEGP_StreamValue2 &value() { return value_; }

  A_Err SetValue();
  // Each does nothing and returns 0 when its handle is not held.
  A_Err DisposeValue();
  A_Err DisposeStream();
  A_Err DisposeEffect();

 private:
  AegpSuites suites_;
  AEGP_EffectRefH effect_ = nullptr;
  AEGP_StreamRefH stream_ = nullptr;
  AEGP_StreamType type_ = AEGP_StreamType_NO_DATA;
  AEGP_StreamValue2 value_ = {};
  bool has_value_ = false;
};

}  // namespace morvalen
