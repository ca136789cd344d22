/*
 * Answers the host's actions for the plug-ins and supplies the helpers they define and read clips
 * and parameters with. Control enters at Dispatch, which turns exceptions into status codes around
 * Run; Run handles load, unload and describe itself and looks up the rest in the plug-in's action
 * table. The helpers take the caller's status by reference, so an action can make a row of host
 * calls and report one result. The host's suites, reached through Host(), are the shared state,
 * and they must be loaded before an action other than load or unload is answered.
 */
#include "effect.h"

#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace morvalen {

namespace ofx {

namespace {

// Both the describe action and the plug-in record report these numbers, so they cannot disagree;
// the label is separate text and must be changed along with them.
constexpr unsigned kVersionMajor = 1, kVersionMinor = 0;
constexpr char kVersionLabel[] = "1.0";

OfxStatus Describe(OfxImageEffectHandle effect, const Description &d) {
  OfxStatus status = kOfxStatOK;
  OfxPropertySetHandle set = nullptr;
  Chain(status, [&] { return Host().effect->getPropertySet(effect, &set); });
  Props p(set, status);
  p.SetString(kOfxPropLabel, d.label);
  p.SetString(kOfxImageEffectPluginPropGrouping, "Zorvik Tools");
  p.SetString(kOfxPropPluginDescription, d.text);
  // One property with two elements: index 0 holds the major number, index 1 the minor.
  p.SetInt(kOfxPropVersion, kVersionMajor, 0);
  p.SetInt(kOfxPropVersion, kVersionMinor, 1);
  p.SetString(kOfxPropVersionLabel, kVersionLabel);
  p.SetStrings(kOfxImageEffectPropSupportedContexts,
               {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
  p.SetStrings(kOfxImageEffectPropSupportedPixelDepths,
               {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat});
  // With tiles off the host hands over whole images, which a render that measures an entire frame
  // depends on.
  p.SetInt(kOfxImageEffectPropSupportsTiles, 0);
  p.SetInt(kOfxImageEffectPropSupportsMultiResolution, 1);
  p.SetInt(kOfxImageEffectPropTemporalClipAccess, d.temporal ? 1 : 0);
  p.SetInt(kOfxImageEffectPropSupportsMultipleClipDepths, 0);
  // Promises that renders may run at the same time, even on one instance. A render that kept
  // working data in a static or in the instance would break this.
  p.SetString(kOfxImageEffectPluginRenderThreadSafety, kOfxImageEffectRenderFullySafe);
  return status;
}

// Tests the actions in a fixed order: load and unload come first because they must work while no
// suites are held, then the check that the suites are there, then describe, then the plug-in's own
// table.
OfxStatus Run(const PluginSpec &spec, const char *action, const void *handle,
              OfxPropertySetHandle in_args, OfxPropertySetHandle out_args) {
  // strcmp on a null pointer is undefined, so this must precede the first comparison.
  if (action == nullptr) return kOfxStatErrBadHandle;
  const OfxImageEffectHandle effect = EffectOf(handle);
  const auto is = [action](const char *name) { return std::strcmp(action, name) == 0; };
  if (is(kOfxActionLoad)) return LoadSuites();
  if (is(kOfxActionUnload)) return UnloadSuites();
  if (Host().property == nullptr) return kOfxStatErrMissingHostFeature;  // not loaded
  if (is(kOfxActionDescribe)) return Describe(effect, spec.description);
  // The first entry with a matching name wins. An entry for load, unload or describe would never
  // be reached, since those have returned above.
  for (size_t i = 0; i < spec.action_count; ++i) {
    if (is(spec.actions[i].name)) return spec.actions[i].run(effect, in_args, out_args);
  }
  return kOfxStatReplyDefault;
}

template <typename T>
void SetNumber(Props &p, const char *name, T value) {
  // Chosen at compile time from T, so an int never goes through the double setter or the other way
  // round.
  if constexpr (std::is_same_v<T, int>) {
    p.SetInt(name, value);
  } else {
    p.SetDouble(name, value);
  }
}

// Sets the five numeric properties in the parameter's own type. The least value serves as both
// hard and display minimum; the display maximum may be lower than the hard one, so larger values
// can still be typed in.
template <typename T>
void DefineNumber(OfxStatus &status, OfxParamSetHandle params, const char *type,
                  const ParamText &text, T value, T least, T greatest, T display_greatest) {
  Props p(DefineParam(status, params, type, text), status);
  SetNumber(p, kOfxParamPropDefault, value);
  SetNumber(p, kOfxParamPropMin, least);
  SetNumber(p, kOfxParamPropMax, greatest);
  SetNumber(p, kOfxParamPropDisplayMin, least);
  SetNumber(p, kOfxParamPropDisplayMax, display_greatest);
}

}  // namespace

// The label, temporal and optional properties are written only when asked for, which leaves the
// host's defaults in place otherwise; a null label keeps the host's own naming.
void DefineClip(OfxStatus &status, OfxImageEffectHandle effect, const char *name, const char *label,
                bool optional, bool temporal) {
  OfxPropertySetHandle set = nullptr;
  Chain(status, [&] { return Host().effect->clipDefine(effect, name, &set); });
  Props p(set, status);
  p.SetStrings(kOfxImageEffectPropSupportedComponents,
               {kOfxImageComponentRGBA, kOfxImageComponentRGB});
  p.SetInt(kOfxImageEffectPropSupportsTiles, 0);
  if (temporal) p.SetInt(kOfxImageEffectPropTemporalClipAccess, 1);
  if (label != nullptr) p.SetString(kOfxPropLabel, label);
  if (optional) p.SetInt(kOfxImageClipPropOptional, 1);
}

OfxParamSetHandle ParamSet(OfxStatus &status, OfxImageEffectHandle effect) {
  OfxParamSetHandle params = nullptr;
  Chain(status, [&] { return Host().effect->getParamSet(effect, &params); });
  return params;
}

// Returns the new parameter's property set so that the caller can add what its type needs, such as
// a default or options. The set stays null if the host does not fill it in.
OfxPropertySetHandle DefineParam(OfxStatus &status, OfxParamSetHandle params, const char *type,
                                 const ParamText &text) {
  OfxPropertySetHandle set = nullptr;
  Chain(status, [&] { return Host().param->paramDefine(params, type, text.name, &set); });
  Props p(set, status);
  p.SetString(kOfxPropLabel, text.label);
  p.SetString(kOfxParamPropHint, text.hint);
  return set;
}

void DefineChoice(OfxStatus &status, OfxParamSetHandle params, const ParamText &text,
                  const char *const *choices, int count, int default_choice) {
  Props p(DefineParam(status, params, kOfxParamTypeChoice, text), status);
  // The index given here is the number later read back as the value: with Red, Green, Blue, a
  // default of 1 means Green. Reordering the menu changes what stored values mean.
  for (int i = 0; i < count; ++i) p.SetString(kOfxParamPropChoiceOption, choices[i], i);
  p.SetInt(kOfxParamPropDefault, default_choice);
}

void DefineInt(OfxStatus &status, OfxParamSetHandle params, const ParamText &text, int value,
               int least, int greatest, int display_greatest) {
  DefineNumber(status, params, kOfxParamTypeInteger, text, value, least, greatest,
               display_greatest);
}

void DefineDouble(OfxStatus &status, OfxParamSetHandle params, const ParamText &text, double value,
                  double least, double greatest) {
  // The greatest value is passed twice, so the slider of a double spans its whole range.
  DefineNumber(status, params, kOfxParamTypeDouble, text, value, least, greatest, greatest);
}

Clip GetClip(OfxStatus &status, OfxImageEffectHandle effect, const char *name) {
  Clip c;
  Chain(status, [&] { return Host().effect->clipGetHandle(effect, name, &c.handle, &c.props); });
  return c;
}

// The answer counts only while the status is still good, so callers test both.
bool Connected(OfxStatus &status, const Clip &clip) {
  return Props(clip.props, status).Int(kOfxImageClipPropConnected) != 0;
}

OfxRectD RegionOf(OfxStatus &status, const Clip &clip, OfxTime time) {
  OfxRectD rod = {0, 0, 0, 0};
  Chain(status, [&] { return Host().effect->clipGetRegionOfDefinition(clip.handle, time, &rod); });
  return rod;
}

// Looks the parameter up by name on every call and caches nothing, so there is no handle to keep
// in step between renders. The property set that comes with it is not used.
OfxParamHandle GetParam(OfxStatus &status, OfxImageEffectHandle effect, const char *name) {
  const OfxParamSetHandle params = ParamSet(status, effect);
  OfxParamHandle param = nullptr;
  OfxPropertySetHandle props = nullptr;
  Chain(status, [&] { return Host().param->paramGetHandle(params, name, &param, &props); });
  return param;
}

// Starts from the default and checks the range before returning, so callers can index a
// three-entry table with the result: 2 stays 2, while 3 or -1 becomes 1.
int ScreenChoiceAt(OfxStatus &status, OfxImageEffectHandle effect, OfxTime time) {
  int choice = kDefaultScreenChoice;
  ValueAt(status, effect, kScreenColour.name, time, &choice);
  return choice >= 0 && choice < kScreenChoiceCount ? choice : kDefaultScreenChoice;
}

RenderArgs ReadRenderArgs(OfxStatus &status, OfxPropertySetHandle in_args) {
  RenderArgs args;
  Props in(in_args, status);
  args.time = in.Double(kOfxPropTime);
  int w[4] = {0, 0, 0, 0};
  // The window's four numbers come as x1, y1, x2, y2, with x2 and y2 one past the last pixel.
  in.Ints(kOfxImageEffectPropRenderWindow, 4, w);
  args.window = {w[0], w[1], w[2], w[3]};
  return args;
}

void CheckRenderImages(OfxStatus &status, const OfxRectI &window, const ImageView &output,
                       std::initializer_list<const ImageView *> inputs) {
  // An earlier failure is kept, and the views, which may then be empty, are not looked at.
  if (status != kOfxStatOK) return;
  // Corners in reverse order are an error, but equal ones, an empty window, pass this part of the
  // test.
  if (window.x2 < window.x1 || window.y2 < window.y1 || !output.Contains(window)) {
    status = kOfxStatErrValue;
    return;
  }
  for (const ImageView *input : inputs) {
    if (input != nullptr && input->depth != output.depth) status = kOfxStatErrImageFormat;
  }
}

OfxStatus SourceRegionOfDefinition(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                                   OfxPropertySetHandle out_args) {
  OfxStatus status = kOfxStatOK;
  const OfxTime time = Props(in_args, status).Double(kOfxPropTime);
  const OfxRectD rod =
      RegionOf(status, GetClip(status, effect, kOfxImageEffectSimpleSourceClipName), time);
  Props(out_args, status)
      .SetDoubles(kOfxImageEffectPropRegionOfDefinition, {rod.x1, rod.y1, rod.x2, rod.y2});
  return status;
}

OfxStatus AskWholeClip(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                       OfxPropertySetHandle out_args, const char *name, bool optional) {
  OfxStatus status = kOfxStatOK;
  const OfxTime time = Props(in_args, status).Double(kOfxPropTime);
  const Clip clip = GetClip(status, effect, name);
  // Connected runs first because it can itself change the status tested after it. With an optional
  // clip left open this returns OK and leaves out_args untouched.
  if (optional && (!Connected(status, clip) || status != kOfxStatOK)) return status;
  const OfxRectD rod = RegionOf(status, clip, time);
  // The property is named per clip, the prefix followed by the clip's name, so the name must match
  // the one the clip was defined with.
  const std::string roi = std::string(kOfxImageClipPropRoI_) + name;
  Props(out_args, status).SetDoubles(roi.c_str(), {rod.x1, rod.y1, rod.x2, rod.y2});
  return status;
}

// Prefers the second message suite and falls back to the first; with neither, the text is dropped.
// It goes through "%s" so that a percent sign in it is shown as it is and not taken for a format.
void Message(OfxImageEffectHandle effect, const char *text, const char *type) {
  const Suites &host = Host();
  if (host.message2 != nullptr) {
    host.message2->message(effect, type, "", "%s", text);
  } else if (host.message1 != nullptr) {
    host.message1->message(effect, type, "", "%s", text);
  }
}

OfxStatus Dispatch(const PluginSpec &spec, const char *action, const void *handle,
                   OfxPropertySetHandle in_args, OfxPropertySetHandle out_args) {
  // The host calls through a C interface, which an exception must not cross. The bad_alloc handler
  // has to stand before the general one, which would otherwise take it too.
  try {
    return Run(spec, action, handle, in_args, out_args);
  } catch (const std::bad_alloc &) {
    return kOfxStatErrMemory;
  } catch (...) {
    return kOfxStatErrUnknown;
  }
}

OfxPlugin PluginRecord(const char *identifier, OfxPluginEntryPoint *main_entry) {
  return {kOfxImageEffectPluginApi,
          kOfxImageEffectPluginApiVersion,
          identifier,
          kVersionMajor,
          kVersionMinor,
          SetHost,
          main_entry};
}

}  // namespace ofx

}  // namespace morvalen
