// The instruction sets' names, as test names and skip messages give them.
#pragma once

#include <string>

#include "equalize_rows.h"

namespace support {

inline std::string IsaName(equalize::Isa isa) {
  return isa == equalize::Isa::kAvx2 ? "avx2" : "sse2";
}

}  // namespace support
