// Stopping a render cleanly: Ctrl-C and SIGTERM only record the signal; the
// effect sees it through PF_ABORT and PF_PROGRESS, file reads and writes
// between bands of rows.
#pragma once

#include <atomic>

namespace mrender {

struct StopFlag {
  // 0: carry on; a signal number; or kStopForFailure when another worker failed.
  std::atomic<int> reason{0};

  static constexpr int kStopForFailure = -1;

  bool raised() const { return reason.load(std::memory_order_relaxed) != 0; }
  // Throws the Failure that ends the run (128 + the signal), when raised.
  void ThrowIfRaised() const;
};

// The first SIGINT or SIGTERM raises `flag`; a second one ends the process at once.
void InstallSignalHandlers(StopFlag *flag);

}  // namespace mrender
