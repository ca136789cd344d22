// The probes in SSE2.
#include "simd_probes_impl.h"

namespace probes {

const Probes &Sse2Probes() { return ProbesOf<equalize::Sse2>::kTable; }

}  // namespace probes
