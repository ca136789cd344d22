// The command roads of an effect instance's life, each set up in a fresh
// simulated host, and what a run of one leaves behind: its result, its host
// calls, the out-data record and the output pixels before and after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pixel_checks.h"
#include "sim.h"

namespace reliability {

using support::DepthName;
using support::MarkPixels;
using support::SameRow;

// The module, loaded once per test executable, as a host loads it.
inline PF_EntryPointFunc Entry() {
  static const sim::Module module(sim::Module::DefaultPath());
  return module.entry();
}

// ---- the out-data record ------------------------------------------------------

// The out-data fields a road may write.
enum Field : unsigned {
  kMyVersion = 1u << 0,
  kOutFlags = 1u << 1,
  kOutFlags2 = 1u << 2,
  kNumParams = 1u << 3,
  kSequenceData = 1u << 4,
  kReturnMsg = 1u << 5,
};

struct FieldSpan {
  Field field;
  const char *name;
  std::size_t offset, size;
};

#define RELIABILITY_FIELD(f, member) \
  FieldSpan { f, #member, offsetof(PF_OutData, member), sizeof(PF_OutData::member) }
inline const std::vector<FieldSpan> &FieldSpans() {
  static const std::vector<FieldSpan> spans = {
      RELIABILITY_FIELD(kMyVersion, my_version),       RELIABILITY_FIELD(kOutFlags, out_flags),
      RELIABILITY_FIELD(kOutFlags2, out_flags2),       RELIABILITY_FIELD(kNumParams, num_params),
      RELIABILITY_FIELD(kSequenceData, sequence_data), RELIABILITY_FIELD(kReturnMsg, return_msg),
  };
  return spans;
}
#undef RELIABILITY_FIELD

using OutBytes = std::vector<uint8_t>;

inline OutBytes BytesOf(const PF_OutData &out) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&out);
  return OutBytes(p, p + sizeof out);
}

// Every byte recognisable, so that any write shows; return_msg holds a text.
inline void MarkOutData(PF_OutData *out) {
  uint8_t *p = reinterpret_cast<uint8_t *>(out);
  for (std::size_t i = 0; i < sizeof *out; ++i) p[i] = static_cast<uint8_t>(0xC3 ^ (i * 0x1Du));
  support::MarkReturnMessage(out);
}

// What changed between two records outside the allowed fields: "" when nothing.
inline std::string StrayWrites(const OutBytes &before, const OutBytes &after, unsigned allowed) {
  std::vector<bool> free(before.size(), false);
  for (const FieldSpan &f : FieldSpans()) {
    if (allowed & f.field) {
      for (std::size_t i = 0; i < f.size; ++i) free[f.offset + i] = true;
    }
  }
  std::string stray;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (free[i] || before[i] == after[i]) continue;
    std::string where = "byte " + std::to_string(i);
    for (const FieldSpan &f : FieldSpans()) {
      if (i >= f.offset && i < f.offset + f.size) where = f.name;
    }
    if (stray.find(where) == std::string::npos) stray += (stray.empty() ? "" : ", ") + where;
  }
  return stray;
}

// ---- frames ---------------------------------------------------------------------

// A green screen with some subject in front of it, as 8-bit values; the deep
// depths take the same picture on their own scale.
inline PF_Pixel8 Shade8(int i, bool plate) {
  const PF_Pixel8 screen = {255, static_cast<A_u_char>(30 + i * 13 % 40),
                            static_cast<A_u_char>(150 + i * 29 % 90),
                            static_cast<A_u_char>(40 + i * 7 % 30)};
  if (plate) return screen;
  if (i % 3 == 0) return PF_Pixel8{255, 160, 90, 70};  // subject: no screen dominance
  if (i % 4 == 1) return PF_Pixel8{200, 50, 120, 60};  // half covered
  return screen;
}

inline void PutShade(sim::World *w, int x, int y, PF_Pixel8 v) {
  support::WithPixelOf(w->depth, [&](auto pixel) {
    using Pixel = decltype(pixel);
    w->At<Pixel>(x, y) = support::FromPixel8<Pixel>(v);
  });
}

