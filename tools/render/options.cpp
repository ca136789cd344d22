#include "options.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "failure.h"

namespace mrender {

std::string UsageText() {
  return R"(usage: morvalen-render SOURCE [--clean-plate FILE] [-o FILE] [options]
       morvalen-render --info [--module PATH]

Renders image files through the Morvalen effect module, as the host
application would: the screen behind the subject is evened out against a
clean plate of the bare screen.

Files:
  SOURCE                  the frame to correct, or a pattern (shot.####.exr,
                          shot.%04d.exr) with --frames
  --clean-plate FILE      the bare screen, the source's size; a single frame,
                          or a pattern: the source's frame numbers, or averaged
                          with --plate-frames. Without it the source passes through
  -o, --output FILE       the result; a pattern for a sequence. Format from the
                          extension; channel type the source's. Without -o
                          nothing is written (the found colour is still printed)
  --compare FILE          also a contact sheet: source, clean plate, result and
                          the correction (result - source, scaled up), labelled

Effect controls:
  --screen red|green|blue the screen colour (default green)
  --sample R,G,B          the sample colour, 0..1 each (default 0,0,0)
  --lock                  use --sample rather than find the colour in the plate

Depth and sequences:
  --depth 8|16|32         render at this depth (default: the source file's:
                          8-bit, 16-bit, else float) and write this channel type
  --frames A-B            render frames A to B of the SOURCE pattern
  --plate-frames A-B      average these frames of the clean-plate pattern into
                          one plate used for every frame
  --jobs N                render N frames at a time, each in its own effect
                          instance (default 1: one instance for the sequence)

Reporting:
  --quiet                 no report and no progress bar; errors only
  --json                  the report as JSON on stdout (per frame: colour,
                          message, timings)
  --info                  what the module says about itself: version, flags,
                          About text, parameters; for a Windows .aex file, its
                          PiPL resource
  --module PATH           the effect module (default Morvalen.so beside this
                          tool, or $MORVALEN_MODULE)
  -h, --help              this text

After a render the tool prints the sample colour the effect found, as
numbers ready for --sample ... --lock and in hex, and the effect's message.

Exit codes:
  0    done (also when the effect refused a clean plate of another size)
  2    bad command line
  3    an input file missing or unreadable
  4    an input that cannot be converted (not RGB, deep, plate frames of
       different sizes)
  5    an output that cannot be written (missing or read-only folder,
       unknown extension, write error)
  6    an output path that names an input (never overwrites a source)
  7    the module does not load, or the effect fails to render
  130  interrupted by Ctrl-C (143 by SIGTERM); no partial file is left
)";
}

namespace {

[[noreturn]] void Usage(const std::string &why) { throw Failure(kExitUsage, why); }

A_long ParseScreen(const std::string &text) {
  if (text == "red") return 1;
  if (text == "green") return 2;
  if (text == "blue") return 3;
  Usage("--screen '" + text + "': give red, green or blue");
}

AEGP_ColorVal ParseSample(const std::string &text) {
  std::vector<double> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    char *end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    if (part.empty() || end != part.c_str() + part.size() || !std::isfinite(v)) {
      Usage("--sample '" + text + "': give three numbers R,G,B, like 0.24,0.78,0.27");
    }
    values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() != 3)
    Usage("--sample '" + text + "': give three numbers R,G,B, like 0.24,0.78,0.27");
  return AEGP_ColorVal{1.0, values[0], values[1], values[2]};
}

sim::Depth ParseDepth(const std::string &text) {
  if (text == "8") return sim::Depth::k8;
  if (text == "16") return sim::Depth::k16;
  if (text == "32") return sim::Depth::k32;
  Usage("--depth '" + text + "': give 8, 16 or 32");
}

int ParseJobs(const std::string &text) {
  char *end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 1 || n > 256)
    Usage("--jobs '" + text + "': give 1 to 256");
  return static_cast<int>(n);
}

// The checks that involve more than one flag.
void CheckTogether(const Options &o, bool only_module) {
  if (o.info) {
    if (!only_module) Usage("--info takes no other option than --module");
    return;
  }
  if (o.source.empty()) Usage("no source given (see --help)");
  const bool sequence = o.sequence();
  const bool source_pattern = FindPattern(o.source).has_value();
  if (sequence && !source_pattern) {
    Usage("--frames needs a source pattern with #### or %04d, not '" + o.source + "'");
  }
  if (!sequence && source_pattern)
    Usage("source '" + o.source + "' is a pattern: give --frames A-B");
  for (const auto &[flag, path] :
       {std::pair<std::string, std::string>{"-o", o.output}, {"--compare", o.compare}}) {
    if (path.empty()) continue;
    const bool pattern = FindPattern(path).has_value();
    if (sequence && !pattern) Usage(flag + " '" + path + "' needs a frame pattern for a sequence");
    if (!sequence && pattern)
      Usage(flag + " '" + path + "' is a pattern, but the source is one frame");
  }
  if (!o.output.empty() && o.output == o.compare) Usage("-o and --compare name the same file");
  const bool plate_pattern = !o.clean_plate.empty() && FindPattern(o.clean_plate).has_value();
  if (o.plate_frames && !plate_pattern) {
    Usage("--plate-frames needs a clean-plate pattern with #### or %04d");
  }
  if (plate_pattern && !o.plate_frames && !sequence) {
    Usage("clean plate '" + o.clean_plate +
          "' is a pattern: give --plate-frames A-B to average it");
  }
}

}  // namespace

Options ParseOptions(int argc, const char *const argv[]) {
  Options o;
  bool only_module = true;
  std::vector<std::string> positional;
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      only_module = false;
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::string value;
    bool has_inline_value = false;
    if (arg.compare(0, 2, "--") == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        has_inline_value = true;
      }
    }
    const auto take = [&]() -> std::string {
      if (has_inline_value) return value;
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    const auto flag = [&]() {
      if (has_inline_value) Usage(arg + " takes no value");
    };
    if (arg != "--module" && arg != "--info") only_module = false;
    if (arg == "-h" || arg == "--help") {
      flag();
      o.help = true;
    } else if (arg == "-o" || arg == "--output") {
      o.output = take();
    } else if (arg == "--clean-plate") {
      o.clean_plate = take();
    } else if (arg == "--compare") {
      o.compare = take();
    } else if (arg == "--module") {
      o.module = take();
    } else if (arg == "--screen") {
      o.screen = ParseScreen(take());
    } else if (arg == "--sample") {
      o.sample = ParseSample(take());
    } else if (arg == "--lock") {
      flag();
      o.lock = true;
    } else if (arg == "--depth") {
      o.depth = ParseDepth(take());
    } else if (arg == "--frames") {
      o.frames = ParseRange(take(), "--frames");
    } else if (arg == "--plate-frames") {
      o.plate_frames = ParseRange(take(), "--plate-frames");
    } else if (arg == "--jobs") {
      o.jobs = ParseJobs(take());
    } else if (arg == "--quiet") {
      flag();
      o.quiet = true;
    } else if (arg == "--json") {
      flag();
      o.json = true;
    } else if (arg == "--info") {
      flag();
      o.info = true;
    } else {
      Usage("unknown option '" + arg + "' (see --help)");
    }
  }
  if (o.help) return o;
  if (positional.size() > 1) Usage("one source at a time: '" + positional[1] + "' is extra");
  if (!positional.empty()) o.source = positional[0];
  CheckTogether(o, only_module);
  return o;
}

}  // namespace mrender
