// The plate's pieces on small synthetic frames: the screen test, the margin,
// the temporal estimate, the fill and the robust sample colour.
#include "clean_plate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using cleanplate::Error;
using cleanplate::Image;
using cleanplate::PlateOptions;
using cleanplate::Rgb;

// The plate, which these frames always give.
cleanplate::Plate Made(const std::vector<Image> &frames, int screen, const PlateOptions &options) {
  // EXPECT records a failure and carries on, because gtest's ASSERT macros return without a value
  // and so cannot stand in a function that returns a plate. Tests that expect an error, or must
  // stop on one, call MakePlate themselves and look at its status.
  cleanplate::Result<cleanplate::Plate> made = cleanplate::MakePlate(frames, screen, options);
  EXPECT_TRUE(made.ok()) << made.status.message;
  return std::move(made.value);
}

// Screens are numbered by channel from 1, so red is 1, as the cases for a red screen further down
// write it.
constexpr int kGreen = 2, kBlue = 3;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const Rgb kGreenCloth = {0.2, 0.8, 0.27};

// The screen under light falling off from the upper left.
Rgb Lit(const Rgb &cloth, int x, int y, int w, int h) {
  // One factor scales all three channels, so the ratios between them hold across the frame while
  // the brightness changes. It is 1 at the upper left and stays above 0.4 at the lower right; in
  // the middle of an 80x60 frame it is 1 - 0.175 - 0.125 = 0.7.
  const double light = 1.0 - 0.35 * x / w - 0.25 * y / h;
  return {cloth.r * light, cloth.g * light, cloth.b * light};
}

// Takes doubles and stores floats, so a NaN, an infinity or a value far above 1 goes into the
// frame unclamped, as several tests need.
void Set(Image &image, int x, int y, const Rgb &c, float alpha = 1.0f) {
  float *p = image.At(x, y);
  p[0] = static_cast<float>(c.r);
  p[1] = static_cast<float>(c.g);
  p[2] = static_cast<float>(c.b);
  p[3] = alpha;
}

// A lit screen with grain of `grain`, and a skin-coloured box over it.
struct Box {
  int x0, y0, x1, y1;  // exclusive x1, y1
  // With the upper bounds exclusive, a box of {0, 0, 0, 0} covers no pixel; the tests pass it to
  // ask for a bare screen.
  bool Covers(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

Image Shot(int w, int h, const Box &subject, double grain, unsigned seed,
           const Rgb &cloth = kGreenCloth) {
  std::mt19937 rng(seed);
  // A normal distribution needs a deviation above 0, so a shot without grain gets 1.0 here and
  // then never draws from it.
  std::normal_distribution<double> n(0.0, grain > 0 ? grain : 1.0);
  Image image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = subject.Covers(x, y) ? Rgb{0.8, 0.55, 0.45} : Lit(cloth, x, y, w, h);
      // The grain lies on the subject as well as on the screen. Braces evaluate from left to
      // right, so red, green and blue take their draws in that order and a seed gives the same
      // frame again.
      if (grain > 0) c = {c.r + n(rng), c.g + n(rng), c.b + n(rng)};
      Set(image, x, y, c);
    }
  }
  return image;
}

// Returns the largest error in any colour channel against the lit cloth without grain; alpha is
// not compared. With `only`, just the pixels where that mask equals `value` count, so a plate's
// `measured` with 0 looks at the filled pixels alone.
double MaxError(const Image &plate, const Rgb &cloth, const std::vector<uint8_t> *only = nullptr,
                uint8_t value = 1) {
  double worst = 0;
  for (int y = 0; y < plate.height; ++y) {
    for (int x = 0; x < plate.width; ++x) {
      if (only && (*only)[static_cast<std::size_t>(y) * plate.width + x] != value) continue;
      const Rgb t = Lit(cloth, x, y, plate.width, plate.height);
      const float *p = plate.At(x, y);
      // A NaN compares false here and leaves `worst` as it was, so a test with non-finite input
      // has to check for finite values on its own.
      worst =
          std::max({worst, std::fabs(p[0] - t.r), std::fabs(p[1] - t.g), std::fabs(p[2] - t.b)});
    }
  }
  return worst;
}

// ---- the screen test ------------------------------------------------------------

