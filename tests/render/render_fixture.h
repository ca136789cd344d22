// One effect instance in the simulated host, set up to render frames through
// the real module, with helpers to build frames; pixels compare as the test
// support has them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pixel_checks.h"
#include "sim.h"

using support::DepthOf;
using support::MarkPixels;
using support::SameDouble;
using support::SameFloat;
using support::SameRow;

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
