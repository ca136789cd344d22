// What the host sees of a kernel: the exact calls of a clean render per
// depth, progress and abort polls, strides, and every failure road.
#include <functional>
#include <string>
#include <vector>

#include "render_fixture.h"

namespace {

// A frame with screen in most pixels and a few pixels of subject.
template <typename Pixel>
Pixel ScreenPixel(int i, bool plate);
// Red stays within 0 to 119, green within 100 to 255 and blue within 0 to 109. For one i, source
// and plate share red and blue; they differ in alpha and, at each fifth index, in green. For i = 5
// the source is (205, 65, 143, 35) in alpha, red, green, blue order and the plate is (255, 65,
// 209, 35).
template <>
PF_Pixel8 ScreenPixel<PF_Pixel8>(int i, bool plate) {
  // The lift is added before the modulo, so it can wrap and lower the green instead of raising it:
  // at i = 5, (265 + 90) % 156 is 43, where the plate has 265 % 156 = 109.
  const int lift = plate ? 0 : (i % 5 == 0 ? 90 : 0);
  return {static_cast<A_u_char>(plate ? 255 : 200 + i % 56), static_cast<A_u_char>(i * 37 % 120),
          static_cast<A_u_char>(100 + (i * 53 + lift) % 156), static_cast<A_u_char>(i * 29 % 110)};
}
template <>
PF_Pixel16 ScreenPixel<PF_Pixel16>(int i, bool plate) {
  // Deriving the deeper pixels from the 8-bit one makes source and plate differ at the same
  // indices at each depth.
  const PF_Pixel8 p = ScreenPixel<PF_Pixel8>(i, plate);
  // Alpha gets an extra 128 so that 255 lands exactly on full scale: 255 * 128 + 128 = 32768.
  // Adding i to red moves it off the multiples of 128, which gives the 16-bit kernel values that
  // an 8-bit step cannot express.
  return {static_cast<A_u_short>(p.alpha * 128 + 128), static_cast<A_u_short>(p.red * 128 + i),
          static_cast<A_u_short>(p.green * 128), static_cast<A_u_short>(p.blue * 128)};
}
template <>
PF_PixelFloat ScreenPixel<PF_PixelFloat>(int i, bool plate) {
  const PF_Pixel8 p = ScreenPixel<PF_Pixel8>(i, plate);
  // Green drops by 0, 0.01 or 0.02 as i % 3 changes; 0.01 is about 2.55 steps of 1/255, so these
  // values fall between the 8-bit levels.
  return {p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f - 0.01f * (i % 3), p.blue / 255.0f};
}

class KernelHostTest : public RenderTest {
 protected:
  // Fills source and plate of a new frame and leaves the output as NewFrame made it. Each value
  // depends on the pixel's position and the frame's width alone, not on the pads, so two frames of
  // one size hold equal pixels however their rows are padded. The stride test relies on that.
  template <typename Pixel>
  Frame ScreenFrame(int width, int height, Pads pads = {}) {
    const Frame f = NewFrame(DepthOf<Pixel>::kDepth, width, height, pads);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        f.source->At<Pixel>(x, y) = ScreenPixel<Pixel>(y * width + x, false);
        f.plate->At<Pixel>(x, y) = ScreenPixel<Pixel>(y * width + x, true);
      }
    }
    return f;
  }

  // Picks the pixel type at run time, so that a test can loop over kDepths; the default branch is
  // the float depth.
  Frame ScreenFrame(sim::Depth depth, int width, int height, Pads pads = {}) {
    switch (depth) {
      case sim::Depth::k8:
        return ScreenFrame<PF_Pixel8>(width, height, pads);
      case sim::Depth::k16:
        return ScreenFrame<PF_Pixel16>(width, height, pads);
      default:
        return ScreenFrame<PF_PixelFloat>(width, height, pads);
    }
  }

  // Pre-render, then the render alone with a fresh log and fault count.
  PF_Err RenderOnly() {
    // The pre-render has to run first and succeed. Its calls are then dropped from the log, so
    // call sequences, counts and fault occurrences in the tests start at the render itself.
    const PF_Err pre = host_.PreRender();
    EXPECT_EQ(pre, PF_Err_NONE);
    host_.ClearLog();
    return host_.SmartRender();
  }

  // The output a clean render of the frame gives.
  sim::World CleanOutput(const Frame &f) {
    const sim::FaultPlan saved = host_.faults;
    host_.faults = {};
    // A copy by value, since the render draws over the world that f.output points to.
    const sim::World before = *f.output;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a world.
    EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE) << CallList();
    sim::World clean = *f.output;
    *f.output = before;
    host_.faults = saved;
    return clean;
  }

  // Counts the sample-colour entries in the host's record of stream writes, not calls in the log,
  // so RenderOnly's ClearLog is not what this count depends on.
  int SampleWrites() const {
    int n = 0;
    for (const sim::StreamWrite &w : host_.stream_writes()) n += w.index == kSampleColorParam;
    return n;
  }
};

