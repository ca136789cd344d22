// Morvalen Plate rendered through the simulated host from 1 and 8 frames of
// a 4K shot, against the copy of one frame of that shot into the output,
// measured in turn within each iteration on one core; and the working memory
// the render allocates beyond the host's frames, as a share of the output.
// Then the finishing alone (from the per-pixel medians to the plate's rows,
// as the effect takes them) against the same copy, its memory beyond the
// medians; and the fill alone, within the finishing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fill.h"
#include "finish.h"
#include "half_float.h"
#include "plate_shots.h"
#include "sim.h"

// Every allocation of the process, the module's included (the bench exports
// these, so the loaded module's calls come here): what is held now and the
// most held since the last reset.
namespace {
std::atomic<std::size_t> g_held{0}, g_peak{0};
void Count(std::size_t n) {
  // fetch_add returns the total before the addition, so n is added again to get the total this
  // call produced.
  const std::size_t now = g_held.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// Puts the size in a 16-byte header ahead of the block, so that delete can subtract the same
// amount. Sixteen bytes rather than eight keep the returned pointer on malloc's 16-byte alignment.
// Only the n bytes asked for are counted, not the header.
void *operator new(std::size_t n) {
  void *p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t *>(p) = n;
  Count(n);
  return static_cast<char *>(p) + 16;
}
// Steps back over the header to find both the size and the pointer malloc gave; a block that did
// not come from the operator new above must not reach this.
void operator delete(void *p) noexcept {
  if (p == nullptr) return;
  char *block = static_cast<char *>(p) - 16;
  g_held.fetch_sub(*reinterpret_cast<std::size_t *>(block));
  std::free(block);
}
// The size passed in is ignored, as the header already holds it.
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

// Sorts its own copy, so the caller's vector keeps its order. Needs at least one value; for an
// even count it takes the upper of the middle two, and for the three iterations registered below
// it takes v[1].
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Loaded on the first call and kept until the process exits, so the cases share one module and
// loading falls outside the timed part.
const sim::Module &PlateModule() {
  static const sim::Module module(sim::Module::PlatePath());
  return module;
}

// Times one RenderFrame per iteration by hand, then the copy, and reports the ratio of their
// medians. The shot is painted before the loop, so neither figure includes it.
void BM_Plate(benchmark::State &state, Case c) {
  sim::Host host(PlateModule().entry());
  host.logging = false;
  host.check_guards = false;
  if (host.Start() != PF_Err_NONE) {
    state.SkipWithError("the effect did not start");
    return;
  }
  std::vector<sim::World *> frames;
  // The source has at least two frames even in the one-frame case; the count the effect is to use
  // is set separately through numbers[2].
  for (int f = 0; f < std::max(c.frames, 2); ++f) {
    frames.push_back(host.NewWorld(c.depth, kWidth, kHeight, 0, "frame"));
    plateshots::FillShot(*frames.back(), f);
  }
  host.SetSourceFrames(frames);
  sim::World *output = host.NewWorld(c.depth, kWidth, kHeight, 0, "output");
  host.SetOutput(output);
  host.numbers[2] = c.frames;
  const std::size_t row_bytes = static_cast<std::size_t>(kWidth) * sim::BytesPerPixel(c.depth);
  // Copies row by row and only the visible pixels, so row padding, if there is some, does not
  // count.
  const auto copy = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(output->Row<uint8_t>(y), frames[0]->Row<uint8_t>(y), row_bytes);
    // Makes the compiler treat the copied bytes as read; otherwise it could drop stores that
    // nothing here looks at.
    benchmark::ClobberMemory();
    return Seconds(start);
  };
  std::vector<double> plate, copied;
  std::size_t working = 0;
  for (auto _ : state) {
    // Restarting the peak from what is held now leaves out the frames and the buffers already
    // allocated, so the difference taken after the render is the render's own growth.
    g_peak = g_held.load();
    const std::size_t before = g_held.load();
    const auto start = std::chrono::steady_clock::now();
    const PF_Err err = host.RenderFrame();
    plate.push_back(Seconds(start));
    // The largest growth of the iterations, not the median: memory has to suffice for the worst
    // one.
    working = std::max(working, g_peak.load() - before);
    state.SetIterationTime(plate.back());
    copied.push_back(copy());
    // The host can record problems even when the render returns no error, so both are checked.
    if (err != PF_Err_NONE || !host.problems().empty()) {
      state.SkipWithError(("render failed: " + host.ProblemsText()).c_str());
      return;
    }
  }
  const double output_bytes = static_cast<double>(row_bytes) * kHeight;
  state.counters["x_copy"] = Median(plate) / Median(copied);
  state.counters["frame_ms"] = Median(plate) * 1e3;
  state.counters["working_MB"] = static_cast<double>(working) / 1e6;
  // At 8 bits the output is 3840 * 2160 * 4 = 33177600 bytes, so a working set of 33.2 MB reads as
  // 1.0.
  state.counters["working_x_output"] = static_cast<double>(working) / output_bytes;
  host.Finish();
}

// The medians of the walking shot's first frame: its screen, the subject
// left out, a few hot pixels for the speck test.
cleanplate::Medians ShotMedians() {
  cleanplate::Medians m;
  m.width = kWidth;
  m.height = kHeight;
  const std::size_t pixels = static_cast<std::size_t>(kWidth) * kHeight;
  m.rgb.assign(pixels * 3, 0);
  m.measured.assign(pixels, 0);
  // The fixed seed gives the same medians to each benchmark that asks for them.
  std::mt19937 rng(5);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const plateshots::Rgba p = plateshots::ShotPixel(x, y, kWidth, kHeight, 0, rng);
      // Skipped pixels keep measured at 0 and colour at 0, which makes them the holes to be
      // filled.
      if (p.g < p.r + 0.2f) continue;  // the subject
      const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
      // Index 100003 is row 26, column 163. The stride is no multiple of the width, so the hot
      // pixels do not line up in a column; at most 83 of them fall in the frame.
      const bool hot = i % 100003 == 0;
      m.measured[i] = 1;
      m.rgb[i * 3] = cleanplate::FloatToHalf(hot ? 1.0f : p.r);
      m.rgb[i * 3 + 1] = cleanplate::FloatToHalf(hot ? 1.0f : p.g);
      m.rgb[i * 3 + 2] = cleanplate::FloatToHalf(hot ? 1.0f : p.b);
    }
  }
  return m;
}

