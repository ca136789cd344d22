// The Morvalen Plate OpenFX plug-in in the strict test host: the plate
// from the current frame and from frames spread over the clip (fetched at
// other times, as declared), each depth, Coverage, a shot with no screen,
// values out of range, and every host call failing in turn. The plate is
// held bit for bit to the plate library on the same frames, converted as
// the bundle's README says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bundle_support.h"
#include "clean_plate.h"
#include "ofx_host.h"

namespace ofxtest {

namespace {

// Draws green-screen frames with a subject that moves from frame to frame, renders them through
// the bundle's second plug-in and compares the result exactly with cleanplate::MakePlate on the
// same frames. Start puts the frames into the host at times 0, 1, 2 and so on; Normalised turns
// them into the library's floats, and Back returns its result to the depth. Parameters are set
// after Start, and Stop comes before the violations are read.
OfxPlugin *ThePlugin() { return BundlePlugin(1); }

// A green screen lit unevenly, with a grey subject standing at `subject_x`.
Picture Shot(Depth d, int w, int h, int subject_x, bool screen = true) {
  Picture p = EmptyPicture(w, h, true);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // At 40 x 24 the green runs from about 0.36 at the bottom left to 0.84 at the top right, so
      // it stays well above the screen's red 0.12 and blue 0.15.
      const double light = 0.55 + 0.3 * x / w - 0.2 * y / h;
      // With w 40 and h 24 the subject covers up to 11 columns, from row 7 down; the rows above it
      // are open screen in every frame.
      const bool subject = std::abs(x - subject_x) < w / 6 && y > h / 4;
      const double rgb[3] = {subject || !screen ? 0.45 : 0.12, subject || !screen ? 0.42 : light,
                             subject || !screen ? 0.4 : 0.15};
      for (int c = 0; c < 3; ++c) {
        // Whole values of the depth, so the host's images hold them exactly.
        const double v = rgb[c] * Full(d);
        p.At(x, y, c) = d == Depth::kFloat ? std::round(v * 1024) / 1024 : std::round(v);
      }
      p.At(x, y, 3) = Full(d);
    }
  }
  return p;
}

// Converts a picture to the 0-1 floats the library works on. The division is in float, since the
// final comparison allows no rounding difference.
cleanplate::Image Normalised(const Picture &p, Depth d) {
  cleanplate::Image image(p.width, p.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        const double v = p.At(x, y, c);
        image.At(x, y)[c] = d == Depth::kByte    ? static_cast<float>(v) / 255.0f
                            : d == Depth::kShort ? static_cast<float>(v) / 65535.0f
                                                 : static_cast<float>(v);
      }
    }
  }
  return image;
}

// The way back from the library's floats. Float passes unchanged, even outside 0 to 1; the integer
// depths are limited and rounded with halves up, so 0.5 becomes 128 in bytes. NaN fails the first
// test and gives 0.
double Back(float v, Depth d) {
  if (d == Depth::kFloat) return v;
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return Full(d);
  return std::floor(static_cast<double>(v) * Full(d) + 0.5);
}

// The frames are kept beside the host because the expected plate is computed from them after the
// run; the index is the time in the clip.
struct PlateRun {
  Host host;
  std::vector<Picture> frames;
};

bool Start(PlateRun &r, Depth d, int count, bool negative_rows, bool screen = true) {
  // The comparison in RendersTheLibrarysPlate uses the same 40 as its row length, so the two must
  // change together.
  const int w = 40, h = 24;
  r.host.depth = DepthName(d);
  r.host.layout = {negative_rows, negative_rows ? -5 : 0, negative_rows ? 7 : 0, 8};
  // Spreads the subject over the width: five frames put it at 5, 12, 20, 27 and 35. The max keeps
  // a single frame from dividing by zero.
  for (int i = 0; i < count; ++i)
    r.frames.push_back(Shot(d, w, h, 5 + 30 * i / std::max(1, count - 1), screen));
  ofxsim::ClipState &source = r.host.clips["Source"];
  source.connected = true;
  source.picture = r.frames[0];
  // Time 0 is served by the clip's picture, so only the later frames are entered here.
  for (int i = 1; i < count; ++i) source.frames[i] = r.frames[static_cast<size_t>(i)];
  return r.host.Start(ThePlugin(), kOfxImageEffectContextFilter);
}

TEST(OfxPlateMaker, DescribesItselfAsPublished) {
  OfxPlugin *p = ThePlugin();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pluginIdentifier, "com.zorvik.MorvalenPlate");
  PlateRun r;
  ASSERT_TRUE(Start(r, Depth::kByte, 1, false)) << r.host.failure;
  EXPECT_EQ(r.host.effect_descriptor.Find(kOfxPropLabel)->strings.at(0), "Morvalen Plate");
  // The library's own defaults are the yardstick, so a default changed on one side only fails
  // here. The render test depends on this: it never sets margin, threshold or smoothing.
  const cleanplate::PlateOptions defaults;
  EXPECT_EQ(r.host.params["screenColour"].ints.at(0), 1);
  EXPECT_EQ(r.host.params["frames"].ints.at(0), 1);
  EXPECT_EQ(r.host.params["margin"].ints.at(0), defaults.grow);
  EXPECT_EQ(r.host.params["threshold"].doubles.at(0), defaults.threshold);
  EXPECT_EQ(r.host.params["smoothing"].ints.at(0), defaults.smooth);
  EXPECT_EQ(r.host.params["view"].ints.at(0), 0);
  r.host.Stop();
  EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
}