const sim::Depth kDepths[] = {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32};

std::string DepthName(sim::Depth d) {
  return d == sim::Depth::k8 ? "8-bit" : d == sim::Depth::k16 ? "16-bit" : "float";
}

// The render driver's calls before the kernel and after it.
const std::vector<std::string> kDriverBefore = {"checkout_layer_pixels",
                                                "checkout_layer_pixels",
                                                "checkout_output",
                                                "checkout_param",
                                                "checkin_param",
                                                "checkout_param",
                                                "checkin_param",
                                                "AcquireSuite",
                                                "PF_GetPixelFormat",
                                                "AcquireSuite",
                                                "AcquireSuite",
                                                "AcquireSuite",
                                                "AEGP_GetNewEffectForEffect",
                                                "AEGP_GetNewEffectStreamByIndex",
                                                "AEGP_GetNewStreamValue",
                                                "AEGP_DisposeStreamValue",
                                                "AEGP_DisposeStream",
                                                "AEGP_DisposeEffect"};
// Mirrors the driver's opening calls: two check-ins for the two layer checkouts, and four releases
// for its four AcquireSuite calls. These come after the kernel has released its own suites.
const std::vector<std::string> kDriverAfter = {"checkin_layer_pixels", "checkin_layer_pixels",
                                               "ReleaseSuite",         "ReleaseSuite",
                                               "ReleaseSuite",         "ReleaseSuite"};

// Concatenates the parts in order, so that a test spells out only the kernel's share between the
// two driver lists.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(KernelHostTest, CleanRenderCallSequence8Bit) {
  // Two rows are enough to show one progress call in each pass, because the first row of a pass
  // reports none.
  ScreenFrame<PF_Pixel8>(3, 2);
  ASSERT_EQ(RenderOnly(), PF_Err_NONE);
  const std::vector<std::string> kernel = {"AcquireSuite",
                                           "AcquireSuite",
                                           "AcquireSuite",
                                           "AcquireSuite",  // world 3, interface, stream, effect
                                           "AEGP_New",
                                           "AEGP_New",
                                           "AEGP_GetBaseAddr8",
                                           "AEGP_GetBaseAddr8",
                                           "AEGP_GetNewEffectForEffect",
                                           "AEGP_GetNewEffectStreamByIndex",
                                           "AEGP_GetStreamType",
                                           "AEGP_GetNewStreamValue",
                                           "abort",
                                           "progress",
                                           "AEGP_SetStreamValue",
                                           "AEGP_DisposeStreamValue",
                                           "abort",
                                           "progress",
                                           "abort",
                                           "AEGP_Dispose",
                                           "AEGP_Dispose",
                                           "AEGP_DisposeStream",
                                           "AEGP_DisposeEffect",
                                           "ReleaseSuite",
                                           "ReleaseSuite",
                                           "ReleaseSuite",
                                           "ReleaseSuite"};
  // Compares the whole sequence, so an extra, missing or reordered call fails. At this depth the
  // maps' base addresses come before the effect and stream handles, and the stream value is
  // disposed of right after the write, ahead of the second pass.
  EXPECT_EQ(host_.CallNames(), Join({kDriverBefore, kernel, kDriverAfter})) << CallList();
  // Logged as suite version, world type, width, height and the map's name. Both maps have the size
  // of the 3 by 2 frame.
  EXPECT_EQ(ArgsOf("AEGP_New"),
            (std::vector<std::string>{"v3,1,3,2,scratch1", "v3,1,3,2,scratch2"}));
  // The first entry is the driver's read and the second the kernel's, in the order of the sequence
  // above.
  EXPECT_EQ(ArgsOf("AEGP_GetNewStreamValue"),
            (std::vector<std::string>{"2,1,0/100,0", "3,0,0/100,1"}));
  // The first four are the driver's and the last four the kernel's. The kernel acquires its own
  // interface, stream and effect suites although the driver still holds the same ones, so each
  // side has its own releases to make.
  EXPECT_EQ(ArgsOf("AcquireSuite"),
            (std::vector<std::string>{"PF World Suite,2", "AEGP PF Interface Suite,1",
                                      "AEGP Stream Suite,9", "AEGP Effect Suite,2",
                                      "AEGP World Suite,3", "AEGP PF Interface Suite,1",
                                      "AEGP Stream Suite,9", "AEGP Effect Suite,2"}));
}

