/*
 * Turns the plan's plate mode into one object that hands clean-plate pixels to the effect and, for
 * --sample auto, a single lockable colour. Averaging and plate making happen in the constructors,
 * so their failures arrive before any frame is rendered, while plain files are opened as frames
 * ask for them. Load then asks the effect instance for a buffer of the plate's size and uses the
 * `fresh` flag to decide whether pixels must be copied into it. The file, averaged and made
 * sources hold references to the plan and the report, so both must outlive the source.
 */
#include "plate_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "failure.h"
#include "image_io.h"
#include "plate.h"
#include "plate_files.h"
#include "plate_json.h"
#include "text.h"
#include "vocabulary.h"
#include "writer_lock.h"

namespace fs = std::filesystem;

namespace mrender {

namespace {

// The robust colour moved to what a locked render at the depth holds (the
// effect truncates); --strict fails on one the screen does not dominate.
AEGP_ColorVal LockedRobust(const mplate::Rgb &colour, const Options &o, const Plan &plan,
                           Report &report) {
  // The check below runs on the locked value and not on the colour as measured. Two channels less
  // than one step of the depth apart can become equal here, and a narrow lead of the screen
  // channel is then gone.
  const mplate::Rgb lockable = mtool::NearestLockable(colour, plan.depth);
  const AEGP_ColorVal value = mtool::ColourVal(lockable);
  if (!mtool::ScreenDominates(lockable.r, lockable.g, lockable.b, o.screen)) {
    const std::string text = fmt::format(
        "the sample colour {} (--sample auto) is not dominated by the {} channel: the clean "
        "plate does not look like the screen",
        mtool::LockableColor(value, plan.depth), mtool::ScreenName(o.screen));
    if (o.strict) throw mtool::Failure(mtool::kExitStrict, text + " (--strict)");
    report.Warn(text);
  }
  return value;
}

// A plate that another channel dominates contradicts --screen: with
// --strict the end of the run.
void FailIfStrict(const mplate::ScreenContradiction &contradiction, const Options &o) {
  // A `screen` of 0 means no contradiction was found, which makes the call harmless for a plate
  // that agrees with --screen.
  if (contradiction.screen != 0 && o.strict) {
    throw mtool::Failure(mtool::kExitStrict,
                         mplate::ContradictionText(contradiction, o.screen) + " (--strict)");
  }
}

// Without --strict, a warning.
void CheckScreenOf(const mplate::Image &plate, const Options &o, Report &report) {
  const mplate::ScreenContradiction contradiction = mplate::ContradictingScreen(plate, o.screen);
  if (contradiction.screen == 0) return;
  // Must come before the warning: with --strict it throws, so the same text is not also recorded
  // as a warning.
  FailIfStrict(contradiction, o);
  report.Warn(mplate::ContradictionText(contradiction, o.screen));
}

// Counts NaN and infinite values one by one, not by pixel: a pixel with NaN in two channels adds
// 2.
std::size_t NonFinite(const std::vector<float> &values) {
  return static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); }));
}

class NoPlate : public PlateSource {
 public:
  std::optional<mtool::PixelView> Load(EffectInstance &, const FrameTask &, int,
                                       FrameRecord &) override {
    // The record's plate size stays 0x0, its default, and the caller learns from nullopt that
    // there is no buffer.
    return std::nullopt;
  }
  AEGP_ColorVal RobustColour(const Options &, const Plan &, const mtool::StopFlag &) override {
    throw mtool::Failure(mtool::kExitUsage, "--sample auto needs a clean plate");
  }
};

// One plate file for every frame, or one per frame.
class FilePlates : public PlateSource {
 public:
  // The counts have one slot per planned worker, so the `worker` given to Load must be below
  // `plan.workers`. Workers touch only their own slot, which is why no lock guards the vector.
  FilePlates(const Plan &plan, Report &report, const mtool::StopFlag &stop)
      : plan_(plan), report_(report), stop_(stop), non_finite_(plan.workers, 0) {}

  std::optional<mtool::PixelView> Load(EffectInstance &effect, const FrameTask &task, int worker,
                                       FrameRecord &record) override {
    // The file is opened for every frame, even when its pixels are not read again, because its
    // width and height are needed for the buffer and the record.
    mtool::InputImage plate = mtool::OpenImage(task.plate, "clean plate", "");
    bool fresh = false;
    const mtool::PixelView view = effect.Plate(plan_.depth, plate.width(), plate.height(), &fresh);
    // One plate for every frame is read once per instance.
    std::size_t &non_finite = non_finite_[static_cast<std::size_t>(worker)];
    // With one plate per frame, `fresh` is not enough: a buffer reused at the same size would
    // still hold the previous frame's plate.
    if (fresh || plan_.plate_mode == PlateMode::kPerFrame)
      non_finite = mtool::ReadPixels(plate, view, stop_);
    // When the read was skipped, this is the count kept from this worker's earlier read, so later
    // frames report the same number as the first.
    record.plate_non_finite = non_finite;
    record.plate_w = plate.width();
    record.plate_h = plate.height();
    return view;
  }

