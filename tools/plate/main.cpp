// morvalen-plate: a clean plate made from the shot itself.
#include <iostream>
#include <new>
#include <vector>

#include "command.h"
#include "failure.h"
#include "memory.h"
#include "report_json.h"
#include "stop.h"

int main(int argc, char **argv) {
  mtool::StopFlag stop;
  mtool::InstallSignalHandlers(&stop, "morvalen-plate");
  mtool::BoundMallocArenas();
  mtool::StartLibraryThreads("morvalen-plate");
  mplate::Command command;
  // Parsing has its own try because a failure leaves no filled Command to consult: the raw
  // arguments are searched for the JSON request instead.
  try {
    // The program name is dropped: with argc = 3, two arguments are passed on, starting at
    // argv[1].
    command = mplate::ParseCommand(argc - 1, argv + 1);
  } catch (const mtool::Failure &failure) {
    if (mtool::AsksForJson(argc - 1, argv + 1)) {
      const std::vector<std::string> command_line(argv + 1, argv + argc);
      std::cout << mtool::EarlyFailureJson("morvalen-plate", command_line, failure) << std::flush;
    }
    std::cerr << "morvalen-plate: " << failure.what() << "\n";
    return failure.code;
  }
  try {
    return mplate::Run(command, std::cout, stop);
  } catch (const mtool::Failure &failure) {
    // Flushed first so that output already produced comes before the error line.
    std::cout.flush();
    std::cerr << "morvalen-plate: " << failure.what() << "\n";
    return failure.code;
  } catch (const std::bad_alloc &) {
    std::cout.flush();
    std::cerr << "morvalen-plate: not enough memory for the plate\n";
    return mtool::kExitMemory;
  }
}
