// Stopping a render cleanly: the first SIGINT, SIGTERM or SIGHUP only
// records the signal; the effect sees it through PF_ABORT and PF_PROGRESS,
// file reads and writes between bands of rows. A second one (as `timeout`
// and farm managers send, or a user pressing Ctrl-C twice) stops at once,
// but still removes every temporary file and still reports; so does a run
// still going two seconds after the first (SIGALRM), stuck in a library call.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>

namespace mtool {

struct StopFlag {
  // 0: carry on; a signal number; or kStopForFailure when another worker failed.
  std::atomic<int> reason{0};
  // The signal that asked a second time: stop without waiting for the workers.
  std::atomic<int> hard{0};

  static constexpr int kStopForFailure = -1;

  // Also true while a stop signal waits for its handler (see PendingStopSignal).
  bool raised() const;
  // Throws the Failure that ends the run (128 + the signal), when raised.
  void ThrowIfRaised() const;
};

// A SIGINT, SIGTERM or SIGHUP sent to the process whose handler has not
// run yet, else 0. Only the main thread takes them, and under load it may
// get to run only after a worker has read, rendered and kept a frame that
// came after the signal; raised() and ThrowIfRaised() count it as given.
int PendingStopSignal();

// Installs the handlers for SIGINT, SIGTERM and SIGHUP on `flag`. A second
// signal ends the process from the handler (temporary files removed, the
// last-resort report written if one is set, the signal's word on stderr
// after `tool`, a name that lives as long as the process) unless the main
// thread is waiting on the workers: then it only sets `hard`, and the main
// thread ends the run.
void InstallSignalHandlers(StopFlag *flag, const char *tool);

// Whether the main thread is waiting on the workers and handles a second
// signal itself.
void SetMainThreadWaiting(bool waiting);

// What the handler writes to stdout when it ends the process itself (the
// JSON report of a run that has done no frame yet); set before any frame.
void SetLastResortReport(const std::string &interrupted, const std::string &terminated,
                         const std::string &hung_up);

// What the handler writes to stdout when the run crashes (SIGABRT, SIGSEGV,
// SIGBUS, SIGFPE, SIGILL; a library's abort cannot be caught otherwise):
// the document around its three lists, as the report would be at the
// crash: the frames done (their entries, comma-separated, between
// `before_frames` and `before_count`), how many (after `before_count`) and
// the files written whole (between `before_written` and `after_written`).
// The lists hold what AddCrashFrame and AddCrashWritten were given so far.
struct CrashReportParts {
  std::string before_frames, before_count, before_written, after_written;
};
// `parts` is asked once per signal, with its word, now. The handler also
// removes the temporary files and ends with 128 + the signal.
void SetCrashReports(const std::function<CrashReportParts(int signal, const char *word)> &parts);

// A frame done, as its entry (a JSON value) in the crash report's frames;
// from any thread. Kept for the handler, which allocates nothing: it walks
// what was published before it.
void AddCrashFrame(const std::string &entry);
// A file written whole, as a JSON string; from any thread.
void AddCrashWritten(const std::string &entry);

// Holds SIGINT, SIGTERM and SIGHUP back from this thread (and the threads
// it starts) while it lives.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld &) = delete;
  StopSignalsHeld &operator=(const StopSignalsHeld &) = delete;

 private:
  sigset_t old_;
};

// The run's own report is being written: from now on a second signal is
// left to the run, which is about to end, so that stdout gets one report.
void SetFinalReportStarted();

// Exit text and code of a signal: "interrupted", 130 and so on.
const char *SignalWord(int signal);

// Temporary files being written. Each is removed on every exit road,
// including from the signal handler, which is why the names sit in fixed
// slots rather than in a container that may be moving.
class TempFiles {
 public:
  // Records `path` before the file is made; returns its slot, or -1 when
  // the path is too long to hold (then the caller refuses to write).
  static int Add(const std::string &path);
  // The file is gone or renamed into place.
  static void Release(int slot);
  // Removes every recorded file; after it, Add refuses (returns -2) so that
  // no worker starts a new one. Safe in a signal handler.
  static void RemoveAll() noexcept;
};

}  // namespace mtool
