/*
 * Turns the command line into checked Options, and the same flag descriptions into the help text.
 * Describe binds the flags either straight to a field of Options or, where the text needs
 * converting, to a string in Raw. After parsing, CheckValues converts those strings, lets
 * TakeAutos and TakePlateTuning settle the fields of the auto modes, and only then has
 * CheckTogether and CheckAutos judge the flags against each other. That order matters, because the
 * later checks read what the earlier steps rewrote. A refusal made here leaves through Usage as a
 * Failure with kExitUsage.
 */
#include "options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "failure.h"
#include "help.h"
#include "image_io.h"
#include "memory.h"
#include "vocabulary.h"

namespace fs = std::filesystem;

namespace mrender {

namespace {

constexpr const char *kDescription =
    R"(Renders image files through the Morvalen effect module, as the host
application would: the screen behind the subject is evened out against a
clean plate of the bare screen. With --info, what the module says about
itself instead.)";

// The exit codes below are plain text, separate from the kExit constants the code throws, so a
// changed code has to be changed in both places.
constexpr const char *kFooter =
    R"(After a render the tool prints the sample colour the effect found, as
numbers ready for --sample ... --lock and in hex, and the effect's message.
Alpha: at --depth 8 and 16 the result's alpha is the plate's alpha weighted
by visibility and added; at 32 it is the clean plate's alpha.

Exit codes:
  0    done (also when the effect refused a clean plate of another size)
  2    bad command line
  3    an input file missing or unreadable
  4    an input that cannot be converted (not RGB, deep, plate frames of
       different sizes, no such --part)
  5    an output that cannot be written (missing or read-only folder,
       unknown extension, full disk, any write error)
  6    an output path that names an input (never overwrites a source)
  7    the module does not load, or the effect fails to render
  8    not enough memory for the frame (the tool's, or the effect says so)
  9    --strict: a frame's plate refused for its size, a found or locked
       colour the screen channel does not dominate, a plate another channel
       dominates (the wrong --screen), a made plate little of which shows
       the screen or that a frame is far from, or non-finite input pixels
  10   an output another run is writing at this moment (its process and
       host are named); that run goes on and writes it
  130  interrupted by Ctrl-C (143 by SIGTERM, 129 by SIGHUP); no partial
       file is left, also when the signal comes twice)";

// Marked noreturn so that the parsers can end in a call to it without returning a value
// afterwards.
[[noreturn]] void Usage(const std::string &why) { throw mtool::Failure(mtool::kExitUsage, why); }

A_long ParseScreen(const std::string &text) {
  if (const std::optional<int> screen = mtool::ScreenFromName(text)) return *screen;
  Usage("--screen '" + text + "': give " + mtool::kScreenChoices);
}

// Cuts the text at its commas. For "0.24,0.78,0.27" the commas are at 4 and 9, so the parts start
// at 0, 5 and 10, and the last one, with no comma after it, ends the loop.
AEGP_ColorVal ParseSample(const std::string &text) {
  const std::string why = "--sample '" + text + "': give three numbers R,G,B, like 0.24,0.78,0.27";
  std::vector<double> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // With no further comma npos is passed as the length, which takes the rest of the text.
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    char *end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    // The number must use up its whole part, so "0.2x" is refused. An empty part comes from a
    // doubled or trailing comma. strtod also reads "nan" and "inf", which isfinite turns away.
    if (part.empty() || end != part.c_str() + part.size() || !std::isfinite(v)) Usage(why);
    values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Tested after the loop, so two numbers and four are refused alike.
  if (values.size() != 3) Usage(why);
  // The first member is alpha, set to opaque; the three numbers follow as red, green and blue.
  return AEGP_ColorVal{1.0, values[0], values[1], values[2]};
}

// Compares the exact text, so "08" or "16bit" is refused rather than read as a number.
sim::Depth ParseDepth(const std::string &text) {
  if (text == "8") return sim::Depth::k8;
  if (text == "16") return sim::Depth::k16;
  if (text == "32") return sim::Depth::k32;
  Usage("--depth '" + text + "': give 8, 16 or 32");
}

// Reads a decimal number from `low` to `high`, both included; `flag` is used only to name the
// option in the refusal.
int ParseInt(const std::string &text, const char *flag, int low, int high) {
  char *end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // `end` must reach the terminator, so "4x" fails. A number too big for long comes back from
  // strtol as the largest or smallest long and fails the range test, which also makes the
  // narrowing to int below lossless.
  if (text.empty() || *end != '\0' || n < low || n > high)
    Usage(fmt::format("{} '{}': give {} to {}", flag, text, low, high));
  return static_cast<int>(n);
}

// With --plain-names no name is a pattern: `take#1.png` even when it does not exist yet.
std::optional<mtool::FramePattern> PatternIn(const Options &o, const std::string &path,
                                             bool frames_given) {
  return o.plain_names ? std::nullopt : mtool::PatternOf(path, frames_given);
}

// The checks that involve more than one flag.
void CheckTogether(Options &o, const std::set<std::string> &given) {
  // Nothing is rendered with --info, so the checks of sources and patterns are skipped and the
  // pattern fields stay unset.
  if (o.info) {
    for (const std::string &flag : given) {
      if (flag != "--info" && flag != "--module" && flag != "--json")
        Usage("--info takes no other option than --module and --json");
    }
    // The source is positional and has no long name, so it does not show up in `given` and is
    // tested by itself.
    if (!o.source.empty()) Usage("--info takes no other option than --module and --json");
    return;
  }
  if (o.source.empty()) Usage("no source given (see --help)");
  // Must come before the pattern tests: with --plain-names PatternIn finds no pattern, and a
  // sequence would be refused for its source's name instead.
  if (o.plain_names && o.sequence()) Usage("--frames needs patterns; --plain-names takes none");
  const bool sequence = o.sequence();
  o.source_pattern = PatternIn(o, o.source, sequence);
  if (sequence && !o.source_pattern) {
    Usage("--frames needs a source pattern with #### or %04d, not '" + o.source + "'");
  }
  // From here on source_pattern is set exactly when there is a sequence, so code that renders
  // frames may dereference it after asking sequence() alone.
  if (!sequence && o.source_pattern)
    Usage("source '" + o.source + "' is a pattern: give --frames A-B");
  // The output and the contact sheet obey the same rules, so one loop serves both; the pointer
  // says which field of Options receives the pattern. The first entry spells out the tuple type
  // for the list.
  for (const auto &[flag, path, pattern] :
       {std::tuple<std::string, std::string, std::optional<mtool::FramePattern> *>{
            "-o", o.output, &o.output_pattern},
        {"--compare", o.compare, &o.compare_pattern}}) {
    *pattern = PatternIn(o, path, sequence);
    if (path.empty()) continue;
    // A plain name would make each frame of the sequence write over the one before.
    if (sequence && !*pattern) Usage(flag + " '" + path + "' needs a frame pattern for a sequence");
    if (!sequence && *pattern)
      Usage(flag + " '" + path +
            "' is a pattern, but the source is one frame (--plain-names takes the name as it is)");
  }
  // The first test keeps two empty names, meaning neither flag was given, from counting as the
  // same file.
  if (!o.output.empty() && o.output == o.compare) Usage("-o and --compare name the same file");
  // Giving --plate-frames counts as giving frames, so the plate's name is read as a pattern for a
  // single source frame too. Unlike the output, the plate may stay a plain file in a sequence.
  o.plate_pattern = PatternIn(o, o.clean_plate, sequence || o.plate_frames.has_value());
  if (o.plate_frames && !o.plate_pattern) {
    Usage("--plate-frames needs a clean-plate pattern with #### or %04d");
  }
  // Bounds the number of frames in the range, not the frame numbers: 1001-1010 counts as ten.
  if (o.plate_frames && o.plate_frames->count() > mtool::kMostFrames) {
    Usage("--plate-frames averages at most " + std::to_string(mtool::kMostFrames) + " frames");
  }
  // In a sequence such a plate takes the source's frame numbers; a single source frame has no
  // number to give it.
  if (o.plate_pattern && !o.plate_frames && !sequence) {
    Usage("clean plate '" + o.clean_plate +
          "' is a pattern: give --plate-frames A-B to average it");
  }
  // --sample auto passes this test because TakeAutos has already set sample_given.
  if (o.lock && !o.sample_given) {
    Usage("--lock needs --sample R,G,B (locking the default would lock opaque black)");
  }
  if (o.skip_existing && o.output.empty() && o.compare.empty()) {
    Usage("--skip-existing needs -o or --compare: without an output every frame is missing");
  }
}

// --clean-plate auto and --sample auto, before the checks of plain files:
// they then see no plate file and a colour to lock.
void TakeAutos(Options &o, const std::string &raw_sample) {
  if (o.clean_plate == "auto") {
    o.plate_auto = true;
    o.clean_plate.clear();
    // The range changes its meaning here, from frames of the plate pattern to frames of the
    // source. Left in plate_frames it would make CheckTogether ask for a plate pattern, which auto
    // does not have.
    o.made_plate_frames = o.plate_frames;
    o.plate_frames.reset();
  }
  if (raw_sample == "auto") {
    // o.sample keeps its default here, since the colour is still to be found in the plate. Setting
    // sample_given and lock makes an extra --lock harmless.
    o.sample_auto = true;
    o.sample_given = true;
    o.lock = true;
  }
}

// The checks of what the autos need and allow.
void CheckAutos(const Options &o) {
  // CheckTogether has already refused the other flags beside --info.
  if (o.info) return;
  if (o.plate_tuned && !o.plate_auto) {
    Usage(
        "--plate-grow, --plate-threshold, --plate-smooth and --plate-max-frames tune "
        "--clean-plate auto: give it");
  }
  // Without --frames the source is a single file, as CheckTogether has made sure, so a range of
  // source frames would have nothing to number.
  if (o.made_plate_frames && !o.sequence()) {
    Usage(
        "--plate-frames with --clean-plate auto takes frames of the SOURCE pattern: give --frames");
  }
  if (!o.write_plate.empty()) {
    if (!o.plate_auto) Usage("--write-plate needs --clean-plate auto: it keeps the plate made");
    if (!o.plain_names && mtool::FindPattern(o.write_plate)) {
      Usage("--write-plate '" + o.write_plate +
            "' names one file, not a pattern: one plate serves every frame");
    }
    // write_plate is not empty at this point, so an output or contact sheet that was not given
    // cannot match it.
    if (o.write_plate == o.output || o.write_plate == o.compare) {
      Usage("'" + o.write_plate + "' would be written twice");
    }
  }
  // An auto plate has left clean_plate empty, so plate_auto has to be asked as well.
  if (o.sample_auto && o.clean_plate.empty() && !o.plate_auto) {
    Usage("--sample auto needs a clean plate to find the colour in: --clean-plate FILE or auto");
  }
}

// The flags' values as text; converted and checked after parsing, so
// that every refusal names the flag and says what to give.
struct Raw {
  // An empty string means the flag was not given, and the default in Options then stands.
  std::string screen, sample, depth, frames, plate_frames, jobs, quality, memory_limit;
  std::string plate_grow, plate_threshold, plate_smooth, plate_max_frames;
};

double ParseShare(const std::string &text, const char *flag) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Written as a negated range so that "nan", which strtod accepts, is refused: comparisons with
  // it are false, and a plain test for v <= 0 or v > 1 would let it through. 1 itself passes, 0
  // does not.
  if (text.empty() || *end != '\0' || !(v > 0.0 && v <= 1.0))
    Usage(fmt::format("{} '{}': give a share above 0, up to 1", flag, text));
  return v;
}

