#include "equalize_tables.h"

#include <algorithm>
#include <cstdint>

#include "equalize_depth.h"

namespace equalize {
namespace {

// ⌊n × step / divisor⌋ for n = 0, 1, 2, … in turn, exact, with one division in all.
class Quotients {
 public:
  Quotients(uint32_t step, uint32_t divisor)
      : whole_(step / divisor), part_(step % divisor), divisor_(divisor) {}
  uint32_t Next() {
    const uint32_t q = quotient_;
    quotient_ += whole_;
    remainder_ += part_;
    if (remainder_ >= divisor_) {
      remainder_ -= divisor_;
      ++quotient_;
    }
    return q;
  }

 private:
  uint32_t whole_, part_, divisor_;
  uint32_t quotient_ = 0, remainder_ = 0;
};

}  // namespace

// Entry by entry what Depth8::Normalise and Depth8::Visibility give.
void BuildTables8(A_u_char peak, Tables8 *tables) {
  constexpr uint32_t kScale = Depth8::kScale;
  // Visibility of a over b; a plate value of 0 or full scale leaves a as it is.
  for (uint32_t b = 0; b < 256; ++b) {
    A_u_char *row = &tables->alpha_visibility[b * 256];
    if (b == 0 || b == kScale) {
      for (uint32_t a = 0; a < 256; ++a) row[a] = static_cast<A_u_char>(a);
      continue;
    }
    Quotients q(kScale, b);
    for (uint32_t a = 0; a < 256; ++a) row[a] = static_cast<A_u_char>(std::min(kScale, q.Next()));
  }
  A_u_char normalised[256] = {};
  if (peak != 0) {
    Quotients q(kScale, peak);
    for (uint32_t v = 0; v < 256; ++v) {
      normalised[v] = static_cast<A_u_char>(std::min(kScale, q.Next()));
    }
  }
  for (uint32_t dp = 0; dp < 256; ++dp) {
    const A_u_char *by_source = &tables->alpha_visibility[normalised[dp] * 256];
    A_u_char *row = &tables->visibility[dp * 256];
    for (uint32_t ds = 0; ds < 256; ++ds) row[ds] = by_source[normalised[ds]];
  }
}

}  // namespace equalize