TEST(ScreenTest, LevelComesFromTheScreenNotFromThePeakPixel) {
  Image frame = Shot(80, 60, {30, 10, 60, 60}, 0.0, 1);
  const double clean = cleanplate::MeasureScreen(frame, kGreen).dominance;
  // Its green stands 1.0 above the other channels, where the cloth reaches at most 0.8 - 0.27 =
  // 0.53, so a level taken from the maximum would nearly double. One pixel more or less hardly
  // shifts a median.
  Set(frame, 5, 5, {0.0, 1.0, 0.0});  // a hot green pixel: the largest dominance by far
  const cleanplate::ScreenLevel level = cleanplate::MeasureScreen(frame, kGreen);
  EXPECT_NEAR(level.dominance, clean, 1e-3);
  // The median of the clear screen: between the light's extremes.
  EXPECT_GT(level.dominance, 0.53 * 0.45);
  // 0.53 is the cloth's dominance in full light, so the level has to lie between 0.2385 and
  // 0.5035.
  EXPECT_LT(level.dominance, 0.53 * 0.95);
  // The shares are red and blue over green, 0.25 and 0.3375. The light cancels out of them, hence
  // a tolerance far tighter than the level's.
  EXPECT_NEAR(level.share1, 0.2 / 0.8, 1e-4);
  EXPECT_NEAR(level.share2, 0.27 / 0.8, 1e-4);
}

TEST(ScreenTest, NoScreenDominanceMeansNoLevel) {
  Image grey(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) Set(grey, x, y, {0.5, 0.5, 0.5});
  // Equal channels give green no lead, so no pixel counts as clear. The level that results must
  // still be usable by ScreenMask, which then has to answer 0 for all 16 x 16 = 256 pixels.
  EXPECT_EQ(cleanplate::MeasureScreen(grey, kGreen).clear_pixels, 0u);
  EXPECT_TRUE(cleanplate::ScreenMask(grey, kGreen, cleanplate::MeasureScreen(grey, kGreen), {}) ==
              std::vector<uint8_t>(256, 0));
}

TEST(ScreenTest, WhichPixelsShowTheBareScreen) {
  struct Case {
    const char *what;
    int screen;
    Rgb colour;
    float alpha;
    bool screen_expected;
  };
  // The level rests on a screen of (0.2, 0.8, 0.27) × 1 on green, (0.14, 0.28, 0.78) on blue.
  const Case cases[] = {
      {"the screen itself", kGreen, {0.2, 0.8, 0.27}, 1.0f, true},
      {"the screen at half the light", kGreen, {0.1, 0.4, 0.135}, 1.0f, true},
      {"the screen at a quarter of the light", kGreen, {0.05, 0.2, 0.0675}, 1.0f, false},
      {"skin", kGreen, {0.8, 0.58, 0.47}, 1.0f, false},
      {"a white hot pixel", kGreen, {1.0, 1.0, 1.0}, 1.0f, false},
      {"a transparent screen pixel", kGreen, {0.2, 0.8, 0.27}, 0.5f, false},
      {"an edge half over skin", kGreen, {0.5, 0.69, 0.37}, 1.0f, false},
      {"a teal prop, green-dominant", kGreen, {0.05, 0.7, 0.6}, 1.0f, false},
      {"the blue screen", kBlue, {0.14, 0.28, 0.78}, 1.0f, true},
      {"a blue prop on the blue screen", kBlue, {0.16, 0.27, 0.55}, 1.0f, false},
      {"the green screen judged as blue", kBlue, {0.2, 0.8, 0.27}, 1.0f, false},
      {"the screen with a NaN red", kGreen, {kNaN, 0.8, 0.27}, 1.0f, false},
      {"the screen with a NaN blue", kGreen, {0.2, 0.8, kNaN}, 1.0f, false},
      {"an infinite green", kGreen, {0.2, kInf, 0.27}, 1.0f, false},
      {"an infinitely dark blue", kGreen, {0.2, 0.8, -kInf}, 1.0f, false},
      {"a NaN alpha", kGreen, {0.2, 0.8, 0.27}, kNaN, false},
  };
  for (const Case &c : cases) {
    // The rest of the frame is always the cloth of the screen asked for. In the case of a green
    // screen judged as blue, one green pixel therefore sits on a blue cloth.
    const Rgb cloth = c.screen == kBlue ? Rgb{0.14, 0.28, 0.78} : Rgb{0.2, 0.8, 0.27};
    // The 39 untouched pixels hold the level in place, so the odd colour at x = 20 is judged
    // against the cloth and not against a level it has moved itself. The mask is taken before any
    // margin, so pixel 20 answers for itself alone.
    Image frame(40, 1);
    for (int x = 0; x < 40; ++x) Set(frame, x, 0, cloth);
    Set(frame, 20, 0, c.colour, c.alpha);
    const cleanplate::ScreenLevel level = cleanplate::MeasureScreen(frame, c.screen);
    const std::vector<uint8_t> mask =
        cleanplate::ScreenMask(frame, c.screen, level, PlateOptions{});
    EXPECT_EQ(mask[20] != 0, c.screen_expected) << c.what;
  }
}

