/*
 * Turns one command line into a graph of Slurm jobs. SubmitCommand parses the words into a Request
 * and MakePlan resolves that into a Plan, so errors in the command line come before a folder or
 * job exists. Then it makes a state folder holding the plan and one script per role, and submits
 * the plate, the chunks and the gather in that order, because a job that depends on another needs
 * its id. Last it notes the ids for wait, status and report. The scripts carry only a role and the
 * state folder.
 */
#include "submit.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "jobs.h"
#include "layout.h"
#include "process.h"
#include "shot.h"
#include "slurm.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mfarm {

namespace {

// morvalen-render's options, by whether they take a value: the farm must know
// which word is an option's value and which the source.
const std::set<std::string> kRenderValued = {"-o",
                                             "--output",
                                             "--clean-plate",
                                             "--plate-grow",
                                             "--plate-threshold",
                                             "--plate-smooth",
                                             "--plate-max-frames",
                                             "--write-plate",
                                             "--compare",
                                             "--part",
                                             "--compression",
                                             "--quality",
                                             "--screen",
                                             "--sample",
                                             "--depth",
                                             "--frames",
                                             "--plate-frames",
                                             "--jobs",
                                             "--module"};
// An option in neither this set nor the one above is refused by Parse, so a new morvalen-render
// option has to be added to one of them before submit accepts it.
const std::set<std::string> kRenderFlags = {"--mkdir", "--lock", "--skip-existing", "--strict",
                                            "--quiet"};

// morvalen-render's plate options and morvalen-plate's names for them.
const std::map<std::string, std::string> kPlateOptions = {{"--plate-grow", "--grow"},
                                                          {"--plate-threshold", "--threshold"},
                                                          {"--plate-smooth", "--smooth"},
                                                          {"--plate-max-frames", "--max-frames"},
                                                          {"--screen", "--screen"}};

// The defaults and exit codes in this text repeat those of Request and ExitCode and must be
// changed together with them.
const char *kUsage =
    R"(usage: morvalen-farm submit SOURCE -o OUTPUT --frames LIST [morvalen-render options]
                            [--chunk N] [--retries R] [--max-running K] [--partition P]
                            [--sbatch-arg ARG]... [--json] [--dry-run]
       morvalen-farm wait|status|report JOB [--json]

Renders a shot on a Slurm farm: with --clean-plate auto one job makes the plate,
then one array task per chunk of N frames runs morvalen-render --skip-existing,
and a gather job checks every frame and merges the reports.

  --chunk N          frames per array task (default 10)
  --retries R        run a failed or killed task again up to R times (default 2)
  --max-running K    at most K tasks at once
  --partition P      the Slurm partition
  --sbatch-arg ARG   one more sbatch argument for every job (repeatable)
  --render-tool P    morvalen-render (default: beside morvalen-farm, or $MORVALEN_RENDER)
  --plate-tool P     morvalen-plate (default: beside morvalen-farm, or $MORVALEN_PLATE)
  --json             print the job ids and the state folder as JSON
  --dry-run          print the plate, chunk and gather command lines; submit nothing

Exit codes: 0 done, 1 frames missing or failed, 2 bad command line, 3 Slurm
refused or unreachable, 4 no such shot or no report yet, 5 state not writable.
)";

// The command line after parsing. `render` keeps each morvalen-render option in the order given,
// repeats included, to be passed on; `values` keeps the last value under the long name, for
// submit's own decisions. A max_running of 0 means no limit.
struct Request {
  std::vector<std::pair<std::string, std::optional<std::string>>> render;  // in order
  std::string source;
  std::map<std::string, std::string> values;  // the last value of each render option
  int chunk = 10, retries = 2, max_running = 0;
  std::string partition, render_tool, plate_tool;
  std::vector<std::string> sbatch;
  bool json = false, dry_run = false, help = false;
};

