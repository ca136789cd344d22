#include "command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "failure.h"
#include "image_io.h"
#include "output_claims.h"
#include "plate_files.h"
#include "plate_json.h"
#include "text.h"

namespace mplate {

using mtool::Failure;

std::string UsageText() {
  return R"(usage: morvalen-plate SOURCE [-o PLATE] [options]

Makes a clean plate from the shot itself: the bare screen wherever it shows,
over all the frames given (a locked-off camera), filled smoothly from the
screen around it where the subject never moved away. The plate has the
source's size, channel type and format; render with it, or import it into
the host as the clean-plate layer.

Files:
  SOURCE                  a frame, or a pattern (shot.####.exr, shot.%04d.exr)
                          with --frames
  -o, --output FILE       the plate; without -o only the report is given
  --mask FILE             the measured/filled map: white where the screen was
                          seen, black where the plate is filled

Plate:
  --screen red|green|blue the screen colour (default green)
  --frames A-B            the frames of the SOURCE pattern to take the screen from
  --max-frames N          take at most N frames, spread evenly over --frames
                          (default 64; each costs 7 bytes a pixel)
  --grow N                pixels kept clear of the subject's edges, motion blur
                          and spill (default 4)
  --threshold F           the share of the screen's dominance a pixel must reach
                          to count as screen, 0..1 (default 0.4)
  --smooth N              radius in pixels of the average over seen screen,
                          against grain (default 2; 0: none)

Reporting:
  --report                also each frame's screen level and where the filled
                          areas are
  --json                  the report as JSON on stdout
  --quiet                 errors only
  -h, --help              this text

The report gives the screen level found, the coverage (the share of the
plate measured rather than filled) and a sample colour robust to hot
pixels, as numbers ready for morvalen-render --sample ... --lock.

Exit codes:
  0    done
  2    bad command line
  3    an input file missing or unreadable
  4    an input that cannot be used: not RGB, deep, frames of different
       sizes, or no screen to be seen
  5    an output that cannot be written
  6    an output path that names an input
  130  interrupted by Ctrl-C (143 by SIGTERM); no partial file is left
)";
}

Command ParseCommand(int argc, const char *const argv[]) {
  Command c;
  CLI::App app("morvalen-plate", "morvalen-plate");
  app.set_help_flag();  // -h is ours, so that it prints our text
  std::string screen = "green", frames;
  app.add_option("SOURCE", c.source);
  app.add_option("-o,--output", c.output);
  app.add_option("--mask", c.mask);
  app.add_option("--screen", screen);
  app.add_option("--frames", frames);
  app.add_option("--max-frames", c.max_frames);
  app.add_option("--grow", c.plate.grow);
  app.add_option("--threshold", c.plate.threshold);
  app.add_option("--smooth", c.plate.smooth);
  app.add_flag("--report", c.report);
  app.add_flag("--json", c.json);
  app.add_flag("--quiet", c.quiet);
  app.add_flag("-h,--help", c.help);
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 0; --i) args.emplace_back(argv[i]);
  try {
    app.parse(args);
  } catch (const CLI::ParseError &e) {
    throw mtool::Failure(mtool::kExitUsage, std::string(e.what()) + " (--help for usage)");
  }
  if (c.help) return c;
  const auto usage = [](const std::string &why) { throw mtool::Failure(mtool::kExitUsage, why); };
  if (c.source.empty()) usage("no SOURCE given (--help for usage)");
  if (screen == "red") {
    c.screen = 1;
  } else if (screen == "green") {
    c.screen = 2;
  } else if (screen == "blue") {
    c.screen = 3;
  } else {
    usage("--screen takes red, green or blue, not '" + screen + "'");
  }
  if (!frames.empty()) c.frames = mtool::ParseRange(frames, "--frames");
  const bool pattern = mtool::FindPattern(c.source).has_value();
  if (c.frames && !pattern)
    usage("--frames needs a source pattern with #### or %04d, not '" + c.source + "'");
  if (!c.frames && pattern) usage("source '" + c.source + "' is a pattern: give --frames A-B");
  for (const auto &[path, flag] : {std::pair{c.output, "-o"}, std::pair{c.mask, "--mask"}}) {
    if (mtool::FindPattern(path))
      usage(std::string(flag) + " '" + path + "' names one file, not a pattern");
  }
  if (c.max_frames < 1 || c.max_frames > 100000) usage("--max-frames takes 1 to 100000 frames");
  if (c.plate.grow < 0 || c.plate.grow > 1000) usage("--grow takes 0 to 1000 pixels");
  if (!(c.plate.threshold > 0.0 && c.plate.threshold <= 1.0))
    usage("--threshold takes a share above 0, up to 1");
  if (c.plate.smooth < 0 || c.plate.smooth > 100) usage("--smooth takes 0 to 100 pixels");
  if (c.report && c.json) usage("--report and --json: choose one");
  if (!c.output.empty() && c.output == c.mask) usage("'" + c.output + "' would be written twice");
  return c;
}

