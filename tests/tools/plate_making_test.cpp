// How the tools make a plate from the shot's frames: on the cores --jobs
// gives them (the plate the same bit for bit, a bad frame failing the run
// as it does with one job), and with its progress on a terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
using json = nlohmann::json;

const std::string kRender = MORVALEN_RENDER_TOOL, kPlate = MORVALEN_PLATE_TOOL;

// Frames 1 to `n` of seq.#.exr, float with values outside 0..1, each its own grain.
void WriteSequence(const TempDir &dir, int n, const char *ext = "exr") {
  // The frame number is the seed, so a frame has the same pixels on each run but differs from its
  // neighbours.
  for (int f = 1; f <= n; ++f) {
    const Shot shot = MakeShot(96, 64, static_cast<unsigned>(f), false, true);
    // Any extension but "exr" gives 16-bit integers, which cannot hold the values outside 0..1.
    WriteShotImage(dir / ("seq." + std::to_string(f) + "." + ext), shot.source, shot.w, shot.h, 3,
                   std::string(ext) == "exr" ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::UINT16);
  }
}

// The report without what names the run itself.
json Stripped(const std::string &out) {
  // With exceptions off, output that is not JSON becomes a discarded value; it is no object, so it
  // skips the erasing and is returned as it is.
  json j = json::parse(out, nullptr, false);
  if (j.is_object()) {
    j.erase("command_line");
    j.erase("total_ms");
    j.erase("jobs");
    j.erase("memory_bytes");
    j.erase("written");  // in the order the frames were done
    // If the report has no "frames", indexing adds a null, and looping over a null does nothing.
    for (json &f : j["frames"]) {
      if (f.is_object()) f.erase("timings_ms");
    }
  }
  return j;
}

