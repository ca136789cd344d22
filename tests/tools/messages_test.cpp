// What the tool says: counts that are counts, flags by the names this
// command line gives them, every value named that a warning is about.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "options.h"
#include "shots.h"
#include "tool_support.h"

namespace {

using namespace tool_test;

// A plain, case-sensitive search, so dots and brackets in paths and messages stand for themselves.
bool Says(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

TEST(Messages, SayWhatTheyAreAbout) {
  TempDir dir;
  const Shot shot = MakeShot(20, 12, 1, true, false);
  WriteShotImage(dir / "s.png", shot.source, 20, 12, 4, OIIO::TypeDesc::UINT8);
  // The same pixels without alpha, for the case that makes its plate from the source.
  WriteShotImage(dir / "s3.png", shot.source, 20, 12, 3, OIIO::TypeDesc::UINT8);
  WriteShotImage(dir / "p.png", shot.plate, 20, 12, 4, OIIO::TypeDesc::UINT8);
  std::vector<float> plate = shot.plate;
  plate[0] = plate[1] = std::numeric_limits<float>::quiet_NaN();  // one pixel, two values
  // Index 40 is the red of pixel 10, at four values to a pixel. With the two above that makes
  // three bad values in two pixels, so a count of values would say 3 where the message must say 2.
  plate[40] = std::numeric_limits<float>::infinity();
  // Stored as float because integer formats cannot hold NaN or infinity.
  WriteShotImage(dir / "nan.exr", plate, 20, 12, 4, OIIO::TypeDesc::FLOAT);
  WriteShotImage(dir / "s.exr", shot.source, 20, 12, 4, OIIO::TypeDesc::FLOAT);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  // A grow of 1000 is far larger than the 20 × 12 frame, so no bare screen is left. The threshold
  // of 0.4 named in that message was not given on the command line, so the message has to state
  // values left at their default too.
  const Case cases[] = {
      {{dir / "s.exr", "--clean-plate", dir / "nan.exr"},
       {"clean plate holds 2 pixels with non-finite values"}},
      {{dir / "s3.png", "--clean-plate", "auto", "--plate-grow", "1000"},
       {"with --plate-grow 1000 and --plate-threshold 0.4; no plate to make"}},
      {{dir / "s.png", "--clean-plate", dir / "p.png", "--depth", "16"},
       {"at 16 bits the result's alpha"}},
      {{dir / "s.png", "--sample", "1.5,-0.25,0.5", "--lock", "--clean-plate", dir / "p.png"},
       {"red 1.5 renders as 1", "green -0.25 renders as 0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.said.front());
    const Result r = RunTool(dir, c.args);
    for (const std::string &s : c.said) EXPECT_TRUE(Says(r.err, s)) << Describe(r);
  }
}

TEST(Messages, APartWithTooFewChannelsIsNamed) {
  TempDir dir;
  // The first part has enough channels and the second does not, so the refusal depends on the part
  // chosen and not on the file as a whole.
  OIIO::ImageSpec specs[2] = {OIIO::ImageSpec(8, 6, 3, OIIO::TypeDesc::HALF),
                              OIIO::ImageSpec(8, 6, 2, OIIO::TypeDesc::HALF)};
  specs[0].attribute("name", "beauty");
  specs[1].channelnames = {"id", "depth2"};
  specs[1].attribute("name", "ids");
  // Sized for the larger part, 8 × 6 × 3 = 144 floats. The two-channel part reads only the first
  // 96, so one buffer serves both.
  std::vector<float> pixels(8 * 6 * 3, 0.5f);
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(dir / "s.exr");
  ASSERT_TRUE(out->open(dir / "s.exr", 2, specs));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(out->open(dir / "s.exr", specs[1], OIIO::ImageOutput::AppendSubimage));
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
  ASSERT_TRUE(out->close());
  const Result r = RunTool(dir, {dir / "s.exr", "--part", "ids"});
  EXPECT_EQ(r.code, 4) << Describe(r);
  EXPECT_TRUE(Says(r.err, "part 'ids' of source '" + (dir / "s.exr") + "' has 2 channels"))
      << r.err;
}

TEST(Messages, HelpHasOneUsageLineAndEveryCompression) {
  const std::string help = mrender::UsageText();
  std::size_t usages = 0;
  // Each search starts one character after the last hit, so the loop moves forward and ends when
  // nothing more is found.
  for (std::size_t at = help.find("Usage"); at != std::string::npos;
       at = help.find("Usage", at + 1))
    ++usages;
  EXPECT_EQ(usages, 1u) << help;
  // The names are looked for anywhere in the help, so a short one such as zip is also found inside
  // zips.
  for (const char *c : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab",
                        "lzw", "packbits"})
    EXPECT_TRUE(Says(help, c)) << c;
}

}  // namespace
