// The dispatcher: which commands reach a handler, what the rest get, and how
// an error raised inside a handler becomes the command's result.
#include <climits>
#include <functional>

#include "shell_fixture.h"

namespace {

using DispatchTest = ShellTest;

// The raw numbers include negative ones, INT_MIN and 1000, so a dispatcher that used the command
// as a table index without a range check would show up here.
TEST_F(DispatchTest, UnroutedCommandsSucceedAndTouchNothing) {
  // clang-format off
  const PF_Cmd codes[] = {2, PF_Cmd_SEQUENCE_FLATTEN, PF_Cmd_DO_DIALOG, PF_Cmd_FRAME_SETUP,
                          PF_Cmd_RENDER, PF_Cmd_FRAME_SETDOWN, PF_Cmd_EVENT,
                          16, 22, 25, 1000, -1, INT_MIN};
  // clang-format on
  sim::World *output = host_.NewWorld(sim::Depth::k8, 4, 3, 32, "output");
  // The same pixel is planted in both worlds so that they start equal, and a handler that cleared
  // or overwrote the output would make them differ.
  output->At<PF_Pixel8>(1, 1) = PF_Pixel8{1, 2, 3, 4};
  sim::World *before = host_.NewWorld(sim::Depth::k8, 4, 3, 32, "copy");
  before->At<PF_Pixel8>(1, 1) = PF_Pixel8{1, 2, 3, 4};
  for (PF_Cmd cmd : codes) {
    SCOPED_TRACE(cmd);
    // Marking comes before the snapshot and the log is cleared last, so the byte comparison and
    // the empty log judge this one command alone.
    MarkOutData();
    const std::string marked = Bytes(host_.out_data());
    host_.ClearLog();
    EXPECT_EQ(host_.Send(cmd, nullptr, &output->pf), PF_Err_NONE);
    EXPECT_EQ(Bytes(host_.out_data()), marked);
    EXPECT_TRUE(host_.log().empty()) << CallList();
    EXPECT_TRUE(output->SamePixels(*before));
    EXPECT_TRUE(output->GuardsIntact());
  }
}

// Each routed code, sent by number, shows its handler's own mark.
TEST_F(DispatchTest, EveryRoutedCommandReachesItsHandler) {
  // For each case arrange prepares the host before the command is sent, and check looks for the
  // effect afterwards.
  struct Case {
    PF_Cmd cmd;
    std::function<void(sim::Host &)> arrange;
    std::function<void(sim::Host &)> check;
  };
  const auto none = [](sim::Host &) {};
  // The loop seeds out_flags with 0x00000011, so a handler that adds its bits gives 0x00420011.
  // One that assigned them instead would lose the seed and fail.
  const auto raises_flags = [](sim::Host &h) {
    EXPECT_EQ(h.out_data().out_flags, 0x00000011 | 0x00420000);
  };
  const Case cases[] = {
      {PF_Cmd_ABOUT, none,
       [](sim::Host &h) { EXPECT_EQ(std::string(h.out_data().return_msg, 8), "Morvalen"); }},
      {PF_Cmd_GLOBAL_SETUP, none,
       [](sim::Host &h) { EXPECT_EQ(h.out_data().my_version, 0x00080600u); }},
      {PF_Cmd_GLOBAL_SETDOWN, [](sim::Host &h) { h.in_data().global_data = h.NewHostHandle({0}); },
       [](sim::Host &h) { EXPECT_EQ(h.CountCalls("host_dispose_handle"), 1); }},
      {PF_Cmd_PARAMS_SETUP, none, [](sim::Host &h) { EXPECT_EQ(h.added_params().size(), 4u); }},
      {PF_Cmd_SEQUENCE_SETUP, none, [](sim::Host &h) { EXPECT_NE(h.sequence_data(), nullptr); }},
      {PF_Cmd_SEQUENCE_RESETUP, none, [](sim::Host &h) { EXPECT_NE(h.sequence_data(), nullptr); }},
      {PF_Cmd_SEQUENCE_SETDOWN, [](sim::Host &h) { h.SetSequenceData(h.NewHostHandle({0})); },
       [](sim::Host &h) { EXPECT_EQ(h.CountCalls("host_dispose_handle"), 1); }},
      {PF_Cmd_USER_CHANGED_PARAM, none, raises_flags},
      {PF_Cmd_UPDATE_PARAMS_UI, none, raises_flags},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmd);
    // A fresh host for each case keeps the exact counts meaningful: one disposal or four
    // parameters cannot be left over from an earlier command.
    sim::Host host(module_.entry());
    c.arrange(host);
    host.out_data().out_flags = 0x00000011;
    EXPECT_EQ(host.Send(c.cmd), PF_Err_NONE);
    c.check(host);
    EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
    host.ClearProblems();
  }
}