  AEGP_ColorVal RobustColour(const Options &o, const Plan &plan,
                             const mtool::StopFlag &stop) override {
    // Needs at least one task. With a plate per frame, the colour found in this first one serves
    // the whole run.
    mtool::InputImage file = mtool::OpenImage(plan.tasks.front().plate, "clean plate", "");
    const mplate::Image image = mtool::ReadFrame(file, stop);
    // Checked before the colour is sought, so that a wrong --screen is named as such rather than
    // showing up as a failed search for a sample.
    CheckScreenOf(image, o, report_);
    return LockedRobust(mplate::OrFail(mplate::RobustSampleColour(image, o.screen)), o, plan,
                        report_);
  }

 private:
  const Plan &plan_;
  Report &report_;
  const mtool::StopFlag &stop_;
  std::vector<std::size_t> non_finite_;  // per worker: its plate as last read
};

// --plate-frames: the frames averaged in float into one plate.
class AveragedPlate : public PlateSource {
 public:
  AveragedPlate(const Plan &plan, Report &report, const mtool::StopFlag &stop)
      : plan_(plan), report_(report) {
    Average(plan.average_paths, stop);
    // Counted once on the finished average, so the number describes the averaged plate and not the
    // separate files. Load then only copies it.
    non_finite_ = NonFinite(average_.rgba);
  }

  std::optional<mtool::PixelView> Load(EffectInstance &effect, const FrameTask &, int,
                                       FrameRecord &record) override {
    bool fresh = false;
    const mtool::PixelView view =
        effect.Plate(plan_.depth, average_.width, average_.height, &fresh);
    // The average does not change after construction, so a buffer filled once stays right for
    // later frames of the same instance.
    if (fresh) mtool::PlateToHost(average_, view);
    record.plate_w = average_.width;
    record.plate_h = average_.height;
    record.plate_non_finite = non_finite_;
    return view;
  }

  AEGP_ColorVal RobustColour(const Options &o, const Plan &plan, const mtool::StopFlag &) override {
    CheckScreenOf(average_, o, report_);
    return LockedRobust(mplate::OrFail(mplate::RobustSampleColour(average_, o.screen)), o, plan,
                        report_);
  }

 private:
  // Sums the files channel by channel in double and divides once at the end, which keeps rounding
  // from building up over long ranges. Values 0.25, 0.5 and 0.75 sum to 1.5 and give 0.5. Only one
  // file is open at a time, so memory does not grow with the number of frames.
  void Average(const std::vector<std::string> &paths, const mtool::StopFlag &stop) {
    std::vector<double> sum;
    for (const std::string &path : paths) {
      mtool::InputImage image = mtool::OpenImage(path, "clean plate", "");
      // An empty sum marks the first file, whose size becomes the one the rest must match.
      if (sum.empty()) {
        average_ = mplate::Image(image.width(), image.height());
        sum.assign(average_.rgba.size(), 0.0);
      } else if (image.width() != average_.width || image.height() != average_.height) {
        // Thrown before the odd file adds anything: after a 1920x1080 frame, one of 1280x720 would
        // not line up with the sums by index.
        throw mtool::Failure(
            mtool::kExitConvert,
            fmt::format("clean plate '{}' is {}x{}, the first plate frame "
                        "{}x{}; frames to average must match",
                        path, image.width(), image.height(), average_.width, average_.height));
      }
      mtool::AccumulateRgba(image, sum, stop);
    }
    const double n = static_cast<double>(paths.size());
    // With no paths `sum` is empty, so the loop does not run and nothing is divided by zero.
    for (std::size_t i = 0; i < sum.size(); ++i) average_.rgba[i] = static_cast<float>(sum[i] / n);
  }

  const Plan &plan_;
  Report &report_;
  mplate::Image average_;
  std::size_t non_finite_ = 0;
};

std::string Percent(double share) { return fmt::format("{:.1f} %", 100.0 * share); }

// --clean-plate auto: made from the source frames as morvalen-plate makes it.
class MadePlate : public PlateSource {
 public:
  MadePlate(const Options &o, const Plan &plan, Report &report, std::ostream &out,
            const mtool::StopFlag &stop)
      : plan_(plan), report_(report) {
    // Leaves `made_` empty when no frame needs the plate; Load and RobustColour both have to allow
    // for that.
    if (!NothingToMake(o, plan)) made_ = Make(o, out, stop);
  }

  std::optional<mtool::PixelView> Load(EffectInstance &effect, const FrameTask &task, int,
                                       FrameRecord &record) override {
    if (!made_) {  // every output was there when the run began
      // If one name is empty, joining the two yields the other: output 'a.png' without a contact
      // sheet gives just 'a.png'. With both set, either may be the missing one, so both are named.
      const std::string outputs = task.output.empty() || task.compare.empty()
                                      ? "'" + task.output + task.compare + "'"
                                      : "'" + task.output + "' or '" + task.compare + "'";
      throw mtool::Failure(mtool::kExitOutput, FramePrefix(task) + "output " + outputs +
                                                   " went missing during the run; run again");
    }
    const mplate::Image &image = made_->plate.image;
    bool fresh = false;
    const mtool::PixelView view = effect.Plate(plan_.depth, image.width, image.height, &fresh);
    if (fresh) mtool::PlateToHost(image, view);
    record.plate_w = image.width;
    record.plate_h = image.height;
    return view;
  }

