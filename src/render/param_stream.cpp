/*
 * Opens one effect parameter as a chain of AEGP handles, effect, then stream, then value, each
 * step using the handle the one before stored. The handles stay in the object until the matching
 * Dispose call. No destructor releases them, so the caller must dispose of all three, and do so
 * before opening again, since Open overwrites them.
 */
#include "param_stream.h"

#include "error_chain.h"

namespace morvalen {

namespace {
constexpr AEGP_PluginID kPluginId = 0;
}  // namespace

void ParamStream::Open(PF_Err &err, PF_ProgPtr effect_ref, PF_ParamIndex index, Read read,
                       AEGP_LTimeMode time_mode, bool pre_expression) {
  // Any handle the host wrote is held, even with an error: it is disposed of
  // like any other.
  Chain(err, [&] {
    // Starts null, so a call that fails without writing a handle leaves DisposeEffect nothing to
    // do.
    AEGP_EffectRefH effect = nullptr;
    const A_Err result =
        suites_.pf_interface->AEGP_GetNewEffectForEffect(kPluginId, effect_ref, &effect);
    effect_ = effect;
    return result;
  });
  Chain(err, [&] {
    AEGP_StreamRefH stream = nullptr;
    const A_Err result =
        suites_.stream->AEGP_GetNewEffectStreamByIndex(kPluginId, effect_, index, &stream);
    stream_ = stream;
    return result;
  });
  if (read == Read::kTypeAndValue) {
    Chain(err, [&] { return suites_.stream->AEGP_GetStreamType(stream_, &type_); });
  }
  Chain(err, [&] {
    const A_Time time = {0, 100};
    const A_Err result = suites_.stream->AEGP_GetNewStreamValue(
        kPluginId, stream_, time_mode, &time, pre_expression ? 1 : 0, &value_);
    // Unlike the two handles, the value counts as held only on success.
    has_value_ = result == 0;
    return result;
  });
}

// Writes back value_ as edited through value(), so it must come before DisposeValue and
// DisposeStream.
A_Err ParamStream::SetValue() {
  return suites_.stream->AEGP_SetStreamValue(kPluginId, stream_, &value_);
}

A_Err ParamStream::DisposeValue() {
  if (!has_value_) return 0;
  // Cleared before the host call, so a repeated call cannot dispose twice, even after an error.
  has_value_ = false;
  return suites_.stream->AEGP_DisposeStreamValue(&value_);
}

A_Err ParamStream::DisposeStream() {
  if (stream_ == nullptr) return 0;
  AEGP_StreamRefH stream = stream_;
  stream_ = nullptr;
  return suites_.stream->AEGP_DisposeStream(stream);
}

A_Err ParamStream::DisposeEffect() {
  if (effect_ == nullptr) return 0;
  AEGP_EffectRefH effect = effect_;
  effect_ = nullptr;
  return suites_.effect->AEGP_DisposeEffect(effect);
}

}  // namespace morvalen