// The worlds are set before Start, and the render pair runs between Start and Finish. A failed
// Start ends the test, since the later results would mean nothing.
TEST_F(DispatchTest, SmartCommandsReachTheRenderHandlers) {
  sim::World *source = host_.NewWorld(sim::Depth::k8, 4, 3, 0, "source");
  sim::World *output = host_.NewWorld(sim::Depth::k8, 4, 3, 0, "output");
  host_.SetSource(source);
  host_.SetOutput(output);
  ASSERT_EQ(host_.Start(), PF_Err_NONE);

  host_.ClearLog();
  EXPECT_EQ(host_.PreRender(), PF_Err_NONE);
  EXPECT_FALSE(host_.layer_requests().empty());

  // Cleared again so that the checkout_output calls counted below come from SmartRender and not
  // from PreRender.
  host_.ClearLog();
  EXPECT_EQ(host_.SmartRender(), PF_Err_NONE);
  EXPECT_GT(host_.CountCalls("checkout_output"), 0);

  EXPECT_EQ(host_.Finish(), PF_Err_NONE);
}

// ---- the error rule ---------------------------------------------------------

struct RaiseCase {
  // Becomes the last part of the test's name through the generator at the end of the
  // instantiation, so it must be unique and made of letters and digits.
  const char *what;
  // Runs before the out data is marked and the log cleared, so whatever it does to the host is not
  // held against the handler.
  std::function<void(sim::Host &)> arrange;
  std::function<PF_Err(sim::Host &)> send;
};

// WithParamInterface adds GetParam() to a fixture that already has its own test base, which keeps
// host_ and the helpers available.
class RaisedErrorTest : public ShellTest, public ::testing::WithParamInterface<RaiseCase> {};

// A suite that cannot be had, or no basic suite at all, ends the handler
// where it stands; the result is 516, nothing more is written and every
// suite obtained so far is given back.
TEST_P(RaisedErrorTest, BecomesTheResult) {
  const RaiseCase &c = GetParam();
  c.arrange(host_);
  MarkOutData();
  // Taken after arrange, so in the case that starts with sequence data this is the existing
  // handle, which the failed command must leave in place.
  const PF_Handle held = host_.sequence_data();
  const std::string marked = Bytes(host_.out_data());
  host_.ClearLog();

  EXPECT_EQ(c.send(host_), PF_Err_BAD_CALLBACK_PARAM);

  EXPECT_EQ(Bytes(host_.out_data()), marked);
  EXPECT_EQ(host_.sequence_data(), held);
  // These zero counts show that the error comes before any handle is made or disposed of and
  // before any text is formatted.
  EXPECT_EQ(host_.CountCalls("host_dispose_handle"), 0);
  EXPECT_EQ(host_.CountCalls("host_new_handle"), 0);
  EXPECT_EQ(host_.CountCalls("sprintf"), 0);
}

const auto kNoBasicSuite = [](sim::Host &h) { h.null_basic_suite = true; };
// The entry is the suite's name and version joined by a comma. Assigning replaces the whole list,
// so applying this and kNoANSISuite to one host would leave only the later one in force.
const auto kNoHandleSuite = [](sim::Host &h) {
  h.faults.unavailable_suites = {"PF Handle Suite,2"};
};
const auto kNoANSISuite = [](sim::Host &h) { h.faults.unavailable_suites = {"PF ANSI Suite,1"}; };
const auto kWithSequenceData = [](sim::Host &h) { h.SetSequenceData(h.NewHostHandle({0})); };