TEST(ScreenTest, MarginMatchesTheDistanceToTheNearestNonScreenPixel) {
  std::mt19937 rng(7);
  const int w = 37, h = 23;
  for (int radius : {0, 1, 2, 5}) {
    std::vector<uint8_t> mask(static_cast<std::size_t>(w) * h);
    // About one pixel in 23 becomes a hole, sparse enough that some pixels survive the smaller
    // radii and dense enough that the discs of neighbouring holes overlap.
    for (uint8_t &m : mask) m = rng() % 23 != 0;  // a few scattered holes
    std::vector<uint8_t> grown = mask;
    // Shrink works in place, so `mask` is kept as it was for the brute-force comparison below.
    cleanplate::Shrink(grown, w, h, radius);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        bool near = false;
        for (int yy = 0; yy < h; ++yy) {
          for (int xx = 0; xx < w; ++xx) {
            // The distance is Euclidean and the radius inclusive: at radius 2 a hole at offset (2,
            // 0) gives 4 and clears the pixel, one at (2, 1) gives 5 and does not. Only pixels
            // inside the frame are searched, so the frame's border does not count as a hole. At
            // radius 0 a pixel is near nothing but itself, and the mask must come back unchanged.
            const int d2 = (xx - x) * (xx - x) + (yy - y) * (yy - y);
            near |= !mask[static_cast<std::size_t>(yy) * w + xx] && d2 <= radius * radius;
          }
        }
        EXPECT_EQ(grown[static_cast<std::size_t>(y) * w + x] != 0,
                  mask[static_cast<std::size_t>(y) * w + x] && !near)
            << "radius " << radius << " at " << x << "," << y;
      }
    }
  }
}

// ---- the temporal estimate ------------------------------------------------------

TEST(TemporalEstimate, AMovingSubjectUncoversTheScreenBehindIt) {
  // With the default margin of 4, frame f hides columns 4 + 16f to 31 + 16f. Those 28 columns move
  // on by 16 a frame, so a column is hidden in at most two of the five frames, such as 20 to 31 in
  // frames 0 and 1.
  const int w = 96, h = 48;
  std::vector<Image> frames;
  for (int f = 0; f < 5; ++f)
    frames.push_back(Shot(w, h, {8 + 16 * f, 10, 28 + 16 * f, 48}, 0.0, 1));
  PlateOptions options;
  // Without smoothing the error below is the temporal estimate's own.
  options.smooth = 0;
  const cleanplate::Plate plate = Made(frames, kGreen, options);
  // Every pixel is uncovered in some frame: all measured, none holding the subject.
  EXPECT_EQ(plate.report.filled, 0u);
  EXPECT_EQ(plate.report.frames, 5);
  EXPECT_LT(MaxError(plate.image, kGreenCloth), 1e-3);
}

TEST(TemporalEstimate, TheMedianIgnoresAFrameInWhichSomethingPassesByAndLowersGrain) {
  const int w = 64, h = 40;
  std::vector<Image> frames;
  for (int f = 0; f < 7; ++f) {
    // A seed for each frame makes the grain independent between frames; the same grain in all
    // seven would pass through the median unchanged.
    Image frame = Shot(w, h, {0, 0, 0, 0}, 0.01, 100 + f);
    // A passing shadow, dark but still screen-coloured, in one frame.
    if (f == 3) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) {
          float *p = frame.At(x, y);
          // Scaling the three colours alike keeps the hue, so the shadowed pixels still pass as
          // screen and it is left to the median to reject them. Alpha stays at 1, since a
          // transparent pixel would already fail the screen test.
          for (int c = 0; c < 3; ++c) p[c] *= 0.7f;
        }
    }
    frames.push_back(frame);
  }
  PlateOptions options;
  options.smooth = 0;  // the median's own effect on grain
  const cleanplate::Plate plate = Made(frames, kGreen, options);
  EXPECT_EQ(plate.report.filled, 0u);
  double single = 0, made = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb t = Lit(kGreenCloth, x, y, w, h);
      // Both sums run over the same pixels, so the ratio of their roots is the ratio of the two
      // grain levels.
      single += std::pow(frames[0].At(x, y)[1] - t.g, 2);
      made += std::pow(plate.image.At(x, y)[1] - t.g, 2);
    }
  }
  EXPECT_LT(std::sqrt(made), 0.6 * std::sqrt(single));  // the median of 7: about 0.47
  // In the darkened half the light stays above 0.575, so a shadow that came through would put
  // green off by at least 0.8 x 0.575 x 0.3, about 0.14.
  EXPECT_LT(MaxError(plate.image, kGreenCloth), 0.035) << "the shadow frame left no mark";
}

