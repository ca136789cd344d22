// One run of morvalen-render: checks everything it can before the first
// frame, renders, writes and reports.
#pragma once

#include <ostream>

#include "options.h"
#include "stop.h"

namespace mrender {

// Returns the exit code; throws Failure for the errors that end the run.
// The report goes to `out`, the progress bar and warnings to stderr.
int Run(const Options &options, std::ostream &out, StopFlag &stop);

}  // namespace mrender
