#include "tool_main.h"

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "failure.h"
#include "memory.h"
#include "report_json.h"

namespace mtool {

int ToolMain(const char *tool, int argc, char **argv,
             const std::function<Run(int argc, const char *const argv[], StopFlag &stop)> &parse) {
  StopFlag stop;
  InstallSignalHandlers(&stop, tool);
  BoundMallocArenas();
  {
    // The image library's pool threads inherit the mask: the stop signals
    // stay the main thread's, taken one at a time. One sent meanwhile waits
    // for the end of this block.
    const StopSignalsHeld held;
    StartLibraryThreads(tool);
  }
  Run run;
  try {
    run = parse(argc - 1, argv + 1, stop);
  } catch (const Failure &failure) {
    if (AsksForJson(argc - 1, argv + 1)) {
      const std::vector<std::string> command_line(argv + 1, argv + argc);
      std::cout << EarlyFailureJson(tool, command_line, failure) << std::flush;
    }
    std::cerr << tool << ": " << failure.what() << "\n";
    return failure.code;
  }
  try {
    return run();
  } catch (const Failure &failure) {
    std::cout.flush();
    std::cerr << tool << ": " << failure.what() << "\n";
    return failure.code;
  } catch (const std::bad_alloc &) {
    std::cout.flush();
    std::cerr << tool << ": not enough memory\n";
    return kExitMemory;
  }
}

}  // namespace mtool
