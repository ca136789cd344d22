// The report of a run: per frame on stdout as the frames finish, in order,
// or one JSON document at the end whatever the end is.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "effect_instance.h"
#include "failure.h"
#include "options.h"
#include "plan.h"
#include "progress.h"

namespace mrender {

struct FrameRecord {
  FrameOutcome outcome;
  bool skipped = false;
  std::string redone;  // --skip-existing: why the frame was rendered after all
  int source_w = 0, source_h = 0, plate_w = 0, plate_h = 0;
  std::size_t plate_non_finite = 0;
  double read_ms = 0, render_ms = 0, write_ms = 0;
  std::vector<std::string> warnings;
};

class Report {
 public:
  using json = nlohmann::ordered_json;

  Report(const Options &o, std::ostream &out) : o_(o), out_(out) {}

  // --clean-plate auto: the plate's report, as morvalen-plate --json gives it.
  void SetMadePlate(json made);
  void Begin(const Plan &plan, ProgressBar *bar);
  // On stderr at once, and in the JSON.
  void Warn(const std::string &text, std::optional<int> frame = std::nullopt);
  // Frames are reported in order, each as soon as it and all before it are done.
  void Done(std::size_t i, const FrameRecord &record);
  // The end of the run: a summary, or the JSON document with the failure in it.
  void Finish(const std::optional<mtool::Failure> &failure, double total_ms);
  // The document as it would be if the run ended now on `failure`.
  json Json(const std::optional<mtool::Failure> &failure, double total_ms) const;

 private:
  json FrameJson(const FrameTask &t, const FrameRecord &r) const;
  void Print(std::size_t i, const FrameRecord &r);
  const Options &o_;
  std::ostream &out_;
  const Plan *plan_ = nullptr;
  ProgressBar *bar_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::optional<FrameRecord>> records_;
  std::vector<std::string> warnings_;
  json made_plate_ = nullptr;
  std::size_t next_ = 0;
};

// A file name in the report; an empty one is null.
nlohmann::ordered_json PathJson(const std::string &path);

// With --json, the documents a second signal writes before the workers start.
void ArmLastResortReport(const Report &report);

}  // namespace mrender
