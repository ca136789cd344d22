// The command line of morvalen-render.
#pragma once

#include <optional>
#include <string>

#include "frames.h"
#include "sim.h"

namespace mrender {

struct Options {
  std::string source;       // a file, or a pattern with --frames
  std::string output;       // -o; empty: render and report, write nothing
  std::string clean_plate;  // empty: none, the source passes through
  std::string compare;      // --compare: the contact sheet
  std::string module;       // empty: Morvalen.so beside the tool
  A_long screen = 2;        // --screen red|green|blue: 1, 2, 3
  AEGP_ColorVal sample = {1.0, 0.0, 0.0, 0.0};
  bool lock = false;
  std::optional<sim::Depth> depth;
  std::optional<FrameRange> frames;
  std::optional<FrameRange> plate_frames;
  int jobs = 1;
  bool quiet = false;
  bool json = false;
  bool info = false;
  bool help = false;

  bool sequence() const { return frames.has_value(); }
};

// Parses and checks the command line (argv[0] excluded). Throws Failure
// (kExitUsage) with a one-line reason.
Options ParseOptions(int argc, const char *const argv[]);

// What --help prints.
std::string UsageText();

}  // namespace mrender
