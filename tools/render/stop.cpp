/*
 * Turns SIGINT and SIGTERM into a number in one shared atomic, which ThrowIfRaised later converts
 * into a Failure on the caller's own thread.
 */
#include "stop.h"

#include <csignal>

#include "failure.h"

namespace mrender {

void StopFlag::ThrowIfRaised() const {
  const int r = reason.load(std::memory_order_relaxed);
  if (r == 0) return;
  if (r == kStopForFailure) throw Failure(kExitModule, "stopped after a failure on another frame");
  // SIGINT, 2, gives 130.
  throw Failure(128 + r, r == SIGINT ? "interrupted" : "terminated");
}

namespace {

StopFlag *g_flag = nullptr;

extern "C" void OnSignal(int signal) {
  // A failure's -1 is not above 0, so a signal after it is still only recorded.
  if (g_flag->reason.load() > 0) {  // asked twice: stop now
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  g_flag->reason.store(signal);
}

}  // namespace

void InstallSignalHandlers(StopFlag *flag) {
  static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
  // Set before sigaction, since OnSignal dereferences it.
  g_flag = flag;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace mrender
