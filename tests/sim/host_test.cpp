// The simulated host's own mechanics and accounting, driven by a fake entry
// point whose behaviour each test scripts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim.h"

namespace {

using sim::Depth;
using sim::Host;
using sim::World;

using Script = std::function<PF_Err(PF_Cmd, PF_InData *, PF_OutData *, void *extra)>;
// The host under test calls FakeEntry, which passes the command on to whatever handler g_script
// holds. Tests install a handler through Run, or set g_script themselves before a pre-render or
// smart render, and the handler then plays the plug-in by calling back into the host. Afterwards
// the test reads the host's log, its problem list and the records it filled. The script is a
// global that the tests share, so they cannot run concurrently in one process, and the fixture
// clears it after each test.
Script g_script;

// The parameter array and the output layer are dropped, so a script sees parameters only by
// checking them out. With no script installed the command succeeds and does nothing.
PF_Err FakeEntry(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *[],
                 PF_LayerDef *, void *extra) {
  return g_script ? g_script(cmd, in_data, out_data, extra) : PF_Err_NONE;
}

// Gives null when the host refuses the suite. A successful call has to be paired with one Release
// of the same name and version, or the host reports the suite when the command ends.
template <typename Suite>
const Suite *Acquire(const PF_InData *in_data, const char *name, int32_t version) {
  const void *suite = nullptr;
  if (in_data->pica_basicP->AcquireSuite(name, version, &suite) != 0) return nullptr;
  return static_cast<const Suite *>(suite);
}

void Release(const PF_InData *in_data, const char *name, int32_t version) {
  in_data->pica_basicP->ReleaseSuite(name, version);
}

// Returns the first call of that name, by value. When there is none the result is -1, so a test
// comparing it with an expected error fails instead of reading past the log.
sim::Call FindCall(const Host &h, const std::string &name) {
  for (const sim::Call &c : h.log()) {
    if (c.name == name) return c;
  }
  return sim::Call{"", "", -1};
}

// Gives each test its own host and the means to script one command at a time. The destructor
// empties the global script because a handler may hold references to locals of a test body that
// has already ended.
class SimHost : public ::testing::Test {
 protected:
  ~SimHost() override { g_script = nullptr; }

  // Sends a command whose handler is f(in_data, out_data, extra).
  PF_Err Run(Host &h, const std::function<PF_Err(PF_InData *, PF_OutData *, void *)> &f,
             PF_Cmd cmd = PF_Cmd_RENDER) {
    // f is copied into the script, which stays installed after Send returns. Whatever f itself
    // captured by reference must still be alive if another command is sent.
    g_script = [f](PF_Cmd, PF_InData *in, PF_OutData *out, void *extra) {
      return f(in, out, extra);
    };
    return h.Send(cmd);
  }
  PF_Err Run(const std::function<PF_Err(PF_InData *, PF_OutData *, void *)> &f,
             PF_Cmd cmd = PF_Cmd_RENDER) {
    return Run(host, f, cmd);
  }

  // Every problem contains one of the fragments, and every fragment is met.
  static void ExpectProblems(const Host &h, const std::vector<std::string> &fragments) {
    // The texts are matched by substring, so a fragment may leave out the command name that the
    // host puts in front of a problem.
    for (const std::string &f : fragments) {
      bool found = false;
      for (const std::string &p : h.problems()) found = found || p.find(f) != std::string::npos;
      EXPECT_TRUE(found) << "missing problem \"" << f << "\" in:\n" << h.ProblemsText();
    }
    // Equal sizes rule out problems that nobody listed. Each fragment therefore has to stand for a
    // problem of its own, and an empty list demands that there be none.
    EXPECT_EQ(h.problems().size(), fragments.size()) << h.ProblemsText();
  }

