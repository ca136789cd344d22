// The real kernels against the literal reference on frames wide enough for
// whole vector blocks and runs of them (the differential test keeps to small
// frames), and on one frame per depth large enough for the output to be
// written past the caches. Bit-exact, samples written back included.
#include <cmath>
#include <cstring>
#include <string>

#include "equalize_rows.h"
#include "random_pixels.h"
#include "reference.h"
#include "render_fixture.h"

namespace {

class WideDifferentialTest : public RenderTest, protected RandomPixels {
 protected:
  WideDifferentialTest() : RandomPixels(20270114) {}

  template <typename Pixel, typename Kernel>
  void Compare(Kernel reference_kernel, int width, int height, int screen_color, bool locked) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " screen " +
                 std::to_string(screen_color) + (locked ? " locked" : ""));
    const Pads pads = {Uniform(0, 9), Uniform(0, 9), Uniform(0, 9)};
    const Frame f = NewFrame(DepthOf<Pixel>::kDepth, width, height, pads);
    reference::Image<Pixel> source(width, height), plate(width, height);
    const int screen = screen_color == 1 ? 1 : screen_color == 3 ? 3 : 2;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        plate.At(x, y) = RandomPixel<Pixel>(screen, !Chance(0.1));
        source.At(x, y) = Chance(0.3) ? plate.At(x, y) : RandomPixel<Pixel>(screen, Chance(0.6));
        f.plate->At<Pixel>(x, y) = plate.At(x, y);
        f.source->At<Pixel>(x, y) = source.At(x, y);
      }
    }
    reference::Controls controls;
    controls.screen_color = screen_color;
    controls.locked = locked;
    controls.sample = AEGP_ColorVal{1.0, Real(0.0, 0.4), Real(0.5, 1.1), Real(0.0, 0.4)};
    host_.params().screen_color = screen_color;
    host_.params().lock_sample = locked;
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
                        << " expected " << ::testing::PrintToString(expected.output.At(x, y));
        }
      }
    }
    ASSERT_EQ(wrong, 0);
    if (expected.writes_sample) {
      ASSERT_EQ(host_.stream_writes().size(), writes + 1);
      const AEGP_ColorVal &c = host_.stream_writes().back().value.val.color;
      EXPECT_EQ(std::memcmp(&c.red, &expected.red, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&c.green, &expected.green, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&c.blue, &expected.blue, sizeof(double)), 0);
    } else {
      EXPECT_EQ(host_.stream_writes().size(), writes);
    }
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
