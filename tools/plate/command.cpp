/*
 * Turns the arguments of a clean-plate run into a checked Command, and that into a plate, a mask,
 * a report and an exit code. ParseCommand binds the flags and refuses bad combinations, and the
 * later steps rely on those checks. Run answers help and version, arms the emergency documents for
 * --json and calls MakeAndReport, which claims the outputs before it reads pixels and writes files
 * after the plate is judged. Failures travel up as Failure exceptions; Run prints their JSON
 * document unless the exception is a Reported, whose document is already out.
 */
#include "command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "effect_plate.h"
#include "failure.h"
#include "help.h"
#include "image_io.h"
#include "memory.h"
#include "output_claims.h"
#include "plate_files.h"
#include "plate_json.h"
#include "report_json.h"
#include "stop.h"
#include "text.h"
#include "vocabulary.h"
#include "writer_lock.h"

namespace mplate {

using mtool::Failure;

namespace {

constexpr const char *kDescription =
    R"(Makes a clean plate from the shot itself: the bare screen wherever it shows,
over all the frames given (a locked-off camera), filled smoothly from the
screen around it where the subject never moved away. The plate has the
source's size, channel type and format; render with it, or import it into
the host as the clean-plate layer.)";

constexpr const char *kFooter =
    R"(The report gives the screen level found, the coverage (the share of the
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
  8    not enough memory
  9    --strict: a plate not to be trusted (another channel dominates the
       frame, less than 10 % of it shows the screen, a frame far from it,
       a sample colour the screen channel does not dominate); nothing is
       written
  10   an output another run is writing at this moment (its process and
       host are named); that run goes on and writes it
  130  interrupted by Ctrl-C (143 by SIGTERM, 129 by SIGHUP); no partial
       file is left)";

// The flags' values as text, checked after parsing so that every refusal
// names the flag.
struct Raw {
  // "green" stands when --screen is not given; for the other two, empty text means the flag was
  // absent.
  std::string screen = "green", frames, memory_limit;
};

constexpr const char *kOutputHelp = "the plate; without -o only the report is given";
constexpr const char *kMaskHelp =
    "the measured/filled map: white where the screen was seen, black where the plate is filled";

// The options are bound by reference to fields of c, here and in the functions below, so c has to
// outlive the parse.
void DescribeFiles(CLI::App &app, Command &c) {
  app.add_option("SOURCE", c.source,
                 "a frame, or a pattern (shot.####.exr, shot.%04d.exr) with --frames; a name "
                 "that exists as a file is that file unless --frames is given")
      ->type_name("");
  const char *files = "Files";
  const mtool::OutputFlags output{
      c.output,       kOutputHelp,   {{"--mask", "FILE", c.mask, kMaskHelp}},
      c.make_folders, c.plain_names, "take every name as it is: # and %d are no frame pattern"};
  mtool::AddOutputFlags(app, files, output);
}

void DescribePlate(CLI::App &app, Command &c, Raw &raw) {
  const char *plate = "Plate";
  mtool::AddOption(app, plate, "COLOUR", "--screen", raw.screen,
                   std::string("the screen colour: ") + mtool::kScreenChoices + " (default green)");
  mtool::AddFrameList(app, plate, raw.frames,
                      "the frames of the SOURCE pattern to take the screen from: ");
  // By the figure in this text, 64 frames of 1920x1080 cost 2073600 x 7 x 64 bytes, about 929 MB.
  mtool::AddOption(app, plate, "N", "--max-frames", c.max_frames,
                   "take at most N frames, spread evenly over --frames (default 64; each costs 7 "
                   "bytes a pixel)");
  mtool::AddOption(app, plate, "N", "--grow", c.plate.grow,
                   "pixels kept clear of the subject's edges, motion blur and spill (default 4)");
  mtool::AddOption(app, plate, "F", "--threshold", c.plate.threshold,
                   "the share of the screen's dominance a pixel must reach to count as screen, "
                   "0..1 (default 0.4)");
  mtool::AddOption(app, plate, "N", "--jobs", c.jobs,
                   "read N frames at a time (default 1); the plate is the same bit for bit");
  mtool::AddMemoryLimit(app, plate, raw.memory_limit);
  mtool::AddOption(app, plate, "N", "--smooth", c.plate.smooth,
                   "radius in pixels of the average over seen screen, against grain (default 2; "
                   "0: none)");
  mtool::AddFlag(app, plate, "--effect", c.effect,
                 "make the plate by running the MorvalenPlate module in the simulated host, as "
                 "a compositor's host would (at most 64 frames, --grow up to 64, --smooth up to "
                 "32); the two plates agree bit for bit");
  mtool::AddOption(app, plate, "PATH", "--module", c.module,
                   "with --effect: the module (default MorvalenPlate.so beside the tool, or "
                   "$MORVALEN_PLATE_MODULE)");
}

