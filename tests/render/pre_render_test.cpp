// The smart pre-render: what it asks of the host, and the output area it
// declares.
#include <string>
#include <vector>

#include "render_fixture.h"

namespace {

// Drives the effect's pre-render through the simulated host and checks the layer checkouts it
// makes, the rectangles it declares and what remains of them when a checkout fails. Each test puts
// its input into host_ (a render request, starting rectangles, checkout results or a fault), calls
// PreRender and reads back the recorded requests, the call log or last_pre_render_output. Checkout
// results are stored under the checkout id, 0 for the source and 2 for the clean plate.
bool SameRect(const PF_LRect &a, const PF_LRect &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string Text(const PF_LRect &r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
         std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

class PreRenderTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    NewFrame(sim::Depth::k8, 8, 6);
    // Empties the log once the frame stands, because the first test compares the complete list of
    // call names.
    host_.ClearLog();
  }
  static PF_CheckoutResult Result(PF_LRect rect, PF_LRect max_rect) {
    PF_CheckoutResult r = {};
    r.result_rect = rect;
    r.max_result_rect = max_rect;
    return r;
  }
};

TEST_F(PreRenderTest, RequestsBothLayersWithEveryChannel) {
  PF_RenderRequest request = {};
  request.rect = PF_LRect{1, 2, 30, 40};
  request.field = 2;
  request.channel_mask = PF_ChannelMask_RED;
  request.preserve_rgb_of_zero_alpha = 1;
  // The unused and reserved fields get values too, so that a request rebuilt without them fails
  // the byte comparison below.
  request.unused[1] = 9;
  request.reserved[0] = 11;
  request.reserved[3] = -7;
  host_.output_request = request;
  host_.in_data().current_time = 48;
  host_.in_data().time_step = 2;
  host_.in_data().time_scale = 25;
  const PF_Err err = host_.PreRender();
  ASSERT_EQ(err, PF_Err_NONE);

  const std::vector<sim::LayerRequest> &asked = host_.layer_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].index,
            sim::kParamCleanPlate);  // the clean plate first, under its own checkout id
  EXPECT_EQ(asked[0].checkout_id, 2);
  EXPECT_EQ(asked[1].index, sim::kParamInput);
  EXPECT_EQ(asked[1].checkout_id, 0);
  // Only the channel mask may differ from the host's request: red alone was asked for, yet both
  // layers must be requested with all four channels.
  PF_RenderRequest expected = request;
  expected.channel_mask = PF_ChannelMask_ARGB;
  for (const sim::LayerRequest &r : asked) {
    EXPECT_EQ(std::memcmp(&r.request, &expected, sizeof expected), 0);
    EXPECT_EQ(r.what_time, 48);
    EXPECT_EQ(r.time_step, 2);
    EXPECT_EQ(r.time_scale, 25u);
  }
  // Nothing but the two checkouts: no suites, no flags.
  EXPECT_EQ(host_.CallNames(), (std::vector<std::string>{"checkout_layer", "checkout_layer"}));
}

// Rectangles as (left, top, right, bottom); the output grows to include the
// source's, and the clean plate never enlarges it.
TEST_F(PreRenderTest, OutputRectanglesFollowTheSource) {
  // host_* stands in the output before the call, source_* is what checkout 0 reports, expected_*
  // what the output must hold afterwards.
  struct Case {
    const char *what;
    PF_LRect host_rect, host_max;
    PF_LRect source_rect, source_max;
    PF_LRect expected_rect, expected_max;
  };
  const PF_LRect hd = {0, 0, 1920, 1080};
  // An empty host rectangle is replaced by the source's, even by an empty one; otherwise an empty
  // source changes nothing and two filled ones are joined. In the union case left is min(100, 0) =
  // 0, top min(100, 50) = 50, right max(200, 150) = 200 and bottom max(200, 300) = 300. Inverted
  // rectangles such as {0, 9, 4, 3} count as empty.
  const Case cases[] = {
      {"empty host rectangles take the source's", {0, 0, 0, 0}, {0, 0, 0, 0}, hd, hd, hd, hd},
      {"union",
       {100, 100, 200, 200},
       {0, 0, 10, 10},
       {0, 50, 150, 300},
       {5, -5, 8, 20},
       {0, 50, 200, 300},
       {0, -5, 10, 20}},
      {"empty source leaves the host's",
       {1, 2, 3, 4},
       {1, 2, 3, 4},
       {10, 10, 10, 50},
       {10, 10, 50, 10},
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
      {"both empty: the source's values as they are",
       {5, 5, 5, 5},
       {0, 9, 4, 3},
       {7, 8, 7, 9},
       {-3, -3, -4, 0},
       {7, 8, 7, 9},
       {-3, -3, -4, 0}},
      {"negative coordinates compare signed",
       {-50, -20, 10, 10},
       {-50, -20, 10, 10},
       {-100, 0, 20, 5},
       {-100, 0, 20, 5},
       {-100, -20, 20, 10},
       {-100, -20, 20, 10}},
      {"empty by height only",
       {0, 10, 100, 10},
       {0, 0, 0, 0},
       {1, 1, 2, 2},
       {1, 1, 2, 2},
       {1, 1, 2, 2},
       {1, 1, 2, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host_.pre_render_output = {};
    host_.pre_render_output.result_rect = c.host_rect;
    host_.pre_render_output.max_result_rect = c.host_max;
    host_.checkout_results[0] = Result(c.source_rect, c.source_max);
    // The plate reports an area that reaches beyond every rectangle in the table, so any share it
    // had in the union would show.
    host_.checkout_results[2] = Result({-100, -100, 5000, 5000}, {-100, -100, 5000, 5000});
    ASSERT_EQ(host_.PreRender(), PF_Err_NONE);
    const PF_PreRenderOutput &out = host_.last_pre_render_output;
    EXPECT_TRUE(SameRect(out.result_rect, c.expected_rect)) << Text(out.result_rect);
    EXPECT_TRUE(SameRect(out.max_result_rect, c.expected_max)) << Text(out.max_result_rect);
    EXPECT_EQ(out.pre_render_data, nullptr);
    EXPECT_EQ(out.flags, 0);
  }
}

TEST_F(PreRenderTest, FailingCheckoutLeavesTheRectanglesAsGiven) {
  // The plate is checked out first, so 1 fails the plate and 2 the source.
  for (int failing = 1; failing <= 2; ++failing) {
    SCOPED_TRACE(failing);
    host_.pre_render_output = {};
    host_.pre_render_output.result_rect = PF_LRect{1, 2, 3, 4};
    host_.pre_render_output.max_result_rect = PF_LRect{5, 5, 5, 5};  // empty: any union shows
    host_.checkout_results[0] = Result({0, 0, 50, 50}, {0, 0, 50, 50});
    host_.ClearLog();
    host_.faults.fail_name = "checkout_layer";
    host_.faults.fail_occurrence = failing;
    EXPECT_EQ(host_.PreRender(), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host_.CountCalls("checkout_layer"), failing);  // no source after a failed plate
    EXPECT_TRUE(SameRect(host_.last_pre_render_output.result_rect, {1, 2, 3, 4}));
    EXPECT_TRUE(SameRect(host_.last_pre_render_output.max_result_rect, {5, 5, 5, 5}));
  }
}

}  // namespace