// --clean-plate auto's own flags, morvalen-plate's under a --plate- prefix.
void TakePlateTuning(Options &o, const Raw &raw) {
  // A reference, so the values go straight into the options; a flag not given leaves its default
  // alone.
  mplate::PlateOptions &p = o.plate_options;
  if (!raw.plate_grow.empty()) p.grow = ParseInt(raw.plate_grow, "--plate-grow", 0, 1000);
  if (!raw.plate_threshold.empty())
    p.threshold = ParseShare(raw.plate_threshold, "--plate-threshold");
  if (!raw.plate_smooth.empty()) p.smooth = ParseInt(raw.plate_smooth, "--plate-smooth", 0, 100);
  if (!raw.plate_max_frames.empty())
    o.plate_max_frames = ParseInt(raw.plate_max_frames, "--plate-max-frames", 1, 100000);
  // Looks at the texts rather than the values, so a flag that repeats the default, such as
  // --plate-grow 4, still counts as tuning and is refused without --clean-plate auto.
  o.plate_tuned = !raw.plate_grow.empty() || !raw.plate_threshold.empty() ||
                  !raw.plate_smooth.empty() || !raw.plate_max_frames.empty();
}

constexpr const char *kOutputHelp =
    "the result; a pattern for a sequence. Format from the extension, channel type the source's. "
    "Without -o nothing is written";
