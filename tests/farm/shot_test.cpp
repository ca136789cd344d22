// The farm's writing of frames and its quoting of command lines.
#include "shot.h"

#include <gtest/gtest.h>

#include "process.h"

namespace {

TEST(FarmFrames, ChunkTextReadsBackAsTheSameFrames) {
  // The lists cover a plain run, a stepped run, one frame, a pair, a descending list and mixed
  // steps. Whole vectors are compared, so order counts too.
  const std::vector<std::vector<int>> cases = {{1001, 1002, 1003, 1004, 1005},
                                               {1001, 1003, 1005, 1007},
                                               {7},
                                               {3, 4},
                                               {10, 5, 1},
                                               {1, 2, 3, 10, 20, 30, 31},
                                               {1001, 1005, 1010, 1011, 1012, 1013}};
  for (const std::vector<int> &frames : cases) {
    const std::string text = mfarm::FramesText(frames);
    EXPECT_EQ(mtool::ParseFrameList(text, "--frames"), frames) << text;
  }
  // The round trip would also pass for a plain comma list, so these two lines pin the short form:
  // step 1 has no suffix, step 2 gives x2.
  EXPECT_EQ(mfarm::FramesText({1001, 1002, 1003, 1004, 1005}), "1001-1005");
  EXPECT_EQ(mfarm::FramesText({1001, 1003, 1005, 1007}), "1001-1007x2");
}

TEST(FarmFrames, ChunksKeepOrderAndSize) {
  const auto chunks = mfarm::Chunks({1, 2, 3, 4, 5, 6, 7}, 3);
  EXPECT_EQ(chunks, (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}, {7}}));
}

TEST(FarmQuoting, ShellReadsBackEveryWord) {
  const std::vector<std::string> words = {"plain", "two words", "it's", "\"q\"", "$HOME",
                                          "`x`",   "a\nb",      "",     "#hash", "back\\slash",
                                          "*",     "~",         "-o",   "%d"};
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "for w in " + mfarm::CommandLine(words) + "; do printf '%s|' \"$w\"; done"};
  // The shell prints a bar after each word it receives. Unquoted, $HOME would be expanded and the
  // empty word dropped. No test word holds a bar, so the boundaries stay clear.
  const mfarm::Finished f = mfarm::Run(argv, true);
  std::string expected;
  for (const std::string &w : words) expected += w + "|";
  EXPECT_EQ(f.out, expected) << f.err;
}

}  // namespace
