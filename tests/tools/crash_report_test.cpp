// A crash in the middle of a run (a library's abort, an invalid access)
// cannot be carried on from, but its last-resort JSON still says what was
// done: the frames finished and the files written whole before it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "shots.h"
#include "tool_support.h"
#include "writer_lock.h"

namespace {

using namespace tool_test;
using json = nlohmann::json;

// Runs the tools as child processes, sends them a fatal signal once they are known to have got far
// enough, and reads the JSON they leave on stdout. The first test holds the renderer at a named
// pipe and learns from a claim file that it got there; the second watches the plate tool's
// progress on a terminal. Both expect the exit code 128 plus the signal and a report that agrees
// with the work done.
TEST(CrashReport, SaysWhichFramesWereDoneBeforeTheCrash) {
  TempDir dir;
  const Shot shot = MakeShot(40, 24, 1, false, false);
  for (int f = 1; f <= 3; ++f)
    WriteShotImage(dir / ("s." + std::to_string(f) + ".png"), shot.source, 40, 24, 3,
                   OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "plate.png", shot.plate, 40, 24, 3, OIIO::TypeDesc::UINT8);
  for (const int signal : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    // Frame 4 comes through a pipe: the run waits there with 1 to 3 done.
    ASSERT_EQ(mkfifo((dir / "s.4.png").c_str(), 0600), 0);
    // Lies beside the test's folder and not in it, so it is removed by hand at the end of the
    // round.
    const std::string out_path = dir.path().string() + ".stdout";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid =
        StartTool({dir / "s.#.png", "--frames", "1-4", "--depth", "8", "--clean-plate",
                   dir / "plate.png", "-o", dir / "o.#.png", "--json"},
                  Launch{}, out, dir.path().string() + ".stderr");
    close(out);
    // Frame 4 claimed: frames 1 to 3 are reported done.
    const std::string claim = mtool::ClaimPath(dir / "o.4.png");
    // Waits up to 30 seconds (3000 times 10 ms) for a claim that starts with this child's pid. The
    // space after it keeps pid 12 from matching a claim by 123.
    for (int i = 0; i < 3000 && Slurp(claim).rfind(std::to_string(pid) + " ", 0) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, signal);
    int status = 0;
    // The report is read only once the child has ended, so it cannot be caught half written.
    waitpid(pid, &status, 0);
    // The child must end by its own exit; death by the signal itself would make this false.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    const std::string text = Slurp(out_path);
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, so the raw text can be shown.
    const json j = json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j["exit_code"], 128 + signal);
    EXPECT_EQ(j["frames_done"], 3) << text;
    // Checked before the loop, which indexes the array without a check of its own.
    ASSERT_EQ(j["frames"].size(), 3u) << text;
    json written = json::array();
    for (int f = 1; f <= 3; ++f) {
      const json &frame = j["frames"][static_cast<std::size_t>(f - 1)];
      EXPECT_EQ(frame["frame"], f);
      EXPECT_EQ(frame["status"], "rendered");
      EXPECT_EQ(frame["output"], dir / ("o." + std::to_string(f) + ".png"));
      // Collected in frame order and compared whole further down, so a missing, extra or misplaced
      // file fails.
      written.push_back(dir / ("o." + std::to_string(f) + ".png"));
      EXPECT_EQ(ReadValues(dir / ("o." + std::to_string(f) + ".png")).w, 40) << "kept whole";
    }
    EXPECT_EQ(j["written"], written);
    EXPECT_FALSE(fs::exists(claim)) << "the claim goes with the temporary files";
    // The next signal uses the same names: old outputs would hide a frame that was not written,
    // and mkfifo fails if the pipe is still there.
    for (int f = 1; f <= 3; ++f) fs::remove(dir / ("o." + std::to_string(f) + ".png"));
    fs::remove(dir / "s.4.png");
    std::remove(out_path.c_str());
    std::remove((dir.path().string() + ".stderr").c_str());
  }
}

// morvalen-plate's: the frames added to the plate by then.
TEST(CrashReport, SaysWhichFramesThePlateHadTaken) {
  TempDir dir;
  for (int f = 1; f <= 4; ++f) {
    const Shot shot = MakeShot(1600, 1200, static_cast<unsigned>(f), false, false);
    WriteShotImage(dir / ("s." + std::to_string(f) + ".png"), shot.source, 1600, 1200, 3,
                   OIIO::TypeDesc::UINT16);
  }
  const OnTerminal t =
      RunOnTerminal(dir, {dir / "s.#.png", "--frames", "1-4", "-o", dir / "p.png", "--json"},
                    MORVALEN_PLATE_TOOL, [](const std::string &screen, pid_t pid) {
                      // Returns false until the second frame is reported, so the signal cannot be
                      // sent before two frames are in.
                      if (screen.find("frame 2 of 4 read and added") == std::string::npos)
                        return false;
                      kill(pid, SIGABRT);
                      return true;
                    });
  ASSERT_EQ(t.code, 128 + SIGABRT) << t.screen;
  const json j = json::parse(t.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << t.out;
  EXPECT_EQ(j["exit_code"], 128 + SIGABRT);
  // The tool runs on between printing the line and getting the signal, so a later frame may have
  // been added too.
  ASSERT_GE(j["frames_done"].get<int>(), 2) << t.out;
  ASSERT_EQ(j["frames"].size(), j["frames_done"].get<std::size_t>());
  EXPECT_EQ(j["frames"][0], dir / "s.1.png");
  EXPECT_EQ(j["frames"][1], dir / "s.2.png");
  // The key must be there with an empty list, as no plate was written.
  EXPECT_EQ(j["written"], json::array());
  EXPECT_FALSE(fs::exists(dir / "p.png"));
}

}  // namespace
