// The binary's two exports; everything else goes through the plug-in records.
#include "plugins.h"

namespace {

OfxPlugin *Plugin(int nth) {
  switch (nth) {
    case 0:
      return morvalen::ofx::EqualizerPlugin();
    case 1:
      return morvalen::ofx::PlateMakerPlugin();
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" {

OfxExport int OfxGetNumberOfPlugins(void) { return 2; }

OfxExport OfxPlugin *OfxGetPlugin(int nth) { return Plugin(nth); }

}  // extern "C"
