// morvalen-render: the Morvalen effect on image files and sequences, driven
// through the simulated host exactly as the host application drives it.
#include <cstring>
#include <iostream>

#include "failure.h"
#include "ofx_render.h"
#include "options.h"
#include "run.h"
#include "stop.h"

int main(int argc, char **argv) {
  mtool::StopFlag stop;
  mtool::InstallSignalHandlers(&stop, "morvalen-render");
  mrender::Options options;
  try {
    options = mrender::ParseOptions(argc - 1, argv + 1);
  } catch (const mtool::Failure &failure) {
    bool json = false;
    std::vector<std::string> command_line;
    for (int i = 1; i < argc; ++i) {
      command_line.emplace_back(argv[i]);
      json |= std::strcmp(argv[i], "--json") == 0;
    }
    if (json) std::cout << mrender::EarlyFailureJson(command_line, failure) << std::flush;
    std::cerr << "morvalen-render: " << failure.what() << "\n";
    return failure.code;
  }
  if (mrender::UsesOfx(options)) return mrender::RunOfx(options, std::cout, stop);
  return mrender::Run(options, std::cout, stop);
}
