// The per-row work of the kernels' two passes, one set per instruction set:
// the plain SSE2 every x86-64 processor has, and AVX2 where the processor
// and the system offer it. Both give the same results; equalize.cpp walks the
// rows, polls the host and picks the set once per frame.
#pragma once

#include <cstdint>

#include "ae_effect.h"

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
using Measure8 = PlateMeasure<A_u_char>;
using Measure16 = PlateMeasure<A_u_short>;
using MeasureFloat = PlateMeasure<float>;

// Second pass, the frame's constants. `stream`: the output is written past
// the caches, for frames larger than they are.
struct Lift8 {
  Screen screen;
  A_u_char red, green, blue;  // sample colour
  A_u_char peak;
  bool stream;
};

struct Lift16 {
  Screen screen;
  A_u_short red, green, blue;  // sample colour
  A_u_short peak;
  bool stream;
};

struct LiftFloat {
  Screen screen;
  float peak;               // exact: it is a plate dominance (0 for none)
  double red, green, blue;  // sample colour
  // Every sample component is exact in single precision (always so when
  // found in the plate), so that its deficit may be taken in single precision.
  bool single_deficit;
  bool stream;
};

struct RowKernels {
  void (*measure8)(const PF_Pixel8 *plate, A_long width, Screen screen, bool climb,
                   Measure8 *measure);
  void (*measure16)(const PF_Pixel16 *plate, A_long width, Screen screen, bool climb,
                    Measure16 *measure);
  void (*measure_float)(const PF_PixelFloat *plate, A_long width, Screen screen, bool climb,
                        MeasureFloat *measure);
  void (*lift8)(const PF_Pixel8 *source, const PF_Pixel8 *plate, PF_Pixel8 *output, A_long width,
                const Lift8 &lift);
  void (*lift16)(const PF_Pixel16 *source, const PF_Pixel16 *plate, PF_Pixel16 *output,
                 A_long width, const Lift16 &lift);
  void (*lift_float)(const PF_PixelFloat *source, const PF_PixelFloat *plate, PF_PixelFloat *output,
                     A_long width, const LiftFloat &lift);
};

enum class Isa { kSse2, kAvx2 };

// Asked of the processor on every call: nothing is kept between frames.
Isa ProcessorIsa();
bool IsaAvailable(Isa isa);
// Only for an instruction set that is available.
const RowKernels &RowKernelsFor(Isa isa);

const RowKernels &Sse2RowKernels();
const RowKernels &Avx2RowKernels();

// Output frames of at least this many bytes are written past the caches.
constexpr int64_t kStreamOutputBytes = int64_t{16} << 20;

}  // namespace equalize
