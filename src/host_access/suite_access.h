// Per-command access to the host's suites: each suite is acquired on first
// use and kept for the rest of the command; all are released when the
// handler ends, normally or by a raised error.
#pragma once

#include "ae_suites.h"

namespace morvalen {

class SuiteAccess {
 public:
  // A null basic suite raises PF_Err_BAD_CALLBACK_PARAM.
  explicit SuiteAccess(const SPBasicSuite *basic);
  ~SuiteAccess();
  SuiteAccess(const SuiteAccess &) = delete;
  SuiteAccess &operator=(const SuiteAccess &) = delete;

  // Each raises PF_Err_BAD_CALLBACK_PARAM when the host cannot supply it.
  const PF_HandleSuite1 *HandleSuite();
  const PF_ANSICallbacksSuite1 *ANSISuite();
  const AEGP_PFInterfaceSuite1 *PFInterfaceSuite();
  const AEGP_StreamSuite4 *StreamSuite();
  const AEGP_EffectSuite2 *EffectSuite();
  const AEGP_WorldSuite2 *WorldSuite2();
  const AEGP_WorldSuite3 *WorldSuite3();

 private:
  const void *Acquire(const char *name, int32_t version);

  struct Held {
    const char *name;
    int32_t version;
    const void *suite;
  };
  static constexpr int kMaxSuites = 8;
  const SPBasicSuite *basic_;
  Held held_[kMaxSuites] = {};
  int count_ = 0;
};

// A suite acquired by name outside the suite access, reporting a failure to
// the user: 516, the error-message out flag and error_text in return_msg.
PF_Err AcquireSuiteReporting(const PF_InData *in_data, PF_OutData *out_data, const char *name,
                             int32_t version, const char *error_text, const void **suite);
PF_Err ReleaseSuiteReporting(const PF_InData *in_data, PF_OutData *out_data, const char *name,
                             int32_t version, const char *error_text);

}  // namespace morvalen
