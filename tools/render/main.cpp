// morvalen-render: the Morvalen effect on image files and sequences, driven
// through the simulated host exactly as the host application drives it.
#include <iostream>

#include "ofx_render.h"
#include "options.h"
#include "run.h"
#include "tool_main.h"

int main(int argc, char **argv) {
  return mtool::ToolMain("morvalen-render", argc, argv,
                         [](int n, const char *const args[], mtool::StopFlag &stop) {
                           const mrender::Options options = mrender::ParseOptions(n, args);
                           return mtool::Run([options, &stop] {
                             if (mrender::UsesOfx(options))
                               return mrender::RunOfx(options, std::cout, stop);
                             return mrender::Run(options, std::cout, stop);
                           });
                         });
}