// Rows into an 8-bit frame, as the effect writes them.
class Rows8 final : public cleanplate::PlateRows {
 public:
  explicit Rows8(std::vector<uint8_t> &frame) : frame_(frame) {}
  // Each row goes to its own place by y, so the result does not depend on the order of calls. The
  // clamp keeps the cast in range, and the cast truncates: 0.5 * 255 = 127.5 is stored as 127.
  void Row(int y, const float *rgb, const uint8_t *) override {
    uint8_t *out = frame_.data() + static_cast<std::size_t>(y) * kWidth * 4;
    for (int x = 0; x < kWidth; ++x) {
      out[x * 4] = 255;
      for (int c = 0; c < 3; ++c)
        out[x * 4 + 1 + c] = static_cast<uint8_t>(std::clamp(rgb[x * 3 + c], 0.0f, 1.0f) * 255.0f);
    }
  }

 private:
  std::vector<uint8_t> &frame_;
};

void BM_Finish(benchmark::State &state, int smooth) {
  const cleanplate::Medians medians = ShotMedians();
  const std::size_t frame_bytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
  // Filling both buffers touches their pages now, so that first-touch page faults do not land in a
  // timed section.
  std::vector<uint8_t> frame(frame_bytes, 1), output(frame_bytes, 0);
  cleanplate::FrameSummary summary;
  summary.first_name = "frame 0";
  summary.names = {"frame 0"};
  summary.dominance = {0.5};
  summary.first_level.screen_value = 0.7;
  Rows8 rows(output);
  cleanplate::PlateOptions options;
  options.smooth = smooth;
  options.report = false;
  options.rows = &rows;
  std::vector<double> finish, copied;
  std::size_t working = 0;
  for (auto _ : state) {
    // FinishPlate consumes its medians, so each iteration needs a fresh copy. It is made before
    // the clock starts and before the held bytes are read, which keeps it out of both figures.
    cleanplate::Medians copy = medians;
    g_peak = g_held.load();
    const std::size_t before = g_held.load();
    const auto start = std::chrono::steady_clock::now();
    const cleanplate::Result<cleanplate::Plate> made =
        cleanplate::FinishPlate(std::move(copy), summary, 2, options);
    finish.push_back(Seconds(start));
    working = std::max(working, g_peak.load() - before);
    state.SetIterationTime(finish.back());
    const auto copy_start = std::chrono::steady_clock::now();
    std::memcpy(output.data(), frame.data(), frame_bytes);
    benchmark::ClobberMemory();
    copied.push_back(Seconds(copy_start));
    if (!made.ok()) {
      state.SkipWithError(made.status.message.c_str());
      return;
    }
  }
  state.counters["x_copy"] = Median(finish) / Median(copied);
  state.counters["frame_ms"] = Median(finish) * 1e3;
  state.counters["working_MB"] = static_cast<double>(working) / 1e6;
  state.counters["working_x_output"] = static_cast<double>(working) / frame_bytes;
}

