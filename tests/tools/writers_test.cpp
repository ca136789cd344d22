// Two runs writing one output at once: the second is refused for that
// output (exit 10, naming the first run's process and host) while the first
// writes it; a killed run's claim never blocks, and a killed run's
// temporary file on this host is removed by the next run at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "shots.h"
#include "tool_support.h"
#include "writer_lock.h"

namespace {

using namespace tool_test;
using json = nlohmann::json;

// A render that claims `output` and then waits for its source, which comes
// through a pipe: it holds the claim until the test feeds it.
class Holder {
 public:
  Holder(const TempDir &dir, const std::string &output) : dir_(dir) {
    EXPECT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    out_ = open((dir.path().string() + ".holder").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = StartTool(
        {dir / "pipe.png", "--depth", "8", "--clean-plate", dir / "plate.png", "-o", dir / output},
        Launch{}, out_, dir.path().string() + ".holder-err");
    // Held once the claim names it.
    const std::string claim = mtool::ClaimPath(dir / output);
    const std::string says = std::to_string(pid_) + " ";
    for (int i = 0; i < 3000 && Slurp(claim).rfind(says, 0) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Slurp(claim).rfind(says, 0), 0u) << "the holder never claimed " << output;
  }
  ~Holder() {
    if (pid_ > 0) Kill();
    close(out_);
    std::remove((dir_.path().string() + ".holder").c_str());
    std::remove((dir_.path().string() + ".holder-err").c_str());
    std::remove((dir_ / "pipe.png").c_str());
  }
  pid_t pid() const { return pid_; }

  // Feeds the source; returns the holder's exit code.
  int Finish() {
    const int fd = open((dir_ / "pipe.png").c_str(), O_WRONLY);
    const std::string bytes = Slurp(dir_ / "shot.png");
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return Wait();
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

 private:
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const TempDir &dir_;
  int out_ = -1;
  pid_t pid_ = 0;
};

void WriteShot(const TempDir &dir) {
  const Shot shot = MakeShot(40, 24, 1, false, false);
  WriteShotImage(dir / "shot.png", shot.source, 40, 24, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "plate.png", shot.plate, 40, 24, 3, OIIO::TypeDesc::UINT8);
}

TEST(TwoRuns, TheSecondWriterOfAnOutputIsRefusedWhileTheFirstWritesIt) {
  TempDir dir;
  WriteShot(dir);
  const std::string render = MORVALEN_RENDER_TOOL, plate = MORVALEN_PLATE_TOOL;
  struct Case {
    const std::string &tool;
    std::vector<std::string> args;  // "X": the output both runs write
    const char *role;
  } const cases[] = {
      {render, {"shot.png", "--clean-plate", "plate.png", "-o", "X"}, "output"},
      {render, {"shot.png", "--clean-plate", "plate.png", "--compare", "X"}, "contact sheet"},
      {render, {"shot.png", "--clean-plate", "auto", "--write-plate", "X"}, "plate"},
      {plate, {"shot.png", "-o", "X"}, "plate"},
      {plate, {"shot.png", "--mask", "X"}, "mask"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2] + " (" + c.role + ")");
    {
      Holder holder(dir, "x.png");
      std::vector<std::string> args;
      for (const std::string &a : c.args) {
        const bool file = a == "X" || a == "shot.png" || a == "plate.png";
        args.push_back(!file ? a : dir / (a == "X" ? "x.png" : a));
      }
      args.push_back("--json");
      const Result second = RunToolWith(dir, args, Launch{}, c.tool);
      EXPECT_EQ(second.code, 10) << Describe(second);
      const std::string says = std::string(c.role) + " '" + (dir / "x.png") +
                               "' is being written by another run at this moment (process " +
                               std::to_string(holder.pid()) + " on host " + mtool::HostName() + ")";
      EXPECT_NE(second.err.find(says), std::string::npos) << Describe(second);
      const json j = json::parse(second.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << Describe(second);
      EXPECT_EQ(j["exit_code"], 10);
      EXPECT_NE(j["failure"].value("message", "").find(says), std::string::npos);
      // The first run goes on and writes it whole; its claim goes with it.
      EXPECT_EQ(holder.Finish(), 0);
    }
    EXPECT_EQ(ReadValues(dir / "x.png").w, 40);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"plate.png", "shot.png", "x.png"}));
    fs::remove(dir / "x.png");
  }
}

TEST(TwoRuns, AKilledRunsClaimNeverBlocks) {
  TempDir dir;
  WriteShot(dir);
  {
    Holder holder(dir, "x.png");
    holder.Kill();
  }
  // SIGKILL leaves the claim file, but no lock on it.
  ASSERT_TRUE(fs::exists(mtool::ClaimPath(dir / "x.png")));
  const Result r =
      RunTool(dir, {dir / "shot.png", "--clean-plate", dir / "plate.png", "-o", dir / "x.png"});
  EXPECT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"plate.png", "shot.png", "x.png"}));
  // A claim that is not a plain file (a pipe planted under its name) is no claim.
  fs::remove(dir / "x.png");
  ASSERT_EQ(mkfifo(mtool::ClaimPath(dir / "x.png").c_str(), 0600), 0);
  const Result piped = RunTool(dir, {dir / "shot.png", "-o", dir / "x.png"});
  EXPECT_EQ(piped.code, 0) << Describe(piped);
}

// The temporary name says the host: a leftover of a process gone from this
// host is removed at once; another host's recent one, and a live one, stay.
TEST(TwoRuns, ALaterRunRemovesADeadRunsTemporaryFileOfThisHostAtOnce) {
  TempDir dir;
  WriteShot(dir);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string host = mtool::HostName();
  const std::string dead = ".o.png.partial-" + std::to_string(gone) + "-0-" + host;
  const std::string elsewhere = ".o.png.partial-" + std::to_string(gone) + "-1-" + host + "x";
  const std::string live = ".o.png.partial-" + std::to_string(getpid()) + "-2-" + host;
  for (const std::string &name : {dead, elsewhere, live}) std::ofstream(dir / name) << "half";
  const Result r =
      RunTool(dir, {dir / "shot.png", "--clean-plate", dir / "plate.png", "-o", dir / "o.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(dir / elsewhere));
  EXPECT_TRUE(fs::exists(dir / live));
  // Untouched for ten minutes, another host's goes too.
  fs::last_write_time(dir / elsewhere, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  const Result again =
      RunTool(dir, {dir / "shot.png", "--clean-plate", dir / "plate.png", "-o", dir / "o.png"});
  ASSERT_EQ(again.code, 0) << Describe(again);
  EXPECT_FALSE(fs::exists(dir / elsewhere));
  EXPECT_TRUE(fs::exists(dir / live));
}

}  // namespace
