// Morvalen Plate through the simulated host: its identity and controls, the
// frames it asks for, the plate it renders at each depth against the plate
// library's, and what it does with the inputs a host or a shot may bring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ae_effect.h"
#include "plate_shots.h"
#include "sim.h"

namespace {

using plateshots::DepthName;
using plateshots::ExpectedPlate;
using plateshots::FillShot;

// These are parameter indexes as the host counts them. They start at 1 because index 0 is the
// input layer, and they must follow the order in which the effect adds its controls.
enum {
  kScreen = 1,
  kFrames = 2,
  kMargin = 3,
  kThreshold = 4,
  kSmoothing = 5,
  kView = 6,
};

constexpr sim::Depth kDepths[] = {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32};

class PlateEffect : public ::testing::Test {
 protected:
  PlateEffect() : module_(sim::Module::PlatePath()), host_(module_.entry()) {}

  // A fatal failure in SetUp makes gtest skip the test body, so no test renders with a host that
  // did not start.
  void SetUp() override { ASSERT_EQ(host_.Start(), PF_Err_NONE) << host_.ProblemsText(); }
  void TearDown() override {
    // Finish comes before the check, so problems it turns up count as well. A test that provokes
    // problems on purpose has to clear them and its faults before it ends.
    EXPECT_EQ(host_.Finish(), PF_Err_NONE);
    EXPECT_TRUE(host_.problems().empty()) << host_.ProblemsText();
  }

  // A layer of `count` frames of the walking shot and an output of its size.
  std::vector<sim::World *> Layer(sim::Depth depth, int w, int h, int count) {
    // Each call gives the host a new set of frames and a new output, and points output_ at it.
    // Pointers kept from an earlier call no longer describe the current layer.
    std::vector<sim::World *> frames;
    for (int f = 0; f < count; ++f) {
      frames.push_back(host_.NewWorld(depth, w, h, 0, "frame" + std::to_string(f)));
      FillShot(*frames.back(), f);
    }
    host_.SetSourceFrames(frames);
    output_ = host_.NewWorld(depth, w, h, 0, "output");
    host_.SetOutput(output_);
    return frames;
  }

  // Keeps the order given. The indexes are not checked and must be below the number of frames.
  static std::vector<const sim::World *> Pick(const std::vector<sim::World *> &frames,
                                              std::initializer_list<int> which) {
    std::vector<const sim::World *> picked;
    for (int i : which) picked.push_back(frames[static_cast<std::size_t>(i)]);
    return picked;
  }

  void ExpectOutput(const plateshots::Expected &expected, const std::string &what) {
    // expected.ok is false when the library finds nothing to make a plate from. Then there is no
    // world worth comparing, so the check stops here.
    ASSERT_TRUE(expected.ok) << what;
    EXPECT_TRUE(output_->SamePixels(expected.world)) << what;
    // Equal pixels don't show a write outside the image, so the guards around the output are
    // checked separately.
    EXPECT_TRUE(output_->GuardsIntact()) << what;
  }

