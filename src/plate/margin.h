// Distances to what is not screen, for the margin kept around the subject.
#pragma once

#include <cstdint>

#include "box.h"

namespace cleanplate {

// Distance along a row of `w` pixels to the nearest one whose `mask` is 0,
// up to `cap` (meaning farther).
void RowDistances(const uint8_t *mask, int w, int cap, int *near);

// The same distances as small numbers, for the margin of a band of rows:
// `mask` holds `cap` pixels of 1 before and after the row's `w`; `eroded`
// is room for `w` more.
void RowNear(const uint8_t *mask, int w, int cap, uint16_t *near, uint8_t *eroded);
// The same in bytes, for a cap up to 255 (a margin up to 254); 32 pixels
// a step where the processor has eight lanes, 16 otherwise or when asked.
void RowNear(const uint8_t *mask, int w, int cap, uint8_t *near, uint8_t *eroded,
             Lanes lanes = Lanes::kEight);

// keep[x] = 1 where no pixel that is not screen lies within `r` pixels
// (Euclidean) of pixel x of a row, 0 elsewhere: near[k] is RowNear (cap r + 1)
// of the row k - r above it (k from 0 to 2 r), null beyond the frame.
void KeepClear(const uint16_t *const *near, int w, int r, uint8_t *keep);
void KeepClear(const uint8_t *const *near, int w, int r, uint8_t *keep);

// KeepClear's verdict put straight into a row's keys: `none` into
// keys[0], keys[1] and keys[2] at every x where keep[x] would be 0.
void ClearMargin(const uint16_t *const *near, int w, int r, int16_t *const *keys, int16_t none);
void ClearMargin(const uint8_t *const *near, int w, int r, int16_t *const *keys, int16_t none,
                 Lanes lanes = Lanes::kEight);

}  // namespace cleanplate
