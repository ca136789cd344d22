// A plate's report as JSON, the same in morvalen-plate's and morvalen-render's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plate.h"
#include "sim.h"

namespace mtool {

// The plate's report up to the sample colour (lockable at `depth`).
nlohmann::ordered_json ReportJson(const mplate::PlateReport &report,
                                  const std::vector<std::string> &paths, int screen,
                                  sim::Depth depth);

}  // namespace mtool
