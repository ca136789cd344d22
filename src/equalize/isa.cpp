/*
 * Settles whether the AVX2 row kernels may run through one chain of CPUID and XCR0 checks, any
 * failed step leaving SSE2.
 */
#include <cpuid.h>

#include <cstdint>

#include "rows.h"

namespace morvalen {

namespace equalize {
namespace {

// The processor has AVX2 and the system saves the 32-byte registers.
bool HasAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
  // Must come before xgetbv, which faults as an invalid opcode unless the system has enabled
  // XSAVE.
  if ((ecx & (kOsXsave | kAvx)) != (kOsXsave | kAvx)) return false;
  uint32_t xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr uint32_t kSseAndAvxState = 0x6;
  // Both bits are needed, XMM (2) and upper YMM (4): 0x3 gives 0x2 and fails.
  if ((xcr0_low & kSseAndAvxState) != kSseAndAvxState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
}

}  // namespace

bool IsaAvailable(Isa isa) {
  switch (isa) {
    case Isa::kSse2:
      return true;
    case Isa::kAvx2:
      return HasAvx2();
  }
  return false;
}

Isa ProcessorIsa() { return HasAvx2() ? Isa::kAvx2 : Isa::kSse2; }

}  // namespace equalize

}  // namespace morvalen
