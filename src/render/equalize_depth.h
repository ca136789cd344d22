// Everything in which the three equalization kernels' frame work differs, one
// struct per depth: the shared depth arithmetic (equalize/depth.h) on the
// host's pixel records, and the host facts (scratch world type, which AEGP
// World Suite creates the maps, when the maps' first pixels are fetched and
// when the sample-colour value is released). The structure they share is
// equalize.cpp; the per-pixel arithmetic lives in the row kernels
// (equalize/kernels.h), which the tests hold pixel by pixel to its plain form.
#pragma once

#include <cstdint>

#include "ae_effect.h"
#include "ae_suites.h"
#include "depth.h"

namespace morvalen {

using equalize::IntegerDepth;
using FloatDepth = equalize::FloatDepth<PF_PixelFloat>;

struct Depth8 : IntegerDepth<PF_Pixel8, A_u_char, 255> {
  static constexpr AEGP_WorldType kMapType = AEGP_WorldType_8;
  using MapSuite = AEGP_WorldSuite3;  // creates the maps
  static constexpr bool kMapBaseAfterStream = false;
  static constexpr bool kValueHeldToFinish = false;
  static A_Err MapBase(const AEGP_WorldSuite3 *suite, AEGP_WorldH world, Pixel **base) {
    return suite->AEGP_GetBaseAddr8(world, base);
  }
};

// The deep kernels fetch the maps' first pixels only once the sample-colour
// stream is open, and hold its value until after the second pass.
struct Depth16 : IntegerDepth<PF_Pixel16, A_u_short, 32768> {
  static constexpr AEGP_WorldType kMapType = AEGP_WorldType_16;
  using MapSuite = AEGP_WorldSuite2;
  static constexpr bool kMapBaseAfterStream = true;
  static constexpr bool kValueHeldToFinish = true;
  static A_Err MapBase(const AEGP_WorldSuite3 *suite, AEGP_WorldH world, Pixel **base) {
    return suite->AEGP_GetBaseAddr16(world, base);
  }
};

struct DepthFloat : FloatDepth {
  static constexpr AEGP_WorldType kMapType = AEGP_WorldType_32;
  using MapSuite = AEGP_WorldSuite2;
  static constexpr bool kMapBaseAfterStream = true;
  static constexpr bool kValueHeldToFinish = true;
  static A_Err MapBase(const AEGP_WorldSuite3 *suite, AEGP_WorldH world, Pixel **base) {
    return suite->AEGP_GetBaseAddr32(world, base);
  }
};

}  // namespace morvalen