// The last value given to render option `k`, if any.
std::optional<std::string> LastValue(const Request &r, const std::string &k) {
  const auto it = r.values.find(k);
  return it == r.values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Reads a whole decimal number between low and high, both allowed. Text after the digits, as in
// 10x, is caught by the test of `end`, and a number too large for long by errno. The bounds are
// ints, so the final cast loses nothing.
int Number(const std::string &flag, const std::string &text, int low, int high) {
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high)
    throw Error(kExitUsage, flag + " takes a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", not '" + text + "'");
  return static_cast<int>(n);
}

// Sorts the words into SOURCE, the farm's own options and those for morvalen-render. The farm's
// options set one field each and a later one replaces an earlier one, except --sbatch-arg, which
// collects.
Request Parse(const std::vector<std::string> &args) {
  Request r;
  bool positional_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    // A lone "-" counts as a SOURCE and not as an option. After "--" so does each word that
    // follows, which allows a name that begins with a dash.
    if (positional_only || flag.empty() || flag[0] != '-' || flag == "-") {
      if (!r.source.empty())
        throw Error(kExitUsage, "one SOURCE only: '" + r.source + "' and '" + flag + "'");
      r.source = flag;
      continue;
    }
    if (flag == "--") {
      positional_only = true;
      continue;
    }
    std::optional<std::string> value;
    const std::size_t eq = flag.find('=');
    // Splits at the first '=' only, so --sbatch-arg=--mem=8G has the value --mem=8G. Short options
    // are not split: -o takes the next word, and -o=x is an unknown option.
    if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // Gives the text after '=' or else the next word, and moves `i` past that word, so it must be
    // called just once per option. The next word is taken whatever it looks like, which lets
    // --sbatch-arg --exclusive work.
    const auto take = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= args.size()) throw Error(kExitUsage, flag + " needs a value");
      return args[++i];
    };
    const auto no_value = [&]() {
      if (value) throw Error(kExitUsage, flag + " takes no value");
    };
    if (flag == "-h" || flag == "--help") {
      // Only noted here. The rest of the line is still parsed, so an unknown option beside --help
      // is still an error.
      r.help = true;
    } else if (flag == "--chunk") {
      r.chunk = Number(flag, take(), 1, 100000);
    } else if (flag == "--retries") {
      r.retries = Number(flag, take(), 0, 100);
    } else if (flag == "--max-running") {
      r.max_running = Number(flag, take(), 1, 1000000);
    } else if (flag == "--partition") {
      r.partition = take();
    } else if (flag == "--sbatch-arg") {
      r.sbatch.push_back(take());
    } else if (flag == "--render-tool") {
      r.render_tool = take();
    } else if (flag == "--plate-tool") {
      r.plate_tool = take();
    } else if (flag == "--json") {
      no_value();
      r.json = true;
    } else if (flag == "--dry-run") {
      no_value();
      r.dry_run = true;
    } else if (kRenderValued.count(flag)) {
      const std::string v = take();
      // Both spellings are kept under one key, so later code asks for --output only.
      const std::string name = flag == "-o" ? "--output" : flag;
      if (name == "--jobs") Number(name, v, 1, 4096);  // it becomes sbatch's --cpus-per-task
      r.values[name] = v;
      r.render.emplace_back(name, v);
    } else if (kRenderFlags.count(flag)) {
      no_value();
      // The empty value only marks the flag as given; what counts later is that the key exists.
      r.values[flag] = "";
      r.render.emplace_back(flag, std::nullopt);
    } else if (flag == "--info" || flag == "--version") {
      throw Error(kExitUsage, flag + " is morvalen-render's own; run it there");
    } else {
      throw Error(kExitUsage, "unknown option " + flag + " (see morvalen-farm submit --help)");
    }
  }
  return r;
}

