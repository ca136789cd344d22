// The Morvalen Plate plug-in: a clean plate made from the shot itself, from
// the current frame or from frames spread over the clip, by the plate
// library every tool uses; View shows the plate or what it rests on.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "clean_plate.h"
#include "effect.h"
#include "host.h"
#include "image.h"
#include "plugins.h"

namespace morvalen {

namespace ofx {

namespace {

// Hosts know the plug-in by this identifier and saved projects refer to it, so it has to stay
// stable.
constexpr char kIdentifier[] = "com.zorvik.MorvalenPlate";

// The constant defines the parameter in DescribeInContext and names it again in ReadSettings, so
// both sides use one name.
constexpr ParamText kFrames = {
    "frames", "Frames",
    "1: the plate from the current frame. N: from N frames spread evenly over the clip, first "
    "and last included (a locked-off shot in which the subject moves)."};
constexpr ParamText kMargin = {"margin", "Margin",
                               "Pixels kept clear of the subject's edges, motion blur and spill."};
constexpr ParamText kThreshold = {"threshold", "Threshold",
                                  "The share of the screen's dominance a pixel must reach to "
                                  "count as bare screen."};
constexpr ParamText kSmoothing = {"smoothing", "Smoothing",
                                  "Radius in pixels of the average over measured screen."};
constexpr ParamText kView = {
    "view", "View", "Plate, or Coverage: white where the screen was measured, black where filled."};
// The order matters: ReadSettings takes index 1 for Coverage.
constexpr const char *kViewChoices[] = {"Plate", "Coverage"};

// Ranges and defaults: the plate tool's.
constexpr int kMaxFrames = 64;
constexpr int kMaxMargin = 64;
constexpr int kMaxSmoothing = 32;
constexpr double kMinThreshold = 0.01;  // 0 would take any green-tinged pixel for screen
// Default-constructed library options: they give the host its defaults and replace a threshold
// that is not a number.
const cleanplate::PlateOptions kDefaults;

// Every frame is measured whole; frames at other times are fetched.
constexpr Description kDescription = {
    "Morvalen Plate",
    "Makes a clean plate from the shot itself: the bare screen measured where it shows, over one "
    "frame or many, and filled smoothly where the subject never moved away.",
    true};

OfxStatus DescribeInContext(OfxImageEffectHandle effect, OfxPropertySetHandle,
                            OfxPropertySetHandle) {
  OfxStatus status = kOfxStatOK;
  DefineClip(status, effect, kOfxImageEffectSimpleSourceClipName, nullptr, false, true);
  DefineClip(status, effect, kOfxImageEffectOutputClipName, nullptr, false, false);
  const OfxParamSetHandle params = ParamSet(status, effect);
  DefineChoice(status, params, kScreenColour, kScreenChoices, kDefaultScreenChoice);
  // The limits are the constants ReadSettings clamps to, so changing a constant moves both.
  DefineInt(status, params, kFrames, 1, 1, kMaxFrames, kMaxFrames);
  DefineInt(status, params, kMargin, kDefaults.grow, 0, kMaxMargin, kMaxMargin);
  DefineDouble(status, params, kThreshold, kDefaults.threshold, kMinThreshold, 1.0);
  DefineInt(status, params, kSmoothing, kDefaults.smooth, 0, kMaxSmoothing, 16);
  DefineChoice(status, params, kView, kViewChoices, 0);
  return status;
}

struct Settings {
  int screen = 2;  // 1 red, 2 green, 3 blue
  int frames = 1;
  cleanplate::PlateOptions options;
  bool coverage = false;
};

// Values a host could send outside the ranges are limited to them.
Settings ReadSettings(OfxStatus &status, OfxImageEffectHandle effect, OfxTime time) {
  Settings s;
  int view = 0;
  // The choice counts from 0 and screens from 1: choice 1 is screen 2, green.
  s.screen = ScreenChoiceAt(status, effect, time) + 1;
  ValueAt(status, effect, kFrames.name, time, &s.frames);
  ValueAt(status, effect, kMargin.name, time, &s.options.grow);
  ValueAt(status, effect, kThreshold.name, time, &s.options.threshold);
  ValueAt(status, effect, kSmoothing.name, time, &s.options.smooth);
  ValueAt(status, effect, kView.name, time, &view);
  s.frames = std::clamp(s.frames, 1, kMaxFrames);
  s.options.grow = std::clamp(s.options.grow, 0, kMaxMargin);
  s.options.smooth = std::clamp(s.options.smooth, 0, kMaxSmoothing);
  // NaN needs its own test: std::clamp would let it through, since comparisons with it are false.
  s.options.threshold = std::isnan(s.options.threshold)
                            ? kDefaults.threshold
                            : std::clamp(s.options.threshold, kMinThreshold, 1.0);
  s.coverage = view == 1;
  return s;
}

// The frames a plate at `time` is made from: the current one, or N spread
// evenly over the clip's frames, first and last included, each once.
std::vector<OfxTime> FramesOf(OfxStatus &status, const Clip &source, OfxTime time, int n) {
  // The single-frame case does not ask the host for the range at all.
  if (n <= 1) return {time};
  double range[2] = {time, time};
  Props(source.props, status).Doubles(kOfxImageEffectPropFrameRange, 2, range);
  if (status != kOfxStatOK) return {};
  // Cut to whole frames: a range of 1 to 24.5 becomes 1 to 24.
  const double first = std::floor(range[0]), last = std::floor(range[1]);
  if (!std::isfinite(first) || !std::isfinite(last)) return {time};  // a range no clip has
  // A one-frame or reversed range gives its first frame.
  if (!(last > first)) return {first};
  // Both ends count: 1 to 100 is 100 frames. The cap keeps the cast to int in range however long
  // the clip claims to be.
  const double count = std::min(last - first + 1, 1e6);
  std::vector<OfxTime> times;
  // The results are offsets from the clip's first frame: offset 4 in a clip starting at 1001 is
  // frame 1005.
  for (const int k : cleanplate::SpreadFrames(static_cast<int>(count), n))
    times.push_back(first + k);
  return times;
}

// Goes through the same ReadSettings and FramesOf as Render, so the times announced are the ones
// the plate is measured from. A change to the choice of frames belongs in FramesOf, where both see
// it.
OfxStatus FramesNeeded(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                       OfxPropertySetHandle out_args) {
  OfxStatus status = kOfxStatOK;
  const OfxTime time = Props(in_args, status).Double(kOfxPropTime);
  const Clip source = GetClip(status, effect, kOfxImageEffectSimpleSourceClipName);
  const Settings s = ReadSettings(status, effect, time);
  const std::vector<OfxTime> times = FramesOf(status, source, time, s.frames);
  const std::string name =
      std::string(kOfxImageClipPropFrameRange_) + kOfxImageEffectSimpleSourceClipName;
  Props out(out_args, status);
  // A range is a start and an end, so a single frame goes in twice: frames 5 and 9 fill indices 0
  // to 3 with 5, 5, 9, 9.
  int i = 0;
  for (const OfxTime t : times) {
    out.SetDouble(name.c_str(), t, i++);
    out.SetDouble(name.c_str(), t, i++);
  }
  return status;
}

// One source frame, top row first, normalised.
cleanplate::Image FrameOf(const ImageView &v) {
  cleanplate::Image frame(v.width(), v.height());
  for (int j = 0; j < v.height(); ++j) {
    ReadRowNormalised(v, v.frame.x1, v.frame.y2 - 1 - j, v.width(), frame.At(0, j));
  }
  return frame;
}

// Collects the chosen frames in a builder, finishes the plate and writes the window from it row by
// row. Once images are fetched, a failure sets status and runs on to the release at the end
// instead of returning.
OfxStatus Render(OfxImageEffectHandle effect, OfxPropertySetHandle in_args, OfxPropertySetHandle) {
  OfxStatus status = kOfxStatOK;
  const auto [time, window] = ReadRenderArgs(status, in_args);
  const Clip source_clip = GetClip(status, effect, kOfxImageEffectSimpleSourceClipName);
  const Clip output_clip = GetClip(status, effect, kOfxImageEffectOutputClipName);
  const Settings s = ReadSettings(status, effect, time);
  const std::vector<OfxTime> times = FramesOf(status, source_clip, time, s.frames);
  // No image is held yet, so a plain return is enough here.
  if (status != kOfxStatOK) return status;

  ClipImage output, current;
  FetchImage(status, output, output_clip.handle, time);
  // Needed even when `time` is not among `times`: its frame places the plate in the output, and it
  // is what passes through when no plate can be made.
  FetchImage(status, current, source_clip.handle, time);
  const ImageView &o = output.view(), &src = current.view();
  CheckRenderImages(status, window, o, {&src});

  cleanplate::PlateBuilder builder(s.screen, s.options);
  for (const OfxTime t : times) {
    // Also stops before the first frame when a fetch or the image check has failed.
    if (status != kOfxStatOK) break;
    // Asked before each frame, so a cancelled render does not go on through the remaining ones.
    if (Host().effect->abort(effect) != 0) {
      status = kOfxStatFailed;
      break;
    }
    // The image already held serves for the current time, without a second fetch.
    if (t == time) {
      builder.Add(FrameOf(src), "frame " + std::to_string(static_cast<long long>(t)));
      continue;
    }
    ClipImage other;
    // Kept out of status, because kOfxStatFailed here just skips the frame, while other failures
    // end the loop.
    const OfxStatus got = other.Fetch(source_clip.handle, t);
    // A frame the clip does not have at that time is left out.
    if (got == kOfxStatOK) {
      const cleanplate::Status added =
          builder.Add(FrameOf(other.view()), "frame " + std::to_string(static_cast<long long>(t)));
      if (!added.ok()) {
        Message(effect, ("Morvalen Plate: " + added.message).c_str());
        status = kOfxStatFailed;
      }
    } else if (got != kOfxStatFailed) {
      status = got;
    }
    // Released within the pass, so at most one extra source image is held at a time. After a
    // failed Fetch there is no handle and nothing happens.
    ReleaseImages(status, other);
  }

  if (status == kOfxStatOK) {
    cleanplate::Result<cleanplate::Plate> plate = builder.Finish();
    const int width = src.width(), height = src.height();
    const OfxRectI &f = src.frame;
    // Sized for one window row; the extra four floats keep it non-empty for an empty window.
    std::vector<float> row(static_cast<size_t>(std::max(0, window.x2 - window.x1)) * 4 + 4, 0.0f);
    // Not a render failure: status stays OK and the user gets the source with a warning.
    if (!plate.ok()) {
      // No plate to show: the source as it is, and why.
      Message(effect,
              ("Morvalen Plate: " + plate.status.message + " The source passes through.").c_str(),
              kOfxMessageWarning);
      CopyWindow(src, o, window);
    } else {
      for (int y = window.y1; y < window.y2; ++y) {
        // Undoes FrameOf's flip: y = f.y2 - 1 is plate row 0.
        const int j = f.y2 - 1 - y;
        // Reset for each row, as pixels skipped below would otherwise keep the values of the row
        // before.
        std::fill(row.begin(), row.end(), 0.0f);
        for (int x = window.x1; x < window.x2; ++x) {
          const int i = x - f.x1;
          if (i < 0 || i >= width || j < 0 || j >= height) continue;  // outside: transparent
          float *out = row.data() + static_cast<size_t>(x - window.x1) * 4;
          if (s.coverage) {
            // One flag per pixel, row after row, with the same top-first j as the plate image.
            const float v = plate.value.measured[static_cast<size_t>(j) * width + i] ? 1.0f : 0.0f;
            out[0] = out[1] = out[2] = v;
          } else {
            const float *p = plate.value.image.At(i, j);
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
          }
          // Opaque in both views, so alpha separates the frame from the transparent surround.
          out[3] = 1.0f;
        }
        WriteRowNormalised(row.data(), window.x2 - window.x1, o, window.x1, y);
      }
    }
  }
  // src and o refer to views inside these objects and read as empty afterwards, so the release has
  // to come last.
  ReleaseImages(status, current, output);
  return status;
}

// Every frame is read whole, whatever window is rendered.
OfxStatus RegionsOfInterest(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                            OfxPropertySetHandle out_args) {
  return AskWholeClip(effect, in_args, out_args, kOfxImageEffectSimpleSourceClipName, false);
}

// Pairs each action with its handler; the count in kPlugin follows the table, so a new row needs
// no other change there.
constexpr ActionEntry kActions[] = {
    {kOfxImageEffectActionDescribeInContext, DescribeInContext},
    {kOfxImageEffectActionRender, Render},
    {kOfxImageEffectActionGetRegionOfDefinition, SourceRegionOfDefinition},
    {kOfxImageEffectActionGetRegionsOfInterest, RegionsOfInterest},
    {kOfxImageEffectActionGetFramesNeeded, FramesNeeded},
};
constexpr PluginSpec kPlugin = {kIdentifier, kDescription, kActions, std::size(kActions)};

}  // namespace

// The spec is a template argument, so it must be known at compile time and PluginOf gets a
// separate instance for it.
OfxPlugin *PlateMakerPlugin() { return PluginOf<kPlugin>(); }

}  // namespace ofx

}  // namespace morvalen
