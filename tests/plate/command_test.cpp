// morvalen-plate's command line and run on files written here: what it
// writes, what it reports, and how it refuses bad input.
#include "command.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "failure.h"
#include "image_io.h"
#include "plate_files.h"
#include "report_json.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own for each test.
struct TempDir : support::TempDir {
  TempDir() : support::TempDir("morvalen-plate-test") {}
};

// A green screen falling off to the right, a skin-coloured box in the middle
// third (moved by `shift`), grain from `seed`; as a file of `type`. With
// `screen_rows` 0 or more, skin below that many rows of screen.
void WriteShot(const std::string &path, int w, int h, OIIO::TypeDesc type, int channels,
               int shift = 0, unsigned seed = 1, int screen_rows = -1) {
  std::vector<float> pixels;
  // The grain is a linear congruential step on an unsigned that wraps, so a given seed writes the
  // same pixels on each run. With a 32-bit unsigned, state >> 8 stays below 2^24, the division
  // gives a value from 0 to just under 1, and the last two factors move it to between -0.01 and
  // 0.01.
  unsigned state = seed;
  const auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f * 0.02f - 0.01f;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Falls linearly from 1 at the left edge. At w 60 the last column, x 59, gets about 0.61, so
      // the green goes from 0.8 down to about 0.49 but stays the largest of the three channels.
      const float light = 1.0f - 0.4f * x / w;
      // The thirds and the quarter are integer divisions: w 90, h 30 and shift -10 give a box of x
      // 20-49 and y 8-29. The expected coverage and filled areas further down are worked out from
      // these exact edges.
      const bool subject = x >= w / 3 + shift && x < 2 * w / 3 + shift && y > h / 4;
      float rgb[3] = {0.2f * light, 0.8f * light, 0.27f * light};
      if (subject || (screen_rows >= 0 && y >= screen_rows)) {
        rgb[0] = 0.8f;
        rgb[1] = 0.55f;
        rgb[2] = 0.45f;
      }
      // Grain is drawn once per colour channel and alpha takes none, so 3 and 4 channel files from
      // one seed start from the same colours.
      for (float v : rgb) pixels.push_back(v + noise());
      if (channels == 4) pixels.push_back(1.0f);
    }
  }
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  // An ASSERT in a helper leaves the helper and not the test, so after a failure here the test
  // runs on without its file. Look at the first failure reported, not at those that follow it.
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->open(path, OIIO::ImageSpec(w, h, channels, type)));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  // A format writer may put its last data on disk when it closes, so this result counts as much as
  // that of the write.
  ASSERT_TRUE(out->close());
}

// With code 0 and an empty error the run ended normally. After a failure, code and error come from
// the exception, and out still holds what was printed before it.
struct Outcome {
  int code = 0;
  std::string out, error;
};

Outcome RunPlate(const std::vector<std::string> &args) {
  std::vector<const char *> argv;
  // The pointers lead into the strings of args, which outlive the call. No program name goes in
  // front: entry 0 is already the first argument.
  for (const std::string &a : args) argv.push_back(a.c_str());
  Outcome o;
  std::ostringstream out;
  // Parsing and running share one try, so a refused command line and a failed run reach the tests
  // in the same form. Exceptions other than Failure pass through and fail the test.
  try {
    const mplate::Command c = mplate::ParseCommand(static_cast<int>(argv.size()), argv.data());
    mtool::StopFlag stop;
    o.code = mplate::Run(c, out, stop);
  } catch (const mtool::Failure &f) {
    o.code = f.code;
    o.error = f.what();
  }
  // Taken after the catch, so text written before a throw is kept. The JSON test reads a whole
  // document from runs that failed.
  o.out = out.str();
  return o;
}

mplate::Image ReadBack(const std::string &path, OIIO::ImageSpec *spec = nullptr) {
  mtool::InputImage file = mtool::OpenImage(path, "plate", "");
  // The spec describes the file itself, its type and channels. The returned image can't show them,
  // since it has four floats a pixel even when the file holds three channels.
  if (spec) *spec = file.spec;
  mtool::StopFlag stop;
  return mtool::ReadFrame(file, stop);
}

