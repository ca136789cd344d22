// What the three kernels make of pixels: the worked examples, the edge cases
// of each depth, the sample-colour search and its write-back.
#include <cmath>
#include <limits>
#include <vector>

#include "render_fixture.h"

namespace {

// Used as locked sample components, to pin down what each depth makes of values that are not
// finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A pixel laid out for a green screen, moved to the given screen colour: the
// screen's value goes to the screen channel, and the other two keep their order.
template <typename Pixel>
Pixel OnScreen(Pixel green_layout, int screen_color) {
  // Swaps green with the screen channel. A layout of red 40, green 120, blue 50 becomes (120, 40,
  // 50) for colour 1 and (40, 50, 120) for colour 3. Other numbers, 0 and 4 among them, keep the
  // green layout, so the tests expect those to render as a green screen.
  Pixel p = green_layout;
  if (screen_color == 1) {
    p.red = green_layout.green;
    p.green = green_layout.red;
  } else if (screen_color == 3) {
    p.green = green_layout.blue;
    p.blue = green_layout.green;
  }
  return p;
}

class PixelsTest : public RenderTest {
 protected:
  // Renders a frame of one row and gives the output row.
  template <typename Pixel>
  std::vector<Pixel> RenderRow(const std::vector<Pixel> &source, const std::vector<Pixel> &plate,
                               int screen_color = 2) {
    // The width comes from the source row, so the plate has to have the same number of pixels.
    const Frame f = NewFrame(DepthOf<Pixel>::kDepth, static_cast<int>(source.size()), 1);
    Fill(f.source, source);
    Fill(f.plate, plate);
    // Set on each call because the host's parameters outlast a render; a test that looped over
    // screen colours would otherwise carry the last one along.
    host_.params().screen_color = screen_color;
    EXPECT_EQ(host_.RenderFrame(), PF_Err_NONE) << CallList();
    return PixelsOf<Pixel>(f.output);
  }

  // The colour the last render wrote into the sample-colour parameter.
  AEGP_ColorVal WrittenSample() {
    // Walks the record from its newest entry, so that in a loop of renders it finds the latest
    // write. With none it records a failure and returns a zeroed colour, and the test carries on.
    for (auto it = host_.stream_writes().rbegin(); it != host_.stream_writes().rend(); ++it) {
      if (it->index == kSampleColorParam) return it->value.val.color;
    }
    ADD_FAILURE() << "no sample colour written";
    return {};
  }