TEST(TemporalEstimate, OneFrameIsSmoothedSpatiallyAndSpecksAreSetAside) {
  const int w = 80, h = 50;
  Image frame = Shot(w, h, {0, 0, 0, 0}, 0.01, 5);
  Set(frame, 20, 25, {0.0, 1.0, 0.0});   // stuck green: fails the screen test on its hue
  // The light here is 0.6125, so the cloth's green is 0.49 and this pixel is about twice as bright
  // as its surroundings.
  Set(frame, 60, 25, {0.3, 1.0, 0.34});  // the screen's hue, far too bright: a speck
  const cleanplate::Plate plate = Made({frame}, kGreen, PlateOptions{});
  // The count is 1 and not 2 because the stuck green pixel never passed as screen and so was not
  // there to be set aside; both still end up unmeasured.
  EXPECT_EQ(plate.report.outliers, 1u);
  EXPECT_EQ(plate.measured[25 * w + 20], 0);
  EXPECT_EQ(plate.measured[25 * w + 60], 0);
  EXPECT_LT(MaxError(plate.image, kGreenCloth), 0.012) << "grain well below a frame's";
}

TEST(TemporalEstimate, AFrameUnderOtherLightStandsOutInTheReport) {
  std::vector<Image> frames;
  for (int f = 0; f < 4; ++f) {
    Image frame = Shot(48, 32, {20, 8, 30, 32}, 0.002, 20 + f);
    if (f == 2) {
      // A common factor leaves the hue alone, so the frame is accepted like the others and its
      // light shows up just in the report's difference.
      for (float &v : frame.rgba) v *= 1.1f;  // alpha too: still opaque
    }
    frames.push_back(frame);
  }
  const cleanplate::Plate plate = Made(frames, kGreen, PlateOptions{});
  // The loop below indexes by frame, so a list of another length has to stop the test here.
  ASSERT_EQ(plate.report.frame_difference.size(), 4u);
  for (int f = 0; f < 4; ++f) {
    if (f == 2) {
      EXPECT_GT(plate.report.frame_difference[f], cleanplate::kFrameDifference);
    } else {
      EXPECT_LT(plate.report.frame_difference[f], 0.01) << "frame " << f;
    }
  }
}

TEST(TemporalEstimate, ValuesBeyondHalfAndNonFiniteValuesLeaveAFinitePlate) {
  const int w = 64, h = 40;
  std::vector<Image> frames;
  for (int f = 0; f < 3; ++f) {
    // The odd pixels are at the same places in all three frames, so no frame offers a good value
    // there and the plate must fill them. The largest finite half is 65504, below the green of
    // 80000 in the first of them.
    Image frame = Shot(w, h, {0, 0, 0, 0}, 0.002, 40 + f);
    // Screen-hued but far brighter than half holds; NaN and infinite values.
    Set(frame, 10, 10, {0.2e5, 0.8e5, 0.27e5});
    Set(frame, 30, 20, {kNaN, 0.8, 0.27});
    Set(frame, 50, 30, {0.2, kInf, 0.27});
    frames.push_back(frame);
  }
  const cleanplate::Result<cleanplate::Plate> made = cleanplate::MakePlate(frames, kGreen, {});
  ASSERT_TRUE(made.ok()) << made.status.message;
  const cleanplate::Plate &plate = made.value;
  // This comes before MaxError, which would pass over a NaN.
  for (float v : plate.image.rgba) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(plate.measured[20 * w + 30], 0);
  EXPECT_EQ(plate.measured[30 * w + 50], 0);
  // This pixel is finite and has the screen's hue, yet its brightness must keep it from counting
  // as measured.
  EXPECT_EQ(plate.measured[10 * w + 10], 0);
  EXPECT_LT(MaxError(plate.image, kGreenCloth), 0.01);
}