TEST_F(KernelHostTest, CleanRenderCallSequenceDeep) {
  // The two deep kernels share one sequence and differ only in the base address call and the world
  // type. It has five suite acquisitions where the 8-bit kernel has four, and one more abort poll
  // after the stream value is disposed of.
  for (sim::Depth depth : {sim::Depth::k16, sim::Depth::k32}) {
    SCOPED_TRACE(DepthName(depth));
    const std::string base = depth == sim::Depth::k16 ? "AEGP_GetBaseAddr16" : "AEGP_GetBaseAddr32";
    const std::string type = depth == sim::Depth::k16 ? "2" : "3";
    ScreenFrame(depth, 3, 2);
    ASSERT_EQ(RenderOnly(), PF_Err_NONE);
    // The maps' first pixels only once the stream is open; the stream value
    // held through the second pass.
    const std::vector<std::string> kernel = {"AcquireSuite",
                                             "AcquireSuite",
                                             "AcquireSuite",
                                             "AcquireSuite",
                                             "AcquireSuite",
                                             "AEGP_New",
                                             "AEGP_New",
                                             "AEGP_GetNewEffectForEffect",
                                             "AEGP_GetNewEffectStreamByIndex",
                                             "AEGP_GetStreamType",
                                             "AEGP_GetNewStreamValue",
                                             base,
                                             base,
                                             "abort",
                                             "progress",
                                             "AEGP_SetStreamValue",
                                             "abort",
                                             "progress",
                                             "abort",
                                             "AEGP_DisposeStreamValue",
                                             "abort",
                                             "AEGP_Dispose",
                                             "AEGP_Dispose",
                                             "AEGP_DisposeStream",
                                             "AEGP_DisposeEffect",
                                             "ReleaseSuite",
                                             "ReleaseSuite",
                                             "ReleaseSuite",
                                             "ReleaseSuite",
                                             "ReleaseSuite"};
    EXPECT_EQ(host_.CallNames(), Join({kDriverBefore, kernel, kDriverAfter})) << CallList();
    // The maps are created through version 2 of the world suite, while the two checks below expect
    // their addresses and their disposal through version 3. That is why a deep kernel needs both
    // versions.
    EXPECT_EQ(ArgsOf("AEGP_New"), (std::vector<std::string>{"v2," + type + ",3,2,scratch1",
                                                            "v2," + type + ",3,2,scratch2"}));
    EXPECT_EQ(ArgsOf(base), (std::vector<std::string>{"v3,scratch1", "v3,scratch2"}));
    EXPECT_EQ(ArgsOf("AEGP_Dispose"), (std::vector<std::string>{"v3,scratch1", "v3,scratch2"}));
  }
}

TEST_F(KernelHostTest, LockedRenderWritesNothingBack) {
  for (sim::Depth depth : kDepths) {
    SCOPED_TRACE(DepthName(depth));
    // The frame is unlocked until Lock sets the sample colour, so Lock has to come before the
    // render.
    ScreenFrame(depth, 3, 2);
    Lock(0.2, 0.9, 0.3);
    ASSERT_EQ(RenderOnly(), PF_Err_NONE);
    EXPECT_EQ(host_.CountCalls("AEGP_SetStreamValue"), 0);
    EXPECT_EQ(host_.CountCalls("AEGP_DisposeStreamValue"), 2);  // the driver's and the kernel's
    // Covers the record of writes as well as the log: no render in this test is unlocked, so the
    // record has to be empty at each depth.
    EXPECT_EQ(SampleWrites(), 0);
  }
}

