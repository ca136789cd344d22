// What every plug-in of the bundle does the same way: clips and parameters
// defined and found, messages to the user, and the one entry rule (no
// exception crosses into the host).
#pragma once

#include <new>

#include "host.h"

namespace morvalen {

namespace ofx {

// Each parameter's name, label and hint side by side.
struct ParamText {
  const char *name, *label, *hint;
};

// The screen-colour choice both plug-ins show, in menu order.
constexpr const char *kScreenChoices[] = {"Red", "Green", "Blue"};
constexpr int kScreenChoiceCount = 3;
constexpr int kDefaultScreenChoice = 1;

inline OfxImageEffectHandle EffectOf(const void *handle) {
  return static_cast<OfxImageEffectHandle>(const_cast<void *>(handle));
}

// The RGBA and RGB components every clip of the bundle takes, whole images only.
void DefineClip(OfxStatus &status, OfxImageEffectHandle effect, const char *name, const char *label,
                bool optional, bool temporal);
OfxPropertySetHandle DefineParam(OfxStatus &status, OfxParamSetHandle params, const char *type,
                                 const ParamText &text);

struct Clip {
  OfxImageClipHandle handle = nullptr;
  OfxPropertySetHandle props = nullptr;
};
Clip GetClip(OfxStatus &status, OfxImageEffectHandle effect, const char *name);
bool Connected(OfxStatus &status, const Clip &clip);
OfxParamHandle GetParam(OfxStatus &status, OfxImageEffectHandle effect, const char *name);

// A message to the user, of kOfxMessageError or another type.
void Message(OfxImageEffectHandle effect, const char *text, const char *type = kOfxMessageError);

template <typename Main>
OfxStatus Guarded(Main &&main, const char *action, const void *handle, OfxPropertySetHandle in_args,
                  OfxPropertySetHandle out_args) {
  try {
    return main(action, handle, in_args, out_args);
  } catch (const std::bad_alloc &) {
    return kOfxStatErrMemory;
  } catch (...) {
    return kOfxStatErrUnknown;
  }
}

}  // namespace ofx

}  // namespace morvalen
