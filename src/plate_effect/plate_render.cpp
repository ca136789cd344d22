// Pre-render checks the input out at every time the plate needs, whole;
// render makes the plate from those frames and writes it, or its coverage,
// at the output's depth. A frame without screen passes the input through
// and says so.
#include "plate_render.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <type_traits>

#include "clean_plate.h"
#include "error_chain.h"
#include "host_pixels.h"
#include "param_checkout.h"
#include "plate_params.h"
#include "suite_access.h"

namespace plate_fx {

using morvalen::Always;
using morvalen::Chain;
using morvalen::ReadParam;

namespace {

// The current frame is checked out under id 0, the plate's frames under 1 to N.
constexpr A_long kCurrentFrame = 0;

constexpr char kLoadSuiteText[] = "Couldn't load suite.";
constexpr char kReleaseSuiteText[] = "Couldn't release suite";

// The frame requested in full, whatever part of the output is asked for:
// the plate at any pixel rests on the whole frame.
PF_RenderRequest WholeFrame(const PF_InData &in, const PF_RenderRequest &asked) {
  PF_RenderRequest request = asked;
  request.rect = PF_LRect{0, 0, in.width, in.height};
  request.channel_mask = PF_ChannelMask_ARGB;
  return request;
}

Settings ReadSettings(PF_Err &err, PF_InData *in_data) {
  A_long screen = SCREEN_GREEN, frames = 1, margin = 0, smoothing = 0, view = VIEW_PLATE;
  double threshold = 0;
  ReadParam(err, in_data, PARAM_SCREEN_COLOUR,
            [&](const PF_ParamDef &d) { screen = d.u.pd.value; });
  ReadParam(err, in_data, PARAM_FRAMES, [&](const PF_ParamDef &d) { frames = d.u.sd.value; });
  ReadParam(err, in_data, PARAM_MARGIN, [&](const PF_ParamDef &d) { margin = d.u.sd.value; });
  ReadParam(err, in_data, PARAM_THRESHOLD,
            [&](const PF_ParamDef &d) { threshold = d.u.fs_d.value; });
  ReadParam(err, in_data, PARAM_SMOOTHING, [&](const PF_ParamDef &d) { smoothing = d.u.sd.value; });
  ReadParam(err, in_data, PARAM_VIEW, [&](const PF_ParamDef &d) { view = d.u.pd.value; });
  return Limit(screen, frames, margin, threshold, smoothing, view);
}

const char *ScreenWord(int screen) {
  return screen == SCREEN_RED ? "red" : screen == SCREEN_BLUE ? "blue" : "green";
}

// Why the input passes through, as the host shows it.
void SayPassedThrough(PF_OutData *out_data, const cleanplate::Status &status, int screen) {
  char text[PF_MAX_EFFECT_MSG_LEN + 1];
  if (status.error == cleanplate::Error::kNoFrames) {
    std::snprintf(text, sizeof text,
                  "Morvalen Plate: no frame of the current frame's size to make the plate from; "
                  "the input passes through unchanged.");
  } else if (status.error == cleanplate::Error::kNoClearScreen) {
    std::snprintf(text, sizeof text,
                  "Morvalen Plate: no %s screen is left clear at this Margin and Threshold; "
                  "the input passes through unchanged.",
                  ScreenWord(screen));
  } else {
    std::snprintf(text, sizeof text,
                  "Morvalen Plate: the frames show no %s screen (is Screen Colour right?); "
                  "the input passes through unchanged.",
                  ScreenWord(screen));
  }
  std::snprintf(out_data->return_msg, sizeof out_data->return_msg, "%s", text);
  out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
}

// The plate, or its coverage (white measured, black filled), written into
// the output as its rows come: opaque; the output's pixels beyond the plate
// transparent black. No float plate is held whole.
template <typename Pixel>
class OutputRows final : public cleanplate::PlateRows {
 public:
  OutputRows(PF_EffectWorld &out, int width, int height, bool coverage)
      : out_(out), width_(width), height_(height), coverage_(coverage) {}

