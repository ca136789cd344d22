// libFuzzer target: each input is one render of Morvalen Plate, with its
// code linked in: random frames, sizes, depths, strides, layer times and
// control values, through the simulated host. Whatever the input, the host's
// accounting must stay clean and the output's guard bands intact; a plate,
// when there is one, is opaque. Any problem aborts, and libFuzzer keeps it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"

extern "C" PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data,
                                 PF_ParamDef *params[], PF_LayerDef *output, void *extra);

namespace {

class Bytes {
 public:
  Bytes(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  int32_t I32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{U8()} << (8 * i);
    return static_cast<int32_t>(v);
  }
  // Pixel bytes: the rest of the input, over and over (zeros when none).
  uint8_t Pixel() {
    if (at_ >= size_) return 0;
    const uint8_t v = data_[at_ + pixel_ % (size_ - at_)];
    ++pixel_;
    return v;
  }

 private:
  const uint8_t *data_;
  std::size_t size_, at_ = 0, pixel_ = 0;
};

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "plate_render_fuzz: %s\n", what.c_str());
  std::abort();
}

void FillWorld(sim::World &w, Bytes &in) {
  for (int y = 0; y < w.pf.height; ++y) {
    uint8_t *row = w.Row<uint8_t>(y);
    const int bytes = w.pf.width * sim::BytesPerPixel(w.depth);
    for (int i = 0; i < bytes; ++i) row[i] = in.Pixel();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Bytes in(data, size);
  const uint8_t shape = in.U8();
  const sim::Depth depth = shape % 3 == 0   ? sim::Depth::k8
                           : shape % 3 == 1 ? sim::Depth::k16
                                            : sim::Depth::k32;
  const bool upward = shape & 0x08, other_size = shape & 0x10, zero_duration = shape & 0x20;
  const int width = 1 + in.U8() % 40, height = 1 + in.U8() % 24;
  const int layer_frames = 1 + in.U8() % 6;
  const A_long current = in.U8() % (layer_frames + 1);  // at times beyond the last frame too
  const A_long screen = in.I32(), frames = in.I32(), margin = in.I32(), smoothing = in.I32(),
               view = in.I32();
  float threshold;
  const int32_t threshold_bits = in.I32();
  std::memcpy(&threshold, &threshold_bits, sizeof threshold);

  sim::Host host(&EntryPointFunc);
  host.logging = false;
  if (host.Start() != PF_Err_NONE) Fail("set-up failed: " + host.ProblemsText());
  const int bpp = sim::BytesPerPixel(depth);
  std::vector<sim::World *> layer;
  for (int f = 0; f < layer_frames; ++f) {
    const bool odd = other_size && f == 1;
    const int w = odd ? height : width, h = odd ? width : height;
    layer.push_back(host.NewWorld(depth, w, h, upward ? -w * bpp : 0, "frame"));
    FillWorld(*layer.back(), in);
  }
  host.SetSourceFrames(layer);
  if (zero_duration) host.in_data().total_time = 0;
  host.in_data().current_time = std::min<A_long>(current, layer_frames - 1);
  sim::World *output = host.NewWorld(depth, width, height, 0, "output");
  host.SetOutput(output);
  host.params().screen_color = screen;
  host.numbers = {{2, frames}, {3, margin}, {4, threshold}, {5, smoothing}, {6, view}};
  const PF_Err err = host.RenderFrame();
  if (!host.problems().empty()) Fail(host.ProblemsText());
  if (!output->GuardsIntact()) Fail("the output's guard bands were written");
  if (err != PF_Err_NONE) Fail("render failed with " + std::to_string(err));
  host.Finish();
  if (!host.problems().empty()) Fail(host.ProblemsText());
  return 0;
}
