// The equalization kernels rendered through the simulated host, frame by
// frame as a compositor renders them, against the host's PF_COPY of the same
// source into the same output (a render without a clean plate), measured in
// turn within each iteration so that both see the same machine. The literal
// reference of the tests runs on the same frames for comparison, and so does
// the least any kernel must do: the bytes it has to move.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "equalize_rows.h"
#include "frames.h"
#include "reference.h"
#include "sim.h"

namespace {

// The instruction set the module picks, by the module's own names.
using namespace morvalen;

constexpr AEGP_LayerIDVal kPlateLayer = 7;
// A locked sample colour near the screen's brightest green.
constexpr AEGP_ColorVal kLockedSample = {1.0, 0.17, 0.78, 0.25};

struct Case {
  sim::Depth depth;
  int width, height;
  bool locked;

  std::string Name() const {
    const char *depth_name = depth == sim::Depth::k8    ? "8-bit"
                             : depth == sim::Depth::k16 ? "16-bit"
                                                        : "float";
    return std::string(depth_name) + "/" + std::to_string(width) + "x" + std::to_string(height) +
           (locked ? "/locked" : "/unlocked");
  }
  double Pixels() const { return static_cast<double>(width) * height; }
};

const sim::Module &LoadedModule() {
  static const sim::Module module(sim::Module::DefaultPath());
  return module;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Rows as hosts give them: a few pixels past the width, to a 32-byte multiple.
int PaddedRowBytes(int width, int pad_pixels, sim::Depth depth) {
  const int bytes = (width + pad_pixels) * sim::BytesPerPixel(depth);
  return (bytes + 31) / 32 * 32;
}

// One effect instance with one case's frame, rendered through the kernel or
// passed through with PF_COPY.
class Stage {
 public:
  explicit Stage(const Case &c) : host_(LoadedModule().entry()), depth_(c.depth) {
    host_.logging = false;
    host_.fill_scratch = false;
    if (host_.Start() != PF_Err_NONE) error_ = "the effect did not start";
    source_ =
        host_.NewWorld(c.depth, c.width, c.height, PaddedRowBytes(c.width, 2, c.depth), "source");
    plate_ =
        host_.NewWorld(c.depth, c.width, c.height, PaddedRowBytes(c.width, 5, c.depth), "plate");
    output_ =
        host_.NewWorld(c.depth, c.width, c.height, PaddedRowBytes(c.width, 1, c.depth), "output");
    const bench::Scene scene(c.width, c.height);
    bench::PaintPlate(scene, plate_);
    bench::PaintSource(scene, source_);
    host_.SetSource(source_);
    host_.AddLayer(kPlateLayer, plate_);
    host_.SetOutput(output_);
    host_.params().screen_color = 2;
    host_.params().lock_sample = c.locked;
    host_.params().sample = kLockedSample;
    // Once each before timing, with the host's checks: pages touched, code
    // warm, no guard band or row padding written. Timed renders skip the
    // checks, which no host pays; Verify() runs them again after the timing.
    Verify();
    host_.check_guards = false;
  }
  void Verify() {
    host_.check_guards = true;
    Equalize();
    Copy();
    host_.check_guards = false;
  }
  ~Stage() { host_.Finish(); }

  double Equalize() { return Render(kPlateLayer); }
  double Copy() { return Render(0); }
  // The traffic of the two passes and nothing else: the plate read once for
  // its peak and sample, then source and plate read again while the output
  // is written, with the kernels' own store policy. No kernel can beat it.
  double Floor() {
    const auto start = std::chrono::steady_clock::now();
    const PF_EffectWorld &s = source_->pf, &p = plate_->pf, &o = output_->pf;
    const size_t row_bytes = static_cast<size_t>(p.width) * sim::BytesPerPixel(depth_);
    const bool stream = static_cast<int64_t>(row_bytes) * p.height >= equalize::kStreamOutputBytes;
    uint64_t seen = 0;
    for (A_long y = 0; y < p.height; ++y) seen += ReadRow(RowOf(p, y), row_bytes);
    for (A_long y = 0; y < p.height; ++y) {
      MergeRow(RowOf(s, y), RowOf(p, y), RowOf(o, y), row_bytes, stream);
    }
    _mm_sfence();
    benchmark::DoNotOptimize(seen);
    return Seconds(start);
  }

  // Empty while every render succeeded without a fault of the module.
  const std::string &error() const { return error_; }
  sim::World *source() { return source_; }
  sim::World *plate() { return plate_; }
  sim::World *output() { return output_; }

 private:
  double Render(AEGP_LayerIDVal plate_layer) {
    host_.params().clean_plate_layer = plate_layer;
    const auto start = std::chrono::steady_clock::now();
    const PF_Err err = host_.RenderFrame();
    const double seconds = Seconds(start);
    if (err != PF_Err_NONE && error_.empty()) error_ = "render failed: " + std::to_string(err);
    if (!host_.problems().empty() && error_.empty()) error_ = host_.ProblemsText();
    return seconds;
  }

  static unsigned char *RowOf(const PF_EffectWorld &w, A_long y) {
    return reinterpret_cast<unsigned char *>(w.data) + static_cast<std::ptrdiff_t>(y) * w.rowbytes;
  }
  // Four independent chains, so that only memory sets the pace.
  static uint64_t ReadRow(const unsigned char *row, size_t bytes) {
    const auto load = [&](size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + at));
    };
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                      _mm_setzero_si128()};
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
      for (int k = 0; k < 4; ++k) acc[k] = _mm_or_si128(acc[k], load(i + 16 * k));
    }
    for (; i + 16 <= bytes; i += 16) acc[0] = _mm_or_si128(acc[0], load(i));
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes),
                     _mm_or_si128(_mm_or_si128(acc[0], acc[1]), _mm_or_si128(acc[2], acc[3])));
    for (; i < bytes; ++i) lanes[0] |= row[i];
    return lanes[0] | lanes[1];
  }
  static void MergeRow(const unsigned char *s, const unsigned char *p, unsigned char *o,
                       size_t bytes, bool stream) {
    size_t i = 0;
    const auto merged = [&](size_t at) {
      return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at)));
    };
    if (stream) {
      for (; i < bytes && reinterpret_cast<uintptr_t>(o + i) % 16 != 0; ++i) o[i] = s[i] | p[i];
      for (; i + 16 <= bytes; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(o + i), merged(i));
    } else {
      for (; i + 16 <= bytes; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + i), merged(i));
    }
    for (; i < bytes; ++i) o[i] = s[i] | p[i];
  }

  sim::Host host_;
  sim::Depth depth_;
  sim::World *source_ = nullptr, *plate_ = nullptr, *output_ = nullptr;
  std::string error_;
};

