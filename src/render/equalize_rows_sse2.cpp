// The row kernels in SSE2, which every x86-64 processor has.
#include "equalize_kernels.h"

namespace morvalen {

namespace equalize {

const RowKernels &Sse2RowKernels() { return Kernels<Sse2>::kTable; }

}  // namespace equalize

}  // namespace morvalen
