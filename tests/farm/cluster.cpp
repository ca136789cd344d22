/*
 * Boots a throwaway Slurm cluster by writing a slurm.conf, spawning the daemons as child processes
 * and polling until both nodes report idle. The constructor's order matters: folders, key, ports
 * and configuration come first, then munged, the controller and the nodes, as each daemon needs
 * what precedes it. The process ids kept in daemons_ are the shared state: CheckAlive polls them
 * during the boot and StopAll ends them in reverse. Client commands such as sinfo and squeue go
 * through Command and find the cluster by the SLURM_CONF that the constructor sets for this
 * process.
 */
#include "cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.h"

// posix_spawnp takes the child's environment explicitly; passing this one hands the daemons the
// process's variables, SLURM_CONF among them.
extern char **environ;

namespace fs = std::filesystem;

namespace farmtest {

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last `lines` lines of a log.
std::string Tail(const std::string &text, std::size_t lines) {
  // Walks back one newline per pass, and once more than `lines` because the log's final newline is
  // the first one found. With "a\nb\nc\n" and 1, start goes 6, 5, 3 and the result is "c\n".
  std::size_t start = text.size();
  for (std::size_t n = 0; n <= lines && start > 0; ++n) {
    const std::size_t newline = text.rfind('\n', start - 1);
    // Fewer lines than asked for: the whole text is the tail.
    if (newline == std::string::npos) return text;
    start = newline;
  }
  // After the loop start sits on a newline, so the tail begins one past it; an empty text never
  // enters the loop.
  return start < text.size() ? text.substr(start + 1) : std::string();
}

// Ports the kernel has free now, all held at once so that they differ.
std::vector<int> FreePorts(int count) {
  std::vector<int> fds, ports;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, which asks the kernel to pick a port; getsockname then reads back its
    // choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
      throw std::runtime_error(std::string("no free port on 127.0.0.1: ") + std::strerror(errno));
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  // Closed only once all are chosen. From here until a daemon binds its port, nothing reserves it.
  for (int fd : fds) close(fd);
  return ports;
}

// A daemon's program: on PATH, or in the sbin folders Debian puts it in,
// which a user's PATH often lacks.
std::string Daemon(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    // An unset PATH leaves an empty first folder, which is skipped; it would otherwise turn into a
    // lookup in the root folder.
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Starts a child with no input and both output streams appended to `log`. The caller owns the
// returned process id and must wait for it.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so stdout already points at the log when stderr is made a
  // copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char *> args;
  // The pointers borrow argv's strings, which outlive the call.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, so rc is what strerror needs here, not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

Output Command(const std::vector<std::string> &argv) {
  const mfarm::Finished f = mfarm::Run(argv, true);
  return {f.signal ? -1 : f.code, f.out, f.err};
}

// The folder is made absolute because it is written into slurm.conf and the daemons' arguments,
// which must not depend on a working directory.
Cluster::Cluster(const std::string &folder) : folder_(fs::absolute(folder).string()) {
  for (const char *sub : {"state", "spool/n1", "spool/n2", "log", "munge", "etc"})
    fs::create_directories(folder_ + "/" + sub);
  // munged insists on a key only its owner reads, in a folder others cannot write.
  const std::string key = folder_ + "/munge/munge.key";
  {
    // The inner scope closes the stream, so the whole key is written before its mode changes and
    // munged reads it.
    std::random_device random;
    std::ofstream k(key, std::ios::binary);
    for (int i = 0; i < 1024; ++i) k.put(static_cast<char>(random() & 0xff));
  }
  chmod(key.c_str(), 0400);
  chmod((folder_ + "/munge").c_str(), 0755);
  const std::string socket = folder_ + "/munge/munge.socket";

  // Slurm's users must be whoever runs the test: root on CI, anyone else here.
  const passwd *pw = getpwuid(geteuid());
  if (!pw) throw std::runtime_error("no user name for uid " + std::to_string(geteuid()));
  const std::string user = pw->pw_name;
  // One port each for the controller, n1 and n2; both nodes share one address and are told apart
  // by port.
  const std::vector<int> ports = FreePorts(3);
  conf_ = folder_ + "/etc/slurm.conf";
  std::ofstream c(conf_);
  c << "ClusterName=morvalen-farm-test\n"
    << "SlurmctldHost=localhost(127.0.0.1)\n"
    << "SlurmctldPort=" << ports[0] << "\n"
    << "SlurmUser=" << user << "\nSlurmdUser=" << user << "\n"
    << "AuthType=auth/munge\nCredType=cred/munge\n"
    // A short credential life also shortens the wait before a requeued task runs again.
    << "AuthInfo=socket=" << socket << ",cred_expire=10\n"
    << "StateSaveLocation=" << folder_ << "/state\n"
    << "SlurmdSpoolDir=" << folder_ << "/spool/%n\n"
    << "SlurmctldPidFile=" << folder_ << "/state/slurmctld.pid\n"
    << "SlurmdPidFile=" << folder_ << "/spool/slurmd-%n.pid\n"
    << "SlurmctldLogFile=" << folder_ << "/log/slurmctld.log\n"
    << "SlurmdLogFile=" << folder_ << "/log/slurmd-%n.log\n"
    << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
    << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
    << "JobCompType=jobcomp/none\nMpiDefault=none\nMailProg=/bin/true\n"
    << "SchedulerType=sched/backfill\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
    << "SchedulerParameters=batch_sched_delay=0,sched_interval=2,bf_interval=1\n"
    << "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny\n"
    // An admin-downed node stays down until resumed, as on a real farm.
    << "ReturnToService=1\nKillWait=5\nMinJobAge=600\nJobRequeue=1\nSlurmdTimeout=30\n"
    << "NodeName=n1 NodeAddr=127.0.0.1 NodeHostname=localhost Port=" << ports[1]
    << " CPUs=2 State=UNKNOWN\n"
    << "NodeName=n2 NodeAddr=127.0.0.1 NodeHostname=localhost Port=" << ports[2]
    << " CPUs=2 State=UNKNOWN\n"
    << "PartitionName=farm Nodes=n1,n2 Default=YES MaxTime=INFINITE State=UP\n";
  // Closing flushes the file, which the daemons read as soon as they start.
  c.close();
  // Overwrites an earlier value, so a second boot in the same process points clients at its own
  // cluster.
  setenv("SLURM_CONF", conf_.c_str(), 1);

  // A constructor that throws never gets its destructor run, so the catch below has to stop
  // whatever was already started.
  try {
    Start("munged", {Daemon("munged"), "--foreground", "--force", "--socket=" + socket,
                     "--key-file=" + key, "--pid-file=" + folder_ + "/munge/munged.pid",
                     "--log-file=" + folder_ + "/log/munged.log",
                     "--seed-file=" + folder_ + "/munge/munged.seed"});
    // 100 waits of 50 ms make the 5 s named in the error; CheckAlive cuts the wait short if munged
    // has exited.
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) {
      CheckAlive();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(socket)) throw std::runtime_error("munged made no socket in 5 s");
    Start("slurmctld", {Daemon("slurmctld"), "-D", "-f", conf_});
    Start("slurmd-n1", {Daemon("slurmd"), "-D", "-N", "n1", "-f", conf_});
    Start("slurmd-n2", {Daemon("slurmd"), "-D", "-N", "n2", "-f", conf_});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // While the controller does not answer yet, NodeState gives "unknown", which simply counts as
    // not idle.
    while (NodeState("n1") != "idle" || NodeState("n2") != "idle") {
      CheckAlive();
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the nodes are not idle after 30 s (n1 " + NodeState("n1") +
                                 ", n2 " + NodeState("n2") + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  } catch (const std::exception &e) {
    // The logs are read before StopAll, so shutdown messages cannot push the cause out of the
    // short tails.
    const std::string why = std::string(e.what()) + "\n" + Logs();
    StopAll();
    throw std::runtime_error("the test's Slurm cluster did not start: " + why);
  }
}

Cluster::~Cluster() {
  // Cancelling and draining need a live controller, so both come before StopAll. A queue still
  // busy after 20 s does not hold up the shutdown.
  Command({"scancel", "--partition=farm"});
  WaitForEmptyQueue(20);
  StopAll();
}

void Cluster::Start(const std::string &name, const std::vector<std::string> &argv) {
  // Spawn runs first, so a daemon that could not start leaves no entry. Its output file lies in
  // the log folder, where Logs picks it up.
  daemons_.emplace_back(name, Spawn(argv, folder_ + "/log/" + name + ".out"));
}

void Cluster::CheckAlive() const {
  for (const auto &[name, pid] : daemons_) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a running child and its id once it has ended.
    if (waitpid(pid, &status, WNOHANG) == pid)
      throw std::runtime_error(name + " ended at start (" +
                               (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status))) +
                               ")");
  }
}

