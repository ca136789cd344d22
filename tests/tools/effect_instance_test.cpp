// The tool's effect instance over the real module: how it answers the
// effect's polls and how it reads the road each frame took.
#include "effect_instance.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "failure.h"

namespace {

using mrender::EffectInstance;
using mrender::Road;

// A green screen lit from the left, the same in source and plate.
void Fill(const mtool::PixelView &v) {
  for (int y = 0; y < v.height; ++y) {
    PF_Pixel8 *row = v.Row<PF_Pixel8>(y);
    for (int x = 0; x < v.width; ++x) {
      // Green falls by 4 a column, from 220 at x = 0 to 160 at x = 15, and does not depend on y.
      // The tests below take their expected numbers from this formula.
      row[x] = PF_Pixel8{255, 40, static_cast<A_u_char>(220 - 4 * x), 50};
    }
  }
}

class EffectInstanceTest : public ::testing::Test {
 protected:
  EffectInstanceTest() : module_(sim::Module::DefaultPath()) {}

  void Frame(EffectInstance &effect, int plate_w, int plate_h) {
    // The source is 16x8 in each test that uses this helper; only the plate's size varies, so any
    // size other than 16x8 is a mismatch.
    Fill(effect.Source(sim::Depth::k8, 16, 8));
    bool fresh = false;
    Fill(effect.Plate(sim::Depth::k8, plate_w, plate_h, &fresh));
  }

  // Each test makes its effect as a local variable, so the effect is destroyed before the module
  // whose entry point it was given and before the stop flag.
  sim::Module module_;
  mtool::StopFlag stop_;
  mrender::EffectSettings with_plate_{2, {1.0, 0.0, 0.0, 0.0}, false, true};
};

TEST_F(EffectInstanceTest, CtrlCIsAnsweredThroughAbortAndEndsTheRun) {
  EffectInstance effect(module_.entry(), with_plate_, stop_);
  Frame(effect, 16, 8);
  effect.host().logging = true;
  // The reason is set by hand before rendering, so no real signal is needed. Logging has to be on
  // by then too, because the abort call is looked up in the log afterwards.
  stop_.reason = SIGINT;
  try {
    effect.Render(0);
    ADD_FAILURE() << "rendered on";
  } catch (const mtool::Failure &f) {
    // 130 is 128 + 2, the shell's convention for a program ended by SIGINT.
    EXPECT_EQ(f.code, 130);
    EXPECT_STREQ(f.what(), "interrupted");
  }
  bool cancelled = false;
  for (const sim::Call &c : effect.host().log())
    cancelled |= c.name == "abort" && c.result == PF_Interrupt_CANCEL;
  EXPECT_TRUE(cancelled) << "the effect was told through PF_ABORT";
  EXPECT_TRUE(effect.host().problems().empty()) << effect.host().ProblemsText();
}

TEST_F(EffectInstanceTest, ProgressComesFromTheEffectsRowsInTwoPasses) {
  std::vector<std::pair<A_long, A_long>> calls;
  EffectInstance effect(module_.entry(), with_plate_, stop_,
                        [&](A_long current, A_long total) { calls.emplace_back(current, total); });
  Frame(effect, 16, 8);
  EXPECT_EQ(effect.Render(0).road, Road::kEqualized);
  ASSERT_EQ(calls.size(), 14u);  // rows 2..8, twice
  EXPECT_EQ(calls.front(), std::make_pair(A_long{2}, A_long{8}));
  // Calls 0 to 6 are the first pass and 7 to 13 the second, so the count starts over at row 2
  // here. The size assertion above keeps this index in range.
  EXPECT_EQ(calls[7], std::make_pair(A_long{2}, A_long{8}));
  EXPECT_EQ(calls.back(), std::make_pair(A_long{8}, A_long{8}));
}

TEST_F(EffectInstanceTest, FoundColourIsReadBackFromTheParameter) {
  EffectInstance effect(module_.entry(), with_plate_, stop_);
  Frame(effect, 16, 8);
  const mrender::FrameOutcome outcome = effect.Render(0);
  EXPECT_TRUE(outcome.sample_found);
  // The plate's brightest pixel in all three channels is its first: (40, 220, 50).
  EXPECT_EQ(outcome.sample.redF, 40 / 255.0);
  // Compared exactly, without a tolerance: the colour has to be the 8-bit value divided by 255 in
  // double precision.
  EXPECT_EQ(outcome.sample.greenF, 220 / 255.0);
  EXPECT_EQ(outcome.sample.blueF, 50 / 255.0);
  EXPECT_TRUE(outcome.message.empty());
}

TEST_F(EffectInstanceTest, LockedColourIsUsedAndNotWrittenBack) {
  mrender::EffectSettings locked = with_plate_;
  locked.lock = true;
  // Order is alpha, red, green, blue. The green of 0.9 differs from the 220 / 255 (about 0.863)
  // that the plate would give, so the last check tells the two apart.
  locked.sample = {1.0, 0.1, 0.9, 0.2};
  EffectInstance effect(module_.entry(), locked, stop_);
  Frame(effect, 16, 8);
  const mrender::FrameOutcome outcome = effect.Render(0);
  EXPECT_EQ(outcome.road, Road::kEqualized);
  EXPECT_FALSE(outcome.sample_found);
  EXPECT_EQ(outcome.sample.greenF, 0.9);
}

TEST_F(EffectInstanceTest, SizeMismatchIsReportedOnEveryFrameItHappens) {
  EffectInstance effect(module_.entry(), with_plate_, stop_);
  Frame(effect, 15, 8);
  const mrender::FrameOutcome first = effect.Render(0);
  EXPECT_EQ(first.road, Road::kSizeMismatch);
  EXPECT_EQ(first.message, "Clean Plate Must Be The Same Size As The Source Plate!");
  // The effect unset the plate; the next frame starts from the command line again.
  const mrender::FrameOutcome second = effect.Render(1);
  EXPECT_EQ(second.road, Road::kSizeMismatch);
  EXPECT_EQ(second.message, first.message);
  // Same instance, now with a plate of the right size: the earlier refusals must leave nothing
  // behind that blocks it.
  Frame(effect, 16, 8);
  EXPECT_EQ(effect.Render(2).road, Road::kEqualized) << "a matching frame after it is corrected";
}

TEST_F(EffectInstanceTest, NoCleanPlatePassesTheSourceThrough) {
  EffectInstance effect(module_.entry(), mrender::EffectSettings{}, stop_);
  Fill(effect.Source(sim::Depth::k8, 16, 8));
  EXPECT_EQ(effect.Render(0).road, Road::kNoCleanPlate);
  const mtool::PixelView out = effect.Output();
  // Column 5 of the fill has green 220 - 4 * 5 = 200.
  EXPECT_EQ(out.Row<PF_Pixel8>(3)[5].green, 200);
  effect.Finish();
}

}  // namespace
