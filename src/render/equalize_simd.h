// The shared vector arithmetic (simd.h) beside the host's channel types,
// for code that reads both.
#pragma once

#include "ae_effect.h"
#include "simd.h"
