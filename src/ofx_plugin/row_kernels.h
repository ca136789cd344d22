// The shared row kernels on the kernels' own layout, which this shell's
// rows are converted to: one table per instruction set.
#pragma once

#include "layout.h"
#include "rows.h"

namespace morvalen {

namespace ofx {

using RowKernels = equalize::RowKernelsOf<equalize::KernelPixels>;

const RowKernels &Sse2RowKernels();
const RowKernels &Avx2RowKernels();
// The fastest the processor runs.
const RowKernels &ProcessorRowKernels();

}  // namespace ofx

}  // namespace morvalen