constexpr const char *kCompareHelp =
    "also a contact sheet: source, clean plate, result and the correction, labelled";
constexpr const char *kPartHelp =
    "the part of a multi-part file that holds the colour, by name or index (default: the first "
    "with R, G and B); the other parts are copied";

// The parser keeps references to these fields and fills them during parsing, so `o` and `raw` must
// outlive `app`'s use.
void DescribeFiles(CLI::App &app, Options &o, Raw &raw) {
  // A name without dashes makes the option positional. The empty type name keeps the library's own
  // type label out of the help.
  app.add_option("SOURCE", o.source,
                 "the frame to correct, or a pattern (shot.####.exr, shot.%04d.exr) with "
                 "--frames; a name that exists as a file is that file unless --frames is given")
      ->type_name("");
  auto *files = "Files";
  mtool::AddOption(app, files, "FILE|auto", "--clean-plate", o.clean_plate,
                   "the bare screen, the source's size: one frame, or a pattern (the source's "
                   "frame numbers, or averaged with --plate-frames). Without it the source "
                   "passes through. auto: made from the source frames (--frames, or "
                   "--plate-frames A-B of the source pattern; at most 64) as morvalen-plate "
                   "makes it");
  mtool::AddOption(app, files, "FILE", "--write-plate", o.write_plate,
                   "with --clean-plate auto: also write the plate made, as morvalen-plate -o does");
  const mtool::OutputFlags output{
      o.output,
      kOutputHelp,
      {{"--compare", "FILE", o.compare, kCompareHelp}, {"--part", "NAME|INDEX", o.part, kPartHelp}},
      o.make_folders,
      o.plain_names,
      "take every name as it is: # and %d are no frame pattern (one frame)"};
  mtool::AddOutputFlags(app, files, output);
  mtool::AddOption(app, files, "NAME", "--compression", o.compression,
                   "the output's compression: " + mtool::CompressionChoices());
  // Taken as text and held to 1 to 100 later, which leaves 0 in Options to mean that no quality
  // was given.
  mtool::AddOption(app, files, "Q", "--quality", raw.quality,
                   "JPEG quality, 1 to 100 (default: the image library's)");
}

