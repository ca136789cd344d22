/*
 * Tells how a submitted shot stands from two sources: the files on disk and Slurm's queue. For
 * both status and wait, FindShot turns the JOB word into a state folder and Measure builds a fresh
 * snapshot from it; status prints that once, and wait repeats it every second until the gather job
 * has left the queue. The report command does not ask the queue and prints report.json as it
 * stands. Nothing here writes to the state folder.
 */
#include "monitor.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "shot.h"
#include "slurm.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mfarm {

namespace {

struct Args {
  std::string job;
  bool json = false;
};

Args ParseArgs(const std::string &command, const std::vector<std::string> &args) {
  Args a;
  for (const std::string &arg : args) {
    if (arg == "--json") {
      a.json = true;
    } else if (!arg.empty() && arg[0] == '-') {
      throw Error(kExitUsage, command + ": unknown option " + arg);
    } else if (a.job.empty()) {
      a.job = arg;
    } else {
      throw Error(kExitUsage, command + ": one JOB only");
    }
  }
  if (a.job.empty()) throw Error(kExitUsage, "usage: morvalen-farm " + command + " JOB [--json]");
  return a;
}

// One snapshot, counted in frames and not in tasks. A frame is in at most one of done, running and
// failed; one in none of them has no file, no running task and no failure in its chunk's last
// record. `retried` is counted apart and overlaps the others.
struct Status {
  std::size_t total = 0, done = 0, running = 0, failed = 0, retried = 0;
  std::string gather;  // the gather job's state, "" once it has left the queue
  bool queue_known = true;
  std::optional<json> report;
};

Status Measure(const std::string &state) {
  const Plan plan = LoadPlan(state);
  const json ids = ReadJson(state + "/jobs.json");
  // Dereferenced without a test because MakePlan refuses an output without a frame pattern before
  // the plan is written.
  const mtool::FramePattern out = *mtool::FindPattern(plan.output);
  const fs::path cwd(plan.cwd);
  Status s;
  s.total = plan.frames.size();
  const auto queue = QueueStates(ids.value("chunks", ""));
  const auto gather = QueueStates(ids.value("gather", ""));
  // One unanswered query makes the whole snapshot uncertain: an empty `gather` then no longer
  // proves that the job has ended.
  s.queue_known = queue && gather;
  if (gather && !gather->empty()) s.gather = gather->begin()->second;
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    // A chunk's position in plan.chunks is both its task name here and its index in the Slurm
    // array.
    const std::vector<json> attempts = Attempts(state, std::to_string(i));
    // Only the newest attempt counts: a frame that failed in the first attempt but not in the
    // second is no failure.
    std::set<int> failed;
    if (!attempts.empty())
      for (const json &f : attempts.back().value("failed", json::array()))
        if (f["frame"].is_number_integer()) failed.insert(f["frame"].get<int>());
    const bool running =
        queue && queue->count(static_cast<int>(i)) && queue->at(static_cast<int>(i)) == "RUNNING";
    for (int frame : plan.chunks[i]) {
      std::error_code ec;
      // A relative output is taken from the folder the shot was submitted in; an absolute one
      // replaces cwd in this join.
      const bool there = fs::is_regular_file(cwd / out.Path(frame), ec);
      // The order of the tests matters. With 4 of a running chunk's 10 files there, 4 frames are
      // done and 6 running, even if some of those 6 failed in an earlier attempt.
      if (there) {
        ++s.done;
      } else if (running) {
        ++s.running;
      } else if (failed.count(frame)) {
        ++s.failed;
      }
      // Attempts belong to the chunk, so two records for a chunk of 10 add 10 here, whichever
      // frame caused the second.
      if (attempts.size() > 1) ++s.retried;
    }
  }
  s.report = TryReadJson(state + "/report.json");
  return s;
}

json StatusJson(const Status &s) {
  return {{"frames", s.total},
          {"done", s.done},
          {"running", s.running},
          {"failed", s.failed},
          {"retried", s.retried},
          {"gather", s.gather.empty() ? json(nullptr) : json(s.gather)},
          {"finished", s.report && s.gather.empty()},
          {"exit_code", s.report ? json(s.report->value("exit_code", 1)) : json(nullptr)}};
}

std::string StatusLine(const Status &s) {
  return std::to_string(s.done) + " of " + std::to_string(s.total) + " frames done, " +
         std::to_string(s.running) + " running, " + std::to_string(s.failed) + " failed, " +
         std::to_string(s.retried) + " retried";
}

}  // namespace

int StatusCommand(const std::vector<std::string> &args) {
  const Args a = ParseArgs("status", args);
  const Status s = Measure(FindShot(a.job));
  if (a.json) {
    std::cout << Text(StatusJson(s));
  } else {
    std::cout << StatusLine(s) << "\n";
    if (s.report && s.gather.empty())
      std::cout << "finished: "
                << (s.report->value("exit_code", 1) == 0 ? "complete" : "incomplete") << "\n";
  }
  // The code says that the status could be read, not how the shot went; only wait returns the
  // shot's own result.
  return kExitDone;
}

int WaitCommand(const std::vector<std::string> &args) {
  const Args a = ParseArgs("wait", args);
  const std::string state = FindShot(a.job);
  const bool terminal = isatty(STDERR_FILENO) == 1;
  int unreachable = 0, gone = 0;
  while (true) {
    const Status s = Measure(state);
    // Drawn over the line before; the trailing spaces cover what is left when the new text is
    // shorter, as when 10 running becomes 9.
    if (terminal) std::cerr << "\r" << StatusLine(s) << "   " << std::flush;
    // Only failures in a row count, since one answer sets this back to 0.
    unreachable = s.queue_known ? 0 : unreachable + 1;
    if (unreachable > 120)
      throw Error(kExitScheduler, "the Slurm controller has not answered for two minutes");
    // The gather's state is also empty when the queue could not be asked, so both tests are
    // needed.
    if (s.queue_known && s.gather.empty()) {
      if (s.report) {
        if (terminal) std::cerr << "\n";
        const json &r = *s.report;
        std::cout << "frames " << r.value("frames_done", 0) << " of " << r.value("frames_total", 0)
                  << " done: " << r.value("output", "") << "\n";
        const json plate = r.value("plate", json(nullptr));
        if (plate.is_object() && plate.contains("failure"))
          std::cerr << "morvalen-farm: the plate " << plate.value("file", "")
                    << " was not made: " << plate.value("failure", "") << "\n";
        for (const json &f : r.value("failures", json::array()))
          std::cerr << "morvalen-farm: frame " << f["frame"]
                    << " failed: " << f.value("message", "") << "\n";
        for (const json &f : r.value("missing", json::array()))
          std::cerr << "morvalen-farm: frame " << f << " missing\n";
        return r.value("exit_code", kExitIncomplete);
      }
      // The report is written just before the gather ends; a few polls
      // without it mean the gather was cancelled or died.
      if (++gone > 3) {
        if (terminal) std::cerr << "\n";
        throw Error(kExitIncomplete,
                    "the shot's gather job ended without a report (cancelled?); "
                    "submit the same command again to finish it");
      }
    }
    sleep(1);
  }
}

int ReportCommand(const std::vector<std::string> &args) {
  const Args a = ParseArgs("report", args);
  const std::string state = FindShot(a.job);
  const std::optional<json> report = TryReadJson(state + "/report.json");
  if (!report) throw Error(kExitNotFound, "no report yet: the shot's gather job has not finished");
  std::cout << Text(*report);
  return kExitDone;
}

}  // namespace mfarm
