#include "stop.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "failure.h"

namespace mtool {

const char *SignalWord(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupted";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hung up";
    case SIGABRT:
      return "aborted inside a library";
    case SIGSEGV:
      return "crashed (invalid memory access)";
    case SIGBUS:
      return "crashed (bus error)";
    case SIGFPE:
      return "crashed (arithmetic fault)";
    case SIGILL:
      return "crashed (illegal instruction)";
    default:
      return "stopped";
  }
}

int PendingStopSignal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, signal) == 1) return signal;
  }
  return 0;
}

bool StopFlag::raised() const {
  return reason.load(std::memory_order_relaxed) != 0 || PendingStopSignal() != 0;
}

void StopFlag::ThrowIfRaised() const {
  int r = reason.load(std::memory_order_relaxed);
  if (r == 0) r = PendingStopSignal();
  if (r == 0) return;
  if (r == kStopForFailure) throw Failure(kExitModule, "stopped after a failure on another frame");
  throw Failure(128 + r, SignalWord(r));
}

namespace {

// ---- temporary files ---------------------------------------------------------

constexpr int kSlots = 1024;  // two per worker at most, 256 workers
constexpr std::size_t kPathBytes = 4096;

// A slot is reserved while its name is copied in and published once the
// name is whole: the handler removes published names only.
enum SlotState : int { kFree, kReserved, kPublished };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathBytes];
};

Slot g_slots[kSlots];
std::atomic<bool> g_closing{false};

// ---- signals -----------------------------------------------------------------

StopFlag *g_flag = nullptr;
const char *g_tool = "morvalen-render";
std::atomic<bool> g_main_waiting{false};
std::atomic<bool> g_final_report{false};
std::atomic<bool> g_ending{false};
// The last-resort reports, published whole through one pointer: any thread
// may take a signal, so the handler only ever reads texts that no longer
// change. Each set stays until the process ends.
struct Reports {
  std::string text[3];  // interrupted, terminated, hung up
};
std::atomic<const Reports *> g_reports{nullptr};
std::vector<std::unique_ptr<Reports>> g_all_reports;

// The signals of a crash, inside a library or ours; what ends the run on one.
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kCrashKinds = sizeof kCrashSignals / sizeof kCrashSignals[0];
struct CrashReports {
  CrashReportParts parts[kCrashKinds];
};
std::atomic<const CrashReports *> g_crash_reports{nullptr};
std::vector<std::unique_ptr<CrashReports>> g_all_crash_reports;

