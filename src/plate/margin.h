// Distances to what is not screen, for the margin kept around the subject.
#pragma once

#include <cstdint>

namespace cleanplate {

// Distance along a row of `w` pixels to the nearest one whose `mask` is 0,
// up to `cap` (meaning farther).
void RowDistances(const uint8_t *mask, int w, int cap, int *near);

}  // namespace cleanplate
