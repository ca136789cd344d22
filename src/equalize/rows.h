// The per-row work of the kernels' two passes, one set per instruction set:
// the plain SSE2 every x86-64 processor has, and AVX2 where the processor
// and the system offer it. Both give the same results. The rows are in the
// kernels' own layout: alpha, red, green, blue, on each depth's full scale;
// a host shell walks the rows, polls its host and picks the set once per frame.
#pragma once

#include <cstdint>

namespace morvalen {

namespace equalize {

// The screen channel as a pixel position (alpha 0, red 1, green 2, blue 3);
// the other two channels follow from it.
enum class Screen : int { kRed = 1, kGreen = 2, kBlue = 3 };

// First pass, what the clean plate's rows so far have shown: the peak plate
// dominance and, when not locked, the sample colour climbing in scan order.
template <typename Channel>
struct PlateMeasure {
  Channel peak;
  Channel red, green, blue;  // sample colour
};
// Float samples found in the plate are plate values, exact in single precision.
using Measure8 = PlateMeasure<uint8_t>;
using Measure16 = PlateMeasure<uint16_t>;
using MeasureFloat = PlateMeasure<float>;

// Second pass, the frame's constants. `stream`: the output is written past
// the caches, for frames larger than they are.
template <typename Channel>
struct LiftConstants {
  Screen screen;
  Channel red, green, blue;  // sample colour
  Channel peak;
  bool stream;
};

template <>
struct LiftConstants<float> {
  Screen screen;
  float peak;               // exact: it is a plate dominance (0 for none)
  double red, green, blue;  // sample colour
  // Every sample component is exact in single precision (always so when
  // found in the plate), so that its deficit may be taken in single precision.
  bool single_deficit;
  bool stream;
};

using Lift8 = LiftConstants<uint8_t>;
using Lift16 = LiftConstants<uint16_t>;
using LiftFloat = LiftConstants<float>;

// The two passes' row kernels for one pixel type: a struct of alpha, red,
// green and blue members in that order, of one channel type.
template <typename Pixel>
struct DepthRows {
  using Channel = decltype(Pixel::red);
  using Measure = PlateMeasure<Channel>;
  using Lift = LiftConstants<Channel>;
  void (*measure)(const Pixel *plate, int32_t width, Screen screen, bool climb, Measure *measure);
  void (*lift)(const Pixel *source, const Pixel *plate, Pixel *output, int32_t width,
               const Lift &lift);
};

// One instruction set's row kernels for a shell's three pixel types (Pixels::
// Pixel8, Pixel16, PixelFloat): Of<Pixels::Pixel16>() gives the 16-bit pair.
template <typename Pixels>
struct RowKernelsOf : DepthRows<typename Pixels::Pixel8>,
                      DepthRows<typename Pixels::Pixel16>,
                      DepthRows<typename Pixels::PixelFloat> {
  template <typename Pixel>
  const DepthRows<Pixel> &Of() const {
    return *this;
  }
};

enum class Isa { kSse2, kAvx2 };

// Asked of the processor on every call: nothing is kept between frames.
Isa ProcessorIsa();
bool IsaAvailable(Isa isa);

// Output frames of at least this many bytes are written past the caches.
constexpr int64_t kStreamOutputBytes = int64_t{16} << 20;

}  // namespace equalize

}  // namespace morvalen
