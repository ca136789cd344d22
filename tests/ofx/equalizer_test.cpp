// The Morvalen OpenFX plug-in in the strict test host: every depth and
// component layout, locked and unlocked, each screen colour, plates of
// another size and none, render windows, render scale, negative row bytes and
// bounds away from 0,0; 8-bit and float held bit for bit to the first
// effect's arithmetic (the literal reference), 16-bit to the 16-bit rule;
// pickSample; and every host call failing in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bundle_support.h"
#include "ofx_host.h"
#include "reference.h"
#include "split_mix.h"

namespace ofxtest {

namespace {

// Renders random pictures through the bundle's first plug-in and holds the result to
// reference::Equalize8 or EqualizeFloat run on the same values. A Case sets the conditions,
// StartRun turns it into clips, layout and parameters inside a Session, and Reference works out
// the frame to expect. Each test calls Stop before it reads the host's violations, so what
// unloading does is judged too. The pickSample, row-bytes and fault tests start from the same
// StartRun, and fixed seeds give them the same pictures on every run.
OfxPlugin *ThePlugin() { return BundlePlugin(0); }

using Numbers = support::SplitMix;

// A value of the depth: screen-like channels run high. Floats are multiples
// of 1/1024 (exact everywhere) and reach outside 0 to 1.
double Value(Numbers &n, Depth d, bool high) {
  // High and low ranges overlap at every depth and take about the same share of full scale: bytes
  // 90-255 against 0-150 are roughly 0.35-1.0 against 0-0.59. The screen channel is therefore
  // usually, but not always, the largest.
  switch (d) {
    case Depth::kByte:
      return high ? n.Uniform(90, 255) : n.Uniform(0, 150);
    case Depth::kShort:
      if (n.Chance(4)) return n.Chance(50) ? 0 : 65535;
      return high ? n.Uniform(22000, 65535) : n.Uniform(0, 38000);
    default:
      if (n.Chance(5)) return n.Chance(50) ? 0.0 : 1.0;
      // Far outliers: -512/1024 is -0.5 and 3072/1024 is 3.0. The ordinary range below runs from
      // about -0.1 to 1.2, so values slightly outside 0 to 1 are common as well.
      if (n.Chance(8)) return n.Uniform(-512, 3072) / 1024.0;
      return (high ? n.Uniform(358, 1229) : n.Uniform(-102, 614)) / 1024.0;
  }
}

// Screen choice 0 red, 1 green, 2 blue.
Picture RandomPicture(Numbers &n, Depth d, int w, int h, bool alpha, int screen, bool plate) {
  Picture p = EmptyPicture(w, h, alpha);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A plate is screen everywhere and draws no number here, because || stops at the first true
      // operand. Changing the order or number of draws changes every picture that follows from the
      // seed.
      const bool screen_like = plate || n.Chance(60);
      for (int c = 0; c < 3; ++c) p.At(x, y, c) = Value(n, d, screen_like && c == screen);
      // The fourth value is present even without alpha and is then full scale; the no-plate case
      // compares it along with the colours.
      p.At(x, y, 3) = !alpha ? Full(d) : n.Chance(70) ? Full(d) : Value(n, d, false);
    }
  }
  return p;
}

// The 16-bit rule in the test's own words: float arithmetic on v / 65535,
// back to the nearest 16-bit value, halves up, limited to 0-65535.
double ShortFromFloat(float v) {
  // Written as a negated test so that NaN gives 0 as well as zero and negative values.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  // Widened to double first, so the product and the added half are not rounded to float before
  // floor: 0.5 gives 32767.5 + 0.5, which is 32768.
  return std::floor(static_cast<double>(v) * 65535.0 + 0.5);
}