void WriteAll(int fd, const char *text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

void WriteAll(int fd, const std::string &text) { WriteAll(fd, text.data(), text.size()); }

// Texts added as the run goes and read by the crash handler: each entry is
// made whole, then linked in by one atomic store, and never freed, so the
// handler walks only what no thread will change again.
struct Entry {
  std::string text;
  std::atomic<const Entry *> next{nullptr};
};

class Ledger {
 public:
  void Add(const std::string &text) {
    auto *entry = new Entry;  // lives as long as the process
    entry->text = text;
    const std::lock_guard<std::mutex> lock(mutex_);
    (tail_ != nullptr ? tail_->next : head_).store(entry, std::memory_order_release);
    tail_ = entry;
  }
  // Writes the entries comma-separated; returns how many. Signal-safe.
  std::size_t WriteTo(int fd) const {
    std::size_t n = 0;
    for (const Entry *e = head_.load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire)) {
      if (n++ > 0) WriteAll(fd, ",", 1);
      WriteAll(fd, e->text);
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::atomic<const Entry *> head_{nullptr};
  Entry *tail_ = nullptr;
};

Ledger g_crash_frames, g_crash_written;

// A count in decimal, from a handler.
void WriteCount(int fd, std::size_t n) {
  char digits[24];
  int i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  WriteAll(fd, digits + i, sizeof digits - static_cast<std::size_t>(i));
}

// "morvalen-render: terminated" and the like, from a handler.
void SayWord(const char *word) {
  WriteAll(STDERR_FILENO, g_tool, std::strlen(g_tool));
  WriteAll(STDERR_FILENO, ": ", 2);
  WriteAll(STDERR_FILENO, word, std::strlen(word));
  WriteAll(STDERR_FILENO, "\n", 1);
}

// How long a first signal lets the run end on its own: a read or write
// between checks of the flag, or a library call that never checks it
// (a format probe on a stream), is not waited on longer.
constexpr unsigned kGraceSeconds = 2;

extern "C" void OnSignal(int signal) {
  const int saved_errno = errno;
  if (g_flag->reason.load() <= 0) {
    g_flag->reason.store(signal);
    alarm(kGraceSeconds);
    errno = saved_errno;
    return;
  }
  g_flag->hard.store(signal);
  if (g_main_waiting.load() || g_final_report.load()) {
    errno = saved_errno;
    return;
  }
  // Nobody to hand over to: end here, with only async-signal-safe calls.
  // The grace alarm may be taken by any thread, at the same time as a
  // second signal on the main thread: one of them ends the run, the other
  // waits for it, so that stdout gets one report.
  if (g_ending.exchange(true)) {
    for (;;) pause();
  }
  TempFiles::RemoveAll();
  const int first = g_flag->reason.load();
  if (const Reports *reports = g_reports.load()) {
    const std::string &report = reports->text[first == SIGTERM ? 1 : first == SIGHUP ? 2 : 0];
    WriteAll(STDOUT_FILENO, report.data(), report.size());
  }
  SayWord(SignalWord(first));
  _exit(128 + first);
}

// A crash cannot be carried on from, but its damage is bounded: no
// temporary file left, the report written, the signal's word said, and the
// exit code a shell gives a death by that signal.
extern "C" void OnCrash(int signal) {
  TempFiles::RemoveAll();
  const CrashReports *reports = g_final_report.load() ? nullptr : g_crash_reports.load();
  if (reports != nullptr) {
    for (int k = 0; k < kCrashKinds; ++k) {
      if (kCrashSignals[k] != signal) continue;
      const CrashReportParts &parts = reports->parts[k];
      WriteAll(STDOUT_FILENO, parts.before_frames);
      const std::size_t done = g_crash_frames.WriteTo(STDOUT_FILENO);
      WriteAll(STDOUT_FILENO, parts.before_count);
      WriteCount(STDOUT_FILENO, done);
      WriteAll(STDOUT_FILENO, parts.before_written);
      g_crash_written.WriteTo(STDOUT_FILENO);
      WriteAll(STDOUT_FILENO, parts.after_written);
    }
  }
  SayWord(SignalWord(signal));
  _exit(128 + signal);
}

// The grace after a first signal is over: the run ends as on a second one.
extern "C" void OnGraceOver(int) {
  const int saved_errno = errno;
  const int first = g_flag->reason.load();
  errno = saved_errno;
  if (first > 0) OnSignal(first);
}

}  // namespace

int TempFiles::Add(const std::string &path) {
  if (path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.load() == kFree &&
        g_slots[i].state.compare_exchange_strong(expected, kReserved)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(kPublished);
      // RemoveAll has begun: it may have passed this slot, so no file is made.
      if (g_closing.load()) {
        g_slots[i].state.store(kFree);
        return -2;
      }
      return i;
    }
  }
  return -1;
}

void TempFiles::Release(int slot) {
  if (slot >= 0 && slot < kSlots) g_slots[slot].state.store(kFree);
}

void TempFiles::RemoveAll() noexcept {
  g_closing.store(true);
  for (Slot &slot : g_slots) {
    if (slot.state.load() == kPublished) unlink(slot.path);
  }
}

void SetMainThreadWaiting(bool waiting) { g_main_waiting.store(waiting); }

void SetFinalReportStarted() { g_final_report.store(true); }

void SetLastResortReport(const std::string &interrupted, const std::string &terminated,
                         const std::string &hung_up) {
  g_all_reports.push_back(std::make_unique<Reports>(Reports{{interrupted, terminated, hung_up}}));
  g_reports.store(g_all_reports.back().get());
}

void AddCrashFrame(const std::string &entry) { g_crash_frames.Add(entry); }

void AddCrashWritten(const std::string &entry) { g_crash_written.Add(entry); }

void SetCrashReports(const std::function<CrashReportParts(int signal, const char *word)> &parts) {
  auto reports = std::make_unique<CrashReports>();
  for (int k = 0; k < kCrashKinds; ++k)
    reports->parts[k] = parts(kCrashSignals[k], SignalWord(kCrashSignals[k]));
  g_all_crash_reports.push_back(std::move(reports));
  g_crash_reports.store(g_all_crash_reports.back().get());
}

StopSignalsHeld::StopSignalsHeld() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &old_);
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void InstallSignalHandlers(StopFlag *flag, const char *tool) {
  static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
  static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");
  static_assert(std::atomic<const Reports *>::is_always_lock_free, "read from a signal handler");
  g_flag = flag;
  g_tool = tool;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a signal arriving during another's handler waits.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaddset(&action.sa_mask, SIGALRM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = OnGraceOver;
  sigaction(SIGALRM, &action, nullptr);
  // A crash is taken once: one inside the handler ends as the signal does.
  struct sigaction crash = {};
  crash.sa_handler = OnCrash;
  sigfillset(&crash.sa_mask);
  crash.sa_flags = SA_RESETHAND;
  for (int signal : kCrashSignals) sigaction(signal, &crash, nullptr);
}

}  // namespace mtool