// A sample-colour stream of another type is written back as read; one
// without data has no value to dispose of.
TEST_F(KernelHostTest, SampleStreamOfAnotherType) {
  for (AEGP_StreamType type : {AEGP_StreamType_OneD, AEGP_StreamType_NO_DATA}) {
    SCOPED_TRACE(type);
    host_.stream_types[kSampleColorParam] = type;
    // Set again for each type, with three different values, so that a swapped channel or a found
    // colour written in their place would show in the checks below.
    host_.params().sample = AEGP_ColorVal{1.0, 0.125, 0.5, 0.25};
    ScreenFrame<PF_Pixel8>(3, 2);
    ASSERT_EQ(RenderOnly(), PF_Err_NONE);
    // The write still happens once for both types; it is the value that has to stay as it was
    // read.
    EXPECT_EQ(host_.CountCalls("AEGP_SetStreamValue"), 1);
    // Without data only the driver's own value is disposed of; otherwise the kernel's makes a
    // second.
    EXPECT_EQ(host_.CountCalls("AEGP_DisposeStreamValue"), type == AEGP_StreamType_NO_DATA ? 1 : 2);
    EXPECT_EQ(host_.params().sample.redF, 0.125);
    EXPECT_EQ(host_.params().sample.greenF, 0.5);
    EXPECT_EQ(host_.params().sample.blueF, 0.25);
  }
}

TEST_F(KernelHostTest, ProgressCounts) {
  for (sim::Depth depth : kDepths) {
    for (int height : {1, 2, 5}) {
      SCOPED_TRACE(DepthName(depth) + " height " + std::to_string(height));
      ScreenFrame(depth, 4, height);
      std::vector<std::string> expected;
      for (int pass = 0; pass < 2; ++pass) {
        // Reports start with the second row and count from 1. A height of 1 expects no call, a
        // height of 2 expects "2/2" twice, and a height of 5 expects "2/5" to "5/5" once per pass.
        for (int y = 2; y <= height; ++y) {
          expected.push_back(std::to_string(y) + "/" + std::to_string(height));
        }
      }
      ASSERT_EQ(RenderOnly(), PF_Err_NONE);
      EXPECT_EQ(ArgsOf("progress"), expected);
    }
  }
}

// Cancelled at each abort poll: the result is the poll's, and the output is
// written only once the second pass has run.
TEST_F(KernelHostTest, AbortAtEachPoll) {
  for (sim::Depth depth : kDepths) {
    // The deep kernels poll once more, after disposing of the stream value they held through the
    // second pass.
    const int polls = depth == sim::Depth::k8 ? 3 : 4;
    for (int poll = 1; poll <= polls; ++poll) {
      SCOPED_TRACE(DepthName(depth) + " poll " + std::to_string(poll));
      const Frame f = ScreenFrame(depth, 5, 3);
      const sim::World clean = CleanOutput(f);
      const sim::World before = *f.output;
      // Taken after CleanOutput, whose render has already added a write of its own.
      const size_t writes = host_.stream_writes().size();
      host_.faults.abort = [poll](int n) { return n == poll ? PF_Interrupt_CANCEL : PF_Err_NONE; };
      EXPECT_EQ(RenderOnly(), PF_Interrupt_CANCEL);
      // A cancelled poll has to be the last one: the kernel goes straight to its releases.
      EXPECT_EQ(host_.CountCalls("abort"), poll);
      // Polls 1 and 2 come before the second pass has written anything, so the old pixels must
      // remain. Polls 3 and 4 follow it, so the output is complete although the result is a
      // cancel.
      EXPECT_TRUE(f.output->SamePixels(poll >= 3 ? clean : before));
      // The sample colour is written between the first and second polls, so a cancel at poll 2 or
      // later does not take the write back.
      EXPECT_EQ(host_.stream_writes().size() - writes, poll >= 2 ? 1u : 0u);
      // Both scratch maps, and the driver's and the kernel's stream values, have to be disposed of
      // whichever poll cancels.
      EXPECT_EQ(host_.CountCalls("AEGP_Dispose"), 2);
      EXPECT_EQ(host_.CountCalls("AEGP_DisposeStreamValue"), 2);
      ExpectLayersCheckedIn();
      host_.faults = {};
    }
  }
}

