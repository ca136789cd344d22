/*
 * Takes one frame task from its files to its results: claim the files to be written, read source
 * and clean plate into the effect's buffers, check them, render, check the outcome, write. The
 * steps hand a single Frame along, and its record gathers sizes, timings, warnings and the outcome
 * until RenderFrame returns it. The order matters, because the checks and the writers use what the
 * reads and the render left behind. FrameContext is shared between frames, and its two atomic
 * flags hold two of the warnings to one per run. Other findings go through Issue, which either
 * records a warning or ends the run.
 */
#include "frame_render.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <optional>

#include "contact_sheet.h"
#include "failure.h"
#include "image_io.h"
#include "text.h"
#include "vocabulary.h"
#include "writer_lock.h"

namespace mrender {

namespace {

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Float files hold linear light unless their colour space says otherwise.
bool LooksLinear(const OIIO::ImageSpec &spec, sim::Depth depth) {
  // Integer working depths are not taken as linear, whatever the file's attribute says.
  if (depth != sim::Depth::k32) return false;
  std::string cs = spec.get_string_attribute("oiio:ColorSpace");
  for (char &c : cs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // With no colour space named, the stored type decides. A 16-bit integer file worked on at 32
  // bits gives false here, a half or float file true.
  if (cs.empty())
    return spec.format == OIIO::TypeDesc::HALF || spec.format == OIIO::TypeDesc::FLOAT;
  // A prefix test on the lower-cased name: "Linear" and "lin_srgb" both pass, "sRGB" does not.
  return cs.compare(0, 3, "lin") == 0 || cs == "scene_linear" || cs == "acescg";
}

// Opaque is 255, 32768 or 1.0 depending on the depth. The scan stops at the first other value, so
// a wholly opaque frame costs a full pass; a NaN alpha compares unequal and counts as translucent.
bool AnyTranslucent(const mtool::PixelView &view) {
  for (int y = 0; y < view.height; ++y) {
    for (int x = 0; x < view.width; ++x) {
      switch (view.depth) {
        case sim::Depth::k8:
          if (view.Row<PF_Pixel8>(y)[x].alpha != 255) return true;
          break;
        case sim::Depth::k16:
          if (view.Row<PF_Pixel16>(y)[x].alpha != 32768) return true;
          break;
        case sim::Depth::k32:
          if (view.Row<PF_PixelFloat>(y)[x].alpha != 1.0f) return true;
          break;
      }
    }
  }
  return false;
}

// One frame in hand: its source file and the host's buffers.
struct Frame {
  // Held by reference, so the task has to outlive the Frame.
  const FrameTask &task;
  FrameRecord record;
  mtool::InputImage source;
  mtool::PixelView source_view;
  // Empty when no plate was loaded. The contact sheet takes a pointer into it, so it must stay put
  // until the sheet is written.
  std::optional<mtool::PixelView> plate_view;
  std::size_t source_non_finite = 0;

  // A warning, or with --strict the end of the run.
  void Issue(const FrameContext &c, const std::string &text) {
    if (c.options.strict) {
      // The exception carries the frame both in its text and as a number; the text is not added to
      // the record on this path.
      mtool::Failure f(mtool::kExitStrict, FramePrefix(task) + text + " (--strict)");
      f.frame = task.number;
      throw f;
    }
    record.warnings.push_back(text);
    c.report.Warn(text, task.number);
  }
};

void ReadInputs(EffectInstance &effect, FrameContext &c, Frame &f, int worker) {
  const auto t0 = std::chrono::steady_clock::now();
  // Opened before a buffer is requested, since the buffer's size comes from the file's header.
  f.source = mtool::OpenImage(f.task.source, "source", c.options.part);
  f.record.source_w = f.source.width();
  f.record.source_h = f.source.height();
  f.source_view = effect.Source(c.plan.depth, f.source.width(), f.source.height());
  f.source_non_finite = mtool::ReadPixels(f.source, f.source_view, c.stop);
  // The record goes along because CheckInputs later reads the plate's non-finite count from it.
  f.plate_view = c.plates.Load(effect, f.task, worker, f.record);
  f.record.read_ms = MsSince(t0);
}

void CheckInputs(FrameContext &c, Frame &f) {
  const Options &o = c.options;
  if (f.source_non_finite > 0) {
    f.Issue(c,
            fmt::format("source '{}' holds {} pixel{} with non-finite values (NaN or Inf)",
                        f.task.source, f.source_non_finite, f.source_non_finite == 1 ? "" : "s"));
  }
  if (f.record.plate_non_finite > 0) {
    f.Issue(c, fmt::format("clean plate holds {} pixel{} with non-finite values (NaN or Inf); "
                           "the found colour and the pixels corrected from them may be NaN",
                           f.record.plate_non_finite, f.record.plate_non_finite == 1 ? "" : "s"));
  }
  const sim::Depth depth = c.plan.depth;
  // Cheap conditions come first and the pixel scan late. The load() spares later frames the scan
  // once the warning is out; the closing exchange lets just one of several workers arriving
  // together report it. The warning goes straight to the report, so --strict does not turn it into
  // a failure.
  if (o.depth && c.plan.file_depth && *o.depth != mtool::DepthOfFile(f.source.spec) &&
      c.plan.plate_mode != PlateMode::kNone && f.source.has_alpha() && !c.alpha_warned.load() &&
      AnyTranslucent(f.source_view) && !c.alpha_warned.exchange(true)) {
    c.report.Warn(fmt::format(
        "--depth {} on a {}-bit source with alpha: {}", DepthName(depth),
        DepthName(mtool::DepthOfFile(f.source.spec)),
        depth == sim::Depth::k32
            ? "at 32 bits the result's alpha is the clean plate's alpha"
            : fmt::format("at {} bits the result's alpha is the source's plus the plate's "
                          "weighted by visibility (at 32 bits it would be the clean plate's alpha)",
                          DepthName(depth))));
  }
}

void CheckOutcome(FrameContext &c, Frame &f) {
  const FrameRecord &r = f.record;
  // Under --strict this throws before WriteOutputs runs, so a refused plate leaves no new output;
  // otherwise the frame is still written, with the warning in its record.
  if (r.outcome.road == Road::kSizeMismatch) {
    f.Issue(c, fmt::format("clean plate {}x{} refused for the source's {}x{}", r.plate_w, r.plate_h,
                           r.source_w, r.source_h));
  }
  // A locked colour skips this test: it judges the colour found in the plate.
  if (r.outcome.road == Road::kEqualized && !c.options.lock &&
      !mtool::ScreenDominates(r.outcome.sample.redF, r.outcome.sample.greenF,
                              r.outcome.sample.blueF, c.options.screen)) {
    f.Issue(c, "the found colour " + mtool::LockableColor(r.outcome.sample, c.plan.depth) +
                   " is not dominated by the screen channel: the clean plate does not look like "
                   "the screen");
  }
}

void WriteOutputs(EffectInstance &effect, FrameContext &c, Frame &f) {
  const auto t0 = std::chrono::steady_clock::now();
  const sim::Depth depth = c.plan.depth;
  const mtool::PixelView result = effect.Output();
  const FrameTask &task = f.task;
  if (!task.output.empty()) {
    // Without --depth the result keeps the source file's own sample type, even when the effect
    // worked at another depth.
    const OIIO::TypeDesc type = c.options.depth ? mtool::TypeOfDepth(depth) : f.source.spec.format;
    const OIIO::ImageSpec spec = mtool::OutputSpec(
        f.source, task.output, type, mtool::SettingsFor(mtool::OutputRole::kResult, c.plan.write));
    const OIIO::TypeDesc written = mtool::WrittenType(task.output, spec);
    // The flag is touched only after a real type difference, so a frame that fits its format does
    // not use up the single warning.
    if (written != type && !c.type_warned.exchange(true)) {
      c.report.Warn(fmt::format("'{}' cannot hold {}: written as {}", task.output, type.c_str(),
                                written.c_str()));
    }
    mtool::WriteHostImage(task.output, spec, f.source, result, c.stop);
  }
  if (!task.compare.empty()) {
    SheetInputs sheet;
    sheet.source = f.source_view;
    // Points into the Frame's optional; the sheet is used up before f goes away.
    if (f.plate_view) sheet.plate = &*f.plate_view;
    sheet.result = result;
    sheet.linear = LooksLinear(f.source.spec, depth);
    // The sample is passed on just for the equalized road.
    if (f.record.outcome.road == Road::kEqualized) sheet.sample = &f.record.outcome.sample;
    WriteContactSheet(task.compare, sheet,
                      mtool::SettingsFor(mtool::OutputRole::kContactSheet, c.plan.write), c.stop);
  }
  f.record.write_ms = MsSince(t0);
}

}  // namespace

FrameRecord RenderFrame(EffectInstance &effect, FrameContext &c, const FrameTask &task, int index,
                        ProgressBar &bar, int worker) {
  // Aggregate initialisation: the values follow the order of Frame's members, so reordering those
  // means changing this line.
  Frame f{task, {}, {}, {}, std::nullopt, 0};
  // Claimed before anything is read: a frame another run is writing is
  // refused at once, and one it has just finished is then seen whole.
  std::optional<mtool::WriterLock> output_claim, sheet_claim;
  try {
    if (!task.output.empty()) output_claim.emplace(task.output, "output");
    if (!task.compare.empty()) sheet_claim.emplace(task.compare, "contact sheet");
  } catch (const mtool::Failure &busy) {
    // Same exit code, with the frame's prefix and number added, which the lock itself is not
    // given.
    mtool::Failure f(busy.code, FramePrefix(task) + busy.what());
    f.frame = task.number;
    throw f;
  }
  if (c.options.skip_existing) {
    // An empty reason means the existing files will do. The record then returns with skipped set
    // and no sizes or timings, and neither input is opened.
    f.record.redone = WhyRender(c.options, task);
    if (f.record.redone.empty()) {
      f.record.skipped = true;
      return f.record;
    }
  }
  ReadInputs(effect, c, f, worker);
  CheckInputs(c, f);
  const auto t0 = std::chrono::steady_clock::now();
  f.record.outcome = effect.Render(index);
  f.record.render_ms = MsSince(t0);
  // Has to stand between render and write: it needs the outcome, and a strict failure must come
  // before files are replaced.
  CheckOutcome(c, f);
  bar.Writing(worker);
  WriteOutputs(effect, c, f);
  return f.record;
}

}  // namespace mrender
