// The real morvalen-render on files written here; every output is compared
// bit for bit with the same frames rendered in-process through the sim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "pe_builder.h"
#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;

// The colour a report line gives, as three doubles.
std::vector<double> PrintedColor(const std::string &text, const std::string &prefix = "") {
  // The prefix becomes part of the pattern, so it must hold no characters special to a regex, and
  // the colour has to follow it directly. The hex form in parentheses must be there but is not
  // captured. The first match in the text wins.
  const std::regex line(prefix +
                        "sample colour ([-0-9.e]+),([-0-9.e]+),([-0-9.e]+) \\(#[0-9A-F]{6}\\)");
  std::smatch m;
  // An empty result means that no such line was printed; ExpectLocksTo turns it into a test
  // failure.
  if (!std::regex_search(text, m, line)) return {};
  return {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
}

// What a locked kernel makes of a colour component at each depth.
double Locked(double v, sim::Depth depth) {
  // Scales, caps and drops the fraction: 0.5 becomes 127 at 8 bits and 16384 at 16 bits. Two
  // colours that differ only below one step therefore count as equal. In float nothing is rounded,
  // so there the values must agree exactly.
  if (depth == sim::Depth::k8) return std::trunc(std::min(255.0 * v, 255.0));
  if (depth == sim::Depth::k16) return std::trunc(std::min(32768.0 * v, 32768.0));
  return v;
}

void ExpectLocksTo(const std::vector<double> &printed, const AEGP_ColorVal &found,
                   sim::Depth depth) {
  // Stops this helper before it indexes an empty vector. An ASSERT leaves only the function it
  // stands in, so the calling test carries on.
  ASSERT_EQ(printed.size(), 3u) << "no colour printed";
  EXPECT_EQ(Locked(printed[0], depth), Locked(found.redF, depth));
  EXPECT_EQ(Locked(printed[1], depth), Locked(found.greenF, depth));
  EXPECT_EQ(Locked(printed[2], depth), Locked(found.blueF, depth));
}

// ---- one frame in each file format ----------------------------------------------------------

struct Format {
  // The name becomes part of the test's name, so it must be unique and free of spaces and dots.
  // The extension selects the file format, and the type is the channel type written to the file.
  const char *name, *ext;
  OIIO::TypeDesc type;
  int channels;
  // The depth at which the reference renders. The tool is not told it, so it has to reach the same
  // one from the file's type alone.
  sim::Depth depth;
};

// GoogleTest finds this overload by the argument's type and prints the format's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

class FileFormats : public ::testing::TestWithParam<Format> {};

TEST_P(FileFormats, OutputEqualsTheInProcessRenderBitForBit) {
  const Format &f = GetParam();
  TempDir dir;
  // Only the float cases get the HDR shot; the integer formats are given the ordinary one.
  const bool hdr = f.depth == sim::Depth::k32;
  const Shot shot = MakeShot(24, 16, 1, f.channels == 4, hdr);
  const std::string source = dir / (std::string("source") + f.ext),
                    plate = dir / (std::string("plate") + f.ext),
                    output = dir / (std::string("result") + f.ext);
  WriteShotImage(source, shot.source, shot.w, shot.h, f.channels, f.type);
  WriteShotImage(plate, shot.plate, shot.w, shot.h, f.channels, f.type);

  const Result r = RunTool(dir, {source, "--clean-plate", plate, "-o", output});
  ASSERT_EQ(r.code, 0) << Describe(r);

  // The reference works from the files read back, not from the shot's floats. Both sides then
  // start from values already rounded to the file's type, and a bit-for-bit comparison is fair.
  Reference ref(f.depth, true);
  const FileValues src = ReadValues(source), plt = ReadValues(plate);
  const std::vector<uint8_t> plate_host = ToHost(plt, f.depth);
  const std::vector<uint8_t> expected =
      ref.Render(ToHost(src, f.depth), shot.w, shot.h, &plate_host, shot.w, shot.h);

  const FileValues out = ReadValues(output);
  EXPECT_EQ(out.channels, f.channels) << "alpha written exactly when the source has it";
  EXPECT_EQ(out.format, f.type) << "the source's channel type";
  // Differences gives an empty string when all values agree; otherwise its text shows up in the
  // failure.
  EXPECT_EQ(Differences(ToFile(expected, f.depth, f.channels, f.type), out.v), "");
  // The reference's sample belongs to the render above, so it can be read only after that call.
  ExpectLocksTo(PrintedColor(r.out), ref.sample(), f.depth);
  // The whole folder is compared, so an extra file with any name fails the test.
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{std::string("plate") + f.ext, std::string("result") + f.ext,
                                      std::string("source") + f.ext}))
      << "no temporary file left behind";
}

