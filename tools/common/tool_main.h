// What every tool's main does around its own command line and run: the
// stop signals, the memory set-up, a command line that does not parse (its
// line on stderr and, with --json, its document), and the failure that
// ends the run.
#pragma once

#include <functional>

#include "stop.h"

namespace mtool {

using Run = std::function<int()>;

// `parse` reads the command line (argv[0] excluded) and returns the run;
// both may throw Failure. Returns the exit code.
int ToolMain(const char *tool, int argc, char **argv,
             const std::function<Run(int argc, const char *const argv[], StopFlag &stop)> &parse);

}  // namespace mtool
