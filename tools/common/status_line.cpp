/*
 * Redraws one progress line in place on stderr and takes it away again. shown_ ties the two
 * together: it tells Clear whether there is a line to erase, and Show whether the time limit
 * applies.
 */
#include "status_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "library_lines.h"

namespace mtool {

void StatusLine::Show(double fraction, const std::string &text, bool force) {
  if (!enabled_) return;
  // A few redraws a second are enough for the eye and cost nothing.
  const auto now = std::chrono::steady_clock::now();
  // After Clear shown_ is false, so the next Show draws at once, even within the 100 ms.
  if (!force && shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  // Keeps the dash count below from going negative; 0.5 gives 15 marks, 15 dashes and 50%.
  fraction = std::clamp(fraction, 0.0, 1.0);
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '-');
  std::fprintf(ToolStderr(), "\r[%s] %3d%%  %s\033[K", bar.c_str(),
               static_cast<int>(fraction * 100.0), text.c_str());
  std::fflush(ToolStderr());
  shown_ = true;
}

void StatusLine::Clear() {
  if (!enabled_) return;
  if (shown_) std::fputs("\r\033[K", ToolStderr());
  shown_ = false;
  std::fflush(ToolStderr());
}

bool ProgressWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

}  // namespace mtool