// The middle one: a frame that another process on the machine slowed down
// weighs no more than any other.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Figures per case for the summary after the run, from the median frame.
struct Figures {
  double kernel_ns = 0, copy_ns = 0, floor_ns = 0, reference_ns = 0;  // per pixel
  double kernel_frame_ms = 0, reference_frame_ms = 0;
  double reference_over_kernel = 0;  // measured in turn, in the same iterations
  double reference_over_floor = 0;   // the most any kernel could gain on the reference
};
std::map<std::string, Figures> &Summary() {
  static std::map<std::string, Figures> summary;
  return summary;
}
std::vector<std::string> &SummaryOrder() {
  static std::vector<std::string> order;
  return order;
}

void BM_Equalize(benchmark::State &state, Case c) {
  Stage stage(c);
  std::vector<double> kernel, copy, floor;
  for (auto _ : state) {
    kernel.push_back(stage.Equalize());
    state.SetIterationTime(kernel.back());
    copy.push_back(stage.Copy());
    floor.push_back(stage.Floor());
  }
  stage.Verify();
  if (!stage.error().empty()) {
    state.SkipWithError(stage.error().c_str());
    return;
  }
  const double per_pixel = 1e9 / c.Pixels();
  Figures &f = Summary()[c.Name()];
  f.kernel_ns = Median(kernel) * per_pixel;
  f.copy_ns = Median(copy) * per_pixel;
  f.floor_ns = Median(floor) * per_pixel;
  f.kernel_frame_ms = Median(kernel) * 1e3;
  state.counters["ns_px"] = f.kernel_ns;
  state.counters["copy_ns_px"] = f.copy_ns;
  state.counters["x_copy"] = f.kernel_ns / f.copy_ns;
  state.counters["floor_x_copy"] = f.floor_ns / f.copy_ns;
}

template <typename Pixel>
reference::Image<Pixel> Packed(sim::World *w) {
  reference::Image<Pixel> image(w->pf.width, w->pf.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(&image.At(0, y), w->Row<Pixel>(y), sizeof(Pixel) * image.width);
  }
  return image;
}

