// The frame's arithmetic around the row kernels, for any host: the sample
// colour taken from a locked colour or from the plate's first pixel, the
// first pass over the plate (peak dominance, sample colour climbing), the
// second pass's constants, and the second pass. Rows come from the shell
// through functions, in scan order (top row first), in the kernels' layout;
// after each row the shell's poll runs, and a non-zero result stops the pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "rows.h"

namespace morvalen {

namespace equalize {

template <typename Depth>
struct SampleColour {
  typename Depth::SampleChannel red, green, blue;
};

template <typename Depth>
SampleColour<Depth> LockedSampleOf(double red, double green, double blue) {
  return {Depth::LockedSample(red), Depth::LockedSample(green), Depth::LockedSample(blue)};
}

// The unlocked search starts from the plate's first pixel in scan order.
template <typename Depth>
SampleColour<Depth> PlateSampleOf(const typename Depth::Pixel &first) {
  return {Depth::PlateSample(first.red), Depth::PlateSample(first.green),
          Depth::PlateSample(first.blue)};
}

// First pass, over the clean plate alone: the peak plate dominance and,
// when not locked, the sample colour climbing through the plate in scan
// order. Plate values are exact in every depth's measure. plate_row(y)
// gives row y; poll(y) runs after each row.
template <typename Depth, typename PlateRow, typename Poll>
auto MeasurePlate(const DepthRows<typename Depth::Pixel> &rows, int32_t width, int32_t height,
                  Screen screen, bool locked, PlateRow &&plate_row, Poll &&poll,
                  SampleColour<Depth> *sample, typename Depth::Peak *peak) -> decltype(poll(0)) {
  using Measure = typename DepthRows<typename Depth::Pixel>::Measure;
  using Channel = decltype(Measure::peak);
  Measure m = {static_cast<Channel>(*peak), 0, 0, 0};
  if (!locked) {
    m.red = static_cast<Channel>(sample->red);
    m.green = static_cast<Channel>(sample->green);
    m.blue = static_cast<Channel>(sample->blue);
  }
  decltype(poll(0)) err = 0;
  for (int32_t y = 0; y < height && err == 0; ++y) {
    rows.measure(plate_row(y), width, screen, !locked, &m);
    err = poll(y);
  }
  *peak = m.peak;
  if (!locked) *sample = {m.red, m.green, m.blue};
  return err;
}

// Whether a frame's output is written past the caches.
template <typename Pixel>
bool StreamsOutput(int32_t width, int32_t height) {
  return static_cast<int64_t>(width) * height * static_cast<int64_t>(sizeof(Pixel)) >=
         kStreamOutputBytes;
}

// The second pass's constants: the integer depths take the frame's values
// as they are.
template <typename Depth>
LiftConstants<typename Depth::Channel> LiftFor(Screen screen, const SampleColour<Depth> &sample,
                                               typename Depth::Peak peak, bool stream) {
  if constexpr (std::is_same_v<typename Depth::Channel, float>) {
    // Float: the peak as the plate dominance it is, and whether every
    // deficit may be taken in single precision.
    const auto single = [](double c) {
      return std::fabs(c) <= std::numeric_limits<float>::max() &&
             static_cast<double>(static_cast<float>(c)) == c;
    };
    return {screen,      static_cast<float>(peak),
            sample.red,  sample.green,
            sample.blue, single(sample.red) && single(sample.green) && single(sample.blue),
            stream};
  } else {
    return {screen, sample.red, sample.green, sample.blue, peak, stream};
  }
}

// Second pass: each pixel lifted towards the sample colour by the plate's
// deficit, weighted by how much screen shows through. lift_row(y) works row
// y (the shell's rows handed to lift, with the constants); rows finished
// before a stop stay written.
template <typename LiftRow, typename Poll>
auto LiftRows(int32_t height, LiftRow &&lift_row, Poll &&poll) -> decltype(poll(0)) {
  for (int32_t y = 0; y < height; ++y) {
    lift_row(y);
    if (const auto err = poll(y)) return err;
  }
  return 0;
}

}  // namespace equalize

}  // namespace morvalen
