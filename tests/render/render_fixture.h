// One effect instance in the simulated host, set up to render frames through
// the real module, with helpers to build frames and compare pixels.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sim.h"

// Pixels compare by value, floats and doubles by their bits (any NaN equals
// any NaN), so that a kernel is held to the exact value.
template <typename Real>
bool SameBits(Real a, Real b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool SameFloat(float a, float b) { return SameBits(a, b); }
inline bool SameDouble(double a, double b) { return SameBits(a, b); }
inline bool operator==(const PF_Pixel8 &a, const PF_Pixel8 &b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool operator==(const PF_Pixel16 &a, const PF_Pixel16 &b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool operator==(const PF_PixelFloat &a, const PF_PixelFloat &b) {
  return SameFloat(a.alpha, b.alpha) && SameFloat(a.red, b.red) && SameFloat(a.green, b.green) &&
         SameFloat(a.blue, b.blue);
}
inline void PrintTo(const PF_Pixel8 &p, std::ostream *os) {
  *os << "(" << int(p.alpha) << ", " << int(p.red) << ", " << int(p.green) << ", " << int(p.blue)
      << ")";
}
inline void PrintTo(const PF_Pixel16 &p, std::ostream *os) {
  *os << "(" << p.alpha << ", " << p.red << ", " << p.green << ", " << p.blue << ")";
}
inline void PrintTo(const PF_PixelFloat &p, std::ostream *os) {
  os->precision(9);
  *os << "(" << p.alpha << ", " << p.red << ", " << p.green << ", " << p.blue << ")";
}

template <typename Pixel>
struct DepthOf;
template <>
struct DepthOf<PF_Pixel8> {
  static constexpr sim::Depth kDepth = sim::Depth::k8;
};
template <>
struct DepthOf<PF_Pixel16> {
  static constexpr sim::Depth kDepth = sim::Depth::k16;
};
template <>
struct DepthOf<PF_PixelFloat> {
  static constexpr sim::Depth kDepth = sim::Depth::k32;
};

// The effect's parameter indices, as the host addresses its streams.
constexpr PF_ParamIndex kCleanPlateParam = sim::kParamCleanPlate;
constexpr PF_ParamIndex kSampleColorParam = sim::kParamSampleColor;

// Row padding of each buffer of a frame, in pixels.
struct Pads {
  int source = 0, plate = 0, output = 0;
};

class RenderTest : public ::testing::Test {
 protected:
  static constexpr AEGP_LayerIDVal kPlateLayer = 7;

  RenderTest() : module_(sim::Module::DefaultPath()), host_(module_.entry()) {}

  void SetUp() override {
    ASSERT_EQ(host_.Start(), PF_Err_NONE) << host_.ProblemsText();
    host_.ClearLog();
  }

  // Whatever a test checks, no road may leak, release twice or touch a guard band.
  void TearDown() override {
    EXPECT_EQ(host_.Finish(), PF_Err_NONE);
    EXPECT_TRUE(host_.problems().empty()) << host_.ProblemsText();
  }

  struct Frame {
    sim::World *source;
    sim::World *plate;
    sim::World *output;
  };

  // Source, clean plate (chosen as layer kPlateLayer) and output of one size.
  // The output starts with a recognisable pattern, so that untouched pixels show.
  Frame NewFrame(sim::Depth depth, int width, int height, Pads pads = {}) {
    const int bpp = sim::BytesPerPixel(depth);
    Frame f;
    f.source = host_.NewWorld(depth, width, height, (width + pads.source) * bpp, "source");
    f.plate = host_.NewWorld(depth, width, height, (width + pads.plate) * bpp, "plate");
    f.output = host_.NewWorld(depth, width, height, (width + pads.output) * bpp, "output");
    MarkPixels(f.output);
    host_.SetSource(f.source);
    host_.AddLayer(kPlateLayer, f.plate);
    host_.SetOutput(f.output);
    host_.params().clean_plate_layer = kPlateLayer;
    return f;
  }

  static void MarkPixels(sim::World *w) {
    const int bpp = sim::BytesPerPixel(w->depth);
    for (int y = 0; y < w->pf.height; ++y) {
      uint8_t *row = w->Row<uint8_t>(y);
      for (int i = 0; i < w->pf.width * bpp; ++i) row[i] = static_cast<uint8_t>(0x5A + 7 * i + y);
    }
  }

  // Pixels row by row, top row first.
  template <typename Pixel>
  static void Fill(sim::World *w, const std::vector<Pixel> &pixels) {
    ASSERT_EQ(pixels.size(), static_cast<size_t>(w->pf.width) * w->pf.height);
    for (int y = 0; y < w->pf.height; ++y) {
      for (int x = 0; x < w->pf.width; ++x) w->At<Pixel>(x, y) = pixels[y * w->pf.width + x];
    }
  }
  template <typename Pixel>
  static std::vector<Pixel> PixelsOf(sim::World *w) {
    std::vector<Pixel> pixels;
    for (int y = 0; y < w->pf.height; ++y) {
      for (int x = 0; x < w->pf.width; ++x) pixels.push_back(w->At<Pixel>(x, y));
    }
    return pixels;
  }

  // True when row y of a holds the same bytes as row y of b.
  static bool SameRow(sim::World &a, sim::World &b, int y) {
    const int bytes = a.pf.width * sim::BytesPerPixel(a.depth);
    return std::memcmp(a.Row<uint8_t>(y), b.Row<uint8_t>(y), bytes) == 0;
  }

  // The log of host calls, for failure messages.
  std::string CallList() const {
    std::string list;
    for (const sim::Call &c : host_.log()) list += c.name + "(" + c.args + ") ";
    return list;
  }

  // Arguments of each logged call of one name, in order.
  std::vector<std::string> ArgsOf(const std::string &name) const {
    std::vector<std::string> args;
    for (const sim::Call &c : host_.log()) {
      if (c.name == name) args.push_back(c.args);
    }
    return args;
  }

  // Locks the sample colour to these components (red, green, blue).
  void Lock(double red, double green, double blue) {
    host_.params().lock_sample = true;
    host_.params().sample = AEGP_ColorVal{1.0, red, green, blue};
  }

  // The clean plate's checkout and the source's are both handed back, once each.
  void ExpectLayersCheckedIn() {
    const std::vector<std::string> ids = ArgsOf("checkin_layer_pixels");
    ASSERT_EQ(ids.size(), 2u) << CallList();
    EXPECT_EQ(ids[0].substr(0, 1), "0");
    EXPECT_EQ(ids[1].substr(0, 1), "2");
  }

  sim::Module module_;
  sim::Host host_;
};
