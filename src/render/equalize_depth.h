// Everything in which the three equalization kernels differ, one struct per
// depth: the pixel arithmetic (scale, limits, alpha, where float rounding
// happens) and the host facts (scratch world type, which AEGP World Suite
// creates the maps, when the maps' first pixels are fetched and when the
// sample-colour value is released). The structure they share is equalize.cpp.
//
// The per-pixel arithmetic here is what the row kernels (equalize_kernels.h)
// compute many lanes at a time; tests hold them to it pixel by pixel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ae_effect.h"
#include "ae_suites.h"

namespace morvalen {

// 8 and 16 bits: integer channels on a full scale of kScale. The integer
// forms below give exactly what the levels mapping and the visibility
// quotient give when evaluated in double precision.
//
// 16-bit channels above the full scale (up to 65535) run through the same
// formulas with every product in unsigned 32 or 64 bits; since the sum with
// the source is limited to full scale, such pixels come out at most 32768.
template <typename PixelT, typename ChannelT, uint32_t Scale>
struct IntegerDepth {
  using Pixel = PixelT;
  using Channel = ChannelT;  // also a dominance, a normalised dominance, a visibility
  using Peak = ChannelT;
  using SampleChannel = ChannelT;
  static constexpr uint32_t kScale = Scale;
  static constexpr uint32_t kChannelMax = std::numeric_limits<ChannelT>::max();

  // screen − max(other1, other2) when positive, else 0.
  static Channel Dominance(Channel screen, Channel other1, Channel other2) {
    const Channel other = std::max(other1, other2);
    return screen > other ? static_cast<Channel>(screen - other) : Channel{0};
  }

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

  // The levels mapping with in-white at the peak: ⌊v × S / peak⌋, limited to
  // what the channel holds (so 16 bits keep values up to 65535); 0 for a peak of 0.
  static Channel Normalise(Channel v, Peak peak) {
    if (peak == 0) return 0;
    return static_cast<Channel>(
        std::min<uint64_t>(kChannelMax, static_cast<uint64_t>(v) * kScale / peak));
  }

  // min(S, ⌊S × a / b⌋); a plate value of 0 or full scale leaves a unchanged.
  static Channel Visibility(Channel a, Channel b) {
    if (b == 0 || b == kScale) return a;
    return static_cast<Channel>(std::min<uint64_t>(kScale, static_cast<uint64_t>(a) * kScale / b));
  }

  // s + ⌊amount × visibility / S⌋, limited to S.
  static Channel Lift(Channel s, uint32_t amount, Channel visibility) {
    const uint32_t weighted = amount * visibility / kScale;
    return static_cast<Channel>(std::min<uint32_t>(kScale, weighted + s));
  }

  static Channel Colour(Channel s, Channel p, SampleChannel sample, Channel visibility) {
    const uint32_t deficit = sample >= p ? static_cast<uint32_t>(sample - p) : 0u;
    return Lift(s, deficit, visibility);
  }

  // The source alpha against the plate alpha, lifted by the plate alpha.
  static Channel Alpha(Channel s_alpha, Channel p_alpha) {
    return Lift(s_alpha, p_alpha, Visibility(s_alpha, p_alpha));
  }
};

// 32-bit float on a scale of 1.0, no limits anywhere; dominance, weighting and
// sum in single precision, normalisation, visibility and deficit in double,
// each stored back in single precision.
struct FloatArith {
  using Pixel = PF_PixelFloat;
  using Channel = float;
  using Peak = double;
  using SampleChannel = double;

  static Channel Dominance(float screen, float other1, float other2) {
    const float d = screen - std::max(other1, other2);
    return d > 0.0f ? d : 0.0f;
  }

  static SampleChannel PlateSample(float c) { return c; }
  // Locked components are used as they are.
  static SampleChannel LockedSample(double component) { return component; }
  // Exact in single precision, so a later locked render reads it back as it is.
  static double WriteBack(SampleChannel c) { return static_cast<float>(c); }

  static Channel Normalise(float v, Peak peak) {
    return peak == 0.0 ? 0.0f : static_cast<float>(v / peak);
  }

  static Channel Visibility(float a, float b) {
    return b == 0.0f ? a : static_cast<float>(static_cast<double>(a) / b);
  }

  static Channel Colour(float s, float p, SampleChannel sample, float visibility) {
    const double deficit = sample - p;
    const float amount = deficit < 0.0 ? 0.0f : static_cast<float>(deficit);
    const float weighted = amount * visibility;
    return weighted + s;
  }

  // Alpha is neither weighted nor summed: the output keeps the plate's alpha.
  static Channel Alpha(float, float p_alpha) { return p_alpha; }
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

struct DepthFloat : FloatArith {
  static constexpr AEGP_WorldType kMapType = AEGP_WorldType_32;
  using MapSuite = AEGP_WorldSuite2;
  static constexpr bool kMapBaseAfterStream = true;
  static constexpr bool kValueHeldToFinish = true;
  static A_Err MapBase(const AEGP_WorldSuite3 *suite, AEGP_WorldH world, Pixel **base) {
    return suite->AEGP_GetBaseAddr32(world, base);
  }
};

}  // namespace morvalen