TEST(TemporalEstimate, FramesOfAnotherSizeAreRefused) {
  cleanplate::PlateBuilder builder(kGreen, PlateOptions{});
  EXPECT_TRUE(builder.Add(Shot(32, 20, {0, 0, 0, 0}, 0.0, 1), "a.png").ok());
  // The same number of pixels with width and height swapped: comparing the pixel count alone would
  // let this frame through.
  const cleanplate::Status other = builder.Add(Shot(20, 32, {0, 0, 0, 0}, 0.0, 1), "b.png");
  EXPECT_EQ(other.error, Error::kOtherSize);
  EXPECT_EQ(other.message,
            "frame 'b.png' is 20x32, the first frame 'a.png' 32x20; the frames of a plate "
            "must match");
  // The frame refused takes no part: the plate is the first frame's.
  const cleanplate::Result<cleanplate::Plate> plate = builder.Finish();
  // A refused frame must leave the builder usable, so Finish still succeeds after the error.
  ASSERT_TRUE(plate.ok()) << plate.status.message;
  EXPECT_EQ(plate.value.report.frames, 1);
  EXPECT_EQ(plate.value.image.width, 32);
}

TEST(TemporalEstimate, NoScreenAnywhereIsAClearError) {
  struct Case {
    const char *what;
    int screen;
    int grow;
    Error error;
    // The start of the expected message; whatever follows it is not compared.
    const char *message;
  };
  // In the second case the subject fills columns 20 to 43 from top to bottom, leaving a strip of
  // 20 columns on each side. No screen pixel is more than 20 from the subject, so a margin of 40
  // clears them all. In the first, neither the cloth nor the skin has blue as its largest channel.
  const Case cases[] = {
      {"a green shot judged as blue", kBlue, 4, Error::kNoScreen,
       "no pixel of 'frame 0' shows a blue screen (is --screen right?); no plate to make"},
      {"a margin wider than the screen", kGreen, 40, Error::kNoClearScreen,
       "no pixel of 'frame 0' passes as bare green screen with --grow 40"},
  };
  for (const Case &c : cases) {
    PlateOptions options;
    options.grow = c.grow;
    const cleanplate::Result<cleanplate::Plate> made =
        cleanplate::MakePlate({Shot(64, 48, {20, 0, 44, 48}, 0.0, 1)}, c.screen, options);
    EXPECT_EQ(made.status.error, c.error) << c.what;
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the expected text.
    EXPECT_EQ(made.status.message.rfind(c.message, 0), 0u) << c.what << ": " << made.status.message;
  }
  // An empty list must come back as an error of its own, before anything asks for a first frame.
  const cleanplate::Result<cleanplate::Plate> none = cleanplate::MakePlate({}, kGreen, {});
  EXPECT_EQ(none.status.error, Error::kNoFrames);
}

// ---- the fill -------------------------------------------------------------------

TEST(Fill, FollowsTheLightsFallOffUnderTheSubject) {
  const int w = 120, h = 80;
  const Box subject{40, 20, 80, 80};  // a third of the frame, down to the floor
  const cleanplate::Plate plate = Made({Shot(w, h, subject, 0.0, 1)}, kGreen, PlateOptions{});
  ASSERT_GT(plate.report.filled, 1600u);
  ASSERT_EQ(plate.report.areas.size(), 1u);
  const cleanplate::FilledArea &a = plate.report.areas.front();
  // The area's bounds are inclusive, unlike Box's: the subject's last column is 79, and the margin
  // of 4 takes it to 83. At the bottom the subject already touches the last row, so the margin has
  // nowhere to grow and y1 stays 79.
  EXPECT_EQ(a.x0, 40 - 4);
  EXPECT_EQ(a.x1, 79 + 4);
  EXPECT_EQ(a.y0, 20 - 4);
  EXPECT_EQ(a.y1, 79);
  // The light is a plane: the fill reproduces it closely, and never the subject's colour.
  EXPECT_LT(MaxError(plate.image, kGreenCloth, &plate.measured, 0), 0.004);
  // The skin has more red than green, so any of it leaking into the fill fails this. The cloth
  // passes even in the darkest corner, where the light is still above 0.4 and green leads red by
  // more than 0.6 x 0.4 = 0.24.
  for (std::size_t i = 0; i < plate.image.pixels(); ++i) {
    const float *p = plate.image.rgba.data() + i * 4;
    ASSERT_GT(p[1], p[0] + 0.2f) << "pixel " << i << " is not screen-coloured";
    ASSERT_EQ(p[3], 1.0f);
  }
}

