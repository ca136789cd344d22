// The real kernels against the literal reference on frames wide enough for
// whole vector blocks and runs of them (the differential test keeps to small
// frames), and on one frame per depth large enough for the output to be
// written past the caches. Bit-exact, samples written back included.
#include <cmath>
#include <string>

#include "equalize_rows.h"
#include "reference_render.h"

namespace {

// White-box: the module's own names.
using namespace morvalen;

class WideDifferentialTest : public ReferenceRenderTest {
 protected:
  WideDifferentialTest() : ReferenceRenderTest(20270114) {}

  template <typename Pixel, typename Kernel>
  void Compare(Kernel reference_kernel, int width, int height, int screen_color, bool locked) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " screen " +
                 std::to_string(screen_color) + (locked ? " locked" : ""));
    const Pads pads = {Uniform(0, 9), Uniform(0, 9), Uniform(0, 9)};
    const Frame f = NewFrame(DepthOf<Pixel>::kDepth, width, height, pads);
    reference::Image<Pixel> source(width, height), plate(width, height);
    FillRandom(f, screen_color, 0.1, 0.3, &source, &plate);
    reference::Controls controls;
    controls.screen_color = screen_color;
    controls.locked = locked;
    controls.sample = AEGP_ColorVal{1.0, Real(0.0, 0.4), Real(0.5, 1.1), Real(0.0, 0.4)};
    ExpectLikeReference(reference_kernel, f, source, plate, controls);
  }

  template <typename Pixel, typename Kernel>
  void CompareWide(Kernel reference_kernel) {
    for (int n = 0; n < 60; ++n) {
      Compare<Pixel>(reference_kernel, Uniform(24, 300), Uniform(1, 4), Uniform(0, 4), Chance(0.3));
    }
  }
};

TEST_F(WideDifferentialTest, Kernel8BitMatchesTheReference) {
  CompareWide<PF_Pixel8>(reference::Equalize8);
}
TEST_F(WideDifferentialTest, Kernel16BitMatchesTheReference) {
  CompareWide<PF_Pixel16>(reference::Equalize16);
}
TEST_F(WideDifferentialTest, KernelFloatMatchesTheReference) {
  CompareWide<PF_PixelFloat>(reference::EqualizeFloat);
}

// Outputs of kStreamOutputBytes and more are written past the caches.
TEST_F(WideDifferentialTest, StreamedFramesMatchTheReference) {
  const auto side = [](int bytes_per_pixel) {
    return static_cast<int>(
        std::ceil(std::sqrt(static_cast<double>(equalize::kStreamOutputBytes) / bytes_per_pixel)));
  };
  Compare<PF_Pixel8>(reference::Equalize8, side(4) + 3, side(4), 2, false);
  Compare<PF_Pixel16>(reference::Equalize16, side(8) + 1, side(8), 1, true);
  Compare<PF_PixelFloat>(reference::EqualizeFloat, side(16) + 2, side(16), 3, false);
}

}  // namespace
