// How the tool ends: one line on stderr and an exit code a script can test.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace mtool {

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 2,         // bad command line
  kExitInput = 3,         // an input file missing or unreadable
  kExitConvert = 4,       // an input whose channel layout or size cannot be used
  kExitOutput = 5,        // an output that cannot be written
  kExitSameFile = 6,      // an output path that names an input
  kExitModule = 7,        // the module does not load, or a render fails
  kExitMemory = 8,        // not enough memory for a frame
  kExitStrict = 9,        // --strict: a frame the effect could not correct as asked
  kExitBusy = 10,         // another live run is writing the same output at this moment
  kExitInterrupted = 130  // Ctrl-C (128 + SIGINT); SIGTERM gives 143, SIGHUP 129
};

struct Failure : std::runtime_error {
  Failure(int exit_code, const std::string &message)
      : std::runtime_error(message), code(exit_code) {}
  int code;
  std::optional<int> frame;  // the frame it happened on, when one
};

}  // namespace mtool