namespace {

std::string Fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

void PrintText(const Command &c, const std::vector<std::string> &paths, const Plate &plate,
               sim::Depth depth, std::ostream &out) {
  const PlateReport &r = plate.report;
  const int given = c.frames ? c.frames->count() : 1;
  out << "plate " << r.width << "x" << r.height << " from " << r.frames;
  if (r.frames < given) out << " of " << given;
  out << (given == 1 ? " frame" : " frames") << ", " << ScreenName(c.screen) << " screen\n";
  out << "screen level " << Fixed(r.level.screen_value, 4) << " " << ScreenName(c.screen)
      << ", dominance " << Fixed(r.level.dominance, 4) << "\n";
  out << "coverage " << Fixed(100.0 * r.coverage(), 1) << " % measured, "
      << Fixed(100.0 * (1.0 - r.coverage()), 1) << " % filled in " << r.areas.size()
      << (r.areas.size() == 1 ? " area" : " areas") << "\n";
  if (c.report) {
    for (std::size_t f = 0; f < paths.size(); ++f) {
      out << "  frame " << paths[f] << ": screen dominance " << Fixed(r.frame_dominance[f], 4)
          << ", off the plate by " << Fixed(100.0 * r.frame_difference[f], 2) << " %\n";
    }
    if (r.outliers) out << "  " << r.outliers << " specks set aside and filled\n";
    constexpr std::size_t kListed = 10;
    std::size_t rest = 0;
    for (std::size_t i = 0; i < r.areas.size(); ++i) {
      const FilledArea &a = r.areas[i];
      if (i >= kListed) {
        rest += a.pixels;
        continue;
      }
      out << "  filled x " << a.x0 << "-" << a.x1 << ", y " << a.y0 << "-" << a.y1 << ": "
          << a.pixels << " pixels\n";
    }
    if (r.areas.size() > kListed) {
      out << "  and " << r.areas.size() - kListed << " smaller areas, " << rest << " pixels\n";
    }
  }
  const AEGP_ColorVal lockable = mtool::ColourVal(mtool::NearestLockable(r.sample, depth));
  out << "sample colour " << mtool::LockableColor(lockable, depth) << " ("
      << mtool::HexColor(lockable) << ")\n";
  if (!c.output.empty()) out << "wrote " << c.output << "\n";
  if (!c.mask.empty()) out << "wrote mask " << c.mask << "\n";
}

void PrintJson(const Command &c, const std::vector<std::string> &paths, const Plate &plate,
               sim::Depth depth, const std::vector<std::string> &warnings, std::ostream &out) {
  nlohmann::ordered_json j = mtool::ReportJson(plate.report, paths, c.screen, depth);
  j["plate"] =
      c.output.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.output);
  j["warnings"] = warnings;
  j["mask"] = c.mask.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.mask);
  out << j.dump(2) << "\n";
}

}  // namespace

int Run(const Command &c, std::ostream &out, const mtool::StopFlag &stop) {
  if (c.help) {
    out << UsageText();
    return mtool::kExitOk;
  }
  std::vector<std::string> paths;
  if (c.frames) {
    const mtool::FramePattern pattern = *mtool::FindPattern(c.source);
    for (int f : mtool::SpreadFrames(*c.frames, c.max_frames)) paths.push_back(pattern.Path(f));
  } else {
    paths.push_back(c.source);
  }
  // Everything that can fail before the work is checked first.
  mtool::OutputClaims claims;
  for (const std::string &input : paths) claims.AddInput(input);
  if (c.frames) claims.AddInputPattern(*mtool::FindPattern(c.source), "source");
  if (!c.output.empty()) claims.Claim(c.output, "plate", false);
  if (!c.mask.empty()) claims.Claim(c.mask, "mask", false);
  mtool::FilePlate made = mtool::MakePlateFromFiles(paths, c.screen, c.plate, stop);
  const mtool::InputImage &first = made.first;
  const Plate &plate = made.plate;
  if (!c.output.empty()) {
    mtool::WritePlate(c.output, first, plate.image,
                      mtool::SettingsFor(mtool::OutputRole::kPlate, {}), stop);
  }
  if (!c.mask.empty())
    mtool::WriteMask(c.mask, plate.measured, plate.image.width, plate.image.height,
                     mtool::SettingsFor(mtool::OutputRole::kMask, {}), stop);

  const std::vector<std::string> warnings = PlateWarnings(plate.report, c.screen);
  for (const std::string &w : warnings) std::cerr << "morvalen-plate: warning: " << w << "\n";
  const sim::Depth depth = mtool::DepthOfFile(first.spec);
  if (c.json) {
    PrintJson(c, paths, plate, depth, warnings, out);
  } else if (!c.quiet) {
    PrintText(c, paths, plate, depth, out);
  }
  return mtool::kExitOk;
}

}  // namespace mplate
