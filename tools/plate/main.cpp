// morvalen-plate: a clean plate made from the shot itself.
#include <iostream>

#include "command.h"
#include "tool_main.h"

int main(int argc, char **argv) {
  return mtool::ToolMain(
      "morvalen-plate", argc, argv, [](int n, const char *const args[], mtool::StopFlag &stop) {
        const mplate::Command command = mplate::ParseCommand(n, args);
        return mtool::Run([command, &stop] { return mplate::Run(command, std::cout, stop); });
      });
}
