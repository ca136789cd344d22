// Texts for people and scripts: the effect's GBK strings in UTF-8, sample
// colours that can be typed back in.
#pragma once

#include <string>

#include "ae_suites.h"
#include "sim.h"

namespace mtool {

// GBK (code page 936) bytes as UTF-8; a byte that is not GBK shows as \xNN.
std::string Utf8FromGbk(const std::string &gbk);

// One colour component with the fewest decimals (at least 4) that, given
// back to --sample with --lock at this depth, makes the kernel use exactly
// the colour it found.
std::string LockableComponent(double value, sim::Depth depth);
// "R,G,B" of the colour's red, green and blue, each as LockableComponent.
std::string LockableColor(const AEGP_ColorVal &color, sim::Depth depth);
// "#RRGGBB": each component limited to 0..1 and rounded to 8 bits.
std::string HexColor(const AEGP_ColorVal &color);

}  // namespace mtool
