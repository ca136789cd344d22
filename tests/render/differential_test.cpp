// The real kernels against the literal reference, on random frames: random
// sizes, row paddings, screen colours, lock states and values, 16-bit values
// above full scale, float values outside 0 to 1. Bit-exact at every depth.
#include <cmath>
#include <limits>
#include <string>

#include "random_pixels.h"
#include "reference.h"
#include "render_fixture.h"

namespace {

bool SameDouble(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

class DifferentialTest : public RenderTest, protected RandomPixels {
 protected:
  DifferentialTest() : RandomPixels(20261222) {}

  double LockedComponent() {
    const double specials[] = {0.0,
                               1.0,
                               0.5,
                               -0.2,
                               1.5,
                               1e300,
                               -1e300,
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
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
      controls.sample = AEGP_ColorVal{1.0, LockedComponent(), LockedComponent(), LockedComponent()};
      SCOPED_TRACE("frame " + std::to_string(n) + ": " + std::to_string(width) + "x" +
                   std::to_string(height) + " screen " + std::to_string(controls.screen_color) +
                   (controls.locked ? " locked" : ""));

      const Frame f = NewFrame(DepthOf<Pixel>::kDepth, width, height, pads);
      reference::Image<Pixel> source(width, height), plate(width, height);
      const int screen = controls.screen_color == 1 ? 1 : controls.screen_color == 3 ? 3 : 2;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          plate.At(x, y) = RandomPixel<Pixel>(screen, !Chance(0.15));
          source.At(x, y) = Chance(0.2) ? plate.At(x, y) : RandomPixel<Pixel>(screen, Chance(0.6));
          f.plate->At<Pixel>(x, y) = plate.At(x, y);
          f.source->At<Pixel>(x, y) = source.At(x, y);
        }
      }
      host_.params().screen_color = controls.screen_color;
      host_.params().lock_sample = controls.locked;
      host_.params().sample = controls.sample;
      const size_t writes = host_.stream_writes().size();

      ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << CallList();
      const reference::Result<Pixel> expected = reference_kernel(source, plate, controls);
      int wrong = 0;
      for (int y = 0; y < height && wrong < 5; ++y) {
        for (int x = 0; x < width && wrong < 5; ++x) {
          if (!(f.output->At<Pixel>(x, y) == expected.output.At(x, y))) {
            ++wrong;
            ADD_FAILURE() << "pixel (" << x << ", " << y
                          << "): " << ::testing::PrintToString(f.output->At<Pixel>(x, y))
                          << " expected " << ::testing::PrintToString(expected.output.At(x, y))
                          << "; source " << ::testing::PrintToString(source.At(x, y)) << ", plate "
                          << ::testing::PrintToString(plate.At(x, y));
          }
        }
      }
      ASSERT_EQ(wrong, 0);
      if (expected.writes_sample) {
        ASSERT_EQ(host_.stream_writes().size(), writes + 1);
        const sim::StreamWrite &w = host_.stream_writes().back();
        EXPECT_EQ(w.index, kSampleColorParam);
        EXPECT_TRUE(SameDouble(w.value.val.color.red, expected.red));
        EXPECT_TRUE(SameDouble(w.value.val.color.green, expected.green));
        EXPECT_TRUE(SameDouble(w.value.val.color.blue, expected.blue));
        EXPECT_TRUE(SameDouble(w.value.val.color.alpha, controls.sample.alpha));
      } else {
        EXPECT_EQ(host_.stream_writes().size(), writes);
      }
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
