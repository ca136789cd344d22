// The real morvalen-render with --clean-plate auto, --write-plate and
// --sample auto: the plate made in memory against morvalen-plate's file,
// the robust colour locked and reproducible, and what --strict refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "command.h"
#include "failure.h"
#include "options.h"
#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
using json = nlohmann::json;

// morvalen-plate's own run, in-process: the same code the tool runs.
std::string RunPlate(const std::vector<std::string> &args) {
  // The list starts with the first real argument, with no program name in front, because that is
  // how ParseCommand is fed here. The pointers lead into the strings of args, so args must stay
  // alive and unchanged until Run has returned.
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  const mplate::Command c = mplate::ParseCommand(static_cast<int>(argv.size()), argv.data());
  mtool::StopFlag stop;
  // A fatal ASSERT cannot be used in a function that returns a value, so a non-zero code is
  // recorded as a failure and the text printed so far is still returned.
  EXPECT_EQ(mplate::Run(c, out, stop), 0);
  return out.str();
}

// The printed colour as given, ready for --sample.
std::string PrintedSample(const std::string &out) {
  // Each number may carry a sign or an exponent, so 1e-05 matches as well as 0.85. The six hex
  // digits after the colour must be upper case and are checked for form but left out of the
  // capture.
  const std::regex line("sample colour ([-0-9.e]+,[-0-9.e]+,[-0-9.e]+) \\(#[0-9A-F]{6}\\)");
  std::smatch m;
  // Output without such a line gives an empty string. Numbers turns that into an empty list, so a
  // check on the size catches a missing colour.
  return std::regex_search(out, m, line) ? std::string(m[1]) : std::string();
}

// Splits at commas, so "0.1,0.85,0.2" gives three values and an empty string gives none. A part
// that is not a number makes std::stod throw, which fails the test.
std::vector<double> Numbers(const std::string &csv) {
  std::vector<double> v;
  std::stringstream s(csv);
  for (std::string part; std::getline(s, part, ',');) v.push_back(std::stod(part));
  return v;
}

// A shot big enough for a 17 × 17 window of bare screen beside the subject.
Shot WriteShot(const std::string &path, OIIO::TypeDesc type, int channels, unsigned seed = 3) {
  // The returned shot keeps its pixels as floats, four to a pixel, whatever depth and channel
  // count the file gets. Tests use it to write the matching clean plate or to change single
  // pixels.
  const Shot shot = MakeShot(72, 48, seed, false, false);
  WriteShotImage(path, shot.source, shot.w, shot.h, channels, type);
  return shot;
}

