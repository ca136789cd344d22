// Frame patterns, ranges and the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure.h"
#include "frames.h"
#include "options.h"

namespace {

using mtool::Failure;

// Feeds strings to the parsers for frame patterns, frame lists, frame ranges and options, then
// checks either the values that come back or the Failure that is thrown. Most tests walk a table
// of cases and name the case in the message, so a failing row can be told from its neighbours. The
// option tests go through the local Parse helper, which turns a list of words into the count and
// pointer that ParseOptions takes. The tests share no state, and the image names in them are text
// only: no file is made here.
TEST(FramePattern, FindsHashesAndPrintfPlaceholders) {
  struct Case {
    const char *path, *frame_7, *frame_12345;
  } const cases[] = {
      {"plate.####.exr", "plate.0007.exr", "plate.12345.exr"},
      {"plate.%04d.exr", "plate.0007.exr", "plate.12345.exr"},
      {"plate.%d.exr", "plate.7.exr", "plate.12345.exr"},
      {"shot/#.png", "shot/7.png", "shot/12345.png"},
      {"a_%06d", "a_000007", "a_012345"},
  };
  for (const Case &c : cases) {
    const auto pattern = mtool::FindPattern(c.path);
    // Stops the test here on a miss, because the next lines dereference the pattern.
    ASSERT_TRUE(pattern) << c.path;
    EXPECT_EQ(pattern->Path(7), c.frame_7);
    // The width is a minimum. 12345 has five digits, so #### and %04d print it whole, while %06d
    // still pads it to 012345.
    EXPECT_EQ(pattern->Path(12345), c.frame_12345);
  }
  // A path without a placeholder is an ordinary answer that tests false, not a Failure. A percent
  // sign that starts no placeholder counts as plain text.
  EXPECT_FALSE(mtool::FindPattern("plate.exr"));
  EXPECT_FALSE(mtool::FindPattern("100%.png"));
  // Two placeholders in one path are refused, even when they are of different kinds.
  EXPECT_THROW(mtool::FindPattern("a.####.%04d.exr"), Failure);
}

TEST(FrameList, ReadsRangesStepsAndListsInTheOrderGiven) {
  struct Case {
    const char *text;
    std::vector<int> frames;
  } const cases[] = {
      {"1001-1004", {1001, 1002, 1003, 1004}},
      {"1001-1008x3", {1001, 1004, 1007}},
      {"1001,1005,1010-1012", {1001, 1005, 1010, 1011, 1012}},
      {"7", {7}},
      {"5,1-3,2", {5, 1, 2, 3}},  // each frame once, where it first comes
  };
  // A step counts from the first frame and need not land on the last: 1001-1008x3 gives 1001, 1004
  // and 1007, as 1010 would lie past the end.
  for (const Case &c : cases)
    EXPECT_EQ(mtool::ParseFrameList(c.text, "--frames"), c.frames) << c.text;
  // Empty items, a step that is missing or zero, a step on a single frame and a range that runs
  // backwards are all refused rather than read as an empty or shortened list.
  for (const char *bad : {"", ",", "1,,2", "1-3x", "1-3x0", "5x2", "3-1", "a", "1-2-3"}) {
    EXPECT_THROW(mtool::ParseFrameList(bad, "--frames"), Failure) << bad;
  }
}

// A typo's billion frames is refused by its count, before a frame is listed
// (listing it took 5.5 GB); repeats count, so they cannot smuggle one past.
TEST(FrameList, RefusesMoreFramesThanOneRunTakesBeforeListingThem) {
  // 0-1000000 holds 1000001 frames, one too many, since both ends count. 1-600000 given twice
  // counts as 1200000, although only 600000 of them differ.
  for (const char *huge : {"1-999999999", "0-1000000", "1-600000,1-600000", "0-999999999x1"}) {
    try {
      mtool::ParseFrameList(huge, "--frames");
      ADD_FAILURE() << huge << " was listed";
    } catch (const Failure &f) {
      EXPECT_EQ(f.code, mtool::kExitUsage);
      EXPECT_NE(std::string(f.what()).find("more than 1000000 frames"), std::string::npos)
          << f.what();
    }
  }
  // Exactly a million is still accepted.
  EXPECT_EQ(mtool::ParseFrameList("1-1000000", "--frames").size(), 1000000u);
  // The count follows the step, not the span: 999999999 / 1000 is 999999 whole steps, plus the
  // first frame, makes 1000000.
  EXPECT_EQ(mtool::ParseFrameList("0-999999999x1000", "--frames").size(), 1000000u);
  // The two halves count as 1000000, which just passes the limit, and the repeats are dropped
  // afterwards, leaving 500000.
  EXPECT_EQ(mtool::ParseFrameList("1-500000,1-500000", "--frames").size(), 500000u);
}

TEST(FrameRange, ParsesRangesAndSingleFrames) {
  const mtool::FrameRange r = mtool::ParseRange("1001-1100", "--frames");
  EXPECT_EQ(r.first, 1001);
  EXPECT_EQ(r.last, 1100);
  // Both ends belong to the range: 1100 - 1001 + 1 = 100.
  EXPECT_EQ(r.count(), 100);
  EXPECT_EQ(mtool::ParseRange("5", "--frames").count(), 1);
  // Spaces, a negative start and an open end are refused, and so is 9999999999, which does not fit
  // a 32-bit int.
  for (const char *bad : {"", "a-b", "10-5", "-5", "1-", "1-2-3", "1 - 2", "9999999999"}) {
    EXPECT_THROW(mtool::ParseRange(bad, "--frames"), Failure) << bad;
  }
}

// The first word is already an argument, with no program name before it. The vector needs to live
// only for the call, as the words themselves are string literals.
mrender::Options Parse(std::vector<const char *> args) {
  return mrender::ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(Options, ReadsEveryFlag) {
  // Values are given both ways, after an equals sign and as the next word.
  const mrender::Options o = Parse({"s.####.exr", "--clean-plate=p.####.exr",
                                    "-o",         "out/r.%04d.exr",
                                    "--compare",  "c.####.png",
                                    "--screen",   "blue",
                                    "--sample",   "0.25,1.5,-0.125",
                                    "--lock",     "--depth",
                                    "16",         "--frames",
                                    "1-3",        "--plate-frames",
                                    "10-20",      "--jobs",
                                    "4",          "--quiet",
                                    "--json",     "--module",
                                    "m.so"});
  EXPECT_EQ(o.source, "s.####.exr");
  EXPECT_EQ(o.clean_plate, "p.####.exr");
  EXPECT_EQ(o.output, "out/r.%04d.exr");
  EXPECT_EQ(o.compare, "c.####.png");
  // The colour is kept as a number: blue is 3 here, and green is 2 in the test of the defaults.
  EXPECT_EQ(o.screen, 3);
  // --sample takes red, green and blue only, so alpha has to be filled in as 1. Values above 1 and
  // below 0 are kept as given.
  EXPECT_EQ(o.sample.alphaF, 1.0);
  EXPECT_EQ(o.sample.redF, 0.25);
  EXPECT_EQ(o.sample.greenF, 1.5);
  EXPECT_EQ(o.sample.blueF, -0.125);
  EXPECT_TRUE(o.lock);
  EXPECT_EQ(o.depth, sim::Depth::k16);
  // --frames becomes a list of frames, while --plate-frames stays a range with a first and a last.
  EXPECT_EQ(*o.frames, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(o.plate_frames->last, 20);
  EXPECT_EQ(o.jobs, 4);
  EXPECT_TRUE(o.quiet && o.json);
  EXPECT_EQ(o.module, "m.so");
}

TEST(Options, DefaultsAreTheHostsDefaults) {
  const mrender::Options o = Parse({"s.png"});
  EXPECT_EQ(o.screen, 2);           // green
  EXPECT_EQ(o.sample.alphaF, 1.0);  // opaque black
  EXPECT_EQ(o.sample.redF + o.sample.greenF + o.sample.blueF, 0.0);
  EXPECT_FALSE(o.lock);
  // Without --depth the field tests false, so a depth that was not given can be told from a chosen
  // one.
  EXPECT_FALSE(o.depth);
  EXPECT_EQ(o.jobs, 1);
  EXPECT_TRUE(Parse({"--info"}).info);
  // --module is accepted beside --info; the table of refusals below has --info turned down with a
  // source or with --lock.
  EXPECT_TRUE(Parse({"--info", "--module", "x.aex"}).info);
}

TEST(Options, RefusesWhatCannotWorkWithAReason) {
  struct Case {
    std::vector<const char *> args;
    // A piece of the message that must appear, so the rest of the wording can change freely.
    const char *says;
  } const cases[] = {
      {{}, "no source"},
      {{"a.png", "b.png"}, "not expected: b.png"},
      {{"a.png", "--bogus"}, "--bogus"},
      {{"a.png", "-o"}, "-o"},
      {{"a.png", "--lock=maybe"}, "--lock"},
      {{"a.png", "--screen", "purple"}, "red, green or blue"},
      {{"a.png", "--sample", "1,2"}, "three numbers"},
      {{"a.png", "--sample", "1,2,x"}, "three numbers"},
      {{"a.png", "--sample", "1,2,nan"}, "three numbers"},
      {{"a.png", "--sample", "1,2,3,4"}, "three numbers"},
      {{"a.png", "--depth", "12"}, "8, 16 or 32"},
      {{"a.png", "--jobs", "0"}, "1 to 256"},
      {{"a.png", "--frames", "1-3"}, "needs a source pattern"},
      {{"a.####.png"}, "give --frames"},
      {{"a.####.png", "--frames", "1-3", "-o", "out.png"}, "needs a frame pattern"},
      {{"a.png", "-o", "out.####.png"}, "is a pattern, but the source is one frame"},
      {{"a.####.png", "--frames", "1-3", "--compare", "c.png"}, "needs a frame pattern"},
      {{"a.png", "--clean-plate", "p.png", "--plate-frames", "1-3"}, "needs a clean-plate pattern"},
      {{"a.png", "--clean-plate", "p.####.png"}, "give --plate-frames"},
      {{"a.png", "-o", "x.png", "--compare", "x.png"}, "same file"},
      {{"--info", "a.png"}, "--info takes no other option"},
      {{"a.png", "--clean-plate", "p.png", "--lock"}, "--lock needs --sample"},
      {{"a.png", "--skip-existing"}, "--skip-existing needs -o"},
      {{"a.png", "--quality", "0"}, "--quality '0': give 1 to 100"},
      {{"a.####.png", "--frames", "1-9x0"}, "give frames like"},
      {{"a.####.png", "--frames", "1-999999999"}, "more than 1000000 frames"},
      {{"a.png", "--clean-plate", "p.####.png", "--plate-frames", "1-999999999"},
       "averages at most 1000000 frames"},
      {{"--info", "--lock"}, "--info takes no other option"},
  };
  for (const Case &c : cases) {
    try {
      Parse(c.args);
      // Reached only when nothing was thrown. The first case has no arguments, so args[0] may not
      // be read without the check for empty.
      ADD_FAILURE() << "accepted: " << (c.args.empty() ? "(nothing)" : c.args[0]) << " … "
                    << c.says;
    } catch (const Failure &f) {
      // Each refusal in the table must carry the usage exit code as well as its reason.
      EXPECT_EQ(f.code, mtool::kExitUsage);
      EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos)
          << "message '" << f.what() << "' lacks '" << c.says << "'";
    }
  }
}

TEST(Options, HelpListsEveryFlagAndExitCode) {
  const std::string help = mrender::UsageText();
  for (const char *flag :
       {"--clean-plate", "-o,--output", "--compare",      "--screen", "--sample",        "--lock",
        "--depth",       "--frames",    "--plate-frames", "--jobs",   "--quiet",         "--json",
        "--info",        "--module",    "--help",         "--strict", "--skip-existing", "--part",
        "--compression", "--quality",   "--mkdir",        "--version"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
  // The line break and spaces around each number tie it to the start of a line of its own, so the
  // 0 in 130 cannot pass for exit code 0.
  for (const char *code : {"\n  0 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  6 ", "\n  7 ",
                           "\n  8 ", "\n  9 ", "\n  130 "}) {
    EXPECT_NE(help.find(code), std::string::npos) << code;
  }
  EXPECT_TRUE(Parse({"-h"}).help);
  // Two sources are refused in the table above, yet --help wins over that even when it comes last.
  EXPECT_TRUE(Parse({"a.png", "b.png", "--help"}).help) << "help asked is help given";
}

}  // namespace
