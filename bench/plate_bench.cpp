// Morvalen Plate rendered through the simulated host from 1 and 8 frames of
// a 4K shot, against the copy of one frame of that shot into the output,
// measured in turn within each iteration on one core; and the working memory
// the render allocates beyond the host's frames, as a share of the output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "plate_shots.h"
#include "sim.h"

// Every allocation of the process, the module's included (the bench exports
// these, so the loaded module's calls come here): what is held now and the
// most held since the last reset.
namespace {
std::atomic<std::size_t> g_held{0}, g_peak{0};
void Count(std::size_t n) {
  const std::size_t now = g_held.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void *operator new(std::size_t n) {
  void *p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t *>(p) = n;
  Count(n);
  return static_cast<char *>(p) + 16;
}
void operator delete(void *p) noexcept {
  if (p == nullptr) return;
  char *block = static_cast<char *>(p) - 16;
  g_held.fetch_sub(*reinterpret_cast<std::size_t *>(block));
  std::free(block);
}
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete[](void *p, std::size_t) noexcept { operator delete(p); }

namespace {

struct Case {
  sim::Depth depth;
  int frames;
  std::string Name() const {
    return std::string(plateshots::DepthName(depth)) + "/3840x2160/" + std::to_string(frames) +
           (frames == 1 ? "frame" : "frames");
  }
};

constexpr int kWidth = 3840, kHeight = 2160;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const sim::Module &PlateModule() {
  static const sim::Module module(sim::Module::PlatePath());
  return module;
}

void BM_Plate(benchmark::State &state, Case c) {
  sim::Host host(PlateModule().entry());
  host.logging = false;
  host.check_guards = false;
  if (host.Start() != PF_Err_NONE) {
    state.SkipWithError("the effect did not start");
    return;
  }
  std::vector<sim::World *> frames;
  for (int f = 0; f < std::max(c.frames, 2); ++f) {
    frames.push_back(host.NewWorld(c.depth, kWidth, kHeight, 0, "frame"));
    plateshots::FillShot(*frames.back(), f);
  }
  host.SetSourceFrames(frames);
  sim::World *output = host.NewWorld(c.depth, kWidth, kHeight, 0, "output");
  host.SetOutput(output);
  host.numbers[2] = c.frames;
  const std::size_t row_bytes = static_cast<std::size_t>(kWidth) * sim::BytesPerPixel(c.depth);
  const auto copy = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(output->Row<uint8_t>(y), frames[0]->Row<uint8_t>(y), row_bytes);
    benchmark::ClobberMemory();
    return Seconds(start);
  };
  std::vector<double> plate, copied;
  std::size_t working = 0;
  for (auto _ : state) {
    g_peak = g_held.load();
    const std::size_t before = g_held.load();
    const auto start = std::chrono::steady_clock::now();
    const PF_Err err = host.RenderFrame();
    plate.push_back(Seconds(start));
    working = std::max(working, g_peak.load() - before);
    state.SetIterationTime(plate.back());
    copied.push_back(copy());
    if (err != PF_Err_NONE || !host.problems().empty()) {
      state.SkipWithError(("render failed: " + host.ProblemsText()).c_str());
      return;
    }
  }
  const double output_bytes = static_cast<double>(row_bytes) * kHeight;
  state.counters["x_copy"] = Median(plate) / Median(copied);
  state.counters["frame_ms"] = Median(plate) * 1e3;
  state.counters["working_MB"] = static_cast<double>(working) / 1e6;
  state.counters["working_x_output"] = static_cast<double>(working) / output_bytes;
  host.Finish();
}

}  // namespace

int main(int argc, char **argv) {
  for (const sim::Depth depth : {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32}) {
    for (const int frames : {1, 8}) {
      const Case c{depth, frames};
      benchmark::RegisterBenchmark(("Plate/" + c.Name()).c_str(), BM_Plate, c)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