void DescribeControls(CLI::App &app, Raw &raw, Options &o) {
  auto *controls = "Effect controls";
  mtool::AddOption(app, controls, "COLOUR", "--screen", raw.screen,
                   "the screen colour: red, green or blue (default green)");
  // Text, because it holds either three numbers or the word auto; CheckValues tells them apart.
  mtool::AddOption(app, controls, "R,G,B|auto", "--sample", raw.sample,
                   "the sample colour to lock, 0..1 each; auto: the robust colour of the clean "
                   "plate's brightest screen, locked");
  mtool::AddFlag(app, controls, "--lock", o.lock,
                 "use --sample rather than find the colour in the plate");
}

// --clean-plate auto's own flags.
void DescribePlateTuning(CLI::App &app, Raw &raw) {
  // The defaults named in these texts are typed by hand. They have to follow the initial values in
  // PlateOptions, and in plate_max_frames for the last flag.
  auto *made = "Clean plate from the shot (--clean-plate auto; as morvalen-plate's flags)";
  mtool::AddOption(app, made, "N", "--plate-grow", raw.plate_grow,
                   "pixels kept clear of the subject's edges, motion blur and spill (default 4)");
  mtool::AddOption(app, made, "F", "--plate-threshold", raw.plate_threshold,
                   "the share of the screen's dominance a pixel must reach to count as screen "
                   "(default 0.4)");
  mtool::AddOption(app, made, "N", "--plate-smooth", raw.plate_smooth,
                   "radius of the average over seen screen, against grain (default 2; 0: none)");
  // At the 7 bytes named here, a 1920 by 1080 frame takes 14,515,200 bytes, and the default 64
  // frames about 929 million.
  mtool::AddOption(app, made, "N", "--plate-max-frames", raw.plate_max_frames,
                   "make the plate from at most N frames, spread evenly (default 64; each costs 7 "
                   "bytes a pixel)");
}

void DescribeFrames(CLI::App &app, Options &o, Raw &raw) {
  auto *frames = "Depth and sequences";
  // The values with a format of their own go to Raw for checking after the parse; the plain
  // switches below go straight to Options.
  mtool::AddOption(app, frames, "8|16|32", "--depth", raw.depth,
                   "render at 8, 16 or 32 bits (default: the source file's: 8-bit, 16-bit, "
                   "else float) and write this channel type");
  mtool::AddFrameList(app, frames, raw.frames, "the frames of the SOURCE pattern: ");
  mtool::AddOption(app, frames, "A-B", "--plate-frames", raw.plate_frames,
                   "average these frames of the clean-plate pattern into one plate used for "
                   "every frame");
  mtool::AddOption(app, frames, "N", "--jobs", raw.jobs,
                   "render N frames at a time, each in its own effect instance (default 1); "
                   "--clean-plate auto reads N of its frames at a time");
  mtool::AddMemoryLimit(app, frames, raw.memory_limit);
  mtool::AddFlag(app, frames, "--skip-existing", o.skip_existing,
                 "render only the frames whose output is missing (or does not open)");
  mtool::AddFlag(app, frames, "--strict", o.strict,
                 "end with exit 9 on a plate refused for its size, a found or locked colour the "
                 "screen channel does not dominate, a plate another channel dominates, with "
                 "--clean-plate auto a plate morvalen-plate --strict refuses, or non-finite "
                 "input pixels (else warnings)");
}

