// Running the real morvalen-render on files a test writes, and rendering the
// same frames in-process through the simulated host for comparison.
#pragma once

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"
#include "temp_dir.h"

extern char **environ;

namespace tool_test {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
struct TempDir : support::TempDir {
  TempDir() : support::TempDir("morvalen-render-test") {}
};

inline void WriteImage(const std::string &path, int width, int height, int channels,
                       OIIO::TypeDesc type, const void *data, OIIO::TypeDesc data_type,
                       const std::function<void(OIIO::ImageSpec &)> &more = nullptr) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out) << path;
  OIIO::ImageSpec spec(width, height, channels, type);
  if (channels == 4) spec.attribute("oiio:UnassociatedAlpha", 1);
  if (more) more(spec);
  ASSERT_TRUE(out->open(path, spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(data_type, data)) << out->geterror();
  ASSERT_TRUE(out->close());
}

template <typename T>
struct Pixels {
  OIIO::ImageSpec spec;
  std::vector<T> values;  // width × height × channels, as stored (alpha not premultiplied)
};

template <typename T>
Pixels<T> ReadImage(const std::string &path, OIIO::TypeDesc as) {
  Pixels<T> p;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
  if (!in) return p;
  p.spec = in->spec();
  p.values.resize(static_cast<std::size_t>(p.spec.width) * p.spec.height * p.spec.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, p.spec.nchannels, as, p.values.data())) << in->geterror();
  return p;
}

// ---- the tool -------------------------------------------------------------------

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How the tool's process differs from the test's: its folder, its
// environment, its limits (set in the child between fork and exec).
struct Launch {
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS
  rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE: writes past it fail (EFBIG)
  uid_t user = 0;  // not 0: the tool runs as this user and group (the test must be root)
  rlim_t data = RLIM_INFINITY;  // RLIMIT_DATA
};

// An unprivileged user, for checks that mean nothing to root (CI runs as root).
constexpr uid_t kNobody = 65534;

// Starts the tool with stdout on `stdout_fd` and stderr into `err_path`.
inline pid_t StartTool(const std::vector<std::string> &args, const Launch &launch, int stdout_fd,
                       const std::string &err_path, const std::string &tool = "") {
  std::vector<std::string> all = {tool.empty() ? std::string(MORVALEN_RENDER_TOOL) : tool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto &[name, value] : launch.env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto &[name, value] : launch.env) env_strings.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls from here to exec
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(stdout_fd, 1);
    dup2(err, 2);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
    if (launch.user != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(launch.user) != 0 || setuid(launch.user) != 0)) {
      _exit(126);
    }
    struct rlimit limit;
    if (launch.address_space != RLIM_INFINITY) {
      limit.rlim_cur = limit.rlim_max = launch.address_space;
      setrlimit(RLIMIT_AS, &limit);
    }
    if (launch.data != RLIM_INFINITY) {
      limit.rlim_cur = limit.rlim_max = launch.data;
      setrlimit(RLIMIT_DATA, &limit);
    }
    if (launch.file_size != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails rather than kills
      limit.rlim_cur = limit.rlim_max = launch.file_size;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Runs the tool with `args` as `launch` says, stdout and stderr caught in
// files beside `dir` (named so as not to be mistaken for outputs).
inline Result RunToolWith(const TempDir &dir, const std::vector<std::string> &args,
                          const Launch &launch, const std::string &tool = "") {
  const std::string out_path =
      (dir.path().parent_path() / (dir.path().filename().string() + ".stdout")).string();
  const std::string err_path =
      (dir.path().parent_path() / (dir.path().filename().string() + ".stderr")).string();
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = StartTool(args, launch, out, err_path, tool);
  close(out);
  Result r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}

inline Result RunTool(const TempDir &dir, const std::vector<std::string> &args) {
  return RunToolWith(dir, args, Launch{});
}

inline std::string Describe(const Result &r) {
  return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Runs a tool with stderr on a terminal of its own (stdout a file): what
// the terminal showed, and stdout.
struct OnTerminal {
  int code = -1;
  std::string screen, out;
};

// `watch`, when given, sees the screen so far each time it grows, and may
// act on the process; it returns true when it has seen enough.
inline OnTerminal RunOnTerminal(
    const TempDir &dir, const std::vector<std::string> &args, const std::string &tool,
    const std::function<bool(const std::string &screen, pid_t pid)> &watch = nullptr) {
  OnTerminal t;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const std::string out_path = dir.path().string() + ".stdout";
  std::vector<std::string> all = {tool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int term = open(slave.c_str(), O_RDWR);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (term < 0 || out < 0) _exit(126);
    dup2(out, 1);
    dup2(term, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  char buffer[4096];
  bool watching = static_cast<bool>(watch);
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
    t.screen.append(buffer, static_cast<std::size_t>(n));
    if (watching) watching = !watch(t.screen, pid);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  t.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  t.out = Slurp(out_path);
  std::remove(out_path.c_str());
  return t;
}

// ---- the same frames in-process -----------------------------------------------------

// One effect instance in the simulated host, driven directly.
class Reference {
 public:
  Reference(sim::Depth depth, bool plate, bool lock = false,
            AEGP_ColorVal sample = {1.0, 0.0, 0.0, 0.0}, A_long screen = 2)
      : depth_(depth), module_(MORVALEN_MODULE_PATH), host_(module_.entry()) {
    EXPECT_EQ(host_.Start(), PF_Err_NONE);
    host_.params().screen_color = screen;
    host_.params().clean_plate_layer = plate ? 7 : 0;
    host_.params().lock_sample = lock;
    host_.params().sample = sample;
  }
  ~Reference() {
    EXPECT_EQ(host_.Finish(), PF_Err_NONE);
    EXPECT_TRUE(host_.problems().empty()) << host_.ProblemsText();
  }

  // Host pixels (ARGB of the depth's type, packed) in, host pixels out.
  std::vector<uint8_t> Render(const std::vector<uint8_t> &source, int w, int h,
                              const std::vector<uint8_t> *plate = nullptr, int pw = 0, int ph = 0) {
    sim::World *s = host_.NewWorld(depth_, w, h);
    sim::World *o = host_.NewWorld(depth_, w, h);
    Copy(source, s);
    host_.SetSource(s);
    host_.SetOutput(o);
    if (plate != nullptr) {
      sim::World *p = host_.NewWorld(depth_, pw, ph);
      Copy(*plate, p);
      host_.AddLayer(7, p);
    }
    std::memset(host_.out_data().return_msg, 0, sizeof host_.out_data().return_msg);
    EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE);
    message_ = host_.out_data().return_msg;
    std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * sim::BytesPerPixel(depth_));
    const std::size_t row = static_cast<std::size_t>(w) * sim::BytesPerPixel(depth_);
    for (int y = 0; y < h; ++y) std::memcpy(out.data() + y * row, o->Row<uint8_t>(y), row);
    return out;
  }

  AEGP_ColorVal sample() { return host_.params().sample; }
  const std::string &message() const { return message_; }

 private:
  void Copy(const std::vector<uint8_t> &pixels, sim::World *w) {
    const std::size_t row = static_cast<std::size_t>(w->pf.width) * sim::BytesPerPixel(depth_);
    for (int y = 0; y < w->pf.height; ++y)
      std::memcpy(w->Row<uint8_t>(y), pixels.data() + y * row, row);
  }

  sim::Depth depth_;
  sim::Module module_;
  sim::Host host_;
  std::string message_;
};

}  // namespace tool_test