// Makes a path absolute and removes "." and ".." by text alone: links are not followed and the
// path need not exist. If the current folder cannot be read, the path comes back unchanged.
std::string Absolute(const std::string &path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Looks for a tool in three places: the option's value, then the environment variable, then the
// folder of this program's own command. The first that is not empty is final; if it cannot be run,
// the next is not tried.
std::string FindTool(const std::string &flag_value, const char *env, const std::string &name) {
  std::string path = flag_value;
  if (path.empty() && std::getenv(env) && *std::getenv(env)) path = std::getenv(env);
  if (path.empty()) path = (fs::path(SelfPath()).parent_path() / name).string();
  path = Absolute(path);
  // Tested on the submitting machine, so a wrong path shows before a job is queued. In the
  // message, substr(9) cuts off "morvalen-", which turns morvalen-render into the option
  // --render-tool.
  if (access(path.c_str(), X_OK) != 0)
    throw Error(kExitUsage, "cannot run " + name + " at " + path + ": " + std::strerror(errno) +
                                " (give its path with --" + name.substr(9) + "-tool or $" + env +
                                ")");
  return path;
}

// The plate made for the shot: beside the output frames, named after them,
// in the source's format so that it holds the source's channel type.
std::string PlateFileFor(const mtool::FramePattern &output, const std::string &source) {
  // With `before` as out/even. and a source ending in .dpx, the stem loses its dot and the plate
  // is out/even.plate.dpx. When `before` is just out/, no stem is left and the plate is
  // out/plate.dpx.
  fs::path before(output.before);
  std::string stem = before.filename().string();
  while (!stem.empty() && std::strchr("._- ", stem.back())) stem.pop_back();
  const std::string ext = fs::path(source).extension().string();
  const std::string name = (stem.empty() ? std::string("plate") : stem + ".plate") + ext;
  return (before.parent_path() / name).string();
}

// With --clean-plate auto: the plate job's command, and the render options
// that are the plate's and so are not passed on to the chunks.
void PlanPlate(const Request &r, const mtool::FramePattern &out, Plan &plan,
               std::set<std::string> &dropped) {
  const auto value = [&r](const std::string &k) { return LastValue(r, k); };
  if (value("--part"))
    throw Error(kExitUsage,
                "--part with --clean-plate auto: make the plate of that part with "
                "morvalen-plate first and give it as --clean-plate FILE");
  // Looked up only here, so a shot without an automatic plate does not need morvalen-plate to be
  // installed.
  plan.plate = FindTool(r.plate_tool, "MORVALEN_PLATE", "morvalen-plate");
  plan.plate_file = value("--write-plate").value_or(PlateFileFor(out, r.source));
  std::string range;
  if (value("--plate-frames")) {
    // Passed on as typed; the test for a single range below applies only to a range taken from the
    // shot's own frames.
    range = *value("--plate-frames");
  } else {
    // morvalen-plate takes one range; a list that is one is the same frames.
    const auto [lo, hi] = std::minmax_element(plan.frames.begin(), plan.frames.end());
    // The span is compared with the count: 1 to 5 spans 5 and holds 5 frames, so it passes, while
    // 1,3,5 spans 5 with 3 frames and is refused. Comparing with the sorted copy also refuses a
    // list out of order, such as 3,2,1.
    std::vector<int> sorted = plan.frames;
    std::sort(sorted.begin(), sorted.end());
    if (static_cast<long>(*hi) - *lo + 1 != static_cast<long>(sorted.size()) ||
        sorted != plan.frames)
      throw Error(kExitUsage,
                  "--clean-plate auto over frames that are not one range: give "
                  "--plate-frames A-B, the frames to make the plate from");
    range = std::to_string(*lo) + "-" + std::to_string(*hi);
  }
  // A plate_args that is not empty is also the sign, for SubmitCommand and DryRun, that this shot
  // has an automatic plate.
  plan.plate_args = {r.source, "--frames", range, "-o", plan.plate_file, "--json"};
  for (const auto &[render_name, plate_name] : kPlateOptions) {
    if (value(render_name)) {
      plan.plate_args.push_back(plate_name);
      plan.plate_args.push_back(*value(render_name));
    }
  }
  // These options concern the making of the plate, and MakePlan gives the chunks --clean-plate
  // with the finished file instead. --screen is not in the list, so it goes to the plate job and
  // to the chunks alike.
  for (const char *k : {"--clean-plate", "--plate-grow", "--plate-threshold", "--plate-smooth",
                        "--plate-max-frames", "--write-plate", "--plate-frames"})
    dropped.insert(k);
}

// Checks the request and resolves it into what the jobs will read. It writes no file and does not
// call Slurm, so an error thrown here leaves nothing to clean up.
Plan MakePlan(const Request &r) {
  if (r.source.empty()) throw Error(kExitUsage, "give the SOURCE pattern");
  const auto value = [&r](const std::string &k) { return LastValue(r, k); };
  if (!value("--output"))
    throw Error(kExitUsage, "give -o OUTPUT, a pattern like out/even.####.exr");
  if (!value("--frames")) throw Error(kExitUsage, "give --frames, the shot's frames");
  // The output must name one file per frame: the chunks write different frames under it, and
  // Measure later builds each frame's path from it.
  const std::optional<mtool::FramePattern> out = mtool::FindPattern(*value("--output"));
  if (!out)
    throw Error(kExitUsage,
                "-o '" + *value("--output") + "' names one file: give a pattern with #### or %04d");
  if (!mtool::FindPattern(r.source))
    throw Error(kExitUsage,
                "SOURCE '" + r.source + "' names one file: give a pattern with #### or %04d");

  Plan plan;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd))
    throw Error(kExitState, std::string("no current folder: ") + std::strerror(errno));
  // Source and output stay as typed, relative or not. SubmitGraph gives this folder to the jobs as
  // --chdir, so they mean the same files there.
  plan.cwd = cwd;
  plan.source = r.source;
  plan.output = *value("--output");
  // Has to come before both Chunks and PlanPlate, which work on plan.frames.
  plan.frames = mtool::ParseFrameList(*value("--frames"), "--frames");
  plan.chunks = Chunks(plan.frames, r.chunk);
  plan.retries = r.retries;
  plan.render = FindTool(r.render_tool, "MORVALEN_RENDER", "morvalen-render");

  // Only the exact word auto asks for a plate job. Another value is passed on to the chunks
  // unchanged, like the other render options.
  const bool auto_plate = value("--clean-plate") == std::optional<std::string>("auto");
  // ChunkCommand adds --frames for each chunk and --skip-existing is added below, so the user's
  // own are left out here to keep each from appearing twice.
  std::set<std::string> dropped = {"--frames", "--skip-existing"};
  if (auto_plate) PlanPlate(r, *out, plan, dropped);
  plan.render_args = {plan.source};
  // Options keep the user's order, and a value follows as a word of its own: --quality=90 goes on
  // as --quality 90.
  for (const auto &[flag, v] : r.render) {
    if (dropped.count(flag)) continue;
    plan.render_args.push_back(flag);
    if (v) plan.render_args.push_back(*v);
  }
  if (auto_plate) {
    plan.render_args.push_back("--clean-plate");
    plan.render_args.push_back(plan.plate_file);
  }
  // Added whether or not the user gave it, because a chunk may run over the same frames more than
  // once, after a failure or a requeue.
  plan.render_args.push_back("--skip-existing");
  plan.render_args.push_back("--json");
  return plan;
}

