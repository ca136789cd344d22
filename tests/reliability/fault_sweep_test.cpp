// Every host call of every road failed in turn, every suite withheld in turn,
// and every abort and progress poll answered with a stop: each time the
// command returns what the error rule gives, releases everything it obtained
// exactly once, touches no guard band, and writes only what its road writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "roads.h"

namespace reliability {
namespace {

constexpr PF_Err kInjected = 7777;  // what a failed host call returns, where it returns a code

const char kWorldSuite[] = "PF World Suite,2";
const char kHandleSuite[] = "PF Handle Suite,2";
// The stream of the clean-plate parameter, by index.
const std::string kCleanPlateStream = std::to_string(sim::kParamCleanPlate);

enum class Rule {
  kPropagates,   // the call's error is the command's result
  kIgnored,      // its result is not looked at: the command carries on
  kSuite,        // suite access, or the pixel-format suite: 516
  kOutOfMemory,  // no handle from the host: 4
};

// How a failure of one call of the clean run reaches the command's result.
// Disposals of the clean-plate parameter's stream and effect handle belong to
// the render driver, which does not look at them; the kernel's own disposals
// of the sample colour's handles count like any release.
Rule RuleFor(const std::vector<sim::Call> &clean, std::size_t n) {
  const sim::Call &c = clean[n];
  if (c.name == "AcquireSuite") return Rule::kSuite;
  if (c.name == "ReleaseSuite") return c.args == kWorldSuite ? Rule::kSuite : Rule::kIgnored;
  if (c.name == "host_new_handle") return Rule::kOutOfMemory;
  static const std::set<std::string> ignored = {
      "host_lock_handle", "host_unlock_handle", "host_dispose_handle", "ansi.sprintf",
      "sprintf",          "ansi.strcpy",        "AEGP_SetStreamValue", "AEGP_DisposeStreamValue"};
  if (ignored.count(c.name) > 0) return Rule::kIgnored;
  if (c.name == "AEGP_DisposeStream" || c.name == "AEGP_DisposeEffect") {
    std::string stream;
    for (std::size_t i = 0; i <= n; ++i) {
      if (clean[i].name == "AEGP_GetNewEffectStreamByIndex") stream = clean[i].args;
    }
    return stream == kCleanPlateStream ? Rule::kIgnored : Rule::kPropagates;
  }
  return Rule::kPropagates;
}

PF_Err ResultOf(Rule rule, PF_Err injected) {
  switch (rule) {
    case Rule::kPropagates:
      return injected;
    case Rule::kIgnored:
      return PF_Err_NONE;
    case Rule::kSuite:
      return PF_Err_BAD_CALLBACK_PARAM;
    case Rule::kOutOfMemory:
      return PF_Err_OUT_OF_MEMORY;
  }
  return injected;
}

// Output rows the clean run has written when it makes call n: the host's copy
// writes the whole frame; the kernel's second pass (between its second and
// third abort polls) writes rows in order, and reports k rows done in its
// progress call k/H.
int RowsWrittenAt(const std::vector<sim::Call> &clean, std::size_t n, int height) {
  int aborts = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (clean[i].name == "copy") return height;
    if (clean[i].name == "abort") ++aborts;
  }
  if (aborts >= 3) return height;
  if (aborts == 2 && clean[n].name == "abort") return height;
  if (aborts == 2 && clean[n].name == "progress") return std::stoi(clean[n].args);
  return 0;
}

std::string CallText(const sim::Call &c) { return c.name + "(" + c.args + ")"; }

// The clean run of a road, the reference for every failure injected into it.
struct Clean {
  std::unique_ptr<Bench> run;
  std::vector<sim::Call> log;
};

Clean RunClean(const Road &road) {
  Clean clean;
  clean.run = Drive(road, sim::FaultPlan{});
  clean.log = clean.run->host.log();
  Bench &b = *clean.run;
  EXPECT_TRUE(b.prepare_problems.empty()) << road.name << ": " << b.prepare_problems.front();
  EXPECT_EQ(b.result, PF_Err_NONE) << road.name << " fails clean";
  EXPECT_TRUE(b.host.problems().empty()) << road.name << ": " << b.host.ProblemsText();
  EXPECT_EQ(StrayWrites(b.out_before, b.out_after, road.writes), "") << road.name;
  if (road.check) road.check(b, PF_Err_NONE);
  return clean;
}

// Without the handle suite, a handle from the host that the road was to
// dispose of cannot be given back: the sim reports it leaked, and only that
// report is allowed.
bool Unavoidable(const std::string &problem, const std::vector<sim::Call> &clean, std::size_t at) {
  if (clean[at].args != kHandleSuite) return false;
  const std::string leaked = " leaked";
  if (problem.size() < leaked.size() ||
      problem.compare(problem.size() - leaked.size(), leaked.size(), leaked) != 0) {
    return false;
  }
  for (const sim::Call &c : clean) {
    if (c.name == "host_dispose_handle" && c.args.rfind("host", 0) == 0 &&
        problem.find("handle " + c.args + " (") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A run in which the clean run's call `at` failed (or was answered so) and
// the command should return `expected`.
void CheckRun(const Road &road, const Clean &clean, std::size_t at, PF_Err expected, Bench &run,
              unsigned also_writes) {
  EXPECT_EQ(run.result, expected);
  for (const std::string &problem : run.host.problems()) {
    EXPECT_TRUE(Unavoidable(problem, clean.log, at)) << problem;
  }
  // The run agrees with the clean one up to the failure.
  const std::vector<sim::Call> &log = run.host.log();
  ASSERT_GT(log.size(), at);
  EXPECT_EQ(log[at].name, clean.log[at].name);

  const unsigned allowed =
      (expected == PF_Err_NONE ? road.writes : road.writes_on_error) | also_writes;
  EXPECT_EQ(StrayWrites(run.out_before, run.out_after, allowed), "") << "written to out_data";

  if (road.renders) {
    const int height = run.output->pf.height;
    const int rows = expected == PF_Err_NONE ? height : RowsWrittenAt(clean.log, at, height);
    for (int y = 0; y < height; ++y) {
      sim::World &want = y < rows ? *clean.run->output : *run.output_before;
      EXPECT_TRUE(SameRow(*run.output, want, y))
          << "output row " << y << (y < rows ? " differs from the clean render" : " was written");
    }
    // Both layers are handed back, once each.
    std::vector<std::string> checkins;
    for (const sim::Call &c : log) {
      if (c.name == "checkin_layer_pixels") checkins.push_back(c.args.substr(0, c.args.find(',')));
    }
    EXPECT_EQ(checkins, (std::vector<std::string>{"0", "2"}));
  }
  if (road.check) road.check(run, expected);
}

// What the pixel-format suite's failure leaves for the user.
void CheckWorldSuiteReport(const Bench &run, bool acquire) {
  PF_OutData before;
  std::memcpy(&before, run.out_before.data(), sizeof before);
  const PF_OutData &after = *reinterpret_cast<const PF_OutData *>(run.out_after.data());
  EXPECT_EQ(after.out_flags, before.out_flags | PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  EXPECT_STREQ(after.return_msg, acquire ? "Couldn't load suite." : "Couldn't release suite");
}

TEST(FaultSweep, EveryHostCallFailsInTurn) {
  const std::vector<Road> roads = AllRoads();
  int injected = 0;
  for (const Road &road : roads) {
    const Clean clean = RunClean(road);
    const std::size_t calls = clean.log.size();
    for (std::size_t n = 0; n < calls; ++n) {
      const sim::Call &call = clean.log[n];
      SCOPED_TRACE("road '" + road.name + "', call " + std::to_string(n + 1) + " of " +
                   std::to_string(calls) + ": " + CallText(call));
      sim::FaultPlan plan;
      plan.fail_nth = static_cast<int>(n + 1);
      plan.error = kInjected;
      const std::unique_ptr<Bench> run = Drive(road, plan);
      const bool world_suite = call.args == kWorldSuite;
      CheckRun(road, clean, n, ResultOf(RuleFor(clean.log, n), kInjected), *run,
               world_suite ? kOutFlags | kReturnMsg : 0);
      if (world_suite) CheckWorldSuiteReport(*run, call.name == "AcquireSuite");
      ++injected;
    }
  }
  if (!::testing::Test::HasFailure()) {
    std::printf("fault sweep: %zu roads, %d injected failures, all passed\n", roads.size(),
                injected);
  }
}

// A failed call that hands out a handle may still have written one: the
// command ends as when it wrote none, and disposes of the handle.
TEST(FaultSweep, EveryFailedCallThatWritesAHandleHasItDisposed) {
  static const std::set<std::string> handing_out = {"AEGP_GetNewEffectForEffect",
                                                    "AEGP_GetNewEffectStreamByIndex", "AEGP_New"};
  const std::vector<Road> roads = AllRoads();
  int cases = 0;
  for (const Road &road : roads) {
    const Clean clean = RunClean(road);
    for (std::size_t n = 0; n < clean.log.size(); ++n) {
      const sim::Call &call = clean.log[n];
      if (handing_out.count(call.name) == 0) continue;
      SCOPED_TRACE("road '" + road.name + "', call " + std::to_string(n + 1) + ": " +
                   CallText(call) + " fails with a handle");
      sim::FaultPlan plan;
      plan.fail_nth = static_cast<int>(n + 1);
      plan.error = kInjected;
      plan.failed_calls_write_handles = true;
      const std::unique_ptr<Bench> run = Drive(road, plan);
      CheckRun(road, clean, n, ResultOf(RuleFor(clean.log, n), kInjected), *run, 0);
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
  if (!::testing::Test::HasFailure()) {
    std::printf("failed calls with a handle: %zu roads, %d cases, all passed\n", roads.size(),
                cases);
  }
}

// A suite the host cannot supply raises 516 where the road first asks for it.
TEST(FaultSweep, EverySuiteWithheldInTurn) {
  const std::vector<Road> roads = AllRoads();
  int cases = 0;
  for (const Road &road : roads) {
    const Clean clean = RunClean(road);
    std::set<std::string> seen;
    for (std::size_t n = 0; n < clean.log.size(); ++n) {
      const sim::Call &call = clean.log[n];
      if (call.name != "AcquireSuite" || !seen.insert(call.args).second) continue;
      SCOPED_TRACE("road '" + road.name + "', suite " + call.args + " withheld (call " +
                   std::to_string(n + 1) + ")");
      sim::FaultPlan plan;
      plan.unavailable_suites = {call.args};
      const std::unique_ptr<Bench> run = Drive(road, plan);
      const bool world_suite = call.args == kWorldSuite;
      CheckRun(road, clean, n, PF_Err_BAD_CALLBACK_PARAM, *run,
               world_suite ? kOutFlags | kReturnMsg : 0);
      if (world_suite) CheckWorldSuiteReport(*run, true);
      ++cases;
    }
  }
  if (!::testing::Test::HasFailure()) {
    std::printf("withheld suites: %zu roads, %d cases, all passed\n", roads.size(), cases);
  }
}

// The user stops the render at each abort poll, or a progress poll says stop:
// the kernel ends there with that code.
TEST(FaultSweep, EveryPollStopsTheRender) {
  const std::vector<Road> roads = AllRoads();
  int cases = 0;
  for (const Road &road : roads) {
    const Clean clean = RunClean(road);
    int aborts = 0;
    int progresses = 0;
    for (std::size_t n = 0; n < clean.log.size(); ++n) {
      const sim::Call &call = clean.log[n];
      if (call.name != "abort" && call.name != "progress") continue;
      const int poll = call.name == "abort" ? ++aborts : ++progresses;
      SCOPED_TRACE("road '" + road.name + "', " + call.name + " poll " + std::to_string(poll) +
                   " (call " + std::to_string(n + 1) + ") stops");
      sim::FaultPlan plan;
      const auto stop = [poll](int p) { return p == poll ? PF_Interrupt_CANCEL : PF_Err_NONE; };
      if (call.name == "abort") {
        plan.abort = stop;
      } else {
        plan.progress = [stop](int p, A_long, A_long) { return stop(p); };
      }
      const std::unique_ptr<Bench> run = Drive(road, plan);
      CheckRun(road, clean, n, PF_Interrupt_CANCEL, *run, 0);
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
  if (!::testing::Test::HasFailure()) {
    std::printf("stopping polls: %zu roads, %d cases, all passed\n", roads.size(), cases);
  }
}

}  // namespace
}  // namespace reliability