// One row of the parameterised test. The type and channel count are those of the source file; the
// extension is shared by source, plates and results, so each row stays within one format.
struct Kind {
  const char *name, *ext;
  OIIO::TypeDesc type;
  int channels;
  std::vector<std::string> more;  // extra flags for both renders
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the same namespace as
// Kind. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. The last two rows ask for a depth other than the source's own: 32 for an 8-bit PNG
// and 16 for a float EXR.
const Kind kKinds[] = {
    {"png8_rgb", ".png", OIIO::TypeDesc::UINT8, 3, {}},
    {"png8_rgba", ".png", OIIO::TypeDesc::UINT8, 4, {}},
    {"png16_rgb", ".png", OIIO::TypeDesc::UINT16, 3, {}},
    {"tiff16_rgba", ".tif", OIIO::TypeDesc::UINT16, 4, {}},
    {"exr_half_rgb", ".exr", OIIO::TypeDesc::HALF, 3, {}},
    {"exr_float_rgba", ".exr", OIIO::TypeDesc::FLOAT, 4, {}},
    {"png8_at_depth_32", ".png", OIIO::TypeDesc::UINT8, 3, {"--depth", "32"}},
    {"exr_float_at_depth_16", ".exr", OIIO::TypeDesc::FLOAT, 3, {"--depth", "16"}},
};

// The first list is taken by value, so the caller's own list stays as it was and calls can be
// nested to add several groups of flags.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// morvalen-plate then --clean-plate FILE, against --clean-plate auto: the
// same result and the same plate, bit for bit; the same colour found.
class MadePlateKinds : public ::testing::TestWithParam<Kind> {};

// Three runs share one source: morvalen-plate writes a plate, one render reads that file, and the
// other makes its own plate and keeps a copy. Results, plates and printed colours are then
// compared in pairs.
TEST_P(MadePlateKinds, RendersAsMorvalenPlateThenThePlateFile) {
  const Kind &k = GetParam();
  TempDir dir;
  const std::string ext = k.ext, source = dir / ("source" + ext), plate = dir / ("plate" + ext),
                    kept = dir / ("kept" + ext);
  WriteShot(source, k.type, k.channels);
  // The row's extra flags are not passed here, only to the two renders. The plate comparison below
  // therefore also shows that --depth does not change the plate that is made and kept.
  RunPlate({source, "-o", plate, "--quiet"});
  const Result file =
      RunTool(dir, With({source, "--clean-plate", plate, "-o", dir / ("a" + ext)}, k.more));
  // Fatal, because the comparisons below read the files this run writes.
  ASSERT_EQ(file.code, 0) << Describe(file);
  const Result made = RunTool(
      dir, With({source, "--clean-plate", "auto", "--write-plate", kept, "-o", dir / ("b" + ext)},
                k.more));
  ASSERT_EQ(made.code, 0) << Describe(made);
  // Differences answers with text that is empty when both images agree, so a failure prints what
  // differs.
  EXPECT_EQ(Differences(ReadValues(dir / ("a" + ext)).v, ReadValues(dir / ("b" + ext)).v), "");
  EXPECT_EQ(Differences(ReadValues(plate).v, ReadValues(kept).v), "");
  EXPECT_EQ(PrintedSample(made.out), PrintedSample(file.out));
  EXPECT_NE(made.out.find("clean plate made from 1 frame: "), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("wrote plate " + kept), std::string::npos) << made.out;
}

INSTANTIATE_TEST_SUITE_P(Tool, MadePlateKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                           // The row's name replaces the default index, so a single format can be
                           // picked with a filter, such as one ending in /png16_rgb.
                           return std::string(info.param.name);
                         });

