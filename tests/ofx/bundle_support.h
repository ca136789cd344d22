// What the bundle's plug-in tests share: the bundle loaded once into the
// strict host, and the pixel depths it is driven at.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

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

// One run of a fault sweep, the host having failed its `k`th call: nothing
// leaked, nothing the standard forbids done, and a failure never reported as
// a frame done: either the run fails with the host's own error (or the error
// its failure means: a missing suite, an abort), or the frame is `good`.
// True when the run ended in an error.
inline bool CheckFaultedRun(long k, const Host &host, OfxStatus status, const Picture &good) {
  SCOPED_TRACE("call " + std::to_string(k) + " (" + host.faulted_call + " in " +
               host.faulted_action + ")");
  if (!host.faulted) {
    ADD_FAILURE() << "the host failed no call";
    return false;
  }
  EXPECT_TRUE(host.violations.empty()) << host.violations.front();
  EXPECT_EQ(host.images_out, 0);
  if (status == kOfxStatOK && host.failure.empty()) {
    EXPECT_EQ(host.output.values, good.values) << "a frame reported done is right";
    return false;
  }
  const std::string &call = host.faulted_call;
  if (call == "Abort") {
    EXPECT_EQ(status, kOfxStatFailed);
  } else if (call == "FetchSuite") {
    EXPECT_NE(host.failure.find(std::to_string(kOfxStatErrMissingHostFeature)), std::string::npos)
        << host.failure;
  } else if (status != kOfxStatOK) {
    EXPECT_EQ(status, Host::kFault);
  } else {
    EXPECT_NE(host.failure.find(std::to_string(Host::kFault)), std::string::npos) << host.failure;
  }
  return true;
}

// The depth's full-scale value.
inline double Full(Depth d) { return d == Depth::kByte ? 255 : d == Depth::kShort ? 65535 : 1.0; }

}  // namespace ofxtest
