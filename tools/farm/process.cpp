/*
 * Runs another program, collects its output and waits for it, and passes stop signals on to it
 * meanwhile. Run makes the pipes, Spawn starts the child on their write ends, Drain reads until
 * those ends are closed, and only then is the child waited for. The signal handler and Run share
 * two globals, the current child's id and the first stop signal. There is room for one child id,
 * so two calls of Run at once would overwrite each other's.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace mfarm {

namespace {

// Read by the signal handler while Run changes it; 0 means there is no child to signal.
std::atomic<pid_t> g_child{0};
volatile sig_atomic_t g_stopped = 0;

// Does only what a signal handler may: sets a flag, loads an atomic and calls kill. The first
// signal is remembered, but later ones are passed on too.
void OnStop(int sig) {
  if (g_stopped == 0) g_stopped = sig;
  const pid_t child = g_child.load();
  if (child > 0) kill(child, sig);
}

}  // namespace

std::string Finished::Describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit " + std::to_string(code);
}

void ForwardStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a blocking call can end with EINTR, which is why Drain and Run retry on it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int Stopped() { return g_stopped; }

namespace {

// Starts argv with stdin from /dev/null, stdout on `out_fd` and stderr on
// `err_fd` (-1: this process's own); the posix_spawn error, or 0.
int Spawn(const std::vector<std::string> &argv, int out_fd, int err_fd, pid_t *pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec but the copies dup2 makes are not, so the child keeps just the
  // copies.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The child starts with default signal handling whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> args;
  // These pointers lead into argv's strings, which must stay unchanged until the spawn returns.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const int spawned = posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return spawned;
}

// Reads the child's stdout (and stderr, when err_fd is not -1) to their
// ends, then closes them.
void Drain(int out_fd, int err_fd, Finished &result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_fds = err_fd >= 0 ? 2 : 1;
  char buffer[65536];
  // Both pipes are read as data arrives. Reading one to its end first could hang once the child
  // had filled the other.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, which is how a closed pipe or an uncaptured stderr
      // drops out. Any event leads to a read, so a hang-up shows as a read of 0 bytes.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
}

}  // namespace

Finished Run(const std::vector<std::string> &argv, bool capture_err, pid_t *started) {
  Finished result;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (capture_err && pipe2(err, O_CLOEXEC) != 0)) {
    result.code = 127;
    result.err = std::string("cannot make a pipe: ") + std::strerror(errno);
    // If the second pipe failed, the first is open and must be closed; if the first failed, both
    // are still -1.
    for (int fd : {out[0], out[1]})
      if (fd >= 0) close(fd);
    return result;
  }
  pid_t pid = 0;
  const int spawned = Spawn(argv, out[1], capture_err ? err[1] : -1, &pid);
  // The parent's write ends must be closed before Drain, or the reads would never see the end of
  // the output.
  close(out[1]);
  if (capture_err) close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    if (capture_err) close(err[0]);
    result.code = 127;
    result.err = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  // Stored before g_stopped is tested: a signal after this line reaches the child through the
  // handler, and an earlier one is caught by the test.
  g_child.store(pid);
  if (started) *started = pid;
  // A stop that came just before the child existed is passed on now.
  if (g_stopped != 0) kill(pid, g_stopped);

  Drain(out[0], capture_err ? err[0] : -1, result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_child.store(0);
  if (WIFSIGNALED(status)) {
    // `code` stays -1 here, so ok() is false for a killed program.
    result.signal = WTERMSIG(status);
  } else {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

std::string ShellQuote(const std::string &word) {
  if (word.empty()) return "''";
  bool plain = true;
  for (char c : word) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("_-./:=,+@%#", c) != nullptr;
    if (!safe) plain = false;
  }
  // A leading '#' would start a comment, a leading '=' or '%' is harmless.
  if (plain && word[0] != '#') return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string CommandLine(const std::vector<std::string> &argv) {
  std::string line;
  for (const std::string &a : argv) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(a);
  }
  return line;
}

}  // namespace mfarm