  // Members are built in this order, and host_ takes its entry point from module_. Swapping the
  // two would use module_ before it is constructed.
  sim::Module module_;
  sim::Host host_;
  sim::World *output_ = nullptr;
};

// ---- identity and controls ------------------------------------------------------

TEST_F(PlateEffect, GlobalSetupAnnouncesWhatItDoes) {
  // The flags are compared whole, so an added flag fails as much as a missing one. After Effects
  // expects the same values in the plug-in's PiPL resource, so a change here has to be made there
  // too.
  EXPECT_EQ(host_.out_data().my_version, 0x00080600);
  EXPECT_EQ(host_.out_data().out_flags, PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_WIDE_TIME_INPUT);
  EXPECT_EQ(host_.out_data().out_flags2, PF_OutFlag2_SUPPORTS_SMART_RENDER |
                                             PF_OutFlag2_FLOAT_COLOR_AWARE |
                                             PF_OutFlag2_SUPPORTS_THREADED_RENDERING);
  ASSERT_EQ(host_.About(), PF_Err_NONE);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(std::string(host_.out_data().return_msg).rfind("Morvalen Plate, v1.0.0\r", 0), 0u);
}

TEST_F(PlateEffect, ControlsInOrderWithTheirRangesAndDefaults) {
  struct Expect {
    const char *name;
    PF_ParamType type;
    double dephault, least, most;
  };
  const Expect expected[] = {
      {"Screen Colour", PF_Param_POPUP, 2, 1, 3},
      {"Frames", PF_Param_SLIDER, 1, 1, 64},
      {"Margin", PF_Param_SLIDER, 4, 0, 64},
      {"Threshold", PF_Param_FLOAT_SLIDER, 0.4, 0.01, 1},
      {"Smoothing", PF_Param_SLIDER, 2, 0, 32},
      {"View", PF_Param_POPUP, 1, 1, 2},
  };
  const auto &added = host_.added_params();
  ASSERT_EQ(added.size(), 6u);
  // One more than the controls, because the input layer counts as parameter 0.
  EXPECT_EQ(host_.out_data().num_params, 7);
  for (std::size_t i = 0; i < added.size(); ++i) {
    const PF_ParamDef &d = added[i];
    const Expect &e = expected[i];
    // The ids follow the order of adding, from 1. Saved projects find their values by id, so they
    // must not move when a control is added.
    EXPECT_EQ(d.uu.id, static_cast<A_long>(i + 1));
    EXPECT_STREQ(d.name, e.name);
    ASSERT_EQ(d.param_type, e.type) << e.name;
    // A popup's choices count from 1, so for these rows the upper limit is the number of choices
    // and the lower one is not compared.
    if (e.type == PF_Param_POPUP) {
      EXPECT_EQ(d.u.pd.dephault, e.dephault) << e.name;
      EXPECT_EQ(d.u.pd.num_choices, e.most) << e.name;
    } else if (e.type == PF_Param_SLIDER) {
      EXPECT_EQ(d.u.sd.dephault, e.dephault) << e.name;
      EXPECT_EQ(d.u.sd.valid_min, e.least) << e.name;
      EXPECT_EQ(d.u.sd.valid_max, e.most) << e.name;
    } else {
      // The SDK holds this default and the limits as float but the value as double. 0.4 differs
      // between the two, so the table's number is converted first.
      EXPECT_FLOAT_EQ(d.u.fs_d.dephault, static_cast<float>(e.dephault));
      EXPECT_DOUBLE_EQ(d.u.fs_d.value, e.dephault);
      EXPECT_FLOAT_EQ(d.u.fs_d.valid_min, static_cast<float>(e.least));
      EXPECT_FLOAT_EQ(d.u.fs_d.valid_max, static_cast<float>(e.most));
    }
  }
  // Choices are parted by bars and numbered from 1, so the default of 2 is Green.
  EXPECT_STREQ(added[0].u.pd.u.namesptr, "Red|Green|Blue");
  EXPECT_STREQ(added[5].u.pd.u.namesptr, "Plate|Coverage");
}

// ---- the frames it asks for -------------------------------------------------------

TEST_F(PlateEffect, AsksForTheWholeFrameAtEachTimeItNeeds) {
  struct Case {
    int layer_frames, frames;
    std::vector<A_long> times;  // after the current frame's
  };
  const Case cases[] = {
      {10, 1, {}},            // the current frame alone
      {10, 4, {0, 3, 6, 9}},  // spread, first and last included
      {3, 64, {0, 1, 2}},     // no more than the layer has
      {10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case &c : cases) {
    Layer(sim::Depth::k8, 40, 24, c.layer_frames);
    host_.in_data().time_step = 2;  // frames two ticks long
    // Times are in ticks, so 10 frames of two ticks last 20 and the current time of 2 is frame 1.
    host_.in_data().total_time = 2 * c.layer_frames;
    host_.in_data().current_time = 2;
    host_.numbers[kFrames] = c.frames;
    // The request is small and for red alone, yet the effect must ask its input for the full frame
    // and all channels: a filled pixel may depend on screen far outside the requested part.
    host_.output_request.rect = PF_LRect{5, 6, 10, 12};  // a part of the output only
    host_.output_request.channel_mask = PF_ChannelMask_RED;
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << host_.ProblemsText();
    const auto &asked = host_.layer_requests();
    // The current frame is asked for first, under id 0, even if the spread includes it again. With
    // 10 frames and a setting of 4 that makes 5 requests.
    ASSERT_EQ(asked.size(), c.times.size() + 1);
    EXPECT_EQ(asked[0].what_time, 2);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].index, 0);
      EXPECT_EQ(asked[i].checkout_id, static_cast<A_long>(i));
      EXPECT_EQ(asked[i].request.rect.right, 40);
      EXPECT_EQ(asked[i].request.rect.bottom, 24);
      EXPECT_EQ(asked[i].request.channel_mask, PF_ChannelMask_ARGB);
      if (i > 0) {
        // The table counts in frames and the host in ticks, so frame 3 is asked for at time 6.
        EXPECT_EQ(asked[i].what_time, 2 * c.times[i - 1]) << c.frames;
      }
    }
    // The result is announced for the whole frame as well, though a part was requested.
    EXPECT_EQ(host_.last_pre_render_output.result_rect.right, 40);
    EXPECT_EQ(host_.last_pre_render_output.max_result_rect.bottom, 24);
    host_.output_request = {};
  }
}

