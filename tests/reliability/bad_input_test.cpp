// Bad host input: records and callbacks left null, worlds that cannot hold
// the frame, pixel formats the effect does not know, 16-bit pixels above the
// full scale. Each gets a clear result, never a crash, a leak or a write
// outside the buffers the host handed over.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "roads.h"

namespace reliability {
namespace {

// ---- records changed between host and module ------------------------------------

// What the module receives for one command. The sub-records a test may
// change are copies, so the host's own stay whole.
struct Records {
  PF_Cmd cmd;
  PF_InData *in_data;
  PF_OutData *out_data;
  PF_ParamDef **params;
  PF_LayerDef *output;
  // Once filled for a smart command, this is the same address as pre_render or smart_render. The
  // module is handed this pointer only, so nulling it hides the record even though the typed
  // pointer still stands.
  void *extra;
  // Non-null only for a smart pre-render that arrived with an extra record. It points at a local
  // of TamperedEntry, so it is valid only while that call runs. smart_render follows the same rule
  // for a smart render.
  PF_PreRenderExtra *pre_render = nullptr;
  PF_SmartRenderExtra *smart_render = nullptr;
};

// The change to make to the next command, or empty for none. It is a global because TamperedEntry
// is a plain function and cannot carry a captured change. A test sets it just before the command
// under test and clears it straight after.
std::function<void(Records &)> g_tamper;

// Stands between host and module: it copies the records a test may change, lets g_tamper edit the
// copies or drop pointers, then calls the module with whatever is left. With g_tamper empty the
// command passes through with its contents unchanged.
PF_Err TamperedEntry(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[],
                     PF_LayerDef *output, void *extra) {
  // The two typed pointers are not listed here and keep their null defaults until the command
  // shows which one applies.
  Records r = {cmd, in_data, out_data, params, output, extra};
  PF_InData in = in_data != nullptr ? *in_data : PF_InData{};
  PF_UtilCallbacks utils = {};
  // A null in_data from the host stays null. The utils table is copied as well because in_data
  // holds only a pointer to it: without the second copy, nulling utils->copy would change the
  // host's own table and spoil later commands.
  if (in_data != nullptr) {
    r.in_data = &in;
    if (in.utils != nullptr) {
      utils = *in.utils;
      in.utils = &utils;
    }
  }
  PF_PreRenderExtra pre = {};
  PF_PreRenderCallbacks pre_cb = {};
  PF_SmartRenderExtra smart = {};
  PF_SmartRenderCallbacks smart_cb = {};
  // extra is untyped, so the command alone decides which record it is cast to. The copy is
  // shallow: input and output still point at the host's records, and only the callback table gets
  // a copy of its own.
  if (extra != nullptr && cmd == PF_Cmd_SMART_PRE_RENDER) {
    pre = *static_cast<PF_PreRenderExtra *>(extra);
    pre_cb = *pre.cb;
    pre.cb = &pre_cb;
    r.extra = r.pre_render = &pre;
  } else if (extra != nullptr && cmd == PF_Cmd_SMART_RENDER) {
    smart = *static_cast<PF_SmartRenderExtra *>(extra);
    smart_cb = *smart.cb;
    smart.cb = &smart_cb;
    r.extra = r.smart_render = &smart;
  }
  // Runs after all the copies are linked up, so a change made through r.in_data or
  // r.pre_render->cb lands in the locals. out_data is still the host's own record, which is why
  // the tests can compare its bytes afterwards.
  if (g_tamper) g_tamper(r);
  return Entry()(r.cmd, r.in_data, r.out_data, r.params, r.output, r.extra);
}

// One row of the refusal table: a label for failure messages, the command to send, and the edit
// TamperedEntry applies to that command's records.
struct NullCase {
  std::string what;
  PF_Cmd cmd;
  std::function<void(Records &)> tamper;
};

// The smart commands go through the host's own methods for them, since the edits for those
// commands dereference pre_render or smart_render, which are set only when an extra record
// arrives.
PF_Err Send(sim::Host &h, PF_Cmd cmd) {
  switch (cmd) {
    case PF_Cmd_SMART_PRE_RENDER:
      return h.PreRender();
    case PF_Cmd_SMART_RENDER:
      return h.SmartRender();
    default:
      return h.Send(cmd);
  }
}

std::vector<NullCase> NullCases() {
  std::vector<NullCase> cases;
  const auto no_in_data = [](Records &r) { r.in_data = nullptr; };
  // Global set-up and the changed-parameter command are left out:
  // RecordsACommandDoesNotReadMayBeMissing expects both to succeed without in_data.
  for (PF_Cmd cmd : {PF_Cmd_ABOUT, PF_Cmd_GLOBAL_SETDOWN, PF_Cmd_PARAMS_SETUP,
                     PF_Cmd_SEQUENCE_SETUP, PF_Cmd_SEQUENCE_RESETUP, PF_Cmd_SEQUENCE_SETDOWN,
                     PF_Cmd_SMART_PRE_RENDER, PF_Cmd_SMART_RENDER}) {
    cases.push_back({"no in_data", cmd, no_in_data});
  }
  const auto no_out_data = [](Records &r) { r.out_data = nullptr; };
  // Both tear-downs and the pre-render are absent because they are expected to succeed without
  // out_data.
  for (PF_Cmd cmd : {PF_Cmd_ABOUT, PF_Cmd_GLOBAL_SETUP, PF_Cmd_PARAMS_SETUP, PF_Cmd_SEQUENCE_SETUP,
                     PF_Cmd_SEQUENCE_RESETUP, PF_Cmd_USER_CHANGED_PARAM, PF_Cmd_UPDATE_PARAMS_UI,
                     PF_Cmd_SMART_RENDER}) {
    cases.push_back({"no out_data", cmd, no_out_data});
  }
  const auto no_extra = [](Records &r) { r.extra = nullptr; };
  cases.push_back({"no extra", PF_Cmd_SMART_PRE_RENDER, no_extra});
  cases.push_back({"no extra", PF_Cmd_SMART_RENDER, no_extra});

  const PF_Cmd pre = PF_Cmd_SMART_PRE_RENDER;
  cases.push_back({"no input", pre, [](Records &r) { r.pre_render->input = nullptr; }});
  cases.push_back({"no output", pre, [](Records &r) { r.pre_render->output = nullptr; }});
  // A missing table and a missing entry in a present table are separate cases. Here the module
  // must not follow cb at all; in the next case cb is good but one function in it is null.
  cases.push_back({"no cb", pre, [](Records &r) { r.pre_render->cb = nullptr; }});
  cases.push_back(
      {"no checkout_layer", pre, [](Records &r) { r.pre_render->cb->checkout_layer = nullptr; }});

  const PF_Cmd render = PF_Cmd_SMART_RENDER;
  cases.push_back({"no cb", render, [](Records &r) { r.smart_render->cb = nullptr; }});
  cases.push_back({"no checkout_layer_pixels", render,
                   [](Records &r) { r.smart_render->cb->checkout_layer_pixels = nullptr; }});
  cases.push_back({"no checkin_layer_pixels", render,
                   [](Records &r) { r.smart_render->cb->checkin_layer_pixels = nullptr; }});
  cases.push_back({"no checkout_output", render,
                   [](Records &r) { r.smart_render->cb->checkout_output = nullptr; }});
  // The inter callbacks are stored inside in_data itself, not behind a pointer, so the copy of
  // in_data already protects the host's set.
  cases.push_back(
      {"no checkout_param", render, [](Records &r) { r.in_data->inter.checkout_param = nullptr; }});
  cases.push_back(
      {"no checkin_param", render, [](Records &r) { r.in_data->inter.checkin_param = nullptr; }});
  cases.push_back({"no abort", render, [](Records &r) { r.in_data->inter.abort = nullptr; }});
  cases.push_back({"no progress", render, [](Records &r) { r.in_data->inter.progress = nullptr; }});
  // Drops the whole table, while the two cases after it drop one function each from the local copy
  // that in_data->utils points to.
  cases.push_back({"no utils", render, [](Records &r) { r.in_data->utils = nullptr; }});
  cases.push_back({"no copy", render, [](Records &r) { r.in_data->utils->copy = nullptr; }});
  cases.push_back(
      {"no ansi.sprintf", render, [](Records &r) { r.in_data->utils->ansi.sprintf = nullptr; }});

  const PF_Cmd params = PF_Cmd_PARAMS_SETUP;
  cases.push_back({"no utils", params, [](Records &r) { r.in_data->utils = nullptr; }});
  cases.push_back(
      {"no ansi.strcpy", params, [](Records &r) { r.in_data->utils->ansi.strcpy = nullptr; }});
  cases.push_back(
      {"no add_param", params, [](Records &r) { r.in_data->inter.add_param = nullptr; }});
  return cases;
}

// A record or callback the command needs and does not get: 516 before any
// host call, nothing written, nothing obtained.
TEST(BadHostInput, MissingRecordOrCallbackIsRefusedBeforeAnyHostCall) {
  for (const NullCase &c : NullCases()) {
    SCOPED_TRACE(c.what + ", command " + std::to_string(c.cmd));
    Bench b(&TamperedEntry);
    // Preparation also goes through TamperedEntry, so it has to run while g_tamper is empty.
    PrepareFrame(b, RenderSetup{});
    b.host.SetSequenceData(nullptr);  // set-up and re-set-up both create data
    // Stops here if preparation already caused a problem, so that any problem found later belongs
    // to the tampered command.
    ASSERT_TRUE(b.host.problems().empty()) << b.host.ProblemsText();
    b.host.ClearLog();
    // Known values go in first, then the snapshot is taken: a write by the module then shows up as
    // a difference from the marks.
    MarkOutData(&b.host.out_data());
    const OutBytes out_before = BytesOf(b.host.out_data());
    const sim::World output_before = *b.output;

    g_tamper = c.tamper;
    const PF_Err result = Send(b.host, c.cmd);
    // The global outlives this pass of the loop. Left set, it would also tamper with the next
    // case's preparation.
    g_tamper = nullptr;

    EXPECT_EQ(result, PF_Err_BAD_CALLBACK_PARAM);
    // The streamed text is evaluated only when the check fails, so front() is not reached on an
    // empty log.
    EXPECT_TRUE(b.host.log().empty()) << b.host.log().front().name;
    EXPECT_EQ(StrayWrites(out_before, BytesOf(b.host.out_data()), 0), "");
    EXPECT_TRUE(b.output->SamePixels(output_before));
    EXPECT_TRUE(b.host.problems().empty()) << b.host.ProblemsText();
  }
}

// A basic suite that can acquire but not release: nothing is acquired that
// could not be given back.
TEST(BadHostInput, BasicSuiteWithoutReleaseIsRefused) {
  // Static storage lets the capture-free lambda below name it, and keeps its address good for each
  // case. Everything but AcquireSuite stays null from the zero initialisation.
  static SPBasicSuite acquire_only = [] {
    SPBasicSuite s = {};
    s.AcquireSuite = sim::Host::basic_suite()->AcquireSuite;
    return s;
  }();
  struct Case {
    std::string what;
    PF_Cmd cmd;
    unsigned writes;  // the pixel-format suite reports its failure to the user
  };
  const Case cases[] = {{"About", PF_Cmd_ABOUT, 0},
                        {"sequence set-up", PF_Cmd_SEQUENCE_SETUP, 0},
                        {"render", PF_Cmd_SMART_RENDER, kOutFlags | kReturnMsg}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bench b(&TamperedEntry);
    PrepareFrame(b, RenderSetup{});
    b.host.SetSequenceData(nullptr);
    b.host.ClearLog();
    MarkOutData(&b.host.out_data());
    const OutBytes out_before = BytesOf(b.host.out_data());
    g_tamper = [](Records &r) { r.in_data->pica_basicP = &acquire_only; };
    EXPECT_EQ(Send(b.host, c.cmd), PF_Err_BAD_CALLBACK_PARAM);
    g_tamper = nullptr;
    // The acquire function is the host's real one, so an acquisition would appear in the log. Zero
    // means the missing release was noticed first.
    EXPECT_EQ(b.host.CountCalls("AcquireSuite"), 0);
    EXPECT_TRUE(b.host.problems().empty()) << b.host.ProblemsText();
    EXPECT_EQ(StrayWrites(out_before, BytesOf(b.host.out_data()), c.writes), "");
  }
}

// Commands that do not read a record run as ever without it.
TEST(BadHostInput, RecordsACommandDoesNotReadMayBeMissing) {
  struct Case {
    std::string what;
    PF_Cmd cmd;
    std::function<void(Records &)> tamper;
  };
  const Case cases[] = {
      {"global set-up without in_data", PF_Cmd_GLOBAL_SETUP,
       [](Records &r) { r.in_data = nullptr; }},
      {"flags without in_data", PF_Cmd_USER_CHANGED_PARAM, [](Records &r) { r.in_data = nullptr; }},
      {"global tear-down without out_data", PF_Cmd_GLOBAL_SETDOWN,
       [](Records &r) { r.out_data = nullptr; }},
      {"sequence tear-down without out_data", PF_Cmd_SEQUENCE_SETDOWN,
       [](Records &r) { r.out_data = nullptr; }},
      {"pre-render without out_data", PF_Cmd_SMART_PRE_RENDER,
       [](Records &r) { r.out_data = nullptr; }},
      {"render without the pre-render's input", PF_Cmd_SMART_RENDER,
       [](Records &r) { r.smart_render->input = nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bench b(&TamperedEntry);
    PrepareFrame(b, RenderSetup{});
    b.host.ClearLog();
    g_tamper = c.tamper;
    // Only success and clean bookkeeping are checked here; what each command produces is not
    // compared.
    EXPECT_EQ(Send(b.host, c.cmd), PF_Err_NONE);
    g_tamper = nullptr;
    EXPECT_TRUE(b.host.problems().empty()) << b.host.ProblemsText();
  }
}

// ---- worlds the kernels cannot walk ---------------------------------------------

struct WorldCase {
  std::string what;
  // Changes the frame of a matching clean plate before the render.
  std::function<void(Bench &, sim::Depth)> arrange;
  PF_Err result;
};

// Replaces one of the frame's buffers.
sim::World *Replace(Bench &b, sim::World *&slot, sim::World *w) {
  slot = w;
  if (&slot == &b.source) b.host.SetSource(w);
  if (&slot == &b.plate) b.host.AddLayer(kPlateLayer, w);
  if (&slot == &b.output) b.host.SetOutput(w);
  return w;
}

// The lambdas capture by value because they are called after this function has returned; a
// reference to bpp or world would dangle by then.
std::vector<WorldCase> WorldCases() {
  constexpr PF_Err kRefused = PF_Err_BAD_CALLBACK_PARAM;
  const auto bpp = [](sim::Depth d) { return sim::BytesPerPixel(d); };
  const auto world = [](Bench &b, sim::World *&slot, sim::Depth d, int width, int height,
                        int rowbytes) {
    // slot->name is read before Replace overwrites the slot, so the new buffer keeps the old one's
    // name. Cases that are not about row length pass 0 for rowbytes.
    return Replace(b, slot, b.host.NewWorld(d, width, height, rowbytes, slot->name));
  };
  return {
      {"output narrower than the source",
       [=](Bench &b, sim::Depth d) { world(b, b.output, d, kWidth - 1, kHeight, 0); }, kRefused},
      {"output shorter than the source",
       [=](Bench &b, sim::Depth d) { world(b, b.output, d, kWidth, kHeight - 1, 0); }, kRefused},
      {"output of negative width",
       [=](Bench &b, sim::Depth d) { world(b, b.output, d, -kWidth, kHeight, 0); }, kRefused},
      {"output rows shorter than its width",
       [=](Bench &b, sim::Depth d) {
         // One pixel short but still a whole number of pixels, so the length is the only thing
         // wrong with the row.
         world(b, b.output, d, kWidth, kHeight, (kWidth - 1) * bpp(d));
       },
       kRefused},
      {"output rows not a whole number of pixels",
       [=](Bench &b, sim::Depth d) { world(b, b.output, d, kWidth, kHeight, kWidth * bpp(d) + 2); },
       kRefused},
      {"output rows upward",
       [=](Bench &b, sim::Depth d) { world(b, b.output, d, kWidth, kHeight, -kWidth * bpp(d)); },
       kRefused},
      {"source rows shorter than its width",
       [=](Bench &b, sim::Depth d) {
         world(b, b.source, d, kWidth, kHeight, (kWidth - 1) * bpp(d));
       },
       kRefused},
      {"plate rows not a whole number of pixels",
       [=](Bench &b, sim::Depth d) { world(b, b.plate, d, kWidth, kHeight, kWidth * bpp(d) + 1); },
       kRefused},
      {"source without pixels", [](Bench &b, sim::Depth) { b.source->pf.data = nullptr; },
       kRefused},
      {"source and plate of negative width",
       [=](Bench &b, sim::Depth d) {
         // Source and plate change together so they still match, and the row length stays positive
         // and valid. The output keeps its full width, which is not less than a negative one, so a
         // plain size comparison would let this through.
         world(b, b.source, d, -kWidth, kHeight, kWidth * bpp(d));
         world(b, b.plate, d, -kWidth, kHeight, kWidth * bpp(d));
       },
       kRefused},
      {"source and plate of negative height",
       [=](Bench &b, sim::Depth d) {
         world(b, b.source, d, kWidth, -kHeight, kWidth * bpp(d));
         world(b, b.plate, d, kWidth, -kHeight, kWidth * bpp(d));
       },
       kRefused},
      {"pixel format the effect does not know",
       [](Bench &b, sim::Depth) { b.source->format = 0x61726762; },  // "bgra"
       kRefused},
      {"float pixel format on 8-bit rows",
       [=](Bench &b, sim::Depth) {
         // All three buffers get 8-bit rows, whatever depth the test is on, so they agree with
         // each other. *w is the Bench member itself, as Replace needs.
         for (sim::World **w : {&b.source, &b.plate, &b.output}) {
           world(b, *w, sim::Depth::k8, kWidth, kHeight, 0);
         }
         // Only the label changes: rows built for 4-byte pixels are now declared to hold 16-byte
         // ones.
         b.source->format = sim::FormatOf(sim::Depth::k32);
       },
       kRefused},
      // Nothing to sample and nothing to render: done before any kernel call.
      {"empty frame",
       [=](Bench &b, sim::Depth d) {
         // The output keeps its size, and the test still expects every marked pixel in it to
         // survive, although this case returns success.
         world(b, b.source, d, 0, 0, 0);
         world(b, b.plate, d, 0, 0, 0);
       },
       PF_Err_NONE},
  };
}

// On the equalize road a frame the kernel cannot walk safely is refused
// before it touches a pixel: the output is untouched, both layers are checked
// in and everything obtained is released.
TEST(BadHostInput, FrameTheKernelCannotWalkIsRefused) {
  for (sim::Depth depth : {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32}) {
    for (const WorldCase &c : WorldCases()) {
      SCOPED_TRACE(DepthName(depth) + ", " + c.what);
      Bench b;
      RenderSetup s;
      s.depth = depth;
      PrepareFrame(b, s);
      // Must come before the marking and the snapshot, since a case may swap in a new output
      // buffer.
      c.arrange(b, depth);
      MarkPixels(b.output);
      const sim::World output_before = *b.output;
      MarkOutData(&b.host.out_data());
      const OutBytes out_before = BytesOf(b.host.out_data());
      b.host.ClearLog();

      EXPECT_EQ(b.host.SmartRender(), c.result);
      EXPECT_TRUE(b.host.problems().empty()) << b.host.ProblemsText();
      EXPECT_TRUE(b.output->SamePixels(output_before));
      EXPECT_EQ(StrayWrites(out_before, BytesOf(b.host.out_data()), 0), "");
      // Holds for refusals and for the empty frame alike: source and plate are each handed back.
      EXPECT_EQ(b.host.CountCalls("checkin_layer_pixels"), 2);
      EXPECT_EQ(b.host.CountCalls("AEGP_New"), 0) << "the kernel obtained scratch maps";
    }
  }
}

// Channels above the full scale of 32768, up to 65535, run through every
// product without overflow and come out limited to the full scale.
TEST(BadHostInput, SixteenBitPixelsAboveFullScale) {
  for (bool locked : {false, true}) {
    // The three entries of the screen colour list, counted from 1, so that each channel takes a
    // turn as the screen colour.
    for (A_long screen : {1, 2, 3}) {
      SCOPED_TRACE(std::string(locked ? "locked" : "unlocked") + ", screen " +
                   std::to_string(screen));
      Bench b;
      RenderSetup s;
      s.depth = sim::Depth::k16;
      s.locked = locked;
      PrepareFrame(b, s);
      b.host.params().screen_color = screen;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const int i = y * kWidth + x;
          const auto over = [i](int k) {
            // The remainder lies in 0 to 32766, so the value lies in 32769 to 65535, above full
            // scale for any pixel. For i = 1 and k = 2: 977 + 8198 = 9175, giving 56360.
            return static_cast<A_u_short>(65535 - (i * 977 + k * 4099) % 32767);
          };
          b.source->At<PF_Pixel16>(x, y) = {over(0), over(1), over(2), over(3)};
          // Plate red climbs from 0 in steps of 1000 and passes full scale at i = 33, so low and
          // high values both meet the oversized channels. The cast wraps at 65536: i = 66 would
          // give 464.
          b.plate->At<PF_Pixel16>(x, y) = {over(4), static_cast<A_u_short>(i * 1000), over(5),
                                           static_cast<A_u_short>(65535 - i)};
        }
      }
      // The extremes are set after the fill, which would otherwise overwrite them. Channels are
      // listed alpha first, so the plate pixel on the next line is full green with no red or blue.
      b.source->At<PF_Pixel16>(0, 0) = {65535, 65535, 65535, 65535};
      b.plate->At<PF_Pixel16>(1, 0) = {65535, 0, 65535, 0};  // the largest dominance
      b.host.ClearLog();

      EXPECT_EQ(b.host.SmartRender(), PF_Err_NONE);
      EXPECT_TRUE(b.host.problems().empty()) << b.host.ProblemsText();
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const PF_Pixel16 &o = b.output->At<PF_Pixel16>(x, y);
          // Alpha is held to the same limit as the colours, and 32768 itself is allowed because it
          // is the full scale.
          for (A_u_short v : {o.alpha, o.red, o.green, o.blue}) {
            EXPECT_LE(v, 32768) << "pixel " << x << "," << y;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace reliability
