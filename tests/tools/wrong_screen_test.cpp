// A --screen the frame itself contradicts (red asked of a green shot), and a
// locked colour the screen channel does not dominate: a warning, and with
// --strict the end of the run, before any frame is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

namespace {

using namespace tool_test;
using json = nlohmann::json;

// A plate not to be trusted, made by either tool: a warning, and with
// --strict exit 9 with nothing written. Both tools refuse the same plates.
TEST(StrictPlate, BothToolsRefuseAPlateTheWarningsDoubt) {
  TempDir dir;
  const Shot shot = MakeShot(40, 24, 1, false, false);
  WriteShotImage(dir / "shot.png", shot.source, 40, 24, 3, OIIO::TypeDesc::UINT8);
  // Grey but for a corner of green screen: the plate is almost all fill.
  std::vector<float> corner;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      const bool screen = x < 25 && y < 25;
      corner.insert(corner.end(),
                    {screen ? 0.2f : 0.5f, screen ? 0.8f : 0.5f, screen ? 0.3f : 0.5f, 1.0f});
    }
  }
  WriteShotImage(dir / "corner.png", corner, 100, 100, 3, OIIO::TypeDesc::UINT8);
  struct Case {
    std::string source;
    std::vector<std::string> flags;
    const char *says;
  } const cases[] = {
      {"shot.png", {"--screen", "red"}, "the green channel dominates"},
      {"corner.png", {}, "only 4.4 % of the plate shows the green screen"},
  };
  const std::string render = MORVALEN_RENDER_TOOL, plate = MORVALEN_PLATE_TOOL;
  for (const Case &c : cases) {
    for (const bool strict : {false, true}) {
      for (const std::string *tool : {&plate, &render}) {
        SCOPED_TRACE(c.source + (tool == &plate ? " morvalen-plate" : " morvalen-render") +
                     (strict ? " --strict" : ""));
        std::vector<std::string> args = {dir / c.source, "--json"};
        if (tool == &plate) {
          args.insert(args.end(), {"-o", dir / "made.png", "--mask", dir / "mask.png"});
        } else {
          args.insert(args.end(), {"--clean-plate", "auto", "--write-plate", dir / "made.png", "-o",
                                   dir / "out.png"});
        }
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        if (strict) args.push_back("--strict");
        const Result r = RunToolWith(dir, args, Launch{}, *tool);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << Describe(r);
        if (strict) {
          EXPECT_EQ(r.code, 9) << Describe(r);
          EXPECT_EQ(j["exit_code"], 9);
          EXPECT_NE(j["failure"].value("message", "").find(c.says), std::string::npos) << r.out;
          EXPECT_EQ(dir.Names(), (std::vector<std::string>{"corner.png", "shot.png"}));
        } else {
          EXPECT_EQ(r.code, 0) << Describe(r);
          EXPECT_NE(r.err.find("warning: " + std::string(c.says)), std::string::npos);
          EXPECT_TRUE(fs::exists(dir / "made.png"));
        }
        for (const char *name : {"made.png", "mask.png", "out.png"}) fs::remove(dir / name);
      }
    }
  }
  // A plate to trust passes --strict.
  const Result fine = RunToolWith(dir, {dir / "shot.png", "--strict"}, Launch{}, plate);
  EXPECT_EQ(fine.code, 0) << Describe(fine);
  EXPECT_EQ(fine.err, "");
}

}  // namespace
