// The row kernels in AVX2, built for AVX2 alone and called only where
// ProcessorIsa() finds it.
#include "equalize_rows.h"
#include "kernels.h"

namespace morvalen {

#ifndef __AVX2__
#error "equalize_rows_avx2.cpp is built with AVX2 enabled"
#endif

namespace equalize {

const RowKernels &Avx2RowKernels() { return Kernels<Avx2, HostPixels>::kTable; }

}  // namespace equalize

}  // namespace morvalen
