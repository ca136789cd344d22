// morvalen-render: the Morvalen effect on image files and sequences, driven
// through the simulated host exactly as the host application drives it.
#include <iostream>

#include "failure.h"
#include "options.h"
#include "run.h"
#include "stop.h"

int main(int argc, char **argv) {
  mrender::StopFlag stop;
  mrender::InstallSignalHandlers(&stop);
  try {
    const mrender::Options options = mrender::ParseOptions(argc - 1, argv + 1);
    return mrender::Run(options, std::cout, stop);
  } catch (const mrender::Failure &failure) {
    std::cout.flush();
    std::cerr << "morvalen-render: " << failure.what() << "\n";
    return failure.code;
  }
}