// One render of the plate or its coverage. Negative rows also move the bounds away from 0,0, as
// Start ties the two together.
struct PlateCase {
  const char *name;
  Depth depth;
  int frames;  // in the clip, and the frames parameter
  bool coverage;
  bool negative_rows;
};

std::ostream &operator<<(std::ostream &os, const PlateCase &c) { return os << c.name; }

class OfxPlateMakerCases : public ::testing::TestWithParam<PlateCase> {};

TEST_P(OfxPlateMakerCases, RendersTheLibrarysPlate) {
  const PlateCase &c = GetParam();
  PlateRun r;
  ASSERT_TRUE(Start(r, c.depth, c.frames, c.negative_rows)) << r.host.failure;
  r.host.params["frames"].ints = {c.frames};
  r.host.params["view"].ints = {c.coverage ? 1 : 0};
  ASSERT_EQ(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
  r.host.Stop();
  EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
  EXPECT_EQ(r.host.images_out, 0);
  // The plug-in must declare as many frames as the parameter asks for, which here is the whole
  // clip.
  EXPECT_EQ(r.host.frames_needed.size(), static_cast<size_t>(c.frames));

  std::vector<cleanplate::Image> frames;
  for (const Picture &p : r.frames) frames.push_back(Normalised(p, c.depth));
  const cleanplate::Result<cleanplate::Plate> plate =
      cleanplate::MakePlate(frames, 2, cleanplate::PlateOptions());
  ASSERT_TRUE(plate.ok()) << plate.status.message;
  int wrong = 0;
  for (int y = 0; y < r.frames[0].height && wrong < 5; ++y) {
    for (int x = 0; x < r.frames[0].width && wrong < 5; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        // Alpha is full in both views. Coverage shows a measured pixel as white and any other as
        // black, the same in all three colours.
        const float v = ch == 3 ? 1.0f
                        : c.coverage
                            ? (plate.value.measured[static_cast<size_t>(y) * 40 + x] ? 1.0f : 0.0f)
                            : plate.value.image.At(x, y)[ch];
        const double want = Back(v, c.depth), got = r.host.output.At(x, y, ch);
        if (got != want) {
          ADD_FAILURE() << x << "," << y << " channel " << ch << ": " << got << " != " << want;
          ++wrong;
        }
      }
    }
  }
}

const PlateCase kPlateCases[] = {
    {"Byte_one_frame", Depth::kByte, 1, false, false},
    {"Short_one_frame_negative_rows", Depth::kShort, 1, false, true},
    {"Float_one_frame_coverage", Depth::kFloat, 1, true, false},
    {"Byte_five_frames", Depth::kByte, 5, false, true},
    {"Float_four_frames", Depth::kFloat, 4, false, false},
    {"Short_three_frames_coverage", Depth::kShort, 3, true, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, OfxPlateMakerCases, ::testing::ValuesIn(kPlateCases),
                         [](const auto &info) { return std::string(info.param.name); });

// With screen false every pixel is the subject's grey. That is no error: the render succeeds,
// returns the frame unchanged and leaves a message.
TEST(OfxPlateMaker, AShotWithoutScreenPassesThroughAndSaysSo) {
  PlateRun r;
  ASSERT_TRUE(Start(r, Depth::kByte, 1, false, false)) << r.host.failure;
  ASSERT_EQ(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
  r.host.Stop();
  EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
  EXPECT_EQ(r.host.output.values, r.frames[0].values);
  ASSERT_FALSE(r.host.messages.empty());
  EXPECT_NE(r.host.messages.back().find("passes through"), std::string::npos);
}

TEST(OfxPlateMaker, ValuesOutOfRangeAreLimited) {
  PlateRun r;
  ASSERT_TRUE(Start(r, Depth::kByte, 3, false)) << r.host.failure;
  r.host.params["frames"].ints = {1000};  // more than the clip has: each frame once
  r.host.params["margin"].ints = {-7};
  // NaN makes every ordered comparison false, so a limit written as plain less-than and
  // greater-than tests would let it through.
  r.host.params["threshold"].doubles = {std::nan("")};
  // Large enough that merely doubling it overflows a 32-bit int. The test asks for a completed
  // render without violations, not for particular pixels.
  r.host.params["smoothing"].ints = {1 << 30};
  r.host.params["screenColour"].ints = {17};
  ASSERT_EQ(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
  r.host.Stop();
  EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
  EXPECT_EQ(r.host.frames_needed.size(), 3u);
}

// Three frames are used so that the fetches at other times take their turn to fail as well.
TEST(OfxPlateMakerFaultSweep, EveryHostCallFailsInTurn) {
  long total = 0;
  Picture good;
  {
    PlateRun r;
    ASSERT_TRUE(Start(r, Depth::kByte, 3, true));
    r.host.params["frames"].ints = {3};
    ASSERT_EQ(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
    r.host.Stop();
    good = r.host.output;
    total = r.host.calls;
  }
  for (long k = 1; k <= total; ++k) {
    PlateRun r;
    r.host.fail_call = k;
    OfxStatus status = kOfxStatOK;
    // If Start fails, status stays OK and the check relies on the host's failure text.
    if (Start(r, Depth::kByte, 3, true)) {
      r.host.params["frames"].ints = {3};
      status = r.host.RenderFrame(nullptr, 1.0);
    }
    r.host.Stop();
    CheckFaultedRun(k, r.host, status, good);
  }
  std::printf("plate fault sweep: %ld host calls, each failed in turn\n", total);
}

}  // namespace

}  // namespace ofxtest