void DescribeReporting(CLI::App &app, Command &c) {
  const char *reporting = "Reporting";
  mtool::AddFlag(app, reporting, "--report", c.report,
                 "also each frame's screen level and where the filled areas are");
  mtool::AddFlag(app, reporting, "--json", c.json,
                 "the report as one JSON document on stdout, also on failure");
  mtool::AddFlag(app, reporting, "--strict", c.strict,
                 "end with exit 9, writing nothing, on what the warnings say makes the plate "
                 "untrustworthy: another channel dominating the frame, little of the plate "
                 "measured, a frame far from it, a sample colour the screen does not dominate");
  mtool::AddFlag(app, reporting, "--quiet", c.quiet, "errors and warnings only, no progress");
  mtool::AddFlag(app, reporting, "--version", c.version, "the tool's version");
}

// Every flag, for parsing and for the help text alike.
void Describe(CLI::App &app, Command &c, Raw &raw) {
  mtool::BeginHelp(app, kDescription, kFooter);
  DescribeFiles(app, c);
  DescribePlate(app, c, raw);
  DescribeReporting(app, c);
  // Comes last, when the options of all three groups have been added.
  mtool::LayOutHelp(app);
}

// Being noreturn, it lets the checks below carry on as if the refused case could not occur, with
// no return after each call.
[[noreturn]] void Usage(const std::string &why) { throw Failure(mtool::kExitUsage, why); }

void CheckNames(Command &c, const Raw &raw) {
  if (c.source.empty()) Usage("no SOURCE given (--help for usage)");
  if (!raw.frames.empty()) {
    // With --plain-names a # in the source is an ordinary character, so a frame list would have
    // nothing to fill in.
    if (c.plain_names) Usage("--frames needs a source pattern; --plain-names takes none");
    c.frames = mtool::ParseFrameList(raw.frames, "--frames");
  }
  // Whether --frames was given is passed along because it settles a doubtful name: an existing
  // file called shot.####.exr is that file without --frames, and a pattern with it.
  const bool pattern = !c.plain_names && mtool::PatternOf(c.source, c.frames.has_value());
  // After this test and the next, c.frames is set exactly when the source is read as a pattern.
  // FramePaths and MakeAndReport dereference the result of FindPattern on the strength of that,
  // without a test of their own.
  if (c.frames && !pattern)
    Usage("--frames needs a source pattern with #### or %04d, not '" + c.source + "'");
  if (!c.frames && pattern) Usage("source '" + c.source + "' is a pattern: give --frames A-B");
  // All the frames make one plate and one mask, so a frame pattern in an output name has no number
  // to take and is refused.
  for (const auto &[path, flag] : {std::pair{c.output, "-o"}, std::pair{c.mask, "--mask"}}) {
    if (!c.plain_names && mtool::FindPattern(path)) {
      Usage(std::string(flag) + " '" + path +
            "' names one file, not a pattern (--plain-names takes it as it is)");
    }
  }
  // The test for empty matters: with neither -o nor --mask both names are empty and equal, and a
  // run that wants just the report would be refused.
  if (!c.output.empty() && c.output == c.mask) Usage("'" + c.output + "' would be written twice");
}