  // Destroyed after the destructor body has cleared g_script, so the script is gone before the
  // host is.
  Host host{&FakeEntry};
};

// Everything a render handler can obtain, obtained once; `leak` keeps it all.
PF_Err UseEverything(PF_InData *in, PF_SmartRenderExtra *extra, bool leak) {
  // The 2 is a checkout id, which is why the leak is later reported as layer 2.
  PF_EffectWorld *plate = nullptr;
  extra->cb->checkout_layer_pixels(in->effect_ref, 2, &plate);
  PF_ParamDef def = {};
  PF_CHECKOUT_PARAM(in, sim::kParamScreenColor, 0, 1, 24, &def);
  auto *handles = Acquire<PF_HandleSuite1>(in, kPFHandleSuite, kPFHandleSuiteVersion2);
  PF_Handle h = handles->host_new_handle(4);
  auto *worlds = Acquire<AEGP_WorldSuite3>(in, kAEGPWorldSuite, kAEGPWorldSuiteVersion3);
  AEGP_WorldH world = nullptr;
  worlds->AEGP_New(0, AEGP_WorldType_8, 3, 2, &world);
  auto *pfi =
      Acquire<AEGP_PFInterfaceSuite1>(in, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  auto *streams = Acquire<AEGP_StreamSuite4>(in, kAEGPStreamSuite, kAEGPStreamSuiteVersion9);
  auto *effects = Acquire<AEGP_EffectSuite2>(in, kAEGPEffectSuite, kAEGPEffectSuiteVersion2);
  AEGP_EffectRefH effect = nullptr;
  AEGP_StreamRefH stream = nullptr;
  AEGP_StreamValue2 value = {};
  const A_Time zero = {0, 100};
  pfi->AEGP_GetNewEffectForEffect(0, in->effect_ref, &effect);
  streams->AEGP_GetNewEffectStreamByIndex(0, effect, sim::kParamSampleColor, &stream);
  streams->AEGP_GetNewStreamValue(0, stream, AEGP_LTimeMode_LayerTime, &zero, 1, &value);
  // Everything has been obtained by here and nothing given back: five suites, a layer, a
  // parameter, a handle, a scratch world, an effect, a stream and a stream value. That makes the
  // twelve problems the leak test lists.
  if (leak) return PF_Err_NONE;

  // What was obtained from something else goes back first: the value before its stream, the stream
  // before its effect. The suites come last because the disposals above still call through their
  // tables.
  streams->AEGP_DisposeStreamValue(&value);
  streams->AEGP_DisposeStream(stream);
  effects->AEGP_DisposeEffect(effect);
  worlds->AEGP_Dispose(world);
  handles->host_dispose_handle(h);
  PF_CHECKIN_PARAM(in, &def);
  extra->cb->checkin_layer_pixels(in->effect_ref, 2);
  Release(in, kAEGPEffectSuite, kAEGPEffectSuiteVersion2);
  Release(in, kAEGPStreamSuite, kAEGPStreamSuiteVersion9);
  Release(in, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  Release(in, kAEGPWorldSuite, kAEGPWorldSuiteVersion3);
  Release(in, kPFHandleSuite, kPFHandleSuiteVersion2);
  return PF_Err_NONE;
}

// The control for the leak test below: the same acquisitions, given back in full, must leave the
// problem list empty. Without it a host that reported balanced calls would go unnoticed.
TEST_F(SimHost, BalancedHandlerLeavesNoProblem) {
  World *plate = host.NewWorld(Depth::k8, 4, 4, 0, "plate");
  host.AddLayer(7, plate);
  host.params().clean_plate_layer = 7;
  g_script = [](PF_Cmd, PF_InData *in, PF_OutData *, void *extra) {
    return UseEverything(in, static_cast<PF_SmartRenderExtra *>(extra), false);
  };
  EXPECT_EQ(host.SmartRender(), PF_Err_NONE);
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// The handler returns success, so the leaks have to be found by the host's own accounting and not
// through an error code.
TEST_F(SimHost, LeakingHandlerIsCaughtForEveryResource) {
  World *plate = host.NewWorld(Depth::k8, 4, 4, 0, "plate");
  host.AddLayer(7, plate);
  host.params().clean_plate_layer = 7;
  g_script = [](PF_Cmd, PF_InData *in, PF_OutData *, void *extra) {
    return UseEverything(in, static_cast<PF_SmartRenderExtra *>(extra), true);
  };
  EXPECT_EQ(host.SmartRender(), PF_Err_NONE);
  // The numbers follow from UseEverything: parameter 3 is the sample colour whose stream it
  // opened, parameter 1 the screen colour it checked out, layer 2 its checkout id, and 4 bytes the
  // size of its handle.
  ExpectProblems(host, {"suite PF Handle Suite,2", "suite AEGP World Suite,3",
                        "suite AEGP PF Interface Suite,1", "suite AEGP Stream Suite,9",
                        "suite AEGP Effect Suite,2", "scratch world scratch1 not disposed",
                        "effect handle not disposed", "stream of parameter 3 not disposed",
                        "stream value of parameter 3 not disposed",
                        "parameter 1 checked out and not checked in",
                        "layer 2 checked out and not checked in", "handle h1 (4 bytes) leaked"});
  // Reported once: the next command starts clean.
  host.ClearProblems();
  Run([](PF_InData *, PF_OutData *, void *) { return PF_Err_NONE; });
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// Each case gives something back correctly and then once more. Exactly one problem is expected, so
// the first return must pass without complaint.
TEST_F(SimHost, DoubleReleasesAreCaught) {
  struct Case {
    const char *name;
    std::function<void(PF_InData *)> twice;
    const char *problem;
  };
  const std::vector<Case> cases = {
      {"suite",
       [](PF_InData *in) {
         Acquire<PF_HandleSuite1>(in, kPFHandleSuite, 2);
         Release(in, kPFHandleSuite, 2);
         Release(in, kPFHandleSuite, 2);
       },
       "ReleaseSuite of PF Handle Suite,2, which is not acquired"},
      {"handle",
       [](PF_InData *in) {
         auto *handles = Acquire<PF_HandleSuite1>(in, kPFHandleSuite, 2);
         PF_Handle h = handles->host_new_handle(1);
         handles->host_dispose_handle(h);
         handles->host_dispose_handle(h);
         // The suite is released even here, or its leak would appear as a second problem.
         Release(in, kPFHandleSuite, 2);
       },
       "handle h1, already disposed"},
      {"scratch world",
       [](PF_InData *in) {
         auto *worlds = Acquire<AEGP_WorldSuite2>(in, kAEGPWorldSuite, 2);
         AEGP_WorldH w = nullptr;
         worlds->AEGP_New(0, AEGP_WorldType_16, 2, 2, &w);
         worlds->AEGP_Dispose(w);
         worlds->AEGP_Dispose(w);
         Release(in, kAEGPWorldSuite, 2);
       },
       "AEGP_Dispose of scratch1, already disposed"},
      {"parameter",
       [](PF_InData *in) {
         PF_ParamDef def = {};
         PF_CHECKOUT_PARAM(in, sim::kParamLockSample, 0, 1, 24, &def);
         PF_CHECKIN_PARAM(in, &def);
         PF_CHECKIN_PARAM(in, &def);
       },
       "checkin_param of a parameter that is not checked out"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per case restarts the numbering, which lets the expected texts name h1 and
    // scratch1.
    Host h(&FakeEntry);
    Run(h, [&](PF_InData *in, PF_OutData *, void *) {
      c.twice(in);
      return PF_Err_NONE;
    });
    ExpectProblems(h, {c.problem});
  }
}

// Unlike a parameter, a layer may be checked in without having been checked out: the call
// succeeds, and the log entry is the one trace of it.
TEST_F(SimHost, LayerCheckinWithoutCheckoutIsOnlyLogged) {
  g_script = [](PF_Cmd, PF_InData *in, PF_OutData *, void *extra) {
    return static_cast<PF_SmartRenderExtra *>(extra)->cb->checkin_layer_pixels(in->effect_ref, 2);
  };
  EXPECT_EQ(host.SmartRender(), PF_Err_NONE);
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
  ASSERT_EQ(host.log().size(), 1u);
  EXPECT_EQ(host.log()[0].args, "2,not checked out");
}

// Writes just inside and just outside a world's pixels. The inside case guards against guard bands
// that begin too early; the others cover row padding, the bytes before the data and those after
// it.
TEST_F(SimHost, GuardBandWritesAreCaught) {
  struct Case {
    const char *name;
    std::function<void(PF_InData *, World *)> write;
    const char *problem;  // null: the write stays inside the pixels
  };
  const std::vector<Case> cases = {
      {"last pixel of every row",
       [](PF_InData *, World *w) {
         for (int y = 0; y < w->pf.height; ++y) w->At<PF_Pixel8>(w->pf.width - 1, y).red = 9;
       },
       nullptr},
      {"row padding", [](PF_InData *, World *w) { w->At<PF_Pixel8>(w->pf.width, 1).red = 9; },
       "guard band of world out overwritten"},
      {"before the first row",
       [](PF_InData *, World *w) { reinterpret_cast<uint8_t *>(w->pf.data)[-1] = 0; },
       "guard band of world out overwritten"},
      {"past the end of a scratch world",
       [](PF_InData *in, World *) {
         // The world is disposed before the handler returns, so the overwrite has to be reported
         // although the world no longer exists when the command ends.
         auto *worlds = Acquire<AEGP_WorldSuite3>(in, kAEGPWorldSuite, 3);
         AEGP_WorldH world = nullptr;
         PF_PixelFloat *base = nullptr;
         worlds->AEGP_New(0, AEGP_WorldType_32, 3, 2, &world);
         worlds->AEGP_GetBaseAddr32(world, &base);
         // Three by two pixels make indices 0 to 5, so with packed rows index 6 is the first one
         // past the end.
         base[6].alpha = 1.0f;
         worlds->AEGP_Dispose(world);
         Release(in, kAEGPWorldSuite, 3);
       },
       "guard band of scratch1 overwritten"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Host h(&FakeEntry);
    // Rows are 20 bytes for 12 bytes of pixels, which leaves 8 bytes of padding. Column 3 of a
    // row, one past the last, therefore lands in padding and not in the next row.
    World *out = h.NewWorld(Depth::k8, 3, 4, 5 * 4, "out");
    Run(h, [&](PF_InData *in, PF_OutData *, void *) {
      c.write(in, out);
      return PF_Err_NONE;
    });
    if (c.problem == nullptr) {
      ExpectProblems(h, {});
    } else {
      ExpectProblems(h, {c.problem});
    }
  }
}

// Covers strides that a simple height × stride allocation would get wrong: shorter than a row,
// negative, and zero.
TEST_F(SimHost, WorldStorageCoversEveryRowTheModuleCanReach) {
  // Rows shorter than the width needs overlap, and still stay inside the guards.
  World narrow(Depth::k16, 4, 3, 8, "narrow");
  EXPECT_EQ(narrow.pf.rowbytes, 8);
  // The third row starts at byte 16 and needs 4 pixels of 8 bytes, so the reachable area ends at
  // byte 48. Height times stride would have given 24.
  std::memset(narrow.pf.data, 0x11, 2 * 8 + 4 * 8);
  EXPECT_TRUE(narrow.GuardsIntact());
  // Rows upward.
  World upward(Depth::k8, 2, 3, -12, "upward");
  // With a stride of -12 each row lies 12 bytes before the previous one, and 8 of those bytes are
  // pixels.
  for (int y = 0; y < 3; ++y) std::memset(upward.Row<uint8_t>(y), 0x22, 8);
  EXPECT_TRUE(upward.GuardsIntact());
  // Byte 8 is the first one after row 0's two pixels, so it belongs to the guarded padding.
  upward.Row<uint8_t>(0)[8] = 0;
  EXPECT_FALSE(upward.GuardsIntact());
  // No pixels at all, and a copy that keeps its own storage.
  World empty(Depth::k32, 0, -1, 0, "empty");
  EXPECT_EQ(empty.pf.rowbytes, 0);
  EXPECT_TRUE(empty.GuardsIntact());
  World copy = narrow;
  // The copy's data pointer must lead into its own storage. Copied as it stands, it would still
  // point into narrow, and writes to one world would show up in the other.
  EXPECT_NE(copy.pf.data, narrow.pf.data);
  EXPECT_TRUE(copy.SamePixels(narrow));
}

TEST_F(SimHost, FaultPlanFailsTheNthCallWithItsNaturalFailure) {
  host.faults.fail_nth = 2;
  host.faults.error = 77;
  // Starts non-null, so the null checked below can only have come from the failing call.
  PF_Handle got = reinterpret_cast<PF_Handle>(1);
  Run([&](PF_InData *in, PF_OutData *, void *) {
    auto *handles = Acquire<PF_HandleSuite1>(in, kPFHandleSuite, 2);  // call 1
    got = handles->host_new_handle(1);                                // call 2: fails
    PF_Handle second = handles->host_new_handle(1);                   // call 3
    handles->host_dispose_handle(second);
    Release(in, kPFHandleSuite, 2);
    return PF_Err_NONE;
  });
  EXPECT_EQ(got, nullptr);
  // The five calls are the acquire, the failing allocation, the second allocation, the dispose and
  // the release. The failed call is logged as well and keeps its place in the count.
  ASSERT_EQ(host.log().size(), 5u);
  EXPECT_EQ(host.log()[1].name, "host_new_handle");
  EXPECT_EQ(host.log()[1].result, 77);
  // The fault strikes once: the very next call of the same function succeeds.
  EXPECT_EQ(host.log()[2].result, 0);
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// Each case returns a string describing what the caller could see, because functions fail in
// different ways: a null pointer, an error code, a count of -1, or a buffer left as it was.
TEST_F(SimHost, FaultPlanFailsTheKthCallOfAName) {
  struct Case {
    const char *name;
    int occurrence;
    std::function<std::string(PF_InData *, PF_OutData *)> call;  // what the module saw
    std::string expected;
  };
  const auto lock_twice = [](PF_InData *in, PF_OutData *) {
    auto *handles = Acquire<PF_HandleSuite1>(in, kPFHandleSuite, 2);
    PF_Handle h = handles->host_new_handle(1);
    std::string seen;
    // With occurrence 2 the first lock succeeds and the second gives null. Unlocking just the
    // successful one keeps the lock count balanced, so no problem is reported.
    for (int i = 0; i < 2; ++i) {
      void *p = handles->host_lock_handle(h);
      seen += p != nullptr ? "locked " : "null ";
      if (p != nullptr) handles->host_unlock_handle(h);
    }
    handles->host_dispose_handle(h);
    Release(in, kPFHandleSuite, 2);
    return seen;
  };
  const std::vector<Case> cases = {
      {"host_lock_handle", 2, lock_twice, "locked null "},
      {"AcquireSuite", 1,
       [](PF_InData *in, PF_OutData *) {
         // Starts as a non-null address, so that reading null afterwards shows the failing call
         // cleared the pointer.
         const void *suite = &suite;
         const SPErr err = in->pica_basicP->AcquireSuite(kPFANSISuite, 1, &suite);
         return std::to_string(err) + (suite == nullptr ? " null" : " suite");
       },
       "66 null"},
      {"sprintf", 1,
       [](PF_InData *in, PF_OutData *out) {
         auto *ansi = Acquire<PF_ANSICallbacksSuite1>(in, kPFANSISuite, 1);
         // The text put here beforehand has to survive, which shows that the failing sprintf
         // writes nothing into its destination.
         std::strcpy(out->return_msg, "kept");
         const A_long n = ansi->sprintf(out->return_msg, "%s", "written");
         Release(in, kPFANSISuite, 1);
         return std::to_string(n) + " " + out->return_msg;
       },
       "-1 kept"},
      {"ansi.strcpy", 1,
       [](PF_InData *in, PF_OutData *) {
         char name[8] = "kept";
         const A_char *r = in->utils->ansi.strcpy(name, "new");
         return std::string(r == nullptr ? "null " : "dest ") + name;
       },
       "null kept"},
      {"checkout_param", 1,
       [](PF_InData *in, PF_OutData *) {
         PF_ParamDef def = {};
         // There is no check-in, because a checkout that failed took nothing. The empty problem
         // list below confirms that the host does not count it as outstanding.
         return std::to_string(PF_CHECKOUT_PARAM(in, sim::kParamScreenColor, 0, 1, 24, &def));
       },
       "66"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Host h(&FakeEntry);
    h.faults.fail_name = c.name;
    h.faults.fail_occurrence = c.occurrence;
    h.faults.error = 66;
    std::string seen;
    Run(h, [&](PF_InData *in, PF_OutData *out, void *) {
      seen = c.call(in, out);
      return PF_Err_NONE;
    });
    EXPECT_EQ(seen, c.expected);
    int failed = 0;
    // The log carries the injected error 66 even where the caller saw just null or -1. Exactly one
    // such entry means that the fault hit the chosen call and no other.
    for (const sim::Call &call : h.log()) failed += call.result == 66 ? 1 : 0;
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(h.problems().empty()) << h.ProblemsText();
  }
}

TEST_F(SimHost, UnavailableSuitesAndScriptedPollsCountSinceClearLog) {
  // Suites are named as name, comma, version, so version 3 of the same suite is not affected by
  // this entry.
  host.faults.unavailable_suites = {"AEGP World Suite,2"};
  // Polls count from 1, so the second abort check in a handler is the one that cancels.
  host.faults.abort = [](int poll) { return poll == 2 ? PF_Interrupt_CANCEL : PF_Err_NONE; };
  // Succeeds for the first call, and then only if the arguments arrive as 2 of 5, so the 0
  // expected below also proves that they were passed on in order.
  host.faults.progress = [](int call, A_long current, A_long total) {
    return call == 1 && current == 2 && total == 5 ? PF_Err_NONE : PF_Err(99);
  };
  std::vector<PF_Err> seen;
  const auto handler = [&](PF_InData *in, PF_OutData *, void *) {
    const void *suite = nullptr;
    seen.push_back(in->pica_basicP->AcquireSuite(kAEGPWorldSuite, 2, &suite));
    seen.push_back(PF_ABORT(in));
    seen.push_back(PF_ABORT(in));
    seen.push_back(PF_PROGRESS(in, 2, 5));
    seen.push_back(PF_PROGRESS(in, 2, 5));
    return PF_Err_NONE;
  };
  Run(handler);
  EXPECT_EQ(seen, (std::vector<PF_Err>{sim::kSuiteNotFound, 0, PF_Interrupt_CANCEL, 0, 99}));
  // Index 3 is the first progress call, after the acquire and the two abort checks.
  EXPECT_EQ(host.log()[3].args, "2/5");
  // A second command continues the counts; ClearLog restarts them.
  seen.clear();
  Run(handler);
  EXPECT_EQ(seen[1], PF_Err_NONE);
  // This is the telling check. If the count restarted with each command, this would be call 1
  // again and give PF_Err_NONE; as the third call it gives 99. The abort check above gives
  // PF_Err_NONE either way.
  EXPECT_EQ(seen[3], PF_Err(99));
  host.ClearLog();
  seen.clear();
  Run(handler);
  EXPECT_EQ(seen, (std::vector<PF_Err>{sim::kSuiteNotFound, 0, PF_Interrupt_CANCEL, 0, 99}));
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// Sequence data: what the host holds after each command.
class SequenceData : public SimHost {
 protected:
  // The suite is released while the handle lives on, so a handle does not depend on the
  // acquisition it was made through.
  static PF_Handle New(PF_InData *in) {
    auto *handles = Acquire<PF_HandleSuite1>(in, kPFHandleSuite, 2);
    PF_Handle h = handles->host_new_handle(1);
    Release(in, kPFHandleSuite, 2);
    return h;
  }
  static void Dispose(PF_InData *in, PF_Handle h) {
    auto *handles = Acquire<PF_HandleSuite1>(in, kPFHandleSuite, 2);
    handles->host_dispose_handle(h);
    Release(in, kPFHandleSuite, 2);
  }
  // Disposes whatever sequence data the host passes in, makes a new one-byte handle and returns
  // it. With write false the handle is made but not put into out_data, which leaves it without an
  // owner.
  PF_Handle SendSetup(bool write = true) {
    PF_Handle made = nullptr;
    Run(
        [&](PF_InData *in, PF_OutData *out, void *) {
          if (in->sequence_data != nullptr) Dispose(in, in->sequence_data);
          made = New(in);
          if (write) out->sequence_data = made;
          return PF_Err_NONE;
        },
        PF_Cmd_SEQUENCE_SETUP);
    return made;
  }
  // Leaves out_data alone, so the host must drop its handle on this command by itself. With
  // dispose false the memory stays allocated while the host lets go of it.
  void SetDown(bool dispose = true) {
    Run(
        [&](PF_InData *in, PF_OutData *, void *) {
          if (dispose && in->sequence_data != nullptr) Dispose(in, in->sequence_data);
          return PF_Err_NONE;
        },
        PF_Cmd_SEQUENCE_SETDOWN);
  }
};

TEST_F(SequenceData, HostHoldsWhatSetUpWritesUntilTearDown) {
  const PF_Handle made = SendSetup();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(host.sequence_data(), made);
  EXPECT_EQ(host.HandleBytes(made), std::vector<uint8_t>{0xA7});  // not zero: the module writes it
  PF_Handle seen = nullptr;
  // A render in between checks the way back: the handle written to out_data by one command arrives
  // in in_data of the next.
  Run([&](PF_InData *in, PF_OutData *, void *) {
    seen = in->sequence_data;
    return PF_Err_NONE;
  });
  EXPECT_EQ(seen, made);
  SetDown();
  EXPECT_EQ(host.sequence_data(), nullptr);
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// After a teardown the host no longer holds the handle, so one that is still allocated has no
// owner left and counts as leaked.
TEST_F(SequenceData, TearDownThatKeepsTheHandleLeaksIt) {
  SendSetup();
  SetDown(false);
  ExpectProblems(host, {"SEQUENCE_SETDOWN: handle h1 (1 bytes) leaked"});
}

// The opposite end of the same rule: a handle made during setup is kept off the leak list by being
// written to out_data.
TEST_F(SequenceData, SetUpThatDoesNotStoreItsHandleLeaksIt) {
  SendSetup(false);
  EXPECT_EQ(host.sequence_data(), nullptr);
  ExpectProblems(host, {"SEQUENCE_SETUP: handle h1 (1 bytes) leaked"});
}

TEST_F(SequenceData, ResetupKeepsTheProjectHandleWhenNothingIsWritten) {
  // Made by the host and not by a handler, as when a saved project is opened. The handler stays
  // silent, and the handle must be neither replaced nor reported.
  const PF_Handle project = host.NewHostHandle({5});
  host.SetSequenceData(project);
  Run([](PF_InData *, PF_OutData *, void *) { return PF_Err_NONE; }, PF_Cmd_SEQUENCE_RESETUP);
  EXPECT_EQ(host.sequence_data(), project);
  EXPECT_EQ(host.HandleBytes(project), std::vector<uint8_t>{5});
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

TEST_F(SequenceData, StaleOutDataFromAnEarlierSetUpIsNotTakenAgain) {
  SendSetup();
  SetDown();
  // Disposes nothing, writes nothing: out_data still names the disposed handle.
  Run([](PF_InData *, PF_OutData *, void *) { return PF_Err_NONE; }, PF_Cmd_SEQUENCE_SETUP);
  // Taking the old value again would leave the host holding a disposed handle, which is the state
  // that the next test expects to be reported.
  EXPECT_EQ(host.sequence_data(), nullptr);
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// A render may read the sequence data but not dispose it, since the host goes on holding the
// handle after the command.
TEST_F(SequenceData, DisposingTheHeldHandleOutsideTearDownIsCaught) {
  SendSetup();
  Run([](PF_InData *in, PF_OutData *, void *) {
    Dispose(in, in->sequence_data);
    return PF_Err_NONE;
  });
  ExpectProblems(host, {"RENDER: the host holds handle h1, which is disposed"});
}

TEST_F(SimHost, OtherProtocolFaultsAreCaught) {
  struct Case {
    const char *name;
    std::function<void(PF_InData *, PF_OutData *)> fault;
    const char *problem;
  };
  const std::vector<Case> cases = {
      {"handle left locked",
       [](PF_InData *in, PF_OutData *out) {
         auto *handles = Acquire<PF_HandleSuite1>(in, kPFHandleSuite, 2);
         // Stored as sequence data so that the handle has an owner when the command ends.
         // Otherwise a leak would be reported beside the lock. This is why the cases run as a
         // sequence setup.
         out->sequence_data = handles->host_new_handle(1);
         in->pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
         handles->host_lock_handle(out->sequence_data);
       },
       "handle h1 left locked"},
      {"return_msg overflow",
       [](PF_InData *in, PF_OutData *out) {
         // 300 characters do not fit the 255 that return_msg holds, so the host has to report the
         // length and also cut the write short.
         const std::string text(300, 'x');
         in->utils->ansi.sprintf(out->return_msg, "%s", text.c_str());
       },
       "ansi.sprintf wrote 300 characters into return_msg, which holds 255"},
      {"plug-in id",
       [](PF_InData *in, PF_OutData *) {
         auto *pfi = Acquire<AEGP_PFInterfaceSuite1>(in, kAEGPPFInterfaceSuite, 1);
         auto *effects = Acquire<AEGP_EffectSuite2>(in, kAEGPEffectSuite, 2);
         AEGP_EffectRefH effect = nullptr;
         // The other tests pass 0 here. The effect is still disposed afterwards, which leaves the
         // id as the one thing to report.
         pfi->AEGP_GetNewEffectForEffect(3, in->effect_ref, &effect);
         effects->AEGP_DisposeEffect(effect);
         Release(in, kAEGPEffectSuite, 2);
         Release(in, kAEGPPFInterfaceSuite, 1);
       },
       "AEGP_GetNewEffectForEffect called with plug-in id 3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Host h(&FakeEntry);
    // A marker in another field of the same record, checked after the command to show that no
    // handler or host write reached it.
    h.out_data().out_flags2 = 0x1234;
    Run(
        h,
        [&](PF_InData *in, PF_OutData *out, void *) {
          c.fault(in, out);
          return PF_Err_NONE;
        },
        PF_Cmd_SEQUENCE_SETUP);
    ExpectProblems(h, {c.problem});
    // The bounded write stays inside return_msg.
    EXPECT_EQ(h.out_data().return_msg[PF_MAX_EFFECT_MSG_LEN], '\0');
    EXPECT_EQ(h.out_data().out_flags2, 0x1234);
  }
}

TEST_F(SimHost, ParametersReachTheModuleAndStreamWritesReachTheParameters) {
  World *plate = host.NewWorld(Depth::k8, 2, 2, 0, "plate");
  host.AddLayer(9, plate);
  host.params().clean_plate_layer = 9;
  host.params().screen_color = 3;
  host.params().lock_sample = true;
  // Alpha, red, green, blue, with values outside 0 to 1 on purpose. The parameter record has 8-bit
  // channels, so 0.5 becomes 127.5 and rounds to 128, 1.5 is limited to 255, and -0.25 to 0.
  host.params().sample = {1.0, 0.5, 1.5, -0.25};
  PF_ParamDef popup = {}, colour = {}, check = {}, layer = {}, bad = {};
  PF_Err bad_err = 0;
  A_long layer_id = -1;
  Run([&](PF_InData *in, PF_OutData *, void *) {
    PF_CHECKOUT_PARAM(in, sim::kParamScreenColor, 0, 1, 24, &popup);
    PF_CHECKOUT_PARAM(in, sim::kParamSampleColor, 0, 1, 24, &colour);
    PF_CHECKOUT_PARAM(in, sim::kParamLockSample, 0, 1, 24, &check);
    PF_CHECKOUT_PARAM(in, sim::kParamCleanPlate, 0, 1, 24, &layer);
    // kParamCount is one past the last valid index. The checkout is refused, so this record is
    // left out of the check-ins below.
    bad_err = PF_CHECKOUT_PARAM(in, sim::kParamCount, 0, 1, 24, &bad);
    for (PF_ParamDef *d : {&popup, &colour, &check, &layer}) PF_CHECKIN_PARAM(in, d);

    auto *pfi = Acquire<AEGP_PFInterfaceSuite1>(in, kAEGPPFInterfaceSuite, 1);
    auto *streams = Acquire<AEGP_StreamSuite4>(in, kAEGPStreamSuite, 9);
    auto *effects = Acquire<AEGP_EffectSuite2>(in, kAEGPEffectSuite, 2);
    AEGP_EffectRefH effect = nullptr;
    AEGP_StreamRefH stream = nullptr;
    AEGP_StreamValue2 value = {};
    const A_Time zero = {0, 100};
    pfi->AEGP_GetNewEffectForEffect(0, in->effect_ref, &effect);
    streams->AEGP_GetNewEffectStreamByIndex(0, effect, sim::kParamCleanPlate, &stream);
    streams->AEGP_GetNewStreamValue(0, stream, AEGP_LTimeMode_CompTime, &zero, 0, &value);
    // Read before the next line reuses the same value record for the write, or the original layer
    // id would be lost.
    layer_id = value.val.layer_id;
    value.val.layer_id = 0;
    streams->AEGP_SetStreamValue(0, stream, &value);
    streams->AEGP_DisposeStreamValue(&value);
    streams->AEGP_DisposeStream(stream);
    effects->AEGP_DisposeEffect(effect);
    Release(in, kAEGPEffectSuite, 2);
    Release(in, kAEGPStreamSuite, 9);
    Release(in, kAEGPPFInterfaceSuite, 1);
    return PF_Err_NONE;
  });
  EXPECT_EQ(popup.u.pd.value, 3);
  EXPECT_EQ(check.u.bd.value, 1);
  const PF_Pixel8 c = colour.u.cd.value;
  EXPECT_EQ((std::vector<int>{c.alpha, c.red, c.green, c.blue}),
            (std::vector<int>{255, 128, 255, 0}));
  // The checked-out layer still names the plate, although the stream write has since set the
  // parameter to no layer: the checkout came first.
  EXPECT_EQ(layer.u.ld.data, plate->pf.data);
  EXPECT_EQ(bad_err, PF_Err_INVALID_INDEX);
  EXPECT_EQ(layer_id, 9);
  EXPECT_EQ(host.params().clean_plate_layer, 0);
  ASSERT_EQ(host.stream_writes().size(), 1u);
  EXPECT_EQ(host.stream_writes()[0].index, sim::kParamCleanPlate);
  // The logged arguments are the parameter index 2, the time mode, the time as value over scale,
  // and the final flag, in the order of the call.
  EXPECT_EQ(FindCall(host, "AEGP_GetNewStreamValue").args, "2,1,0/100,0");
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// The source is 3 by 4 and the output 5 by 2, so neither contains the other and the copied area is
// 3 by 2.
TEST_F(SimHost, CopyTakesTheCommonAreaRowByRowWithEachStride) {
  World *src = host.NewWorld(Depth::k16, 3, 4, 40, "source");
  World *dst = host.NewWorld(Depth::k16, 5, 2, 0, "output");
  // An 8-bit world beside the 16-bit ones: copying between depths must be refused with an error,
  // without counting as a protocol problem.
  World *other = host.NewWorld(Depth::k8, 3, 4, 0, "other");
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 3; ++x)
      src->At<PF_Pixel16>(x, y).green = static_cast<A_u_short>(10 * y + x);
  }
  std::vector<PF_Err> results;
  Run([&](PF_InData *in, PF_OutData *, void *) {
    results.push_back(PF_COPY(in, &src->pf, &dst->pf, nullptr, nullptr));
    results.push_back(PF_COPY(in, &src->pf, &other->pf, nullptr, nullptr));
    return PF_Err_NONE;
  });
  EXPECT_EQ(results, (std::vector<PF_Err>{PF_Err_NONE, PF_Err_BAD_CALLBACK_PARAM}));
  // The pixel in column 2 of row 1 was set to 10 × 1 + 2 = 12. Column 3 lies beyond the source's
  // width and has to keep its zero.
  EXPECT_EQ(dst->At<PF_Pixel16>(2, 1).green, 12);
  EXPECT_EQ(dst->At<PF_Pixel16>(3, 1).green, 0);
  EXPECT_EQ(host.log()[0].args, "source,output");
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

TEST_F(SimHost, PreRenderRecordsRequestsAndAnswersWithLayerAreas) {
  World *src = host.NewWorld(Depth::k32, 6, 4, 0, "source");
  World *plate = host.NewWorld(Depth::k32, 8, 8, 0, "plate");
  host.SetSource(src);
  host.AddLayer(3, plate);
  // Scripts the answer for checkout id 5, which must win over the area that the host would work
  // out from the layer.
  host.checkout_results[5].result_rect = PF_LRect{1, 2, 3, 4};
  std::vector<PF_CheckoutResult> results(4);
  A_short bitdepth = 0;
  PF_RenderRequest asked = {};
  g_script = [&](PF_Cmd, PF_InData *in, PF_OutData *, void *extra) {
    auto *pre = static_cast<PF_PreRenderExtra *>(extra);
    bitdepth = pre->input->bitdepth;
    asked = pre->input->output_request;
    const PF_RenderRequest req = asked;
    // The clean plate parameter names no layer during the first pre-render, so the answer is an
    // empty rectangle and not an error. The second pre-render runs the same line with the plate
    // attached.
    pre->cb->checkout_layer(in->effect_ref, sim::kParamCleanPlate, 2, &req, 0, 1, 24,
                            &results[0]);  // no layer yet
    pre->cb->checkout_layer(in->effect_ref, sim::kParamInput, 0, &req, 0, 1, 24, &results[1]);
    pre->cb->checkout_layer(in->effect_ref, sim::kParamCleanPlate, 5, &req, 0, 1, 24, &results[2]);
    pre->output->result_rect = PF_LRect{0, 0, 6, 4};
    return PF_Err_NONE;
  };
  EXPECT_EQ(host.PreRender(), PF_Err_NONE);
  // The depth and the requested area come from the 32-bit, 6 by 4 source, as no output world has
  // been set.
  EXPECT_EQ(bitdepth, 32);
  EXPECT_EQ(asked.rect.right, 6);
  EXPECT_EQ(asked.rect.bottom, 4);
  EXPECT_EQ(asked.channel_mask, PF_ChannelMask_ARGB);
  EXPECT_EQ(results[0].result_rect.right, 0);
  EXPECT_EQ(results[1].max_result_rect.right, 6);
  EXPECT_EQ(results[2].result_rect.left, 1);
  // Requests are recorded even when no layer answers them, so the first checkout counts too.
  ASSERT_EQ(host.layer_requests().size(), 3u);
  EXPECT_EQ(host.layer_requests()[2].checkout_id, 5);
  EXPECT_EQ(host.last_pre_render_output.result_rect.bottom, 4);

  host.params().clean_plate_layer = 3;
  EXPECT_EQ(host.PreRender(), PF_Err_NONE);
  // The plate is 8 wide while the request ends at 6: the host answers with the layer's whole area
  // and does not cut it to the request.
  EXPECT_EQ(results[0].result_rect.right, 8);
  EXPECT_EQ(host.layer_requests().size(), 3u);  // one pre-render's requests
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// A test may prepare in_data and out_data before a command. Send must neither reset those settings
// nor leave behind its temporary change to the suite pointer.
TEST_F(SimHost, SendKeepsWhatTheTestSetAndOwnsOnlyTheHostFields) {
  host.in_data().appl_id = PF_APPL_ID_PREMIERE;
  host.in_data().current_time = 48;
  // Fills the record with a pattern so that the comparison below notices any byte that Send clears
  // or sets.
  std::memset(&host.out_data(), 0x5C, sizeof(PF_OutData));
  const PF_OutData before = host.out_data();
  host.null_basic_suite = true;
  const SPBasicSuite *basic = host.in_data().pica_basicP;
  A_long appl = 0, time = 0;
  Run([&](PF_InData *in, PF_OutData *, void *) {
    appl = in->appl_id;
    time = in->current_time;
    return in->pica_basicP == nullptr ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE;
  });
  EXPECT_EQ(appl, PF_APPL_ID_PREMIERE);
  EXPECT_EQ(time, 48);
  EXPECT_EQ(std::memcmp(&before, &host.out_data(), sizeof before), 0);
  // The null pointer existed just during the command; the caller's record has its earlier pointer
  // again.
  EXPECT_EQ(host.in_data().pica_basicP, basic);
  host.null_basic_suite = false;
  EXPECT_EQ(Run([](PF_InData *in, PF_OutData *, void *) {
              return in->pica_basicP == sim::Host::basic_suite() ? PF_Err_NONE : PF_Err(1);
            }),
            PF_Err_NONE);
}

// ---- the host's tables and records, as the host lays them out ----

// The 8-byte words of a table that hold a pointer, all of them but the
// listed non-pointer fields.
std::vector<std::size_t> NullSlots(const void *table, std::size_t bytes,
                                   const std::set<std::size_t> &not_pointers = {}) {
  // Collects byte offsets, so a failure names the empty slot. A tail shorter than one pointer is
  // not looked at, and the copy through memcpy reads a slot without assuming its type.
  std::vector<std::size_t> nulls;
  for (std::size_t at = 0; at + sizeof(void *) <= bytes; at += sizeof(void *)) {
    if (not_pointers.count(at) > 0) continue;
    void *slot = nullptr;
    std::memcpy(&slot, static_cast<const uint8_t *>(table) + at, sizeof slot);
    if (slot == nullptr) nulls.push_back(at);
  }
  return nulls;
}

// An empty slot would crash a plug-in that called it, whereas a filled one lets the host log and
// report the call. The two commands are both needed because each gets a callback table of its own.
TEST_F(SimHost, EveryTableIsFilledInEverySlot) {
  struct Suite {
    const char *name;
    int32_t version;
    std::size_t bytes;
  };
  const Suite suites[] = {
      {kPFWorldSuite, 2, sizeof(PF_WorldSuite2)},
      {kPFANSISuite, 1, sizeof(PF_ANSICallbacksSuite1)},
      {kPFHandleSuite, 2, sizeof(PF_HandleSuite1)},
      {kAEGPPFInterfaceSuite, 1, sizeof(AEGP_PFInterfaceSuite1)},
      {kAEGPStreamSuite, 9, sizeof(AEGP_StreamSuite4)},
      {kAEGPEffectSuite, 2, sizeof(AEGP_EffectSuite2)},
      {kAEGPWorldSuite, 2, sizeof(AEGP_WorldSuite2)},
      {kAEGPWorldSuite, 3, sizeof(AEGP_WorldSuite3)},
  };
  using Nulls = std::vector<std::size_t>;
  std::map<std::string, Nulls> found;
  g_script = [&](PF_Cmd cmd, PF_InData *in, PF_OutData *, void *extra) {
    if (cmd == PF_Cmd_SMART_PRE_RENDER) {
      const PF_PreRenderCallbacks *cb = static_cast<PF_PreRenderExtra *>(extra)->cb;
      found["pre-render callbacks"] = NullSlots(cb, sizeof *cb);
      return PF_Err_NONE;
    }
    const PF_SmartRenderCallbacks *cb = static_cast<PF_SmartRenderExtra *>(extra)->cb;
    found["smart-render callbacks"] = NullSlots(cb, sizeof *cb);
    found["inter"] = NullSlots(&in->inter, sizeof in->inter);
    found["utils"] = NullSlots(
        in->utils, sizeof *in->utils,
        {offsetof(PF_UtilCallbacks, ansi.unused_longA), offsetof(PF_UtilCallbacks, reserved)});
    found["SP Basic Suite"] = NullSlots(in->pica_basicP, sizeof *in->pica_basicP);
    for (const Suite &suite : suites) {
      const void *table = nullptr;
      in->pica_basicP->AcquireSuite(suite.name, suite.version, &table);
      // A refused suite is entered as if its first slot were empty. That fails the check below by
      // name and avoids scanning a null table.
      found[std::string(suite.name) + "," + std::to_string(suite.version)] =
          table == nullptr ? Nulls{0} : NullSlots(table, suite.bytes);
      in->pica_basicP->ReleaseSuite(suite.name, suite.version);
    }
    return PF_Err_NONE;
  };
  EXPECT_EQ(host.PreRender(), PF_Err_NONE);
  EXPECT_EQ(host.SmartRender(), PF_Err_NONE);
  // One pre-render table, four seen during the smart render and eight suites make 13. Without this
  // count, a script that never ran would leave the loop below with nothing to check.
  EXPECT_EQ(found.size(), 13u);
  for (const auto &entry : found) EXPECT_EQ(entry.second, Nulls{}) << entry.first;
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

// Functions that the host does not simulate still have an entry. It has to log the call, report it
// as a problem and hand back a harmless result such as null or 0.
TEST_F(SimHost, CallsThroughSlotsTheModuleHasNoBusinessCallingAreCaught) {
  struct Case {
    const char *name;
    const char *where;
    std::function<void(PF_InData *, void *extra)> call;
  };
  // Releases before returning, so the accounting is balanced and the stray call is the one problem
  // left. The caller goes on to use the table, which relies on it staying in place after the
  // release.
  const auto suite = [](PF_InData *in, const char *name, int32_t version) {
    const void *table = nullptr;
    in->pica_basicP->AcquireSuite(name, version, &table);
    in->pica_basicP->ReleaseSuite(name, version);
    return table;
  };
  const std::vector<Case> cases = {
      {"PF_NewWorld", "PF World Suite,2",
       [&](PF_InData *in, void *) {
         PF_EffectWorld world = {};
         auto *s = static_cast<const PF_WorldSuite2 *>(suite(in, kPFWorldSuite, 2));
         EXPECT_EQ(s->PF_NewWorld(in->effect_ref, 2, 2, 1, PF_PixelFormat_ARGB32, &world),
                   PF_Err_INVALID_CALLBACK);
       }},
      // Where version 3 has AEGP_GetBaseAddr32, version 2 has the next function.
      {"AEGP_FillOutPFEffectWorld", "AEGP World Suite,2",
       [&](PF_InData *in, void *) {
         auto *s = static_cast<const AEGP_WorldSuite2 *>(suite(in, kAEGPWorldSuite, 2));
         s->AEGP_FillOutPFEffectWorld(nullptr, nullptr);
       }},
      {"strcpy", "PF ANSI Suite,1",
       [&](PF_InData *in, void *) {
         auto *s = static_cast<const PF_ANSICallbacksSuite1 *>(suite(in, kPFANSISuite, 1));
         char text[4] = "abc";
         // The suite's strcpy is refused and leaves the text alone, unlike the one in utils, which
         // the host does simulate.
         EXPECT_EQ(s->strcpy(text, "x"), nullptr);
         EXPECT_STREQ(text, "abc");
       }},
      {"AllocateBlock", "SP Basic Suite,4",
       [](PF_InData *in, void *) {
         void *block = nullptr;
         in->pica_basicP->AllocateBlock(16, &block);
         EXPECT_EQ(block, nullptr);
       }},
      {"app", "utils", [](PF_InData *in, void *) { in->utils->app(in->effect_ref, 1, 2.5, "x"); }},
      {"ansi.sin", "utils",
       [](PF_InData *in, void *) { EXPECT_EQ(in->utils->ansi.sin(1.0), 0.0); }},
      {"host_new_handle", "utils",
       [](PF_InData *in, void *) { EXPECT_EQ(in->utils->host_new_handle(8), nullptr); }},
      {"colorCB.Hue", "utils",
       [](PF_InData *in, void *) { in->utils->colorCB.Hue(in->effect_ref, nullptr, nullptr); }},
      {"register_ui", "inter",
       [](PF_InData *in, void *) { in->inter.register_ui(in->effect_ref, nullptr); }},
      {"reserved", "inter",
       [](PF_InData *in, void *) { reinterpret_cast<void (*)()>(in->inter.reserved[9])(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Host h(&FakeEntry);
    Run(h, [&](PF_InData *in, PF_OutData *, void *extra) {
      c.call(in, extra);
      return PF_Err_NONE;
    });
    // For these calls the log's argument text holds the table's name, which tells apart functions
    // of the same name, such as the host_new_handle in utils and the one in the handle suite.
    const sim::Call call = FindCall(h, c.name);
    EXPECT_EQ(call.args, c.where);
    EXPECT_EQ(call.result, PF_Err_INVALID_CALLBACK);
    ExpectProblems(h, {std::string(c.name) + " of " + c.where + " called"});
  }
}

// A parameter as the module adds one: id, type, name, flags and the type's own fields.
PF_ParamDef Popup() {
  // Zeroed first, because the test below treats any stray non-zero byte as a problem, including
  // those after the end of the short name.
  PF_ParamDef def = {};
  def.uu.id = sim::kParamScreenColor;
  def.param_type = PF_Param_POPUP;
  std::strcpy(def.name, "Screen");
  def.flags = PF_ParamFlag_SUPERVISE;
  def.u.pd.value = 2;
  def.u.pd.num_choices = 3;
  def.u.pd.dephault = 2;
  def.u.pd.u.namesptr = "Red|Green|Blue|";
  return def;
}

TEST_F(SimHost, AddParamFindsEveryByteThatMustStayZero) {
  struct Case {
    const char *name;
    std::function<void(PF_ParamDef &)> change;
    const char *problem;  // null: none
  };
  // Offsets count from the start of the record, with the union u at byte 56: 175 is u+119, 61 is
  // u+5 and 92 is u+36. Setting ui_height to 0x100 on a little-endian processor changes its second
  // byte alone, so byte 11 is named and not byte 10.
  const std::vector<Case> cases = {
      {"as the module adds it", [](PF_ParamDef &) {}, nullptr},
      {"ui_flags", [](PF_ParamDef &d) { d.ui_flags = 1; }, "byte 4 (ui_flags)"},
      {"ui_height", [](PF_ParamDef &d) { d.ui_height = 0x100; }, "byte 11 (ui_height)"},
      {"unused", [](PF_ParamDef &d) { d.unused = 7; }, "byte 52 (unused)"},
      {"past the popup's fields", [](PF_ParamDef &d) { reinterpret_cast<uint8_t *>(&d)[175] = 1; },
       "byte 175 (u+119)"},
      {"a checkbox's reserved byte",
       [](PF_ParamDef &d) {
         // Starts over from zeros, as the popup's own fields would otherwise count as stray bytes
         // in a checkbox.
         d = PF_ParamDef{};
         d.uu.id = sim::kParamLockSample;
         d.param_type = PF_Param_CHECKBOX;
         d.u.bd.dephault = 1;
         // The default set just above is a field that a checkbox may fill; this one has to stay
         // zero, so it is the only byte reported.
         d.u.bd.reserved = 1;
       },
       "byte 61 (u+5)"},
      {"a layer's world",
       [](PF_ParamDef &d) {
         d = PF_ParamDef{};
         d.uu.id = sim::kParamCleanPlate;
         d.param_type = PF_Param_LAYER;
         d.u.ld.dephault = PF_LayerDefault_NONE;
         d.u.ld.width = 1;
       },
       "byte 92 (u+36)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Host h(&FakeEntry);
    PF_ParamDef def = Popup();
    c.change(def);
    Run(
        h, [&](PF_InData *in, PF_OutData *, void *) { return PF_ADD_PARAM(in, -1, &def); },
        PF_Cmd_PARAMS_SETUP);
    if (c.problem == nullptr) {
      ExpectProblems(h, {});
    } else {
      ExpectProblems(h, {c.problem});
    }
    // The parameter is recorded even when a stray byte was found, so the check reports without
    // refusing the call.
    EXPECT_EQ(h.added_params().size(), 1u);
  }
}

// The host writes every byte of its record: the same call into two records
// of different contents leaves them equal.
TEST_F(SimHost, RecordsTheHostFillsAreWrittenWhole) {
  World *src = host.NewWorld(Depth::k16, 4, 2, 0, "source");
  host.SetSource(src);
  struct Case {
    const char *name;
    std::size_t bytes;
    std::function<PF_Err(PF_InData *, void *extra, void *record)> fill;
  };
  const std::vector<Case> cases = {
      {"checkout_param", sizeof(PF_ParamDef),
       [](PF_InData *in, void *, void *record) {
         auto *def = static_cast<PF_ParamDef *>(record);
         const PF_Err err = PF_CHECKOUT_PARAM(in, sim::kParamLockSample, 0, 1, 24, def);
         // Checked in at once, so the second fill starts from the same state as the first.
         PF_CHECKIN_PARAM(in, def);
         return err;
       }},
      {"checkout_layer", sizeof(PF_CheckoutResult),
       [](PF_InData *in, void *extra, void *record) {
         const PF_RenderRequest req = {};
         return static_cast<PF_PreRenderExtra *>(extra)->cb->checkout_layer(
             in->effect_ref, sim::kParamInput, 0, &req, 0, 1, 24,
             static_cast<PF_CheckoutResult *>(record));
       }},
      {"AEGP_GetNewStreamValue", sizeof(AEGP_StreamValue2),
       [](PF_InData *in, void *, void *record) {
         auto *pfi = Acquire<AEGP_PFInterfaceSuite1>(in, kAEGPPFInterfaceSuite, 1);
         auto *streams = Acquire<AEGP_StreamSuite4>(in, kAEGPStreamSuite, 9);
         auto *effects = Acquire<AEGP_EffectSuite2>(in, kAEGPEffectSuite, 2);
         AEGP_EffectRefH effect = nullptr;
         AEGP_StreamRefH stream = nullptr;
         auto *value = static_cast<AEGP_StreamValue2 *>(record);
         const A_Time zero = {0, 100};
         pfi->AEGP_GetNewEffectForEffect(0, in->effect_ref, &effect);
         streams->AEGP_GetNewEffectStreamByIndex(0, effect, sim::kParamLockSample, &stream);
         const A_Err err =
             streams->AEGP_GetNewStreamValue(0, stream, AEGP_LTimeMode_LayerTime, &zero, 1, value);
         // Disposing the value comes before the handle comparison, so the record must still name
         // its stream after the disposal.
         streams->AEGP_DisposeStreamValue(value);
         // Each call has its own stream: the handle is compared here, the rest below.
         EXPECT_EQ(value->streamH, stream);
         // Cleared in both records, since two different stream handles would make them unequal
         // even when the host wrote each byte.
         value->streamH = nullptr;
         streams->AEGP_DisposeStream(stream);
         effects->AEGP_DisposeEffect(effect);
         Release(in, kAEGPEffectSuite, 2);
         Release(in, kAEGPStreamSuite, 9);
         Release(in, kAEGPPFInterfaceSuite, 1);
         return err;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A byte that the host skips keeps 0x00 in one record and 0xEE in the other, so the comparison
    // finds it, padding included.
    std::vector<uint8_t> a(c.bytes, 0x00), b(c.bytes, 0xEE);
    std::vector<PF_Err> results;
    g_script = [&](PF_Cmd, PF_InData *in, PF_OutData *, void *extra) {
      results.push_back(c.fill(in, extra, a.data()));
      results.push_back(c.fill(in, extra, b.data()));
      return PF_Err_NONE;
    };
    // Every case runs in a pre-render because checkout_layer exists only in that command's
    // callbacks, and the other two calls work there as well.
    EXPECT_EQ(host.PreRender(), PF_Err_NONE);
    EXPECT_EQ(results, (std::vector<PF_Err>{PF_Err_NONE, PF_Err_NONE}));
    EXPECT_EQ(a, b);
  }
  EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
}

TEST_F(SimHost, RecordsCarryPlausibleHostValues) {
  World *src = host.NewWorld(Depth::k16, 6, 4, 0, "source");
  World *out = host.NewWorld(Depth::k16, 6, 4, 0, "output");
  World *plate = host.NewWorld(Depth::k8, 6, 4, 0, "plate");
  host.SetSource(src);
  host.SetOutput(out);
  // No command is sent in this test: the record has to be filled in as soon as the worlds are set.
  const PF_InData &in = host.in_data();
  EXPECT_EQ(in.appl_id, PF_APPL_ID_AFTER_EFFECTS);
  EXPECT_EQ(in.version.major, 13);
  EXPECT_EQ(in.num_params, sim::kParamCount);
  EXPECT_EQ((std::vector<A_long>{in.current_time, in.time_step, A_long(in.time_scale)}),
            (std::vector<A_long>{0, 1, 24}));
  EXPECT_GT(in.total_time, 0);
  EXPECT_EQ(in.local_time_step, 1);
  for (const PF_RationalScale &r : {in.downsample_x, in.downsample_y, in.pixel_aspect_ratio}) {
    EXPECT_EQ(r.num, 1);
    EXPECT_EQ(r.den, 1u);
  }
  // The extent and the width follow the 6 by 4 source world, not a fixed default.
  EXPECT_EQ(in.extent_hint.right, 6);
  EXPECT_EQ(in.extent_hint.bottom, 4);
  EXPECT_EQ(in.width, 6);
  EXPECT_EQ(in.pica_basicP, Host::basic_suite());
  // Worlds: 16-bit ones are deep, the output writeable.
  EXPECT_EQ(src->pf.world_flags, PF_WorldFlag_DEEP);
  // Both flags are expected together: deep comes from the 16-bit depth, writeable from being set
  // as the output. The source has the same depth but lacks the second flag.
  EXPECT_EQ(out->pf.world_flags, PF_WorldFlag_DEEP | PF_WorldFlag_WRITEABLE);
  EXPECT_EQ(plate->pf.world_flags, 0);
  EXPECT_EQ(plate->pf.pix_aspect_ratio.num, 1);
  EXPECT_EQ(plate->pf.pix_aspect_ratio.den, 1u);
}

// An error code does not prove that nothing was handed out. With this fault setting a failing call
// also writes a handle, and the handler must dispose it as if the call had succeeded.
TEST_F(SimHost, FailedCallsMayStillHandOutHandlesThatMustBeDisposed) {
  struct Case {
    const char *fail;
    const char *leak;  // what is reported when the handler keeps it
  };
  const Case cases[] = {
      {"AEGP_GetNewEffectForEffect", "effect handle not disposed"},
      {"AEGP_GetNewEffectStreamByIndex", "stream of parameter 2 not disposed"},
      {"AEGP_New", "scratch world scratch1 not disposed"},
  };
  for (const Case &c : cases) {
    // Each failing call is tried both ways: disposing the handle must leave no problem, and
    // keeping it must leave exactly the one listed.
    for (const bool dispose : {false, true}) {
      SCOPED_TRACE(std::string(c.fail) + (dispose ? ", disposed" : ", kept"));
      Host h(&FakeEntry);
      h.faults.fail_name = c.fail;
      h.faults.error = 66;
      h.faults.failed_calls_write_handles = true;
      std::vector<A_Err> results;
      Run(h, [&](PF_InData *in, PF_OutData *, void *) {
        auto *pfi = Acquire<AEGP_PFInterfaceSuite1>(in, kAEGPPFInterfaceSuite, 1);
        auto *streams = Acquire<AEGP_StreamSuite4>(in, kAEGPStreamSuite, 9);
        auto *effects = Acquire<AEGP_EffectSuite2>(in, kAEGPEffectSuite, 2);
        auto *worlds = Acquire<AEGP_WorldSuite3>(in, kAEGPWorldSuite, 3);
        AEGP_EffectRefH effect = nullptr;
        AEGP_StreamRefH stream = nullptr;
        AEGP_WorldH world = nullptr;
        results.push_back(pfi->AEGP_GetNewEffectForEffect(0, in->effect_ref, &effect));
        // Works even when the call above has failed, because that failure still supplied an effect
        // handle.
        results.push_back(
            streams->AEGP_GetNewEffectStreamByIndex(0, effect, sim::kParamCleanPlate, &stream));
        results.push_back(worlds->AEGP_New(0, AEGP_WorldType_8, 2, 2, &world));
        // Those that succeeded are always disposed; the failed one only when asked.
        const auto give_back = [&](int i) { return results[i] == 0 || dispose; };
        if (give_back(2)) worlds->AEGP_Dispose(world);
        if (give_back(1)) streams->AEGP_DisposeStream(stream);
        if (give_back(0)) effects->AEGP_DisposeEffect(effect);
        Release(in, kAEGPWorldSuite, 3);
        Release(in, kAEGPEffectSuite, 2);
        Release(in, kAEGPStreamSuite, 9);
        Release(in, kAEGPPFInterfaceSuite, 1);
        return PF_Err_NONE;
      });
      // Confirms that the fault really struck. Otherwise the disposed variant would pass just as
      // well with three successful calls.
      EXPECT_EQ(FindCall(h, c.fail).result, 66);
      if (dispose) {
        ExpectProblems(h, {});
      } else {
        ExpectProblems(h, {c.leak});
      }
    }
  }
}

}  // namespace