// ---- the plate, at every depth ---------------------------------------------------

TEST_F(PlateEffect, RendersTheLibrarysPlateAtEachDepth) {
  for (sim::Depth depth : kDepths) {
    const std::vector<sim::World *> frames = Layer(depth, 64, 36, 6);
    // One frame: the current one.
    host_.in_data().current_time = 3;
    host_.numbers[kFrames] = 1;
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << host_.ProblemsText();
    ExpectOutput(ExpectedPlate(Pick(frames, {3}), 2, {}), std::string(DepthName(depth)) + ", 1");
    // Four frames of six, other settings, and the coverage.
    host_.numbers[kFrames] = 4;
    host_.numbers[kMargin] = 2;
    host_.numbers[kThreshold] = 0.5;
    host_.numbers[kSmoothing] = 1;
    // These options must repeat the control values just set: Margin is grow, Threshold is
    // threshold and Smoothing is smooth.
    cleanplate::PlateOptions options;
    options.grow = 2;
    options.threshold = 0.5;
    options.smooth = 1;
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << host_.ProblemsText();
    // Four picks over offsets 0 to 5 fall at 0, 1.67, 3.33 and 5, rounded to 0, 2, 3 and 5.
    ExpectOutput(ExpectedPlate(Pick(frames, {0, 2, 3, 5}), 2, options),
                 std::string(DepthName(depth)) + ", 4 of 6");
    host_.numbers[kView] = 2;
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << host_.ProblemsText();
    ExpectOutput(ExpectedPlate(Pick(frames, {0, 2, 3, 5}), 2, options, true),
                 std::string(DepthName(depth)) + ", coverage");
    // Drops the settings before the next depth, whose first render expects the default margin,
    // threshold, smoothing and view.
    host_.numbers.clear();
  }
}

TEST_F(PlateEffect, ThePlateIsOpaqueAndItsCoverageBlackOrWhite) {
  const std::vector<sim::World *> frames = Layer(sim::Depth::k16, 48, 32, 1);
  ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
  bool some_filled = false;
  host_.numbers[kView] = 2;
  ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 48; ++x) {
      const PF_Pixel16 &p = output_->At<PF_Pixel16>(x, y);
      // Full value at 16 bits is 32768 in After Effects, not 65535.
      ASSERT_EQ(p.alpha, 32768);
      ASSERT_TRUE(p.green == 0 || p.green == 32768);
      // Collected over the whole frame, because an image that is white throughout would pass the
      // checks above without showing a filled area.
      some_filled |= p.green == 0;
    }
  }
  EXPECT_TRUE(some_filled) << "the subject's place is filled";
}

