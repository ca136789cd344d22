// morvalen-farm wait, status and report: a submitted shot watched from the
// state folder its jobs write and from the scheduler's queue.
#pragma once

#include <string>
#include <vector>

namespace mfarm {

int StatusCommand(const std::vector<std::string> &args);
int WaitCommand(const std::vector<std::string> &args);
int ReportCommand(const std::vector<std::string> &args);

}  // namespace mfarm