// A progress call that fails stops the kernel there: rows finished stay, the
// rest of the output is untouched.
TEST_F(KernelHostTest, ProgressFailureInEachPass) {
  const int height = 4;
  for (sim::Depth depth : kDepths) {
    // Each pass makes height - 1 calls, so a height of 4 gives calls 1 to 3 in the first pass and
    // 4 to 6 in the second.
    for (int call = 1; call <= 2 * (height - 1); ++call) {
      SCOPED_TRACE(DepthName(depth) + " progress call " + std::to_string(call));
      const Frame f = ScreenFrame(depth, 3, height);
      sim::World clean = CleanOutput(f);
      sim::World before = *f.output;
      const size_t writes = host_.stream_writes().size();
      host_.faults.progress = [call](int n, A_long, A_long) {
        return n == call ? PF_Interrupt_CANCEL : PF_Err_NONE;
      };
      EXPECT_EQ(RenderOnly(), PF_Interrupt_CANCEL);
      const bool second_pass = call > height - 1;
      // The report for a row comes once that row is written, and the first row has no report,
      // hence the + 1. Call 4 is the second pass's "2/4" and leaves 4 - 3 + 1 = 2 rows done; call
      // 6 leaves 4.
      const int rows_done = second_pass ? call - (height - 1) + 1 : 0;
      for (int y = 0; y < height; ++y) {
        EXPECT_TRUE(SameRow(*f.output, y < rows_done ? clean : before, y)) << "row " << y;
      }
      EXPECT_EQ(host_.stream_writes().size() - writes, second_pass ? 1u : 0u);
      // One poll precedes the rows of each pass, and a failing progress call skips the polls after
      // it.
      EXPECT_EQ(host_.CountCalls("abort"), second_pass ? 2 : 1);
      ExpectLayersCheckedIn();
      host_.faults = {};
    }
  }
}

TEST_F(KernelHostTest, EveryBufferWalkedWithItsOwnStride) {
  for (sim::Depth depth : kDepths) {
    SCOPED_TRACE(DepthName(depth));
    // The packed frame's output is the reference for all the padded ones at this depth.
    const Frame packed = ScreenFrame(depth, 7, 5);
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
    // Each buffer is padded alone first, so a failure names the one walked with another's stride;
    // the last set pads all three by different amounts.
    const Pads pad_sets[] = {{3, 0, 0}, {0, 2, 0}, {0, 0, 5}, {1, 4, 2}};
    for (const Pads &pads : pad_sets) {
      SCOPED_TRACE(std::to_string(pads.source) + "," + std::to_string(pads.plate) + "," +
                   std::to_string(pads.output));
      const Frame padded = ScreenFrame(depth, 7, 5, pads);
      ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
      EXPECT_TRUE(padded.output->SamePixels(*packed.output));
      EXPECT_TRUE(padded.output->GuardsIntact());
    }
    // Scratch maps are packed, whatever the host's rows.
    EXPECT_EQ(ArgsOf("AEGP_New").back().substr(3), (depth == sim::Depth::k8    ? "1,7,5,scratch2"
                                                    : depth == sim::Depth::k16 ? "2,7,5,scratch2"
                                                                               : "3,7,5,scratch2"));
  }
}

// A failing host call in a kernel's set-up ends it with that call's error:
// output untouched, nothing written back, everything obtained released.
TEST_F(KernelHostTest, SetUpFailures) {
  struct Case {
    std::string name;
    int occurrence;  // counted over the whole render, driver included
  };
  for (sim::Depth depth : kDepths) {
    const std::string base = depth == sim::Depth::k8    ? "AEGP_GetBaseAddr8"
                             : depth == sim::Depth::k16 ? "AEGP_GetBaseAddr16"
                                                        : "AEGP_GetBaseAddr32";
    // The driver opens an effect handle, a stream and a stream value before the kernel does, so
    // the kernel's are the second of each. AEGP_New, the base address calls and AEGP_GetStreamType
    // are the kernel's alone and count from 1.
    const Case cases[] = {{"AEGP_New", 1},
                          {"AEGP_New", 2},
                          {base, 1},
                          {base, 2},
                          {"AEGP_GetNewEffectForEffect", 2},
                          {"AEGP_GetNewEffectStreamByIndex", 2},
                          {"AEGP_GetStreamType", 1},
                          {"AEGP_GetNewStreamValue", 2}};
    for (const Case &c : cases) {
      SCOPED_TRACE(DepthName(depth) + " " + c.name + " #" + std::to_string(c.occurrence));
      const Frame f = ScreenFrame(depth, 3, 2);
      const sim::World before = *f.output;
      const size_t writes = host_.stream_writes().size();
      host_.faults.fail_name = c.name;
      host_.faults.fail_occurrence = c.occurrence;
      host_.faults.error = PF_Err_OUT_OF_MEMORY;
      EXPECT_EQ(RenderOnly(), PF_Err_OUT_OF_MEMORY) << CallList();
      EXPECT_TRUE(f.output->SamePixels(before));
      EXPECT_EQ(host_.stream_writes().size(), writes);
      // Set-up ends before the first abort poll, so a failure in it must not reach one.
      EXPECT_EQ(host_.CountCalls("abort"), 0);
      ExpectLayersCheckedIn();
      host_.faults = {};
    }
  }
}