// A locked-off sequence: the plate made from the frames rendered, or from
// --plate-frames of the same pattern, as morvalen-plate --frames makes it.
TEST(MadePlate, SequenceRendersAsMorvalenPlateOverTheSameFrames) {
  TempDir dir;
  for (int f = 1; f <= 4; ++f) {
    // Seeds 3, 6, 9, 12: one screen, its grain and the subject's different.
    WriteShot(dir / ("shot." + std::to_string(f) + ".png"), OIIO::TypeDesc::UINT8, 3, 3 * f);
  }
  // The # stands for the frame number, so this pattern covers shot.1.png to shot.4.png.
  const std::string pattern = dir / "shot.#.png";
  // In each row, plate holds the flags for morvalen-plate, frames those for both renders, and
  // made_only those for the render that makes its own plate. In the third row frame 1 is rendered
  // against a plate made from frames 2 to 4 only. In the last row the same settings go to both
  // tools, with --grow 2 on one side spelled --plate-grow 2 on the other.
  const struct {
    const char *name;
    std::vector<std::string> plate, frames, made_only;
  } cases[] = {
      {"the frames rendered", {"--frames", "1-4"}, {"--frames", "1-4"}, {}},
      {"a list, in any order", {"--frames", "1-4"}, {"--frames", "4,1-3"}, {}},
      {"--plate-frames", {"--frames", "2-4"}, {"--frames", "1-2"}, {"--plate-frames", "2-4"}},
      {"morvalen-plate's flags",
       {"--frames", "1-4", "--max-frames", "2", "--grow", "2", "--threshold", "0.5", "--smooth",
        "1"},
       {"--frames", "1-2"},
       {"--plate-frames", "1-4", "--plate-max-frames", "2", "--plate-grow", "2",
        "--plate-threshold", "0.5", "--plate-smooth", "1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write to the same file names, so each replaces the plate of the case before.
    RunPlate(With({pattern, "-o", dir / "plate.png", "--quiet"}, c.plate));
    const Result file = RunTool(
        dir, With({pattern, "--clean-plate", dir / "plate.png", "-o", dir / "a.#.png"}, c.frames));
    // Stopping here keeps results left by an earlier case from being compared as if this one had
    // written them.
    ASSERT_EQ(file.code, 0) << Describe(file);
    const Result made = RunTool(dir, With({pattern, "--clean-plate", "auto", "--write-plate",
                                           dir / "kept.png", "-o", dir / "b.#.png"},
                                          With(c.frames, c.made_only)));
    ASSERT_EQ(made.code, 0) << Describe(made);
    EXPECT_EQ(Differences(ReadValues(dir / "plate.png").v, ReadValues(dir / "kept.png").v), "");
    // Frames 1 and 2 are the ones every case renders; 3 and 4 exist only where the frame list
    // includes them.
    for (int f = 1; f <= 2; ++f) {
      const std::string n = std::to_string(f);
      EXPECT_EQ(Differences(ReadValues(dir / ("a." + n + ".png")).v,
                            ReadValues(dir / ("b." + n + ".png")).v),
                "")
          << "frame " << f;
    }
  }
}

// A multi-part file: the plate is made from the part --part renders.
TEST(MadePlate, ComesFromThePartRendered) {
  TempDir dir;
  const Shot shot = MakeShot(72, 48, 3, false, false);
  std::vector<float> grey, beauty;
  // The source has four floats to a pixel and both parts have three channels, so alpha is dropped.
  // The grey part has equal channels and so shows no screen at all.
  for (std::size_t i = 0; i < shot.source.size(); i += 4) {
    grey.insert(grey.end(), {0.5f, 0.5f, 0.5f});
    beauty.insert(beauty.end(), &shot.source[i], &shot.source[i] + 3);
  }
  OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(shot.w, shot.h, 3, OIIO::TypeDesc::FLOAT),
                              OIIO::ImageSpec(shot.w, shot.h, 3, OIIO::TypeDesc::FLOAT)};
  // The grey part comes first in the file, so a plate made from the first part instead of the one
  // asked for would be made from flat grey.
  specs[0].attribute("name", "matte");
  specs[1].attribute("name", "beauty");
  const std::string source = dir / "s.exr";
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(source);
  // OpenImageIO wants every part declared in the first open. The parts are then written in that
  // order, with an AppendSubimage open to move on to the second.
  ASSERT_TRUE(out->open(source, 2, specs));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, grey.data()));
  ASSERT_TRUE(out->open(source, specs[1], OIIO::ImageOutput::AppendSubimage));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, beauty.data()));
  ASSERT_TRUE(out->close());

  const Result made = RunTool(dir, {source, "--part", "beauty", "--clean-plate", "auto",
                                    "--write-plate", dir / "p.exr", "-o", dir / "a.exr"});
  ASSERT_EQ(made.code, 0) << Describe(made);
  // This render reads the plate the run above kept, so the order of the two runs matters.
  const Result file = RunTool(
      dir, {source, "--part", "beauty", "--clean-plate", dir / "p.exr", "-o", dir / "b.exr"});
  ASSERT_EQ(file.code, 0) << Describe(file);
  EXPECT_EQ(Differences(ReadValues(dir / "a.exr").v, ReadValues(dir / "b.exr").v), "");
}

// A restarted task whose frames are all written makes no plate: its
// source frames, now without any screen, are never measured.
TEST(MadePlate, SkipExistingWithEverythingWrittenMakesNoPlate) {
  TempDir dir;
  for (int f = 1; f <= 2; ++f) {
    WriteShot(dir / ("seq." + std::to_string(f) + ".png"), OIIO::TypeDesc::UINT8, 3, 3 * f);
  }
  // The same arguments serve all three runs. On the first no output exists yet, so --skip-existing
  // skips nothing and both frames and the plate are written.
  const std::vector<std::string> args = {
      dir / "seq.#.png", "--frames",       "1-2", "--clean-plate", "auto",
      "--sample",        "auto",           "-o",  dir / "o.#.png", "--write-plate",
      dir / "p.png",     "--skip-existing"};
  const Result first = RunTool(dir, args);
  ASSERT_EQ(first.code, 0) << Describe(first);
  const Shot shot = MakeShot(72, 48, 3, false, false);
  const std::vector<float> grey(shot.source.size(), 0.5f);
  for (int f = 1; f <= 2; ++f) {
    // The sources are replaced under the same names while the outputs and the kept plate stay, so
    // a second run that measured them would find no screen.
    WriteShotImage(dir / ("seq." + std::to_string(f) + ".png"), grey, shot.w, shot.h, 3,
                   OIIO::TypeDesc::UINT8);
  }
  const Result again = RunTool(dir, args);
  EXPECT_EQ(again.code, 0) << Describe(again);
  EXPECT_NE(again.out.find("skipped 2 frames whose output exists"), std::string::npos) << again.out;
  fs::remove(dir / "p.png");  // the kept plate missing: made again, from no screen
  // Both rendered frames still exist, so the missing plate alone brings the measuring back, and it
  // fails on the grey frames with exit 4. That shows the 0 of the run before came from not
  // measuring them.
  EXPECT_EQ(RunTool(dir, args).code, 4);
}