TEST(Fill, PullPushKeepsKnownPixelsAndFillsSmoothly) {
  const int w = 33, h = 17;
  Image image(w, h);
  std::vector<uint8_t> known(image.pixels(), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Set(image, x, y, {0.1 * x / w, 0.5, 0.9 - 0.3 * y / h});
      // The known border leaves a hole of 25 x 11 pixels, columns 4 to 28 and rows 3 to 13. The
      // frame's sides are odd, so halving them does not come out even.
      if (x < 4 || x > 28 || y < 3 || y > 13) known[static_cast<std::size_t>(y) * w + x] = 1;
    }
  }
  const Image before = image;
  cleanplate::PullPushFill(image, known);
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    for (int c = 0; c < 3; ++c) {
      if (known[i]) {
        // Known pixels must come back exactly equal, not merely close, so the fill may not rewrite
        // them with a smoothed value.
        ASSERT_EQ(image.rgba[i * 4 + c], before.rgba[i * 4 + c]);
      }
      // Within the range of what was known around it.
      ASSERT_GE(image.rgba[i * 4 + c], (c == 2 ? 0.6f : c == 1 ? 0.5f : 0.0f) - 1e-5f);
      // The fill may not overshoot what surrounds it. Green is 0.5 throughout, so its two limits
      // meet and the 1e-5 is all the room left for rounding.
      ASSERT_LE(image.rgba[i * 4 + c], (c == 2 ? 0.9f : c == 1 ? 0.5f : 0.1f) + 1e-5f);
    }
  }
  // Neighbours in the hole differ little: no steps.
  for (int y = 3; y <= 13; ++y)
    for (int x = 4; x < 28; ++x)
      EXPECT_LT(std::fabs(image.At(x + 1, y)[2] - image.At(x, y)[2]), 0.03f);
}

// ---- the robust sample colour ---------------------------------------------------

TEST(RobustSampleColour, NoStrayPixelTakesItOver) {
  struct Case {
    const char *what;
    Rgb colour;
    float alpha;
  };
  const int w = 90, h = 60, peak_x = 25, peak_y = 20;
  const Case cases[] = {
      {"nothing stray", {0.2, 0.8, 0.27}, 1.0f},
      {"a white hot pixel", {1, 1, 1}, 1.0f},
      {"a stuck green pixel", {0, 1, 0}, 1.0f},
      {"a bright transparent pixel", {0.3, 1.0, 0.3}, 0.0f},
      {"spill, greener than the screen", {0.15, 0.95, 0.2}, 1.0f},
      {"a speck of the screen's hue", {0.25, 1.0, 0.34}, 1.0f},
  };
  for (const Case &c : cases) {
    // A broad key light peaking at (25, 20), grain, a subject on the right.
    Image plate = Shot(w, h, {55, 20, 85, 60}, 0.0, 1);
    std::mt19937 rng(9);
    std::normal_distribution<double> grain(0.0, 0.004);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Shot's subject is kept as it was, along with the strip of screen to its right; the rest
        // of the frame is repainted under the key light.
        if (x >= 55 && y >= 20) continue;
        const double r2 = double(x - peak_x) * (x - peak_x) + double(y - peak_y) * (y - peak_y);
        // The light falls with the square of the distance: 45 pixels from the peak, 2025 / 8100 =
        // 0.25 takes 0.1 off and leaves 0.9.
        const double light = 1.0 - 0.4 * r2 / (w * w);
        Set(plate, x, y,
            {0.2 * light + grain(rng), 0.8 * light + grain(rng), 0.27 * light + grain(rng)});
      }
    }
    // The stray pixel goes exactly where the light peaks, the place a search for the brightest
    // screen would pick, so a sample resting on one pixel would return the stray colour.
    Set(plate, peak_x, peak_y, c.colour, c.alpha);
    const cleanplate::Result<Rgb> sample = cleanplate::RobustSampleColour(plate, kGreen);
    ASSERT_TRUE(sample.ok()) << c.what;
    const Rgb found = sample.value;
    // The allowance is 0.008, two deviations of one pixel's grain, and the same absolute amount
    // serves all three channels.
    EXPECT_NEAR(found.g, 0.8, 0.01 * 0.8) << c.what;
    EXPECT_NEAR(found.r, 0.2, 0.01 * 0.8) << c.what;
    EXPECT_NEAR(found.b, 0.27, 0.01 * 0.8) << c.what;
    EXPECT_TRUE(cleanplate::DominatedByScreen(found, kGreen)) << c.what;
  }
}

TEST(RobustSampleColour, APlateWithoutScreenIsAClearError) {
  Image grey(20, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) Set(grey, x, y, {0.4, 0.4, 0.4});
  const cleanplate::Result<Rgb> sample = cleanplate::RobustSampleColour(grey, kGreen);
  EXPECT_EQ(sample.status.error, Error::kNoSample);
  EXPECT_EQ(sample.status.message, "the plate shows no green screen to take a sample colour from");
}

