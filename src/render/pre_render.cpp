// PF_Cmd_SMART_PRE_RENDER: the layers the render needs, and its output area.
#include <algorithm>

#include "error_chain.h"
#include "render.h"
#include "render_internal.h"

namespace morvalen {

bool RectIsEmpty(const PF_LRect &rect) {
  return rect.left >= rect.right || rect.top >= rect.bottom;
}

void RectUnion(const PF_LRect &src, PF_LRect *dest) {
  if (RectIsEmpty(*dest)) {
    *dest = src;
  } else if (!RectIsEmpty(src)) {
    dest->left = std::min(dest->left, src.left);
    dest->top = std::min(dest->top, src.top);
    dest->right = std::max(dest->right, src.right);
    dest->bottom = std::max(dest->bottom, src.bottom);
  }
}

PF_Err OnSmartPreRender(PF_InData *in_data, PF_OutData *, PF_PreRenderExtra *extra) {
  // The kernels read every channel, whatever the host asks of the output.
  PF_RenderRequest request = extra->input->output_request;
  request.channel_mask = PF_ChannelMask_ARGB;

  PF_CheckoutResult plate_result = {};
  PF_CheckoutResult source_result = {};
  PF_Err err = PF_Err_NONE;
  const auto checkout = [&](PF_ParamIndex index, A_long id, PF_CheckoutResult *result) {
    return extra->cb->checkout_layer(in_data->effect_ref, index, id, &request,
                                     in_data->current_time, in_data->time_step, in_data->time_scale,
                                     result);
  };
  Chain(err, [&] { return checkout(PARAM_CLEAN_PLATE, CHECKOUT_ID_CLEAN_PLATE, &plate_result); });
  Chain(err, [&] { return checkout(PARAM_INPUT, CHECKOUT_ID_INPUT, &source_result); });
  if (err == PF_Err_NONE) {
    // The output follows the source alone; the clean plate never enlarges it.
    RectUnion(source_result.result_rect, &extra->output->result_rect);
    RectUnion(source_result.max_result_rect, &extra->output->max_result_rect);
  }
  return err;
}

}  // namespace morvalen