// ---- what a host or a shot may bring ----------------------------------------------

TEST_F(PlateEffect, AFrameWithoutScreenPassesTheInputThroughAndSaysSo) {
  struct Case {
    const char *what;
    plateshots::Rgba colour;
    int screen;
    const char *says;
  };
  const Case cases[] = {
      {"grey", {0.5f, 0.5f, 0.5f, 1.0f}, 2, "no green screen"},
      {"fully transparent green", {0.2f, 0.8f, 0.3f, 0.0f}, 2, "no green screen"},
      {"green judged as blue", {0.2f, 0.8f, 0.3f, 1.0f}, 3, "no blue screen"},
  };
  for (const Case &c : cases) {
    for (sim::Depth depth : kDepths) {
      const std::vector<sim::World *> frames = Layer(depth, 20, 12, 2);
      // Replaces the walking shot with one flat colour in both frames, so no other frame can
      // supply the screen.
      for (sim::World *w : frames) plateshots::Fill(*w, [&](int, int) { return c.colour; });
      host_.params().screen_color = c.screen;
      host_.numbers[kFrames] = 2;
      // Message and flags would otherwise stay from the case before, and a render that reported
      // nothing could still pass.
      std::memset(host_.out_data().return_msg, 0, sizeof host_.out_data().return_msg);
      host_.out_data().out_flags = 0;
      // A missing screen is no render error: the call succeeds, the current frame comes out
      // unchanged, and the message tells the user why.
      ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << c.what << host_.ProblemsText();
      EXPECT_TRUE(output_->SamePixels(*frames[0])) << c.what << ", " << DepthName(depth);
      EXPECT_NE(std::string(host_.out_data().return_msg).find(c.says), std::string::npos)
          << host_.out_data().return_msg;
      EXPECT_TRUE(host_.out_data().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    }
  }
}

TEST_F(PlateEffect, SmallOddAndNonFiniteFramesRenderWithinTheOutput) {
  struct Case {
    const char *what;
    int w, h;
    bool non_finite;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, false},
      {"odd width", 33, 7, false},
      {"one row", 45, 1, false},
      {"NaN and infinite values", 40, 24, true},
  };
  for (const Case &c : cases) {
    // NaN and infinity need float pixels, so that case runs at 32 bits and the others at 8.
    const sim::Depth depth = c.non_finite ? sim::Depth::k32 : sim::Depth::k8;
    const std::vector<sim::World *> frames = Layer(depth, c.w, c.h, 3);
    if (c.non_finite) {
      const float nan = std::numeric_limits<float>::quiet_NaN();
      const float inf = std::numeric_limits<float>::infinity();
      for (sim::World *f : frames) {
        // The pixel's fields run alpha, red, green, blue, so the third one set here has NaN as its
        // alpha. The positions must stay inside the case's 40 x 24 frame.
        f->At<PF_PixelFloat>(3, 3) = {1, nan, 0.8f, 0.3f};
        f->At<PF_PixelFloat>(30, 10) = {1, 0.2f, inf, 0.3f};
        f->At<PF_PixelFloat>(20, 20) = {nan, 0.2f, 0.8f, 0.3f};
        f->At<PF_PixelFloat>(25, 5) = {1, 2e5f, 8e5f, 3e5f};  // beyond half
      }
    }
    host_.numbers[kFrames] = 3;
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << c.what << host_.ProblemsText();
    ExpectOutput(ExpectedPlate(Pick(frames, {0, 1, 2}), 2, {}), c.what);
    if (c.non_finite) {
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const PF_PixelFloat &p = output_->At<PF_PixelFloat>(x, y);
          // The plate is already compared with the library's, but both could hold the same bad
          // value, so the colours are also checked on their own.
          ASSERT_TRUE(std::isfinite(p.red) && std::isfinite(p.green) && std::isfinite(p.blue));
        }
    }
  }
}

