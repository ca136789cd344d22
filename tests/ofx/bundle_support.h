// What the bundle's plug-in tests share: the bundle loaded once into the
// strict host, and the pixel depths it is driven at.
#pragma once

#include <cstddef>
#include <memory>

#include "ofx_host.h"

// The bundle's tests live in this namespace, with the strict host's names.
namespace ofxtest {

using ofxsim::Host;
using ofxsim::Picture;

// The bundle's nth plug-in (0 Morvalen, 1 Morvalen Plate), or null when the
// bundle holds fewer.
inline OfxPlugin *BundlePlugin(int nth) {
  static std::unique_ptr<ofxsim::Binary> binary;
  if (!binary) binary = std::make_unique<ofxsim::Binary>(ofxsim::Binary::DefaultPath());
  return binary->get_number() > nth ? binary->get_plugin(nth) : nullptr;
}

enum class Depth { kByte, kShort, kFloat };

inline const char *DepthName(Depth d) {
  return d == Depth::kByte    ? kOfxBitDepthByte
         : d == Depth::kShort ? kOfxBitDepthShort
                              : kOfxBitDepthFloat;
}

// A w x h picture, every value 0, to be filled in.
inline Picture EmptyPicture(int w, int h, bool alpha) {
  Picture p;
  p.width = w;
  p.height = h;
  p.alpha = alpha;
  p.values.resize(static_cast<size_t>(w) * h * 4);
  return p;
}

// The depth's full-scale value.
inline double Full(Depth d) { return d == Depth::kByte ? 255 : d == Depth::kShort ? 65535 : 1.0; }

}  // namespace ofxtest
