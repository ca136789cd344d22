/*
 * Takes the parsed options to an exit code. Help, version and module information are answered
 * first, without a report. Otherwise PrepareRun fills a Prepared in a fixed order, RenderAll
 * renders the frames with it, and the report is finished with or without a failure. Failures
 * caught during preparation and those returned by RenderAll share the `fail` path, where a stop by
 * signal takes precedence over the error it led to.
 */
#include "run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "effect_instance.h"
#include "frame_render.h"
#include "info.h"
#include "module_file.h"
#include "plan.h"
#include "plate.h"
#include "plate_source.h"
#include "progress.h"
#include "report.h"
#include "report_json.h"
#include "text.h"
#include "workers.h"

namespace mrender {

namespace {

double MsSince(std::chrono::steady_clock::time_point t0) {
  // The steady clock is not moved by changes to the system time, so the durations cannot come out
  // negative.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int Info(const Options &o, std::ostream &out) {
  try {
    PrintModuleInfo(ModulePath(o), out, o.json);
    return mtool::kExitOk;
  } catch (const mtool::Failure &f) {
    // With --json the failure appears twice: as a document on `out` for programs and as text on
    // stderr for people.
    if (o.json) out << mtool::EarlyFailureJson("morvalen-render", o.command_line, f);
    std::cerr << "morvalen-render: " << f.what() << "\n";
    return f.code;
  }
}

std::unique_ptr<sim::Module> LoadModule(const std::string &path) {
  // Tested before loading, so the user gets an explanation instead of the loader's own error.
  if (CheckModuleFile(path) == ModuleKind::kWindows) {
    throw mtool::Failure(mtool::kExitModule,
                         "cannot load module '" + path +
                             "': a Windows module runs only in the host application; "
                             "render with Morvalen.so (--info reads the PiPL of this one)");
  }
  try {
    return std::make_unique<sim::Module>(path);
  } catch (const std::exception &e) {
    // Turned into a Failure so that Run, which catches that type, ends with the module exit code.
    throw mtool::Failure(mtool::kExitModule, "cannot load module '" + path + "': " + e.what());
  }
}

// What the render needs, made before the first frame.
struct Prepared {
  // Declared first and so destroyed last: the plate source keeps a reference to this plan, which
  // must stay in place while `plates` exists.
  std::optional<Plan> plan;
  std::unique_ptr<sim::Module> module;
  std::unique_ptr<PlateSource> plates;
  // Set only with --sample auto; SettingsOf falls back to the given sample when it is empty.
  std::optional<AEGP_ColorVal> auto_sample;
};

// A colour given to lock is held to the rule found ones are: the screen
// channel dominates it, else a warning, and with --strict the end.
void CheckGivenSample(const Options &o, const Plan &plan, Report &report) {
  const mplate::Rgb c{o.sample.redF, o.sample.greenF, o.sample.blueF};
  if (mplate::DominatedByScreen(c, o.screen)) return;
  const std::string text = fmt::format(
      "the locked colour {} (--sample) is not dominated by the {} channel: is "
      "--screen right?",
      mtool::LockableColor(o.sample, plan.depth), mplate::ScreenName(o.screen));
  if (o.strict) throw mtool::Failure(mtool::kExitStrict, text + " (--strict)");
  report.Warn(text);
}

void PrepareRun(const Options &o, Prepared &p, Report &report, std::ostream &out,
                mtool::StopFlag &stop) {
  p.plan = Prepare(o, report);
  if (o.json) {
    // Begun early, without a bar, so that a JSON document for a failure during the steps below
    // already names the module and tasks. Run calls Begin again once the bar exists.
    report.Begin(*p.plan, nullptr);
    ArmLastResortReport(report);
  }
  const Plan &plan = *p.plan;
  WarnAboutSettings(o, plan, report);
  // Loaded before the plates, so that an unusable module ends the run before time is spent
  // averaging or making one.
  p.module = LoadModule(plan.module);
  p.plates = OpenPlateSource(o, plan, report, out, stop);
  if (o.sample_auto) p.auto_sample = p.plates->RobustColour(o, plan, stop);
  if (o.lock && o.sample_given) CheckGivenSample(o, plan, report);
  // Catches a stop raised during a step that did not look at the flag, before any frame starts.
  stop.ThrowIfRaised();
}

EffectSettings SettingsOf(const Options &o, const Prepared &p) {
  EffectSettings settings;
  settings.screen = o.screen;
  settings.sample = p.auto_sample ? *p.auto_sample : o.sample;
  settings.lock = o.lock;
  settings.clean_plate = p.plan->plate_mode != PlateMode::kNone;
  return settings;
}

}  // namespace

int Run(const Options &o, std::ostream &out, mtool::StopFlag &stop) {
  if (o.help) {
    out << UsageText();
    return mtool::kExitOk;
  }
  if (o.version) {
    out << "morvalen-render " << mtool::ToolVersion() << "\n";
    return mtool::kExitOk;
  }
  if (o.info) return Info(o, out);
  const auto start = std::chrono::steady_clock::now();
  Report report(o, out);
  const auto fail = [&](const mtool::Failure &f) {
    report.Finish(f, MsSince(start));
    std::cerr << "morvalen-render: " << f.what() << "\n";
    return f.code;
  };
  // A failure cut short by a signal has the signal for its reason.
  const auto signalled = [&]() -> std::optional<mtool::Failure> {
    // A positive reason is the signal's number, so 15 gives exit code 143. Zero or less means no
    // signal, and the original failure stands.
    if (const int r = stop.reason.load(); r > 0)
      return mtool::Failure(128 + r, mtool::SignalWord(r));
    return std::nullopt;
  };
  // Armed before there is a plan, so its plan fields are null; PrepareRun arms it again when the
  // plan is known.
  if (o.json) ArmLastResortReport(report);

  Prepared p;
  try {
    PrepareRun(o, p, report, out, stop);
  } catch (const mtool::Failure &f) {
    return fail(signalled().value_or(f));
  } catch (const std::bad_alloc &) {
    return fail(mtool::Failure(mtool::kExitMemory, "not enough memory to prepare the render"));
  } catch (const std::system_error &e) {
    return fail(
        mtool::Failure(mtool::kExitMemory,
                       std::string("not enough memory to prepare the render (") + e.what() + ")"));
  }
  const Plan &plan = *p.plan;
  // The report keeps a plain pointer to this bar, so it must live until the last report call. No
  // bar is drawn when stderr is not a terminal.
  ProgressBar bar(static_cast<int>(plan.tasks.size()), plan.workers,
                  !o.quiet && isatty(STDERR_FILENO));
  report.Begin(plan, &bar);
  FrameContext context{o, plan, *p.plates, stop, report};
  const MainThreadWaiting waiting;
  const std::optional<mtool::Failure> failure =
      RenderAll(*p.module, SettingsOf(o, p), context, bar, [&](const mtool::Failure &f) {
        report.Finish(f, MsSince(start));
        std::cerr << "morvalen-render: " << f.what() << "\n";
        std::cerr.flush();
      });
  bar.Finish();
  // Asked even if RenderAll reported no failure, so a run stopped by a signal does not return
  // success.
  if (const std::optional<mtool::Failure> s = signalled())
    return fail(*s);  // wins over what it caused
  if (failure) return fail(*failure);
  report.Finish(std::nullopt, MsSince(start));
  return mtool::kExitOk;
}

}  // namespace mrender
