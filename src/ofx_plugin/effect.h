// What every plug-in of the bundle does the same way: its description, clips
// and parameters defined and found, the actions both answer alike, messages
// to the user, and the one entry rule (no exception crosses into the host).
#pragma once

#include <cstddef>
#include <initializer_list>

#include "host.h"
#include "image.h"

namespace morvalen {

namespace ofx {

// Each parameter's name, label and hint side by side.
struct ParamText {
  const char *name, *label, *hint;
};

// The screen-colour choice both plug-ins show, in menu order.
constexpr ParamText kScreenColour = {"screenColour", "Screen Colour",
                                     "The colour of the screen the shot stands in front of."};
constexpr const char *kScreenChoices[] = {"Red", "Green", "Blue"};
constexpr int kScreenChoiceCount = 3;
constexpr int kDefaultScreenChoice = 1;
static_assert(sizeof(kScreenChoices) / sizeof(kScreenChoices[0]) == kScreenChoiceCount,
              "every screen has its choice");

inline OfxImageEffectHandle EffectOf(const void *handle) {
  return static_cast<OfxImageEffectHandle>(const_cast<void *>(handle));
}

// What sets one plug-in apart at describe. Alike for all: both contexts,
// every depth, whole images at any render scale, one depth for every clip,
// renders that keep nothing between calls and share nothing mutable.
struct Description {
  const char *label, *text;
  bool temporal;  // fetches frames at other times
};

// The RGBA and RGB components every clip of the bundle takes, whole images only.
void DefineClip(OfxStatus &status, OfxImageEffectHandle effect, const char *name, const char *label,
                bool optional, bool temporal);
OfxParamSetHandle ParamSet(OfxStatus &status, OfxImageEffectHandle effect);
OfxPropertySetHandle DefineParam(OfxStatus &status, OfxParamSetHandle params, const char *type,
                                 const ParamText &text);
void DefineChoice(OfxStatus &status, OfxParamSetHandle params, const ParamText &text,
                  const char *const *choices, int count, int default_choice);
template <size_t N>
void DefineChoice(OfxStatus &status, OfxParamSetHandle params, const ParamText &text,
                  const char *const (&choices)[N], int default_choice) {
  DefineChoice(status, params, text, choices, static_cast<int>(N), default_choice);
}
// Shown from the least value on; the slider may stop short of the greatest.
void DefineInt(OfxStatus &status, OfxParamSetHandle params, const ParamText &text, int value,
               int least, int greatest, int display_greatest);
void DefineDouble(OfxStatus &status, OfxParamSetHandle params, const ParamText &text, double value,
                  double least, double greatest);

struct Clip {
  OfxImageClipHandle handle = nullptr;
  OfxPropertySetHandle props = nullptr;
};
Clip GetClip(OfxStatus &status, OfxImageEffectHandle effect, const char *name);
bool Connected(OfxStatus &status, const Clip &clip);
OfxRectD RegionOf(OfxStatus &status, const Clip &clip, OfxTime time);
OfxParamHandle GetParam(OfxStatus &status, OfxImageEffectHandle effect, const char *name);

// The value of the named parameter at `time`: one int or double, or three
// doubles for a colour.
template <typename... Out>
void ValueAt(OfxStatus &status, OfxImageEffectHandle effect, const char *name, OfxTime time,
             Out *...out) {
  const OfxParamHandle param = GetParam(status, effect, name);
  Chain(status, [&] { return Host().param->paramGetValueAtTime(param, time, out...); });
}
// The screen choice at `time`; one the menu cannot hold reads as the default.
int ScreenChoiceAt(OfxStatus &status, OfxImageEffectHandle effect, OfxTime time);

// A render's time and window.
struct RenderArgs {
  OfxTime time = 0;
  OfxRectI window = {0, 0, 0, 0};
};
RenderArgs ReadRenderArgs(OfxStatus &status, OfxPropertySetHandle in_args);
// The render can go on: the window is whole and inside the output, and every
// input given (null: not fetched) has the output's depth.
void CheckRenderImages(OfxStatus &status, const OfxRectI &window, const ImageView &output,
                       std::initializer_list<const ImageView *> inputs);

// The output covers the source.
OfxStatus SourceRegionOfDefinition(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                                   OfxPropertySetHandle out_args);
// The whole of the named clip, whatever window is rendered; nothing of an
// optional one when it is not connected.
OfxStatus AskWholeClip(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                       OfxPropertySetHandle out_args, const char *name, bool optional);

// A message to the user, of kOfxMessageError or another type.
void Message(OfxImageEffectHandle effect, const char *text, const char *type = kOfxMessageError);

// One action a plug-in answers in its own way.
using Action = OfxStatus (*)(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                             OfxPropertySetHandle out_args);
struct ActionEntry {
  const char *name;
  Action run;
};

// One plug-in of the bundle: what the host finds it by, what it says of
// itself and the actions it answers in its own way.
struct PluginSpec {
  const char *identifier;
  Description description;
  const ActionEntry *actions;
  size_t action_count;
};

// A plug-in's main entry: load, unload and describe as every plug-in of the
// bundle answers them, the plug-in's own actions, the default reply to the
// rest; a failure to allocate is kOfxStatErrMemory, any other exception
// kOfxStatErrUnknown.
OfxStatus Dispatch(const PluginSpec &spec, const char *action, const void *handle,
                   OfxPropertySetHandle in_args, OfxPropertySetHandle out_args);
template <const PluginSpec &kSpec>
OfxStatus MainEntryOf(const char *action, const void *handle, OfxPropertySetHandle in_args,
                      OfxPropertySetHandle out_args) {
  return Dispatch(kSpec, action, handle, in_args, out_args);
}

// The record the host finds a plug-in by; every plug-in of the bundle is 1.0.
OfxPlugin PluginRecord(const char *identifier, OfxPluginEntryPoint *main_entry);
template <const PluginSpec &kSpec>
OfxPlugin *PluginOf() {
  static OfxPlugin record = PluginRecord(kSpec.identifier, MainEntryOf<kSpec>);
  return &record;
}

}  // namespace ofx

}  // namespace morvalen
