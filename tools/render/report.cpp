/*
 * Gathers what happened in a run and writes it as text lines or as one JSON document. Begin stores
 * the plan and makes an empty slot per task, so it must come before Done. Done may be called in
 * any order; it fills a slot and prints whatever has become next in line. Finish then writes the
 * text summary or the document built by Json. One mutex covers the methods that change this state,
 * and the progress bar is cleared before text is printed over it.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <new>

#include "image_io.h"
#include "report_json.h"
#include "stop.h"
#include "text.h"
#include "vocabulary.h"

namespace mrender {

using json = nlohmann::ordered_json;

namespace {

const char *RoadName(Road road) {
  switch (road) {
    case Road::kEqualized:
      return "equalized";
    case Road::kNoCleanPlate:
      return "no clean plate";
    case Road::kSizeMismatch:
      break;
  }
  // Placed after the switch so that the function returns a name on every path.
  return "size mismatch";
}

// Keeps an effect message on a single output line. Each line-break character becomes a space, so a
// CR LF pair leaves two.
std::string OneLine(std::string text) {
  for (char &ch : text) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return text;
}

}  // namespace

json PathJson(const std::string &p) { return p.empty() ? json(nullptr) : json(p); }

void Report::SetMadePlate(json made) {
  std::lock_guard<std::mutex> lock(mutex_);
  made_plate_ = std::move(made);
}

void Report::Begin(const Plan &plan, ProgressBar *bar) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_ = &plan;
  bar_ = bar;
  // Starts with every slot empty. A second Begin drops earlier records but keeps the warnings and
  // the made plate's report, so it may follow preparation but must not follow a Done.
  records_.assign(plan.tasks.size(), std::nullopt);
}

void Report::Warn(const std::string &text, std::optional<int> frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bar_ != nullptr) bar_->Clear();
  std::cerr << "morvalen-render: warning: "
            << (frame ? fmt::format("frame {}: ", *frame) : std::string()) << text << "\n";
  // Only warnings about the whole run are kept here. One with a frame number is just printed, and
  // the JSON takes frame warnings from the frame's own record.
  if (!frame) warnings_.push_back(text);
}

void Report::Done(std::size_t i, const FrameRecord &record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[i] = record;
  // A crash from here on says this frame was done.
  // Not at the cost of a frame that is done: short of memory, the crash report lacks it.
  try {
    if (o_.json) mtool::AddCrashFrame(mtool::DumpJson(FrameJson(plan_->tasks[i], record)));
  } catch (const std::bad_alloc &) {
  }
  // Prints the unbroken run of finished frames from `next_` on. If frame 1 finishes before frame
  // 0, nothing is printed at first; Done for frame 0 then prints both.
  while (next_ < records_.size() && records_[next_]) {
    Print(next_, *records_[next_]);
    ++next_;
  }
}

void Report::Finish(const std::optional<mtool::Failure> &failure, double total_ms) {
  mtool::SetFinalReportStarted();
  std::lock_guard<std::mutex> lock(mutex_);
  if (bar_ != nullptr) bar_->Clear();
  if (o_.json) {
    out_ << mtool::DumpJson(Json(failure, total_ms));
    out_.flush();
    return;
  }
  // The text summary is for complete runs only: after a failure the caller prints the reason on
  // stderr, and without a plan there are no tasks to sum up.
  if (failure || o_.quiet || plan_ == nullptr) return;
  const FrameTask &first = plan_->tasks.front();
  const std::size_t skipped = static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(),
                    [](const std::optional<FrameRecord> &r) { return r && r->skipped; }));
  // A task without a record would count as rendered, so this relies on failed runs having returned
  // above. Of 10 tasks with 3 skipped, 7 are rendered.
  const std::size_t rendered = plan_->tasks.size() - skipped;
  if (plan_->tasks.size() == 1) {
    if (skipped == 0) {
      if (!first.output.empty()) out_ << "wrote " << first.output << "\n";
      if (!first.compare.empty()) out_ << "contact sheet " << first.compare << "\n";
    }
  } else {
    if (!o_.output.empty())
      out_ << fmt::format("wrote {} frame{} {}\n", rendered, rendered == 1 ? "" : "s", o_.output);
    if (!o_.compare.empty()) out_ << "contact sheets " << o_.compare << "\n";
  }
  if (skipped > 0) {
    out_ << fmt::format("skipped {} frame{} whose output exists\n", skipped,
                        skipped == 1 ? "" : "s");
  }
  if (first.output.empty() && first.compare.empty()) out_ << "nothing written (no -o)\n";
  out_.flush();
}

// Takes no lock, because Finish calls it with the mutex already held and a second lock would
// deadlock. It also works before Begin: the fields that depend on the plan are then null or left
// out.
json Report::Json(const std::optional<mtool::Failure> &failure, double total_ms) const {
  json j = mtool::ReportHeader("morvalen-render", o_.command_line);
  j["module"] = plan_ ? json(plan_->module) : json(nullptr);
  j["depth"] = plan_ ? json(std::stoi(DepthName(plan_->depth))) : json(nullptr);
  j["screen"] = mtool::ScreenName(o_.screen);
  j["locked"] = o_.lock;
  j["jobs"] = o_.jobs;
  j["plate_frames"] = o_.plate_frames
                          ? json{{"first", o_.plate_frames->first}, {"last", o_.plate_frames->last}}
                          : json(nullptr);
  if (plan_ != nullptr) {
    const MemoryNeed &m = plan_->memory;
    j["memory_bytes"] = {{"host_buffers", m.host_buffers}, {"scratch_maps", m.scratch},
                         {"contact_sheet", m.sheet},       {"averaged_plate", m.average},
                         {"per_instance", m.per_worker},   {"total", m.total}};
    j["memory_bytes"]["made_plate"] = m.made;
    j["memory_bytes"]["libraries"] = m.libraries;
    j["memory_bytes"]["in_use"] = m.in_use;
  }
  j["sample_auto"] = o_.sample_auto;
  j["made_plate"] = made_plate_;
  j["warnings"] = warnings_;
  json frames = json::array();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // Unfinished frames are left out rather than listed as null, so the position in this array is
    // not the task index.
    if (records_[i]) frames.push_back(FrameJson(plan_->tasks[i], *records_[i]));
  }
  j["frames"] = std::move(frames);
  // Counted from the stored array because `frames` has been moved from. Skipped frames count as
  // done.
  j["frames_done"] = j["frames"].size();
  // A file finished when a stop came is kept, and named here.
  j["written"] = mtool::FilesWritten();
  j["failure"] = failure ? mtool::FailureJson(*failure) : json(nullptr);
  j["exit_code"] = failure ? failure->code : 0;
  j["total_ms"] = total_ms;
  return j;
}

json Report::FrameJson(const FrameTask &t, const FrameRecord &r) const {
  json f = {{"frame", t.number ? json(*t.number) : json(nullptr)},
            {"source", t.source},
            {"clean_plate", PathJson(t.plate)},
            {"output", PathJson(t.output)},
            {"compare", PathJson(t.compare)}};
  // A skipped frame has no render outcome, so the entry ends here and lacks the sample, road and
  // timing fields.
  if (r.skipped) {
    f["status"] = "skipped";
    return f;
  }
  f["status"] = "rendered";
  f["redone"] = r.redone.empty() ? json(nullptr) : json(r.redone);
  f["road"] = RoadName(r.outcome.road);
  f["sample"] = {r.outcome.sample.redF, r.outcome.sample.greenF, r.outcome.sample.blueF};
  f["sample_hex"] = mtool::HexColor(r.outcome.sample);
  f["sample_lock"] = mtool::LockableColor(r.outcome.sample, plan_->depth);
  f["sample_found"] = r.outcome.sample_found;
  // JSON strings must be UTF-8, so the effect's GBK text is converted before it goes in.
  f["message"] = mtool::Utf8FromGbk(r.outcome.message);
  f["warnings"] = r.warnings;
  f["timings_ms"] = {{"read", r.read_ms}, {"render", r.render_ms}, {"write", r.write_ms}};
  return f;
}

// Runs with the mutex held by Done, so it must not call Warn or another method that locks.
void Report::Print(std::size_t i, const FrameRecord &r) {
  if (o_.json) return;
  const FrameTask &task = plan_->tasks[i];
  const std::string prefix = FramePrefix(task);
  const std::string message = OneLine(mtool::Utf8FromGbk(r.outcome.message));
  if (o_.quiet) {  // the effect's word still counts: the output is not what was asked for
    if (!message.empty()) std::cerr << prefix << "effect message: " << message << "\n";
    return;
  }
  std::string line;
  if (r.skipped) {
    // Names the output, or the contact sheet when the frame has no output file.
    line = "skipped: " + task.output + (task.output.empty() ? task.compare : "") + " exists";
  } else {
    switch (r.outcome.road) {
      case Road::kEqualized:
        line = "sample colour " + mtool::LockableColor(r.outcome.sample, plan_->depth) + " (" +
               mtool::HexColor(r.outcome.sample) + ")" + (o_.lock ? ", locked" : "");
        break;
      case Road::kNoCleanPlate:
        line = "no clean plate: source passed through";
        break;
      case Road::kSizeMismatch:
        line = fmt::format("clean plate {}x{}, source {}x{}: source passed through", r.plate_w,
                           r.plate_h, r.source_w, r.source_h);
        break;
    }
  }
  if (bar_ != nullptr) bar_->Clear();
  // The reason for a redone frame and the effect's message come before the result line, all with
  // the same frame prefix.
  if (!r.redone.empty()) out_ << prefix << "rendered again: " << r.redone << "\n";
  if (!message.empty()) out_ << prefix << "effect message: " << message << "\n";
  out_ << prefix << line << "\n";
  out_.flush();
}

void ArmLastResortReport(const Report &report) {
  // Builds the document as it would read if the signal came now, with the usual code of 128 plus
  // the signal number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.
  const auto doc = [&](int signal) {
    mtool::Failure f(128 + signal, mtool::SignalWord(signal));
    return mtool::DumpJson(report.Json(f, 0.0));
  };
  // These texts are fixed when this is called and do not follow later changes, so the function has
  // to be called again once the report knows more.
  mtool::SetLastResortReport(doc(SIGINT), doc(SIGTERM), doc(SIGHUP));
  mtool::SetCrashReports([&](int signal, const char *word) {
    return mtool::CrashParts(report.Json(mtool::Failure(128 + signal, word), 0.0));
  });
}

}  // namespace mrender
