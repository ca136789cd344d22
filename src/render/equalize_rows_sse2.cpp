// The row kernels in SSE2, which every x86-64 processor has.
#include "equalize_rows.h"
#include "kernels.h"

namespace morvalen {

namespace equalize {

const RowKernels &Sse2RowKernels() { return Kernels<Sse2, HostPixels>::kTable; }

const RowKernels &RowKernelsFor(Isa isa) {
  return isa == Isa::kAvx2 ? Avx2RowKernels() : Sse2RowKernels();
}

}  // namespace equalize

}  // namespace morvalen
