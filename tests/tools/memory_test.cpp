// What a run takes of memory: stated before the first pixel, held to what
// the machine can give, and never ended by an abort or by the kernel.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
using nlohmann::json;

// A header with no pixels behind it: a small OpenEXR that claims 100000², more
// than any machine has.
void WriteHugeHeader(const std::string &path) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(100000, 100000, 3, OIIO::TypeDesc::HALF);
  spec.attribute("compression", "zip");
  ASSERT_TRUE(out->open(path, spec)) << out->geterror();
  ASSERT_TRUE(out->close());
}

void WriteFrame(const std::string &path, int w, int h, OIIO::TypeDesc type, bool plate) {
  const Shot shot = MakeShot(w, h, 1, false, false);
  WriteShotImage(path, plate ? shot.plate : shot.source, w, h, 3, type);
}

json ParseJson(const Result &r) {
  json j = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "stdout is not one JSON document:\n" << Describe(r);
  return j;
}

const std::string kRender = MORVALEN_RENDER_TOOL, kPlate = MORVALEN_PLATE_TOOL;

TEST(Memory, AHeaderClaimingMoreThanTheMachineHasIsRefusedFirst) {
  TempDir dir;
  WriteHugeHeader(dir / "huge.exr");
  ASSERT_LT(fs::file_size(dir / "huge.exr"), 1u << 20);
  for (const std::string &tool : {kRender, kPlate}) {
    SCOPED_TRACE(tool);
    const Result r = RunToolWith(dir, {dir / "huge.exr", "--json"}, Launch{}, tool);
    EXPECT_EQ(r.code, 8) << Describe(r);
    EXPECT_NE(r.err.find("a 100000x100000 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(source '" + (dir / "huge.exr") + "')"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("available"), std::string::npos) << r.err;
    EXPECT_EQ(ParseJson(r)["exit_code"], 8);
  }
  // The cap is the user's to set, lower or higher.
  WriteFrame(dir / "s.png", 640, 480, OIIO::TypeDesc::UINT8, false);
  for (const std::string &tool : {kRender, kPlate}) {
    SCOPED_TRACE(tool);
    const Result low = RunToolWith(dir, {dir / "s.png", "--memory-limit", "1M"}, Launch{}, tool);
    EXPECT_EQ(low.code, 8) << Describe(low);
    EXPECT_NE(low.err.find("--memory-limit allows 1 MB"), std::string::npos) << low.err;
    EXPECT_EQ(RunToolWith(dir, {dir / "s.png", "--memory-limit", "64G"}, Launch{}, tool).code, 0);
    EXPECT_EQ(RunToolWith(dir, {dir / "s.png", "--memory-limit", "lots"}, Launch{}, tool).code, 2);
  }
}

// Under any address-space limit the tool can start in, every ending is an
// exit code with its JSON: never an abort or a hang when a thread or a
// buffer does not fit. Where that begins is the tool's own figure, not a
// fixed one: its libraries take one thread (and its stack) per core, some
// 750 MB on 15 cores. The limits run from what it holds before any frame
// (in use, and what its libraries may still reserve) to well past the
// run's stated need, so that the lowest are refused and the highest render.
TEST(Memory, EveryLimitEndsInAnExitCodeWithItsReport) {
  TempDir dir;
  WriteFrame(dir / "s.exr", 1024, 1024, OIIO::TypeDesc::HALF, false);
  WriteFrame(dir / "p.exr", 1024, 1024, OIIO::TypeDesc::HALF, true);
  const std::vector<std::string> render = {dir / "s.exr", "--clean-plate", dir / "p.exr", "-o",
                                           dir / "o.exr", "--jobs",        "2",           "--json"};
  const Result free_run = RunToolWith(dir, render, Launch{});
  ASSERT_EQ(free_run.code, 0) << Describe(free_run);
  const json memory = ParseJson(free_run)["memory_bytes"];
  const rlim_t held = memory["in_use"].get<rlim_t>() + memory["libraries"].get<rlim_t>();
  const rlim_t need = memory["total"].get<rlim_t>();
  // The launcher in front refuses below what loading takes on this machine,
  // which grows with its cores: the sweep reaches past that too.
  Launch tiny;
  tiny.address_space = rlim_t{64} << 20;
  const std::string refusal = RunToolWith(dir, render, tiny).err;
  const std::size_t about = refusal.find("need about ");
  ASSERT_NE(about, std::string::npos) << refusal;
  const rlim_t loading = std::stoull(refusal.substr(about + 11)) << 20;
  int refused = 0, rendered = 0;
  constexpr int kSteps = 12;
  for (int step = 0; step < kSteps; ++step) {
    const rlim_t limit =
        held + (std::max(held, loading) - held + need + (rlim_t{160} << 20)) * step / (kSteps - 1);
    SCOPED_TRACE(std::to_string(limit >> 20) + " MB");
    Launch limited;
    limited.address_space = limit;
    const Result r = RunToolWith(dir, render, limited);
    ASSERT_TRUE(r.code == 0 || r.code == 8) << Describe(r);
    EXPECT_EQ(ParseJson(r)["exit_code"], r.code);
    (r.code == 0 ? rendered : refused)++;
    const Result p =
        RunToolWith(dir, {dir / "s.exr", "-o", dir / "plate.exr", "--json"}, limited, kPlate);
    ASSERT_TRUE(p.code == 0 || p.code == 8) << Describe(p);
    EXPECT_EQ(ParseJson(p)["exit_code"], p.code);
  }
  EXPECT_GT(refused, 0) << "the lowest limits are below what the run needs";
  EXPECT_GT(rendered, 0) << "the highest are above";
}

// The tool's VmPeak as last read before it ended (the first readings may
// be of the test's own fork, before the exec).
std::size_t PeakWhileRunning(pid_t pid) {
  std::size_t peak = 0;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::size_t kb = 0;
    while (status >> key) {
      if (key == "VmPeak:" && status >> kb) peak = kb << 10;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) return peak;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What the report says a run needs is what it takes, give or take a fifth:
// the check before the first frame refuses what would not fit, and lets
// through what would.
TEST(Memory, TheStatedNeedIsTheMeasuredPeak) {
  TempDir dir;
  struct Case {
    const char *source, *plate;
    int w, h;
    OIIO::TypeDesc type;
    std::vector<std::string> more;
  };
  const Case cases[] = {
      {"s.exr", "p.exr", 2048, 2048, OIIO::TypeDesc::HALF, {}},
      {"t.exr", "q.exr", 2048, 2048, OIIO::TypeDesc::HALF, {"--compare", "sheet.png"}},
      {"s.png", "p.png", 2048, 1536, OIIO::TypeDesc::UINT8, {"--depth", "8"}},
      {"u.tif", "r.tif", 1536, 1536, OIIO::TypeDesc::UINT16, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    WriteFrame(dir / c.source, c.w, c.h, c.type, false);
    WriteFrame(dir / c.plate, c.w, c.h, c.type, true);
    std::vector<std::string> args = {dir / c.source,
                                     "--clean-plate",
                                     dir / c.plate,
                                     "-o",
                                     dir / ("out_" + std::string(c.source)),
                                     "--json"};
    for (const std::string &m : c.more) args.push_back(m == "sheet.png" ? dir / m : m);
    const std::string out_path = dir / "report.json";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = StartTool(args, Launch{}, out, dir / "stderr.txt");
    close(out);
    const std::size_t peak = PeakWhileRunning(pid);
    const json j = json::parse(Slurp(out_path), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << Slurp(out_path) << Slurp(dir / "stderr.txt");
    ASSERT_EQ(j["exit_code"], 0) << Slurp(dir / "stderr.txt");
    const double stated =
        j["memory_bytes"]["in_use"].get<double>() + j["memory_bytes"]["total"].get<double>();
    EXPECT_NEAR(static_cast<double>(peak) / stated, 1.0, 0.2)
        << "peak " << (peak >> 20) << " MB, stated " << (static_cast<std::size_t>(stated) >> 20)
        << " MB";
  }
}

}  // namespace
