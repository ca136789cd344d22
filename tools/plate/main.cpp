// morvalen-plate: a clean plate made from the shot itself.
#include <iostream>

#include "command.h"
#include "failure.h"
#include "stop.h"

int main(int argc, char **argv) {
  mtool::StopFlag stop;
  mtool::InstallSignalHandlers(&stop, "morvalen-plate");
  try {
    const mplate::Command command = mplate::ParseCommand(argc - 1, argv + 1);
    return mplate::Run(command, std::cout, stop);
  } catch (const mtool::Failure &failure) {
    std::cout.flush();
    std::cerr << "morvalen-plate: " << failure.what() << "\n";
    return failure.code;
  }
}