TEST(RobustSampleColour, DominatedByScreenNeedsTheScreenChannelAboveBothOthers) {
  struct Case {
    Rgb colour;
    int screen;
    bool dominated;
  };
  // A tie is not dominance: white and (0.2, 0.8, 0.8) both fail on green because another channel
  // equals it.
  const Case cases[] = {{{0.2, 0.8, 0.3}, kGreen, true},  {{1, 1, 1}, kGreen, false},
                        {{0.2, 0.8, 0.8}, kGreen, false}, {{0.1, 0.3, 0.7}, kBlue, true},
                        {{0.9, 0.2, 0.1}, 1, true},       {{0.2, 0.8, 0.3}, 1, false}};
  for (const Case &c : cases) {
    EXPECT_EQ(cleanplate::DominatedByScreen(c.colour, c.screen), c.dominated)
        << c.colour.r << "," << c.colour.g << "," << c.colour.b << " on screen " << c.screen;
  }
}

}  // namespace

// ---- the plate made in bands ------------------------------------------------------

namespace {

struct ImageRows : cleanplate::FrameRows {
  explicit ImageRows(const std::vector<Image> &f) : frames(f) {}
  int Count() const override { return static_cast<int>(frames.size()); }
  int Width() const override { return frames.front().width; }
  int Height() const override { return frames.front().height; }
  void Row(int f, int y, float *rgba) const override {
    const Image &image = frames[static_cast<std::size_t>(f)];
    // The caller's buffer must hold four floats for each pixel of the width. The values are copied
    // as they are, so non-finite ones reach the banded path just as they reach the builder.
    std::copy(image.At(0, y), image.At(0, y) + image.width * 4, rgba);
  }
  // A reference, not a copy: the vector must outlive this object and must not be empty, since
  // Width and Height read its first frame.
  const std::vector<Image> &frames;
};

}  // namespace

TEST(PlateInBands, IsThePlateOfTheBuilderBitForBit) {
  struct Case {
    const char *what;
    int w, h, frames, grow, smooth, screen;
    bool odd_pixels;
  };
  const Case cases[] = {
      {"one frame", 64, 48, 1, 4, 2, kGreen, false},
      {"several bands, seven frames", 70, 101, 7, 4, 2, kGreen, false},
      {"no margin", 40, 40, 3, 0, 0, kGreen, false},
      {"a margin of one", 40, 40, 3, 1, 1, kGreen, false},
      {"a margin taller than the frame", 30, 20, 2, 64, 2, kGreen, false},
      {"one pixel", 1, 1, 2, 4, 2, kGreen, false},
      {"one row, odd width", 33, 1, 2, 2, 2, kGreen, false},
      {"NaN, infinite, transparent and beyond half", 48, 40, 4, 3, 2, kGreen, true},
      {"the wrong screen colour", 32, 32, 2, 4, 2, kBlue, false},
  };
  for (const Case &c : cases) {
    std::vector<Image> frames;
    for (int f = 0; f < c.frames; ++f) {
      // The subject moves 3 pixels a frame and each frame has its own grain, so the frames
      // disagree and the order in which they are combined could show in the result.
      Image frame = Shot(c.w, c.h, {c.w / 4 + f * 3, c.h / 3, c.w / 2 + f * 3, c.h}, 0.01, 7 + f);
      // These coordinates reach x = 40 and y = 30, so a case with odd pixels needs a frame at
      // least 41 wide and 31 high.
      if (c.odd_pixels) {
        Set(frame, 5, 5, {kNaN, 0.8, 0.27});
        Set(frame, 20, 30, {0.2, kInf, 0.27});
        Set(frame, 7, 9, {0.2, 0.8, 0.27}, 0.0f);
        Set(frame, 40, 12, {0.2e5, 0.8e5, 0.27e5});
      }
      frames.push_back(frame);
    }
    PlateOptions options;
    options.grow = c.grow;
    options.smooth = c.smooth;
    options.report = false;
    const cleanplate::Result<cleanplate::Plate> whole =
        cleanplate::MakePlate(frames, c.screen, options);
    const cleanplate::Result<cleanplate::Plate> banded =
        cleanplate::MakePlateInBands(ImageRows(frames), c.screen, options);
    // Cases that give no plate are compared too: both ways must fail with the same error and the
    // same words, and after that there is nothing left to compare.
    ASSERT_EQ(banded.status.error, whole.status.error) << c.what;
    EXPECT_EQ(banded.status.message, whole.status.message) << c.what;
    if (!whole.ok()) continue;
    EXPECT_EQ(banded.value.measured, whole.value.measured) << c.what;
    // Equal sizes are asserted first because memcmp below reads the whole plate's length from both
    // buffers. Comparing bytes also tells 0 from -0, which == would not.
    ASSERT_EQ(banded.value.image.rgba.size(), whole.value.image.rgba.size());
    EXPECT_EQ(std::memcmp(banded.value.image.rgba.data(), whole.value.image.rgba.data(),
                          whole.value.image.rgba.size() * sizeof(float)),
              0)
        << c.what;
    EXPECT_EQ(banded.value.report.outliers, whole.value.report.outliers) << c.what;
  }
}

