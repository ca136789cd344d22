// A --screen the frame itself contradicts (red asked of a green shot), and a
// locked colour the screen channel does not dominate: a warning, and with
// --strict the end of the run, before any frame is written.
#include <gtest/gtest.h>

#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;

TEST(WrongScreen, IsWarnedOfAndStrictRefusesIt) {
  TempDir dir;
  const Shot shot = MakeShot(40, 24, 1, false, false);
  WriteShotImage(dir / "shot.png", shot.source, 40, 24, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "plate.png", shot.plate, 40, 24, 3, OIIO::TypeDesc::UINT8);
  const std::string contradicted = "the green channel dominates";
  const std::string locked = "the locked colour 0.8000,0.3000,0.2000 (--sample) is not dominated";
  struct Case {
    std::vector<std::string> args;
    const std::string &says;
    int code;  // without --strict: a plate of no red screen has no sample colour
  } const cases[] = {
      {{"--screen", "red", "--clean-plate", "auto"}, contradicted, 0},
      {{"--screen", "red", "--clean-plate", "plate.png", "--sample", "auto"}, contradicted, 4},
      {{"--screen", "blue", "--clean-plate", "plate.png", "--sample", "auto"}, contradicted, 4},
      {{"--clean-plate", "plate.png", "--sample", "0.8,0.3,0.2", "--lock"}, locked, 0},
  };
  for (const Case &c : cases) {
    for (const bool strict : {false, true}) {
      std::vector<std::string> args = {dir / "shot.png", "-o", dir / "out.png"};
      for (const std::string &a : c.args) args.push_back(a == "plate.png" ? dir / a : a);
      if (strict) args.push_back("--strict");
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + (strict ? " --strict" : ""));
      const Result r = RunTool(dir, args);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
      if (strict) {
        EXPECT_EQ(r.code, 9) << Describe(r);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"plate.png", "shot.png"}));
      } else {
        EXPECT_EQ(r.code, c.code) << Describe(r);
        EXPECT_NE(r.err.find("warning: " + c.says), std::string::npos) << Describe(r);
      }
      std::remove((dir / "out.png").c_str());
    }
  }
  // The right screen and a colour it dominates: not a word.
  const Result right = RunTool(dir, {dir / "shot.png", "--clean-plate", dir / "plate.png",
                                     "--sample", "0.2,0.8,0.3", "--lock", "--strict"});
  EXPECT_EQ(right.code, 0) << Describe(right);
  EXPECT_EQ(right.err, "");
  const Result made = RunTool(dir, {dir / "shot.png", "--clean-plate", "auto", "--strict"});
  EXPECT_EQ(made.code, 0) << Describe(made);
  EXPECT_EQ(made.err.find("dominates"), std::string::npos) << Describe(made);
}

}  // namespace
