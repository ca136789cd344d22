// The probes in AVX2, built for AVX2 alone and called only where the
// processor has it.
#include "simd_probes_impl.h"

#ifndef __AVX2__
#error "simd_probes_avx2.cpp is built with AVX2 enabled"
#endif

namespace probes {

const Probes &Avx2Probes() { return ProbesOf<equalize::Avx2>::kTable; }

}  // namespace probes