namespace {

// A frame of one colour, with a share of its pixels in another.
Image TwoColours(const float (&main)[3], const float (&other)[3], double other_share) {
  Image image(10, 10);
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    // The first pixels in row order get the other colour: a share of 0.2 makes it pixels 0 to 19,
    // the top two rows of the ten.
    const float *c = static_cast<double>(i) < other_share * 100.0 ? other : main;
    for (int k = 0; k < 3; ++k) image.rgba[i * 4 + k] = c[k];
    image.rgba[i * 4 + 3] = 1.0f;
  }
  return image;
}

// Red asked of a green shot took the subject for the screen, with no word.
TEST(ContradictingScreen, NamesAnotherChannelDominatingMostOfTheFrame) {
  const float green[3] = {0.2f, 0.8f, 0.3f}, red[3] = {0.7f, 0.2f, 0.2f};
  const float grey[3] = {0.5f, 0.5f, 0.5f}, blue[3] = {0.1f, 0.2f, 0.9f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Green would lead here if the NaN were ignored. With 55 such pixels and 45 good green ones,
  // counting them would make green dominate the whole frame, while leaving them out keeps it at 45
  // of 100, too few to be named.
  const float broken[3] = {nan, 0.8f, 0.2f};
  struct Case {
    const char *what;
    Image frame;
    // `found` is the channel that contradicts the one asked for, numbered from 1 like the screens,
    // or 0 when there is none. A grey subject over most of a red screen gives 0, because no other
    // channel leads there.
    int screen, found;
  } const cases[] = {
      {"green shot, red asked", TwoColours(green, red, 0.2), 1, 2},
      {"green shot, blue asked", TwoColours(green, grey, 0.3), 3, 2},
      {"green shot, green asked", TwoColours(green, red, 0.2), 2, 0},
      {"subject over most of a red screen", TwoColours(grey, red, 0.3), 1, 0},
      {"half and half", TwoColours(green, blue, 0.5), 3, 0},
      {"grey frame", TwoColours(grey, grey, 0.0), 2, 0},
      {"non-finite pixels count for nothing", TwoColours(broken, green, 0.45), 1, 0},
  };
  for (const Case &c : cases) {
    const cleanplate::ScreenContradiction found =
        cleanplate::ContradictingScreen(c.frame, c.screen);
    EXPECT_EQ(found.screen, c.found) << c.what;
  }
  const cleanplate::ScreenContradiction wrong =
      cleanplate::ContradictingScreen(TwoColours(green, red, 0.2), 1);
  // The share is of all the frame's pixels: 80 green of 100.
  EXPECT_DOUBLE_EQ(wrong.share, 0.8);
  EXPECT_EQ(cleanplate::ContradictionText(wrong, 1),
            "the green channel dominates 80.0 % of the frame, not red: is --screen right?");
}

// The red share in the next test is the top three rows, each pixel of which lies within 3 of the
// green below. The default margin of 4 would clear them all and leave no plate to carry the
// warning.
PlateOptions NoGrow() {
  PlateOptions options;
  options.grow = 0;
  return options;
}

TEST(ContradictingScreen, ThePlatesReportAndWarningsCarryIt) {
  const float green[3] = {0.2f, 0.8f, 0.3f}, red[3] = {0.7f, 0.2f, 0.2f};
  const cleanplate::Result<cleanplate::Plate> made =
      cleanplate::MakePlate({TwoColours(green, red, 0.3)}, 1, NoGrow());
  // A contradiction does not stop the plate: it is made from the red pixels asked for, and the
  // mismatch travels in its report.
  ASSERT_TRUE(made.status.ok()) << made.status.message;
  EXPECT_EQ(made.value.report.contradiction.screen, 2);
  const std::vector<std::string> warnings = cleanplate::PlateWarnings(made.value.report, 1);
  // Asserted because the next check reads the first element. That check also fixes the order: the
  // contradiction comes before any other warning.
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0],
            "the green channel dominates 70.0 % of the frame, not red: is --screen right?");
}

}  // namespace