template <typename Pixel, typename Kernel>
void BM_Reference(benchmark::State &state, Case c, Kernel reference_kernel) {
  Stage stage(c);
  const reference::Image<Pixel> source = Packed<Pixel>(stage.source());
  const reference::Image<Pixel> plate = Packed<Pixel>(stage.plate());
  reference::Controls controls;
  controls.screen_color = 2;
  controls.locked = c.locked;
  controls.sample = kLockedSample;

  std::vector<double> literal, kernel, copy, floor;
  bool same = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const reference::Result<Pixel> result = reference_kernel(source, plate, controls);
    literal.push_back(Seconds(start));
    state.SetIterationTime(literal.back());
    kernel.push_back(stage.Equalize());
    // The optimised kernel must agree with the reference on these frames too.
    const reference::Image<Pixel> rendered = Packed<Pixel>(stage.output());
    same = same && std::memcmp(rendered.pixels.data(), result.output.pixels.data(),
                               sizeof(Pixel) * rendered.pixels.size()) == 0;
    copy.push_back(stage.Copy());
    floor.push_back(stage.Floor());
  }
  stage.Verify();
  if (!stage.error().empty()) {
    state.SkipWithError(stage.error().c_str());
    return;
  }
  if (!same) {
    state.SkipWithError("the kernel's output differs from the reference's");
    return;
  }
  const double per_pixel = 1e9 / c.Pixels();
  Figures &f = Summary()[c.Name()];
  f.reference_ns = Median(literal) * per_pixel;
  f.reference_frame_ms = Median(literal) * 1e3;
  f.reference_over_kernel = Median(literal) / Median(kernel);
  f.reference_over_floor = Median(literal) / Median(floor);
  state.counters["ns_px"] = f.reference_ns;
  state.counters["x_copy"] = Median(literal) / Median(copy);
  state.counters["x_kernel"] = f.reference_over_kernel;
  state.counters["x_floor"] = f.reference_over_floor;
}

void PrintSummary() {
  std::printf(
      "\nrow kernels: %s; figures from the median frame of each case; floor: only the bytes "
      "the two passes must move; timed renders without the simulated host's own checks\n",
      equalize::ProcessorIsa() == equalize::Isa::kAvx2 ? "AVX2" : "SSE2");
  std::printf("%-27s %9s %9s %11s %12s %11s %16s %11s %10s\n", "case", "frame ms", "ns/pixel",
              "copy ns/px", "kernel/copy", "floor/copy", "reference ns/px", "ref/kernel",
              "ref/floor");
  for (const std::string &name : SummaryOrder()) {
    const auto it = Summary().find(name);
    if (it == Summary().end() || it->second.kernel_ns == 0) continue;
    const Figures &f = it->second;
    std::printf("%-27s %9.2f %9.3f %11.3f %12.2f %11.2f", name.c_str(), f.kernel_frame_ms,
                f.kernel_ns, f.copy_ns, f.kernel_ns / f.copy_ns, f.floor_ns / f.copy_ns);
    if (f.reference_ns > 0) {
      std::printf(" %16.2f %11.1f %10.1f", f.reference_ns, f.reference_over_kernel,
                  f.reference_over_floor);
    } else {
      std::printf(" %16s %11s %10s", "-", "-", "-");
    }
    std::printf("\n");
  }
}

void RegisterAll() {
  const int sizes[][2] = {{1920, 1080}, {3840, 2160}};
  const sim::Depth depths[] = {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32};
  for (const auto &size : sizes) {
    for (const sim::Depth depth : depths) {
      for (const bool locked : {false, true}) {
        const Case c = {depth, size[0], size[1], locked};
        SummaryOrder().push_back(c.Name());
        benchmark::RegisterBenchmark(("Equalize/" + c.Name()).c_str(), BM_Equalize, c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // The reference is slow: a few frames of each case are enough.
  for (const auto &size : sizes) {
    for (const sim::Depth depth : depths) {
      for (const bool locked : {false, true}) {
        const Case c = {depth, size[0], size[1], locked};
        benchmark::internal::Benchmark *b = nullptr;
        const std::string name = "Reference/" + c.Name();
        switch (depth) {
          case sim::Depth::k8:
            b = benchmark::RegisterBenchmark(
                name.c_str(), BM_Reference<PF_Pixel8, decltype(&reference::Equalize8)>, c,
                &reference::Equalize8);
            break;
          case sim::Depth::k16:
            b = benchmark::RegisterBenchmark(
                name.c_str(), BM_Reference<PF_Pixel16, decltype(&reference::Equalize16)>, c,
                &reference::Equalize16);
            break;
          case sim::Depth::k32:
            b = benchmark::RegisterBenchmark(
                name.c_str(), BM_Reference<PF_PixelFloat, decltype(&reference::EqualizeFloat)>, c,
                &reference::EqualizeFloat);
            break;
        }
        b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