// exec puts the program in the shell's place, so its exit code is the job's. CommandLine quotes
// the words, so a space in the state folder's path does not split it.
std::string Script(const std::string &role, const std::string &state) {
  return "#!/bin/sh\n# morvalen-farm: the " + role + " job of a shot\nexec " +
         CommandLine({SelfPath(), role, state}) + "\n";
}

// sbatch expands %-sequences in --output; %% is a literal %.
std::string LogPattern(const std::string &state, const std::string &name) {
  std::string escaped;
  // A folder called 100%a would otherwise have its %a replaced by the task index. `name` is left
  // unescaped on purpose, since chunk-%a.log relies on that replacement.
  for (char c : state) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped + "/logs/" + name;
}

// Makes a new folder for this run under .morvalen-farm beside the output frames and returns its
// absolute path. A missing output folder is an error unless `mkdir` is set.
std::string MakeStateFolder(const Plan &plan, bool mkdir) {
  const fs::path outdir = fs::path(plan.output).parent_path();
  std::error_code ec;
  if (!outdir.empty() && !fs::is_directory(outdir, ec)) {
    if (!mkdir)
      throw Error(kExitState,
                  "the output folder " + outdir.string() + " does not exist (--mkdir makes it)");
    fs::create_directories(outdir, ec);
    if (ec) throw Error(kExitState, "cannot make " + outdir.string() + ": " + ec.message());
  }
  const fs::path farm = (outdir.empty() ? fs::path(".") : outdir) / ".morvalen-farm";
  fs::create_directories(farm, ec);
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  // The stamp is in UTC and of fixed width, so sorting the folder names as text sorts them by
  // time; WarnIfStillQueued depends on that.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::gmtime(&now));
  // The path must be absolute because it is written into the job scripts and the registry. mkdtemp
  // replaces the six X characters, so two submits within one second get different folders.
  std::string pattern = Absolute((farm / (std::string("shot-") + stamp + "-XXXXXX")).string());
  // `ec` is tested first, so mkdtemp is not tried when the parent folder could not be made, and
  // the message takes its reason from whichever call failed.
  if (ec || mkdtemp(pattern.data()) == nullptr)
    throw Error(kExitState, "cannot make a state folder in " + farm.string() + ": " +
                                (ec ? ec.message() : std::strerror(errno)));
  // mkdtemp makes a folder only its owner can enter; this lets other users read the logs and the
  // report.
  chmod(pattern.c_str(), 0755);
  // Slurm does not create the folder of an --output file, so logs has to exist before the first
  // job starts.
  for (const char *sub : {"/logs", "/tasks"}) fs::create_directories(pattern + sub, ec);
  if (ec) throw Error(kExitState, "cannot write in " + pattern + ": " + ec.message());
  return pattern;
}

