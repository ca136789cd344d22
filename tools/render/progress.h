// The progress bar on stderr: reading each frame, the effect's own
// PF_PROGRESS calls over its two passes, writing; frames per second and the
// time left on sequences, drawn by the tools' status line.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ae_effect.h"
#include "status_line.h"

namespace mrender {

class ProgressBar {
 public:
  // Draws only when `enabled` (stderr a terminal, not --quiet).
  ProgressBar(int frames, int workers, bool enabled);

  // From worker `w`'s PF_PROGRESS: `current` rows of `total` done in the
  // current pass; the count starting again marks the second pass.
  void Rows(int w, A_long current, A_long total);
  void FrameStarted(int w);  // reading its files
  void Writing(int w);       // the effect is done, the files are being written
  void FrameDone(int w);
  // Takes the bar off the line, so that a report line can be printed; it
  // comes back with the next update.
  void Clear();
  void Finish() { Clear(); }

 private:
  void Draw(bool force);

  struct Worker {
    double fraction = 0.0;  // of the frame in hand
    A_long last = 0;
    int pass = 0;
    bool busy = false;
  };

  std::mutex mutex_;
  const int frames_;
  const bool enabled_;
  mtool::StatusLine line_;
  int done_ = 0;
  std::vector<Worker> workers_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace mrender
