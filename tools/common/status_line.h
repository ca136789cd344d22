// One line on stderr that redraws itself, on a terminal only: a bar, its
// share done and a text. Both tools' progress draws through it, so that
// it looks the same and shares stderr with the warnings the same way.
#pragma once

#include <chrono>
#include <string>

namespace mtool {

class StatusLine {
 public:
  // Draws only when `enabled` (stderr a terminal, not --quiet).
  explicit StatusLine(bool enabled) : enabled_(enabled) {}
  ~StatusLine() { Clear(); }
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;

  bool enabled() const { return enabled_; }
  // "[#####-----]  50%  TEXT"; a few redraws a second unless `force`.
  void Show(double fraction, const std::string &text, bool force);
  // Takes the line away, so that another can be printed; it comes back with
  // the next Show.
  void Clear();

 private:
  const bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// The enabled flag of a tool's progress: stderr a terminal, and not --quiet.
bool ProgressWanted(bool quiet);

}  // namespace mtool
