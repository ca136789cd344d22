// The render driver's outcomes: pass-through, size mismatch, routing by
// pixel format, refusals, and every failure road.
#include <cstring>
#include <string>
#include <vector>

#include "render_fixture.h"

namespace {

// Each test sets up a frame, parameters and perhaps a fault in the simulated host, runs a render,
// and then checks the result, the output pixels, the host's call log and the message left for the
// user. RenderFrame is the usual way in; tests that need the log of the smart render alone call
// PreRender and SmartRender themselves and clear the log in between. Faults and delivery flags
// stay set on the host, so loops that use them put them back before the next pass.
constexpr char kMismatchText[] = "Clean Plate Must Be The Same Size As The Source Plate!";

class DriverTest : public RenderTest {
 protected:
  // A frame whose source differs from its plate, so an equalized output shows.
  Frame EightBitFrame(int width, int height, Pads pads = {}) {
    const Frame f = NewFrame(sim::Depth::k8, width, height, pads);
    FillPair(f.source, f.plate);
    return f;
  }
  // Each world is walked by its own size, so the plate may differ from the source. In frames of
  // equal width the plate is 10, 40 and 10 higher in its colour channels: at i = 4 the source
  // holds 24, 120, 44 and the plate 34, 160, 54.
  static void FillPair(sim::World *source, sim::World *plate) {
    for (int y = 0; y < source->pf.height; ++y) {
      for (int x = 0; x < source->pf.width; ++x) {
        const int i = y * source->pf.width + x;
        source->At<PF_Pixel8>(x, y) = {255, static_cast<A_u_char>(20 + i), 120,
                                       static_cast<A_u_char>(40 + i)};
      }
    }
    for (int y = 0; y < plate->pf.height; ++y) {
      for (int x = 0; x < plate->pf.width; ++x) {
        const int i = y * plate->pf.width + x;
        plate->At<PF_Pixel8>(x, y) = {255, static_cast<A_u_char>(30 + i), 160,
                                      static_cast<A_u_char>(50 + i)};
      }
    }
  }

  // Leaves a known text and known flag bits, so that a test can tell a message left alone from one
  // overwritten, and flags added to the host's from flags that replaced them.
  void MarkMessage() {
    support::MarkReturnMessage(&host_.out_data());
    host_.out_data().out_flags = 0x11;
  }
  std::string Message() { return host_.out_data().return_msg; }

  // Matches the whole logged argument, name and version together, as in "PF World Suite,2"; a name
  // without its version finds nothing.
  bool Acquired(const std::string &suite) const {
    for (const std::string &a : ArgsOf("AcquireSuite")) {
      if (a == suite) return true;
    }
    return false;
  }
};

TEST_F(DriverTest, NoCleanPlatePassesTheSourceThrough) {
  // The three paddings differ, so a copy that took one buffer's row length for the other's would
  // put pixels in the wrong place.
  const Frame f = EightBitFrame(4, 3, {1, 0, 2});
  host_.params().clean_plate_layer = 0;
  MarkMessage();
  EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE);
  EXPECT_TRUE(f.output->SamePixels(*f.source));
  // Comparing the whole list also rules out a second copy.
  EXPECT_EQ(ArgsOf("copy"), std::vector<std::string>{"source,output"});
  EXPECT_EQ(host_.CountCalls("AEGP_New"), 0);
  EXPECT_EQ(Message(), "host text");
  EXPECT_EQ(host_.out_data().out_flags, 0x11);
  ExpectLayersCheckedIn();
}

TEST_F(DriverTest, NamedPlateWithoutPixelsPassesTheSourceThrough) {
  const Frame f = EightBitFrame(4, 3);
  host_.deliver_clean_plate = false;
  MarkMessage();
  EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE);
  EXPECT_TRUE(f.output->SamePixels(*f.source));
  EXPECT_EQ(host_.CountCalls("copy"), 1);
  EXPECT_EQ(host_.CountCalls("AEGP_New"), 0);
  EXPECT_EQ(Message(), "host text");
  // An undelivered plate must not clear the user's choice; only the size mismatch resets the
  // parameter.
  EXPECT_EQ(host_.params().clean_plate_layer, kPlateLayer);
  ExpectLayersCheckedIn();
}