// Two runs of one shot at once would render the same frames twice and could
// take each other's temporary files for a killed task's: say so.
void WarnIfStillQueued(const Plan &plan) {
  const fs::path farm = fs::path(plan.output).parent_path() / ".morvalen-farm";
  std::error_code ec;
  std::vector<std::string> shots;
  // On the first run beside this output the folder does not exist yet; `ec` then makes the loop
  // empty instead of letting it throw.
  for (const auto &entry : fs::directory_iterator(farm.empty() ? ".morvalen-farm" : farm, ec))
    if (entry.path().filename().string().rfind("shot-", 0) == 0) shots.push_back(entry.path());
  std::sort(shots.rbegin(), shots.rend());  // the newest first; the latest few are enough
  if (shots.size() > 5) shots.resize(5);
  for (const std::string &shot : shots) {
    const std::optional<json> ids = TryReadJson(shot + "/jobs.json");
    // A run without a readable jobs.json has no id to ask about and is passed over.
    if (!ids || !ids->contains("gather")) continue;
    const auto queued = QueueStates(ids->value("gather", ""));
    // Asking about the gather is enough: it waits for every chunk to end, so it is in the queue as
    // long as they are. If the scheduler does not answer, there is no warning.
    if (queued && !queued->empty())
      std::cerr << "morvalen-farm: warning: an earlier run of this shot is still queued (job "
                << ids->value("gather", "") << ", " << shot
                << "): both will render its missing frames\n";
  }
}

