/*
 * Carries out a shot's Slurm jobs: one makes the plate, array tasks render a chunk of frames each,
 * and a last one gathers the results. The jobs meet only through the state folder and the image
 * files: each reads the plan, the workers save one record per attempt, and the gather job merges
 * those records into report.json. A failed attempt is saved and queued again while retries remain;
 * a stopped one is saved as interrupted and uses up no retry. In the final report a frame is done
 * when its file reads back, whatever the exit codes said.
 */
#include "jobs.h"

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "process.h"
#include "shot.h"
#include "slurm.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mfarm {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char *name, const std::string &fallback = "") {
  const char *v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Slurm's restart count, 0 on the first run. It numbers the attempt's record file, so a requeued
// run adds a record beside the earlier ones.
int Attempt() { return std::atoi(Env("SLURM_RESTART_COUNT", "0").c_str()); }

// Parses without throwing: output that is empty or cut short, as from a killed program, becomes
// null and can still go into the record.
json Parsed(const std::string &text) {
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Changes the directory of the whole process, so relative paths used after this call resolve
// against the shot's folder.
void EnterShot(const Plan &plan) {
  if (chdir(plan.cwd.c_str()) != 0) throw Error(kExitState, "cannot enter " + plan.cwd);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The flags start false and are set where the outcome is known: "interrupted" for a stop,
// "counted" for a failure that uses a retry, "requeued" when the task is to run again.
json TaskRecord(const std::string &task) {
  return {{"task", task},
          {"started", Now()},
          {"attempt", Attempt()},
          {"job", Env("SLURM_JOB_ID")},
          {"node", Env("SLURMD_NODENAME")},
          {"failed", json::array()},
          {"interrupted", false},
          {"counted", false},
          {"requeued", false}};
}

// Takes the record by value, so the end time goes into the saved copy only. Saving twice within
// one attempt writes the same file name, and the later record stands.
void Save(const std::string &state, const std::string &task, json record) {
  record["ended"] = Now();
  std::error_code ec;
  fs::create_directories(TaskFolder(state, task), ec);
  WriteFileAtomically(TaskFolder(state, task) + "/attempt-" + std::to_string(Attempt()) + ".json",
                      Text(record));
}

// After a failed attempt: run the task again while retries remain. The task
// requeues itself while it still runs: one that ended FAILED would leave the
// jobs waiting on it unsatisfiable for ever, and Slurm retries nothing itself.
int AfterFailure(const std::string &state, const std::string &task, json record, int retries) {
  const std::string name = task == "plate" ? "the plate job" : "chunk task " + task;
  // Only records marked here count against the retries; an interrupted attempt never gets the
  // mark. With retries = 2, the first and second counted failures queue the task again and the
  // third ends it.
  record["counted"] = true;
  int failures = 1;
  // This attempt is already the 1 that the count starts from, so a record bearing its own number
  // is passed over rather than counted twice.
  for (const json &a : Attempts(state, task))
    if (a.value("counted", false) && a.value("attempt", -1) != Attempt()) ++failures;
  if (failures > retries) {
    Save(state, task, record);
    std::cerr << "morvalen-farm: " << name << " failed " << failures << " time"
              << (failures == 1 ? "" : "s") << ", no retries left\n";
    return kExitIncomplete;
  }
  // Saved before the requeue request, because Slurm may stop this process as soon as it accepts; a
  // later save might never happen.
  record["requeued"] = true;
  Save(state, task, record);
  std::string why;
  if (!Requeue(Env("SLURM_JOB_ID"), &why)) {
    std::cerr << "morvalen-farm: " << name << " cannot run again: " << why << "\n";
    return kExitIncomplete;
  }
  std::cerr << "morvalen-farm: " << name << " failed, queued again (retry " << failures << " of "
            << retries << ")\n";
  // Slurm now stops this run; wait for it rather than end as a failure.
  for (int i = 0; i < 600 && Stopped() == 0; ++i) usleep(100000);
  // Reached once a stop signal has arrived, or after 600 waits of 0.1 s, about a minute. Either
  // way the exit code is that of success, so waiting jobs do not see a failure.
  return kExitDone;
}

}  // namespace

// Decodes every row instead of trusting that the file exists or that its header opens, so a file
// cut off midway is refused. Any failure gives false; callers learn no reason.
bool ReadsBack(const std::string &path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  try {
    auto in = OIIO::ImageInput::open(path);
    if (!in) {
      // Fetching the library's error text also clears it; left pending, it could surface later out
      // of place.
      OIIO::geterror();
      return false;
    }
    const OIIO::ImageSpec &header = in->spec();
    if (header.deep || header.width <= 0 || header.height <= 0) return false;
    // A band of rows at a time: a header that lies about the size costs no
    // more memory than a band, and the read fails where the data ends.
    const int band = 16;
    // Sized from the file's own pixel format, as the rows are read below without conversion.
    std::vector<unsigned char> pixels(header.scanline_bytes(true) * band);
    // Rows count from the header's own origin, which need not be 0. The last band may be short:
    // 1080 rows make 67 bands of 16 and one of 8.
    for (int y = header.y; y < header.y + header.height; y += band) {
      const int end = std::min(y + band, header.y + header.height);
      if (!in->read_scanlines(0, 0, y, end, 0, 0, header.nchannels, header.format, pixels.data())) {
        in->geterror();
        return false;
      }
    }
    return true;
  } catch (const std::exception &) {
    return false;  // out of memory for even a band: not a frame the shot can use
  }
}

// Removes temporary files named .NAME.partial-PID-N beside the targets and returns those it
// removed. A pid limits this to one writer's files; 0 takes those of every writer, so it is only
// for when none is running.
std::vector<std::string> RemovePartials(const std::vector<std::string> &targets, long pid) {
  // Grouped by folder, so each folder is listed once however many frames it holds.
  std::map<fs::path, std::set<std::string>> by_folder;
  for (const std::string &t : targets) {
    const fs::path p(t);
    by_folder[p.parent_path()].insert(p.filename().string());
  }
  std::vector<std::string> removed;
  for (const auto &[folder, names] : by_folder) {
    std::error_code ec;
    // A folder that cannot be opened gives an empty listing, not an exception.
    for (const auto &entry : fs::directory_iterator(folder.empty() ? fs::path(".") : folder, ec)) {
      const std::string name = entry.path().filename().string();
      // The last mark is the one that splits the name, so an output whose own name contains
      // ".partial-" is still matched whole.
      const std::size_t mark = name.rfind(".partial-");
      if (name.empty() || name[0] != '.' || mark == std::string::npos || mark < 1) continue;
      // For ".a.0101.exr.partial-4242-0" this looks up "a.0101.exr", and the rest below is
      // "4242-0".
      if (!names.count(name.substr(1, mark - 1))) continue;
      const std::string rest = name.substr(mark + 9);  // PID-N
      // The dash belongs to the comparison: without it, pid 42 would also match files of pid 4242.
      if (pid != 0 && rest.rfind(std::to_string(pid) + "-", 0) != 0) continue;
      std::error_code gone;
      if (fs::remove(entry.path(), gone)) removed.push_back(entry.path().string());
    }
  }
  return removed;
}

int PlateJob(const std::string &state) {
  ForwardStopSignals();
  const Plan plan = LoadPlan(state);
  EnterShot(plan);
  json record = TaskRecord("plate");
  if (ReadsBack(plan.plate_file)) {
    // Made by an earlier run of the shot: one plate for every chunk, never a second.
    record["existing"] = plan.plate_file;
    Save(state, "plate", record);
    return kExitDone;
  }
  const std::vector<std::string> argv = PlateCommand(plan);
  pid_t pid = 0;
  const Finished f = Run(argv, false, &pid);
  record["command"] = argv;
  record["exit_code"] = f.code;
  record["signal"] = f.signal;
  record["report"] = Parsed(f.out);
  // A clean exit is not enough: the plate must also read back, or the attempt goes on as a
  // failure.
  if (f.ok() && ReadsBack(plan.plate_file)) {
    Save(state, "plate", record);
    return kExitDone;
  }
  RemovePartials({plan.plate_file}, pid);
  record["failed"].push_back({{"frame", nullptr}, {"message", "morvalen-plate: " + f.Describe()}});
  // Tested before AfterFailure, so that a cancelled or preempted job neither uses a retry nor
  // queues itself again.
  if (Stopped() != 0) {
    record["interrupted"] = true;
    Save(state, "plate", record);
    // The shell's convention for death by signal: SIGTERM, 15, gives 143.
    return 128 + Stopped();
  }
  return AfterFailure(state, "plate", record, plan.retries);
}

int ChunkJob(const std::string &state) {
  ForwardStopSignals();
  const Plan plan = LoadPlan(state);
  EnterShot(plan);
  const std::string index_text = Env("SLURM_ARRAY_TASK_ID");
  const int index = std::atoi(index_text.c_str());
  // The empty text is tested by itself because atoi turns it into 0, which is a valid chunk index.
  if (index_text.empty() || index < 0 || static_cast<std::size_t>(index) >= plan.chunks.size())
    throw Error(kExitUsage,
                "not an array task of this shot (SLURM_ARRAY_TASK_ID '" + index_text + "')");
  const std::string task = std::to_string(index);
  const mtool::FramePattern out = *mtool::FindPattern(plan.output);
  json record = TaskRecord(task);
  record["frames"] = plan.chunks[index];
  record["runs"] = json::array();

  // A requeued attempt starts from the whole chunk again, not just from the frames that failed
  // before.
  std::vector<int> remaining = plan.chunks[index];
  // Runs the renderer on what is left of the chunk until it succeeds, is stopped or fails without
  // naming a frame. A pass that goes round again has dropped at least one frame, so the loop ends.
  while (!remaining.empty()) {
    const std::vector<std::string> argv = ChunkCommand(plan, remaining);
    pid_t pid = 0;
    const Finished f = Run(argv, false, &pid);
    const json report = Parsed(f.out);
    record["runs"].push_back(
        {{"command", argv}, {"exit_code", f.code}, {"signal", f.signal}, {"report", report}});
    if (f.ok()) break;
    std::vector<std::string> targets;
    for (int frame : remaining) targets.push_back(out.Path(frame));
    RemovePartials(targets, pid);
    // Leaves before any frame is blamed: a run ended by a stop says nothing against the frame it
    // was on.
    if (Stopped() != 0) break;
    const json failure =
        report.is_object() ? report.value("failure", json(nullptr)) : json(nullptr);
    const std::string message = failure.is_object() ? failure.value("message", f.Describe())
                                                    : "morvalen-render: " + f.Describe();
    const int code = f.signal ? 128 + f.signal : f.code;
    const auto at = failure.is_object() && failure["frame"].is_number_integer()
                        ? std::find(remaining.begin(), remaining.end(), failure["frame"].get<int>())
                        : remaining.end();
    if (at == remaining.end()) {
      // Ended without naming a frame (killed, or before the first): nothing
      // after this is known to be written.
      for (int frame : remaining)
        record["failed"].push_back({{"frame", frame}, {"exit_code", code}, {"message", message}});
      break;
    }
    // One bad frame does not cost the rest of the chunk.
    record["failed"].push_back({{"frame", *at}, {"exit_code", code}, {"message", message}});
    // Frames ahead of the failed one are taken as dealt with, and the next run begins after it:
    // {10, 11, 12, 13} failing at 12 leaves {13}.
    remaining.erase(remaining.begin(), at + 1);
  }
  if (Stopped() != 0) {
    // Cancelled, requeued by Slurm or the node went down: not the task's failure.
    record["interrupted"] = true;
    Save(state, task, record);
    return 128 + Stopped();
  }
  // One failed frame makes the whole task a failure, even when the later runs went through.
  if (record["failed"].empty()) {
    Save(state, task, record);
    return kExitDone;
  }
  return AfterFailure(state, task, record, plan.retries);
}

namespace {

// The tasks' attempt records merged: the render report's entry of each
// frame, the last failure of each, a line a task, every warning once.
struct Merged {
  std::map<int, json> rendered;  // the frame's entry in the render report that wrote it
  std::map<int, json> failures;  // the last failure of each frame
  json tasks = json::array();
  json warnings = json::array();
};

// One render run's report within attempt `a` of chunk `task`.
void MergeReport(const json &report, std::size_t task, const json &a, Merged &m) {
  for (const json &w : report.value("warnings", json::array()))
    if (std::find(m.warnings.begin(), m.warnings.end(), w) == m.warnings.end())
      m.warnings.push_back(w);
  for (json f : report.value("frames", json::array())) {
    // An entry without a whole frame number cannot be placed and is left out; a missing key reads
    // as null here, since f is a copy that may be changed.
    if (!f["frame"].is_number_integer()) continue;
    const int frame = f["frame"].get<int>();
    const bool wrote = f.value("status", "") == "rendered";
    // A frame once rendered keeps that entry when a later run reports it otherwise; in the other
    // cases the later entry replaces the earlier.
    if (!wrote && m.rendered.count(frame)) continue;
    // Kept under a second name because CheckFrames overwrites "status" with what it finds on disk.
    f["render_status"] = f.value("status", "");
    f["task"] = task;
    f["attempt"] = a.value("attempt", 0);
    f["node"] = a.value("node", "");
    m.rendered[frame] = f;
  }
}

void MergeTask(const std::string &state, std::size_t i, const std::vector<int> &chunk, Merged &m) {
  const std::vector<json> attempts = Attempts(state, std::to_string(i));
  json nodes = json::array();
  for (const json &a : attempts) {
    nodes.push_back(a.value("node", ""));
    for (const json &run : a.value("runs", json::array())) {
      const auto report = run.find("report");
      if (report != run.end() && report->is_object()) MergeReport(*report, i, a, m);
    }
    for (const json &failed : a.value("failed", json::array())) {
      const auto frame = failed.find("frame");
      // Each record overwrites the one before, so the order of the attempts decides which failure
      // is reported.
      if (frame != failed.end() && frame->is_number_integer())
        m.failures[frame->get<int>()] = failed;
    }
  }
  m.tasks.push_back({{"task", i},
                     {"frames", FramesText(chunk)},
                     {"attempts", attempts.size()},
                     {"nodes", nodes},
                     {"retried", attempts.size() > 1}});
}

// Each frame as the shot has it now: done only when its file reads back.
struct FrameStates {
  json frames = json::array(), failed = json::array(), missing = json::array();
  int done = 0;
};

// Expects outputs[i] to be the file of plan.frames[i]. The file decides first: a frame that failed
// once and was then written is done, and its old failure stays out of the failed list.
FrameStates CheckFrames(const Plan &plan, const std::vector<std::string> &outputs, Merged &m) {
  FrameStates s;
  for (std::size_t i = 0; i < plan.frames.size(); ++i) {
    const int frame = plan.frames[i];
    json f = m.rendered.count(frame) ? m.rendered[frame] : json::object();
    f["frame"] = frame;
    f["output"] = outputs[i];
    std::string status = "done";
    if (!ReadsBack(outputs[i])) {
      std::error_code ec;
      // A recorded failure comes before the state of the file, as it carries a message.
      // "unreadable" and "missing" both go into the missing list and differ only in the frame's
      // status.
      status = m.failures.count(frame)      ? "failed"
               : fs::exists(outputs[i], ec) ? "unreadable"
                                            : "missing";
    }
    f["status"] = status;
    if (status == "done") {
      ++s.done;
    } else if (status == "failed") {
      s.failed.push_back(m.failures[frame]);
      std::cerr << "morvalen-farm: frame " << frame
                << " failed: " << m.failures[frame].value("message", "") << "\n";
    } else {
      s.missing.push_back(frame);
      std::cerr << "morvalen-farm: frame " << frame << " " << status << ": " << outputs[i] << "\n";
    }
    s.frames.push_back(f);
  }
  return s;
}

// The plate job's part of the report, null without one.
json PlateRecord(const std::string &state, const Plan &plan, json &warnings) {
  if (plan.plate_file.empty()) return nullptr;
  const std::vector<json> attempts = Attempts(state, "plate");
  // made_here follows the last attempt alone: "existing" is recorded when a job found the plate
  // already readable and made none.
  json plate = {{"file", plan.plate_file},
                {"attempts", attempts.size()},
                {"made_here", !attempts.empty() && !attempts.back().contains("existing")},
                {"report", attempts.empty() ? json(nullptr)
                                            : attempts.back().value("report", json(nullptr))}};
  if (!ReadsBack(plan.plate_file)) {
    // Without the plate no chunk ran: say why once, not only frame by frame.
    std::string why = "its job did not run";
    if (!attempts.empty() && !attempts.back().value("failed", json::array()).empty())
      why = attempts.back()["failed"][0].value("message", why);
    warnings.push_back("the plate " + plan.plate_file + " was not made: " + why);
    plate["failure"] = why;
    std::cerr << "morvalen-farm: the plate " << plan.plate_file << " was not made: " << why << "\n";
  }
  return plate;
}

}  // namespace

int GatherJob(const std::string &state) {
  const Plan plan = LoadPlan(state);
  EnterShot(plan);
  const mtool::FramePattern out = *mtool::FindPattern(plan.output);
  std::vector<std::string> outputs;
  for (int frame : plan.frames) outputs.push_back(out.Path(frame));
  Merged m;
  // Every task has ended: a temporary file left now is a killed writer's.
  for (const std::string &r : RemovePartials(outputs, 0))
    m.warnings.push_back("removed " + r + ", left by a killed task");
  // Must come before CheckFrames, which takes each frame's render entry and failure from m.
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) MergeTask(state, i, plan.chunks[i], m);
  const FrameStates s = CheckFrames(plan, outputs, m);
  // May add a warning to m.warnings, so it has to run before the report below copies them.
  const json plate = PlateRecord(state, plan, m.warnings);
  // Depends on the frames alone: failed attempts or a plate warning do not change the code once
  // every frame reads back.
  const int code = s.done == static_cast<int>(plan.frames.size()) ? kExitDone : kExitIncomplete;
  const json report = {{"tool", "morvalen-farm"},
                       {"version", MORVALEN_FARM_VERSION},
                       {"source", plan.source},
                       {"output", plan.output},
                       {"frames_total", plan.frames.size()},
                       {"frames_done", s.done},
                       {"plate", plate},
                       {"frames", s.frames},
                       {"failures", s.failed},
                       {"missing", s.missing},
                       {"tasks", m.tasks},
                       {"warnings", m.warnings},
                       {"exit_code", code}};
  WriteFileAtomically(state + "/report.json", Text(report));
  std::cout << "frames " << s.done << " of " << plan.frames.size() << " done: " << plan.output
            << "\n";
  return code;
}

}  // namespace mfarm
