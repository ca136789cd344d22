// The row kernels in AVX2, built for AVX2 alone and called only where
// the processor has it.
#include "kernels.h"
#include "row_kernels.h"

#ifndef __AVX2__
#error "kernels_avx2.cpp is built with AVX2 enabled"
#endif

namespace morvalen {

namespace ofx {

const RowKernels &Avx2RowKernels() {
  return equalize::Kernels<equalize::Avx2, equalize::KernelPixels>::kTable;
}

}  // namespace ofx

}  // namespace morvalen
