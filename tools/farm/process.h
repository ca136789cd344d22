// Other programs run by argv, never through a shell, and the quoting used
// where a command line must be written out for one (sbatch scripts, --dry-run).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mfarm {

struct Finished {
  int code = -1;   // the exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  std::string out, err;
  bool ok() const { return code == 0; }
  std::string Describe() const;  // "exit 3", "killed by signal 9"
};

// Runs argv (the program searched on PATH when it names no folder) with
// stdin from /dev/null, stdout captured, stderr captured or passed through.
// `started`, when given, learns the child's id as soon as it runs. A program
// that cannot be started is reported as exit 127 with the reason in err.
Finished Run(const std::vector<std::string> &argv, bool capture_err, pid_t *started = nullptr);

// SIGTERM, SIGINT and SIGHUP are passed on to the child Run started and
// remembered; Stopped() gives the first one (0 for none).
void ForwardStopSignals();
int Stopped();

// A word the POSIX shell reads back as exactly `word`.
std::string ShellQuote(const std::string &word);
std::string CommandLine(const std::vector<std::string> &argv);

}  // namespace mfarm