void DescribeReporting(CLI::App &app, Options &o) {
  auto *reporting = "Reporting";
  mtool::AddFlag(app, reporting, "--quiet", o.quiet,
                 "no report and no progress bar; errors and warnings only");
  mtool::AddFlag(app, reporting, "--json", o.json,
                 "the report as one JSON document on stdout, also on failure (per frame: "
                 "colour, road, message, warnings, timings)");
  mtool::AddFlag(app, reporting, "--info", o.info,
                 "what the module says about itself: version, flags, About text, parameters; "
                 "for a Windows .aex file, its PiPL resource");
  app.add_flag("--ofx", o.ofx,
               "render through the OpenFX plug-in of Morvalen.ofx.bundle beside this tool (or the "
               "bundle or .ofx binary --module names), in a strict OpenFX host");
  mtool::AddOption(app, reporting, "PATH", "--module", o.module,
                   "the effect module (default Morvalen.so beside this tool, or "
                   "$MORVALEN_MODULE)");
  mtool::AddFlag(app, reporting, "--version", o.version, "the tool's version");
}

// Every flag, for parsing and for the help text alike.
void Describe(CLI::App &app, Options &o, Raw &raw) {
  mtool::BeginHelp(app, kDescription, kFooter);
  DescribeFiles(app, o, raw);
  DescribeControls(app, raw, o);
  DescribePlateTuning(app, raw);
  DescribeFrames(app, o, raw);
  DescribeReporting(app, o);
  // Comes last, when all the groups have been added, so that the layout covers the complete list.
  mtool::LayOutHelp(app);
}

// The raw texts into values, and the flags checked together.
void CheckValues(const CLI::App &app, Options &o, const Raw &raw) {
  std::set<std::string> given;
  for (const CLI::Option *opt : app.get_options()) {
    // The library stores long names without their dashes, so they are put back for CheckTogether
    // to compare. An option without a long name is left out, and one with several is entered under
    // its first.
    if (opt->count() > 0 && !opt->get_lnames().empty()) given.insert("--" + opt->get_lnames()[0]);
  }
  if (!raw.screen.empty()) o.screen = ParseScreen(raw.screen);
  // The word auto is left for TakeAutos; ParseSample would refuse it as not being a number.
  if (!raw.sample.empty() && raw.sample != "auto") {
    o.sample = ParseSample(raw.sample);
    o.sample_given = true;
  }
  if (!raw.depth.empty()) o.depth = ParseDepth(raw.depth);
  if (!raw.frames.empty()) o.frames = mtool::ParseFrameList(raw.frames, "--frames");
  if (!raw.plate_frames.empty())
    o.plate_frames = mtool::ParseRange(raw.plate_frames, "--plate-frames");
  if (!raw.jobs.empty()) o.jobs = ParseInt(raw.jobs, "--jobs", 1, 256);
  if (!raw.quality.empty()) o.quality = ParseInt(raw.quality, "--quality", 1, 100);
  if (!raw.memory_limit.empty()) {
    o.memory_limit = mtool::ParseSize(raw.memory_limit);
    // An empty result means the text was no size; without this test it would look as if no limit
    // had been given.
    if (!o.memory_limit)
      Usage("--memory-limit '" + raw.memory_limit + "': give a size like 8G or 512M");
  }
  // Needs plate_frames already converted, since it moves that range, and must precede
  // CheckTogether, which would take the word auto for a plate file.
  TakeAutos(o, raw.sample);
  // Sets plate_tuned, which CheckAutos reads below.
  TakePlateTuning(o, raw);
  CheckTogether(o, given);
  CheckAutos(o);
}

}  // namespace

std::string UsageText() { return mtool::HelpText<Options, Raw>("morvalen-render", Describe); }

// CheckValues is handed over together with Describe, so the conversion and the checks belong to
// the parse and the caller gets Options that need no further checking of flags against each other.
Options ParseOptions(int argc, const char *const argv[]) {
  return mtool::ParseValues<Options, Raw>(Describe, argc, argv, CheckValues);
}

}  // namespace mrender