TEST_F(PlateEffect, FramesBeyondTheLayerOrAZeroDurationLayerTakeWhatThereIs) {
  std::vector<sim::World *> frames = Layer(sim::Depth::k8, 40, 24, 3);
  host_.numbers[kFrames] = 64;
  ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
  ExpectOutput(ExpectedPlate(Pick(frames, {0, 1, 2}), 2, {}), "64 of 3 frames");
  // A layer without duration: the current frame alone.
  host_.in_data().total_time = 0;
  ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
  EXPECT_EQ(host_.layer_requests().size(), 1u);
  ExpectOutput(ExpectedPlate(Pick(frames, {0}), 2, {}), "zero duration");
}

TEST_F(PlateEffect, AFrameOfAnotherSizeTakesNoPart) {
  std::vector<sim::World *> frames = Layer(sim::Depth::k8, 40, 24, 3);
  sim::World *odd = host_.NewWorld(sim::Depth::k8, 24, 40, 0, "odd");
  FillShot(*odd, 1);
  // Frame 1 is replaced by one of 24 x 40. It is still asked for, but the expected plate comes
  // from frames 0 and 2.
  host_.SetSourceFrames({frames[0], odd, frames[2]});
  host_.numbers[kFrames] = 3;
  ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
  ExpectOutput(ExpectedPlate(Pick(frames, {0, 2}), 2, {}), "the odd frame left out");
  // The plate's frames all of another size than the current one: none to make
  // it from, so the current frame passes through.
  host_.SetSourceFrames({frames[0], odd, frames[2]});
  sim::World *out = host_.NewWorld(sim::Depth::k8, 24, 40, 0, "out");
  // The output has to match the current frame, which is the odd one at time 1, or it could not be
  // passed through.
  host_.SetOutput(out);
  host_.in_data().current_time = 1;
  host_.numbers[kFrames] = 2;  // frames 0 and 2, both 40 × 24
  ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << host_.ProblemsText();
  EXPECT_TRUE(out->SamePixels(*odd));
  EXPECT_NE(std::string(host_.out_data().return_msg).find("no frame of the current frame's size"),
            std::string::npos);
  EXPECT_TRUE(host_.out_data().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
}

TEST_F(PlateEffect, ValuesOutOfRangeAreLimitedToTheirRanges) {
  struct Case {
    const char *what;
    int screen;
    std::map<PF_ParamIndex, double> numbers;
    // Either 1 or 6: the expected plate below is made from the first frame or from the whole
    // layer, and other counts are not told apart.
    int frames;  // spread over the 6 frames
    // These are the settings after limiting, so each case compares an out of range input with the
    // library run at the nearest allowed value, or at the default for NaN.
    cleanplate::PlateOptions options;
    bool coverage;
  };
  const auto opts = [](int grow, double threshold, int smooth) {
    cleanplate::PlateOptions o;
    o.grow = grow;
    o.threshold = threshold;
    o.smooth = smooth;
    return o;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"screen 9 is green", 9, {}, 1, {}, false},
      {"screen 0 is green", 0, {}, 1, {}, false},
      {"frames -5 is 1", 2, {{kFrames, -5}}, 1, {}, false},
      {"frames 1000 is 64: all 6", 2, {{kFrames, 1000}}, 6, {}, false},
      {"margin 999 is 64", 2, {{kMargin, 999}, {kFrames, 6}}, 6, opts(64, 0.4, 2), false},
      {"margin -3 is 0", 2, {{kMargin, -3}}, 1, opts(0, 0.4, 2), false},
      {"threshold NaN is 0.4", 2, {{kThreshold, nan}}, 1, {}, false},
      {"threshold 5 is 1", 2, {{kThreshold, 5}}, 1, opts(4, 1.0, 2), false},
      {"threshold -1 is 0.01", 2, {{kThreshold, -1}}, 1, opts(4, 0.01, 2), false},
      {"smoothing 500 is 32", 2, {{kSmoothing, 500}}, 1, opts(4, 0.4, 32), false},
      {"view 7 is the plate", 2, {{kView, 7}}, 1, {}, false},
  };
  for (const Case &c : cases) {
    // A new layer for each case, because the shadow below is multiplied into the pixels and would
    // darken them again on a second pass.
    const std::vector<sim::World *> frames = Layer(sim::Depth::k8, 64, 36, 6);
    // A deep shadow on the left: screen that the threshold decides about.
    for (sim::World *f : frames) {
      for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 14; ++x) {
          PF_Pixel8 &p = f->At<PF_Pixel8>(x, y);
          p.red = static_cast<A_u_char>(p.red * 0.35);
          p.green = static_cast<A_u_char>(p.green * 0.35);
          p.blue = static_cast<A_u_char>(p.blue * 0.35);
        }
    }
    host_.params().screen_color = c.screen;
    // Assigning the whole map also removes what the case before had set.
    host_.numbers = c.numbers;
    const PF_Err err = host_.RenderFrame();
    ASSERT_EQ(err, PF_Err_NONE) << c.what << host_.ProblemsText();
    const plateshots::Expected e =
        c.frames == 1 ? ExpectedPlate(Pick(frames, {0}), 2, c.options, c.coverage)
                      : ExpectedPlate(Pick(frames, {0, 1, 2, 3, 4, 5}), 2, c.options, c.coverage);
    // A limited value can still be extreme: a margin of 64 is as wide as the frame and may leave
    // no screen to measure. The effect must then pass the current frame through, just as the
    // library reports no plate.
    if (!e.ok) {
      EXPECT_TRUE(output_->SamePixels(*frames[0])) << c.what << ": passed through";
    } else {
      ExpectOutput(e, c.what);
    }
  }
}