// Copies a picture into the reference's pixel type. Bytes and floats keep their values; only
// 16-bit values are rescaled, to 0-1 floats, because the reference is run in float for them.
template <typename Pixel>
reference::Image<Pixel> ToReference(const Picture &p, Depth d) {
  reference::Image<Pixel> image(p.width, p.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      Pixel &px = image.At(x, y);
      const auto conv = [&](int c) {
        const double v = p.At(x, y, c);
        using C = decltype(px.red);
        // The division is done in float, not double. A double quotient rounded afterwards would be
        // other arithmetic than the 16-bit rule states, and the comparison is exact.
        return d == Depth::kShort ? static_cast<C>(static_cast<float>(v) / 65535.0f)
                                  : static_cast<C>(v);
      };
      px.red = conv(0);
      px.green = conv(1);
      px.blue = conv(2);
      px.alpha = conv(3);
    }
  }
  return image;
}

// What a render should give: the whole frame in the depth's own values, before any render window
// is applied.
struct Expected {
  Picture output;
  double rgb[3] = {0, 0, 0};  // the colour the first effect writes back
};

// What the first effect makes of the same values.
Expected Reference(const Picture &source, const Picture &plate, Depth d, int screen, bool locked,
                   const double sample[3]) {
  // The plug-in's screen choice counts from 0 and the reference's from 1, so green is 1 in a Case
  // and 2 here. The sample is passed even when unlocked, just as the host's parameter is set.
  reference::Controls controls;
  controls.screen_color = screen + 1;
  controls.locked = locked;
  controls.sample = {1.0, sample[0], sample[1], sample[2]};
  Expected e;
  // Copied for its size and alpha flag; fill then overwrites every value.
  e.output = source;
  // A generic lambda, since the 8-bit and float references return different pixel types. It
  // captures e by reference and fills both the frame and the colour.
  const auto fill = [&](const auto &result, double scale_back) {
    for (int y = 0; y < source.height; ++y) {
      for (int x = 0; x < source.width; ++x) {
        const auto &px = result.output.At(x, y);
        const double ch[4] = {static_cast<double>(px.red), static_cast<double>(px.green),
                              static_cast<double>(px.blue), static_cast<double>(px.alpha)};
        for (int c = 0; c < 4; ++c) {
          e.output.At(x, y, c) =
              d == Depth::kShort ? ShortFromFloat(static_cast<float>(ch[c])) : ch[c] * scale_back;
        }
        // With no alpha in the source, the reference's fourth channel is replaced by full scale,
        // as RandomPicture sets it.
        if (!source.alpha) e.output.At(x, y, 3) = Full(d);
      }
    }
    e.rgb[0] = result.red;
    e.rgb[1] = result.green;
    e.rgb[2] = result.blue;
  };
  // Bytes go through the 8-bit arithmetic. 16-bit and float share the float one: ToReference has
  // already divided 16-bit values by 65535, and fill rounds them back with ShortFromFloat.
  if (d == Depth::kByte) {
    fill(reference::Equalize8(ToReference<PF_Pixel8>(source, d), ToReference<PF_Pixel8>(plate, d),
                              controls),
         1.0);
  } else {
    fill(reference::EqualizeFloat(ToReference<PF_PixelFloat>(source, d),
                                  ToReference<PF_PixelFloat>(plate, d), controls),
         1.0);
  }
  return e;
}

// How the clean plate relates to the source: equal in size, not connected, or two pixels wider and
// one row shorter.
enum class Plate { kSame, kNone, kOtherSize };

