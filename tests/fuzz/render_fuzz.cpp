// libFuzzer target: each input is one frame of an effect instance, rendered
// through the simulated host with the module linked in (so that coverage
// sees the module's code). Whatever the input, the host's accounting must
// stay clean: nothing leaked or released twice, no guard band touched, no
// return_msg overrun. Any problem aborts, and libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "entry.h"
#include "render_case.h"
#include "sim.h"

namespace {

sim::Depth DepthOf(uint8_t depth) {
  return depth == 0 ? sim::Depth::k8 : depth == 1 ? sim::Depth::k16 : sim::Depth::k32;
}

int RowBytes(uint8_t stride, int width, int bpp) {
  const int row = (width > 0 ? width : 0) * bpp;
  switch (stride) {
    case fuzz::kOnePixelShort:
      return row > bpp ? row - bpp : bpp;
    case fuzz::kNotWholePixel:
      return row + bpp / 2 + 1;
    case fuzz::kUpward:
      return row > 0 ? -row : -bpp;
    case fuzz::kOverlapping:
      return bpp;
    default:
      return row + stride * bpp;  // padding; 0 for an empty row means packed
  }
}

// A host reports each world's own pixel format, and its flags say the same:
// a world and its format never disagree. So a known format the case asks for
// is also the depth of its worlds; other codes go with worlds of the case's depth.
sim::Depth WorldDepth(const fuzz::RenderCase &c) {
  switch (c.format_mode) {
    case fuzz::kArgb:
      return sim::Depth::k8;
    case fuzz::kAe16:
      return sim::Depth::k16;
    case fuzz::kAe32:
      return sim::Depth::k32;
    default:
      return DepthOf(c.depth);
  }
}

sim::World *NewWorld(sim::Host &host, const fuzz::RenderCase &c, int width, int height,
                     uint8_t stride, int negative_bits, const char *name) {
  const sim::Depth depth = WorldDepth(c);
  const int rowbytes = RowBytes(stride, width, sim::BytesPerPixel(depth));
  if (c.quirks & fuzz::kNegativeSizes) {
    if (c.negative & negative_bits & 0x15) width = -width;
    if (c.negative & negative_bits & 0x2A) height = -height;
  }
  return host.NewWorld(depth, width, height, rowbytes, name);
}

// The input's pixel bytes, cycled through the world's rows.
void Fill(sim::World *w, const std::vector<uint8_t> &bytes, std::size_t *next) {
  if (bytes.empty() || w->pf.width <= 0 || w->pf.height <= 0) return;
  const int row = w->pf.width * sim::BytesPerPixel(w->depth);
  for (int y = 0; y < w->pf.height; ++y) {
    uint8_t *p = w->Row<uint8_t>(y);
    for (int i = 0; i < row; ++i) p[i] = bytes[(*next)++ % bytes.size()];
  }
}

void Check(const sim::Host &host, const char *stage) {
  if (host.problems().empty()) return;
  std::fprintf(stderr, "%s: %s\n", stage, host.ProblemsText().c_str());
  std::abort();
}

PF_PixelFormat FormatOf(const fuzz::RenderCase &c) {
  switch (c.format_mode) {
    case fuzz::kBadf:
      return PF_PixelFormat_INVALID;
    case fuzz::kRawFormat:
      return static_cast<PF_PixelFormat>(c.raw_format);
    default:
      return sim::FormatOf(WorldDepth(c));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const fuzz::RenderCase c = fuzz::Decode(data, size);
  sim::Host host(&EntryPointFunc);
  host.fill_scratch = false;  // scratch maps start as the host leaves them
  if (host.Start() != PF_Err_NONE) std::abort();
  Check(host, "set-up");

  constexpr AEGP_LayerIDVal kPlateLayer = 3;
  const int width = c.width;
  const int height = c.height;
  sim::World *source = NewWorld(host, c, width, height, c.stride[0], 0x03, "source");
  const bool other = c.plate_mode == fuzz::kOtherSize;
  sim::World *plate = NewWorld(host, c, other ? c.plate_width : width,
                               other ? c.plate_height : height, c.stride[1], 0x0C, "plate");
  const int out_width = width - (c.quirks & fuzz::kOutputNarrower ? 1 : 0);
  const int out_height = height - (c.quirks & fuzz::kOutputShorter ? 1 : 0);
  sim::World *output = NewWorld(host, c, out_width, out_height, c.stride[2], 0x30, "output");
  std::size_t next = 0;
  Fill(source, c.pixels, &next);
  Fill(plate, c.pixels, &next);
  source->format = FormatOf(c);

  host.SetSource(source);
  host.AddLayer(kPlateLayer, plate);
  host.SetOutput(output);
  host.deliver_source = !(c.quirks & fuzz::kNullSource);
  host.deliver_output = !(c.quirks & fuzz::kNullOutput);
  host.deliver_clean_plate = c.plate_mode != fuzz::kNotDelivered;
  sim::ParamValues &p = host.params();
  p.clean_plate_layer = c.plate_mode == fuzz::kNoPlate ? 0 : kPlateLayer;
  p.screen_color = c.screen_color;
  p.lock_sample = c.locked != 0;
  p.sample = AEGP_ColorVal{c.Component(0), c.Component(1), c.Component(2), c.Component(3)};
  if (c.quirks & fuzz::kSampleNoData) host.stream_types[3] = AEGP_StreamType_NO_DATA;

  host.PreRender();
  Check(host, "pre-render");

  host.ClearLog();
  if (c.quirks & fuzz::kFailCall) {
    host.faults.fail_nth = c.fail_call;
    // A call that returns 0 has succeeded: a host never reports a failure so.
    host.faults.error = c.fail_error != PF_Err_NONE ? c.fail_error : PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  if (c.quirks & fuzz::kStopAtPoll) {
    const int poll = (c.stop_poll + 1) / 2;
    if (c.stop_poll % 2 == 1) {
      host.faults.abort = [poll](int n) { return n == poll ? PF_Interrupt_CANCEL : PF_Err_NONE; };
    } else {
      host.faults.progress = [poll](int n, A_long, A_long) {
        return n == poll ? PF_Interrupt_CANCEL : PF_Err_NONE;
      };
    }
  }
  host.SmartRender();
  Check(host, "render");

  host.faults = {};
  host.Finish();
  Check(host, "tear-down");
  return 0;
}
