#include "effect.h"

namespace morvalen {

namespace ofx {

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

OfxPropertySetHandle DefineParam(OfxStatus &status, OfxParamSetHandle params, const char *type,
                                 const ParamText &text) {
  OfxPropertySetHandle set = nullptr;
  Chain(status, [&] { return Host().param->paramDefine(params, type, text.name, &set); });
  Props p(set, status);
  p.SetString(kOfxPropLabel, text.label);
  p.SetString(kOfxParamPropHint, text.hint);
  return set;
}

Clip GetClip(OfxStatus &status, OfxImageEffectHandle effect, const char *name) {
  Clip c;
  Chain(status, [&] { return Host().effect->clipGetHandle(effect, name, &c.handle, &c.props); });
  return c;
}

bool Connected(OfxStatus &status, const Clip &clip) {
  return Props(clip.props, status).Int(kOfxImageClipPropConnected) != 0;
}

OfxParamHandle GetParam(OfxStatus &status, OfxImageEffectHandle effect, const char *name) {
  OfxParamSetHandle params = nullptr;
  OfxParamHandle param = nullptr;
  OfxPropertySetHandle props = nullptr;
  Chain(status, [&] { return Host().effect->getParamSet(effect, &params); });
  Chain(status, [&] { return Host().param->paramGetHandle(params, name, &param, &props); });
  return param;
}

void Message(OfxImageEffectHandle effect, const char *text, const char *type) {
  const Suites &host = Host();
  if (host.message2 != nullptr) {
    host.message2->message(effect, type, "", "%s", text);
  } else if (host.message1 != nullptr) {
    host.message1->message(effect, type, "", "%s", text);
  }
}

}  // namespace ofx

}  // namespace morvalen