// Two formats for each host depth, one with three channels and one with four, so alpha handling is
// covered at 8, 16 and 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Tool, FileFormats,
    ::testing::Values(Format{"png8_rgb", ".png", OIIO::TypeDesc::UINT8, 3, sim::Depth::k8},
                      Format{"png8_rgba", ".png", OIIO::TypeDesc::UINT8, 4, sim::Depth::k8},
                      Format{"png16_rgb", ".png", OIIO::TypeDesc::UINT16, 3, sim::Depth::k16},
                      Format{"tiff16_rgba", ".tif", OIIO::TypeDesc::UINT16, 4, sim::Depth::k16},
                      Format{"exr_float_rgba", ".exr", OIIO::TypeDesc::FLOAT, 4, sim::Depth::k32},
                      Format{"exr_half_rgb", ".exr", OIIO::TypeDesc::HALF, 3, sim::Depth::k32}),
    [](const ::testing::TestParamInfo<Format> &info) { return std::string(info.param.name); });

// The printed colour, given back with --lock, renders what the found one did.
TEST(Tool, LockingThePrintedColourRendersTheSame) {
  const struct {
    const char *ext;
    OIIO::TypeDesc type;
  } cases[] = {{".png", OIIO::TypeDesc::UINT8},
               {".png", OIIO::TypeDesc::UINT16},
               {".exr", OIIO::TypeDesc::FLOAT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type.c_str());
    // A new folder for each case: the two PNG cases use the same file names and would otherwise
    // overwrite each other.
    TempDir dir;
    const Shot shot = MakeShot(24, 16, 2, false, false);
    const std::string source = dir / (std::string("s") + c.ext),
                      plate = dir / (std::string("p") + c.ext);
    WriteShotImage(source, shot.source, shot.w, shot.h, 3, c.type);
    WriteShotImage(plate, shot.plate, shot.w, shot.h, 3, c.type);
    const Result found =
        RunTool(dir, {source, "--clean-plate", plate, "-o", dir / (std::string("a") + c.ext)});
    ASSERT_EQ(found.code, 0) << Describe(found);
    // Captures the three comma-separated numbers as text, up to the space before the parenthesis.
    // They go back to the tool exactly as printed, with no conversion here that could hide lost
    // digits.
    const std::regex colour("sample colour ([^ ]+) \\(");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(found.out, m, colour)) << found.out;
    // The match points into found.out, so that result has to stay alive and unchanged until the
    // arguments are built.
    const Result locked =
        RunTool(dir, {source, "--clean-plate", plate, "-o", dir / (std::string("b") + c.ext),
                      "--sample", m[1], "--lock"});
    ASSERT_EQ(locked.code, 0) << Describe(locked);
    // Shows that the second run really used the lock; a run that merely found the same colour
    // again would give equal pixels too.
    EXPECT_NE(locked.out.find(", locked"), std::string::npos) << locked.out;
    EXPECT_EQ(Differences(ReadValues(dir / (std::string("a") + c.ext)).v,
                          ReadValues(dir / (std::string("b") + c.ext)).v),
              "");
  }
}

// ---- sequences -------------------------------------------------------------------------------