TEST(PlateCommand, BadCommandLinesAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  // The test writes none of these files: the command line alone must be enough to refuse.
  // kExitUsage tells this apart from a source that isn't there, which ends with kExitInput in the
  // next test.
  const Case cases[] = {
      {{}, "no SOURCE given"},
      {{"a.png", "--screen", "purple"}, "--screen takes red, green or blue, not 'purple'"},
      {{"a.####.png"}, "source 'a.####.png' is a pattern: give --frames A-B"},
      {{"a.png", "--frames", "1-3"}, "--frames needs a source pattern"},
      {{"a.####.png", "--frames", "3-1"}, "--frames"},
      {{"a.png", "--grow", "-1"}, "--grow takes 0 to 1000 pixels"},
      {{"a.png", "--max-frames", "0"}, "--max-frames takes 1 to 100000 frames"},
      {{"a.png", "--threshold", "0"}, "--threshold takes a share above 0, up to 1"},
      {{"a.png", "--report", "--json"}, "--report and --json: choose one"},
      {{"a.png", "-o", "p.png", "--mask", "p.png"}, "'p.png' would be written twice"},
      {{"a.png", "--lock"}, "--lock"},
  };
  for (const Case &c : cases) {
    const Outcome o = RunPlate(c.args);
    EXPECT_EQ(o.code, mtool::kExitUsage) << c.reason;
    // A substring is compared, so wording around the reason may change. Entries that name just a
    // flag ask for no more than its mention.
    EXPECT_NE(o.error.find(c.reason), std::string::npos) << o.error;
  }
}

TEST(PlateCommand, BadInputFailsWithItsExitCode) {
  TempDir dir;
  WriteShot(dir / "shot.0001.png", 60, 40, OIIO::TypeDesc::UINT8, 3);
  // Width and height are swapped against the first frame, so the pair fails as a sequence although
  // each file can be read.
  WriteShot(dir / "shot.0002.png", 40, 60, OIIO::TypeDesc::UINT8, 3);
  // With screen_rows 0, y >= screen_rows holds in each row, so the whole frame is skin and has no
  // screen to measure.
  WriteShot(dir / "skin.png", 60, 40, OIIO::TypeDesc::UINT8, 3, 0, 1, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    // A string rather than a pointer, because one reason is put together from the test's own
    // folder.
    std::string reason;
  };
  const Case cases[] = {
      {{dir / "missing.png"}, mtool::kExitInput, "does not exist"},
      {{dir / "shot.####.png", "--frames", "1-2"},
       mtool::kExitConvert,
       "is 40x60, the first frame '" + dir / "shot.0001.png" + "' 60x40"},
      {{dir / "skin.png"}, mtool::kExitConvert, "shows a green screen (is --screen right?)"},
      {{dir / "shot.0001.png", "-o", dir / "shot.0001.png"},
       mtool::kExitSameFile,
       "refusing to overwrite an input"},
      {{dir / "shot.0001.png", "-o", dir / "no/such/folder/plate.png"},
       mtool::kExitOutput,
       "does not exist"},
      {{dir / "shot.0001.png", "--mask", dir / "mask.nosuchformat"},
       mtool::kExitOutput,
       "no image format"},
  };
  for (const Case &c : cases) {
    const Outcome o = RunPlate(c.args);
    EXPECT_EQ(o.code, c.code) << c.reason << ": " << o.error;
    EXPECT_NE(o.error.find(c.reason), std::string::npos) << o.error;
  }
  // A refused output must not leave an empty or partial file under its name.
  EXPECT_FALSE(fs::exists(dir / "mask.nosuchformat"));
}

