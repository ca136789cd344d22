// morvalen-render as a pipeline runs it: full disks, signals sent twice,
// memory limits, farm restarts and splits, odd names, and the JSON record
// whatever the end of the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
using nlohmann::json;

void WriteShotPair(const TempDir &dir, const std::string &source, const std::string &plate,
                   int w = 20, int h = 12, int channels = 3,
                   OIIO::TypeDesc type = OIIO::TypeDesc::UINT8, unsigned seed = 1) {
  const Shot shot = MakeShot(w, h, seed, channels == 4, false);
  if (!source.empty()) WriteShotImage(dir / source, shot.source, w, h, channels, type);
  if (!plate.empty()) WriteShotImage(dir / plate, shot.plate, w, h, channels, type);
}

// Names in the folder that are not what the test wrote: outputs and temporaries.
std::vector<std::string> NamesBesides(const TempDir &dir, const std::vector<std::string> &inputs) {
  std::vector<std::string> names;
  for (const std::string &n : dir.Names()) {
    if (std::find(inputs.begin(), inputs.end(), n) == inputs.end()) names.push_back(n);
  }
  return names;
}

ino_t IdOfFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

json ParseJson(const Result &r) {
  json j = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "stdout is not one JSON document:\n" << Describe(r);
  return j;
}

// ---- writes that fail ----------------------------------------------------------------

