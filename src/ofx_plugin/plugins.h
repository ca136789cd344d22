// The plug-ins this binary holds, in the order the host asks for them.
#pragma once

#include "ofx_core.h"

namespace morvalen {

namespace ofx {

OfxPlugin *EqualizerPlugin();
OfxPlugin *PlateMakerPlugin();

}  // namespace ofx

}  // namespace morvalen