// The report holds the made plate's report as morvalen-plate --json gives it.
TEST(MadePlate, JsonReportCarriesThePlatesCoverageLevelAndFilledAreas) {
  TempDir dir;
  const std::string source = dir / "s.png";
  WriteShot(source, OIIO::TypeDesc::UINT8, 3);
  // With --json the whole standard output is one document, so it can be parsed as it stands. No -o
  // is given, as only the report is wanted.
  const json plate = json::parse(RunPlate({source, "--json"}));
  const Result r = RunTool(dir, {source, "--clean-plate", "auto", "--write-plate", dir / "p.png",
                                 "--sample", "auto", "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json j = json::parse(r.out);
  const json &made = j.at("made_plate");
  for (const char *key : {"frames", "width", "height", "screen", "screen_level", "coverage",
                          "measured_pixels", "filled_pixels", "specks", "filled_areas", "sample"}) {
    // Fractions are compared exactly too, since both reports should come from the same calculation
    // on the same file.
    EXPECT_EQ(made.at(key), plate.at(key)) << key;
  }
  // The plate's path is checked apart from the loop because only this run was told where to write
  // one.
  EXPECT_EQ(made.at("plate"), dir / "p.png");
  // Strictly between the bounds: more than half the frame is bare screen, yet the subject hides
  // some of it.
  EXPECT_GT(made.at("coverage").get<double>(), 0.5);
  EXPECT_LT(made.at("coverage").get<double>(), 1.0);
  ASSERT_FALSE(made.at("filled_areas").empty()) << "the subject's area is filled";
  const json &area = made.at("filled_areas").at(0);
  // With a width of 72 the first filled area must start at column 25 or before and end at column
  // 47 or after, so it spans at least the middle third, where the subject stands. The slack of one
  // column allows for its edges.
  EXPECT_LE(area.at("x0").get<int>(), 72 / 3 + 1);
  EXPECT_GE(area.at("x1").get<int>(), 2 * 72 / 3 - 1);
  EXPECT_GT(made.at("screen_level").at("screen_channel").get<double>(), 0.5);
  EXPECT_GT(j.at("memory_bytes").at("made_plate").get<std::size_t>(), 0u);
  EXPECT_EQ(j.at("sample_auto"), true);
  EXPECT_EQ(j.at("locked"), true);
  const json &frame = j.at("frames").at(0);
  EXPECT_EQ(frame.at("clean_plate"), dir / "p.png");
  EXPECT_EQ(frame.at("sample_lock"), made.at("sample").at("lockable"))
      << "the colour locked is the plate's, printed as morvalen-plate prints it";
}

// --sample auto renders locked, and its printed colour given back with
// --lock renders the same, at each depth, from a made plate or a file.
TEST(SampleAuto, PrintsALockableColourThatLockReproduces) {
  const struct {
    const char *ext;
    OIIO::TypeDesc type;
  } depths[] = {{".png", OIIO::TypeDesc::UINT8},
                {".png", OIIO::TypeDesc::UINT16},
                {".exr", OIIO::TypeDesc::FLOAT}};
  for (const auto &d : depths) {
    // Every depth runs with both kinds of plate, six pairs of renders in all, each in a directory
    // of its own so that no file carries over.
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(d.type.c_str()) + (from_file ? ", plate file" : ", made plate"));
      TempDir dir;
      const std::string ext = d.ext, source = dir / ("s" + ext), plate = dir / ("p" + ext);
      const Shot shot = WriteShot(source, d.type, 3);
      // Written in both rounds but named on the command line only when from_file is set; otherwise
      // the tool makes its plate from the source.
      WriteShotImage(plate, shot.plate, shot.w, shot.h, 3, d.type);
      const std::string use = from_file ? plate : "auto";
      const Result found =
          RunTool(dir, {source, "--clean-plate", use, "--sample", "auto", "-o", dir / ("a" + ext)});
      ASSERT_EQ(found.code, 0) << Describe(found);
      EXPECT_NE(found.out.find(", locked"), std::string::npos) << found.out;
      const std::string printed = PrintedSample(found.out);
      ASSERT_FALSE(printed.empty()) << found.out;
      // The printed text goes back unchanged, without being parsed and formatted again, so the
      // test shows that the digits printed are enough to get the same render.
      const Result locked = RunTool(dir, {source, "--clean-plate", use, "--sample", printed,
                                          "--lock", "-o", dir / ("b" + ext)});
      ASSERT_EQ(locked.code, 0) << Describe(locked);
      // A locked colour has to survive being locked again. If rounding moved it a second time, the
      // colour printed here would differ from the one given.
      EXPECT_EQ(PrintedSample(locked.out), printed);
      EXPECT_EQ(Differences(ReadValues(dir / ("a" + ext)).v, ReadValues(dir / ("b" + ext)).v), "");
    }
  }
}