// Every format's writer, the contact sheet's included, meets a file-size
// limit: the write fails as on a full disk. The run must say so with exit 5
// and leave neither the file nor a temporary one.
TEST(FullDisk, EveryWriteErrorReachesTheExitCodeAndLeavesNoFile) {
  TempDir dir;
  WriteShotPair(dir, "s.png", "p.png", 640, 480);
  const Launch small_disk{"", {}, RLIM_INFINITY, 8 * 1024};
  struct Case {
    std::vector<std::string> args;
  } const cases[] = {
      {{"-o", dir / "o.png"}},
      {{"-o", dir / "o.jpg"}},
      {{"-o", dir / "o.tif"}},
      {{"-o", dir / "o.exr"}},
      {{"-o", dir / "o.dpx"}},
      {{"--compare", dir / "c.png"}},
      {{"--compare", dir / "c.jpg", "--json"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {dir / "s.png", "--clean-plate", dir / "p.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunToolWith(dir, args, small_disk);
    EXPECT_EQ(r.code, 5) << Describe(r);
    EXPECT_NE(r.err.find("morvalen-render: cannot write"), std::string::npos) << r.err;
    // The cause in the tool's words, whatever the format's library said.
    EXPECT_NE(r.err.find("the file-size limit (ulimit -f) was reached"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
    EXPECT_EQ(NamesBesides(dir, {"p.png", "s.png"}), std::vector<std::string>{});
    if (c.args.back() == "--json") {
      const json j = ParseJson(r);
      EXPECT_EQ(j["failure"]["exit_code"], 5);
      EXPECT_EQ(j["exit_code"], 5);
    }
  }
  // The same files are written whole without the limit.
  const Result r = RunTool(dir, {dir / "s.png", "--clean-plate", dir / "p.png", "-o", dir / "o.jpg",
                                 "--compare", dir / "c.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(ReadValues(dir / "o.jpg").w, 640);
  EXPECT_EQ(NamesBesides(dir, {"p.png", "s.png"}), (std::vector<std::string>{"c.png", "o.jpg"}));
}

// A real full disk, where the test may mount a small one (root in CI).
TEST(FullDisk, SmallTmpfs) {
  TempDir dir;
  fs::create_directory(dir / "full");
  if (geteuid() != 0 ||
      std::system(
          ("mount -t tmpfs -o size=200k tmpfs '" + (dir / "full") + "' 2>/dev/null").c_str()) !=
          0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount '" + path + "'").c_str()); }
  } unmount{dir / "full"};
  WriteShotPair(dir, "s.png", "p.png", 640, 400);
  {  // the disk all but full
    std::ofstream filler(dir / "full/filler", std::ios::binary);
    filler << std::string(180 * 1024, 'x');
  }
  for (const char *name : {"o.png", "o.jpg", "o.tif", "o.exr", "o.dpx"}) {
    SCOPED_TRACE(name);
    const Result r =
        RunTool(dir, {dir / "s.png", "--clean-plate", dir / "p.png", "-o",
                      dir / ("full/" + std::string(name)), "--compare", dir / "full/c.png"});
    EXPECT_EQ(r.code, 5) << Describe(r);
    EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TIFF"), std::string::npos) << r.err;
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir / "full"))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"filler"});
  }
  // The plate maker's writes likewise.
  const Result r =
      RunToolWith(dir, {dir / "s.png", "-o", dir / "full/p.tif"}, Launch{}, MORVALEN_PLATE_TOOL);
  EXPECT_EQ(r.code, 5) << Describe(r);
  EXPECT_NE(r.err.find("morvalen-plate: cannot write plate"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
}

// ---- signals ---------------------------------------------------------------------------

// Waits for a file whose name starts with `prefix` to be made in the
// watched folder; false when the tool ends first.
bool WaitForCreation(int inotify_fd, const std::string &prefix, pid_t tool) {
  alignas(inotify_event) char buffer[4096];
  while (true) {
    pollfd p = {inotify_fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      if (waitpid(tool, nullptr, WNOHANG) != 0) return false;
      continue;
    }
    const ssize_t n = read(inotify_fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (char *q = buffer; q < buffer + n;) {
      const inotify_event *e = reinterpret_cast<const inotify_event *>(q);
      if (e->len > 0 && std::string(e->name).rfind(prefix, 0) == 0) return true;
      q += sizeof(inotify_event) + e->len;
    }
  }
}

// The tool rendering s.png over p.png into `output` with --json, its
// stdout into a pipe, once its temporary file for `output` has appeared;
// pid 0 when it ended before writing.
struct Writing {
  pid_t pid = 0;
  int out = -1;  // the read end of the tool's stdout
  std::string err_path;
};

Writing StartWriting(const TempDir &dir, const std::string &output) {
  Writing w;
  w.err_path = dir.path().string() + ".stderr";
  const int watch = inotify_init1(IN_CLOEXEC);
  int out_pipe[2];
  if (watch < 0 || inotify_add_watch(watch, dir.path().c_str(), IN_CREATE) < 0 ||
      pipe(out_pipe) != 0) {
    ADD_FAILURE() << "no watch or pipe: " << std::strerror(errno);
    return w;
  }
  const pid_t pid =
      StartTool({dir / "s.png", "--clean-plate", dir / "p.png", "-o", dir / output, "--json"},
                Launch{}, out_pipe[1], w.err_path);
  close(out_pipe[1]);
  w.out = out_pipe[0];
  if (WaitForCreation(watch, "." + output + ".partial-", pid)) w.pid = pid;
  close(watch);
  return w;
}

// All a pipe holds until its writer closes it; the pipe is closed after.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// The signal twice while the output is being written, as `timeout -s INT`
// sends it (to the process, then its group) or a user pressing Ctrl-C
// twice: the run ends with the signal's code, its word on stderr, the JSON
// record on stdout, and no file of any kind left.
TEST(Signals, SentTwiceDuringAWriteLeaveNoPartialFile) {
  // Two of one signal may merge into one while pending; two different ones
  // never do, but may be taken in either order: the run ends with the code
  // of whichever came first.
  struct Case {
    const char *output;
    int first, second;
  } const cases[] = {
      {"o.png", SIGINT, SIGINT},   {"o.png", SIGINT, SIGTERM}, {"o.tif", SIGINT, SIGTERM},
      {"o.jpg", SIGTERM, SIGTERM}, {"o.exr", SIGHUP, SIGTERM},
  };
  TempDir dir;
  // Big enough that writing takes a while; what is checked holds however the race goes.
  WriteShotPair(dir, "s.png", "p.png", 1600, 1200, 3, OIIO::TypeDesc::UINT16);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + strsignal(c.first) + ", " + strsignal(c.second));
    const Writing run = StartWriting(dir, c.output);
    ASSERT_NE(run.pid, 0) << "the tool ended before writing";
    const pid_t pid = run.pid;
    const std::string &err_path = run.err_path;
    kill(pid, c.first);
    kill(pid, c.second);
    const std::string out = ReadToEnd(run.out);
    int status = 0;
    waitpid(pid, &status, 0);
    // Two of one signal that merged are one: the file being written is then
    // finished and kept whole. Never a part of one, nor a temporary file.
    const std::vector<std::string> left = NamesBesides(dir, {"p.png", "s.png"});
    const bool kept = left == std::vector<std::string>{c.output};
    EXPECT_TRUE(left.empty() || (kept && c.first == c.second)) << ::testing::PrintToString(left);
    if (kept) {
      EXPECT_GT(ReadValues(dir / c.output).w, 0);
    }
    fs::remove(dir / c.output);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "killed by signal " << WTERMSIG(status);
      continue;
    }
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 128 + c.first || code == 128 + c.second) << code;
    const char *word = code == 130 ? "interrupted" : code == 143 ? "terminated" : "hung up";
    // Its word last; before it, if anything, the tool's own warnings.
    const std::string err = Slurp(err_path);
    std::remove(err_path.c_str());
    const std::string last = std::string("morvalen-render: ") + word + "\n";
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
    std::istringstream lines(err.substr(0, err.size() - last.size()));
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.rfind("morvalen-render: warning: ", 0), 0u) << err;
    const json j = json::parse(out, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "stdout is not one JSON document: " << out;
      continue;
    }
    EXPECT_EQ(j["failure"]["exit_code"], code);
    EXPECT_EQ(j["failure"]["message"], word);
  }
}

// Once while a file is being written: the file is finished, kept and named
// in the record, and the run stops there rather than throw the work away.
// The tool is held still the moment its temporary file appears, so the
// signal lands inside the write however busy the machine; a frame that
// writes in a tenth of a second leaves the grace after a first signal
// (two seconds) far from the end of the write.
TEST(Signals, OnceDuringAWriteKeepsTheFileWrittenWhole) {
  const struct {
    const char *output;
    int w, h;
  } cases[] = {{"o.exr", 1600, 1200}, {"o.png", 800, 600}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.output);
    TempDir dir;
    WriteShotPair(dir, "s.png", "p.png", c.w, c.h, 3, OIIO::TypeDesc::UINT16);
    const std::string temp_prefix = std::string(".") + c.output + ".partial-";
    // The signal is sent only while the write is seen under way; a run that
    // wrote its file before the tool could be held is run again.
    bool landed = false;
    for (int attempt = 0; attempt < 10 && !landed; ++attempt) {
      fs::remove(dir / c.output);
      const Writing run = StartWriting(dir, c.output);
      ASSERT_NE(run.pid, 0) << "the tool ended before writing";
      const pid_t pid = run.pid;
      kill(pid, SIGSTOP);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(status)) << "ended before it could be held";
      // Under way: its temporary file there, the output not yet renamed into place.
      landed = false;
      for (const std::string &name : NamesBesides(dir, {"p.png", "s.png"})) {
        if (name == c.output) {
          landed = false;
          break;
        }
        landed |= name.rfind(temp_prefix, 0) == 0;
      }
      if (landed) kill(pid, SIGINT);  // taken as the tool goes on
      kill(pid, SIGCONT);
      const std::string out = ReadToEnd(run.out);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      const std::string err = Slurp(run.err_path);
      std::remove(run.err_path.c_str());
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      const json j = json::parse(out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << out << err;
      if (!landed) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        continue;
      }
      EXPECT_EQ(WEXITSTATUS(status), 130) << err;
      const std::string last = "morvalen-render: interrupted\n";
      EXPECT_TRUE(err.size() >= last.size() && err.substr(err.size() - last.size()) == last) << err;
      EXPECT_EQ(NamesBesides(dir, {"p.png", "s.png"}), std::vector<std::string>{c.output});
      EXPECT_EQ(ReadValues(dir / c.output).w, c.w) << "kept whole";
      EXPECT_EQ(j["written"], json::array({dir / c.output}));
      EXPECT_EQ(j["exit_code"], 130);
    }
    EXPECT_TRUE(landed) << "the write was never seen under way in ten runs";
  }
}