inline void FillShades(sim::World *w, bool plate) {
  for (int y = 0; y < w->pf.height; ++y) {
    for (int x = 0; x < w->pf.width; ++x) PutShade(w, x, y, Shade8(y * w->pf.width + x, plate));
  }
}

// ---- roads ------------------------------------------------------------------------

// One fresh host and what the road builds in it.
struct Bench {
  explicit Bench(PF_EntryPointFunc entry = Entry()) : host(entry) {}
  sim::Host host;
  // Render roads: the frame's buffers.
  sim::World *source = nullptr;
  sim::World *plate = nullptr;
  sim::World *output = nullptr;

  // Filled by Drive.
  PF_Err result = PF_Err_NONE;
  OutBytes out_before, out_after;
  std::unique_ptr<sim::World> output_before;
  std::vector<std::string> prepare_problems;
};

struct Road {
  std::string name;
  std::function<void(Bench &)> prepare;  // builds the instance; its calls are not counted
  std::function<PF_Err(sim::Host &)> command;
  unsigned writes = 0;           // out-data fields the road writes when it succeeds …
  unsigned writes_on_error = 0;  // … and when it fails
  // Checks of the road's own, after a run whose result should be `expected`.
  std::function<void(Bench &run, PF_Err expected)> check;
  bool renders = false;  // a smart render: checks out layers and must check them in
};

// Prepares the road in a fresh host, then sends its command under the plan.
inline std::unique_ptr<Bench> Drive(const Road &road, const sim::FaultPlan &plan) {
  auto b = std::make_unique<Bench>();
  if (road.prepare) road.prepare(*b);
  b->prepare_problems = b->host.problems();
  b->host.ClearProblems();
  b->host.ClearLog();
  b->host.faults = plan;
  MarkOutData(&b->host.out_data());
  b->out_before = BytesOf(b->host.out_data());
  if (b->output != nullptr) b->output_before = std::make_unique<sim::World>(*b->output);
  b->result = road.command(b->host);
  b->out_after = BytesOf(b->host.out_data());
  b->host.faults = {};
  return b;
}

constexpr AEGP_LayerIDVal kPlateLayer = 7;
constexpr int kWidth = 3;
constexpr int kHeight = 4;

struct RenderSetup {
  sim::Depth depth = sim::Depth::k8;
  bool choose_plate = true;
  int plate_width = kWidth;  // another width: the size-mismatch road
  bool deliver_plate = true;
  bool deliver_source = true;
  bool locked = false;
};

// An instance set up as a host does it, with a frame whose every buffer has
// its own row padding.
inline void PrepareFrame(Bench &b, const RenderSetup &s) {
  sim::Host &h = b.host;
  h.Start();
  const int bpp = sim::BytesPerPixel(s.depth);
  b.source = h.NewWorld(s.depth, kWidth, kHeight, (kWidth + 1) * bpp, "source");
  b.plate = h.NewWorld(s.depth, s.plate_width, kHeight, (s.plate_width + 2) * bpp, "plate");
  b.output = h.NewWorld(s.depth, kWidth, kHeight, (kWidth + 3) * bpp, "output");
  FillShades(b.source, false);
  FillShades(b.plate, true);
  MarkPixels(b.output);
  h.SetSource(b.source);
  h.AddLayer(kPlateLayer, b.plate);
  h.SetOutput(b.output);
  h.params().clean_plate_layer = s.choose_plate ? kPlateLayer : 0;
  h.params().lock_sample = s.locked;
  h.params().sample = AEGP_ColorVal{1.0, 0.3, 0.9, 0.35};
  h.deliver_clean_plate = s.deliver_plate;
  h.deliver_source = s.deliver_source;
  h.PreRender();
}

