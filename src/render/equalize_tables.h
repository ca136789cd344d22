// What the 8-bit kernel looks up per pixel instead of dividing: built once
// per frame from the peak plate dominance, with the arithmetic of
// equalize_depth.h carried out exactly, entry by entry.
#pragma once

#include "ae_effect.h"

namespace equalize {

struct Tables8 {
  // The visibility of a source dominance over a plate dominance, both
  // normalised by the peak: [D(p) × 256 + D(s)].
  A_u_char visibility[256 * 256];
  // The source alpha against the plate alpha: [p.alpha × 256 + s.alpha].
  A_u_char alpha_visibility[256 * 256];
};
void BuildTables8(A_u_char peak, Tables8 *tables);

}  // namespace equalize