// Prints what would run, from the plan alone. Notes begin with '#' and the words of the commands
// are quoted, so the command lines can be pasted into a shell in the folder named first.
void DryRun(const Plan &plan, bool plate_needed) {
  std::cout << "# in " << ShellQuote(plan.cwd) << ", on shared storage\n";
  if (plate_needed) {
    std::cout << "# the plate, once, before every chunk\n"
              << CommandLine(PlateCommand(plan)) << "\n";
  } else if (!plan.plate_args.empty()) {
    std::cout << "# the plate " << plan.plate_file << " is there: no plate job\n";
  }
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    // Chunks are counted from 1 here, while the array tasks and their logs count from 0.
    std::cout << "# chunk " << i + 1 << " of " << plan.chunks.size() << ": frames "
              << FramesText(plan.chunks[i]) << "\n"
              << CommandLine(ChunkCommand(plan, plan.chunks[i])) << "\n";
  }
  std::cout << "# then check that every frame of " << plan.output << " exists and reads back\n";
}

}  // namespace

// The command the user ran (the launcher in bin/, not the program behind
// it), so that the jobs and the tools beside it start the same way.
std::string SelfPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without the link in /proc only the bare name is left, which the shell in a job script then
  // looks up on PATH.
  if (ec) return "morvalen-farm";
  return (fs::path(mlayout::CommandsFolder(self.parent_path().string())) / self.filename())
      .string();
}

namespace {

// The plan as the state folder keeps it: it must name every file exactly,
// and JSON holds only UTF-8.
std::string PlanText(const Plan &plan) {
  // dump throws on bytes that are not UTF-8 unless told otherwise. Text would replace them, and
  // the jobs would then look for a file under another name.
  try {
    return ToJson(plan).dump(2) + "\n";
  } catch (const json::exception &) {
    throw Error(kExitUsage,
                "a file or folder name that is not UTF-8 cannot be sent to the farm: rename it");
  }
}

struct JobIds {
  std::string plate, chunks, gather;  // plate empty: no plate job
};

// The plate job when it is needed, the array of chunks after it, the gather
// after every chunk. A refusal cancels what was sent: no half a graph left
// behind, and no state folder for a shot never sent.
JobIds SubmitGraph(const Request &r, const Plan &plan, const std::string &state,
                   bool plate_needed) {
  // --requeue lets Slurm put a job back in the queue, and append mode keeps the log of its earlier
  // run when it starts again.
  std::vector<std::string> common = {"--chdir=" + plan.cwd, "--open-mode=append", "--requeue"};
  if (!r.partition.empty()) common.push_back("--partition=" + r.partition);
  // Builds one job's arguments: the common ones, then its own, then the user's --sbatch-arg words.
  // `own` is a copy, so the caller's list is not changed.
  const auto with = [&](std::vector<std::string> own) {
    own.insert(own.begin(), common.begin(), common.end());
    own.insert(own.end(), r.sbatch.begin(), r.sbatch.end());
    return own;
  };
  const std::string name = fs::path(plan.output).filename().string();
  // The ids accepted so far, which is exactly what has to be cancelled if a later sbatch is
  // refused.
  std::vector<std::string> submitted;
  JobIds ids;
  try {
    if (plate_needed) {
      ids.plate =
          Submit(with({"--job-name=plate " + name, "--output=" + LogPattern(state, "plate.log")}),
                 state + "/plate.sh");
      submitted.push_back(ids.plate);
    }
    // The indexes are positions in plan.chunks, which must not be empty or the subtraction would
    // wrap round. Three chunks give --array=0-2, and --max-running 2 makes it 0-2%2.
    std::string array = "--array=0-" + std::to_string(plan.chunks.size() - 1);
    if (r.max_running > 0) array += "%" + std::to_string(r.max_running);
    std::vector<std::string> chunk_args = {"--job-name=chunks " + name, array,
                                           "--output=" + LogPattern(state, "chunk-%a.log")};
    // --jobs N renders N frames at once: the task asks for the cores it uses.
    if (r.values.count("--jobs")) chunk_args.push_back("--cpus-per-task=" + r.values.at("--jobs"));
    if (!ids.plate.empty()) {
      // A plate that never comes cancels the chunks rather than leaving them pending.
      chunk_args.push_back("--dependency=afterok:" + ids.plate);
      chunk_args.push_back("--kill-on-invalid-dep=yes");
    }
    ids.chunks = Submit(with(chunk_args), state + "/chunk.sh");
    submitted.push_back(ids.chunks);
    // afterany and not afterok: the gather has to run after failed chunks too, since it is what
    // reports them.
    ids.gather = Submit(with({"--job-name=gather " + name, "--dependency=afterany:" + ids.chunks,
                              "--output=" + LogPattern(state, "gather.log")}),
                        state + "/gather.sh");
  } catch (const Error &) {
    // Cancelled before the folder is removed, because these jobs have their scripts' state and
    // their logs in it.
    Cancel(submitted);
    std::error_code ec;
    fs::remove_all(state, ec);
    throw;
  }
  return ids;
}

// The shot's state folder noted under the gather's id, for wait, status and report.
void Register(const std::string &gather_id, const std::string &state) {
  const std::string registry = RegistryFolder();
  // Without a registry the shot is still reachable, since FindShot also accepts the state folder
  // itself.
  if (registry.empty()) return;
  std::error_code ec;
  fs::create_directories(registry, ec);
  // By now the jobs are queued and do not need the registry, so a failure to write it is a warning
  // and not an error.
  try {
    WriteFileAtomically(registry + "/" + gather_id, state + "\n");
  } catch (const Error &e) {
    std::cerr << "morvalen-farm: warning: " << e.what() << "; give wait/status/report the folder "
              << state << "\n";
  }
}

}  // namespace

