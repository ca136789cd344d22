// morvalen-farm submit: a shot's command line turned into a plan and a Slurm
// job graph (plate job, chunk array, gather job).
#pragma once

#include <string>
#include <vector>

namespace mfarm {

// The farm tool itself, absolute: the jobs run it again on the nodes.
std::string SelfPath();

int SubmitCommand(const std::vector<std::string> &args);

}  // namespace mfarm
