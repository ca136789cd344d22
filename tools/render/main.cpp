// morvalen-render: the Morvalen effect on image files and sequences, driven
// through the simulated host exactly as the host application drives it.
#include <iostream>

#include "failure.h"
#include "memory.h"
#include "ofx_render.h"
#include "options.h"
#include "report_json.h"
#include "run.h"
#include "stop.h"

int main(int argc, char **argv) {
  mtool::StopFlag stop;
  mtool::InstallSignalHandlers(&stop, "morvalen-render");
  mtool::BoundMallocArenas();
  mtool::StartLibraryThreads("morvalen-render");
  mrender::Options options;
  try {
    options = mrender::ParseOptions(argc - 1, argv + 1);
  } catch (const mtool::Failure &failure) {
    if (mtool::AsksForJson(argc - 1, argv + 1)) {
      const std::vector<std::string> command_line(argv + 1, argv + argc);
      std::cout << mtool::EarlyFailureJson("morvalen-render", command_line, failure) << std::flush;
    }
    std::cerr << "morvalen-render: " << failure.what() << "\n";
    return failure.code;
  }
  if (mrender::UsesOfx(options)) return mrender::RunOfx(options, std::cout, stop);
  return mrender::Run(options, std::cout, stop);
}
