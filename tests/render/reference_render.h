// What the two tests that hold the kernels to the literal reference share:
// a random frame shown to both, one render through the simulated host, and
// the comparison of the output pixels and of the sample colour written back.
#pragma once

#include "random_pixels.h"
#include "reference.h"
#include "render_fixture.h"

class ReferenceRenderTest : public RenderTest, protected RandomPixels {
 protected:
  explicit ReferenceRenderTest(uint32_t seed) : RandomPixels(seed) {}

  // Random source and plate for a frame, in the frame's worlds and as images
  // for the reference. Plate pixels are screen-like unless off-screen; source
  // pixels are the plate's own with chance same, else screen-like with 0.6.
  template <typename Pixel>
  void FillRandom(const Frame &f, int screen_color, double off_screen, double same,
                  reference::Image<Pixel> *source, reference::Image<Pixel> *plate) {
    const int screen = screen_color == 1 ? 1 : screen_color == 3 ? 3 : 2;
    for (int y = 0; y < source->height; ++y) {
      for (int x = 0; x < source->width; ++x) {
        plate->At(x, y) = RandomPixel<Pixel>(screen, !Chance(off_screen));
        source->At(x, y) = Chance(same) ? plate->At(x, y) : RandomPixel<Pixel>(screen, Chance(0.6));
        f.plate->At<Pixel>(x, y) = plate->At(x, y);
        f.source->At<Pixel>(x, y) = source->At(x, y);
      }
    }
  }

  // Renders the frame with these controls and expects the reference's
  // output bit for bit and, when it writes one, its sample colour.
  template <typename Pixel, typename Kernel>
  void ExpectLikeReference(Kernel reference_kernel, const Frame &f,
                           const reference::Image<Pixel> &source,
                           const reference::Image<Pixel> &plate,
                           const reference::Controls &controls) {
    host_.params().screen_color = controls.screen_color;
    host_.params().lock_sample = controls.locked;
    host_.params().sample = controls.sample;
    const size_t writes = host_.stream_writes().size();

    ASSERT_EQ(host_.RenderFrame(), PF_Err_NONE) << CallList();
    const reference::Result<Pixel> expected = reference_kernel(source, plate, controls);
    int wrong = 0;
    for (int y = 0; y < source.height && wrong < 5; ++y) {
      for (int x = 0; x < source.width && wrong < 5; ++x) {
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
      EXPECT_TRUE(SameDouble(w.value.val.color.redF, expected.red));
      EXPECT_TRUE(SameDouble(w.value.val.color.greenF, expected.green));
      EXPECT_TRUE(SameDouble(w.value.val.color.blueF, expected.blue));
      EXPECT_TRUE(SameDouble(w.value.val.color.alphaF, controls.sample.alphaF));
    } else {
      EXPECT_EQ(host_.stream_writes().size(), writes);
    }
  }
};