TEST_F(PlateEffect, EveryHostCallFailedInTurnLeavesNothingBehind) {
  Layer(sim::Depth::k16, 24, 16, 4);
  host_.numbers[kFrames] = 3;
  // Start and the setup of the layer are in the log too. Clearing it leaves the calls of one
  // render, which is the number the loop has to go through.
  host_.ClearLog();
  ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
  const std::size_t calls = host_.log().size();
  // Without this, an empty log would let the loop run zero times and the test would pass without
  // trying a failure.
  ASSERT_GT(calls, 10u);
  for (std::size_t n = 1; n <= calls; ++n) {
    host_.ClearLog();
    // The faults are reset before the number is set, so nothing from the round before remains.
    host_.faults = {};
    host_.faults.fail_nth = static_cast<int>(n);
    // The result is not checked, since the effect may survive some failed calls. What counts is
    // that nothing it took from the host is left open.
    host_.RenderFrame();
    EXPECT_TRUE(host_.problems().empty()) << "call " << n << ": " << host_.ProblemsText();
    // Cleared each time, so one bad call is reported under its own number and not again for those
    // after it.
    host_.ClearProblems();
  }
  // Faults must be off before TearDown, or Finish would run with one still set.
  host_.faults = {};
}

TEST_F(PlateEffect, ACancelledRenderChecksEverythingIn) {
  Layer(sim::Depth::k8, 24, 16, 4);
  host_.numbers[kFrames] = 4;
  // Lets the first polls through and cancels from poll 2 on, so the render stops partway and not
  // before it has begun.
  host_.faults.abort = [](int poll) { return poll >= 2 ? PF_Interrupt_CANCEL : PF_Err_NONE; };
  // The cancel code has to come back as it is, since the host tells a cancelled render from a
  // failed one by it. TearDown then checks that nothing stayed checked out.
  EXPECT_EQ(host_.RenderFrame(), PF_Interrupt_CANCEL);
  host_.faults = {};
}

TEST_F(PlateEffect, AFrameTheHostDidNotDeliverIsNoFrameDone) {
  Layer(sim::Depth::k8, 24, 16, 2);
  // Output and source are withheld one at a time, so each missing world has to cause an error by
  // itself. A success here would let the host keep a frame that was not rendered.
  host_.deliver_output = false;
  EXPECT_NE(host_.RenderFrame(), PF_Err_NONE);
  host_.deliver_output = true;
  host_.deliver_source = false;
  EXPECT_NE(host_.RenderFrame(), PF_Err_NONE);
  host_.deliver_source = true;
}

}  // namespace