TEST(PlateCommand, OneFrameGivesAPlateOfItsSizeAndTypeThatTheHostSeesAsTheOneInMemory) {
  struct Case {
    const char *name;
    OIIO::TypeDesc type;
    int channels;
  };
  // The types differ in depth and in channel count, so a plate that fell back to one fixed type or
  // layout would fail at least one case.
  const Case cases[] = {{"plate8.png", OIIO::TypeDesc::UINT8, 3},
                        {"plate16.tif", OIIO::TypeDesc::UINT16, 4},
                        {"plate_half.exr", OIIO::TypeDesc::HALF, 4}};
  for (const Case &c : cases) {
    TempDir dir;
    const std::string source = dir / (std::string("source_") + c.name);
    WriteShot(source, 72, 48, c.type, c.channels);
    const Outcome o = RunPlate({source, "-o", dir / c.name, "--mask", dir / "mask.png"});
    ASSERT_EQ(o.code, 0) << o.error;
    OIIO::ImageSpec spec;
    const mplate::Image written = ReadBack(dir / c.name, &spec);
    // Alpha is the fourth value of each pixel, hence the start at 3 and the step of 4. The 3
    // channel case takes part too: its missing alpha has to read as 1.
    for (std::size_t i = 3; i < written.rgba.size(); i += 4) ASSERT_EQ(written.rgba[i], 1.0f);
    EXPECT_EQ(spec.width, 72);
    EXPECT_EQ(spec.height, 48);
    EXPECT_EQ(spec.format, c.type) << c.name;
    EXPECT_EQ(spec.nchannels, c.channels) << c.name;

    // The same plate in memory, as morvalen-render's --clean-plate auto makes
    // it: the host sees the same bytes at every depth as from the file.
    mtool::StopFlag stop;
    // RunPlate above was given no settings, so this call has to stand for the command's defaults.
    // If a default changes on one side alone, the byte comparison below fails.
    const mtool::FilePlate made = mtool::MakePlateFromFiles({source}, 2, {}, stop);
    const mplate::Plate &plate = made.plate;
    for (sim::Depth depth : {sim::Depth::k8, sim::Depth::k16, sim::Depth::k32}) {
      // Rows are packed without padding, so the two buffers can be compared whole. With padding,
      // bytes that belong to no pixel would be compared as well.
      const std::ptrdiff_t rowbytes = 72 * sim::BytesPerPixel(depth);
      std::vector<uint8_t> from_file(static_cast<std::size_t>(rowbytes) * 48),
          from_memory(from_file.size());
      // Opened afresh for each depth, so each read begins with a file nothing has been read from
      // yet.
      mtool::InputImage file = mtool::OpenImage(dir / c.name, "plate", "");
      mtool::ReadPixels(file, {depth, 72, 48, from_file.data(), rowbytes}, stop);
      mtool::PlateToHost(plate.image, {depth, 72, 48, from_memory.data(), rowbytes});
      EXPECT_TRUE(from_file == from_memory) << c.name << " at depth " << static_cast<int>(depth);
    }
    std::unique_ptr<OIIO::ImageInput> mask = OIIO::ImageInput::open(dir / "mask.png");
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->spec().nchannels, 1);
    // One byte a pixel, 72 * 48 = 3456 in all. The check for a single channel has to come first,
    // because read_image fills the buffer by the file's size and the channels asked for.
    std::vector<uint8_t> map(plate.measured.size());
    ASSERT_TRUE(mask->read_image(0, 0, 0, 1, OIIO::TypeDesc::UINT8, map.data()));
    // Measured pixels are 255 in the mask and filled ones 0, with nothing in between.
    for (std::size_t i = 0; i < map.size(); ++i)
      ASSERT_EQ(map[i], plate.measured[i] ? 255 : 0) << c.name << " pixel " << i;
  }
}

// A plate is colour and alpha: a source's depth and other channels are no
// part of it, and its colour lands in the file's own R, G and B.
TEST(PlateCommand, APlateFromASourceWithMoreChannelsHoldsColourAndAlphaOnly) {
  TempDir dir;
  const std::string rgba = dir / "rgba.exr";
  WriteShot(rgba, 72, 48, OIIO::TypeDesc::FLOAT, 4);
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(rgba);
  ASSERT_TRUE(in);
  std::vector<float> pixels(72 * 48 * 4);
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data()));
  // Closes the file before the command opens the same path further down.
  in.reset();
  // The same pixels with a depth channel beside them.
  std::vector<float> with_z;
  // Four values are taken and five are stored for each pixel, so 13824 floats become 17280. The Z
  // value goes last, to match the channel names set below.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    with_z.insert(with_z.end(), pixels.begin() + i, pixels.begin() + i + 4);
    with_z.push_back(100.0f);
  }
  const std::string source = dir / "source_z.exr";
  OIIO::ImageSpec spec(72, 48, 5, OIIO::TypeDesc::FLOAT);
  spec.channelnames = {"R", "G", "B", "A", "Z"};
  // The two indexes count into channelnames and must follow its order: A is entry 3 and Z entry 4.
  spec.alpha_channel = 3;
  spec.z_channel = 4;
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(source);
  ASSERT_TRUE(out && out->open(source, spec));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, with_z.data()));
  ASSERT_TRUE(out->close());

  // The plate from the plain 4 channel file is the reference. Colours and grain are the same in
  // both sources, so any difference in the last check comes from the extra channel.
  ASSERT_EQ(RunPlate({rgba, "-o", dir / "plate_rgba.exr"}).code, 0);
  const Outcome o = RunPlate({source, "-o", dir / "plate_z.exr"});
  ASSERT_EQ(o.code, 0) << o.error;
  OIIO::ImageSpec written;
  const mplate::Image plate = ReadBack(dir / "plate_z.exr", &written);
  EXPECT_EQ(written.nchannels, 4);
  EXPECT_EQ(written.channelnames, (std::vector<std::string>{"R", "G", "B", "A"}));
  EXPECT_TRUE(plate.rgba == ReadBack(dir / "plate_rgba.exr").rgba);
}

