// The probes of simd_probes.h over an instruction-set wrapper; each probe
// file builds its own copy (internal linkage), for its instruction set.
#pragma once

#include <cstring>

#include "equalize_simd.h"
#include "simd_probes.h"

namespace probes {

// White-box: the module's own names.
using namespace morvalen;
namespace {

// Each probe lays out its inputs in lanes, runs one kernel function over them a whole vector at a
// time, stores the results, and then walks the lanes in scalar code. The two 8-bit table probes
// hand their results back for the caller to judge. The others compare each lane with a scalar
// answer and gather disagreements through Note. The probes share no mutable state, so separate
// ranges can be run independently.
constexpr uint32_t kAll = 65536;

// Later mismatches raise the count but leave the first one's inputs and values in place.
void Note(Mismatch *m, uint32_t x, uint32_t y, uint32_t got, uint32_t want) {
  if (m->count++ == 0) {
    m->x = x;
    m->y = y;
    m->got = got;
    m->want = want;
  }
}

// ⌊n × step / divisor⌋ for n = 0, 1, 2, … in turn, by exact integer steps.
class Quotients {
 public:
  // Keeps quotient_ × divisor_ + remainder_ equal to n × step with remainder_ below divisor_, so
  // the divisor must not be 0. With step 32768 and divisor 3, whole_ is 10922 and part_ is 2, and
  // the answers run 0, 10922, 21845.
  Quotients(uint64_t step, uint64_t divisor)
      : whole_(step / divisor), part_(step % divisor), divisor_(divisor) {}
  uint64_t Next() {
    const uint64_t q = quotient_;
    quotient_ += whole_;
    remainder_ += part_;
    // One subtraction is enough: remainder_ and part_ were both below the divisor, so their sum is
    // below twice it.
    if (remainder_ >= divisor_) {
      remainder_ -= divisor_;
      ++quotient_;
    }
    return q;
  }

 private:
  uint64_t whole_, part_, divisor_;
  uint64_t quotient_ = 0, remainder_ = 0;
};

// The comparison is made in 64 bits, so the narrowing cast is reached only by a value below the
// limit.
uint32_t Limit(uint64_t v, uint32_t limit) { return v < limit ? static_cast<uint32_t>(v) : limit; }

// Lanes of every value below 2^16, and room for what a probe makes of them;
// on the heap (too large for a stack) and without std templates, whose
// shared instances the AVX2 copy must not provide.
template <typename T>
class Lanes {
 public:
  // T needs at least 16 bits for in_[i] to equal i. The output lanes hold nothing defined until a
  // probe has stored into them.
  Lanes() : in_(new T[kAll]), out_(new T[kAll]) {
    for (uint32_t i = 0; i < kAll; ++i) in_[i] = static_cast<T>(i);
  }
  ~Lanes() {
    delete[] in_;
    delete[] out_;
  }
  // A copy would delete the same two arrays a second time.
  Lanes(const Lanes &) = delete;
  Lanes &operator=(const Lanes &) = delete;
  const T *in() const { return in_; }
  T *out() { return out_; }

 private:
  T *in_;
  T *out_;
};

template <typename V>
struct ProbesOf {
  using I = typename V::I;
  // Lane counts of 4, 8 or 16 divide 256 and 65536, so the loops below end exactly at the end of
  // their arrays.
  static constexpr int k16 = V::kBytes / 2;  // 16-bit lanes per vector
  static constexpr int k32 = V::kBytes / 4;  // 32-bit lanes per vector

  // Row 0 of out is left unwritten, since peaks start at 1.
  static void Normalise8(uint8_t *out) {
    alignas(32) uint16_t v[256];
    for (uint32_t i = 0; i < 256; ++i) v[i] = static_cast<uint16_t>(i);
    for (uint32_t peak = 1; peak < 256; ++peak) {
      const equalize::Peak8<V> k = equalize::Peak8Of<V>(static_cast<A_u_char>(peak));
      alignas(32) uint16_t q[256];
      for (uint32_t i = 0; i < 256; i += k16) {
        V::Store(q + i, equalize::Normalise8<V>(V::Load(v + i), k));
      }
      for (uint32_t i = 0; i < 256; ++i) out[peak * 256 + i] = static_cast<uint8_t>(q[i]);
    }
  }

