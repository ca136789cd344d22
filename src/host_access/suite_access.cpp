/*
 * Hands out host suites by name and version in two ways. SuiteAccess records what it acquires in a
 * small table, so a repeated request returns the stored pointer, and its destructor gives
 * everything back; its failures leave through RaiseError. The two free functions hold nothing: a
 * caller pairs each successful AcquireSuiteReporting with a ReleaseSuiteReporting, and failures
 * come back as a return code plus a message in out_data.
 */
#include "suite_access.h"

#include <cstring>

#include "error_chain.h"

namespace morvalen {

SuiteAccess::SuiteAccess(const SPBasicSuite *basic) : basic_(basic) {
  // Throwing here leaves no object behind, so the destructor does not run and the other methods
  // can use basic_ without a null test.
  if (basic_ == nullptr) RaiseError(PF_Err_BAD_CALLBACK_PARAM);
}

SuiteAccess::~SuiteAccess() {
  // Latest first; a host that refuses a release has nothing left for us to do.
  while (count_ > 0) {
    // ReleaseSuite is non-null here, because Acquire fills a slot only after testing it.
    const Held &h = held_[--count_];
    basic_->ReleaseSuite(h.name, h.version);
  }
}

const void *SuiteAccess::Acquire(const char *name, int32_t version) {
  // Name and version must both match: WorldSuite2 and WorldSuite3 ask for one name at two versions
  // and so take two slots. Names are compared by text but stored by pointer, so a name must
  // outlive this object.
  for (int i = 0; i < count_; ++i) {
    if (held_[i].version == version && std::strcmp(held_[i].name, name) == 0) {
      return held_[i].suite;
    }
  }
  const void *suite = nullptr;
  // Nothing is acquired that could not be given back.
  if (basic_->AcquireSuite == nullptr || basic_->ReleaseSuite == nullptr || count_ == kMaxSuites ||
      basic_->AcquireSuite(name, version, &suite) != 0) {
    RaiseError(PF_Err_BAD_CALLBACK_PARAM);
  }
  if (suite == nullptr) {
    // Acquired but unusable: give it back before raising.
    basic_->ReleaseSuite(name, version);
    RaiseError(PF_Err_BAD_CALLBACK_PARAM);
  }
  // Only a usable suite is recorded; otherwise the destructor would release a second time what was
  // given back above.
  held_[count_++] = Held{name, version, suite};
  return suite;
}

// The cast is unchecked, here and in the getters below: the struct type must fit the version
// requested, so change the two together.
const PF_HandleSuite1 *SuiteAccess::HandleSuite() {
  return static_cast<const PF_HandleSuite1 *>(Acquire(kPFHandleSuite, kPFHandleSuiteVersion2));
}
const PF_ANSICallbacksSuite1 *SuiteAccess::ANSISuite() {
  return static_cast<const PF_ANSICallbacksSuite1 *>(Acquire(kPFANSISuite, kPFANSISuiteVersion1));
}
const AEGP_PFInterfaceSuite1 *SuiteAccess::PFInterfaceSuite() {
  return static_cast<const AEGP_PFInterfaceSuite1 *>(
      Acquire(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1));
}
const AEGP_StreamSuite4 *SuiteAccess::StreamSuite() {
  return static_cast<const AEGP_StreamSuite4 *>(
      Acquire(kAEGPStreamSuite, kAEGPStreamSuiteVersion9));
}
const AEGP_EffectSuite2 *SuiteAccess::EffectSuite() {
  return static_cast<const AEGP_EffectSuite2 *>(
      Acquire(kAEGPEffectSuite, kAEGPEffectSuiteVersion2));
}
const AEGP_WorldSuite2 *SuiteAccess::WorldSuite2() {
  return static_cast<const AEGP_WorldSuite2 *>(Acquire(kAEGPWorldSuite, kAEGPWorldSuiteVersion2));
}
const AEGP_WorldSuite3 *SuiteAccess::WorldSuite3() {
  return static_cast<const AEGP_WorldSuite3 *>(Acquire(kAEGPWorldSuite, kAEGPWorldSuiteVersion3));
}

namespace {
void ReportSuiteError(PF_OutData *out_data, const char *error_text) {
  if (out_data == nullptr) return;
  out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  // strncpy writes no terminator when the text reaches the limit, so the next line sets one.
  std::strncpy(out_data->return_msg, error_text, PF_MAX_EFFECT_MSG_LEN);
  out_data->return_msg[PF_MAX_EFFECT_MSG_LEN] = '\0';
}
}  // namespace

PF_Err AcquireSuiteReporting(const PF_InData *in_data, PF_OutData *out_data, const char *name,
                             int32_t version, const char *error_text, const void **suite) {
  *suite = nullptr;
  const SPBasicSuite *basic = in_data->pica_basicP;
  if (basic == nullptr || basic->AcquireSuite == nullptr || basic->ReleaseSuite == nullptr ||
      basic->AcquireSuite(name, version, suite) != 0) {
    *suite = nullptr;
    ReportSuiteError(out_data, error_text);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (*suite == nullptr) {
    // Acquired but unusable: give it back.
    basic->ReleaseSuite(name, version);
    ReportSuiteError(out_data, error_text);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return PF_Err_NONE;
}

PF_Err ReleaseSuiteReporting(const PF_InData *in_data, PF_OutData *out_data, const char *name,
                             int32_t version, const char *error_text) {
  const SPBasicSuite *basic = in_data->pica_basicP;
  if (basic == nullptr || basic->ReleaseSuite == nullptr ||
      basic->ReleaseSuite(name, version) != 0) {
    ReportSuiteError(out_data, error_text);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return PF_Err_NONE;
}

}  // namespace morvalen