// A matching plate goes to the kernel of the source's depth, which creates
// its scratch maps of that depth and writes the output.
TEST_F(DriverTest, MatchingPlateIsRoutedByPixelFormat) {
  struct Case {
    sim::Depth depth;
    std::string world_type;
  };
  const Case cases[] = {{sim::Depth::k8, "1"}, {sim::Depth::k16, "2"}, {sim::Depth::k32, "3"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.world_type);
    const Frame f = NewFrame(c.depth, 3, 2);
    const sim::World before = *f.output;
    host_.ClearLog();
    EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE);
    const std::vector<std::string> maps = ArgsOf("AEGP_New");
    // Fatal on purpose, because maps[0] below may not be read from an empty list.
    ASSERT_EQ(maps.size(), 2u);
    // The fourth character of the logged arguments is the world type, so a change in how the host
    // logs this call would break the check.
    EXPECT_EQ(maps[0].substr(3, 1), c.world_type);
    EXPECT_EQ(host_.CountCalls("copy"), 0);
    EXPECT_FALSE(f.output->SamePixels(before));
  }
}

TEST_F(DriverTest, PlateOfAnotherSizeIsRefusedAndReset) {
  struct Case {
    const char *what;
    int width, height;
  };
  // Each case changes one dimension of the 5 by 3 frame, so a driver comparing only widths or only
  // heights fails one of them.
  const Case cases[] = {{"one pixel narrower", 4, 3}, {"one pixel shorter", 5, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Frame f = EightBitFrame(5, 3);
    sim::World *plate = host_.NewWorld(sim::Depth::k8, c.width, c.height, 0, "small plate");
    host_.AddLayer(kPlateLayer, plate);
    // The render below sets this parameter to 0, so each pass has to name the layer again, after
    // the small plate has been put under its id.
    host_.params().clean_plate_layer = kPlateLayer;
    MarkMessage();
    host_.ClearLog();
    // Taken as a baseline, so that the check below counts this render's single write whatever
    // earlier passes recorded.
    const size_t writes = host_.stream_writes().size();
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << CallList();
    EXPECT_TRUE(f.output->SamePixels(*f.source));
    EXPECT_EQ(Message(), kMismatchText);
    EXPECT_EQ(ArgsOf("ansi.sprintf"), std::vector<std::string>{kMismatchText});
    EXPECT_EQ(host_.out_data().out_flags, 0x11);
    EXPECT_EQ(host_.params().clean_plate_layer, 0);
    // Must be fatal: back() on an empty vector is undefined.
    ASSERT_EQ(host_.stream_writes().size(), writes + 1);
    EXPECT_EQ(host_.stream_writes().back().index, kCleanPlateParam);
    EXPECT_EQ(host_.stream_writes().back().value.val.layer_id, 0);
    EXPECT_EQ(ArgsOf("AEGP_GetNewStreamValue"),
              (std::vector<std::string>{"2,1,0/100,0", "2,0,0/100,1"}));
    EXPECT_EQ(host_.CountCalls("AEGP_New"), 0);
    ExpectLayersCheckedIn();

    // The parameter now names no layer: the next render passes through, silently.
    MarkPixels(f.output);
    // With the old text and pixels still in place, the checks below could not show what the second
    // render itself did.
    MarkMessage();
    host_.ClearLog();
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
    EXPECT_TRUE(f.output->SamePixels(*f.source));
    EXPECT_EQ(Message(), "host text");
    EXPECT_EQ(host_.CountCalls("ansi.sprintf"), 0);
    EXPECT_EQ(host_.CountCalls("AEGP_SetStreamValue"), 0);
  }
}

// A reset that the host refuses, or whose stream is not a layer stream,
// changes nothing else on the mismatch road.
TEST_F(DriverTest, MismatchResetEdges) {
  EightBitFrame(5, 3);
  host_.AddLayer(kPlateLayer, host_.NewWorld(sim::Depth::k8, 4, 3, 0, "small plate"));
  host_.faults.fail_name = "AEGP_SetStreamValue";
  // The refused reset is not reported as a render error: the result stays clean, the message is
  // still given, and the parameter keeps its layer.
  EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE);
  EXPECT_EQ(Message(), kMismatchText);
  EXPECT_EQ(host_.params().clean_plate_layer, kPlateLayer);
  host_.faults = {};

  // The parameter still names the small plate because the first reset was refused, so this render
  // takes the mismatch road again, now with no fault and another stream type.
  host_.ClearLog();
  host_.stream_types[kCleanPlateParam] = AEGP_StreamType_OneD;
  EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE);
  EXPECT_EQ(host_.CountCalls("AEGP_SetStreamValue"), 1);
  EXPECT_EQ(host_.params().clean_plate_layer, kPlateLayer);  // written back as read
}

