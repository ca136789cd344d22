// The command line of morvalen-plate and its run.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "frames.h"
#include "plate.h"
#include "sim.h"
#include "stop.h"

namespace mplate {

struct Command {
  std::string source;  // a file, or a pattern with --frames
  std::string output;  // -o: the plate; empty: report only
  std::string mask;    // --mask: the measured/filled map
  int screen = 2;      // 1 red, 2 green, 3 blue
  std::optional<mrender::FrameRange> frames;
  int max_frames = 64;  // frames taken at most, spread evenly over --frames
  PlateOptions plate;
  bool report = false;
  bool json = false;
  bool quiet = false;
  bool help = false;
};

// Parses and checks the command line (argv[0] excluded). Throws Failure
// (usage) with a one-line reason.
Command ParseCommand(int argc, const char *const argv[]);

std::string UsageText();

// The plate's report as morvalen-plate --json gives it, up to the sample
// colour (lockable at `depth`); morvalen-render's report holds the same.
nlohmann::ordered_json ReportJson(const PlateReport &report, const std::vector<std::string> &paths,
                                  int screen, sim::Depth depth);

// Reads the frames, makes the plate, writes what was asked and reports.
// Returns the exit code; throws Failure for what stops it.
int Run(const Command &command, std::ostream &out, const mrender::StopFlag &stop);

}  // namespace mplate