  static void Visibility8(uint8_t *out) {
    alignas(32) uint32_t a[256], q[256];
    for (uint32_t i = 0; i < 256; ++i) a[i] = i;
    for (uint32_t b = 0; b < 256; ++b) {
      for (uint32_t i = 0; i < 256; i += k32) {
        V::Store(q + i, equalize::Visibility8<V>(V::Load(a + i), V::Set32(b)));
      }
      for (uint32_t i = 0; i < 256; ++i) out[b * 256 + i] = static_cast<uint8_t>(q[i]);
    }
  }

  static Mismatch DivideBy255() {
    Lanes<uint16_t> lanes;
    const uint16_t *in = lanes.in();
    uint16_t *out = lanes.out();
    for (uint32_t x = 0; x < kAll; x += k16) {
      V::Store(out + x, equalize::DivideBy255<V>(V::Load(in + x)));
    }
    Mismatch m;
    for (uint32_t x = 0; x < kAll; ++x) {
      if (out[x] != x / 255) Note(&m, x, 0, out[x], x / 255);
    }
    return m;
  }

  // Byte lanes: every d against one w per pass.
  static Mismatch Weight8() {
    alignas(32) uint8_t d[256], out[256];
    for (uint32_t i = 0; i < 256; ++i) d[i] = static_cast<uint8_t>(i);
    Mismatch m;
    for (uint32_t w = 0; w < 256; ++w) {
      for (uint32_t i = 0; i < 256; i += V::kBytes) {
        V::Store(out + i, equalize::Weight8<V>(V::Load(d + i), V::Set8(static_cast<uint8_t>(w))));
      }
      for (uint32_t i = 0; i < 256; ++i) {
        if (out[i] != i * w / 255) Note(&m, i, w, out[i], i * w / 255);
      }
    }
    return m;
  }

  // begin must be at least 1, because Quotients divides by the peak. end may be 65536, which
  // leaves the last peak at 65535, still within 16 bits.
  static Mismatch Normalise16(uint32_t begin, uint32_t end) {
    Lanes<uint32_t> lanes;
    const uint32_t *v = lanes.in();
    uint32_t *out = lanes.out();
    Mismatch m;
    for (uint32_t peak = begin; peak < end; ++peak) {
      const equalize::Peak16<V> k = equalize::Peak16Of<V>(static_cast<A_u_short>(peak));
      for (uint32_t i = 0; i < kAll; i += k32) {
        V::Store(out + i, equalize::Normalise16<V>(V::Load(v + i), k));
      }
      Quotients q(32768, peak);
      for (uint32_t i = 0; i < kAll; ++i) {
        // The limit matters when v is well above the peak: v 65535 over peak 20000 gives 107372,
        // stored as 65535.
        const uint32_t want = Limit(q.Next(), 65535);
        if (out[i] != want) Note(&m, i, peak, out[i], want);
      }
    }
    return m;
  }

  static Mismatch Visibility16(uint32_t begin, uint32_t end) {
    Lanes<uint32_t> lanes;
    const uint32_t *a = lanes.in();
    uint32_t *out = lanes.out();
    Mismatch m;
    for (uint32_t b = begin; b < end; ++b) {
      const I divisor = V::Set32(b);
      for (uint32_t i = 0; i < kAll; i += k32) {
        V::Store(out + i, equalize::Visibility16<V>(V::Load(a + i), divisor));
      }
      // For these two divisors a passes through without the limit: a 40000 over 32768 stays 40000
      // rather than becoming 32768. The divisor 1 given to Quotients merely avoids a division by
      // 0, as its answers are then ignored.
      const bool keep = b == 0 || b == 32768;
      Quotients q(32768, keep ? 1 : b);
      for (uint32_t i = 0; i < kAll; ++i) {
        const uint64_t quotient = q.Next();
        const uint32_t want = keep ? i : Limit(quotient, 32768);
        if (out[i] != want) Note(&m, i, b, out[i], want);
      }
    }
    return m;
  }