TEST_F(DriverTest, MissingSourceOrOutputWritesNothing) {
  for (int missing = 0; missing < 2; ++missing) {
    SCOPED_TRACE(missing == 0 ? "source" : "output");
    const Frame f = EightBitFrame(3, 2);
    const sim::World before = *f.output;
    // Pass 0 withholds the source and delivers the output; pass 1 does the reverse.
    host_.deliver_source = missing != 0;
    host_.deliver_output = missing == 0;
    host_.ClearLog();
    EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE);
    EXPECT_TRUE(f.output->SamePixels(before));
    // The driver has to stop before it asks for the pixel format or any parameter, so no suite is
    // acquired and none needs releasing.
    EXPECT_FALSE(Acquired("PF World Suite,2"));
    EXPECT_EQ(host_.CountCalls("ReleaseSuite"), 0);
    EXPECT_EQ(host_.CountCalls("copy"), 0);
    EXPECT_EQ(host_.CountCalls("checkout_param"), 0);
    ExpectLayersCheckedIn();
    // Both flags outlive the pass, and the next one must start with nothing withheld.
    host_.deliver_source = host_.deliver_output = true;
  }
}

TEST_F(DriverTest, UnknownPixelFormatIsRefused) {
  const Frame f = EightBitFrame(3, 2);
  const sim::World before = *f.output;
  // Size and rows stay valid, so the format alone can cause the refusal.
  f.source->format = 0x61726762;  // "bgra"
  EXPECT_EQ(host_.RenderFrame(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(f.output->SamePixels(before));
  EXPECT_EQ(host_.CountCalls("AEGP_New"), 0);
  EXPECT_EQ(host_.CountCalls("copy"), 0);
  ExpectLayersCheckedIn();
  // The suite used to read the format is released even though the format was refused.
  EXPECT_EQ(ArgsOf("ReleaseSuite").front(), "PF World Suite,2");
}

TEST_F(DriverTest, PixelFormatSuiteUnavailable) {
  const Frame f = EightBitFrame(3, 2);
  const sim::World before = *f.output;
  MarkMessage();
  host_.faults.unavailable_suites = {"PF World Suite,2"};
  EXPECT_EQ(host_.RenderFrame(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(Message(), "Couldn't load suite.");
  // The display flag is added to the host's own bits, which must survive.
  EXPECT_EQ(host_.out_data().out_flags, 0x11 | PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  EXPECT_TRUE(f.output->SamePixels(before));
  EXPECT_EQ(host_.CountCalls("PF_GetPixelFormat"), 0);
  EXPECT_EQ(host_.CountCalls("AEGP_GetNewEffectForEffect"), 0);
  // A suite that was never acquired must not be released.
  EXPECT_EQ(host_.CountCalls("ReleaseSuite"), 0);
  ExpectLayersCheckedIn();
}

TEST_F(DriverTest, PixelFormatSuiteReleaseRefused) {
  EightBitFrame(3, 2);
  host_.params().clean_plate_layer = 0;
  MarkMessage();
  host_.faults.fail_name = "ReleaseSuite";  // the first release is the pixel-format suite's
  // The format had already been read when the release failed, yet the refusal still becomes the
  // result of the render.
  EXPECT_EQ(host_.RenderFrame(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(Message(), "Couldn't release suite");
  EXPECT_EQ(host_.out_data().out_flags, 0x11 | PF_OutFlag_DISPLAY_ERROR_MESSAGE);
}

// A failing host call stops the chained steps; the layers are checked in on
// every road and the first error is the result.
TEST_F(DriverTest, FailingHostCalls) {
  struct Case {
    std::string name;
    int occurrence;
    bool output_written;  // by the pass-through copy that ran before the failure
  };
  // The rows up to "copy" fail before any output is written, so the output must keep its marks.
  // The layer check-ins come after the copy, so there the output already equals the source
  // although the render returns an error.
  const Case cases[] = {
      {"checkout_layer_pixels", 1, false},
      {"checkout_layer_pixels", 2, false},
      {"checkout_output", 1, false},
      {"checkout_param", 1, false},
      {"checkout_param", 2, false},
      {"checkin_param", 1, false},
      {"PF_GetPixelFormat", 1, false},
      {"AEGP_GetNewEffectForEffect", 1, false},
      {"AEGP_GetNewEffectStreamByIndex", 1, false},
      {"AEGP_GetNewStreamValue", 1, false},
      {"copy", 1, false},
      {"checkin_layer_pixels", 1, true},
      {"checkin_layer_pixels", 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " #" + std::to_string(c.occurrence));
    const Frame f = EightBitFrame(3, 2);
    host_.params().clean_plate_layer = 0;  // the pass-through road
    const sim::World before = *f.output;
    host_.ClearLog();
    host_.faults.fail_name = c.name;
    host_.faults.fail_occurrence = c.occurrence;
    host_.faults.error = PF_Err_OUT_OF_MEMORY;
    EXPECT_EQ(host_.RenderFrame(), PF_Err_OUT_OF_MEMORY) << CallList();
    // The expected picture depends on the case: the source where the copy had run, otherwise the
    // snapshot taken before the render.
    EXPECT_TRUE(f.output->SamePixels(c.output_written ? *f.source : before));
    ExpectLayersCheckedIn();
    host_.faults = {};
  }
}

// The first error wins: a check-in that fails after the kernel was
// cancelled leaves the cancel as the result, and the other check-in still runs.
TEST_F(DriverTest, CheckInAfterAnErrorKeepsTheFirst) {
  for (int failing = 1; failing <= 2; ++failing) {
    SCOPED_TRACE(failing);
    EightBitFrame(3, 2);
    host_.ClearLog();
    // Cancels at whichever abort poll comes first, so an error already stands when the check-ins
    // begin.
    host_.faults.abort = [](int) { return PF_Interrupt_CANCEL; };
    host_.faults.fail_name = "checkin_layer_pixels";
    host_.faults.fail_occurrence = failing;
    // The failing check-in has an error of its own, which must not replace the cancel.
    EXPECT_EQ(host_.RenderFrame(), PF_Interrupt_CANCEL);
    ExpectLayersCheckedIn();
    host_.faults = {};
  }
}

TEST_F(DriverTest, FailingCleanPlateCheckoutRunsOnlyTheCheckIns) {
  EightBitFrame(3, 2);
  // Run apart from the smart render, so that clearing the log drops its calls and the exact list
  // below holds the smart render's alone.
  ASSERT_EQ(host_.PreRender(), PF_Err_NONE);
  host_.ClearLog();
  host_.faults.fail_name = "checkout_layer_pixels";
  EXPECT_EQ(host_.SmartRender(), PF_Err_OUT_OF_MEMORY);
  // One checkout but two check-ins: after the first failure the second layer is never checked out,
  // yet both are checked in.
  EXPECT_EQ(host_.CallNames(),
            (std::vector<std::string>{"checkout_layer_pixels", "checkin_layer_pixels",
                                      "checkin_layer_pixels"}));
}

TEST_F(DriverTest, MissingAegpSuite) {
  for (const char *suite :
       {"AEGP PF Interface Suite,1", "AEGP Stream Suite,9", "AEGP Effect Suite,2"}) {
    SCOPED_TRACE(suite);
    const Frame f = EightBitFrame(3, 2);
    const sim::World before = *f.output;
    host_.ClearLog();
    host_.faults.unavailable_suites = {suite};
    EXPECT_EQ(host_.RenderFrame(), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(f.output->SamePixels(before));
    // Whichever of the three suites is missing, the driver must give up before its first AEGP
    // effect call, so no effect reference is left to dispose of.
    EXPECT_EQ(host_.CountCalls("AEGP_GetNewEffectForEffect"), 0);
    ExpectLayersCheckedIn();
    EXPECT_EQ(ArgsOf("ReleaseSuite").front(), "PF World Suite,2");
    host_.faults = {};
  }
}

// Buffers the kernel cannot walk within their rows are refused before any
// pixel is touched; the layers are still checked in.
TEST_F(DriverTest, BuffersTooSmallAreRefused) {
  struct Case {
    const char *what;
    int output_width, output_height;
    int source_rowbytes, plate_rowbytes, output_rowbytes;  // 0: packed
  };
  const int w = 5, h = 3;
  // With w = 5 and 4 bytes a pixel, a packed row is 20 bytes. The short rows are 16 bytes, a whole
  // pixel too few, and 19, a single byte too few. The 22-byte row is long enough but no multiple
  // of 4, and -20 steps backwards through memory.
  const Case cases[] = {
      {"output narrower", w - 1, h, 0, 0, 0},
      {"output shorter", w, h - 1, 0, 0, 0},
      {"source rows short", w, h, 4 * w - 4, 0, 0},
      {"plate rows short", w, h, 0, 4 * w - 1, 0},
      {"output rows short", w, h, 0, 0, 4 * w - 4},
      {"source rows upward", w, h, -4 * w, 0, 0},
      {"output rows upward", w, h, 0, 0, -4 * w},
      {"plate rows not on a whole pixel", w, h, 0, 4 * w + 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::World *source = host_.NewWorld(sim::Depth::k8, w, h, c.source_rowbytes, "source");
    sim::World *plate = host_.NewWorld(sim::Depth::k8, w, h, c.plate_rowbytes, "plate");
    sim::World *output = host_.NewWorld(sim::Depth::k8, c.output_width, c.output_height,
                                        c.output_rowbytes, "output");
    FillPair(source, plate);
    MarkPixels(output);
    const sim::World before = *output;
    host_.SetSource(source);
    host_.AddLayer(kPlateLayer, plate);
    host_.SetOutput(output);
    host_.params().clean_plate_layer = kPlateLayer;
    host_.ClearLog();
    EXPECT_EQ(host_.RenderFrame(), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(output->SamePixels(before));
    EXPECT_EQ(host_.CountCalls("AEGP_New"), 0);
    // Such a buffer must not be taken for a plate of another size, which would reset the user's
    // parameter and return success.
    EXPECT_EQ(host_.CountCalls("AEGP_SetStreamValue"), 0);
    ExpectLayersCheckedIn();
  }
}

// An empty frame has nothing to read, write or sample: success, and the
// kernel makes no host call at all.
TEST_F(DriverTest, EmptyFrameSucceedsUntouched) {
  for (int empty_width = 0; empty_width < 2; ++empty_width) {
    for (sim::Depth depth : {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32}) {
      SCOPED_TRACE(empty_width ? "width 0" : "height 0");
      // Only one side is zero at a time, 4 by 0 and then 0 by 3, so a test of just one dimension
      // would be caught.
      NewFrame(depth, empty_width ? 0 : 4, empty_width ? 3 : 0);
      ASSERT_EQ(host_.PreRender(), PF_Err_NONE);
      host_.ClearLog();
      EXPECT_EQ(host_.SmartRender(), PF_Err_NONE);
      EXPECT_EQ(host_.CountCalls("AEGP_New"), 0);
      // Not even an abort poll is expected, since there are no rows to work through.
      EXPECT_EQ(host_.CountCalls("abort"), 0);
      EXPECT_EQ(host_.CountCalls("AEGP_SetStreamValue"), 0);
      EXPECT_EQ(ArgsOf("AcquireSuite").size(), 4u);  // the driver's own
      ExpectLayersCheckedIn();
    }
  }
}

TEST_F(DriverTest, ControlsReachTheKernel) {
  // The same frame on a red and on a green screen, locked and not: four
  // different outputs from one source.
  std::vector<std::vector<PF_Pixel8>> outputs;
  for (int screen : {1, 2}) {
    for (bool locked : {false, true}) {
      const Frame f = NewFrame(sim::Depth::k8, 2, 1);
      Fill<PF_Pixel8>(f.source, {{255, 150, 140, 20}, {255, 10, 200, 30}});
      Fill<PF_Pixel8>(f.plate, {{255, 160, 150, 20}, {255, 20, 220, 40}});
      host_.params().screen_color = screen;
      host_.params().lock_sample = locked;
      // Set in the unlocked passes as well, where it should have no effect. All ones lies far from
      // the plate's colours, so locking has to change the output.
      host_.params().sample = AEGP_ColorVal{1.0, 1.0, 1.0, 1.0};
      ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
      outputs.push_back(PixelsOf<PF_Pixel8>(f.output));
    }
  }
  // Compares every pair once, six for four outputs. A failure prints both indices side by side, so
  // "02" means the unlocked outputs of the two screens came out equal.
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) EXPECT_NE(outputs[i], outputs[j]) << i << j;
  }
}

}  // namespace
