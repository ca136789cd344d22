// The real kernels against the literal reference, on random frames: random
// sizes, row paddings, screen colours, lock states and values, 16-bit values
// above full scale, float values outside 0 to 1. Bit-exact at every depth.
#include <limits>
#include <string>

#include "reference_render.h"

namespace {

// Each test passes one reference kernel to Compare, which draws sizes, paddings and controls,
// fills a host frame and the reference images with the same random pixels, and has the two results
// compared. The pixel type chooses the depth, so one loop serves all three kernels.
class DifferentialTest : public ReferenceRenderTest {
 protected:
  DifferentialTest() : ReferenceRenderTest(20261222) {}

  // Mostly a value slightly wider than 0 to 1, and now and then an extreme one. The upper index 8
  // belongs to the nine specials, so a longer list needs a larger bound.
  double LockedComponent() {
    // clang-format off
    const double specials[] = {0.0, 1.0, 0.5, -0.2, 1.5, 1e300, -1e300,
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    // clang-format on
    if (Chance(0.15)) return specials[Uniform(0, 8)];
    return Real(-0.1, 1.2);
  }

  template <typename Pixel, typename Kernel>
  void Compare(Kernel reference_kernel, int frames) {
    for (int n = 0; n < frames; ++n) {
      const int width = Uniform(1, 23), height = Uniform(1, 7);
      const Pads pads = {Uniform(0, 3), Uniform(0, 3), Uniform(0, 3)};
      reference::Controls controls;
      controls.screen_color = Uniform(0, 4);
      controls.locked = Chance(0.3);
      // Drawn for unlocked frames too, so a kernel that wrongly reads the sample there can show up
      // as a difference.
      controls.sample = AEGP_ColorVal{1.0, LockedComponent(), LockedComponent(), LockedComponent()};
      SCOPED_TRACE("frame " + std::to_string(n) + ": " + std::to_string(width) + "x" +
                   std::to_string(height) + " screen " + std::to_string(controls.screen_color) +
                   (controls.locked ? " locked" : ""));

      const Frame f = NewFrame(DepthOf<Pixel>::kDepth, width, height, pads);
      reference::Image<Pixel> source(width, height), plate(width, height);
      FillRandom(f, controls.screen_color, 0.15, 0.2, &source, &plate);
      ExpectLikeReference(reference_kernel, f, source, plate, controls);
      // A fatal failure in a helper returns only from that helper, so without this check the loop
      // would run on through the remaining frames.
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(DifferentialTest, Kernel8BitMatchesTheReference) {
  Compare<PF_Pixel8>(reference::Equalize8, 300);
}

TEST_F(DifferentialTest, Kernel16BitMatchesTheReference) {
  Compare<PF_Pixel16>(reference::Equalize16, 300);
}

TEST_F(DifferentialTest, KernelFloatMatchesTheReference) {
  Compare<PF_PixelFloat>(reference::EqualizeFloat, 300);
}

}  // namespace