  void Row(int py, const float *rgb, const uint8_t *measured) override {
    const int y = py - out_.origin_y;
    if (y < 0 || y >= out_.height) return;
    Pixel *row = MutableRowOf<Pixel>(out_, y);
    int x = 0;
    if constexpr (!std::is_same_v<Pixel, PF_PixelFloat>) {
      // The output's pixels over the plate, from the first, four at a time.
      const int first = std::min(out_.width, -out_.origin_x);
      const int end = std::min(out_.width, width_ - out_.origin_x);
      for (; x < first; ++x) row[x] = Pixel{};
      if (!coverage_ && x < end) {
        const float *from = rgb + static_cast<std::ptrdiff_t>(x + out_.origin_x) * 3;
        if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
          x += RgbToArgb8(from, end - x, row + x);
        } else {
          x += RgbToArgb16(from, end - x, row + x);
        }
      }
    }
    for (; x < out_.width; ++x) {
      const int px = x + out_.origin_x;
      if (px < 0 || px >= width_) {
        row[x] = Pixel{};
        continue;
      }
      if (coverage_) {
        row[x].red = row[x].green = row[x].blue = Scale<Pixel>::To(measured[px] ? 1.0f : 0.0f);
      } else {
        row[x].red = Scale<Pixel>::To(rgb[px * 3]);
        row[x].green = Scale<Pixel>::To(rgb[px * 3 + 1]);
        row[x].blue = Scale<Pixel>::To(rgb[px * 3 + 2]);
      }
      row[x].alpha = Scale<Pixel>::To(1.0f);
    }
  }

  // The output's rows the plate does not reach.
  void ClearBeyond() {
    for (int y = 0; y < out_.height; ++y) {
      const int py = y + out_.origin_y;
      if (py >= 0 && py < height_) continue;
      Pixel *row = MutableRowOf<Pixel>(out_, y);
      for (int x = 0; x < out_.width; ++x) row[x] = Pixel{};
    }
  }

 private:
  PF_EffectWorld &out_;
  int width_, height_;
  bool coverage_;
};

// The plate from the frames checked out, at one depth.
template <typename Pixel>
PF_Err MakeAndWrite(PF_InData *in_data, PF_OutData *out_data, const Settings &settings,
                    PF_EffectWorld *current, PF_EffectWorld *const *frames, int count,
                    PF_EffectWorld *output) {
  // A frame not delivered, or of another size than the current one, takes no part.
  const PF_EffectWorld *taken[kMaxFrames] = {};
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const PF_EffectWorld *w = frames[i];
    if (w != nullptr && w->width == current->width && w->height == current->height) taken[n++] = w;
  }
  if (const PF_Err err = PF_ABORT(in_data)) return err;
  // Read where the host holds them, in bands: the memory does not grow with Frames.
  // The plate goes into the output row by row.
  OutputRows<Pixel> rows(*output, current->width, current->height, settings.view == VIEW_COVERAGE);
  cleanplate::PlateOptions options = settings.plate;
  options.rows = &rows;
  const cleanplate::Result<cleanplate::Plate> plate =
      cleanplate::MakePlateInBands(HostFrames<Pixel>(taken, n), settings.screen, options);
  if (!plate.ok()) {
    if (const PF_Err err = PF_ABORT(in_data)) return err;
    SayPassedThrough(out_data, plate.status, settings.screen);
    return PF_COPY(in_data, current, output, nullptr, nullptr);
  }
  rows.ClearBeyond();
  if (const PF_Err err = PF_ABORT(in_data)) return err;
  return PF_Err_NONE;
}

}  // namespace

std::vector<A_long> PlateTimes(const PF_InData &in, int frames) {
  if (frames <= 1 || in.time_step <= 0 || in.total_time <= 0) return {};
  const A_long layer_frames = in.total_time / in.time_step;
  std::vector<A_long> times;
  for (int k : cleanplate::SpreadFrames(layer_frames, frames)) times.push_back(k * in.time_step);
  return times;
}