// Releases always run; a failing dispose of a scratch map, the stream or the
// effect handle is the result, one of the stream value or a refused write is not.
TEST_F(KernelHostTest, ReleaseFailures) {
  struct Case {
    std::string name;
    int occurrence;
    PF_Err result;
  };
  // The driver's own disposals of a stream, an effect and a stream value come first, so occurrence
  // 2 is the kernel's. The plan's error is left at its default, which the expected results take to
  // be PF_Err_OUT_OF_MEMORY.
  const Case cases[] = {{"AEGP_Dispose", 1, PF_Err_OUT_OF_MEMORY},
                        {"AEGP_Dispose", 2, PF_Err_OUT_OF_MEMORY},
                        {"AEGP_DisposeStream", 2, PF_Err_OUT_OF_MEMORY},
                        {"AEGP_DisposeEffect", 2, PF_Err_OUT_OF_MEMORY},
                        {"AEGP_DisposeStreamValue", 2, PF_Err_NONE},
                        {"AEGP_SetStreamValue", 1, PF_Err_NONE}};
  for (sim::Depth depth : kDepths) {
    for (const Case &c : cases) {
      SCOPED_TRACE(DepthName(depth) + " " + c.name + " #" + std::to_string(c.occurrence));
      const Frame f = ScreenFrame(depth, 3, 2);
      const sim::World clean = CleanOutput(f);
      host_.faults.fail_name = c.name;
      host_.faults.fail_occurrence = c.occurrence;
      EXPECT_EQ(RenderOnly(), c.result) << CallList();
      // Even where the render returns an error, the disposals come after the second pass, so the
      // output is already complete.
      EXPECT_TRUE(f.output->SamePixels(clean));
      // The counts include the failed call: when the first map's disposal fails, the second map,
      // the stream and the effect must still be disposed of.
      EXPECT_EQ(host_.CountCalls("AEGP_Dispose"), 2);
      EXPECT_EQ(host_.CountCalls("AEGP_DisposeStream"), 2);
      EXPECT_EQ(host_.CountCalls("AEGP_DisposeEffect"), 2);
      ExpectLayersCheckedIn();
      host_.faults = {};
      host_.ClearProblems();  // a release the host refused is its own to account for
    }
  }
}

// A kernel whose suites the host lacks raises 516 before it holds anything;
// the driver still checks both layers in. Only the deep kernels create their
// maps through version 2 of the world suite.
TEST_F(KernelHostTest, MissingKernelSuite) {
  struct Case {
    const char *suite;
    sim::Depth depth;
    PF_Err result;
  };
  // Version 3 is needed at both depths tried here. Without version 2 the 8-bit kernel still
  // renders, and the deep ones fail.
  const Case cases[] = {{"AEGP World Suite,3", sim::Depth::k8, PF_Err_BAD_CALLBACK_PARAM},
                        {"AEGP World Suite,3", sim::Depth::k16, PF_Err_BAD_CALLBACK_PARAM},
                        {"AEGP World Suite,2", sim::Depth::k8, PF_Err_NONE},
                        {"AEGP World Suite,2", sim::Depth::k16, PF_Err_BAD_CALLBACK_PARAM},
                        {"AEGP World Suite,2", sim::Depth::k32, PF_Err_BAD_CALLBACK_PARAM}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " " + DepthName(c.depth));
    const Frame f = ScreenFrame(c.depth, 3, 2);
    const sim::World before = *f.output;
    // Named as "suite,version", the form in which the log records AcquireSuite.
    host_.faults.unavailable_suites = {c.suite};
    EXPECT_EQ(RenderOnly(), c.result) << CallList();
    if (c.result != PF_Err_NONE) {
      EXPECT_TRUE(f.output->SamePixels(before));
      // No map may be created before the suites are in hand, since nothing would be there to
      // dispose of it.
      EXPECT_EQ(host_.CountCalls("AEGP_New"), 0);
    }
    ExpectLayersCheckedIn();
    host_.faults = {};
  }
}

}  // namespace
