// The equalization of one pixel, step by step in each depth's own integer or
// float arithmetic: what the row kernels compute many lanes at a time. The
// row-kernel tests hold every kernel to it pixel by pixel.
//
// 8 and 16 bits: the integer forms give exactly what the levels mapping and
// the visibility quotient give when evaluated in double precision. 16-bit
// channels above the full scale (up to 65535) run through the same formulas
// with every product in unsigned 32 or 64 bits; since the sum with the source
// is limited to full scale, such pixels come out at most 32768.
//
// Float: dominance, weighting and sum in single precision; normalisation,
// visibility and deficit in double, each stored back in single precision.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "equalize_depth.h"

namespace support {

template <typename Depth>
struct IntegerArithmetic {
  using Channel =
      typename Depth::Channel;  // also a dominance, a normalised dominance, a visibility
  using Peak = typename Depth::Peak;
  using SampleChannel = typename Depth::SampleChannel;
  static constexpr uint32_t kScale = Depth::kScale;
  static constexpr uint32_t kChannelMax = std::numeric_limits<Channel>::max();

  // screen − max(other1, other2) when positive, else 0.
  static Channel Dominance(Channel screen, Channel other1, Channel other2) {
    const Channel other = std::max(other1, other2);
    return screen > other ? static_cast<Channel>(screen - other) : Channel{0};
  }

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

struct FloatArithmetic {
  using Channel = float;
  using Peak = double;
  using SampleChannel = double;

  static Channel Dominance(float screen, float other1, float other2) {
    const float d = screen - std::max(other1, other2);
    return d > 0.0f ? d : 0.0f;
  }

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

template <typename Depth>
struct PixelArithmetic;
template <>
struct PixelArithmetic<morvalen::Depth8> : IntegerArithmetic<morvalen::Depth8> {};
template <>
struct PixelArithmetic<morvalen::Depth16> : IntegerArithmetic<morvalen::Depth16> {};
template <>
struct PixelArithmetic<morvalen::DepthFloat> : FloatArithmetic {};

}  // namespace support
