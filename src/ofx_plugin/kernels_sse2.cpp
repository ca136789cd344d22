// The row kernels in SSE2, which every x86-64 processor has.
#include "kernels.h"
#include "row_kernels.h"

namespace morvalen {

namespace ofx {

const RowKernels &Sse2RowKernels() {
  return equalize::Kernels<equalize::Sse2, equalize::KernelPixels>::kTable;
}

const RowKernels &ProcessorRowKernels() {
  return equalize::ProcessorIsa() == equalize::Isa::kAvx2 ? Avx2RowKernels() : Sse2RowKernels();
}

}  // namespace ofx

}  // namespace morvalen