void Cluster::StopAll() {
  // The nodes first, the controller, then the credentials they all use.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
    const pid_t pid = it->second;
    kill(pid, SIGTERM);
    int status = 0;
    bool gone = false;
    // Each daemon gets up to 5 s to end after SIGTERM before it is killed.
    for (int i = 0; i < 100 && !gone; ++i) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      // A negative result also counts as gone: there is no such child left to wait for, as when
      // CheckAlive has already collected it.
      gone = r == pid || r < 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  // Leaves nothing for a second call to signal.
  daemons_.clear();
}

std::string Cluster::Scontrol(const std::vector<std::string> &args) const {
  std::vector<std::string> argv{"scontrol"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Output o = Command(argv);
  if (o.code != 0) throw std::runtime_error("scontrol failed: " + o.err);
  return o.out;
}

bool Cluster::WaitForEmptyQueue(int seconds) const {
  // Five polls a second: 20 seconds make 100 polls, plus the time squeue itself takes. Zero
  // seconds returns false without asking.
  for (int i = 0; i < seconds * 5; ++i) {
    const Output o = Command({"squeue", "--noheader"});
    // A failing squeue may also print nothing, so the exit code must be zero as well.
    if (o.code == 0 && o.out.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string Cluster::NodeState(const std::string &node) const {
  const Output o = Command({"sinfo", "--noheader", "--nodes=" + node, "--format=%t"});
  // sinfo's line ends in a newline, stripped below so that callers can compare the state with
  // "idle" exactly.
  std::string s = o.code == 0 ? o.out : "unknown";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string Cluster::Logs() const {
  std::string logs;
  for (const auto &entry : fs::directory_iterator(folder_ + "/log"))
    logs +=
        "--- " + entry.path().filename().string() + "\n" + Tail(ReadFile(entry.path().string()), 8);
  return logs;
}

}  // namespace farmtest