TEST(PlateCommand, ASequenceReportsItsCoverageAndWhereTheFilledAreasAre) {
  // The shifts are -10, 0 and 10, so the box covers x 20-49, 30-59 and 40-69, and each frame has
  // its own grain.
  TempDir dir;
  // The box moves 10 pixels a frame: what it leaves behind is seen.
  for (int f = 1; f <= 3; ++f)
    WriteShot(dir / ("walk." + std::to_string(f) + ".png"), 90, 30, OIIO::TypeDesc::UINT8, 3,
              (f - 2) * 10, f);
  const Outcome single = RunPlate({dir / "walk.1.png", "--json"});
  const Outcome sequence = RunPlate({dir / "walk.%d.png", "--frames", "1-3", "--json"});
  ASSERT_EQ(single.code, 0) << single.error;
  ASSERT_EQ(sequence.code, 0) << sequence.error;
  const nlohmann::json one = nlohmann::json::parse(single.out);
  const nlohmann::json all = nlohmann::json::parse(sequence.out);
  EXPECT_EQ(all["frames"].size(), 3u);
  EXPECT_EQ(all["frame_dominance"].size(), 3u);
  // Alone, the first frame leaves the box and its 4 pixel margin to fill: x 16-53, y 4-29, at most
  // 988 of 2700 pixels, a coverage of about 0.63. Over three frames x 36-53 is left, at most 468
  // pixels, which gives about 0.83.
  EXPECT_GT(all["coverage"].get<double>(), one["coverage"].get<double>() + 0.1);
  // Never 4 pixels clear of the box: x 36-53, from 4 above its top (y 8) down.
  ASSERT_EQ(all["filled_areas"].size(), 1u);
  const nlohmann::json &area = all["filled_areas"][0];
  // With the margin the three boxes reach x 16-53, 26-63 and 36-73. What they share is 36-53, and
  // both ends are counted in.
  EXPECT_EQ(area["x0"], 36);
  EXPECT_EQ(area["x1"], 53);
  EXPECT_EQ(area["y0"], 8 - 4);
  EXPECT_EQ(area["y1"], 29);
  // A pixel is either measured or filled, so the two counts must add up to the whole frame.
  EXPECT_EQ(all["measured_pixels"].get<int>() + all["filled_pixels"].get<int>(), 90 * 30);
  EXPECT_EQ(all["screen"], "green");
  // Without -o no plate file is written, and the key stays in the document as null.
  EXPECT_EQ(all["plate"], nullptr);
  EXPECT_EQ(all["sample"]["hex"].get<std::string>().size(), 7u);

  // At most two frames: the first and the last.
  const nlohmann::json two = nlohmann::json::parse(
      RunPlate({dir / "walk.%d.png", "--frames", "1-3", "--max-frames", "2", "--json"}).out);
  EXPECT_EQ(two["frames"], nlohmann::json({dir / "walk.1.png", dir / "walk.3.png"}));

  const Outcome text = RunPlate({dir / "walk.%d.png", "--frames", "1-3", "--report"});
  EXPECT_NE(text.out.find("filled x 36-53, y 4-29: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("sample colour "), std::string::npos) << text.out;
}

TEST(PlateCommand, TheSampleColourIsPrintedAtTheNearestValueALockedRenderHolds) {
  struct Case {
    double value;
    sim::Depth depth;
    double expected;
  };
  // At 8 bits 0.7725 * 255 is 196.99 and goes to 197, while 196.4 goes down to 196. At 16 bits
  // white is 32768, so 25313.28 goes to 25313. Values outside 0 to 1 are limited at these two
  // depths, and at 32 bits the value stays as it is.
  const Case cases[] = {{0.7725, sim::Depth::k8, 197.0 / 255},
                        {196.4 / 255, sim::Depth::k8, 196.0 / 255},
                        {0.7725, sim::Depth::k16, 25313.0 / 32768},
                        {1.2, sim::Depth::k8, 1.0},
                        {-0.1, sim::Depth::k16, 0.0},
                        {0.7725, sim::Depth::k32, 0.7725}};
  for (const Case &c : cases) {
    const mplate::Rgb snapped = mtool::NearestLockable({c.value, c.value, c.value}, c.depth);
    EXPECT_EQ(snapped.g, c.expected) << c.value << " at depth " << static_cast<int>(c.depth);
  }
}

TEST(PlateCommand, ALongRangeIsSpreadOverAtMostTheFramesAllowed) {
  struct Case {
    mtool::FrameRange range;
    int most;
    std::vector<int> frames;
  };
  // The picks lie evenly between the first and last frame, rounded to the nearest: 4 out of
  // 1001-1006 fall at offsets 0, 1.67, 3.33 and 5, which gives 1001, 1003, 1004 and 1006. A limit
  // of 1 gives the first frame, and a range shorter than the limit is taken whole.
  const Case cases[] = {{{1001, 1006}, 4, {1001, 1003, 1004, 1006}},
                        {{1, 3}, 2, {1, 3}},
                        {{5, 5}, 64, {5}},
                        {{1, 100}, 1, {1}},
                        {{1, 4}, 64, {1, 2, 3, 4}},
                        {{0, 1000000}, 3, {0, 500000, 1000000}}};
  for (const Case &c : cases) {
    EXPECT_EQ(mtool::SpreadFrames(c.range, c.most), c.frames)
        << c.range.first << "-" << c.range.last << " at most " << c.most;
  }
}

TEST(PlateCommand, APlateThatIsMostlyFilledCarriesAWarning) {
  TempDir dir;
  WriteShot(dir / "strip.png", 60, 40, OIIO::TypeDesc::UINT8, 3, 0, 1, 7);  // 3 rows clear
  WriteShot(dir / "open.png", 60, 40, OIIO::TypeDesc::UINT8, 3);
  const nlohmann::json strip = nlohmann::json::parse(RunPlate({dir / "strip.png", "--json"}).out);
  const nlohmann::json open = nlohmann::json::parse(RunPlate({dir / "open.png", "--json"}).out);
  // Rows 0-6 are screen and the default margin of 4 takes rows 3-6, so 3 of 40 rows are measured:
  // 7.5 %. Skin covers the other 33 rows, which is the 82.5 % in the first warning.
  EXPECT_NEAR(strip["coverage"].get<double>(), 3.0 / 40, 1e-9);
  // The subject, red, covers most of the frame: that alone reads as a wrong --screen.
  ASSERT_EQ(strip["warnings"].size(), 2u);
  EXPECT_EQ(strip["warnings"][0],
            "the red channel dominates 82.5 % of the frame, not green: is --screen right?");
  EXPECT_EQ(strip["warnings"][1],
            "only 7.5 % of the plate shows the green screen; the rest is filled (is --screen "
            "right?)");
  // Here the box covers 20 x 29 of 60 x 40 pixels, about 24 %, so green still dominates and most
  // of the plate is measured.
  EXPECT_TRUE(open["warnings"].empty());
}

}  // namespace

namespace {

TEST(PlateCommand, JsonIsOneDocumentOnEveryEnding) {
  TempDir dir;
  WriteShot(dir / "shot.png", 60, 40, OIIO::TypeDesc::UINT8, 3);
  const Outcome done = RunPlate({dir / "shot.png", "--json"});
  ASSERT_EQ(done.code, 0) << done.error;
  const nlohmann::json ok = nlohmann::json::parse(done.out);
  EXPECT_EQ(ok["tool"], "morvalen-plate");
  EXPECT_EQ(ok["version"], mtool::ToolVersion());
  // The arguments appear as they were given, without a program name.
  EXPECT_EQ(ok["command_line"], nlohmann::json({dir / "shot.png", "--json"}));
  EXPECT_EQ(ok["exit_code"], 0);
  EXPECT_EQ(ok["failure"], nullptr);
  EXPECT_EQ(ok["width"], 60);
  const struct {
    std::vector<std::string> args;
    int code;
  } failures[] = {{{dir / "missing.png", "--json"}, mtool::kExitInput},
                  {{dir / "shot.png", "-o", dir / "shot.png", "--json"}, mtool::kExitSameFile}};
  for (const auto &c : failures) {
    const Outcome o = RunPlate(c.args);
    EXPECT_EQ(o.code, c.code) << o.error;
    // The last argument turns exceptions off: text that isn't one valid document gives a discarded
    // value, and the next line can then show it.
    const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << o.out;
    EXPECT_EQ(j["tool"], "morvalen-plate");
    EXPECT_EQ(j["exit_code"], c.code);
    // The failure is reported twice, in the document on the output and as the exception, and both
    // must carry the same message.
    EXPECT_EQ(j["failure"]["message"], o.error);
  }
}

TEST(PlateCommand, VersionFoldersAndFrameListsAsMorvalenRenderTakesThem) {
  TempDir dir;
  for (int f = 1; f <= 5; ++f)
    WriteShot(dir / ("walk." + std::to_string(f) + ".png"), 90, 30, OIIO::TypeDesc::UINT8, 3,
              (f - 3) * 8, f);
  const Outcome version = RunPlate({"--version"});
  EXPECT_EQ(version.out, "morvalen-plate " + mtool::ToolVersion() + "\n");
  // The x2 is a step: 1-5 in twos gives frames 1, 3 and 5.
  const Outcome steps = RunPlate({dir / "walk.#.png", "--frames", "1-5x2", "--json"});
  ASSERT_EQ(steps.code, 0) << steps.error;
  EXPECT_EQ(nlohmann::json::parse(steps.out)["frames"],
            nlohmann::json({dir / "walk.1.png", dir / "walk.3.png", dir / "walk.5.png"}));
  // A list is put in ascending order, so 4,1,2 is read as 1, 2, 4.
  const Outcome list = RunPlate({dir / "walk.#.png", "--frames", "4,1,2", "--json"});
  ASSERT_EQ(list.code, 0) << list.error;
  EXPECT_EQ(nlohmann::json::parse(list.out)["frames"],
            nlohmann::json({dir / "walk.1.png", dir / "walk.2.png", dir / "walk.4.png"}));
  // This run has to come before the one with --mkdir, which creates the folder and would make this
  // one succeed.
  EXPECT_EQ(RunPlate({dir / "walk.1.png", "-o", dir / "new/deep/p.png"}).code, mtool::kExitOutput);
  const Outcome made = RunPlate({dir / "walk.1.png", "-o", dir / "new/deep/p.png", "--mkdir"});
  EXPECT_EQ(made.code, 0) << made.error;
  EXPECT_TRUE(fs::exists(dir / "new/deep/p.png"));
  // The help is made from the flags, every one of them there.
  const std::string help = mplate::UsageText();
  for (const char *flag : {"--output", "--mask", "--mkdir", "--plain-names", "--screen", "--frames",
                           "--max-frames", "--grow", "--threshold", "--smooth", "--report",
                           "--json", "--quiet", "--version", "--help"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
}

TEST(PlateCommand, ANameThatIsNotUtf8GoesIntoTheJsonWithItsBytes) {
  TempDir dir;
  // A lone E9 byte followed by an ASCII letter is not valid UTF-8. The letter after such an escape
  // must not be a hex digit, or the compiler would take it into the escape.
  const std::string name = dir / "pr\xE9vu.png";
  WriteShot(name, 60, 40, OIIO::TypeDesc::UINT8, 3);
  const Outcome o = RunPlate({name, "-o", dir / "pl\xE2te.png", "--json"});
  ASSERT_EQ(o.code, 0) << o.error;
  const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << o.out;
  // The bad byte shows as U+FFFD, whose UTF-8 bytes are EF BF BD. That loses the real name, so the
  // document carries the bytes under separate keys.
  EXPECT_EQ(j["frames"][0], dir / "pr\xEF\xBF\xBDvu.png");
  EXPECT_TRUE(j.contains("frames_bytes") && j.contains("plate_bytes")) << o.out;
}

TEST(PlateCommand, ANameWithAHashIsThatFile) {
  TempDir dir;
  WriteShot(dir / "take#1.png", 60, 40, OIIO::TypeDesc::UINT8, 3);
  // The # could also start a frame pattern, but a file of exactly that name exists, so no --frames
  // is asked for.
  const Outcome existing = RunPlate({dir / "take#1.png", "--quiet"});
  EXPECT_EQ(existing.code, 0) << existing.error;
  // An output named with # is a plain name when asked.
  EXPECT_EQ(RunPlate({dir / "take#1.png", "-o", dir / "plate#1.png"}).code, mtool::kExitUsage);
  const Outcome plain =
      RunPlate({dir / "take#1.png", "-o", dir / "plate#1.png", "--plain-names", "--quiet"});
  EXPECT_EQ(plain.code, 0) << plain.error;
  // The # must still be in the name on disk and not be replaced by a frame number.
  EXPECT_TRUE(fs::exists(dir / "plate#1.png"));
}

}  // namespace