PF_Err OnSmartPreRender(PF_InData *in_data, PF_OutData *, PF_PreRenderExtra *extra) {
  PF_Err err = PF_Err_NONE;
  const Settings settings = ReadSettings(err, in_data);
  const PF_RenderRequest request = WholeFrame(*in_data, extra->input->output_request);
  const auto checkout = [&](A_long id, A_long time, PF_CheckoutResult *result) {
    return extra->cb->checkout_layer(in_data->effect_ref, PARAM_INPUT, id, &request, time,
                                     in_data->time_step, in_data->time_scale, result);
  };
  PF_CheckoutResult current = {};
  Chain(err, [&] { return checkout(kCurrentFrame, in_data->current_time, &current); });
  const std::vector<A_long> times = PlateTimes(*in_data, settings.frames);
  for (std::size_t i = 0; i < times.size(); ++i) {
    PF_CheckoutResult ignored = {};
    Chain(err, [&] { return checkout(static_cast<A_long>(i + 1), times[i], &ignored); });
  }
  if (err == PF_Err_NONE) {
    // The plate covers the frame, as the current frame does.
    extra->output->result_rect = current.max_result_rect;
    extra->output->max_result_rect = current.max_result_rect;
  }
  return err;
}

PF_Err OnSmartRender(PF_InData *in_data, PF_OutData *out_data, PF_SmartRenderExtra *extra) {
  PF_Err err = PF_Err_NONE;
  PF_SmartRenderCallbacks *cb = extra->cb;
  const Settings settings = ReadSettings(err, in_data);
  const std::vector<A_long> times = PlateTimes(*in_data, settings.frames);
  const int count = times.empty() ? 1 : static_cast<int>(times.size());

  PF_EffectWorld *current = nullptr;
  PF_EffectWorld *output = nullptr;
  PF_EffectWorld *frames[kMaxFrames] = {};
  bool world_suite_held = false;
  Chain(err,
        [&] { return cb->checkout_layer_pixels(in_data->effect_ref, kCurrentFrame, &current); });
  if (times.empty()) {
    frames[0] = current;
  } else {
    for (int i = 0; i < count; ++i)
      Chain(err, [&] { return cb->checkout_layer_pixels(in_data->effect_ref, i + 1, &frames[i]); });
  }
  Chain(err, [&] { return cb->checkout_output(in_data->effect_ref, &output); });

  // A frame the host did not deliver is no frame done.
  if (err == PF_Err_NONE && (current == nullptr || output == nullptr)) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  }
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (err == PF_Err_NONE) {
    const PF_WorldSuite2 *world_suite = nullptr;
    Chain(err, [&] {
      const void *suite = nullptr;
      const PF_Err result = morvalen::AcquireSuiteReporting(
          in_data, out_data, kPFWorldSuite, kPFWorldSuiteVersion2, kLoadSuiteText, &suite);
      world_suite = static_cast<const PF_WorldSuite2 *>(suite);
      world_suite_held = result == PF_Err_NONE;
      return result;
    });
    Chain(err, [&] { return world_suite->PF_GetPixelFormat(current, &format); });
    Chain(err, [&]() -> PF_Err {
      try {
        switch (format) {
          case PF_PixelFormat_ARGB32:
            return MakeAndWrite<PF_Pixel8>(in_data, out_data, settings, current, frames, count,
                                           output);
          case PF_PixelFormat_ARGB64:
            return MakeAndWrite<PF_Pixel16>(in_data, out_data, settings, current, frames, count,
                                            output);
          case PF_PixelFormat_ARGB128:
            return MakeAndWrite<PF_PixelFloat>(in_data, out_data, settings, current, frames, count,
                                               output);
          default:
            return PF_Err_BAD_CALLBACK_PARAM;
        }
      } catch (const std::bad_alloc &) {
        return PF_Err_OUT_OF_MEMORY;
      }
    });
  }

  // Everything checked out goes back, whatever happened.
  Always(err, [&] { return cb->checkin_layer_pixels(in_data->effect_ref, kCurrentFrame); });
  for (int i = 0; i < static_cast<int>(times.size()); ++i)
    Always(err, [&] { return cb->checkin_layer_pixels(in_data->effect_ref, i + 1); });
  if (world_suite_held) {
    Always(err, [&] {
      return morvalen::ReleaseSuiteReporting(in_data, out_data, kPFWorldSuite,
                                             kPFWorldSuiteVersion2, kReleaseSuiteText);
    });
  }
  return err;
}

}  // namespace plate_fx