// Every road of the instance's life, each on its own.
inline std::vector<Road> AllRoads() {
  std::vector<Road> roads;
  const auto with_sequence_data = [](Bench &b) {
    b.host.SetSequenceData(b.host.NewHostHandle({0}));
  };

  roads.push_back({"global set-up", nullptr, [](sim::Host &h) { return h.GlobalSetup(); },
                   kMyVersion | kOutFlags | kOutFlags2, 0, nullptr});
  roads.push_back({"global tear-down, no global data", nullptr,
                   [](sim::Host &h) { return h.GlobalSetdown(); }, 0, 0, nullptr});
  roads.push_back({"global tear-down, global data",
                   [](Bench &b) {
                     b.host.in_data().global_data = b.host.NewHostHandle({1, 2});
                   },
                   [](sim::Host &h) { return h.GlobalSetdown(); }, 0, 0, nullptr});
  roads.push_back(
      {"About", nullptr, [](sim::Host &h) { return h.About(); }, kReturnMsg, 0, nullptr});
  roads.push_back({"parameter set-up", nullptr, [](sim::Host &h) { return h.ParamsSetup(); },
                   kNumParams, 0, nullptr});
  roads.push_back({"sequence set-up, no data", nullptr,
                   [](sim::Host &h) { return h.SequenceSetup(); }, kSequenceData, 0, nullptr});
  // The incoming handle is disposed first; the host must not keep it on any road.
  roads.push_back({"sequence set-up, data", with_sequence_data,
                   [](sim::Host &h) { return h.SequenceSetup(); }, kSequenceData, kSequenceData,
                   nullptr});
  roads.push_back({"sequence re-set-up, no data", nullptr,
                   [](sim::Host &h) { return h.SequenceResetup(); }, kSequenceData, 0, nullptr});
  roads.push_back({"sequence re-set-up, data", with_sequence_data,
                   [](sim::Host &h) { return h.SequenceResetup(); }, 0, 0, nullptr});
  roads.push_back({"sequence tear-down, no data", nullptr,
                   [](sim::Host &h) { return h.SequenceSetdown(); }, 0, 0, nullptr});
  roads.push_back({"sequence tear-down, data", with_sequence_data,
                   [](sim::Host &h) { return h.SequenceSetdown(); }, 0, 0, nullptr});

  // A failed checkout leaves the output rectangles as the host gave them.
  roads.push_back({"pre-render",
                   [](Bench &b) {
                     PrepareFrame(b, RenderSetup{});
                     b.host.pre_render_output.result_rect = PF_LRect{5, 5, 6, 6};
                     b.host.pre_render_output.max_result_rect = PF_LRect{1, 2, 3, 9};
                   },
                   [](sim::Host &h) { return h.PreRender(); }, 0, 0,
                   [](Bench &b, PF_Err expected) {
                     const sim::Host &h = b.host;
                     if (expected == PF_Err_NONE) return;
                     EXPECT_EQ(std::memcmp(&h.last_pre_render_output, &h.pre_render_output,
                                           sizeof h.pre_render_output),
                               0)
                         << "output rectangles changed";
                   }});

  const auto render = [](const std::string &name, const RenderSetup &s, unsigned writes) {
    return Road{"render, " + name,
                [s](Bench &b) { PrepareFrame(b, s); },
                [](sim::Host &h) { return h.SmartRender(); },
                writes,
                writes,
                nullptr,
                true};
  };
  RenderSetup none;
  none.choose_plate = false;
  roads.push_back(render("no clean plate", none, 0));
  RenderSetup mismatch;
  mismatch.plate_width = kWidth - 1;
  roads.push_back(render("size mismatch", mismatch, kReturnMsg));
  RenderSetup undelivered;
  undelivered.deliver_plate = false;
  roads.push_back(render("named plate not delivered", undelivered, 0));
  RenderSetup no_source;
  no_source.deliver_source = false;
  roads.push_back(render("source not delivered", no_source, 0));
  for (sim::Depth depth : {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32}) {
    for (bool locked : {false, true}) {
      RenderSetup s;
      s.depth = depth;
      s.locked = locked;
      roads.push_back(render(DepthName(depth) + (locked ? " locked" : " unlocked"), s, 0));
    }
  }
  return roads;
}

}  // namespace reliability