  AEGP_ColorVal RobustColour(const Options &o, const Plan &plan, const mtool::StopFlag &) override {
    // Nothing made: every frame is skipped, and the colour is not needed.
    if (!made_) return o.sample;
    // The sample was worked out while the plate was made, so the pixels are not searched a second
    // time.
    return LockedRobust(made_->plate.report.sample, o, plan, report_);
  }

 private:
  // A restarted task whose every output (and kept plate) is there need not
  // make the plate from its frames again.
  static bool NothingToMake(const Options &o, const Plan &plan) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing, and
    // the plate is then made.
    std::error_code ec;
    // A kept plate that is asked for but absent forces the making, even if every frame's output
    // exists.
    if (!o.skip_existing || (!o.write_plate.empty() && !fs::is_regular_file(o.write_plate, ec)))
      return false;
    // An empty answer from WhyRender means the frame can be skipped; one frame with a reason is
    // enough to need the plate.
    return std::all_of(plan.tasks.begin(), plan.tasks.end(),
                       [&](const FrameTask &t) { return WhyRender(o, t).empty(); });
  }

  // Makes the plate, keeps it if asked, and reports it.
  mtool::FilePlate Make(const Options &o, std::ostream &out, const mtool::StopFlag &stop) {
    // Claimed before the slow work and held until Make returns, so the claim also covers the
    // writing of the file.
    std::optional<mtool::WriterLock> claim;
    if (!o.write_plate.empty()) claim.emplace(o.write_plate, "plate");
    mtool::StatusLine progress(mtool::ProgressWanted(o.quiet));
    mtool::FilePlate made =
        mtool::MakePlateFromFiles(plan_.made_paths, o.screen, o.plate_options, stop, o.part,
                                  "--plate-", {o.jobs, &progress, nullptr});
    const mplate::PlateReport &r = made.plate.report;
    nlohmann::ordered_json j = mtool::ReportJson(r, plan_.made_paths, o.screen, plan_.depth);
    // Reported first without a file name, so that if the plate is refused or cannot be written,
    // the JSON still has its figures but names no file.
    j["plate"] = nullptr;
    report_.SetMadePlate(j);
    // A plate --strict refuses is not kept either.
    const std::vector<std::string> doubts = mtool::PlateDoubts(r, o.screen, o.strict);
    if (!o.write_plate.empty()) {
      mtool::WritePlate(o.write_plate, made.first, made.plate.image,
                        mtool::SettingsFor(mtool::OutputRole::kPlate, plan_.write), stop);
      // Set only after WritePlate has returned, so the report names a file that was written.
      j["plate"] = o.write_plate;
      report_.SetMadePlate(std::move(j));
    }
    for (const std::string &w : doubts) report_.Warn(w);
    // With --json, `out` carries the JSON document, so this text must stay out of it. A coverage
    // of 0.985 prints as 98.5 % measured and 1.5 % filled in.
    if (!o.json && !o.quiet) {
      out << fmt::format(
          "clean plate made from {} frame{}: screen level {:.4f} {}, coverage {} measured, {} "
          "filled in {} area{}\n",
          r.frames, r.frames == 1 ? "" : "s", r.level.screen_value, mtool::ScreenName(o.screen),
          Percent(r.coverage()), Percent(1.0 - r.coverage()), r.areas.size(),
          r.areas.size() == 1 ? "" : "s");
      if (!o.write_plate.empty()) out << "wrote plate " << o.write_plate << "\n";
      out.flush();
    }
    return made;
  }

  const Plan &plan_;
  Report &report_;
  // Set only in the constructor and empty if nothing had to be made; Load reads it without a lock.
  std::optional<mtool::FilePlate> made_;
};

}  // namespace

std::unique_ptr<PlateSource> OpenPlateSource(const Options &o, const Plan &plan, Report &report,
                                             std::ostream &out, const mtool::StopFlag &stop) {
  // There is no default case, so a compiler can point out a new mode left unhandled. kNone leaves
  // the switch and gets NoPlate.
  switch (plan.plate_mode) {
    case PlateMode::kNone:
      break;
    case PlateMode::kSingle:
    case PlateMode::kPerFrame:
      return std::make_unique<FilePlates>(plan, report, stop);
    case PlateMode::kAveraged:
      return std::make_unique<AveragedPlate>(plan, report, stop);
    case PlateMode::kMade:
      return std::make_unique<MadePlate>(o, plan, report, out, stop);
  }
  return std::make_unique<NoPlate>();
}

}  // namespace mrender
