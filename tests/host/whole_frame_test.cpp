// Whole frames through the loaded module, from global set-up to the
// tear-downs, with the host's own record layouts: natively the module is
// Morvalen.so, under Wine Morvalen.aex. Each frame's output pixels (as a
// hash) and the colour written back are held to one committed table, so the
// table passing on both builds shows the two agree bit for bit; each frame is
// also held to the literal reference, so the table is known right.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pixel_checks.h"
#include "reference.h"
#include "sim.h"
#include "split_mix.h"

namespace {

constexpr PF_ParamIndex kPlateParamIndex = sim::kParamCleanPlate;
constexpr PF_ParamIndex kSampleParamIndex = sim::kParamSampleColor;
constexpr AEGP_LayerIDVal kPlateLayer = 7;
constexpr char kMismatchText[] = "Clean Plate Must Be The Same Size As The Source Plate!";

using Numbers = support::SplitMix;

// Screen channels of screen-like pixels run high, so that a frame has
// dominance, a sample colour to climb to and subject. 16-bit values reach
// above full scale, float values outside 0 to 1; floats are multiples of
// 1/1024, exact on every build.
template <typename Pixel>
struct Draw;
template <>
struct Draw<PF_Pixel8> {
  static A_u_char Value(Numbers &n, bool high) {
    return static_cast<A_u_char>(high ? n.Uniform(90, 255) : n.Uniform(0, 150));
  }
  static A_u_char Alpha(Numbers &n) {
    return static_cast<A_u_char>(n.Chance(70) ? 255 : n.Uniform(0, 255));
  }
};
template <>
struct Draw<PF_Pixel16> {
  static A_u_short Value(Numbers &n, bool high) {
    if (n.Chance(8)) return static_cast<A_u_short>(n.Uniform(32769, 65535));
    if (n.Chance(4)) return n.Chance(50) ? 0 : 32768;
    return static_cast<A_u_short>(high ? n.Uniform(11000, 32768) : n.Uniform(0, 19000));
  }
  static A_u_short Alpha(Numbers &n) { return n.Chance(70) ? 32768 : Value(n, false); }
};
template <>
struct Draw<PF_PixelFloat> {
  static float Value(Numbers &n, bool high) {
    if (n.Chance(5)) return n.Chance(50) ? 0.0f : 1.0f;
    if (n.Chance(8)) return n.Uniform(-512, 3072) / 1024.0f;
    return (high ? n.Uniform(358, 1229) : n.Uniform(-102, 614)) / 1024.0f;
  }
  static float Alpha(Numbers &n) { return n.Chance(70) ? 1.0f : Value(n, false); }
};

// Screen colour 1 red, 3 blue, else green.
template <typename Pixel>
Pixel RandomPixel(Numbers &n, int screen_color, bool screen_like) {
  using D = Draw<Pixel>;
  Pixel p;
  p.alpha = D::Alpha(n);
  p.red = D::Value(n, screen_like && screen_color == 1);
  p.green = D::Value(n, screen_like && screen_color != 1 && screen_color != 3);
  p.blue = D::Value(n, screen_like && screen_color == 3);
  return p;
}

// FNV-1a, 64 bits, over the width × height pixels row by row, padding skipped.
uint64_t PixelHash(sim::World &w) {
  uint64_t hash = 0xCBF29CE484222325u;
  const int bytes = w.pf.width * sim::BytesPerPixel(w.depth);
  for (int y = 0; y < w.pf.height; ++y) {
    const uint8_t *row = w.Row<uint8_t>(y);
    for (int i = 0; i < bytes; ++i) hash = (hash ^ row[i]) * 0x100000001B3u;
  }
  return hash;
}

// The colours written back to the bit, NaN payloads too: the table's are never NaN.
bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
using support::SameRect;

std::string Hex(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

enum class Road { kEqualize, kMismatch };

struct FrameCase {
  const char *what;
  Road road;
  sim::Depth depth;
  int width, height;
  int source_pad, plate_pad, output_pad;  // row padding, in pixels
  int screen_color;
  bool locked;
  double lock_red, lock_green, lock_blue;
  uint64_t seed;
  // Expected: FNV-1a of the output's pixels, and the colour written back
  // (unlocked frames of the equalize road; 0 elsewhere).
  uint64_t output_hash;
  double red, green, blue;
};

using sim::Depth;
// clang-format off
// what, road, depth, width, height, source, plate and output padding, screen
// colour, locked and the colour locked, seed; output hash, red, green, blue.
const FrameCase kFrames[] = {
    {"8-bit unlocked",         Road::kEqualize, Depth::k8,  37, 5, 3, 1, 2, 2, false, 0,    0,    0,     1,  0x78E24301B88A78A7, 0x1.3d3d3d3d3d3d4p-2, 0x1.e5e5e5e5e5e5ep-1, 0x1.2b2b2b2b2b2b3p-1},
    {"8-bit locked",           Road::kEqualize, Depth::k8,  37, 5, 0, 2, 1, 1, true,  0.25, 0.9,  0.4,   2,  0xDF1E7BFF6EA7F042, 0,                    0,                    0},
    {"8-bit unlocked, narrow", Road::kEqualize, Depth::k8,  1,  9, 1, 0, 3, 3, false, 0,    0,    0,     3,  0x66226E53A9ACC81F, 0x1.5555555555555p-2, 0x1.6161616161616p-4, 0x1.a9a9a9a9a9a9bp-1},
    {"16-bit unlocked",        Road::kEqualize, Depth::k16, 37, 5, 1, 3, 0, 3, false, 0,    0,    0,     4,  0xE27CF0C9394F9033, 0x1.7d2ap+0,          0x1.79eap+0,          0x1.e51cp+0},
    {"16-bit locked",          Road::kEqualize, Depth::k16, 37, 5, 2, 0, 3, 2, true,  0.6,  1.0,  0.125, 5,  0xCC28FCB5B36E7BCB, 0,                    0,                    0},
    {"16-bit unlocked, wide",  Road::kEqualize, Depth::k16, 67, 3, 0, 1, 1, 1, false, 0,    0,    0,     6,  0xBB2B2B7E25C68D0B, 0x1.6df8p-2,          0x1.b36cp+0,          0x1.00a4p-1},
    {"float unlocked",         Road::kEqualize, Depth::k32, 37, 5, 2, 2, 1, 2, false, 0,    0,    0,     7,  0x9165D4139956587B, 0x1.7e2p+1,           0x1.2dcp+0,           0x1.2e8p-1},
    {"float locked",           Road::kEqualize, Depth::k32, 37, 5, 1, 0, 2, 3, true,  0.3,  0.75, 1.5,   8,  0xAD2DFA9DECF2C6B0, 0,                    0,                    0},
    {"float unlocked, wide",   Road::kEqualize, Depth::k32, 67, 3, 3, 0, 0, 1, false, 0,    0,    0,     9,  0xC90AE73B61AABBC3, 0x1.094p+0,           0x1.3cp-2,            0x1.07p+1},
    {"8-bit plate mismatch",   Road::kMismatch, Depth::k8,  37, 5, 2, 0, 1, 2, false, 0,    0,    0,     10, 0x14DA8B357A35FD0E, 0,                    0,                    0},
    {"16-bit plate mismatch",  Road::kMismatch, Depth::k16, 37, 5, 0, 1, 2, 2, false, 0,    0,    0,     11, 0x1D1D2AF0D802EE83, 0,                    0,                    0},
    {"float plate mismatch",   Road::kMismatch, Depth::k32, 37, 5, 1, 1, 0, 2, false, 0,    0,    0,     12, 0x3F6160EA6509B083, 0,                    0,                    0},
};
// clang-format on

class WholeFrame : public ::testing::Test {
 protected:
  WholeFrame() : module_(sim::Module::DefaultPath()) {}

  // One instance's whole life around one frame; the host's accounting (leaks,
  // double releases, guard bands) must come out clean.
  template <typename Pixel>
  void Run(const FrameCase &c) {
    sim::Host host(module_.entry());
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE) << host.ProblemsText();
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE) << host.ProblemsText();
    ASSERT_EQ(host.SequenceSetup(), PF_Err_NONE) << host.ProblemsText();

    const int bpp = sim::BytesPerPixel(c.depth);
    // On the mismatch road the plate is a pixel narrower than the source.
    const int plate_width = c.road == Road::kMismatch ? c.width - 1 : c.width;
    sim::World *source =
        host.NewWorld(c.depth, c.width, c.height, (c.width + c.source_pad) * bpp, "source");
    sim::World *plate =
        host.NewWorld(c.depth, plate_width, c.height, (plate_width + c.plate_pad) * bpp, "plate");
    sim::World *output =
        host.NewWorld(c.depth, c.width, c.height, (c.width + c.output_pad) * bpp, "output");
    Numbers n(c.seed);
    reference::Image<Pixel> source_image(c.width, c.height), plate_image(plate_width, c.height);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        output->At<Pixel>(x, y) = RandomPixel<Pixel>(n, c.screen_color, false);
        if (x < plate_width) {
          plate_image.At(x, y) = RandomPixel<Pixel>(n, c.screen_color, !n.Chance(15));
          plate->At<Pixel>(x, y) = plate_image.At(x, y);
        }
        source_image.At(x, y) = x < plate_width && n.Chance(20)
                                    ? plate_image.At(x, y)
                                    : RandomPixel<Pixel>(n, c.screen_color, n.Chance(60));
        source->At<Pixel>(x, y) = source_image.At(x, y);
      }
    }
    host.SetSource(source);
    host.AddLayer(kPlateLayer, plate);
    host.SetOutput(output);
    host.params().clean_plate_layer = kPlateLayer;
    host.params().screen_color = c.screen_color;
    host.params().lock_sample = c.locked;
    if (c.locked) host.params().sample = AEGP_ColorVal{1.0, c.lock_red, c.lock_green, c.lock_blue};
    const AEGP_ColorVal sample_read = host.params().sample;

    ASSERT_EQ(host.RenderFrame(), PF_Err_NONE) << host.ProblemsText();
    // The pre-render asked for both layers and declared the source's area.
    EXPECT_EQ(host.layer_requests().size(), 2u);
    const PF_LRect area = {0, 0, c.width, c.height};
    EXPECT_TRUE(SameRect(host.last_pre_render_output.result_rect, area));
    EXPECT_TRUE(SameRect(host.last_pre_render_output.max_result_rect, area));

    const uint64_t hash = PixelHash(*output);
    double written[3] = {0, 0, 0};
    if (c.road == Road::kEqualize) {
      reference::Controls controls;
      controls.screen_color = c.screen_color;
      controls.locked = c.locked;
      controls.sample = sample_read;
      ExpectLikeReference(host, *output, Reference(source_image, plate_image, controls), written);
      EXPECT_FALSE(output->SamePixels(*source)) << "a frame the effect leaves as it is";
    } else {
      EXPECT_TRUE(output->SamePixels(*source)) << "the source passes through";
      EXPECT_STREQ(host.out_data().return_msg, kMismatchText);
      ASSERT_EQ(host.stream_writes().size(), 1u);
      EXPECT_EQ(host.stream_writes()[0].index, kPlateParamIndex);
      EXPECT_EQ(host.stream_writes()[0].value.val.layer_id, 0);
      EXPECT_EQ(host.params().clean_plate_layer, 0);
    }

    const bool as_table = hash == c.output_hash && SameDouble(written[0], c.red) &&
                          SameDouble(written[1], c.green) && SameDouble(written[2], c.blue);
    char hash_text[24];
    std::snprintf(hash_text, sizeof hash_text, "0x%016llX", static_cast<unsigned long long>(hash));
    EXPECT_TRUE(as_table) << "output hash " << hash_text << ", written back " << Hex(written[0])
                          << ", " << Hex(written[1]) << ", " << Hex(written[2]);

    EXPECT_EQ(host.SequenceSetdown(), PF_Err_NONE);
    EXPECT_EQ(host.GlobalSetdown(), PF_Err_NONE);
    EXPECT_TRUE(host.problems().empty()) << host.ProblemsText();
  }

  static reference::Result<PF_Pixel8> Reference(const reference::Image<PF_Pixel8> &source,
                                                const reference::Image<PF_Pixel8> &plate,
                                                const reference::Controls &controls) {
    return reference::Equalize8(source, plate, controls);
  }
  static reference::Result<PF_Pixel16> Reference(const reference::Image<PF_Pixel16> &source,
                                                 const reference::Image<PF_Pixel16> &plate,
                                                 const reference::Controls &controls) {
    return reference::Equalize16(source, plate, controls);
  }
  static reference::Result<PF_PixelFloat> Reference(const reference::Image<PF_PixelFloat> &source,
                                                    const reference::Image<PF_PixelFloat> &plate,
                                                    const reference::Controls &controls) {
    return reference::EqualizeFloat(source, plate, controls);
  }

  // The output pixels and the sample colour written back (red, green, blue
  // into written) as the reference has them.
  template <typename Pixel>
  static void ExpectLikeReference(const sim::Host &host, sim::World &output,
                                  const reference::Result<Pixel> &expected, double written[3]) {
    int wrong = 0;
    for (int y = 0; y < output.pf.height; ++y) {
      for (int x = 0; x < output.pf.width; ++x)
        wrong += !(output.At<Pixel>(x, y) == expected.output.At(x, y));
    }
    EXPECT_EQ(wrong, 0) << "pixels unlike the reference's";
    if (!expected.writes_sample) {
      EXPECT_TRUE(host.stream_writes().empty());
      return;
    }
    ASSERT_EQ(host.stream_writes().size(), 1u);
    const sim::StreamWrite &w = host.stream_writes()[0];
    EXPECT_EQ(w.index, kSampleParamIndex);
    written[0] = w.value.val.color.redF;
    written[1] = w.value.val.color.greenF;
    written[2] = w.value.val.color.blueF;
    EXPECT_TRUE(SameDouble(w.value.val.color.alphaF, 1.0)) << "alpha as read";
    EXPECT_TRUE(SameDouble(written[0], expected.red)) << Hex(written[0]);
    EXPECT_TRUE(SameDouble(written[1], expected.green)) << Hex(written[1]);
    EXPECT_TRUE(SameDouble(written[2], expected.blue)) << Hex(written[2]);
  }

  sim::Module module_;
};

TEST_F(WholeFrame, OutputsAndWrittenColoursAsTheTableHasThem) {
  for (const FrameCase &c : kFrames) {
    SCOPED_TRACE(c.what);
    support::WithPixelOf(c.depth, [&](auto pixel) { Run<decltype(pixel)>(c); });
  }
}

}  // namespace