// The fill alone over the medians' mask, measured, pulled and finished, as
// the finishing hands it rows (from cache: 8 of the medians' rows in turn)
// and takes its rows, against the same copy.
void BM_Fill(benchmark::State &state) {
  const cleanplate::Medians medians = ShotMedians();
  constexpr int kRows = 8;
  const std::size_t n = static_cast<std::size_t>(kWidth) * 3;
  std::vector<float> rows(n * kRows);
  // Takes the medians' rows 0, 270, 540 and so on to 1890, converted to float once, outside the
  // timing.
  for (int r = 0; r < kRows; ++r)
    for (std::size_t i = 0; i < n; ++i)
      rows[r * n + i] = cleanplate::HalfToFloat(medians.rgb[(r * (kHeight / kRows)) * n + i]);
  // Row 9 gives the stored row 1 again. The colours therefore do not belong to the mask's row,
  // which is fine for timing but makes the filled picture meaningless.
  const auto row = [&](int y) { return rows.data() + static_cast<std::size_t>(y % kRows) * n; };
  // Hands out the rows in order from 0 and cannot rewind, so each run of Finish gets a new one. It
  // keeps a reference to the lambda, which must outlive it.
  class Source final : public cleanplate::RowSource {
   public:
    explicit Source(const decltype(row) &of) : of_(of) {}
    void Next(float *rgb) override {
      const float *from = of_(y_++);
      std::copy(from, from + kWidth * 3, rgb);
    }

   private:
    const decltype(row) &of_;
    int y_ = 0;
  };
  const std::size_t frame_bytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
  std::vector<uint8_t> frame(frame_bytes, 1), output(frame_bytes, 0);
  std::vector<double> filled, copied;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Built inside the timed section, so its setup counts as part of the fill.
    cleanplate::Fill fill(kWidth, kHeight, medians.measured.data(), true);
    // Each pass goes through all the rows from the top before the next begins: Measure, then Pull,
    // then Finish, which draws its rows from the source.
    for (int y = 0; y < kHeight; ++y) fill.Measure(row(y));
    for (int y = 0; y < kHeight; ++y) fill.Pull(row(y));
    Source source(row);
    // Gives the callback a result that is used, so the compiler cannot discard the finished rows
    // as unread.
    float last = 0.0f;
    fill.Finish(source, [&](int, const float *rgb) { last += rgb[0]; });
    benchmark::DoNotOptimize(last);
    filled.push_back(Seconds(start));
    state.SetIterationTime(filled.back());
    const auto copy_start = std::chrono::steady_clock::now();
    std::memcpy(output.data(), frame.data(), frame_bytes);
    benchmark::ClobberMemory();
    copied.push_back(Seconds(copy_start));
  }
  state.counters["x_copy"] = Median(filled) / Median(copied);
  state.counters["frame_ms"] = Median(filled) * 1e3;
}

}  // namespace

int main(int argc, char **argv) {
  for (const sim::Depth depth : {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32}) {
    for (const int frames : {1, 8}) {
      const Case c{depth, frames};
      // Manual time takes only what SetIterationTime reports, so the copy run in the same
      // iteration is not added to the benchmark's time.
      benchmark::RegisterBenchmark(("Plate/" + c.Name()).c_str(), BM_Plate, c)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
  }
  for (const int smooth : {2, 8}) {
    benchmark::RegisterBenchmark(("Finish/8-bit/3840x2160/smooth" + std::to_string(smooth)).c_str(),
                                 BM_Finish, smooth)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::RegisterBenchmark("Fill/3840x2160", BM_Fill)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  // An unknown argument ends the program with 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
