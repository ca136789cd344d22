// The arithmetic in which the depths differ outside the row kernels: the
// pixel type and scale, how the sample colour is taken from the plate or
// from a locked colour, and the value a found colour is shown as. A shell
// adds its own host facts to these.
#pragma once

#include <cstdint>

namespace morvalen {

namespace equalize {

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
template <typename PixelT>
struct FloatDepth {
  using Pixel = PixelT;
  using Channel = float;
  using Peak = double;
  using SampleChannel = double;

  static SampleChannel PlateSample(float c) { return c; }
  // Locked components are used as they are.
  static SampleChannel LockedSample(double component) { return component; }
  // Exact in single precision, so a later locked render reads it back as it is.
  static double WriteBack(SampleChannel c) { return static_cast<float>(c); }
};

}  // namespace equalize

}  // namespace morvalen
