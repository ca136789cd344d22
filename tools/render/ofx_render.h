// morvalen-render --ofx: the same files through the OpenFX plug-in of
// Morvalen.ofx.bundle, in the strict OpenFX host, so that the two shells
// can be compared on any file.
#pragma once

#include <ostream>

#include "options.h"
#include "stop.h"

namespace mrender {

// --ofx, or a --module that names an OpenFX binary or bundle.
bool UsesOfx(const Options &options);

// Renders every frame through the OpenFX plug-in; returns the exit code.
// Failures are one line on stderr.
int RunOfx(const Options &options, std::ostream &out, mtool::StopFlag &stop);

}  // namespace mrender