INSTANTIATE_TEST_SUITE_P(
    Shell, RaisedErrorTest,
    ::testing::Values(
        RaiseCase{"AboutWithoutBasicSuite", kNoBasicSuite, [](sim::Host &h) { return h.About(); }},
        RaiseCase{"AboutWithoutANSISuite", kNoANSISuite, [](sim::Host &h) { return h.About(); }},
        RaiseCase{"GlobalSetdownWithoutBasicSuite", kNoBasicSuite,
                  [](sim::Host &h) { return h.GlobalSetdown(); }},
        RaiseCase{"SequenceSetupWithoutBasicSuite", kNoBasicSuite,
                  [](sim::Host &h) { return h.SequenceSetup(); }},
        RaiseCase{"SequenceSetupWithoutHandleSuite", kNoHandleSuite,
                  [](sim::Host &h) { return h.SequenceSetup(); }},
        RaiseCase{"SequenceSetupWithDataWithoutHandleSuite",
                  [](sim::Host &h) {
                    // Both conditions hold together here: the host already has sequence data when
                    // SequenceSetup fails, so the handle comparison in the test covers a real
                    // handle.
                    kWithSequenceData(h);
                    kNoHandleSuite(h);
                  },
                  [](sim::Host &h) { return h.SequenceSetup(); }},
        RaiseCase{"SequenceResetupWithoutHandleSuite", kNoHandleSuite,
                  [](sim::Host &h) { return h.SequenceResetup(); }}),
    [](const ::testing::TestParamInfo<RaiseCase> &info) { return std::string(info.param.what); });