TEST(Tool, SequenceRendersInOneInstanceAndTheSameInParallel) {
  TempDir dir;
  Reference ref(sim::Depth::k8, true);
  std::vector<std::vector<double>> expected;
  std::vector<AEGP_ColorVal> colours;
  for (int f = 1; f <= 3; ++f) {
    // The frame number is passed on to MakeShot, so each frame has its own shot, and a mix-up
    // between frames shows in the pixels.
    const Shot shot = MakeShot(20, 12, static_cast<unsigned>(f), false, false);
    char name[32];
    std::snprintf(name, sizeof name, "src.%04d.png", f);
    WriteShotImage(dir / name, shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
    std::snprintf(name, sizeof name, "plate.%04d.png", f);
    WriteShotImage(dir / name, shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  }
  // One reference instance renders the frames in order, as the tool's first run does. If state
  // leaked from one frame to the next, the parallel run could not match the same expected values.
  for (int f = 1; f <= 3; ++f) {
    char src[32], plate[32];
    std::snprintf(src, sizeof src, "src.%04d.png", f);
    std::snprintf(plate, sizeof plate, "plate.%04d.png", f);
    const std::vector<uint8_t> plate_host = ToHost(ReadValues(dir / plate), sim::Depth::k8);
    const std::vector<uint8_t> out =
        ref.Render(ToHost(ReadValues(dir / src), sim::Depth::k8), 20, 12, &plate_host, 20, 12);
    expected.push_back(ToFile(out, sim::Depth::k8, 3, OIIO::TypeDesc::UINT8));
    // Taken right after each render, because the next one gives the reference a new sample.
    colours.push_back(ref.sample());
  }

  // The two ways of writing a pattern are mixed on purpose: #### and %04d both stand for a frame
  // number padded to four digits, so frame 1 is src.0001.png and plate.0001.png.
  const Result one = RunTool(dir, {dir / "src.####.png", "--clean-plate", dir / "plate.%04d.png",
                                   "--frames", "1-3", "-o", dir / "one.####.png"});
  ASSERT_EQ(one.code, 0) << Describe(one);
  // The same three frames with as many jobs as frames. Only the output names differ, so both sets
  // can be held against one list of expected values.
  const Result three = RunTool(dir, {dir / "src.####.png", "--clean-plate", dir / "plate.%04d.png",
                                     "--frames", "1-3", "-o", dir / "par.####.png", "--jobs", "3"});
  ASSERT_EQ(three.code, 0) << Describe(three);
  for (int f = 1; f <= 3; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    char one_name[32], par_name[32];
    std::snprintf(one_name, sizeof one_name, "one.%04d.png", f);
    std::snprintf(par_name, sizeof par_name, "par.%04d.png", f);
    // Frames count from 1 and the expected values from 0, hence f - 1.
    EXPECT_EQ(Differences(expected[f - 1], ReadValues(dir / one_name).v), "");
    EXPECT_EQ(Differences(expected[f - 1], ReadValues(dir / par_name).v), "");
    // With this prefix the search accepts only the colour of this very frame, so a report that
    // swaps two frames' colours fails.
    const std::string prefix = "frame " + std::to_string(f) + ": ";
    ExpectLocksTo(PrintedColor(one.out, prefix), colours[f - 1], sim::Depth::k8);
    ExpectLocksTo(PrintedColor(three.out, prefix), colours[f - 1], sim::Depth::k8);
  }
  // The colour checks above already require a line for each frame, so these offsets come from
  // lines that were found and their order means something.
  EXPECT_LT(one.out.find("frame 1: "), one.out.find("frame 2: "))
      << "the report lists frames in order";
  EXPECT_LT(three.out.find("frame 2: "), three.out.find("frame 3: "))
      << "also when rendered in parallel";
}

TEST(Tool, AveragedPlateServesEveryFrame) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 4, false, false);
  // Both frames hold the same source, so a single expected result serves for both outputs.
  WriteShotImage(dir / "src.1.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "src.2.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  std::vector<double> sum(static_cast<std::size_t>(shot.w) * shot.h * 3, 0.0);
  for (int f = 10; f <= 12; ++f) {  // three takes of the plate, each with its own grain
    std::vector<float> take = shot.plate;
    // Shifts each value by -0.02 to +0.02 in steps of 0.01. For i = 1 the remainders in takes 10,
    // 11 and 12 are 0, 1 and 2, which gives shifts of -0.02, -0.01 and 0. Take 10 has remainder 0
    // everywhere, so it is evenly darker. The clamp keeps the result within 0 to 1.
    for (std::size_t i = 0; i < take.size(); ++i)
      take[i] = std::clamp(take[i] + 0.01f * ((i * f) % 5) - 0.02f, 0.0f, 1.0f);
    const std::string name = dir / ("plate." + std::to_string(f) + ".png");
    WriteShotImage(name, take, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
    // The sums are built from the integers stored in the files, since those are what the tool
    // averages.
    const FileValues v = ReadValues(name);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += v.v[i];
  }
  // The first take supplies the size and channel layout; its values are then all replaced by the
  // average.
  FileValues average = ReadValues(dir / "plate.10.png");
  // A sum of three integers divided by 3 ends in 0, 1/3 or 2/3, never in a half, so the way ties
  // are rounded cannot matter. A sum of 301 gives 100 and 302 gives 101.
  for (std::size_t i = 0; i < sum.size(); ++i)
    average.v[i] = std::floor(sum[i] / 3.0 + 0.5);  // never a tie
  const std::vector<uint8_t> plate_host = ToHost(average, sim::Depth::k8);
  Reference ref(sim::Depth::k8, true);
  const std::vector<uint8_t> source_host = ToHost(ReadValues(dir / "src.1.png"), sim::Depth::k8);
  const std::vector<double> expected =
      ToFile(ref.Render(source_host, shot.w, shot.h, &plate_host, shot.w, shot.h), sim::Depth::k8,
             3, OIIO::TypeDesc::UINT8);

  // The plate's frames have a range of their own, 10-12, unrelated to the source's 1-2: all three
  // go into one plate that is used for both frames.
  const Result r =
      RunTool(dir, {dir / "src.%d.png", "--frames", "1-2", "--clean-plate", dir / "plate.#.png",
                    "--plate-frames", "10-12", "-o", dir / "out.#.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(Differences(expected, ReadValues(dir / "out.1.png").v), "");
  EXPECT_EQ(Differences(expected, ReadValues(dir / "out.2.png").v), "");
}

// ---- the effect's other roads ----------------------------------------------------------------

TEST(Tool, SizeMismatchPrintsTheEffectsMessageAndPassesTheSourceThrough) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 5, false, false);
  // One column narrower than the source, the smallest mismatch there can be.
  const Shot narrow = MakeShot(19, 12, 5, false, false);
  for (const char *name : {"s.1.png", "s.2.png"}) {
    WriteShotImage(dir / name, shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  }
  WriteShotImage(dir / "plate.png", narrow.plate, narrow.w, narrow.h, 3, OIIO::TypeDesc::UINT8);
  const Result r = RunTool(dir, {dir / "s.#.png", "--frames", "1-2", "--clean-plate",
                                 dir / "plate.png", "-o", dir / "out.#.png"});
  // The exit code stays 0 because the frames are still written, with the source's pixels. The
  // refusal is told in the report on stdout and as a warning on stderr, and both are checked
  // below.
  ASSERT_EQ(r.code, 0) << Describe(r) << "a refused plate is not an error";
  // Every frame starts from the command line, so each meets the mismatch itself.
  for (const char *frame : {"frame 1: ", "frame 2: "}) {
    EXPECT_NE(r.out.find(std::string(frame) + "effect message: Clean Plate Must Be The Same Size "
                                              "As The Source Plate!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string(frame) + "clean plate 19x12, source 20x12: source passed "
                                              "through"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(std::string("warning: ") + frame + "clean plate 19x12 refused"),
              std::string::npos)
        << r.err;
  }
  // Both source files were written from the same shot, so the first stands for both. At 8 bits the
  // source must come back unchanged, without the rounding seen at 16 bits.
  const FileValues source = ReadValues(dir / "s.1.png");
  EXPECT_EQ(Differences(source.v, ReadValues(dir / "out.1.png").v), "");
  EXPECT_EQ(Differences(source.v, ReadValues(dir / "out.2.png").v), "");
}

TEST(Tool, WithoutACleanPlateTheSourcePassesThrough) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 6, true, false);
  WriteShotImage(dir / "s.tif", shot.source, shot.w, shot.h, 4, OIIO::TypeDesc::UINT16);
  const Result r = RunTool(dir, {dir / "s.tif", "-o", dir / "out.tif"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("no clean plate: source passed through"), std::string::npos) << r.out;
  // 16-bit values meet the host's 0..32768 on the way: a first trip rounds them once.
  const FileValues source = ReadValues(dir / "s.tif");
  std::vector<double> expected = source.v;
  // The file has 65536 possible values and the host's range only 32769, so many values cannot
  // survive the trip. The expected values go through the same two conversions.
  for (double &v : expected) v = File16(Host16(static_cast<uint32_t>(v)));
  EXPECT_EQ(Differences(expected, ReadValues(dir / "out.tif").v), "");
  // … and a second trip changes nothing.
  const Result again = RunTool(dir, {dir / "out.tif", "-o", dir / "again.tif"});
  ASSERT_EQ(again.code, 0) << Describe(again);
  // Compared with the first trip's expected values, not with the original source: values already
  // rounded to the host's steps must map back to themselves.
  EXPECT_EQ(Differences(expected, ReadValues(dir / "again.tif").v), "");
}

TEST(Tool, DepthFlagRendersAtThatDepthAndWritesItsType) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 7, false, false);
  WriteShotImage(dir / "s.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "p.png", shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  const Result r = RunTool(
      dir, {dir / "s.png", "--clean-plate", dir / "p.png", "--depth", "16", "-o", dir / "o.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  // 8-bit values v stand for v × 257 in 16 bits.
  FileValues s = ReadValues(dir / "s.png"), p = ReadValues(dir / "p.png");
  // 257 stretches the 8-bit range exactly over the 16-bit one: 255 * 257 = 65535. ToHost is asked
  // for 16-bit depth below, so the values have to be on the 16-bit file scale first.
  for (double &v : s.v) v *= 257;
  for (double &v : p.v) v *= 257;
  Reference ref(sim::Depth::k16, true);
  const std::vector<uint8_t> plate_host = ToHost(p, sim::Depth::k16);
  const std::vector<double> expected =
      ToFile(ref.Render(ToHost(s, sim::Depth::k16), shot.w, shot.h, &plate_host, shot.w, shot.h),
             sim::Depth::k16, 3, OIIO::TypeDesc::UINT16);
  const FileValues out = ReadValues(dir / "o.png");
  // The output is a 16-bit PNG although both inputs are 8-bit: the chosen depth decides the type,
  // not the source.
  EXPECT_EQ(out.format, OIIO::TypeDesc::UINT16);
  EXPECT_EQ(Differences(expected, out.v), "");
}

TEST(Tool, SourceMetadataIsCarriedToTheOutput) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 8, false, false);
  // Applied to the source file's header only. Whatever the output holds of it must have been
  // carried over by the tool.
  const auto metadata = [](OIIO::ImageSpec &spec) {
    spec.attribute("XResolution", 300.0f);
    spec.attribute("YResolution", 300.0f);
    spec.attribute("ResolutionUnit", "in");
    spec.attribute("oiio:ColorSpace", "sRGB");
    spec.attribute("ImageDescription", "plate A, take 3");
  };
  WriteShotImage(dir / "s.tif", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8, metadata);
  // The same source is written to its own format and to a different one, since tags have to
  // survive a change of format as well.
  for (const char *out : {"o.tif", "o.exr"}) {
    const Result r = RunTool(dir, {dir / "s.tif", "-o", dir / out});
    ASSERT_EQ(r.code, 0) << Describe(r);
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(dir / out);
    ASSERT_TRUE(in);
    const OIIO::ImageSpec &spec = in->spec();
    EXPECT_EQ(spec.width, 20);
    // A missing tag reads as 0, and a missing string as empty, so these checks fail when a tag was
    // dropped as well as when it was changed.
    EXPECT_EQ(spec.get_float_attribute("XResolution"), 300.0f) << out;
    EXPECT_EQ(spec.get_string_attribute("ImageDescription"), "plate A, take 3") << out;
    if (std::string(out) == "o.tif") {  // OpenEXR files have no colour-space tag of their own
      EXPECT_EQ(spec.get_string_attribute("oiio:ColorSpace"), "sRGB");
    }
  }
}

// ---- reports ---------------------------------------------------------------------------------

TEST(Tool, JsonReportGivesTheFoundColourExactly) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 9, false, true);
  WriteShotImage(dir / "s.exr", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::FLOAT);
  WriteShotImage(dir / "p.exr", shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::FLOAT);
  const Result r = RunTool(dir, {dir / "s.exr", "--clean-plate", dir / "p.exr", "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  Reference ref(sim::Depth::k32, true);
  const std::vector<uint8_t> plate_host = ToHost(ReadValues(dir / "p.exr"), sim::Depth::k32);
  // Rendered only for the sample it leaves in the reference; the pixels are not needed.
  ref.Render(ToHost(ReadValues(dir / "s.exr"), sim::Depth::k32), shot.w, shot.h, &plate_host,
             shot.w, shot.h);
  // All of stdout is parsed as one document, so any stray line of text before or after the JSON
  // makes this throw.
  const nlohmann::json j = nlohmann::json::parse(r.out);
  const nlohmann::json &frame = j["frames"][0];
  // Exact equality of doubles: the report has to print enough digits for each number to read back
  // as the same value.
  EXPECT_EQ(frame["sample"][0].get<double>(), ref.sample().redF);
  EXPECT_EQ(frame["sample"][1].get<double>(), ref.sample().greenF);
  EXPECT_EQ(frame["sample"][2].get<double>(), ref.sample().blueF);
  EXPECT_EQ(frame["road"], "equalized");
  EXPECT_EQ(frame["message"], "");
  EXPECT_TRUE(frame["output"].is_null());
  EXPECT_TRUE(frame["sample_found"].get<bool>());
  EXPECT_TRUE(frame["timings_ms"]["read"].is_number());
  EXPECT_EQ(j["depth"], 32);
  EXPECT_TRUE(j["total_ms"].is_number());
  EXPECT_TRUE(j["failure"].is_null());
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(r.out.find("sample colour"), std::string::npos) << "JSON only";
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"p.exr", "s.exr"})) << "no -o: nothing written";
}