  static Mismatch Weight16(uint32_t begin, uint32_t end) {
    Lanes<uint16_t> lanes;
    const uint16_t *w = lanes.in();
    uint16_t *out = lanes.out();
    Mismatch m;
    for (uint32_t d = begin; d < end; ++d) {
      const I factor = V::Set16(static_cast<uint16_t>(d));
      for (uint32_t i = 0; i < kAll; i += k16) {
        V::Store(out + i, equalize::Weight16<V>(factor, V::Load(w + i)));
      }
      for (uint32_t i = 0; i < kAll; ++i) {
        // The product is formed before the shift. The largest, 65535 × 65535, shifts down to
        // 131068 and is limited to 65535.
        const uint32_t want = Limit(uint64_t{d} * i >> 15, 65535);
        if (out[i] != want) Note(&m, d, i, out[i], want);
      }
    }
    return m;
  }

  // The random part runs in whole batches, so a count that is not a multiple of 1024 is rounded
  // up.
  static Mismatch DivideFloat(uint32_t seed, uint32_t count) {
    // Finite values of every size, signed zeros, subnormals, infinities, NaNs.
    static const uint32_t kSpecial[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000,
                                        0x3F800000, 0xBF800000, 0x3F7FFFFF, 0x3F800001, 0x7F7FFFFF,
                                        0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7FA00001,
                                        0xFFC12345, 0x3EAAAAAB, 0x4B800001, 0x33800000, 0x0B000001,
                                        0x74000000, 0x00400000};
    constexpr uint32_t kSpecials = sizeof kSpecial / sizeof kSpecial[0];
    constexpr uint32_t kBatch = 1024;
    alignas(32) uint32_t x[kBatch], y[kBatch], out[kBatch];
    Mismatch m;
    // A xorshift state of 0 would stay 0, so the 1 keeps seed 0 usable.
    uint32_t state = seed * 2654435761u + 1;
    const auto next = [&] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    // Divides whole vectors but compares all n lanes, so n must be a multiple of k32 or the tail
    // would be compared with stale output.
    const auto check = [&](uint32_t n) {
      for (uint32_t i = 0; i + k32 <= n; i += k32) {
        V::Store(out + i, V::AsI(V::DivF(V::AsF(V::Load(x + i)), V::AsF(V::Load(y + i)))));
      }
      for (uint32_t i = 0; i < n; ++i) {
        float a, b;
        std::memcpy(&a, &x[i], 4);
        std::memcpy(&b, &y[i], 4);
        const float want_value =
            static_cast<float>(static_cast<double>(a) / static_cast<double>(b));
        uint32_t want;
        std::memcpy(&want, &want_value, 4);
        // Any NaN stands for any NaN; everything else bit for bit.
        const bool both_nan =
            (out[i] & 0x7FFFFFFF) > 0x7F800000 && (want & 0x7FFFFFFF) > 0x7F800000;
        if (out[i] != want && !both_nan) Note(&m, x[i], y[i], out[i], want);
      }
    };
    for (uint32_t done = 0; done < count; done += kBatch) {
      for (uint32_t i = 0; i < kBatch; ++i) {
        x[i] = next();
        // Divisors near the dividend as often as anywhere, as plate and source values are.
        y[i] = (i & 1) ? next() : x[i] ^ (next() & 0x007FFFFF);
      }
      check(kBatch);
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < kSpecials; ++i) {
      for (uint32_t j = 0; j < kSpecials; ++j) {
        x[n] = kSpecial[i];
        y[n] = kSpecial[j];
        if (++n == kBatch) {
          check(n);
          n = 0;
        }
      }
    }
    // The 22 special values make 484 pairs. Lanes of 8 need four more to reach 488, filled with
    // 1.0 / 1.0; lanes of 4 need none.
    while (n % k32 != 0) {  // whole vectors
      x[n] = y[n] = 0x3F800000;
      ++n;
    }
    check(n);
    return m;
  }

  // The order must follow the members of Probes. Several share a signature, so swapping two of
  // those would still compile.
  static constexpr Probes kTable = {Normalise8,  Visibility8,  DivideBy255, Weight8,
                                    Normalise16, Visibility16, Weight16,    DivideFloat};
};

}  // namespace
}  // namespace probes