// Tear-down that cannot reach the handle suite: 516, and the data the host
// then drops is lost, which the host's accounting reports as a leak.
TEST_F(ShellTest, TeardownWithoutHandleSuiteRaises) {
  const std::function<PF_Err(sim::Host &)> teardowns[] = {[](sim::Host &h) {
                                                            // The handle is needed to reach the error: with no
                                                            // global data, GlobalSetdown asks for no suite and
                                                            // succeeds.
                                                            h.in_data().global_data =
                                                                h.NewHostHandle({0});
                                                            return h.GlobalSetdown();
                                                          },
                                                          [](sim::Host &h) {
                                                            h.SetSequenceData(h.NewHostHandle({0}));
                                                            return h.SequenceSetdown();
                                                          }};
  // Both tear-downs share host_, so the problems are cleared at the end of each round; otherwise
  // the second round would find two entries instead of one.
  for (const auto &teardown : teardowns) {
    host_.faults.unavailable_suites = {"PF Handle Suite,2"};
    host_.ClearLog();
    EXPECT_EQ(teardown(host_), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(host_.CountCalls("host_dispose_handle"), 0);
    // An assertion that stops the test, because the next line reads problems()[0].
    ASSERT_EQ(host_.problems().size(), 1u) << host_.ProblemsText();
    EXPECT_NE(host_.problems()[0].find("leaked"), std::string::npos) << host_.ProblemsText();
    host_.ClearProblems();
  }
}

// ---- global commands --------------------------------------------------------

using GlobalTest = ShellTest;

TEST_F(GlobalTest, SetupAnnouncesVersionAndFlagsOnly) {
  MarkOutData();
  // A copy of the marked data with just three fields changed, so comparing all the bytes also
  // catches a write to any other field.
  PF_OutData expected = host_.out_data();
  // The major version starts at bit 19 and the stage at bit 9: 1 << 19 is 0x80000, release is 3
  // and 3 << 9 is 0x600, together 0x80600.
  expected.my_version = 0x00080600;  // 1.0.0, release, build 0
  // Bits 25 and 26: 0x02000000 for deep colour plus 0x04000000 for UPDATE_PARAMS_UI.
  expected.out_flags = 0x06000000;   // deep colour aware, sends UPDATE_PARAMS_UI
  // Bits 10 and 12: 0x400 for smart render plus 0x1000 for float colour.
  expected.out_flags2 = 0x00001400;  // smart render, float colour aware
  host_.ClearLog();

  EXPECT_EQ(host_.GlobalSetup(), PF_Err_NONE);

  EXPECT_EQ(Bytes(host_.out_data()), Bytes(expected));
  EXPECT_TRUE(host_.log().empty());
}

// No suite is acquired either, so the handler must find the global data missing before it asks for
// the handle suite.
TEST_F(GlobalTest, SetdownWithoutGlobalDataDisposesNothing) {
  ASSERT_EQ(host_.GlobalSetup(), PF_Err_NONE);
  host_.ClearLog();
  EXPECT_EQ(host_.GlobalSetdown(), PF_Err_NONE);
  EXPECT_EQ(host_.CountCalls("host_dispose_handle"), 0);
  EXPECT_EQ(host_.CountCalls("AcquireSuite"), 0);
}

// The test supplies the handle itself because GlobalSetup leaves global data alone. The single
// acquire must be matched by a single release.
TEST_F(GlobalTest, SetdownDisposesGlobalDataAHostHandsBack) {
  host_.in_data().global_data = host_.NewHostHandle({7});
  host_.ClearLog();
  EXPECT_EQ(host_.GlobalSetdown(), PF_Err_NONE);
  EXPECT_EQ(host_.CountCalls("host_dispose_handle"), 1);
  EXPECT_EQ(host_.CountCalls("AcquireSuite"), 1);
  EXPECT_EQ(host_.CountCalls("ReleaseSuite"), 1);
}

// ---- About ------------------------------------------------------------------

using AboutTest = ShellTest;

TEST_F(AboutTest, WritesNameVersionAndDescription) {
  host_.in_data().appl_id = PF_APPL_ID_AFTER_EFFECTS;
  // Filled with a non-zero byte so that the NUL checked after the text must have been written by
  // the handler and cannot be a leftover zero.
  std::memset(host_.out_data().return_msg, 0x7F, sizeof host_.out_data().return_msg);
  host_.ClearLog();

  EXPECT_EQ(host_.About(), PF_Err_NONE);

  const std::string expected =
      "Morvalen, v1.0.0\r"
      "Lifts each pixel where the screen shows through towards the sample colour by the clean "
      "plate's shortfall there.\r"
      "Support: Zorvik Tools plug-in support desk.\r"
      "Copyright (c) Zorvik Tools. All rights reserved.";
  // The message field has room for 255 characters and a NUL. Stopping here on a longer text keeps
  // the reads below inside the field.
  ASSERT_LE(expected.size(), 255u);
  const char *msg = host_.out_data().return_msg;
  EXPECT_EQ(std::string(msg, expected.size()), expected);
  EXPECT_EQ(msg[expected.size()], '\0');
  // Through the ANSI suite, which is given back, not the utility callback.
  EXPECT_EQ(host_.CountCalls("sprintf"), 1);
  // The log names the two routes differently, so a count of zero here rules out the callback even
  // though both would produce the same text.
  EXPECT_EQ(host_.CountCalls("ansi.sprintf"), 0);
  EXPECT_EQ(host_.CountCalls("AcquireSuite"), 1);
  EXPECT_EQ(host_.CountCalls("ReleaseSuite"), 1);
}

// The empty log shows that the host is identified before the ANSI suite is requested, and the byte
// comparison that return_msg keeps its marked contents.
TEST_F(AboutTest, WritesNothingInPremiere) {
  host_.in_data().appl_id = PF_APPL_ID_PREMIERE;
  MarkOutData();
  const std::string marked = Bytes(host_.out_data());
  host_.ClearLog();

  EXPECT_EQ(host_.About(), PF_Err_NONE);

  EXPECT_EQ(Bytes(host_.out_data()), marked);
  EXPECT_TRUE(host_.log().empty());
}

}  // namespace