// One set of conditions for a render. The origin moves the images' bounds away from 0,0, and scale
// is only handed to RenderFrame: neither the pictures nor the window are resized for it.
struct Case {
  const char *name;
  Depth depth;
  bool alpha;
  int screen;
  bool locked;
  Plate plate;
  bool negative_rows;
  int origin_x, origin_y;
  bool small_window;
  double scale;
  const char *context;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

// Holds no state of its own; each test builds a fresh Session, so nothing carries over from one
// case to the next.
class OfxEqualizerTest : public ::testing::TestWithParam<Case> {};

// Builds the host for a case: clips filled, layout set, started.
struct Session {
  Host host;
  Picture source, plate;
  // The same numbers go to the sampleColour parameter and to Reference; a locked case agrees only
  // if both receive them unchanged.
  double sample[3] = {0.3, 0.8, 0.25};
};

// Returns false when the host fails to start, before any parameter is set, so callers must check
// the result before they render.
bool StartRun(Session &r, const Case &c, uint64_t seed, int w = 37, int h = 23) {
  Numbers n(seed);
  r.host.depth = DepthName(c.depth);
  r.host.layout = {c.negative_rows, c.origin_x, c.origin_y, c.negative_rows ? 12 : 4};
  // Source and plate are drawn from one generator in this order; swapping the two calls would
  // change both pictures.
  r.source = RandomPicture(n, c.depth, w, h, c.alpha, c.screen, false);
  // The odd plate differs in both directions: a 37 x 23 source gets a 39 x 22 plate.
  r.plate = RandomPicture(n, c.depth, c.plate == Plate::kOtherSize ? w + 2 : w,
                          c.plate == Plate::kOtherSize ? h - 1 : h, c.alpha, c.screen, true);
  r.host.clips["Source"].picture = r.source;
  r.host.clips["Source"].connected = true;
  r.host.clips["CleanPlate"].picture = r.plate;
  // The picture is filled in even when there is to be no plate; the connected flag alone makes the
  // difference.
  r.host.clips["CleanPlate"].connected = c.plate != Plate::kNone;
  // The parameters hold the plug-in's own defaults once Start has run, so the case's values are
  // set after it.
  if (!r.host.Start(ThePlugin(), c.context)) return false;
  r.host.params["screenColour"].ints = {c.screen};
  r.host.params["lockSample"].ints = {c.locked ? 1 : 0};
  r.host.params["sampleColour"].doubles = {r.sample[0], r.sample[1], r.sample[2]};
  return true;
}

// The render window in the host's coordinates, x2 and y2 excluded. The small one trims each side
// by a different amount, so mixed-up sides would show: 37 x 23 at origin 11,-7 becomes x 16 to 41
// and y -4 to 12, which is 25 x 16 pixels.
OfxRectI WindowOf(const Case &c, int w, int h) {
  if (!c.small_window) return {c.origin_x, c.origin_y, c.origin_x + w, c.origin_y + h};
  return {c.origin_x + 5, c.origin_y + 3, c.origin_x + w - 7, c.origin_y + h - 4};
}

TEST_P(OfxEqualizerTest, RendersAsTheFirstEffect) {
  const Case &c = GetParam();
  Session r;
  ASSERT_TRUE(StartRun(r, c, 1234)) << r.host.failure;
  const OfxRectI window = WindowOf(c, r.source.width, r.source.height);
  const OfxStatus status = r.host.RenderFrame(&window, c.scale);
  r.host.Stop();
  EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
  EXPECT_EQ(r.host.images_out, 0);
  EXPECT_TRUE(r.host.failure.empty()) << r.host.failure;

  // A plate of another size must be refused: no output is written, and the message names the fix
  // and both sizes. The test ends here because there is no frame to compare.
  if (c.plate == Plate::kOtherSize) {
    EXPECT_NE(status, kOfxStatOK);
    EXPECT_FALSE(r.host.output_written) << "a refused frame wrote its output";
    const std::string sizes =
        std::to_string(r.plate.width) + " x " + std::to_string(r.plate.height);
    const std::string source =
        std::to_string(r.source.width) + " x " + std::to_string(r.source.height);
    EXPECT_NE(r.host.persistent_message.find("Same Size"), std::string::npos);
    EXPECT_NE(r.host.persistent_message.find(sizes), std::string::npos)
        << r.host.persistent_message;
    EXPECT_NE(r.host.persistent_message.find(source), std::string::npos)
        << r.host.persistent_message;
    return;
  }
  ASSERT_EQ(status, kOfxStatOK);
  EXPECT_TRUE(r.host.persistent_message.empty());
  // Whole pictures can be compared because the no-plate cases all render the full window.
  if (c.plate == Plate::kNone) {
    EXPECT_TRUE(r.host.identity) << "no plate is an identity";
    EXPECT_EQ(r.host.output.values, r.source.values);
    return;
  }
  EXPECT_FALSE(r.host.identity);
  const Expected e = Reference(r.source, r.plate, c.depth, c.screen, c.locked, r.sample);
  int wrong = 0;
  // Stops soon after five wrong values, so a wholly wrong frame does not flood the log. The pixel
  // in hand still finishes its channels.
  for (int y = 0; y < r.source.height && wrong < 5; ++y) {
    // The host counts rows upwards from the bottom. With height 23 and origin -7, picture row 0 is
    // host row 15 and row 22 is host row -7; a window of y -4 to 12 then keeps picture rows 4 to
    // 19.
    const int oy = c.origin_y + r.source.height - 1 - y;  // picture rows are top first
    if (oy < window.y1 || oy >= window.y2) continue;
    for (int x = 0; x < r.source.width && wrong < 5; ++x) {
      const int ox = c.origin_x + x;
      if (ox < window.x1 || ox >= window.x2) continue;
      for (int ch = 0; ch < (c.alpha ? 4 : 3); ++ch) {
        // Compared as bytes below, which also tells -0.0 from 0.0, where == would call them equal.
        const double got = r.host.output.At(x, y, ch);
        const double want = e.output.At(x, y, ch);
        // Bit for bit: NaN never arises from these values.
        if (std::memcmp(&got, &want, sizeof got) != 0) {
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << ch << ": " << got
                        << " != " << want;
          ++wrong;
        }
      }
    }
  }
}

// Each depth is rendered with and without alpha, locked and unlocked. A new row is picked up by
// ValuesIn without further changes.
const Case kCases[] = {
    {"Byte_RGBA_green_unlocked", Depth::kByte, true, 1, false, Plate::kSame, false, 0, 0, false,
     1.0, kOfxImageEffectContextFilter},
    {"Byte_RGBA_red_locked", Depth::kByte, true, 0, true, Plate::kSame, true, -3, 5, false, 1.0,
     kOfxImageEffectContextFilter},
    {"Byte_RGB_blue_unlocked_window", Depth::kByte, false, 2, false, Plate::kSame, true, 11, -7,
     true, 1.0, kOfxImageEffectContextGeneral},
    {"Short_RGBA_green_unlocked", Depth::kShort, true, 1, false, Plate::kSame, true, 2, 3, false,
     1.0, kOfxImageEffectContextFilter},
    {"Short_RGBA_blue_locked_window", Depth::kShort, true, 2, true, Plate::kSame, false, 0, 0, true,
     0.5, kOfxImageEffectContextFilter},
    {"Short_RGB_red_unlocked", Depth::kShort, false, 0, false, Plate::kSame, false, -8, -8, false,
     1.0, kOfxImageEffectContextGeneral},
    {"Float_RGBA_green_unlocked", Depth::kFloat, true, 1, false, Plate::kSame, true, 0, 0, false,
     1.0, kOfxImageEffectContextFilter},
    {"Float_RGBA_red_locked_scaled", Depth::kFloat, true, 0, true, Plate::kSame, false, 4, 4, true,
     0.5, kOfxImageEffectContextFilter},
    {"Float_RGB_blue_unlocked", Depth::kFloat, false, 2, false, Plate::kSame, true, -1, 9, false,
     1.0, kOfxImageEffectContextGeneral},
    {"Byte_no_plate", Depth::kByte, true, 1, false, Plate::kNone, false, 0, 0, false, 1.0,
     kOfxImageEffectContextFilter},
    {"Float_no_plate", Depth::kFloat, false, 1, true, Plate::kNone, true, 3, 3, false, 1.0,
     kOfxImageEffectContextGeneral},
    {"Byte_plate_of_another_size", Depth::kByte, true, 1, false, Plate::kOtherSize, false, 0, 0,
     false, 1.0, kOfxImageEffectContextFilter},
    {"Short_plate_of_another_size", Depth::kShort, false, 0, true, Plate::kOtherSize, true, 5, 0,
     true, 1.0, kOfxImageEffectContextFilter},
};

// The case name becomes part of the test's name, so gtest needs it to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, OfxEqualizerTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// pickSample finds the colour an unlocked render finds, writes it as the
// first effect writes it back, locks it, and the locked render then equals
// the unlocked one.
TEST(OfxPickSample, WritesTheFoundColourAndLocks) {
  for (const Depth d : {Depth::kByte, Depth::kShort, Depth::kFloat}) {
    SCOPED_TRACE(DepthName(d));
    const Case c = {"pick", d, true, 1,     false, Plate::kSame,
                    false,  0, 0,    false, 1.0,   kOfxImageEffectContextFilter};
    Session r;
    ASSERT_TRUE(StartRun(r, c, 99)) << r.host.failure;
    ASSERT_EQ(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
    // A copy, because the second render replaces the host's output.
    const Picture unlocked = r.host.output;
    ASSERT_EQ(r.host.PushButton("pickSample"), kOfxStatOK);
    EXPECT_EQ(r.host.params["lockSample"].ints.at(0), 1);
    const std::vector<double> &picked = r.host.params["sampleColour"].doubles;
    // For bytes and floats the colour must equal the reference's exactly. 16-bit is held only by
    // the comparison below, where the locked frame must equal the unlocked one.
    if (d != Depth::kShort) {
      const Expected e = Reference(r.source, r.plate, d, 1, false, r.sample);
      EXPECT_EQ(picked, std::vector<double>(e.rgb, e.rgb + 3));
    }
    ASSERT_EQ(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
    EXPECT_EQ(r.host.output.values, unlocked.values) << "locked to the picked colour";
    r.host.Stop();
    EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
  }
}

// StartRun sets lockSample to 0 here, so finding 0 after the push shows that the failed pick did
// not lock.
TEST(OfxPickSample, WithoutAPlateSaysSoAndChangesNothing) {
  const Case c = {"pick", Depth::kByte, true,  1,
                  false,  Plate::kNone, false, 0,
                  0,      false,        1.0,   kOfxImageEffectContextFilter};
  Session r;
  ASSERT_TRUE(StartRun(r, c, 5)) << r.host.failure;
  EXPECT_NE(r.host.PushButton("pickSample"), kOfxStatOK);
  EXPECT_EQ(r.host.params["lockSample"].ints.at(0), 0);
  ASSERT_FALSE(r.host.messages.empty());
  EXPECT_NE(r.host.messages.back().find("clean plate"), std::string::npos);
  r.host.Stop();
  EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
}

// Images whose row bytes cannot hold their bounds are refused before a
// pixel is touched.
TEST(OfxBadHost, RowBytesTooSmallForTheBoundsFailTheRender) {
  for (const Depth d : {Depth::kByte, Depth::kFloat}) {
    const Case c = {"lying", d, true, 1,     false, Plate::kSame,
                    false,   0, 0,    false, 1.0,   kOfxImageEffectContextFilter};
    Session r;
    ASSERT_TRUE(StartRun(r, c, 3)) << r.host.failure;
    // Set after StartRun, which assigns the whole layout and would overwrite it.
    r.host.layout.lying_rows = true;
    EXPECT_NE(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
    EXPECT_FALSE(r.host.output_written);
    r.host.Stop();
    EXPECT_TRUE(r.host.violations.empty()) << r.host.violations.front();
    EXPECT_EQ(r.host.images_out, 0);
  }
}

TEST(OfxPlugin, IdentityAndVersionAsPublished) {
  OfxPlugin *p = ThePlugin();
  // BundlePlugin gives null when the bundle holds too few plug-ins, so this must stop the test
  // before p is read.
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->pluginApi, kOfxImageEffectPluginApi);
  EXPECT_EQ(p->apiVersion, 1);
  EXPECT_STREQ(p->pluginIdentifier, "com.zorvik.Morvalen");
  EXPECT_EQ(p->pluginVersionMajor, 1u);
  EXPECT_EQ(p->pluginVersionMinor, 0u);
  Host host;
  host.clips["Source"].connected = true;
  ASSERT_TRUE(host.Start(p, kOfxImageEffectContextFilter)) << host.failure;
  const ofxsim::PropertySet &d = host.effect_descriptor;
  EXPECT_EQ(d.Find(kOfxPropLabel)->strings.at(0), "Morvalen");
  EXPECT_EQ(d.Find(kOfxImageEffectPluginPropGrouping)->strings.at(0), "Zorvik Tools");
  for (const char *param : {"screenColour", "sampleColour", "lockSample", "pickSample"}) {
    EXPECT_EQ(host.params.count(param), 1u) << param;
  }
  // Read before anything is assigned, so this is the plug-in's own default: 1 in the 0 red, 1
  // green, 2 blue order.
  EXPECT_EQ(host.params["screenColour"].ints.at(0), 1) << "green by default";
  EXPECT_EQ(host.clips["CleanPlate"].descriptor.Find(kOfxImageClipPropOptional)->ints.at(0), 1);
  host.Stop();
  EXPECT_TRUE(host.violations.empty()) << host.violations.front();
}

// Every host call fails in turn, from load to unload: nothing is leaked,
// nothing the standard forbids is done, and a failure is never reported as
// a frame done: either the action fails with the host's own error (or the
// error its failure means: a missing suite, an abort), or the frame is right.
TEST(OfxFaultSweep, EveryHostCallFailsInTurn) {
  const Case c = {"sweep", Depth::kByte, true, 1,
                  false,   Plate::kSame, true, 2,
                  1,       true,         1.0,  kOfxImageEffectContextFilter};
  long total = 0;
  Picture good;
  {
    Session r;
    ASSERT_TRUE(StartRun(r, c, 7, 9, 6));
    const OfxRectI window = WindowOf(c, 9, 6);
    (void)window;
    ASSERT_EQ(r.host.RenderFrame(nullptr, 1.0), kOfxStatOK);
    ASSERT_EQ(r.host.PushButton("pickSample"), kOfxStatOK);
    r.host.Stop();
    good = r.host.output;
    // Taken after Stop, so the calls made while unloading are counted and get their turn to fail.
    total = r.host.calls;
  }
  // Guards against a sweep that proves little because hardly any call was counted.
  ASSERT_GT(total, 50);
  int failed_runs = 0;
  for (long k = 1; k <= total; ++k) {
    Session r;
    // Set before StartRun so that calls made during loading can fail too. Seed, size and order of
    // actions match the clean run, so call k is the same call in both.
    r.host.fail_call = k;
    // Stays OK when StartRun fails; CheckFaultedRun then finds the error in the host's failure
    // text instead.
    OfxStatus status = kOfxStatOK;
    if (StartRun(r, c, 7, 9, 6)) {
      status = r.host.RenderFrame(nullptr, 1.0);
      if (status == kOfxStatOK) status = r.host.PushButton("pickSample");
    }
    // Stop runs even after a failed start or render, since leaks and violations are judged only
    // once everything is unloaded.
    r.host.Stop();
    if (CheckFaultedRun(k, r.host, status, good)) ++failed_runs;
  }
  std::printf("fault sweep: %ld host calls, each failed in turn; %d runs ended in an error\n",
              total, failed_runs);
}

}  // namespace

}  // namespace ofxtest
