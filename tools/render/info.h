// --info: what a module says about itself.
#pragma once

#include <ostream>
#include <string>

namespace mrender {

// A native module: loaded and asked, as a host asks at start-up (global
// set-up, About, parameter set-up). A Windows module (.aex): its PiPL
// resource, read from the file. Throws Failure (kExitInput, kExitModule).
// With `json`, the same as one JSON document.
void PrintModuleInfo(const std::string &module_path, std::ostream &out, bool json);

}  // namespace mrender