// The parser has stored the numbers as typed; their ranges are checked here, before a path or a
// size is worked out from them.
void CheckValues(Command &c, const Raw &raw) {
  if (const std::optional<int> s = mtool::ScreenFromName(raw.screen)) {
    c.screen = *s;
  } else {
    Usage(std::string("--screen takes ") + mtool::kScreenChoices + ", not '" + raw.screen + "'");
  }
  if (c.max_frames < 1 || c.max_frames > 100000) Usage("--max-frames takes 1 to 100000 frames");
  if (c.jobs < 1 || c.jobs > 256) Usage("--jobs takes 1 to 256");
  if (c.plate.grow < 0 || c.plate.grow > 1000) Usage("--grow takes 0 to 1000 pixels");
  // Written as a negated range so that NaN is refused too: each comparison with NaN is false, and
  // a test for "<= 0 or > 1" would let it through.
  if (!(c.plate.threshold > 0.0 && c.plate.threshold <= 1.0))
    Usage("--threshold takes a share above 0, up to 1");
  if (c.plate.smooth < 0 || c.plate.smooth > 100) Usage("--smooth takes 0 to 100 pixels");
  if (c.report && c.json) Usage("--report and --json: choose one");
  if (!raw.memory_limit.empty()) {
    c.memory_limit = mtool::ParseSize(raw.memory_limit);
    // An empty c.memory_limit means no limit was asked for, so text that does not parse has to end
    // the run here rather than pass for an absent flag.
    if (!c.memory_limit)
      Usage("--memory-limit '" + raw.memory_limit + "': give a size like 8G or 512M");
  }
  if (!c.module.empty() && !c.effect) Usage("--module goes with --effect");
  // The effect path gets back an image and a measured map but no PlateReport, so --report and
  // --strict would have nothing to work from.
  if (c.effect && c.report) Usage("--report needs the plate made here, not --effect");
  if (c.effect && c.strict) Usage("--strict needs the plate made here, not --effect");
  // Compares with the default, so an explicit --jobs 1 is accepted with --effect.
  if (c.effect && c.jobs != 1) Usage("--jobs needs the plate made here, not --effect");
  // Filled in here so that RunThroughEffect can use c.module as it stands, both to load the module
  // and to name it in the report.
  if (c.effect && c.module.empty()) c.module = sim::Module::PlatePath();
}

}  // namespace

std::string UsageText() { return mtool::HelpText<Command, Raw>("morvalen-plate", Describe); }

Command ParseCommand(int argc, const char *const argv[]) {
  return mtool::ParseValues<Command, Raw>(Describe, argc, argv,
                                          [](CLI::App &, Command &c, const Raw &raw) {
                                            // Values come before names, so a command line wrong in
                                            // both ways hears about the value first.
                                            CheckValues(c, raw);
                                            CheckNames(c, raw);
                                          });
}