// Twice while the main thread itself is busy (averaging a plate that comes
// through a pipe): the handler ends the run alone, still with the record.
// A run killed mid-write leaves its temporary file (SIGKILL cannot be
// caught). The next run writing the same name removes it; a live run's
// temporary file, one touched lately and one for another name stay.
TEST(Signals, ALaterRunRemovesAKilledRunsLeftovers) {
  TempDir dir;
  WriteShotPair(dir, "s.png", "p.png");
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = ".o.png.partial-" + std::to_string(gone) + "-0";
  const std::string live = ".o.png.partial-" + std::to_string(getpid()) + "-0";
  const std::string other = ".x.png.partial-" + std::to_string(gone) + "-0";
  const std::string recent = ".o.png.partial-" + std::to_string(gone) + "-1";
  for (const std::string &name : {dead, live, other, recent})
    std::ofstream(dir / name) << "half a file";
  // Untouched for an hour: killed. Touched just now: maybe a run on another machine.
  for (const std::string &name : {dead, live, other})
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const Result r =
      RunTool(dir, {dir / "s.png", "--clean-plate", dir / "p.png", "-o", dir / "o.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_TRUE(fs::exists(dir / other));
  EXPECT_TRUE(fs::exists(dir / recent));
  EXPECT_TRUE(fs::exists(dir / "o.png"));
}

TEST(Signals, SentTwiceBeforeTheFirstFrameStillReport) {
  TempDir dir;
  WriteShotPair(dir, "s.png", "");
  ASSERT_EQ(mkfifo((dir / "p.1.png").c_str(), 0600), 0);
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  const std::string err_path = dir.path().string() + ".stderr";
  const pid_t pid = StartTool({dir / "s.png", "--clean-plate", dir / "p.#.png", "--plate-frames",
                               "1", "-o", dir / "o.png", "--json"},
                              Launch{}, out_pipe[1], err_path);
  close(out_pipe[1]);
  // The tool opens the pipe for reading; a writer that opens it too knows it is there.
  const int fifo = open((dir / "p.1.png").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  kill(pid, SIGINT);
  kill(pid, SIGTERM);
  close(fifo);  // should the tool still wait on the pipe, it ends there
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(out_pipe[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(Slurp(err_path), "morvalen-render: interrupted\n");
  std::remove(err_path.c_str());
  const json j = json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  EXPECT_EQ(j["failure"]["exit_code"], 130);
  EXPECT_EQ(j["frames"].size(), 0u);
}

// Only the main thread takes the stop signals: every thread started before
// the run (the image library's pool among them) holds them back, or two
// signals sent together could be handled at once and the later one kept.
TEST(Signals, OnlyTheMainThreadTakesThem) {
  TempDir dir;
  WriteShotPair(dir, "s.png", "");
  ASSERT_EQ(mkfifo((dir / "p.1.png").c_str(), 0600), 0);
  const std::string err_path = dir.path().string() + ".stderr";
  const int null_out = open("/dev/null", O_WRONLY);
  const pid_t pid = StartTool(
      {dir / "s.png", "--clean-plate", dir / "p.#.png", "--plate-frames", "1", "-o", dir / "o.png"},
      Launch{}, null_out, err_path);
  close(null_out);
  const int fifo = open((dir / "p.1.png").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  int others = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const fs::directory_entry &task : fs::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    const bool main_thread = task.path().filename() == std::to_string(pid);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      const bool held = (blocked >> (signal - 1)) & 1;
      EXPECT_EQ(held, !main_thread) << "thread " << task.path().filename() << ", signal " << signal;
    }
    others += main_thread ? 0 : 1;
  }
  EXPECT_GT(others, 0) << "the library's threads are started before the run";
  kill(pid, SIGINT);
  close(fifo);
  int status = 0;
  waitpid(pid, &status, 0);
  std::remove(err_path.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
}

// ---- memory ------------------------------------------------------------------------------

// Under an address-space limit, a frame too big for it is refused before
// its pixels are read, with what it needs; one that only turns out too big
// later (a larger frame in a sequence) still ends with the tool's own exit.
TEST(Memory, NotEnoughIsReportedNotAborted) {
  TempDir dir;
  const int big = 8192;
  {
    std::vector<uint8_t> flat(static_cast<std::size_t>(big) * 64 * 3, 90);
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(dir / "s.2.png");
    OIIO::ImageSpec spec(big, big, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("png:compressionLevel", 1);
    ASSERT_TRUE(out->open(dir / "s.2.png", spec));
    for (int y = 0; y < big; y += 64)
      ASSERT_TRUE(out->write_scanlines(y, y + 64, 0, OIIO::TypeDesc::UINT8, flat.data()));
    ASSERT_TRUE(out->close());
  }
  WriteShotPair(dir, "s.1.png", "p.png", 64, 64);
  const Launch limited{"", {}, rlim_t{2} << 30, RLIM_INFINITY};

  const Result early = RunToolWith(dir, {dir / "s.2.png", "--depth", "32", "--json"}, limited);
  EXPECT_EQ(early.code, 8) << Describe(early);
  EXPECT_NE(early.err.find("not enough memory: a 8192x8192 frame at 32 bits needs"),
            std::string::npos)
      << early.err;
  EXPECT_NE(early.err.find("the address-space limit leaves"), std::string::npos) << early.err;
  EXPECT_EQ(ParseJson(early)["failure"]["exit_code"], 8);

  // The largest frame of a sequence is the one that counts, before the first is rendered.
  const Result late = RunToolWith(
      dir, {dir / "s.#.png", "--frames", "1-2", "--depth", "32", "-o", dir / "o.#.exr"}, limited);
  EXPECT_EQ(late.code, 8) << Describe(late);
  EXPECT_NE(late.err.find("not enough memory: a 8192x8192 frame at 32 bits"), std::string::npos)
      << late.err;
  EXPECT_NE(late.err.find("(source '" + (dir / "s.2.png") + "')"), std::string::npos) << late.err;
  EXPECT_FALSE(fs::exists(dir / "o.1.exr") || fs::exists(dir / "o.2.exr"));
  // The host's memory for the effect runs out: the effect says so, the tool exits 8.
  const Launch effect_short{"", {{"FAILING_MODULE_ERROR", "memory"}}, RLIM_INFINITY, RLIM_INFINITY};
  const Result effect = RunToolWith(
      dir,
      {dir / "s.1.png", "--clean-plate", dir / "p.png", "--module", MORVALEN_FAILING_MODULE_PATH},
      effect_short);
  EXPECT_EQ(effect.code, 8) << Describe(effect);
  EXPECT_NE(effect.err.find("error 4 (out of memory); a 64x64 frame at 8 bits needs"),
            std::string::npos)
      << effect.err;
}

// ---- inputs that an output may not name -----------------------------------------------------

TEST(Inputs, EveryFrameOfAnInputPatternIsProtected) {
  TempDir dir;
  for (int f : {1001, 1002, 1003, 1010, 1011, 1012}) {
    WriteShotPair(dir, "", "clean." + std::to_string(f) + ".png");
    WriteShotPair(dir, "s." + std::to_string(f) + ".png", "");
  }
  const std::vector<std::string> before = dir.Names();
  struct Case {
    std::vector<std::string> args;
  } const cases[] = {
      {{dir / "s.####.png", "--frames", "1001-1003", "--clean-plate", dir / "clean.####.png",
        "--plate-frames", "1010-1012", "-o", dir / "clean.####.png"}},
      {{dir / "s.####.png", "--frames", "1001-1003", "--clean-plate", dir / "clean.####.png",
        "--plate-frames", "1010-1012", "-o", dir / "x.####.png", "--compare",
        dir / "clean.%d.png"}},
      {{dir / "s.1001.png", "--clean-plate", dir / "clean.####.png", "--plate-frames", "1010-1011",
        "-o", dir / "clean.1005.png"}},  // a frame no range names is still theirs
      {{dir / "s.####.png", "--frames", "1001-1002", "-o", dir / "s.%04d.png"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    const Result r = RunTool(dir, c.args);
    EXPECT_EQ(r.code, 6) << Describe(r);
    EXPECT_NE(r.err.find("refusing to overwrite an input"), std::string::npos) << r.err;
    EXPECT_EQ(dir.Names(), before);
  }
}

// A name that exists as a file is that file, placeholder or not.
TEST(Inputs, AFileWhoseNameHoldsAPlaceholderIsThatFile) {
  TempDir dir;
  WriteShotPair(dir, "take#1.png", "plate%d.png");
  const Result r =
      RunTool(dir, {dir / "take#1.png", "--clean-plate", dir / "plate%d.png", "-o", dir / "o.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("sample colour"), std::string::npos) << r.out;
  // With --frames the name is a pattern again.
  const Result seq = RunTool(dir, {dir / "take#1.png", "--frames", "1-2", "-o", dir / "o.#.png"});
  EXPECT_EQ(seq.code, 3) << Describe(seq);
  EXPECT_NE(seq.err.find("take11.png' does not exist"), std::string::npos) << seq.err;
}

// A relative module path is a path, from the flag or the environment.
TEST(Inputs, ARelativeModulePathIsAPath) {
  TempDir dir;
  WriteShotPair(dir, "s.png", "p.png");
  fs::copy_file(MORVALEN_MODULE_PATH, dir / "Morvalen.so");
  const Launch here{dir.path().string(), {}, RLIM_INFINITY, RLIM_INFINITY};
  const Result flag =
      RunToolWith(dir, {"s.png", "--clean-plate", "p.png", "--module", "Morvalen.so"}, here);
  EXPECT_EQ(flag.code, 0) << Describe(flag);
  const Launch env{
      dir.path().string(), {{"MORVALEN_MODULE", "Morvalen.so"}}, RLIM_INFINITY, RLIM_INFINITY};
  const Result from_env = RunToolWith(dir, {"s.png", "--clean-plate", "p.png", "--json"}, env);
  EXPECT_EQ(from_env.code, 0) << Describe(from_env);
  EXPECT_EQ(ParseJson(from_env)["module"], "./Morvalen.so");
}

// ---- the same pixels however the frames are split ----------------------------------------------

TEST(Splits, JobsAndRangesDoNotChangeThePixels) {
  TempDir dir;
  for (int f = 1; f <= 4; ++f) {
    const int w = f == 2 ? 18 : 20;  // frame 2 is not the plate's size
    const Shot shot = MakeShot(w, 12, static_cast<unsigned>(f), false, false);
    WriteShotImage(dir / ("s." + std::to_string(f) + ".png"), shot.source, w, 12, 3,
                   OIIO::TypeDesc::UINT8);
  }
  WriteShotPair(dir, "", "p.png");
  const auto render = [&](const std::string &out, std::vector<std::string> more) {
    std::vector<std::string> args = {dir / "s.#.png", "--clean-plate", dir / "p.png", "-o",
                                     dir / out};
    args.insert(args.end(), more.begin(), more.end());
    const Result r = RunTool(dir, args);
    EXPECT_EQ(r.code, 0) << Describe(r);
    return r;
  };
  const Result one = render("one.#.png", {"--frames", "1-4"});
  render("three.#.png", {"--frames", "1-4", "--jobs", "3"});
  render("split.#.png", {"--frames", "3-4"});  // a farm task that starts after the mismatch
  EXPECT_NE(one.out.find("frame 2: clean plate 20x12, source 18x12"), std::string::npos) << one.out;
  for (int f = 1; f <= 4; ++f) {
    SCOPED_TRACE(f);
    const std::string n = "." + std::to_string(f) + ".png";
    EXPECT_EQ(Differences(ReadValues(dir / ("one" + n)).v, ReadValues(dir / ("three" + n)).v), "");
    if (f >= 3) {
      EXPECT_EQ(Differences(ReadValues(dir / ("one" + n)).v, ReadValues(dir / ("split" + n)).v),
                "");
      EXPECT_NE(Differences(ReadValues(dir / ("s" + n)).v, ReadValues(dir / ("one" + n)).v), "")
          << "corrected after the mismatch";
    }
  }
}

// ---- settings that would do nothing, or not what they say ---------------------------------------

TEST(Settings, WithoutEffectAreWarnedOrRefused) {
  TempDir dir;
  WriteShotPair(dir, "s.png", "p.png");
  const std::string s = dir / "s.png", p = dir / "p.png";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  } const cases[] = {
      {{s, "--clean-plate", p, "--sample", "0.2,0.8,0.3"},
       0,
       "warning: --sample has no effect without --lock"},
      {{s, "--clean-plate", p, "--lock"}, 2, "--lock needs --sample"},
      {{s, "--clean-plate", p, "--depth", "32", "-o", dir / "x.png"},
       0,
       "warning: '" + (dir / "x.png") + "' cannot hold float: written as uint8"},
      {{s, "--clean-plate", p, "--depth", "16", "-o", dir / "x.jpg"},
       0,
       "cannot hold uint16: written as uint8"},
      {{s, "--clean-plate", p, "--sample", "1.5,0.5,0.25", "--lock"},
       0,
       "warning: --sample 1.5,0.5,0.25 at 8 bits: each component is limited to 0..1 (red 1.5 "
       "renders "
       "as 1)"},
      {{s, "--clean-plate", p, "--compression", "piz", "-o", dir / "x.png"},
       2,
       "which has no choice"},
      {{s, "--clean-plate", p, "--quality", "80", "-o", dir / "x.exr"}, 2, "--quality is for JPEG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = RunTool(dir, c.args);
    EXPECT_EQ(r.code, c.code) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  const Result quiet = RunTool(dir, {s, "--clean-plate", p, "-o", dir / "y.png"});
  EXPECT_EQ(quiet.err, "") << "a plain render warns of nothing";
}

// The effect's alpha rule differs by depth; a --depth other than the file's
// on a translucent source says how it comes out.
TEST(Settings, AlphaAtAnotherDepthIsWarnedAndComesOutByTheDepthsRule) {
  TempDir dir;
  const int w = 20, h = 12;
  std::vector<float> source(w * h * 4), plate(w * h * 4);
  for (int i = 0; i < w * h; ++i) {
    const float s[4] = {0.15f, 0.7f, 0.2f, 0.5f}, p[4] = {0.1f, 0.8f, 0.2f, 1.0f};
    std::copy(s, s + 4, &source[i * 4]);
    std::copy(p, p + 4, &plate[i * 4]);
  }
  WriteShotImage(dir / "s.png", source, w, h, 4, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "p.png", plate, w, h, 4, OIIO::TypeDesc::UINT8);
  const Result own =
      RunTool(dir, {dir / "s.png", "--clean-plate", dir / "p.png", "-o", dir / "o8.png"});
  ASSERT_EQ(own.code, 0) << Describe(own);
  EXPECT_EQ(own.err, "");
  const Result deep = RunTool(
      dir, {dir / "s.png", "--clean-plate", dir / "p.png", "--depth", "32", "-o", dir / "o32.exr"});
  ASSERT_EQ(deep.code, 0) << Describe(deep);
  EXPECT_NE(deep.err.find("warning: --depth 32 on a 8-bit source with alpha: at 32 bits the "
                          "result's alpha is the clean plate's alpha"),
            std::string::npos)
      << deep.err;
  // 8 bits: the source's 128 plus the plate's 255 weighted by 128/255 visibility; 32: the plate's.
  EXPECT_EQ(ReadValues(dir / "o8.png").v[3], 255.0);
  EXPECT_EQ(ReadValues(dir / "o32.exr").v[3], 1.0);
}

// ---- --strict
// ------------------------------------------------------------------------------------

TEST(Strict, RefusesWhatIsOtherwiseAWarning) {
  TempDir dir;
  WriteShotPair(dir, "s.exr", "p.exr", 20, 12, 3, OIIO::TypeDesc::FLOAT);
  {  // one Inf pixel in a float plate
    FileValues p = ReadValues(dir / "p.exr");
    std::vector<float> values(p.v.begin(), p.v.end());
    values[7] = std::numeric_limits<float>::infinity();
    WriteImage(dir / "inf.exr", 20, 12, 3, OIIO::TypeDesc::FLOAT, values.data(),
               OIIO::TypeDesc::FLOAT);
  }
  WriteShotPair(dir, "", "small.exr", 19, 12, 3, OIIO::TypeDesc::FLOAT);
  {  // a plate that is not a green screen
    std::vector<float> red(20 * 12 * 3);
    for (std::size_t i = 0; i < red.size(); i += 3)
      red[i] = 0.8f, red[i + 1] = 0.1f, red[i + 2] = 0.1f;
    WriteImage(dir / "red.exr", 20, 12, 3, OIIO::TypeDesc::FLOAT, red.data(),
               OIIO::TypeDesc::FLOAT);
  }
  struct Case {
    const char *plate, *depth, *says;
  } const cases[] = {
      {"inf.exr", "32", "clean plate holds 1 pixel with non-finite values"},
      {"inf.exr", "8",
       "clean plate holds 1 pixel with non-finite values"},  // hidden by 8 bits otherwise
      {"small.exr", "32", "clean plate 19x12 refused for the source's 20x12"},
      {"red.exr", "16", "is not dominated by the screen channel"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.plate) + " at " + c.depth);
    const std::vector<std::string> args = {dir / "s.exr", "--clean-plate", dir / c.plate,
                                           "--depth",     c.depth,         "-o",
                                           dir / "o.exr", "--json"};
    const Result warned = RunTool(dir, args);
    EXPECT_EQ(warned.code, 0) << Describe(warned);
    EXPECT_EQ(warned.err.rfind("morvalen-render: warning: ", 0), 0u) << warned.err;
    EXPECT_NE(warned.err.find(c.says), std::string::npos) << warned.err;
    const json j = ParseJson(warned);
    ASSERT_EQ(j["frames"].size(), 1u);
    EXPECT_NE(j["frames"][0]["warnings"][0].get<std::string>().find(c.says), std::string::npos);
    fs::remove(dir / "o.exr");

    std::vector<std::string> strict = args;
    strict.push_back("--strict");
    const Result refused = RunTool(dir, strict);
    EXPECT_EQ(refused.code, 9) << Describe(refused);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "o.exr"));
    EXPECT_EQ(ParseJson(refused)["failure"]["exit_code"], 9);
  }
}

// ---- the JSON record ----------------------------------------------------------------------------

TEST(Json, IsOneDocumentWhateverTheEnd) {
  TempDir dir;
  for (int f = 1; f <= 3; ++f) WriteShotPair(dir, "s." + std::to_string(f) + ".png", "");
  WriteShotPair(dir, "", "p.png");
  WriteShotPair(dir, "", "small.2.png", 19, 12);
  WriteShotPair(dir, "", "small.1.png");
  WriteShotPair(dir, "", "small.3.png");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::optional<int> frame;
    std::size_t frames_done;
  } const cases[] = {
      {{dir / "s.#.png", "--frames", "1-3", "--bogus"}, 2, std::nullopt, 0},
      {{dir / "missing.png"}, 3, std::nullopt, 0},
      {{dir / "s.#.png", "--frames", "1-3", "--clean-plate", dir / "small.#.png", "-o",
        dir / "o.#.png", "--strict"},
       9,
       2,
       1},
      {{dir / "s.#.png", "--frames", "1-3", "--clean-plate", dir / "p.png", "-o", dir / "o.#.png",
        "--module", MORVALEN_FAILING_MODULE_PATH},
       7,
       1,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const Result r = RunTool(dir, args);
    EXPECT_EQ(r.code, c.code) << Describe(r);
    const json j = ParseJson(r);
    EXPECT_EQ(j["exit_code"], c.code);
    EXPECT_EQ(j["failure"]["exit_code"], c.code);
    EXPECT_FALSE(j["failure"]["message"].get<std::string>().empty());
    EXPECT_EQ(j["failure"]["frame"], c.frame ? json(*c.frame) : json(nullptr));
    EXPECT_EQ(j["frames"].size(), c.frames_done);
    EXPECT_EQ(j["version"], MORVALEN_RENDER_VERSION);
    EXPECT_EQ(j["command_line"], json(args));
  }
  const Result ok = RunTool(dir, {dir / "s.#.png", "--frames", "1-3", "--clean-plate",
                                  dir / "small.#.png", "--plate-frames", "1", "--json"});
  ASSERT_EQ(ok.code, 0) << Describe(ok);
  const json j = ParseJson(ok);
  EXPECT_EQ(j["plate_frames"], (json{{"first", 1}, {"last", 1}}));
  EXPECT_EQ(j["frames"].size(), 3u);
  EXPECT_TRUE(j["failure"].is_null());
}

// ---- what a farm restart needs
// ----------------------------------------------------------------------

TEST(SkipExisting, RendersOnlyTheMissingFrames) {
  TempDir dir;
  for (int f = 1; f <= 4; ++f) WriteShotPair(dir, "s." + std::to_string(f) + ".png", "");
  WriteShotPair(dir, "", "p.png");
  const std::vector<std::string> args = {
      dir / "s.#.png", "--frames", "1-4", "--clean-plate", dir / "p.png", "-o", dir / "o.#.png"};
  ASSERT_EQ(RunTool(dir, args).code, 0);
  const auto inode = [&](const char *name) {
    return fs::exists(dir / name) ? IdOfFile(dir / name) : 0;
  };
  const ino_t kept = inode("o.1.png");
  fs::remove(dir / "o.2.png");
  std::ofstream(dir / "o.3.png") << "cut short";                     // a broken file from a crash
  std::ofstream(dir / ".o.4.png.partial-1-0") << "stale temporary";  // never mistaken for output
  fs::remove(dir / "o.4.png");
  std::vector<std::string> again = args;
  again.insert(again.end(), {"--skip-existing", "--json"});
  const Result r = RunTool(dir, again);
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json j = ParseJson(r);
  std::vector<std::string> status;
  for (const json &f : j["frames"]) status.push_back(f["status"]);
  EXPECT_EQ(status, (std::vector<std::string>{"skipped", "rendered", "rendered", "rendered"}));
  EXPECT_EQ(inode("o.1.png"), kept) << "a finished frame is not written again";
  for (const char *name : {"o.2.png", "o.3.png", "o.4.png"})
    EXPECT_EQ(ReadValues(dir / name).w, 20);
  // Frame lists and steps choose what a task renders.
  const Result steps = RunTool(dir, {dir / "s.#.png", "--frames", "1-4x2", "-o", dir / "e.#.png"});
  ASSERT_EQ(steps.code, 0) << Describe(steps);
  EXPECT_TRUE(fs::exists(dir / "e.1.png") && fs::exists(dir / "e.3.png"));
  EXPECT_FALSE(fs::exists(dir / "e.2.png") || fs::exists(dir / "e.4.png"));
}

// ---- channels and parts -------------------------------------------------------------------------

TEST(Channels, DepthAovsAndOtherPartsComeOutUntouched) {
  TempDir dir;
  const int w = 20, h = 12;
  const Shot shot = MakeShot(w, h, 3, true, true);
  // RGBA + Z + an AOV, in one part, and a second part of its own.
  std::vector<float> beauty, plate, aov;
  for (int i = 0; i < w * h; ++i) {
    beauty.insert(beauty.end(), &shot.source[i * 4], &shot.source[i * 4] + 4);
    beauty.push_back(10.0f + i);       // Z
    beauty.push_back(0.001f * i - 3);  // N.x
    plate.insert(plate.end(), &shot.plate[i * 4], &shot.plate[i * 4] + 4);
    aov.push_back(static_cast<float>(i % 7));
    aov.push_back(-static_cast<float>(i));
  }
  {
    OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(w, h, 6, OIIO::TypeDesc::FLOAT),
                                OIIO::ImageSpec(w, h, 2, OIIO::TypeDesc::FLOAT)};
    specs[0].channelnames = {"R", "G", "B", "A", "Z", "N.x"};
    specs[0].alpha_channel = 3;
    specs[0].z_channel = 4;
    specs[0].attribute("name", "beauty");
    specs[1].channelnames = {"id", "depth2"};
    specs[1].attribute("name", "ids");
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(dir / "s.exr");
    ASSERT_TRUE(out->open(dir / "s.exr", 2, specs));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, beauty.data()));
    ASSERT_TRUE(out->open(dir / "s.exr", specs[1], OIIO::ImageOutput::AppendSubimage));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, aov.data()));
    ASSERT_TRUE(out->close());
  }
  WriteImage(dir / "p.exr", w, h, 4, OIIO::TypeDesc::FLOAT, plate.data(), OIIO::TypeDesc::FLOAT);
  const Result r =
      RunTool(dir, {dir / "s.exr", "--clean-plate", dir / "p.exr", "-o", dir / "o.exr"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(r.err, "");

  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(dir / "o.exr");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->spec().nchannels, 6);
  EXPECT_EQ(in->spec().channelnames, (std::vector<std::string>{"R", "G", "B", "A", "Z", "N.x"}));
  std::vector<float> out_beauty(beauty.size());
  ASSERT_TRUE(in->read_image(0, 0, 0, 6, OIIO::TypeDesc::FLOAT, out_beauty.data()));
  bool corrected = false;
  for (int i = 0; i < w * h; ++i) {
    ASSERT_EQ(out_beauty[i * 6 + 4], beauty[i * 6 + 4]) << "Z untouched";
    ASSERT_EQ(out_beauty[i * 6 + 5], beauty[i * 6 + 5]) << "the AOV untouched";
    corrected |= out_beauty[i * 6 + 1] != beauty[i * 6 + 1];
  }
  EXPECT_TRUE(corrected);
  ASSERT_TRUE(in->seek_subimage(1, 0)) << "the second part is kept";
  EXPECT_EQ(in->spec().get_string_attribute("name"), "ids");
  std::vector<float> out_aov(aov.size()), source_aov(aov.size());
  ASSERT_TRUE(in->read_image(1, 0, 0, 2, OIIO::TypeDesc::FLOAT, out_aov.data()));
  std::unique_ptr<OIIO::ImageInput> src = OIIO::ImageInput::open(dir / "s.exr");
  ASSERT_TRUE(src && src->read_image(1, 0, 0, 2, OIIO::TypeDesc::FLOAT, source_aov.data()));
  EXPECT_EQ(out_aov, source_aov);

  // --part picks the part; one without colour is refused, a missing one named.
  const Result by_name = RunTool(dir, {dir / "s.exr", "--part", "beauty", "-o", dir / "b.exr"});
  EXPECT_EQ(by_name.code, 0) << Describe(by_name);
  const Result ids = RunTool(dir, {dir / "s.exr", "--part", "1", "-o", dir / "i.exr"});
  EXPECT_EQ(ids.code, 4) << Describe(ids);
  const Result missing = RunTool(dir, {dir / "s.exr", "--part", "fg", "-o", dir / "m.exr"});
  EXPECT_EQ(missing.code, 4) << Describe(missing);
  EXPECT_NE(missing.err.find("has no part 'fg' (parts: beauty, ids)"), std::string::npos)
      << missing.err;
  // A format that holds only colour says what it leaves out.
  const Result png = RunTool(dir, {dir / "s.exr", "-o", dir / "o.tif"});
  EXPECT_EQ(png.code, 0) << Describe(png);
  EXPECT_NE(png.err.find("has 2 channels besides R, G, B and A"), std::string::npos) << png.err;
  EXPECT_NE(png.err.find("has 2 parts; '" + (dir / "o.tif") + "' holds one, so only part 0"),
            std::string::npos)
      << png.err;
}

// ---- output options
// --------------------------------------------------------------------------------

TEST(OutputOptions, CompressionQualityAndFolders) {
  TempDir dir;
  WriteShotPair(dir, "s.exr", "p.exr", 64, 48, 3, OIIO::TypeDesc::HALF);
  for (const char *c : {"piz", "dwaa", "none", "zip"}) {
    SCOPED_TRACE(c);
    const std::string out = dir / (std::string("o_") + c + ".exr");
    const Result r = RunTool(
        dir, {dir / "s.exr", "--clean-plate", dir / "p.exr", "-o", out, "--compression", c});
    ASSERT_EQ(r.code, 0) << Describe(r);
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(out);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_string_attribute("compression"), c);
  }
  const auto size_at = [&](const char *q) {
    const std::string out = dir / (std::string("q") + q + ".jpg");
    const Result r = RunTool(dir, {dir / "s.exr", "-o", out, "--quality", q});
    EXPECT_EQ(r.code, 0) << Describe(r);
    return fs::file_size(out);
  };
  EXPECT_LT(size_at("20"), size_at("100"));

  const Result no_folder = RunTool(dir, {dir / "s.exr", "-o", dir / "new/deep/o.exr"});
  EXPECT_EQ(no_folder.code, 5) << Describe(no_folder);
  const Result made = RunTool(dir, {dir / "s.exr", "-o", dir / "new/deep/o.exr", "--mkdir"});
  EXPECT_EQ(made.code, 0) << Describe(made);
  EXPECT_TRUE(fs::exists(dir / "new/deep/o.exr"));
}

TEST(Reporting, VersionAndInfoAsJson) {
  TempDir dir;
  const Result v = RunTool(dir, {"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string("morvalen-render ") + MORVALEN_RENDER_VERSION + "\n");
  const Result info = RunTool(dir, {"--info", "--json", "--module", MORVALEN_MODULE_PATH});
  ASSERT_EQ(info.code, 0) << Describe(info);
  const json j = ParseJson(info);
  EXPECT_EQ(j["name"], "Morvalen");
  EXPECT_EQ(j["version_packed"], 0x00080600);
  ASSERT_EQ(j["parameters"].size(), 4u);
  EXPECT_EQ(j["parameters"][1]["description"], "layer, default none");
}

}  // namespace
