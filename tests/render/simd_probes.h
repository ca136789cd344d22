// Exhaustive checks of the kernels' vector divisions and reciprocals against
// exact integer answers, run in the instruction set each probe file is built
// for (simd_probes_sse2.cpp, simd_probes_avx2.cpp). They return what they
// found; simd_exact_test.cpp, built plainly, asks and reports.
#pragma once

#include <cstdint>

namespace probes {

// How many lanes disagreed, and the first of them.
struct Mismatch {
  uint64_t count = 0;
  uint32_t x = 0, y = 0;  // the inputs, in the order the probe names them
  uint32_t got = 0, want = 0;
};

struct Probes {
  // What the 8-bit normalisation gives for every dominance v and peak from 1
  // to 255, into out[peak × 256 + v]; and the 8-bit visibility for every a
  // over every b, into out[b × 256 + a]. The test holds them to the effect's
  // own double-precision arithmetic.
  void (*normalise8)(uint8_t *out);
  void (*visibility8)(uint8_t *out);
  // ⌊x / 255⌋ for every x below 2^16.
  Mismatch (*divide_by_255)();
  // ⌊d × w / 255⌋ for every pair of bytes (d, w).
  Mismatch (*weight8)();
  // min(65535, ⌊v × 32768 / peak⌋) for every v below 2^16 and peak in [begin, end).
  Mismatch (*normalise16)(uint32_t begin, uint32_t end);
  // a where b is 0 or 32768, else min(32768, ⌊32768 × a / b⌋), for every a
  // below 2^16 and b in [begin, end).
  Mismatch (*visibility16)(uint32_t begin, uint32_t end);
  // min(65535, ⌊d × w / 32768⌋) for every w below 2^16 and d in [begin, end).
  Mismatch (*weight16)(uint32_t begin, uint32_t end);
  // Single-precision quotients against double-precision ones rounded to
  // single precision, bit for bit: count pseudo-random pairs from seed,
  // then pairs of special values. x and y hold the operands' bits.
  Mismatch (*divide_float)(uint32_t seed, uint32_t count);
};

const Probes &Sse2Probes();
const Probes &Avx2Probes();

}  // namespace probes