  // Writes into the sample-colour parameter since the log was last cleared.
  int SampleWrites() const {
    int n = 0;
    // Compares the logged argument, which is the stream's index, as text. Unlike WrittenSample it
    // works on the log, so a caller that wants the writes of one render has to clear the log
    // first.
    for (const std::string &index : ArgsOf("AEGP_SetStreamValue")) {
      n += index == std::to_string(kSampleColorParam);
    }
    return n;
  }
};

// The worked examples: the pixel under test first, then a plate pixel that
// becomes the sample colour, then one that sets the peak plate dominance.
TEST_F(PixelsTest, WorkedExample8BitOnEveryScreenColour) {
  // 1, 2 and 3 are red, green and blue screens; 0 and 4 lie outside that range and must give the
  // green result.
  for (int screen : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(screen);
    const auto px = [&](A_u_char a, A_u_char r, A_u_char g, A_u_char b) {
      return OnScreen(PF_Pixel8{a, r, g, b}, screen);
    };
    // The sample search moves from the first pixel to the second, which is higher in all three
    // channels, and stops there because the third has no red or blue. The third still sets the
    // peak dominance, green minus the larger of red and blue: 180, against 90 and 130 for the
    // others.
    const std::vector<PF_Pixel8> plate = {px(255, 50, 150, 60), px(255, 60, 200, 70),
                                          px(255, 0, 180, 0)};
    const std::vector<PF_Pixel8> source = {px(255, 40, 120, 50), plate[1], plate[2]};
    const std::vector<PF_Pixel8> out = RenderRow(source, plate, screen);
    // Source dominance 120 - 50 = 70 becomes 70 * 255 / 180 = 99 and plate dominance 90 becomes
    // 127, which gives a visibility of 99 * 255 / 127 = 198. The sample exceeds the plate by 10,
    // 50 and 10. Adding 10 * 198 / 255 = 7 to red and blue and 50 * 198 / 255 = 38 to green gives
    // 47, 158 and 57. Each division drops its fraction.
    EXPECT_EQ(out[0], px(255, 47, 158, 57));
    const AEGP_ColorVal c = WrittenSample();
    const PF_Pixel8 sample = plate[1];
    // Exact equality holds because the expected value is the same division in double precision
    // that the write is held to.
    EXPECT_EQ(c.redF, sample.red / 255.0);
    EXPECT_EQ(c.greenF, sample.green / 255.0);
    EXPECT_EQ(c.blueF, sample.blue / 255.0);
    EXPECT_EQ(c.alphaF, 1.0);  // as read
  }
}

TEST_F(PixelsTest, WorkedExample16BitOnEveryScreenColour) {
  for (int screen : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(screen);
    const auto px = [&](A_u_short a, A_u_short r, A_u_short g, A_u_short b) {
      return OnScreen(PF_Pixel16{a, r, g, b}, screen);
    };
    const std::vector<PF_Pixel16> plate = {px(32768, 6400, 19200, 7680),
                                           px(32768, 7680, 25600, 8960), px(32768, 0, 23040, 0)};
    const std::vector<PF_Pixel16> source = {px(32768, 5120, 15360, 6400), plate[1], plate[2]};
    const std::vector<PF_Pixel16> out = RenderRow(source, plate, screen);
    // The same steps on a scale of 32768 with a peak of 23040: the source's 8960 becomes 12743,
    // the plate's 11520 becomes 16384, and the visibility is 25486. The deficits of 1280, 6400 and
    // 1280 add 995, 4977 and 995 to the source.
    EXPECT_EQ(out[0], px(32768, 6115, 20337, 7395));
    const AEGP_ColorVal c = WrittenSample();
    EXPECT_EQ(c.redF, plate[1].red / 32768.0);
    EXPECT_EQ(c.greenF, plate[1].green / 32768.0);
    EXPECT_EQ(c.blueF, plate[1].blue / 32768.0);
  }
}

TEST_F(PixelsTest, WorkedExampleFloatOnEveryScreenColour) {
  for (int screen : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(screen);
    const auto px = [&](float a, float r, float g, float b) {
      return OnScreen(PF_PixelFloat{a, r, g, b}, screen);
    };
    const std::vector<PF_PixelFloat> plate = {px(1.0f, 0.2f, 0.6f, 0.25f),
                                              px(1.0f, 0.25f, 0.8f, 0.3f), px(1.0f, 0, 0.7f, 0)};
    const std::vector<PF_PixelFloat> source = {px(1.0f, 0.15f, 0.5f, 0.2f), plate[1], plate[2]};
    const std::vector<PF_PixelFloat> out = RenderRow(source, plate, screen);
    // Dominances of 0.3 and 0.35 give a visibility of 0.857143. Times the deficits 0.05, 0.2 and
    // 0.05, that adds 0.042857 to red and blue and 0.171429 to green. The expected figures are
    // rounded to six places, hence the tolerance.
    const PF_PixelFloat expected = px(1.0f, 0.192857f, 0.671429f, 0.242857f);
    EXPECT_NEAR(out[0].alpha, expected.alpha, 1e-6);
    EXPECT_NEAR(out[0].red, expected.red, 1e-6);
    EXPECT_NEAR(out[0].green, expected.green, 1e-6);
    EXPECT_NEAR(out[0].blue, expected.blue, 1e-6);
    // Written back exactly in single precision.
    const AEGP_ColorVal c = WrittenSample();
    EXPECT_EQ(c.redF, static_cast<double>(plate[1].red));
    EXPECT_EQ(c.greenF, static_cast<double>(plate[1].green));
    EXPECT_EQ(c.blueF, static_cast<double>(plate[1].blue));
  }
}

TEST_F(PixelsTest, FloatPixelWithTwiceThePlateDominanceGetsTwiceItsDeficit) {
  // The worked example's plate, with the peak kept at 0.7 by the third pixel;
  // the first source pixel dominates 0.7 over a plate pixel of 0.35.
  const std::vector<PF_PixelFloat> plate = {
      {1.0f, 0.2f, 0.6f, 0.25f}, {1.0f, 0.25f, 0.8f, 0.3f}, {1.0f, 0, 0.7f, 0}};
  const std::vector<PF_PixelFloat> source = {{1.0f, 0.1f, 0.9f, 0.2f}, plate[1], plate[2]};
  // The ratio 0.7 / 0.35 = 2 doubles the deficits 0.05, 0.2 and 0.05, so (0.1, 0.9, 0.2) becomes
  // (0.2, 1.3, 0.3). Limiting the visibility to 1 or the green to full scale would fail here.
  const PF_PixelFloat out = RenderRow(source, plate)[0];
  EXPECT_EQ(out.alpha, 1.0f);
  EXPECT_NEAR(out.red, 0.2, 1e-6);
  EXPECT_NEAR(out.green, 1.3, 1e-6);
  EXPECT_NEAR(out.blue, 0.3, 1e-6);
}

// One render with a locked sample colour. Most rows hold a single pixel, so that its plate pixel
// also sets the peak and the result can be worked out from that one pair.
template <typename Pixel>
struct EdgeCase {
  const char *what;
  // Kept as doubles, the form in which the parameter holds them, because some cases need values no
  // pixel can hold: negative, above 1, infinite or NaN.
  double lock_red, lock_green, lock_blue;  // the locked sample colour
  std::vector<Pixel> source, plate;        // one row
  Pixel expected;                          // output of the first pixel
};

class EdgeCasesTest : public PixelsTest {
 protected:
  template <typename Pixel>
  void Run(const std::vector<EdgeCase<Pixel>> &cases) {
    // Cases share one host, so each sets its own lock. As all of them are locked, the count of
    // sample writes has to stay at 0 through the whole run, without clearing the log.
    for (const EdgeCase<Pixel> &c : cases) {
      SCOPED_TRACE(c.what);
      Lock(c.lock_red, c.lock_green, c.lock_blue);
      EXPECT_EQ(RenderRow(c.source, c.plate)[0], c.expected);
      EXPECT_EQ(SampleWrites(), 0);
    }
  }
};

// Locked components turn into bytes by dropping the fraction: 0.5 becomes 127, 0.1 becomes 25 and
// 0.999 becomes 254. Values below 0 and NaN act as 0, and values above 1 as 255. For the case
// above the peak, a dominance of 200 over 50 is held at 255, so the deficits 27, 105 and 27 are
// added whole and green stops at 255.
TEST_F(EdgeCasesTest, Kernel8Bit) {
  // The bytes 40 and 60 as locked components. The red sample then lies below the plate's 50 and
  // the blue one equals the plate's 60, so neither channel has a deficit and only green rises: 120
  // + 105 * 198 / 255 = 201.
  const double n40 = 40 / 255.0, n60 = 60 / 255.0;
  Run<PF_Pixel8>({
      {"no screen dominance in the source keeps its colour",
       1,
       1,
       1,
       {{255, 100, 90, 80}},
       {{255, 50, 150, 60}},
       {255, 100, 90, 80}},
      {"no deficit where the plate reaches the sample",
       n40,
       1,
       n60,
       {{255, 40, 120, 50}},
       {{255, 50, 150, 60}},
       {255, 40, 201, 50}},
      {"peak 0 passes the colour",
       1,
       1,
       1,
       {{255, 40, 120, 50}},
       {{255, 100, 100, 100}},
       {255, 40, 120, 50}},
      {"source dominance above the peak normalises to 255",
       0.5,
       1,
       0.5,
       {{255, 0, 200, 0}},
       {{255, 100, 150, 100}},
       {255, 27, 255, 27}},
      {"opaque plate doubles a source alpha of 100",
       1,
       1,
       1,
       {{100, 40, 120, 50}},
       {{255, 50, 150, 60}},
       {200, 199, 201, 201}},
      {"source alpha 0 stays 0",
       1,
       1,
       1,
       {{0, 40, 120, 50}},
       {{255, 50, 150, 60}},
       {0, 199, 201, 201}},
      {"plate alpha 0 keeps the source alpha",
       1,
       1,
       1,
       {{100, 40, 120, 50}},
       {{0, 50, 150, 60}},
       {100, 199, 201, 201}},
      {"plate alpha 128",
       1,
       1,
       1,
       {{100, 40, 120, 50}},
       {{128, 50, 150, 60}},
       {199, 199, 201, 201}},
      {"source alpha above the plate alpha is limited",
       1,
       1,
       1,
       {{200, 40, 120, 50}},
       {{100, 50, 150, 60}},
       {255, 199, 201, 201}},
      // Source equal to a plate that is its own peak: visibility 255, so
      // red and blue show the locked sample bytes themselves.
      {"locked 0.5, 1.0, 1.5",
       0.5,
       1.0,
       1.5,
       {{255, 0, 200, 0}},
       {{255, 0, 200, 0}},
       {255, 127, 255, 255}},
      {"locked 0.1, 0, 1",
       0.1,
       0.0,
       1.0,
       {{255, 0, 200, 0}},
       {{255, 0, 200, 0}},
       {255, 25, 200, 255}},
      {"locked negative, NaN, +inf",
       -0.2,
       kNaN,
       kInf,
       {{255, 0, 200, 0}},
       {{255, 0, 200, 0}},
       {255, 0, 200, 255}},
      {"locked -inf, huge, -huge",
       -kInf,
       1e300,
       -1e300,
       {{255, 0, 200, 0}},
       {{255, 0, 200, 0}},
       {255, 0, 255, 0}},
      {"locked NaN, -0, 0.999",
       kNaN,
       -0.0,
       0.999,
       {{255, 0, 200, 0}},
       {{255, 0, 200, 0}},
       {255, 0, 200, 254}},
  });
}

// Full scale is 32768, but a normalised dominance may go beyond it, up to 65535. With the sample
// at 0.25, 1 and 0.125 and a dominance of 24000 over a peak of 16000, red gets 8192 * 1.5 = 12288
// and blue 4096 * 1.5 = 6144. With 32768 over 16000 the normalised value is held at 65535, and red
// gets 8192 * 65535 / 32768 = 16383. Output channels stop at 32768.
TEST_F(EdgeCasesTest, Kernel16Bit) {
  Run<PF_Pixel16>({
      {"no screen dominance in the source keeps its colour",
       1,
       1,
       1,
       {{32768, 12000, 11000, 10000}},
       {{32768, 6400, 19200, 7680}},
       {32768, 12000, 11000, 10000}},
      {"no deficit where the plate reaches the sample",
       6400 / 32768.0,
       1,
       0,
       {{32768, 5120, 15360, 6400}},
       {{32768, 6400, 19200, 7680}},
       {32768, 5120, 25912, 6400}},
      {"peak 0 passes the colour",
       1,
       1,
       1,
       {{32768, 5120, 15360, 6400}},
       {{32768, 9000, 9000, 9000}},
       {32768, 5120, 15360, 6400}},
      // 24000 over a peak of 16000 normalises to 49152 and stays above full
      // scale; over a plate at exactly 32768 the pixel gets 1.5 × its deficit.
      {"normalised source 1.5 times full scale",
       0.25,
       1.0,
       0.125,
       {{32768, 0, 24000, 0}},
       {{32768, 0, 16000, 0}},
       {32768, 12288, 32768, 6144}},
      {"source dominance 32768 over a peak of 16000 normalises to 65535",
       0.25,
       1.0,
       0.125,
       {{32768, 0, 32768, 0}},
       {{32768, 0, 16000, 0}},
       {32768, 16383, 32768, 8191}},
      {"opaque plate doubles a source alpha of 12800",
       0.25,
       1.0,
       0.125,
       {{12800, 0, 24000, 0}},
       {{32768, 0, 16000, 0}},
       {25600, 12288, 32768, 6144}},
      {"source alpha 0 stays 0",
       0.25,
       1.0,
       0.125,
       {{0, 0, 24000, 0}},
       {{32768, 0, 16000, 0}},
       {0, 12288, 32768, 6144}},
      {"plate alpha 0 keeps the source alpha",
       0.25,
       1.0,
       0.125,
       {{12800, 0, 24000, 0}},
       {{0, 0, 16000, 0}},
       {12800, 12288, 32768, 6144}},
      {"plate alpha 16384",
       0.25,
       1.0,
       0.125,
       {{12800, 0, 24000, 0}},
       {{16384, 0, 16000, 0}},
       {25600, 12288, 32768, 6144}},
      {"source above full scale comes out at full scale",
       0.25,
       1.0,
       0.125,
       {{65535, 65535, 65535, 65535}},
       {{32768, 0, 16000, 0}},
       {32768, 32768, 32768, 32768}},
      {"plate above full scale",
       0.5,
       1.0,
       0.5,
       {{32768, 0, 65535, 0}},
       {{65535, 0, 65535, 0}},
       {32768, 16384, 32768, 16384}},
      {"locked 0.5, 1.0, 1.5",
       0.5,
       1.0,
       1.5,
       {{32768, 0, 20000, 0}},
       {{32768, 0, 20000, 0}},
       {32768, 16384, 32768, 32768}},
      {"locked 0.1, 0, 1",
       0.1,
       0.0,
       1.0,
       {{32768, 0, 20000, 0}},
       {{32768, 0, 20000, 0}},
       {32768, 3276, 20000, 32768}},
      {"locked negative, NaN, +inf",
       -0.2,
       kNaN,
       kInf,
       {{32768, 0, 20000, 0}},
       {{32768, 0, 20000, 0}},
       {32768, 0, 20000, 32768}},
      {"locked -inf, huge, -huge",
       -kInf,
       1e300,
       -1e300,
       {{32768, 0, 20000, 0}},
       {{32768, 0, 20000, 0}},
       {32768, 0, 32768, 0}},
  });
}

// Float results are not limited, and the output alpha is the plate's whatever the source holds.
// For the case above 1, source and plate both have a dominance of 1.5, so the visibility is 1 and
// the deficits 1.5, 0.5 and 0 are added whole: (1.5, 3, 0.5) becomes (3, 3.5, 0.5). A locked
// component below the plate's adds nothing rather than darkening the pixel.
TEST_F(EdgeCasesTest, KernelFloat) {
  Run<PF_PixelFloat>({
      {"no screen dominance in the source keeps its colour",
       1,
       1,
       1,
       {{1.0f, 0.9f, 0.5f, 0.2f}},
       {{1.0f, 0.2f, 0.6f, 0.25f}},
       {1.0f, 0.9f, 0.5f, 0.2f}},
      {"peak 0 passes the colour, alpha from the plate",
       1,
       1,
       1,
       {{0.3f, 0.1f, 0.9f, 0.2f}},
       {{1.0f, 0.5f, 0.5f, 0.5f}},
       {1.0f, 0.1f, 0.9f, 0.2f}},
      {"no deficit where the plate reaches the sample",
       0.25,
       2.0,
       0.5,
       {{1.0f, 0.25f, 1.5f, 0.5f}},
       {{1.0f, 0.5f, 1.5f, 0.5f}},
       {1.0f, 0.25f, 2.0f, 0.5f}},
      {"output alpha is the plate's: 1",
       1,
       1,
       1,
       {{0.25f, 0.5f, 0.5f, 0.5f}},
       {{1.0f, 0.5f, 0.5f, 0.5f}},
       {1.0f, 0.5f, 0.5f, 0.5f}},
      {"output alpha is the plate's: 0",
       1,
       1,
       1,
       {{0.25f, 0.5f, 0.5f, 0.5f}},
       {{0.0f, 0.5f, 0.5f, 0.5f}},
       {0.0f, 0.5f, 0.5f, 0.5f}},
      {"values above 1 are neither clamped nor limited",
       2.0,
       2.5,
       0.25,
       {{1.0f, 1.5f, 3.0f, 0.5f}},
       {{1.0f, 0.5f, 2.0f, 0.5f}},
       {1.0f, 3.0f, 3.5f, 0.5f}},
      // Source equal to a plate with red and blue at -0.5: visibility 1, so
      // each channel is the locked component when it is above the plate's.
      {"locked components used as they are",
       -0.25,
       0.25,
       1.5,
       {{1.0f, -0.5f, 0.5f, -0.5f}},
       {{1.0f, -0.5f, 0.5f, -0.5f}},
       {1.0f, -0.25f, 0.5f, 1.5f}},
      {"locked below the plate adds nothing",
       -0.75,
       0.5,
       -1.0,
       {{1.0f, -0.5f, 0.5f, -0.5f}},
       {{1.0f, -0.5f, 0.5f, -0.5f}},
       {1.0f, -0.5f, 0.5f, -0.5f}},
      {"locked infinity",
       kInf,
       0.5,
       0.5,
       {{1.0f, 0.0f, 0.5f, 0.0f}},
       {{1.0f, 0.0f, 0.5f, 0.0f}},
       {1.0f, std::numeric_limits<float>::infinity(), 0.5f, 0.5f}},
      {"locked NaN",
       kNaN,
       0.5,
       0.5,
       {{1.0f, 0.0f, 0.5f, 0.0f}},
       {{1.0f, 0.0f, 0.5f, 0.0f}},
       {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f}},
  });
}

TEST_F(PixelsTest, SourceEqualToItsPlateRisesToTheSample8Bit) {
  // Unlocked, every pixel with plate dominance comes out at max(p, sample);
  // pixels without it stay as they are, and opaque alpha stays 255.
  std::vector<PF_Pixel8> plate;
  // The modulos spread the channels so that most greens lead, yet some pixels other than the one
  // set below have no dominance either: index 11 is (7, 87, 99), with blue above green.
  for (int i = 0; i < 24; ++i) {
    plate.push_back(PF_Pixel8{255, static_cast<A_u_char>(17 * i % 90),
                              static_cast<A_u_char>(60 + 37 * i % 190),
                              static_cast<A_u_char>(29 * i % 110)});
  }
  plate[5] = {255, 120, 100, 90};  // no dominance
  const std::vector<PF_Pixel8> out = RenderRow(plate, plate);
  const AEGP_ColorVal c = WrittenSample();
  // The parameter holds byte / 255, so scaling by 255 and rounding gives the byte back; rounding
  // matters because the product can land just under the whole number. The 0 is the alpha, which
  // the comparison below does not use.
  const PF_Pixel8 sample = {0, static_cast<A_u_char>(std::lround(c.redF * 255)),
                            static_cast<A_u_char>(std::lround(c.greenF * 255)),
                            static_cast<A_u_char>(std::lround(c.blueF * 255))};
  for (size_t i = 0; i < plate.size(); ++i) {
    SCOPED_TRACE(i);
    const PF_Pixel8 p = plate[i];
    // Source and plate are equal here, so the visibility is full and the pixel gains its whole
    // deficit: p + (sample - p) where the sample is higher, and nothing where it is not. That
    // makes max(p, sample) per channel.
    if (p.green > std::max(p.red, p.blue)) {
      EXPECT_EQ(out[i],
                (PF_Pixel8{255, std::max(p.red, sample.red), std::max(p.green, sample.green),
                           std::max(p.blue, sample.blue)}));
    } else {
      EXPECT_EQ(out[i], p);
    }
  }
}

// The sample colour climbs in scan order through plate pixels at least as
// bright in all three channels; ties count, two of three never do.
TEST_F(PixelsTest, SampleColourSearch) {
  struct Case {
    const char *what;
    int width;
    std::vector<PF_Pixel8> plate;
    PF_Pixel8 found;
  };
  // The alpha of each found colour is 0 because only the three colour channels are compared.
  const Case cases[] = {
      // The tie in red and blue takes (10, 25, 30), which the last pixel then
      // fails to reach in green; without ties the last pixel would win.
      {"ties replace, two of three never do",
       5,
       {{255, 10, 20, 30},
        {255, 40, 50, 25},
        {255, 10, 25, 30},
        {255, 200, 200, 29},
        {255, 10, 22, 31}},
       {0, 10, 25, 30}},
      {"a tie in green",
       3,
       {{255, 10, 20, 30}, {255, 11, 20, 31}, {255, 11, 19, 40}},
       {0, 11, 20, 31}},
      {"nothing dominates the first pixel",
       4,
       {{255, 100, 100, 100}, {255, 255, 255, 99}, {255, 99, 255, 255}, {255, 255, 99, 255}},
       {0, 100, 100, 100}},
      {"row by row, not column by column",
       2,
       {{255, 10, 10, 10}, {255, 40, 12, 12}, {255, 12, 40, 40}, {255, 11, 11, 11}},
       {0, 40, 12, 12}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The rows are cut from one list, so its length has to be a multiple of the width. In the last
    // case a search by columns would take (12, 40, 40) before it met (40, 12, 12) and would keep
    // it.
    const int height = static_cast<int>(c.plate.size()) / c.width;
    const Frame f = NewFrame(sim::Depth::k8, c.width, height);
    // The plate serves as the source too; only the written colour is checked, not the output.
    Fill(f.source, c.plate);
    Fill(f.plate, c.plate);
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
    const AEGP_ColorVal written = WrittenSample();
    EXPECT_EQ(written.redF, c.found.red / 255.0);
    EXPECT_EQ(written.greenF, c.found.green / 255.0);
    EXPECT_EQ(written.blueF, c.found.blue / 255.0);
  }
}

TEST_F(PixelsTest, SampleColourSearchDeep) {
  // The third pixel replaces the first through ties in red and blue. The last one fails on green,
  // 200 against 250, although its red of 40000 is far above the others and above full scale.
  const std::vector<PF_Pixel16> plate16 = {{32768, 100, 200, 300},
                                           {32768, 400, 500, 250},
                                           {32768, 100, 250, 300},
                                           {32768, 40000, 200, 300}};
  RenderRow(plate16, plate16);
  AEGP_ColorVal c = WrittenSample();
  EXPECT_EQ(c.redF, 100 / 32768.0);
  EXPECT_EQ(c.greenF, 250 / 32768.0);
  EXPECT_EQ(c.blueF, 300 / 32768.0);

  const std::vector<PF_PixelFloat> plate32 = {
      {1, 0.1f, 0.2f, 0.3f}, {1, 0.4f, 0.5f, 0.25f}, {1, 0.1f, 0.25f, 0.3f}, {1, 4.0f, 0.2f, 0.3f}};
  RenderRow(plate32, plate32);
  c = WrittenSample();
  // The expected value is the float widened to double, which differs from the double 0.1; a write
  // that went through another precision would not match.
  EXPECT_EQ(c.redF, static_cast<double>(0.1f));
  EXPECT_EQ(c.greenF, static_cast<double>(0.25f));
  EXPECT_EQ(c.blueF, static_cast<double>(0.3f));
}

TEST_F(PixelsTest, SampleAboveFullScale16BitHasNoOverflow) {
  // The sample climbs to a plate pixel at 65535 and the source's visibility
  // normalises to 65535: deficit × visibility needs all 32 bits.
  const std::vector<PF_Pixel16> plate = {{32768, 0, 16000, 0}, {65535, 65535, 65535, 65535}};
  const std::vector<PF_Pixel16> source = {{32768, 0, 32768, 0}, {32768, 0, 0, 0}};
  const std::vector<PF_Pixel16> out = RenderRow(source, plate);
  EXPECT_EQ(out[0], (PF_Pixel16{32768, 32768, 32768, 32768}));
  // The second source pixel is black and has no dominance, so it passes unchanged even with a
  // sample far above it.
  EXPECT_EQ(out[1], (PF_Pixel16{32768, 0, 0, 0}));
  // The sample is written as found, at almost 2.0, and not held to full scale.
  EXPECT_EQ(WrittenSample().greenF, 65535 / 32768.0);
}

// Once locked, a found sample colour renders the frame bit for bit as it was
// found: what is written back reads back unchanged. The frame's second pixel
// shows the sample's red and blue in its own.
TEST_F(PixelsTest, WrittenSampleReadsBackUnchangedWhenLocked) {
  // Renders once unlocked and once locked with the colour that the first render wrote into the
  // parameter. The grey sample pixel wins the search, and the low pixel has the only dominance and
  // is its own peak, so its red and blue rise to the sample's values. A failed assertion leaves
  // only this lambda, and the loops go on to the next value.
  const auto round_trip = [&](const Frame &f, auto sample_pixel, auto low_pixel) {
    using Pixel = decltype(sample_pixel);
    const std::vector<Pixel> pixels = {sample_pixel, low_pixel};
    Fill(f.source, pixels);
    Fill(f.plate, pixels);
    host_.ClearLog();
    // The round before has left the sample locked, so the lock has to be lifted before each
    // search.
    host_.params().lock_sample = false;
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
    const std::vector<Pixel> found = PixelsOf<Pixel>(f.output);
    ASSERT_EQ(SampleWrites(), 1);
    host_.ClearLog();
    host_.params().lock_sample = true;
    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE);
    EXPECT_EQ(PixelsOf<Pixel>(f.output), found);
    EXPECT_EQ(host_.CountCalls("AEGP_SetStreamValue"), 0);
  };
  const Frame f8 = NewFrame(sim::Depth::k8, 2, 1);
  // Starts at 1: with 0 the low pixel would itself be at least as bright in all three channels and
  // become the sample.
  for (int n = 1; n < 256; ++n) {
    SCOPED_TRACE(n);
    const A_u_char v = static_cast<A_u_char>(n);
    round_trip(f8, PF_Pixel8{255, v, v, v}, PF_Pixel8{255, 0, 1, 0});
  }
  const Frame f16 = NewFrame(sim::Depth::k16, 2, 1);
  // Tries every value up to 256, then every 97th, and every value again near full scale: from 256
  // the steps reach 32557, the first above 32512, and go on one by one to 32768.
  for (int n = 1; n <= 32768; n += (n < 256 || n > 32512) ? 1 : 97) {
    SCOPED_TRACE(n);
    const A_u_short v = static_cast<A_u_short>(n);
    round_trip(f16, PF_Pixel16{32768, v, v, v}, PF_Pixel16{32768, 0, 1, 0});
  }
  const Frame f32 = NewFrame(sim::Depth::k32, 2, 1);
  // Includes fractions that single precision cannot hold exactly, and values above 1, which have
  // to come back unlimited.
  for (float v : {0.1f, 0.3f, 1.0f / 3, 0.7f, 0.999f, 1.5f, 7.25f}) {
    SCOPED_TRACE(v);
    round_trip(f32, PF_PixelFloat{1, v, v, v}, PF_PixelFloat{1, 0, 0.01f, 0});
  }
}

}  // namespace