namespace {

std::string Fixed(double v, int decimals) {
  char text[64];
  // snprintf cuts the text at 63 characters rather than overrun the buffer, which matters for huge
  // values: 1e300 has 301 digits before the point.
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

void PrintText(const Command &c, const std::vector<std::string> &paths, const Plate &plate,
               sim::Depth depth, std::ostream &out) {
  const PlateReport &r = plate.report;
  // The count before --max-frames thins the list. With 200 frames given and 64 used the line reads
  // "from 64 of 200 frames"; the plural follows the number given, not the number used.
  const int given = c.frames ? static_cast<int>(c.frames->size()) : 1;
  out << "plate " << r.width << "x" << r.height << " from " << r.frames;
  if (r.frames < given) out << " of " << given;
  out << (given == 1 ? " frame" : " frames") << ", " << mtool::ScreenName(c.screen) << " screen\n";
  out << "screen level " << Fixed(r.level.screen_value, 4) << " " << mtool::ScreenName(c.screen)
      << ", dominance " << Fixed(r.level.dominance, 4) << "\n";
  // A coverage of 0.973 prints as 97.3 % measured and 2.7 % filled.
  out << "coverage " << Fixed(100.0 * r.coverage(), 1) << " % measured, "
      << Fixed(100.0 * (1.0 - r.coverage()), 1) << " % filled in " << r.areas.size()
      << (r.areas.size() == 1 ? " area" : " areas") << "\n";
  if (c.report) {
    // The two per-frame lists are read with the index of paths, so they must have its order and at
    // least its length.
    for (std::size_t f = 0; f < paths.size(); ++f) {
      out << "  frame " << paths[f] << ": screen dominance " << Fixed(r.frame_dominance[f], 4)
          << ", off the plate by " << Fixed(100.0 * r.frame_difference[f], 2) << " %\n";
    }
    if (r.outliers) out << "  " << r.outliers << " specks set aside and filled\n";
    constexpr std::size_t kListed = 10;
    std::size_t rest = 0;
    for (std::size_t i = 0; i < r.areas.size(); ++i) {
      const FilledArea &a = r.areas[i];
      // Ten areas get a line each and the others are summed: 13 areas give ten lines and then "and
      // 3 smaller areas" with their pixels together. The word "smaller" relies on r.areas coming
      // largest first, since nothing is sorted here.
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
  // The sample is first moved to the nearest colour that can be locked at the file's depth, so the
  // numbers printed are ones the user can pass on. Doubts judges that same colour.
  const AEGP_ColorVal lockable = mtool::ColourVal(mtool::NearestLockable(r.sample, depth));
  out << "sample colour " << mtool::LockableColor(lockable, depth) << " ("
      << mtool::HexColor(lockable) << ")\n";
  if (!c.output.empty()) out << "wrote " << c.output << "\n";
  if (!c.mask.empty()) out << "wrote mask " << c.mask << "\n";
}

// The report; with a failure (--strict), nothing was written.
nlohmann::ordered_json Json(const Command &c, const std::vector<std::string> &paths,
                            const Plate &plate, sim::Depth depth,
                            const std::vector<std::string> &warnings,
                            const std::optional<Failure> &failure = std::nullopt) {
  using json = nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are added, so the order of these statements is the
  // order of the document.
  nlohmann::ordered_json j = mtool::ReportHeader("morvalen-plate", c.command_line);
  j.update(mtool::ReportJson(plate.report, paths, c.screen, depth));
  // Null has two causes, no -o given or a failure. A path here tells the reader that the file was
  // written, so Json is called without a failure only after the writes.
  j["plate"] = c.output.empty() || failure ? json(nullptr) : json(c.output);
  j["warnings"] = warnings;
  j["mask"] = c.mask.empty() || failure ? json(nullptr) : json(c.mask);
  j["failure"] = failure ? mtool::FailureJson(*failure) : json(nullptr);
  j["exit_code"] = failure ? failure->code : 0;
  return j;
}

// A failure whose document is already out.
struct Reported : Failure {
  // Being a Failure, it still gives callers of Run the code and the message. Run has to catch it
  // ahead of Failure, or a second document would follow the first.
  explicit Reported(const Failure &f) : Failure(f) {}
};

// The warnings of the plate made, and the sample colour it offers to lock.
std::vector<std::string> Doubts(const Command &c, const Plate &plate, sim::Depth depth) {
  std::vector<std::string> doubts = mtool::PlateDoubts(plate.report, c.screen, false);
  const Rgb lockable = mtool::NearestLockable(plate.report.sample, depth);
  // Tests the rounded colour rather than the raw sample, as rounding can shift the balance between
  // channels and the rounded one is what gets locked.
  if (!DominatedByScreen(lockable, c.screen)) {
    doubts.push_back("the sample colour " +
                     mtool::LockableColor(mtool::ColourVal(lockable), depth) +
                     " is not dominated by the " + mtool::ScreenName(c.screen) +
                     " channel: the plate does not look like the screen");
  }
  return doubts;
}

// The frames read: --frames' list spread over at most --max-frames.
std::vector<std::string> FramePaths(const Command &c) {
  if (!c.frames) return {c.source};
  const mtool::FramePattern pattern = *mtool::FindPattern(c.source);
  std::vector<std::string> paths;
  // Later steps see this thinned list: 200 frames with the default limit become at most 64 paths,
  // and the memory need is worked out from those.
  for (int f : mtool::SpreadFrameList(*c.frames, c.max_frames)) paths.push_back(pattern.Path(f));
  return paths;
}

// The plate as the MorvalenPlate module renders it in the simulated host.
int RunThroughEffect(const Command &c, const std::vector<std::string> &paths, std::ostream &out,
                     const mtool::StopFlag &stop) {
  EffectPlate made = MakePlateThroughEffect(paths, c.screen, c.plate, c.module, stop);
  // Both files are written before a word of the report, so "wrote" and the paths in the JSON are
  // not given for a write that threw.
  if (!c.output.empty()) {
    mtool::WritePlate(c.output, made.first, made.image,
                      mtool::SettingsFor(mtool::OutputRole::kPlate, {}), stop);
  }
  if (!c.mask.empty())
    mtool::WriteMask(c.mask, made.measured, made.image.width, made.image.height,
                     mtool::SettingsFor(mtool::OutputRole::kMask, {}), stop);
  if (c.json) {
    // Put together by hand, because there is no PlateReport to turn into JSON: level, coverage,
    // sample colour and warnings are absent from this document.
    nlohmann::ordered_json j = mtool::ReportHeader("morvalen-plate", c.command_line);
    j["frames"] = paths;
    j["width"] = made.image.width;
    j["height"] = made.image.height;
    j["screen"] = mtool::ScreenName(c.screen);
    j["effect"] = c.module;
    j["plate"] =
        c.output.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.output);
    j["mask"] = c.mask.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.mask);
    j["failure"] = nullptr;
    j["exit_code"] = 0;
    // Each path that ends in a report makes this call before its first byte goes out; the
    // documents armed by ArmLastResortReport are for a run cut off earlier than that.
    mtool::SetFinalReportStarted();
    out << mtool::DumpJson(j);
  } else if (!c.quiet) {
    out << "plate " << made.image.width << "x" << made.image.height << " from " << paths.size()
        << (paths.size() == 1 ? " frame" : " frames") << ", " << mtool::ScreenName(c.screen)
        << " screen, made by " << c.module << " in the simulated host\n";
    if (!c.output.empty()) out << "wrote " << c.output << "\n";
    if (!c.mask.empty()) out << "wrote mask " << c.mask << "\n";
  }
  return mtool::kExitOk;
}

// A second signal before the end still writes the document; a crash too,
// with the frames added to the plate by then.
void ArmLastResortReport(const Command &c) {
  // The exit code is 128 plus the signal: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for SIGHUP
  // (1). The three documents are built ahead of time, since allocating memory inside a signal
  // handler is not allowed.
  const auto doc = [&](int signal) {
    return mtool::EarlyFailureJson("morvalen-plate", c.command_line,
                                   Failure(128 + signal, mtool::SignalWord(signal)));
  };
  mtool::SetLastResortReport(doc(SIGINT), doc(SIGTERM), doc(SIGHUP));
  mtool::SetCrashReports([&](int signal, const char *word) {
    nlohmann::ordered_json j = mtool::ReportHeader("morvalen-plate", c.command_line);
    // Starts empty and has to be an array: the names that MakeAndReport hands to AddCrashFrame
    // during the run belong in it.
    j["frames"] = nlohmann::ordered_json::array();  // the frames added to the plate
    j["failure"] = mtool::FailureJson(Failure(128 + signal, word));
    j["exit_code"] = 128 + signal;
    return mtool::CrashParts(std::move(j));
  });
}

// The plate's need against what the machine can give, from the first
// frame's header, before any pixel is read: a header may claim any size.
void CheckMemory(const Command &c, const std::vector<std::string> &paths) {
  // The first frame stands for them all in this estimate.
  const mtool::InputImage first = mtool::OpenImage(paths.front(), "source", "");
  // Takes the thinned frame count and the number of parallel reads, so a lower --max-frames or
  // --jobs can bring a refused run under the limit. A need equal to the room passes.
  const std::size_t need = mtool::PlateMemory(first.width(), first.height(), paths.size(), c.jobs);
  const mtool::MemoryRoom room = mtool::RoomForTheRun(c.memory_limit);
  if (need > room.bytes) {
    throw Failure(mtool::kExitMemory, "not enough memory: a " + std::to_string(first.width()) +
                                          "x" + std::to_string(first.height()) + " plate from " +
                                          std::to_string(paths.size()) +
                                          (paths.size() == 1 ? " frame" : " frames") + " needs " +
                                          mtool::Bytes(need) + "; " + room.text + " (source '" +
                                          first.path + "')");
  }
}

int MakeAndReport(const Command &c, std::ostream &out, const mtool::StopFlag &stop) {
  const std::vector<std::string> paths = FramePaths(c);
  // Everything that can fail before the work is checked first.
  mtool::OutputClaims claims;
  // Inputs are registered before the outputs are claimed, so that an output naming one of them can
  // be refused while nothing has been touched.
  for (const std::string &input : paths) claims.AddInput(input);
  // The paths hold just the frames to be read. The pattern covers the rest of the sequence too,
  // such as a shot.0007.exr that --max-frames left out.
  if (c.frames) claims.AddInputPattern(*mtool::FindPattern(c.source), "source");
  if (!c.output.empty()) claims.Claim(c.output, "plate", c.make_folders);
  if (!c.mask.empty()) claims.Claim(c.mask, "mask", c.make_folders);
  // Held from before the first frame is read until the files are in place.
  std::optional<mtool::WriterLock> plate_claim, mask_claim;
  // Optional, because either output may be absent. As locals of this function the locks are
  // dropped on each way out, return or exception, and are still held while RunThroughEffect
  // writes.
  if (!c.output.empty()) plate_claim.emplace(c.output, "plate");
  if (!c.mask.empty()) mask_claim.emplace(c.mask, "mask");
  // Branches off before the memory estimate, the warnings and the strict check, which all concern
  // a plate made by MakePlateFromFiles.
  if (c.effect) return RunThroughEffect(c, paths, out, stop);
  CheckMemory(c, paths);
  mtool::StatusLine progress(mtool::ProgressWanted(c.quiet));
  mtool::FilePlate made =
      mtool::MakePlateFromFiles(paths, c.screen, c.plate, stop, "", "--",
                                {c.jobs, &progress, [&](const std::string &path) {
                                   // Names the frame for the crash document while the work is
                                   // still going on. Run arms that document for --json alone,
                                   // hence the condition.
                                   if (c.json) mtool::AddCrashFrame(mtool::CrashNameEntry(path));
                                 }});
  const mtool::InputImage &first = made.first;
  const Plate &plate = made.plate;
  const sim::Depth depth = mtool::DepthOfFile(first.spec);
  // Worked out before a file is written, because under --strict these warnings decide whether
  // there will be any.
  const std::vector<std::string> warnings = Doubts(c, plate, depth);
  try {
    mtool::RefuseIfStrict(warnings, c.strict);
  } catch (const Failure &f) {
    mtool::SetFinalReportStarted();
    // Unlike the short document Run prints for other failures, this one carries the full
    // measurements, so the user can see why the plate was refused. Throwing Reported then keeps
    // Run from adding its own.
    if (c.json) out << mtool::DumpJson(Json(c, paths, plate, depth, warnings, f)) << std::flush;
    throw Reported(f);
  }
  if (!c.output.empty()) {
    mtool::WritePlate(c.output, first, plate.image,
                      mtool::SettingsFor(mtool::OutputRole::kPlate, {}), stop);
  }
  if (!c.mask.empty()) {
    mtool::WriteMask(c.mask, plate.measured, plate.image.width, plate.image.height,
                     mtool::SettingsFor(mtool::OutputRole::kMask, {}), stop);
  }
  // Goes to stderr even with --quiet or --json, which leaves stdout as a single JSON document.
  for (const std::string &w : warnings) std::cerr << "morvalen-plate: warning: " << w << "\n";
  if (c.json) {
    mtool::SetFinalReportStarted();
    out << mtool::DumpJson(Json(c, paths, plate, depth, warnings));
  } else if (!c.quiet) {
    PrintText(c, paths, plate, depth, out);
  }
  return mtool::kExitOk;
}

}  // namespace

int Run(const Command &c, std::ostream &out, const mtool::StopFlag &stop) {
  // Help and version end the run here, before the emergency documents are armed and before a
  // source is opened.
  if (const std::optional<int> done =
          mtool::HelpOrVersion("morvalen-plate", c.help, c.version, UsageText(), out))
    return *done;
  if (c.json) ArmLastResortReport(c);
  try {
    // The inner try turns memory errors into Failure. It has to be nested: an exception thrown in
    // a handler is not seen by the other handlers of the same try, so in one flat list these would
    // miss the JSON document below.
    try {
      return MakeAndReport(c, out, stop);
    } catch (const std::bad_alloc &) {
      throw Failure(mtool::kExitMemory, "not enough memory to make the plate");
    } catch (const std::system_error &e) {  // a library's thread that could not start
      throw Failure(mtool::kExitMemory,
                    std::string("not enough memory to make the plate (") + e.what() + ")");
    }
  } catch (const Reported &) {
    // Passed on untouched, without the signal check or a new document.
    throw;
  } catch (Failure &f) {
    // A read cut short by the signal fails too; the signal is the reason.
    if (const int r = stop.reason.load(); r > 0) f = Failure(128 + r, mtool::SignalWord(r));
    mtool::SetFinalReportStarted();
    if (c.json) out << mtool::EarlyFailureJson("morvalen-plate", c.command_line, f) << std::flush;
    // Failures leave as exceptions even after their document is printed; the caller takes the exit
    // code and the message from them.
    throw f;
  }
}

}  // namespace mplate