// One white pixel at the light's peak: the effect's own search takes it
// for the screen, --sample auto stays on the screen's brightest part.
TEST(SampleAuto, OneHotPixelInThePlateDoesNotTakeItOver) {
  TempDir dir;
  const std::string source = dir / "s.exr", plate = dir / "p.exr";
  Shot shot = WriteShot(source, OIIO::TypeDesc::FLOAT, 3);
  // The pixel in column 2 of row 2, at four floats to a pixel: (2 × 72 + 2) × 4 = 584. It lies
  // inside the 17-pixel window at the top left corner, so the window has to cope with it and
  // cannot simply miss it.
  const std::size_t hot = (2 * static_cast<std::size_t>(shot.w) + 2) * 4;
  // Only the three colour values are set; the file is written with three channels, so alpha plays
  // no part.
  for (int c = 0; c < 3; ++c) shot.plate[hot + c] = 1.0f;
  WriteShotImage(plate, shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::FLOAT);

  const Result own = RunTool(dir, {source, "--clean-plate", plate});
  ASSERT_EQ(own.code, 0) << Describe(own);
  // Exact equality is fair here because 1.0 is held exactly in a float file and is printed without
  // loss.
  EXPECT_EQ(Numbers(PrintedSample(own.out)), (std::vector<double>{1.0, 1.0, 1.0}))
      << "the effect's own search, as documented";

  const Result r = RunTool(dir, {source, "--clean-plate", plate, "--sample", "auto"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const std::vector<double> colour = Numbers(PrintedSample(r.out));
  ASSERT_EQ(colour.size(), 3u) << r.out;
  // The brightest screen is at the top left: 0.85 green at full light, a
  // 17-pixel window from the corner holding it within 1 %.
  const double peak = 0.85, level = 0.85;
  // The tolerance comes to 0.01 × 0.85 × 12 = 0.102, so green may go down to 0.748. Upwards the
  // next check is the tighter one, at 0.86.
  EXPECT_NEAR(colour[1], peak, 0.01 * level * 12) << r.out;
  EXPECT_LT(colour[1], 0.86) << "not the white pixel";
  // The white pixel would bring red and blue to 1.0 as well, so low values here show that the
  // colour is still the screen's green.
  EXPECT_LT(colour[0], 0.2) << r.out;
  EXPECT_LT(colour[2], 0.25) << r.out;
}

// A colour the screen channel does not dominate: exit 9 with --strict and
// nothing written, else a warning on stderr and in the report.
TEST(SampleAuto, StrictRefusesAColourTheScreenDoesNotDominate) {
  TempDir dir;
  const std::string source = dir / "s.exr";
  WriteShot(source, OIIO::TypeDesc::FLOAT, 3);
  const Shot shot = MakeShot(72, 48, 3, false, false);
  // Green by a thousandth: dominated in float, not once locked at 8 bits.
  const auto grey = [&](const std::string &path, float green) {
    std::vector<float> rgba;
    for (int i = 0; i < shot.w * shot.h; ++i) rgba.insert(rgba.end(), {0.5f, green, 0.5f, 1.0f});
    WriteShotImage(path, rgba, shot.w, shot.h, 3, OIIO::TypeDesc::FLOAT);
  };
  // At 8 bits 0.5 × 255 = 127.5 and 0.501 × 255 = 127.8 both round to 128, and 128 / 255 prints as
  // 0.5020. Green's small lead is gone once the colour is locked, which is the text the first case
  // expects.
  grey(dir / "barely.exr", 0.501f);
  grey(dir / "grey.exr", 0.5f);
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {"--sample auto, locked at 8 bits",
       {"--clean-plate", dir / "barely.exr", "--sample", "auto", "--depth", "8"},
       "the sample colour 0.5020,0.5020,0.5020 (--sample auto) is not dominated by the green "
       "channel"},
      {"the effect's own search", {"--clean-plate", dir / "grey.exr"}, "is not dominated"},
  };
  for (const auto &c : cases) {
    // The strict run comes first, while no output exists, so that the check for an unwritten file
    // means something.
    for (const bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? ", --strict" : ""));
      std::vector<std::string> args = With({source, "-o", dir / "out.exr", "--json"}, c.args);
      if (strict) args.push_back("--strict");
      const Result r = RunTool(dir, args);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
      // The report is parsed before the branch because a refused run has to print one too, with
      // its exit code inside.
      const json j = json::parse(r.out);
      if (strict) {
        EXPECT_EQ(r.code, 9) << Describe(r);
        EXPECT_EQ(j.at("exit_code"), 9);
        EXPECT_FALSE(fs::exists(dir / "out.exr")) << "nothing written";
      } else {
        EXPECT_EQ(r.code, 0) << Describe(r);
        EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
        EXPECT_NE(j.dump().find("is not dominated"), std::string::npos) << "in the report";
        EXPECT_TRUE(fs::exists(dir / "out.exr"));
      }
      // Clears what the lenient run wrote, or the next case's strict run would find it. Removing a
      // file that is not there is no error.
      fs::remove(dir / "out.exr");
    }
  }
}

