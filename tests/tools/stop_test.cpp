// A stop signal counts from the moment it reaches the process, not from
// the moment its handler gets to run.
#include "stop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>

#include "failure.h"

namespace {

// The stop signals held back from this thread, as they are from the
// workers, and whatever was sent meanwhile taken back off on the way out.
class HeldHere {
 public:
  HeldHere() {
    sigemptyset(&stops_);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops_, s);
    pthread_sigmask(SIG_BLOCK, &stops_, &old_);
  }
  ~HeldHere() {
    const timespec none = {0, 0};
    while (sigtimedwait(&stops_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t stops_;
  sigset_t old_;
};

TEST(StopFlag, ASignalWaitingForItsHandlerStopsTheWork) {
  const struct {
    int signal;
    int code;
    const char *word;
  } cases[] = {
      {SIGINT, 130, "interrupted"}, {SIGTERM, 143, "terminated"}, {SIGHUP, 129, "hung up"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    const HeldHere held;
    const mtool::StopFlag stop;
    EXPECT_FALSE(stop.raised());
    EXPECT_NO_THROW(stop.ThrowIfRaised());
    ASSERT_EQ(pthread_kill(pthread_self(), c.signal), 0);
    EXPECT_EQ(mtool::PendingStopSignal(), c.signal);
    EXPECT_TRUE(stop.raised()) << "no handler has run, the flag is still clear";
    try {
      stop.ThrowIfRaised();
      ADD_FAILURE() << "carried on";
    } catch (const mtool::Failure &f) {
      EXPECT_EQ(f.code, c.code);
      EXPECT_EQ(std::string(f.what()), c.word);
    }
  }
  EXPECT_EQ(mtool::PendingStopSignal(), 0) << "taken back off";
}

// The recorded reason comes first: a failure elsewhere is not turned into
// a signal, nor a signal into another.
TEST(StopFlag, TheRecordedReasonWinsOverAPendingSignal) {
  const HeldHere held;
  ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
  mtool::StopFlag stop;
  stop.reason = SIGTERM;
  try {
    stop.ThrowIfRaised();
    ADD_FAILURE() << "carried on";
  } catch (const mtool::Failure &f) {
    EXPECT_EQ(f.code, 143);
  }
  stop.reason = mtool::StopFlag::kStopForFailure;
  try {
    stop.ThrowIfRaised();
    ADD_FAILURE() << "carried on";
  } catch (const mtool::Failure &f) {
    EXPECT_EQ(f.code, mtool::kExitModule);
  }
}

}  // namespace
