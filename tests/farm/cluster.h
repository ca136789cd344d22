// A private Slurm cluster for the farm tests: munged with its own key and
// socket, slurmctld and two slurmd nodes (n1, n2), all on 127.0.0.1 with free
// ports, their state, spool and logs in one folder, started and stopped by
// process id. Nothing is written outside that folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace farmtest {

struct Output {
  int code = -1;  // -1: ended by a signal
  std::string out, err;
};

// Runs argv with the environment this process has, stdout and stderr captured.
Output Command(const std::vector<std::string> &argv);

class Cluster {
 public:
  // Boots the daemons in `folder` (which must exist) and waits until both
  // nodes are idle. Throws std::runtime_error naming the daemon that did not
  // come up and the end of its log.
  explicit Cluster(const std::string &folder);
  ~Cluster();  // cancels every job, then stops the daemons
  Cluster(const Cluster &) = delete;
  Cluster &operator=(const Cluster &) = delete;

  // The slurm.conf clients need; SLURM_CONF is set to it for this process.
  const std::string &conf() const { return conf_; }
  std::string Scontrol(const std::vector<std::string> &args) const;  // throws on failure
  // Waits until the queue is empty (true) or `seconds` pass (false).
  bool WaitForEmptyQueue(int seconds) const;
  // Each node's state as sinfo reports it ("idle", "down*", …).
  std::string NodeState(const std::string &node) const;
  std::string Logs() const;  // the end of each daemon's log, for a failure message

 private:
  void Start(const std::string &name, const std::vector<std::string> &argv);
  void CheckAlive() const;
  void StopAll();

  std::string folder_, conf_;
  std::vector<std::pair<std::string, pid_t>> daemons_;  // started order
};

}  // namespace farmtest
