/*
 * Merges the progress of several workers into one bar. Callbacks update a worker's slot under the
 * mutex and call Draw, which adds finished frames to the fractions in hand and passes the result
 * to the status line. Draw takes no lock itself and expects its caller to hold it.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace mrender {

namespace {

// Where reading ends and rendering ends, as parts of a frame: a guess that
// is right enough for a bar, for files that compress.
constexpr double kRead = 0.15, kRender = 0.8;

// Rounds to the nearest second: 59.6 gives 1:00 and 3725 gives 1:02:05.
std::string Clock(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

ProgressBar::ProgressBar(int frames, int workers, bool enabled)
    : frames_(std::max(1, frames)),
      enabled_(enabled),
      line_(enabled),
      workers_(static_cast<std::size_t>(std::max(1, workers))) {}

void ProgressBar::Rows(int w, A_long current, A_long total) {
  if (!enabled_ || total <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Worker &worker = workers_[static_cast<std::size_t>(w)];
  // Only a falling count moves the worker to the second pass; FrameStarted sets it back to the
  // first.
  if (current < worker.last) worker.pass = 1;
  worker.last = current;
  const double pass = std::min(1.0, static_cast<double>(current) / total);
  // Both passes share the span from 0.15 to 0.8: halfway through the second, 0.15 + 0.65 * 1.5 / 2
  // = 0.6375.
  worker.fraction = kRead + (kRender - kRead) * (worker.pass + pass) / 2.0;
  Draw(false);
}

void ProgressBar::FrameStarted(int w) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  workers_[static_cast<std::size_t>(w)] = Worker{0.0, 0, 0, true};
  Draw(false);
}

void ProgressBar::Writing(int w) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  workers_[static_cast<std::size_t>(w)].fraction = kRender;
  Draw(false);
}

void ProgressBar::FrameDone(int w) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the slot along with the count keeps the frame from being counted twice.
  workers_[static_cast<std::size_t>(w)] = Worker{};
  ++done_;
  Draw(true);
}

void ProgressBar::Clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  line_.Clear();
}

void ProgressBar::Draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  double in_hand = 0.0;
  for (const Worker &w : workers_) in_hand += w.busy ? w.fraction : 0.0;
  const double fraction = std::min(1.0, (done_ + in_hand) / frames_);
  std::string rate;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (frames_ > 1 && done_ > 0 && elapsed > 0.0) {
    // With 4 of 20 frames done, 1.0 in hand and 10 s gone, the rate is 0.5 fps and the 15 left
    // take 0:30.
    const double fps = (done_ + in_hand) / elapsed;
    char text[64];
    std::snprintf(text, sizeof text, "  %.2f fps, %s left", fps,
                  Clock((frames_ - done_ - in_hand) / fps).c_str());
    rate = text;
  }
  line_.Show(fraction,
             "frame " + std::to_string(std::min(done_ + 1, frames_)) + "/" +
                 std::to_string(frames_) + rate,
             force);
}

}  // namespace mrender
