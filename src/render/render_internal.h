// What the pre-render and the render driver share: the checkout ids under
// which the layers are requested and fetched, and the rectangle rules.
#pragma once

#include "ae_effect.h"
#include "params.h"

namespace morvalen {

// A layer is fetched under the id it was requested with; both equal its parameter index.
enum { CHECKOUT_ID_INPUT = PARAM_INPUT, CHECKOUT_ID_CLEAN_PLATE = PARAM_CLEAN_PLATE };

// Empty when left >= right or top >= bottom.
bool RectIsEmpty(const PF_LRect &rect);
// Grows dest to cover src; an empty dest takes src's values as they are, even an empty src.
void RectUnion(const PF_LRect &src, PF_LRect *dest);

}  // namespace morvalen