// The made plate's warnings, as morvalen-plate gives them: on stderr and
// in the report, the render going on.
TEST(MadePlate, WarnsOfAFrameOffThePlate) {
  TempDir dir;
  for (int f = 1; f <= 3; ++f) {
    Shot shot = MakeShot(72, 48, 3 * f, false, false);
    if (f == 3) {
      for (std::size_t i = 0; i < shot.source.size(); ++i) {
        // Every fourth value is alpha and stays as it is; the colours drop by a fifth. Frames 1
        // and 2 keep the same light, so frame 3 is the one that stands apart.
        if (i % 4 != 3) shot.source[i] *= 0.8f;  // the light turned down
      }
    }
    WriteShotImage(dir / ("seq." + std::to_string(f) + ".png"), shot.source, shot.w, shot.h, 3,
                   OIIO::TypeDesc::UINT8);
  }
  const Result r =
      RunTool(dir, {dir / "seq.#.png", "--frames", "1-3", "--clean-plate", "auto", "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  // The slash binds tighter than the plus, so the path is joined first and the text is then put
  // around it.
  const std::string says = "frame '" + dir / "seq.3.png" + "' is off the plate by";
  EXPECT_NE(r.err.find("morvalen-render: warning: " + says), std::string::npos) << r.err;
  const json j = json::parse(r.out);
  // Exactly one warning: frames 1 and 2 differ in grain and subject, and that must not be enough
  // to report them.
  ASSERT_EQ(j.at("warnings").size(), 1u) << j.at("warnings");
  EXPECT_NE(j.at("warnings").at(0).get<std::string>().find(says), std::string::npos);
  EXPECT_EQ(j.at("frames").size(), 3u);
}

// The command lines the autos refuse, with their reason (exit 2).
TEST(MadePlate, BadCommandLinesAreRefusedWithTheirReason) {
  // Only the parser runs, so none of the files named needs to exist and each refusal comes from
  // the arguments alone. Some rows sit at or just past a limit, such as a threshold of 0, a smooth
  // of 101 or a grow of -1.
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"s.png", "--sample", "auto"}, "--sample auto needs a clean plate"},
      {{"s.png", "--sample", "auto", "--lock"}, "--sample auto needs a clean plate"},
      {{"s.png", "--write-plate", "p.png"}, "--write-plate needs --clean-plate auto"},
      {{"s.png", "--clean-plate", "c.png", "--write-plate", "p.png"},
       "--write-plate needs --clean-plate auto"},
      {{"s.png", "--clean-plate", "auto", "--plate-frames", "1-3"},
       "--plate-frames with --clean-plate auto takes frames of the SOURCE pattern"},
      {{"seq.#.png", "--frames", "1-3", "--clean-plate", "auto", "--write-plate", "p.#.png"},
       "names one file, not a pattern"},
      {{"s.png", "--clean-plate", "auto", "-o", "o.png", "--write-plate", "o.png"},
       "would be written twice"},
      {{"s.png", "--clean-plate", "auto", "--compare", "o.png", "--write-plate", "o.png"},
       "would be written twice"},
      {{"s.png", "--sample", "automatic", "--lock", "--clean-plate", "c.png"}, "--sample"},
      {{"s.png", "--clean-plate", "c.png", "--plate-grow", "2"}, "tune --clean-plate auto"},
      {{"s.png", "--clean-plate", "auto", "--plate-grow", "-1"}, "--plate-grow '-1'"},
      {{"s.png", "--clean-plate", "auto", "--plate-threshold", "0"}, "--plate-threshold '0'"},
      {{"s.png", "--clean-plate", "auto", "--plate-threshold", "1.5"}, "--plate-threshold"},
      {{"s.png", "--clean-plate", "auto", "--plate-smooth", "101"}, "--plate-smooth"},
      {{"s.png", "--clean-plate", "auto", "--plate-max-frames", "0"}, "--plate-max-frames"},
  };
  for (const auto &c : cases) {
    std::vector<const char *> argv;
    for (const std::string &a : c.args) argv.push_back(a.c_str());
    try {
      mrender::ParseOptions(static_cast<int>(argv.size()), argv.data());
      // Reached only when the parser did not throw. It notes the accepted line and lets the loop
      // go on to the other cases; every row has at least two arguments, so args[1] exists.
      ADD_FAILURE() << "accepted: " << c.args[1] << " " << c.args.back();
    } catch (const mtool::Failure &f) {
      EXPECT_EQ(f.code, mtool::kExitUsage);
      EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos) << f.what();
    }
  }
  // A file named auto is still a plate file.
  const char *argv[] = {"s.png", "--clean-plate", "./auto", "--sample", "auto"};
  // The 5 is the number of entries in argv and has to follow any change to it.
  const mrender::Options o = mrender::ParseOptions(5, argv);
  EXPECT_FALSE(o.plate_auto);
  EXPECT_EQ(o.clean_plate, "./auto");
  EXPECT_TRUE(o.sample_auto);
  // No --lock was given: --sample auto turns it on by itself, with a plate file as well as with a
  // made plate.
  EXPECT_TRUE(o.lock);
}

