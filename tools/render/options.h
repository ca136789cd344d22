// The command line of morvalen-render.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frames.h"
#include "plate.h"
#include "sim.h"

namespace mrender {

struct Options {
  std::string source;       // a file, or a pattern with --frames
  std::string output;       // -o; empty: render and report, write nothing
  std::string clean_plate;  // empty: none, the source passes through
  std::string compare;      // --compare: the contact sheet
  std::string module;       // empty: Morvalen.so beside the tool
  bool ofx = false;         // --ofx: through the OpenFX plug-in of Morvalen.ofx.bundle
  A_long screen = 2;        // --screen red|green|blue: 1, 2, 3
  AEGP_ColorVal sample = {1.0, 0.0, 0.0, 0.0};
  bool sample_given = false;
  bool lock = false;
  std::optional<sim::Depth> depth;
  std::optional<std::vector<int>> frames;  // in the order given, each once
  std::optional<mtool::FrameRange> plate_frames;
  std::string part;  // --part: a name or an index; empty: the first part with colour
  std::string compression;
  int quality = 0;  // 0: the format's default
  int jobs = 1;
  std::optional<std::size_t> memory_limit;  // --memory-limit: the cap instead of the machine's
  bool strict = false;
  bool skip_existing = false;
  bool make_folders = false;
  bool plain_names = false;  // --plain-names: no name is a pattern
  bool quiet = false;
  bool json = false;
  bool info = false;
  bool help = false;
  bool version = false;

  // The patterns in the names, where they are patterns: a name that exists
  // as a file is that file unless the frames are given.
  std::optional<mtool::FramePattern> source_pattern, plate_pattern, output_pattern, compare_pattern;
  std::vector<std::string> command_line;  // argv as given, for the report

  // --clean-plate auto: the plate made from the source frames, as
  // morvalen-plate makes it; clean_plate is then empty. A file named auto
  // is still ./auto.
  bool plate_auto = false;
  std::optional<mtool::FrameRange> made_plate_frames;  // --plate-frames with auto: source frames
  std::string write_plate;                             // --write-plate: keep the made plate
  mplate::PlateOptions plate_options;                  // --plate-grow, -threshold, -smooth
  int plate_max_frames = 64;                           // --plate-max-frames, as morvalen-plate's
  bool plate_tuned = false;                            // any of those given
  // --sample auto: the robust colour of the plate's screen, locked.
  bool sample_auto = false;

  bool sequence() const { return frames.has_value(); }
};

// Parses and checks the command line (argv[0] excluded). Throws Failure
// (kExitUsage) with a one-line reason.
Options ParseOptions(int argc, const char *const argv[]);

// What --help prints.
std::string UsageText();

}  // namespace mrender