// Runs the steps in an order that keeps failures cheap: parse, plan and encode first, then the
// queries, then the state folder, and the jobs after that.
int SubmitCommand(const std::vector<std::string> &args) {
  const Request r = Parse(args);
  if (r.help) {
    std::cout << kUsage;
    return kExitDone;
  }
  const Plan plan = MakePlan(r);
  // Encoded before the state folder is made, so a name that JSON cannot hold is refused while
  // nothing has been written.
  const std::string planned = PlanText(plan);
  // A plate from an earlier run is used as it is; one that does not read back is made again.
  const bool plate_needed = !plan.plate_args.empty() && !ReadsBack(plan.plate_file);
  // Stands before the dry run returns, so --dry-run gives the warning as well.
  WarnIfStillQueued(plan);
  if (r.dry_run) {
    DryRun(plan, plate_needed);
    return kExitDone;
  }

  const std::string state = MakeStateFolder(plan, r.values.count("--mkdir") > 0);
  // The plan and the scripts must be in place before SubmitGraph, since a job may start as soon as
  // sbatch has accepted it.
  WriteFileAtomically(state + "/plan.json", planned);
  for (const char *role : {"plate", "chunk", "gather"})
    WriteFileAtomically(state + "/" + role + ".sh", Script(role, state));
  const JobIds submitted = SubmitGraph(r, plan, state, plate_needed);
  // `job` and `gather` are the same id: the gather ends last, so its id stands for the whole shot
  // and is the one the registry uses.
  const json ids = {{"job", submitted.gather},
                    {"plate", submitted.plate.empty() ? json(nullptr) : json(submitted.plate)},
                    {"chunks", submitted.chunks},
                    {"gather", submitted.gather},
                    {"tasks", plan.chunks.size()},
                    {"frames", plan.frames.size()},
                    {"state", state}};
  // The ids are known only after submission, so the first job may already be running when this
  // file appears. Measure needs it to ask the queue.
  WriteFileAtomically(state + "/jobs.json", Text(ids));
  Register(submitted.gather, state);
  if (r.json) {
    std::cout << Text(ids);
  } else {
    // The bare id is all that goes to stdout, so a script can capture it and give it to wait.
    std::cout << submitted.gather << "\n";
  }
  return kExitDone;
}

}  // namespace mfarm
