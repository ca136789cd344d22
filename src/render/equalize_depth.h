// Everything in which the three equalization kernels' frame work differs, one
// struct per depth: the pixel types and scale, how the sample colour is taken
// and written back, and the host facts (scratch world type, which AEGP World
// Suite creates the maps, when the maps' first pixels are fetched and when
// the sample-colour value is released). The structure they share is
// equalize.cpp; the per-pixel arithmetic lives in the row kernels
// (equalize_kernels.h), which the tests hold pixel by pixel to its plain form.
#pragma once

#include <cstdint>

#include "ae_effect.h"
#include "ae_suites.h"

namespace morvalen {

// 8 and 16 bits: integer channels on a full scale of kScale.
template <typename PixelT, typename ChannelT, uint32_t Scale>
struct IntegerDepth {
  using Pixel = PixelT;
  using Channel = ChannelT;
  using Peak = ChannelT;
  using SampleChannel = ChannelT;
  static constexpr uint32_t kScale = Scale;

  static SampleChannel PlateSample(Channel c) { return c; }

  // S × component truncated, limited to S; negative and NaN give 0.
  static SampleChannel LockedSample(double component) {
    const double v = kScale * component;
    if (!(v > 0.0)) return 0;
    if (v >= kScale) return static_cast<SampleChannel>(kScale);
    return static_cast<SampleChannel>(v);
  }

  // n / S reads back as n: S × (n / S) truncates to n for every channel value.
  static double WriteBack(SampleChannel c) { return c / static_cast<double>(kScale); }
};

// 32-bit float on a scale of 1.0, no limits anywhere.
struct FloatDepth {
  using Pixel = PF_PixelFloat;
  using Channel = float;
  using Peak = double;
  using SampleChannel = double;

  static SampleChannel PlateSample(float c) { return c; }
  // Locked components are used as they are.
  static SampleChannel LockedSample(double component) { return component; }
  // Exact in single precision, so a later locked render reads it back as it is.
  static double WriteBack(SampleChannel c) { return static_cast<float>(c); }
};

struct Depth8 : IntegerDepth<PF_Pixel8, A_u_char, 255> {
  static constexpr AEGP_WorldType kMapType = AEGP_WorldType_8;
  using MapSuite = AEGP_WorldSuite3;  // creates the maps
  static constexpr bool kMapBaseAfterStream = false;
  static constexpr bool kValueHeldToFinish = false;
  static A_Err MapBase(const AEGP_WorldSuite3 *suite, AEGP_WorldH world, Pixel **base) {
    return suite->AEGP_GetBaseAddr8(world, base);
  }
};

// The deep kernels fetch the maps' first pixels only once the sample-colour
// stream is open, and hold its value until after the second pass.
struct Depth16 : IntegerDepth<PF_Pixel16, A_u_short, 32768> {
  static constexpr AEGP_WorldType kMapType = AEGP_WorldType_16;
  using MapSuite = AEGP_WorldSuite2;
  static constexpr bool kMapBaseAfterStream = true;
  static constexpr bool kValueHeldToFinish = true;
  static A_Err MapBase(const AEGP_WorldSuite3 *suite, AEGP_WorldH world, Pixel **base) {
    return suite->AEGP_GetBaseAddr16(world, base);
  }
};

struct DepthFloat : FloatDepth {
  static constexpr AEGP_WorldType kMapType = AEGP_WorldType_32;
  using MapSuite = AEGP_WorldSuite2;
  static constexpr bool kMapBaseAfterStream = true;
  static constexpr bool kValueHeldToFinish = true;
  static A_Err MapBase(const AEGP_WorldSuite3 *suite, AEGP_WorldH world, Pixel **base) {
    return suite->AEGP_GetBaseAddr32(world, base);
  }
};

}  // namespace morvalen