// What the made plate meets on disk, before anything is written.
TEST(MadePlate, RefusesBadFilesWithTheirCode) {
  TempDir dir;
  const std::string source = dir / "s.png";
  WriteShot(source, OIIO::TypeDesc::UINT8, 3);
  for (int f = 1; f <= 3; ++f) {
    WriteShot(dir / ("seq." + std::to_string(f) + ".png"), OIIO::TypeDesc::UINT8, 3, 3 * f);
  }
  const std::string seq = dir / "seq.#.png";
  // Frame 3 is not among the frames rendered, yet it matches the source pattern, so writing a
  // plate over it is refused like overwriting an input. Asking for plate frames 1 to 4 meets a
  // fourth frame that does not exist, and --screen blue contradicts the green screen of the shot.
  const struct {
    std::vector<std::string> args;
    int code;
    const char *says;
  } cases[] = {
      {{source, "--clean-plate", "auto", "--write-plate", source},
       6,
       "refusing to overwrite an input"},
      {{seq, "--frames", "1-2", "--clean-plate", "auto", "--write-plate", dir / "seq.3.png"},
       6,
       "is a frame of the source pattern"},
      {{seq, "--frames", "1-2", "--clean-plate", "auto", "--plate-frames", "1-4"}, 3, "seq.4.png"},
      {{source, "--clean-plate", "auto", "--screen", "blue"}, 4, "shows a blue screen"},
      {{source, "--clean-plate", "auto", "--write-plate", dir / "missing/p.png"},
       5,
       "missing/p.png"},
  };
  for (const auto &c : cases) {
    const Result r = RunTool(dir, c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.code, c.code) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
    // The source and the three sequence frames make four names. A fifth would be a plate or an
    // output written before the refusal.
    EXPECT_EQ(dir.Names().size(), 4u) << "nothing written";
  }
}

}  // namespace