TEST(Tool, ContactSheetShowsSourcePlateResultAndCorrection) {
  TempDir dir;
  const Shot shot = MakeShot(40, 24, 10, false, false);
  WriteShotImage(dir / "s.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "p.png", shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  const Result r = RunTool(dir, {dir / "s.png", "--clean-plate", dir / "p.png", "-o", dir / "o.png",
                                 "--compare", dir / "sheet.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("contact sheet " + (dir / "sheet.png")), std::string::npos) << r.out;
  const FileValues sheet = ReadValues(dir / "sheet.png"), source = ReadValues(dir / "s.png"),
                   plate = ReadValues(dir / "p.png"), result = ReadValues(dir / "o.png");
  // Four panels of the frame's size, 8 pixels apart, under a label strip
  // 23 pixels high.
  ASSERT_EQ(sheet.w, 4 * 40 + 5 * 8);
  // 23 for the labels, 24 for the panel and 8 below it make 55. The width has five gaps because
  // there is one on each outer side as well as three between the panels: 160 + 40 = 200.
  ASSERT_EQ(sheet.h, 23 + 24 + 8);
  // Index of a channel in the sheet. Panels start 48 apart, their 40 columns plus the gap of 8.
  // For panel 2, x = 5, y = 3, c = 1 the row is 26 and the column 8 + 96 + 5 = 109, so the index
  // is (26 * 200 + 109) * 3 + 1 = 15928.
  const auto at = [&](int panel, int x, int y, int c) {
    return sheet.v[((23 + y) * sheet.w + 8 + panel * 48 + x) * 3 + c];
  };
  bool corrected_somewhere = false;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 40; ++x) {
      bool moved = false;
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (y * 40 + x) * 3 + c;
        ASSERT_EQ(at(0, x, y, c), source.v[i]);
        ASSERT_EQ(at(1, x, y, c), plate.v[i]);
        ASSERT_EQ(at(2, x, y, c), result.v[i]);
        // One differing channel is enough to count the pixel as moved.
        moved |= result.v[i] != source.v[i];
      }
      // The correction panel is black exactly where the effect left the pixel alone.
      const bool lit = at(3, x, y, 0) + at(3, x, y, 1) + at(3, x, y, 2) > 0;
      // Checked both ways: a changed pixel must show, even if only one channel moved by one step,
      // and an unchanged one must stay black.
      ASSERT_EQ(lit, moved) << x << "," << y;
      corrected_somewhere |= moved;
    }
  }
  // Without this the loop would also pass for a result equal to the source with an all-black
  // correction panel.
  EXPECT_TRUE(corrected_somewhere);
}

