// One run of morvalen-render: checks everything it can before the first
// frame, renders, writes and reports.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "failure.h"
#include "options.h"
#include "stop.h"

namespace mrender {

// Returns the exit code. Failures are reported here: one line on stderr
// and, with --json, the report on `out` with the failure in it.
// The report goes to `out`, the progress bar and warnings to stderr.
int Run(const Options &options, std::ostream &out, mtool::StopFlag &stop);

}  // namespace mrender
