// What submit asks of each job: morvalen-render's options split between the
// plate and the chunks, as --dry-run prints them.
#include "submit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "process.h"
#include "shot.h"
#include "support/temp_dir.h"

namespace {

// The dry run's command lines, each read back into its words by the shell.
std::vector<std::vector<std::string>> DryRun(std::vector<std::string> args) {
  // With /bin/echo named as both tools, it is the first word of each expected command, for the
  // plate and the chunks alike.
  args.insert(args.end(), {"--render-tool", "/bin/echo", "--plate-tool", "/bin/echo", "--dry-run"});
  std::ostringstream captured;
  // The plan is read from std::cout, so its buffer is swapped for the length of the call.
  std::streambuf *saved = std::cout.rdbuf(captured.rdbuf());
  mfarm::SubmitCommand(args);
  std::cout.rdbuf(saved);
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(captured.str());
  std::string line;
  while (std::getline(lines, line)) {
    // Only command lines are kept: blank lines and those starting with # would otherwise be
    // counted as jobs by the size checks below.
    if (line.empty() || line[0] == '#') continue;
    // One word per output line keeps a path with a space in one piece, which splitting at spaces
    // would not. It relies on no word holding a newline.
    const mfarm::Finished f = mfarm::Run(
        {"/bin/sh", "-c", "for w in " + line + "; do printf '%s\\n' \"$w\"; done"}, true);
    std::vector<std::string> words;
    std::istringstream split(f.out);
    for (std::string w; std::getline(split, w);) words.push_back(w);
    commands.push_back(words);
  }
  return commands;
}

TEST(FarmSubmit, AutoPlateOptionsGoToThePlateJobAndTheFileToEveryChunk) {
  support::TempDir dir("farm-submit");
  // The folder's name has a space, so this path comes back as a single word only if the printed
  // command quotes it.
  const std::string out = dir / "out dir/even.####.exr";
  std::filesystem::create_directories(dir / "out dir");
  // The options part ways here: --plate-frames and --plate-grow=3 reach the plate job as --frames
  // and --grow 3, --sample and --compression reach only the chunks, and --screen goes to both. The
  // --write-plate path becomes the plate job's -o and the chunks' --clean-plate.
  const auto commands = DryRun({"src/a.####.exr",
                                "-o",
                                out,
                                "--frames",
                                "1001-1010",
                                "--chunk",
                                "4",
                                "--clean-plate",
                                "auto",
                                "--plate-frames",
                                "1001-1006",
                                "--plate-grow=3",
                                "--screen",
                                "blue",
                                "--sample",
                                "auto",
                                "--compression",
                                "dwaa",
                                "--write-plate",
                                dir / "p.exr"});
  // ASSERT rather than EXPECT, because commands[3] below would be read out of range if fewer lines
  // came back.
  ASSERT_EQ(commands.size(), 4u);  // the plate, then 1001-1004, 1005-1008, 1009-1010
  EXPECT_EQ(commands[0],
            (std::vector<std::string>{"/bin/echo", "src/a.####.exr", "--frames", "1001-1006", "-o",
                                      dir / "p.exr", "--json", "--grow", "3", "--screen", "blue"}));
  // The last chunk holds the two frames left from ten in fours. A pair is written with a comma,
  // not as a range, and --frames ends the command.
  EXPECT_EQ(commands[3], (std::vector<std::string>{
                             "/bin/echo", "src/a.####.exr", "--output", out, "--screen", "blue",
                             "--sample", "auto", "--compression", "dwaa", "--clean-plate",
                             dir / "p.exr", "--skip-existing", "--json", "--frames", "1009,1010"}));
}

TEST(FarmSubmit, APlateFileIsPassedAsItIsAndNoPlateJobRuns) {
  support::TempDir dir("farm-submit");
  // 1-9x2 means 1, 3, 5, 7, 9, which in twos gives the chunks 1,3 then 5,7 then 9. Three commands
  // in all therefore leave no room for a plate job.
  const auto commands = DryRun({"a.####.png", "-o", dir / "e.%04d.png", "--frames", "1-9x2",
                                "--chunk", "2", "--clean-plate", "plate.png", "--jobs", "2"});
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0],
            (std::vector<std::string>{"/bin/echo", "a.####.png", "--output", dir / "e.%04d.png",
                                      "--clean-plate", "plate.png", "--jobs", "2",
                                      "--skip-existing", "--json", "--frames", "1,3"}));
  // The frame list is the last word of a chunk's command, so back() reads it without depending on
  // how many options come before.
  EXPECT_EQ(commands[2].back(), "9");
}

TEST(FarmSubmit, CommandLinesItCannotPlanAreRefused) {
  support::TempDir dir("farm-submit");
  const std::string out = dir / "e.####.png";
  const std::vector<std::vector<std::string>> cases = {
      {"a.####.png", "--frames", "1-3"},                                        // no -o
      {"a.####.png", "-o", out},                                                // no --frames
      {"a.####.png", "-o", dir / "one.png", "--frames", "1-3"},                 // -o one file
      {"a.png", "-o", out, "--frames", "1-3"},                                  // source one file
      {"a.####.png", "-o", out, "--frames", "1-3", "--chunk", "0"},             // chunk
      {"a.####.png", "-o", out, "--frames", "1-3", "--jobs", "0"},              // jobs
      {"a.####.png", "-o", out, "--frames", "1-3", "--unknown"},                // unknown option
      {"a.####.png", "b.####.png", "-o", out, "--frames", "1-3"},               // two sources
      {"a.####.png", "-o", out, "--frames", "1-3,7", "--clean-plate", "auto"},  // plate range
      {"a.####.png", "-o", out, "--frames", "1-3", "--clean-plate", "auto", "--part", "x"},
      {"a.####.png", "-o", out, "--frames", "1-3", "--json=yes"},
  };
  for (const auto &args : cases) {
    // The options are added to a copy, so the failure message below can print the case as it was
    // written in the table.
    std::vector<std::string> with = args;
    with.insert(with.end(),
                {"--render-tool", "/bin/echo", "--plate-tool", "/bin/echo", "--dry-run"});
    try {
      mfarm::SubmitCommand(with);
      // This is reached only when SubmitCommand returns without throwing. The failure is recorded
      // and the loop goes on, so one run reports every case that was wrongly accepted.
      ADD_FAILURE() << "accepted: " << mfarm::CommandLine(args);
    } catch (const mfarm::Error &e) {
      // Being refused is not enough: the error must also carry the usage exit code, so a case that
      // fails for some other reason does not pass.
      EXPECT_EQ(e.code, mfarm::kExitUsage) << e.what();
    } catch (const std::exception &e) {
      // The shared frame reader reports its own failure type, with the same code.
      EXPECT_NE(std::string(e.what()).find("--frames"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