TEST(Tool, InfoShowsWhatTheModuleSaysAboutItself) {
  TempDir dir;
  const Result r = RunTool(dir, {"--info", "--module", MORVALEN_MODULE_PATH});
  ASSERT_EQ(r.code, 0) << Describe(r);
  // Each text is searched for literally, so runs of spaces count, including those before the
  // closing quotes of the parameter names.
  for (const char *text :
       {"name        Morvalen", "1.0.0 release, build 0 (0x00080600)",
        "0x06000000 DEEP_COLOR_AWARE | SEND_UPDATE_PARAMS_UI",
        "0x00001400 SUPPORTS_SMART_RENDER | FLOAT_COLOR_AWARE", "  Morvalen, v1.0.0\n",
        "1  id 1  \"屏幕颜色    \"  popup, default 2 (Green); 3 choices: 1 Red 2 Green 3 Blue",
        "2  id 2  \"清除背景   \"  layer, default none",
        "3  id 3  \"采样颜色    \"  colour, default alpha 255 red 0 green 0 blue 0",
        "4  id 4  \"锁定采样颜色     \"  checkbox, default off"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
  }
  // A Windows module is not loaded: its PiPL is read from the file.
  const std::vector<uint8_t> pe = pe_builder::ModuleWith(pe_builder::MorvalenPipl());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(dir / "Morvalen.aex", std::ios::binary)
      .write(reinterpret_cast<const char *>(pe.data()), static_cast<std::streamsize>(pe.size()));
  const Result w = RunTool(dir, {"--info", "--module", dir / "Morvalen.aex"});
  ASSERT_EQ(w.code, 0) << Describe(w);
  // The packed version 0x00080600 is the same one the loaded module reports above, here read from
  // the resource.
  for (const char *text : {"PiPL resource 16000, language 1033", "catg  category", "Zorvik Tools",
                           "eMNA  match name", "ADBE ZorvikToolsMorvalen",
                           "8664  entry point (Windows x64)", "EntryPointFunc", "0x00080600"}) {
    EXPECT_NE(w.out.find(text), std::string::npos) << text << " in\n" << w.out;
  }
}

// ---- errors ------------------------------------------------------------------------------------

TEST(Tool, EveryErrorHasItsMessageAndCodeAndWritesNothing) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 11, false, false);
  WriteShotImage(dir / "s.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "p.png", shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "p.2.png", shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  // 10 pixels wide where p.2.png has 20, so averaging frames 2-3 has to be refused.
  WriteShotImage(dir / "p.3.png", MakeShot(10, 12, 1, false, false).plate, 10, 12, 3,
                 OIIO::TypeDesc::UINT8);
  // A single channel of 20 * 12 bytes: a readable image, but with no separate red, green and blue.
  const std::vector<uint8_t> grey(20 * 12, 128);
  WriteImage(dir / "grey.png", 20, 12, 1, OIIO::TypeDesc::UINT8, grey.data(),
             OIIO::TypeDesc::UINT8);
  std::ofstream(dir / "text.png") << "not an image\n";
  std::ofstream(dir / "not_a_module.so") << "not a module\n";
  fs::create_directory(dir / "folder");
  // A second name for the source. Writing to link.png would replace s.png, so the tool has to
  // compare the files behind the paths and not just their spelling.
  fs::create_symlink(dir / "s.png", dir / "link.png");
  const std::vector<uint8_t> pe = pe_builder::ModuleWith(pe_builder::MorvalenPipl());
  std::ofstream(dir / "Morvalen.aex", std::ios::binary)
      .write(reinterpret_cast<const char *>(pe.data()), static_cast<std::streamsize>(pe.size()));
  // Taken once all the fixtures exist. Each case below must leave exactly this list, so a new
  // fixture has to be created above this line.
  const std::vector<std::string> before = dir.Names();

  const std::string s = dir / "s.png", p = dir / "p.png", o = dir / "o.png";
  // One command line that must fail, with its exit code and a part of its message. The messages
  // contain paths in the temporary folder, so the table can only be built here at run time.
  struct Case {
    std::vector<std::string> args;
    // The cases group by code: 2 for the command line, 3 for an input that is missing or cannot be
    // read, 4 for a plate of unsuitable shape, 5 for an output that cannot be written, 6 for an
    // output that would replace an input, 7 for the module or the effect.
    int code;
    std::string says;
  } const cases[] = {
      {{s, "--screen", "teal"}, 2, "--screen 'teal': give red, green or blue"},
      {{s, "--frames", "1-2", "-o", o}, 2, "--frames needs a source pattern"},
      {{dir / "missing.png", "-o", o}, 3, "source '" + (dir / "missing.png") + "' does not exist"},
      {{dir / "text.png", "-o", o}, 3, "is not an image this tool can read"},
      {{dir / "folder", "-o", o}, 3, "is a folder"},
      {{s, "--clean-plate", dir / "missing.png", "-o", o},
       3,
       "clean plate '" + (dir / "missing.png") + "' does not exist"},
      {{s, "--clean-plate", dir / "grey.png", "-o", o},
       4,
       "has 1 channel; it needs red, green and blue"},
      {{s, "--clean-plate", dir / "p.#.png", "--plate-frames", "2-3", "-o", o},
       4,
       "frames to average must match"},
      {{s, "-o", dir / "no/such/folder/o.png"},
       5,
       "folder '" + (dir / "no/such/folder") + "' does not exist"},
      {{s, "-o", dir / "folder"}, 5, "it is a folder"},
      {{s, "-o", dir / "o.unknown"}, 5, "no image format for extension '.unknown'"},
      {{s, "-o", s}, 6, "output '" + s + "' is the input '" + s + "'"},
      {{s, "-o", dir / "folder/../s.png"}, 6, "refusing to overwrite an input"},
      {{s, "-o", dir / "link.png"}, 6, "refusing to overwrite an input"},
      {{s, "--clean-plate", p, "-o", o, "--compare", p},
       6,
       "contact sheet '" + p + "' is the input"},
      {{s, "-o", o, "--module", dir / "missing.so"}, 7, "cannot load module"},
      {{s, "-o", o, "--module", dir / "not_a_module.so"}, 7, "cannot load module"},
      {{s, "-o", o, "--module", dir / "Morvalen.aex"},
       7,
       "a Windows module runs only in the host application"},
      {{s, "--clean-plate", p, "-o", o, "--module", MORVALEN_FAILING_MODULE_PATH},
       7,
       "the effect failed to render frame 1: error 512 (internal structure damaged)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = RunTool(dir, c.args);
    EXPECT_EQ(r.code, c.code) << Describe(r);
    // Searching backwards from position 0 can only match at the very start, so this means the
    // message begins with the tool's name.
    EXPECT_EQ(r.err.rfind("morvalen-render: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Exactly one newline: a warning or a second message beside the error fails the case.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_EQ(dir.Names(), before) << "nothing written";
  }
}

TEST(Tool, UnwritableFolderIsRefusedBeforeRendering) {
  // Root writes into read-only folders: as root, the tool runs as an unprivileged user.
  Launch launch;
  // A user of 0 leaves the launch as it is, which is how the check further down tells whether a
  // switch was asked for.
  if (geteuid() == 0) launch.user = kNobody;
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 12, false, false);
  WriteShotImage(dir / "s.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  fs::create_directory(dir / "locked");
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // The other user has to be able to enter this folder and read the source. Otherwise the run
  // would fail on the input and never get to the output folder.
  fs::permissions(dir.path(), read_only | fs::perms::owner_write);
  fs::permissions(dir / "locked", read_only);
  if (launch.user != 0) {
    // Tries the harmless --version first. If even that fails, the other user cannot reach the tool
    // at all, which says nothing about the check under test, so the test is skipped.
    const Result probe = RunToolWith(dir, {"--version"}, launch);
    if (probe.code != 0) GTEST_SKIP() << "the build folder is out of an unprivileged user's reach";
  }
  const Result r = RunToolWith(dir, {dir / "s.png", "-o", dir / "locked/o.png"}, launch);
  EXPECT_EQ(r.code, 5) << Describe(r);
  EXPECT_NE(r.err.find("is not writable"), std::string::npos) << r.err;
}

// Ctrl-C while the tool waits for a frame that comes through a pipe: the
// frame before stays whole, nothing of the stopped one is left.
TEST(Tool, CtrlCStopsCleanlyWithoutAPartialFile) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 13, false, false);
  WriteShotImage(dir / "s.1.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "frame2.png", shot.source, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "p.png", shot.plate, shot.w, shot.h, 3, OIIO::TypeDesc::UINT8);
  // The complete bytes of a valid PNG, kept in memory so that they can be fed through the pipe
  // that takes the place of frame 2.
  const std::string frame2 = Slurp(dir / "frame2.png");
  fs::remove(dir / "frame2.png");
  // Opening a FIFO for reading blocks until someone opens it for writing, so the tool is held at
  // frame 2 for as long as the test wants, with no sleeps or guessed delays.
  ASSERT_EQ(mkfifo((dir / "s.2.png").c_str(), 0600), 0);

  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Beside the temporary folder, not in it, so that it does not appear in the list of names
  // checked at the end. It therefore has to be removed by hand.
  const std::string err_path = dir.path().string() + ".stderr";
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The tool keeps only the writing side of its output pipe; the reading side belongs to the test.
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<std::string> args = {
      MORVALEN_RENDER_TOOL, dir / "s.#.png", "--frames", "1-2",
      "--clean-plate",      dir / "p.png",   "-o",       dir / "o.#.png"};
  std::vector<char *> argv;
  // These pointers lead into the strings of args, so args must not be changed or destroyed before
  // the spawn. The list has to end with a null pointer.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success, and not -1 with errno.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the test's own copy of the writing end still open, read would never report the end of the
  // stream, and the loop below would hang if the tool ended early.
  close(out_pipe[1]);

  // Frame 1 reported: the tool is at frame 2, which waits on the pipe.
  std::string seen;
  char buffer[256];
  // A read may return any part of a line, so the pieces are collected and the marker is searched
  // for in all the text so far.
  while (seen.find("frame 1: ") == std::string::npos) {
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the tool ended early: " << seen;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // Hand frame 2 over for as long as the tool asks for it (the image library
  // may open a file more than once).
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  // WNOHANG makes this return 0 at once while the tool is running; when it has ended, the call
  // collects it and fills in the status.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // Without O_NONBLOCK this open would wait for a reader, and hang for good if the tool had
    // already stopped. With it the open fails when nobody is reading, and the loop simply tries
    // again.
    const int fd = open((dir / "s.2.png").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      if (write(fd, frame2.data(), frame2.size()) < 0) {
        // the tool stopped reading: fine
      }
      // Closing gives the reader its end of file, so each time the tool opens the pipe it sees one
      // complete image.
      close(fd);
    }
    std::this_thread::yield();
  }
  // Kept open until the tool has ended, since a report line written to a pipe with no reader would
  // get the tool killed by SIGPIPE.
  close(out_pipe[0]);
  // The tool must catch the signal and exit by itself; a process killed by SIGINT would not count
  // as exited.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // The whole of stderr is compared, so nothing besides this one line may be printed.
  EXPECT_EQ(Slurp(err_path), "morvalen-render: interrupted\n");
  std::remove(err_path.c_str());
  // Frame 2 is there only when its write had begun before the signal was
  // taken: then it is finished and kept whole. Never a part of it.
  std::vector<std::string> names = dir.Names();
  if (std::find(names.begin(), names.end(), "o.2.png") != names.end()) {
    EXPECT_EQ(ReadValues(dir / "o.2.png").w, 20) << "a kept frame is whole";
    // Taken out of the list so that one comparison serves both outcomes; a leftover temporary file
    // would still show up in it.
    names.erase(std::find(names.begin(), names.end(), "o.2.png"));
  }
  // s.2.png is the FIFO, which the test made itself and which stays in the folder.
  EXPECT_EQ(names, (std::vector<std::string>{"o.1.png", "p.png", "s.1.png", "s.2.png"}));
  EXPECT_EQ(ReadValues(dir / "o.1.png").w, 20) << "the finished frame is whole";
}

}  // namespace