TEST(PlateJobs, ThePlateIsTheSameBitForBitWithAnyNumberOfJobs) {
  TempDir dir;
  WriteSequence(dir, 7);
  std::string plate_once, mask_once, render_once, kept_once;
  json report_once, render_report_once;
  // One job comes first because its results are the reference for 3 and 8. The passes write to the
  // same paths, so each file is read into memory before the next pass overwrites it.
  for (const char *jobs : {"1", "3", "8"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const Result p = RunToolWith(dir,
                                 {dir / "seq.#.exr", "--frames", "1-7", "-o", dir / "plate.exr",
                                  "--mask", dir / "mask.png", "--jobs", jobs, "--json"},
                                 Launch{}, kPlate);
    ASSERT_EQ(p.code, 0) << Describe(p);
    const Result r = RunTool(
        dir, {dir / "seq.#.exr", "--frames", "1-7", "--clean-plate", "auto", "--write-plate",
              dir / "kept.exr", "-o", dir / "out.#.exr", "--jobs", jobs, "--json"});
    ASSERT_EQ(r.code, 0) << Describe(r);
    std::string outputs;
    // Joined in frame order, so one comparison covers all seven frames.
    for (int f = 1; f <= 7; ++f) outputs += Slurp(dir / ("out." + std::to_string(f) + ".exr"));
    // An empty plate_once marks the first pass. The assertion at the end of this block keeps that
    // true: an empty plate would make the next pass look like the first and compare nothing.
    if (plate_once.empty()) {
      plate_once = Slurp(dir / "plate.exr");
      mask_once = Slurp(dir / "mask.png");
      kept_once = Slurp(dir / "kept.exr");
      render_once = outputs;
      report_once = Stripped(p.out);
      render_report_once = Stripped(r.out);
      ASSERT_FALSE(plate_once.empty());
      continue;
    }
    // Compared inside EXPECT_TRUE so that a failure does not print whole binary files.
    EXPECT_TRUE(Slurp(dir / "plate.exr") == plate_once);
    EXPECT_TRUE(Slurp(dir / "mask.png") == mask_once);
    EXPECT_TRUE(Slurp(dir / "kept.exr") == kept_once);
    EXPECT_TRUE(outputs == render_once);
    EXPECT_EQ(Stripped(p.out), report_once);
    EXPECT_EQ(Stripped(r.out), render_report_once);
  }
  // kept.exr is from the last pass, with eight jobs, while plate_once is the plate tool's file
  // made with one.
  EXPECT_TRUE(Slurp(dir / "kept.exr") == plate_once) << "the two tools make one plate";
}

// Two frames that end early: the run fails on the first of them in frame
// order, whichever thread read it, and leaves nothing behind.
TEST(PlateJobs, ABadFrameFailsTheRunAsWithOneJob) {
  TempDir dir;
  WriteSequence(dir, 6, "png");
  // With 4 or 6 jobs, frames 3 and 5 can be in work at once and 5 may fail first, yet frame 3 must
  // be the one reported.
  for (const char *bad : {"seq.3.png", "seq.5.png"}) {
    // The bytes must be read before the stream below opens, as opening with trunc empties the
    // file. That stream is a temporary, closed at the end of its statement, so the halved frame is
    // on disk before a tool runs.
    const std::string bytes = Slurp(dir / bad);
    std::ofstream(dir / bad, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  }
  std::string said;
  for (const char *jobs : {"1", "4", "6"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const Result p = RunToolWith(
        dir, {dir / "seq.#.png", "--frames", "1-6", "-o", dir / "plate.png", "--jobs", jobs},
        Launch{}, kPlate);
    EXPECT_EQ(p.code, 3) << Describe(p);
    EXPECT_NE(p.err.find("seq.3.png"), std::string::npos) << Describe(p);
    EXPECT_EQ(p.err.find("seq.5.png"), std::string::npos) << Describe(p);
    // The message of the one-job run is the reference; the later runs must repeat it character for
    // character.
    if (said.empty()) said = p.err;
    EXPECT_EQ(p.err, said);
    const Result r = RunTool(dir, {dir / "seq.#.png", "--frames", "1-6", "--clean-plate", "auto",
                                   "-o", dir / "out.#.png", "--jobs", jobs});
    EXPECT_EQ(r.code, 3) << Describe(r);
    EXPECT_NE(r.err.find("seq.3.png"), std::string::npos) << Describe(r);
    // Six names are the six input frames, so neither an output nor a temporary file remains from
    // either tool.
    EXPECT_EQ(dir.Names().size(), 6u) << "nothing written";
  }
}

TEST(PlateProgress, EachFrameReadAndAddedThenFinishingOnATerminal) {
  TempDir dir;
  WriteSequence(dir, 3, "png");
  const std::vector<std::string> plate = {dir / "seq.#.png", "--frames", "1-3", "-o",
                                          dir / "plate.png"};
  const std::vector<std::string> render = {dir / "seq.#.png", "--frames", "1-3",
                                           "--clean-plate",   "auto",     "-o",
                                           dir / "out.#.png", "--jobs",   "2"};
  for (const auto *tool : {&kPlate, &kRender}) {
    for (const char *extra : {"", "--json", "--quiet"}) {
      SCOPED_TRACE(*tool + " " + extra);
      // The loop holds pointers to the two constants, so comparing addresses tells which argument
      // list belongs to the tool.
      std::vector<std::string> args = tool == &kPlate ? plate : render;
      // The empty string stands for a run without an extra option and must not be passed on as an
      // empty argument.
      if (*extra != '\0') args.push_back(extra);
      const OnTerminal t = RunOnTerminal(dir, args, *tool);
      ASSERT_EQ(t.code, 0) << t.screen;
      const std::size_t first = t.screen.find("plate: frame 1 of 3 read and added");
      const std::size_t last = t.screen.find("plate: frame 3 of 3 read and added");
      // This position also starts the search for the erase sequence below, so one written between
      // earlier frames does not count.
      const std::size_t finishing = t.screen.find("plate: finishing");
      if (std::string(extra) == "--quiet") {
        EXPECT_EQ(t.screen.find("plate:"), std::string::npos) << t.screen;
        continue;
      }
      // These must be fatal: npos is the largest size_t, so a missing "finishing" would still pass
      // the order check that follows.
      ASSERT_NE(first, std::string::npos) << t.screen;
      ASSERT_NE(last, std::string::npos) << t.screen;
      ASSERT_NE(finishing, std::string::npos) << t.screen;
      EXPECT_LT(first, last);
      EXPECT_LT(last, finishing);
      // The line is taken away before anything else is said.
      EXPECT_NE(t.screen.find("\r\033[K", finishing), std::string::npos) << t.screen;
      EXPECT_EQ(t.out.find("plate:"), std::string::npos) << "never on stdout";
      if (std::string(extra) == "--json") {
        EXPECT_FALSE(json::parse(t.out, nullptr, false).is_discarded()) << t.out;
      }
    }
  }
}

}  // namespace
