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
  std::string source;                       // a file, or a pattern with --frames
  std::string output;                       // -o: the plate; empty: report only
  std::string mask;                         // --mask: the measured/filled map
  int screen = 2;                           // 1 red, 2 green, 3 blue
  std::optional<std::vector<int>> frames;   // --frames, in the order given
  std::optional<std::size_t> memory_limit;  // --memory-limit: the cap instead of the machine's
  int max_frames = 64;                      // frames taken at most, spread evenly over --frames
  int jobs = 1;                             // --jobs: frames read at a time
  PlateOptions plate;
  bool effect = false;  // --effect: made by the MorvalenPlate module in the simulated host
  std::string module;   // --module: that module (default beside the tool)
  bool strict = false;  // --strict: a plate not to be trusted ends the run
  bool report = false;
  bool json = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  bool make_folders = false;              // --mkdir
  bool plain_names = false;               // --plain-names: no name is a pattern
  std::vector<std::string> command_line;  // argv as given, for the report
};

// Parses and checks the command line (argv[0] excluded). Throws Failure
// (usage) with a one-line reason.
Command ParseCommand(int argc, const char *const argv[]);

std::string UsageText();

// Reads the frames, makes the plate, writes what was asked and reports.
// Returns the exit code; throws Failure for what stops it, after writing
// the JSON document with the failure in it when --json asks for one.
int Run(const Command &command, std::ostream &out, const mtool::StopFlag &stop);

}  // namespace mplate
