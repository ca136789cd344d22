// The instruction sets' names, as test names and skip messages give them.
#pragma once

#include <string>

#include "equalize_rows.h"

namespace support {

inline std::string IsaName(morvalen::equalize::Isa isa) {
  return isa == morvalen::equalize::Isa::kAvx2 ? "avx2" : "sse2";
}

}  // namespace support
