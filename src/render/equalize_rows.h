// The shared row kernels (rows.h) on the host's own pixel records, whose
// channels are in the kernels' order: one table per instruction set, built
// in equalize_rows_sse2.cpp and equalize_rows_avx2.cpp.
#pragma once

#include "ae_effect.h"
#include "rows.h"

namespace morvalen {

namespace equalize {

struct HostPixels {
  using Pixel8 = PF_Pixel8;
  using Pixel16 = PF_Pixel16;
  using PixelFloat = PF_PixelFloat;
};

using RowKernels = RowKernelsOf<HostPixels>;

// Only for an instruction set that is available.
const RowKernels &RowKernelsFor(Isa isa);

const RowKernels &Sse2RowKernels();
const RowKernels &Avx2RowKernels();

}  // namespace equalize

}  // namespace morvalen
