// The Morvalen plug-in: a filter (and general) effect with the clips Source,
// CleanPlate (optional) and Output and the first effect's controls. The
// render works on the shared frame arithmetic; the found sample colour is
// written back only by pickSample, in instance-changed, never in a render.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "depth.h"
#include "effect.h"
#include "frame.h"
#include "host.h"
#include "image.h"
#include "layout.h"
#include "plugins.h"
#include "row_kernels.h"

namespace morvalen {

namespace ofx {

namespace {

// Hosts find a plug-in again in saved projects by this string, so changing it would orphan
// existing uses.
constexpr char kIdentifier[] = "com.zorvik.Morvalen";
// Names the clip both where it is defined and where it is fetched or asked for a region, so the
// lookups cannot drift from the definition.
constexpr char kPlateClip[] = "CleanPlate";

constexpr ParamText kSampleColour = {
    "sampleColour", "Sample Colour",
    "The reference screen colour everything is lifted towards; used when locked."};
constexpr ParamText kLockSample = {"lockSample", "Lock Sample Colour",
                                   "On: use the sample colour as set. Off: find it in the clean "
                                   "plate on every frame."};
// The name is also given to paramEditBegin as the name of the edit.
constexpr ParamText kPickSample = {
    "pickSample", "Pick Sample",
    "Finds the sample colour in the clean plate on the current frame, sets it and locks it."};

// The screen of each choice, in menu order.
constexpr equalize::Screen kScreenOfChoice[] = {equalize::Screen::kRed, equalize::Screen::kGreen,
                                                equalize::Screen::kBlue};
// Guards the length only, not the order: entry 1 must be green here and in kScreenChoices alike,
// so the two lists have to be reordered together.
static_assert(sizeof(kScreenOfChoice) / sizeof(kScreenOfChoice[0]) == kScreenChoiceCount,
              "every choice has its screen");

// The four %d take the plate's width and height, then the source's, in the order Render passes
// them.
constexpr char kSizeMismatchText[] =
    "Clean Plate Must Be The Same Size As The Source Plate! The clean plate is %d x %d pixels, "
    "the source %d x %d.";

using Depth8 = equalize::IntegerDepth<equalize::KernelPixel8, uint8_t, 255>;
using DepthF = equalize::FloatDepth<equalize::KernelPixelFloat>;

// ---- describe -------------------------------------------------------------

// The search reads the whole plate and the lift needs the same frame from
// source and plate: whole images, at any render scale, this frame only.
constexpr Description kDescription = {
    "Morvalen",
    "Evens out a coloured screen before keying: every pixel where the screen shows through is "
    "lifted towards one reference colour by as much as the clean plate falls short of it there.",
    false};

// The context argument is ignored: filter and general get the same clips and controls.
OfxStatus DescribeInContext(OfxImageEffectHandle effect, OfxPropertySetHandle,
                            OfxPropertySetHandle) {
  OfxStatus status = kOfxStatOK;
  DefineClip(status, effect, kOfxImageEffectSimpleSourceClipName, nullptr, false, false);
  DefineClip(status, effect, kPlateClip, "Clean Plate", true, false);
  DefineClip(status, effect, kOfxImageEffectOutputClipName, nullptr, false, false);

  const OfxParamSetHandle params = ParamSet(status, effect);
  // The array overload takes the number of choices from the array itself.
  DefineChoice(status, params, kScreenColour, kScreenChoices, kDefaultScreenChoice);
  {
    Props p(DefineParam(status, params, kOfxParamTypeRGB, kSampleColour), status);
    p.SetDoubles(kOfxParamPropDefault, {0.0, 0.0, 0.0});
  }
  {
    Props p(DefineParam(status, params, kOfxParamTypeBoolean, kLockSample), status);
    p.SetInt(kOfxParamPropDefault, 0);
  }
  // A button holds no value, so it gets no default and the returned property set is not needed.
  DefineParam(status, params, kOfxParamTypePushButton, kPickSample);
  return status;
}

// ---- an instance's clips and controls ------------------------------------

struct Controls {
  // FoundColour relies on these defaults: it sets the screen alone and leaves locked false, which
  // makes MeasureFrame search for the colour.
  equalize::Screen screen = equalize::Screen::kGreen;
  bool locked = false;
  double red = 0.0, green = 0.0, blue = 0.0;
};

Controls ReadControls(OfxStatus &status, OfxImageEffectHandle effect, OfxTime time) {
  Controls c;
  // The host writes a boolean through an int pointer. Passing the address of the bool member would
  // let it write past that member, so the value lands here and is converted below.
  int lock = 0;
  // A value the menu should not hold reads as green, as in the first host.
  c.screen = kScreenOfChoice[ScreenChoiceAt(status, effect, time)];
  ValueAt(status, effect, kLockSample.name, time, &lock);
  ValueAt(status, effect, kSampleColour.name, time, &c.red, &c.green, &c.blue);
  c.locked = lock != 0;
  return c;
}

// The second suite's message stays up until it is cleared, which Render does once the sizes agree;
// the first suite can only show it once. The format must use exactly four ints, since they go
// through a variadic call unchecked.
void PersistentError(OfxImageEffectHandle effect, const char *format, int a, int b, int c, int d) {
  const Suites &host = Host();
  if (host.message2 != nullptr) {
    host.message2->setPersistentMessage(effect, kOfxMessageError, "", format, a, b, c, d);
  } else if (host.message1 != nullptr) {
    host.message1->message(effect, kOfxMessageError, "", format, a, b, c, d);
  }
}

// ---- the frame arithmetic on the host's images ---------------------------

// Stops a pass when the host asks.
struct AbortPoll {
  OfxImageEffectHandle effect;
  // The row number is not needed: the host is asked at each call, and a non-zero answer becomes
  // kOfxStatFailed, which ends up as the action's result.
  OfxStatus operator()(int32_t) const {
    return Host().effect->abort(effect) != 0 ? kOfxStatFailed : kOfxStatOK;
  }
};

// The plate's rows in scan order: top row first, whichever way they lie.
template <typename Pixel>
struct PlateRows {
  // Both members are references, so the view and the buffer must outlive this object.
  const ImageView &plate;
  std::vector<Pixel> &row;
  // Each call overwrites the one shared buffer, so the returned pointer is good only until the
  // next call.
  const Pixel *operator()(int32_t j) const {
    // Rows are stored with y growing upwards, so scan row j is y2 - 1 - j: for a frame from y 10
    // to 20, row 0 reads y 19 and row 9 reads y 10.
    ReadRow(plate, plate.frame.x1, plate.frame.y2 - 1 - j, plate.width(), row.data());
    return row.data();
  }
};

// The sample colour and the peak of a plate: locked, or found as the first
// host finds it.
template <typename Depth>
OfxStatus MeasureFrame(const ImageView &plate, const Controls &c, const AbortPoll &poll,
                       equalize::SampleColour<Depth> *sample, typename Depth::Peak *peak) {
  using Pixel = typename Depth::Pixel;
  const RowKernels &kernels = ProcessorRowKernels();
  std::vector<Pixel> row(static_cast<size_t>(plate.width()));
  const PlateRows<Pixel> rows = {plate, row};
  *peak = 0;
  // A locked sample comes from the controls; otherwise the search starts from the first pixel of
  // the top row. That read needs a plate at least one pixel wide and high, which both callers
  // check before they come here.
  if (c.locked) {
    *sample = equalize::LockedSampleOf<Depth>(c.red, c.green, c.blue);
  } else {
    *sample = equalize::PlateSampleOf<Depth>(rows(0)[0]);
  }
  // The sample and the peak go in with their starting values and come out measured, so both must
  // be set before this call.
  return equalize::MeasurePlate<Depth>(kernels.Of<Pixel>(), plate.width(), plate.height(), c.screen,
                                       c.locked, rows, poll, sample, peak);
}

// Works in two passes: the whole plate is measured first, whatever the window, then the window's
// rows are lifted with the result. Measuring only the window would give each window its own sample
// and peak, and the same pixel could differ between renders.
template <typename Depth>
OfxStatus EqualizeWindow(const ImageView &source, const ImageView &plate, const ImageView &output,
                         const OfxRectI &window, const Controls &c, const AbortPoll &poll) {
  using Pixel = typename Depth::Pixel;
  equalize::SampleColour<Depth> sample = {};
  typename Depth::Peak peak = 0;
  // Relies on kOfxStatOK being zero. A failure or an abort during measuring returns before a pixel
  // of the output is written.
  if (const OfxStatus status = MeasureFrame<Depth>(plate, c, poll, &sample, &peak)) return status;

  // Rows go through scratch rows, never past the caches.
  const auto lift = equalize::LiftFor<Depth>(c.screen, sample, peak, false);
  const auto &rows = ProcessorRowKernels().Of<Pixel>();
  // The window's part inside the source's frame; the rest is outside the
  // effect's region of definition and stays transparent black.
  const OfxRectI &f = source.frame;
  // Intersects the window with the source's frame. A window from x 0 to 100 over a frame from 20
  // to 80 gives x1 = 20 and x2 = 80, so n = 60.
  const int x1 = std::max(window.x1, f.x1), x2 = std::min(window.x2, f.x2);
  const int y1 = std::max(window.y1, f.y1), y2 = std::min(window.y2, f.y2);
  // With no overlap the difference turns negative, as for a window from 0 to 10 over a frame from
  // 20 to 80, where it is -10; the clamp makes that zero columns.
  const int n = std::max(0, x2 - x1);
  // One element beyond n keeps the buffers from being empty when n is 0. The other two take their
  // size from s, so s must be declared first.
  std::vector<Pixel> s(static_cast<size_t>(n) + 1), p(s.size()), o(s.size());
  // New elements are zeroed, which gives the transparent black. The cast needs a window that is
  // not reversed; CheckRenderImages has made sure of that.
  std::vector<Pixel> black(static_cast<size_t>(window.x2 - window.x1));
  // Fills the rows that have no source pixel at all. Rows that overlap in part are completed in
  // the lift below, so between them the two loops cover each row of the window.
  for (int y = window.y1; y < window.y2; ++y) {
    if (y < y1 || y >= y2 || n == 0)
      WriteRow(black.data(), window.x2 - window.x1, output, window.x1, y);
  }
  return equalize::LiftRows(
      std::max(0, y2 - y1),
      [&](int32_t j) {
        const int y = y1 + j;
        // These rows were already written black above.
        if (n == 0) return;
        // Blackens the columns left and right of the overlap. In the example of a window from 0 to
        // 100 and a frame from 20 to 80, these are columns 0 to 19 and 80 to 99.
        if (x1 > window.x1) WriteRow(black.data(), x1 - window.x1, output, window.x1, y);
        if (x2 < window.x2) WriteRow(black.data(), window.x2 - x2, output, x2, y);
        ReadRow(source, x1, y, n, s.data());
        // Source and plate are matched by their offset within the frame, not by coordinate: with
        // the source starting at x 100 and the plate at 0, source column 130 pairs with plate
        // column 30. This stays inside the plate because Render lets only equal sizes through.
        ReadRow(plate, plate.frame.x1 + (x1 - f.x1), plate.frame.y1 + (y - f.y1), n, p.data());
        rows.lift(s.data(), p.data(), o.data(), n, lift);
        WriteRow(o.data(), n, output, x1, y);
      },
      poll);
}

// Reads clips and controls, fetches the images, checks them, and then takes one of three ways:
// copy the source, fail on a size mismatch, or equalize.
OfxStatus Render(OfxImageEffectHandle effect, OfxPropertySetHandle in_args, OfxPropertySetHandle) {
  OfxStatus status = kOfxStatOK;
  const auto [time, window] = ReadRenderArgs(status, in_args);
  const Clip source_clip = GetClip(status, effect, kOfxImageEffectSimpleSourceClipName);
  const Clip plate_clip = GetClip(status, effect, kPlateClip);
  const Clip output_clip = GetClip(status, effect, kOfxImageEffectOutputClipName);
  const bool has_plate = Connected(status, plate_clip);
  const Controls controls = ReadControls(status, effect, time);
  // Nothing has been fetched yet, so this return has no images to give back.
  if (status != kOfxStatOK) return status;

  ClipImage output, source, plate;
  FetchImage(status, output, output_clip.handle, time);
  FetchImage(status, source, source_clip.handle, time);
  if (status == kOfxStatOK && has_plate) {
    // Fetched directly, not through FetchImage, so that this one result can be looked at before it
    // reaches the status.
    const OfxStatus got = plate.Fetch(plate_clip.handle, time);
    // A connected plate with no image at this time passes the source through.
    if (got != kOfxStatFailed) status = got;
  }
  const ImageView &o = output.view(), &s = source.view(), &pl = plate.view();
  // A plate without an image is passed as null and so takes no part in the depth comparison.
  CheckRenderImages(status, window, o, {&s, pl.data != nullptr ? &pl : nullptr});
  if (status == kOfxStatOK) {
    const AbortPoll poll = {effect};
    // Covers both a plate that is absent and one with no pixels; the latter must not reach
    // MeasureFrame, which reads the first pixel.
    if (pl.data == nullptr || pl.width() == 0 || pl.height() == 0) {
      CopyWindow(s, o, window);
    } else if (pl.width() != s.width() || pl.height() != s.height()) {
      PersistentError(effect, kSizeMismatchText, pl.width(), pl.height(), s.width(), s.height());
      status = kOfxStatFailed;
    } else {
      // Takes down a size message left by an earlier render. Only the second suite has persistent
      // messages, so there is nothing to clear without it.
      if (Host().message2 != nullptr) Host().message2->clearPersistentMessage(effect);
      // Byte images are worked in 8-bit pixels, every other depth in float. One test is enough for
      // all images because CheckRenderImages has required the inputs to share the output's depth.
      status = o.depth == Depth::kByte ? EqualizeWindow<Depth8>(s, pl, o, window, controls, poll)
                                       : EqualizeWindow<DepthF>(s, pl, o, window, controls, poll);
    }
  }
  // Every path after the first fetch comes through here, including the failed ones, so images
  // already fetched are released too.
  ReleaseImages(status, plate, source, output);
  return status;
}

// ---- the other actions ----------------------------------------------------

OfxStatus IsIdentity(OfxImageEffectHandle effect, OfxPropertySetHandle,
                     OfxPropertySetHandle out_args) {
  OfxStatus status = kOfxStatOK;
  const Clip plate = GetClip(status, effect, kPlateClip);
  const bool has_plate = Connected(status, plate);
  // The status has to be checked before has_plate is trusted: a failed query must not make the
  // effect an identity.
  if (status != kOfxStatOK) return status;
  // The default reply tells the host that this is no identity and that it must render.
  if (has_plate) return kOfxStatReplyDefault;
  // Without a plate there is nothing to lift by, so the host is told to use Source in place of a
  // render; this agrees with the copy Render makes in that case.
  Props(out_args, status).SetString(kOfxPropName, kOfxImageEffectSimpleSourceClipName);
  return status;
}

// The plate is read whole, whatever window is rendered: its peak and its
// sample colour are the frame's.
OfxStatus RegionsOfInterest(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                            OfxPropertySetHandle out_args) {
  return AskWholeClip(effect, in_args, out_args, kPlateClip, true);
}

// Makes the output carry the same components as the source. With anything other than RGBA or RGB,
// the choice is left to the host.
OfxStatus ClipPreferences(OfxImageEffectHandle effect, OfxPropertySetHandle,
                          OfxPropertySetHandle out_args) {
  OfxStatus status = kOfxStatOK;
  const Clip source = GetClip(status, effect, kOfxImageEffectSimpleSourceClipName);
  const std::string components = Props(source.props, status).String(kOfxImageEffectPropComponents);
  if (status != kOfxStatOK) return status;
  if (components != kOfxImageComponentRGBA && components != kOfxImageComponentRGB) {
    return kOfxStatReplyDefault;
  }
  // The property is named per clip: the prefix, then the output clip's name.
  const std::string name =
      std::string(kOfxImageClipPropComponents_) + kOfxImageEffectOutputClipName;
  Props(out_args, status).SetString(name.c_str(), components.c_str());
  return status;
}

// pickSample: the colour the unlocked render would find on this frame,
// written into sampleColour, and the lock turned on.
template <typename Depth>
OfxStatus FoundColour(const ImageView &plate, equalize::Screen screen, OfxImageEffectHandle effect,
                      double rgb[3]) {
  Controls c;
  c.screen = screen;
  equalize::SampleColour<Depth> sample = {};
  typename Depth::Peak peak = 0;
  // Runs the same measurement as a render with the lock off, so the picked colour is the one such
  // a render uses. The peak is needed for the call but not for the result.
  const OfxStatus status = MeasureFrame<Depth>(plate, c, AbortPoll{effect}, &sample, &peak);
  rgb[0] = Depth::WriteBack(sample.red);
  rgb[1] = Depth::WriteBack(sample.green);
  rgb[2] = Depth::WriteBack(sample.blue);
  return status;
}

// Measures the plate at the current time, releases it, and then writes the colour and the lock as
// one edit. It writes parameters, which is allowed in instance-changed but not in a render.
OfxStatus PickSample(OfxImageEffectHandle effect, OfxPropertySetHandle in_args) {
  OfxStatus status = kOfxStatOK;
  Props in(in_args, status);
  // Images may be fetched here only for a user's edit.
  if (in.String(kOfxPropChangeReason) != kOfxChangeUserEdited) return status;
  const OfxTime time = in.Double(kOfxPropTime);
  const Clip plate_clip = GetClip(status, effect, kPlateClip);
  const bool has_plate = Connected(status, plate_clip);
  const Controls controls = ReadControls(status, effect, time);
  if (status != kOfxStatOK) return status;
  // Tells the user why the button did nothing, then fails before an image is fetched or a
  // parameter touched.
  if (!has_plate) {
    Message(effect, "Pick Sample needs a clean plate: connect one to the CleanPlate input.");
    return kOfxStatFailed;
  }
  ClipImage plate;
  FetchImage(status, plate, plate_clip.handle, time);
  const ImageView &p = plate.view();
  // The measurement reads the plate's first pixel, so an empty one has to be turned away here.
  if (status == kOfxStatOK && (p.width() == 0 || p.height() == 0)) {
    Message(effect, "Pick Sample found no clean-plate pixels on this frame.");
    status = kOfxStatFailed;
  }
  double rgb[3] = {0, 0, 0};
  Chain(status, [&] {
    return p.depth == Depth::kByte ? FoundColour<Depth8>(p, controls.screen, effect, rgb)
                                   : FoundColour<DepthF>(p, controls.screen, effect, rgb);
  });
  // The image is given back before the parameters change; rgb already holds the result and does
  // not point into it.
  ReleaseImages(status, plate);

  const OfxParamHandle sample = GetParam(status, effect, kSampleColour.name);
  const OfxParamHandle lock = GetParam(status, effect, kLockSample.name);
  const OfxParamSetHandle params = ParamSet(status, effect);
  // Remembers whether the edit was really opened, so that paramEditEnd is called only to match a
  // paramEditBegin that succeeded.
  bool editing = false;
  Chain(status, [&] {
    const OfxStatus begun = Host().param->paramEditBegin(params, kPickSample.name);
    editing = begun == kOfxStatOK;
    return begun;
  });
  // Three doubles in the order red, green, blue, as an RGB parameter takes them. The colour is set
  // before the lock.
  Chain(status, [&] { return Host().param->paramSetValue(sample, rgb[0], rgb[1], rgb[2]); });
  // The literal is an int, the type a boolean parameter takes through the variadic call.
  Chain(status, [&] { return Host().param->paramSetValue(lock, 1); });
  if (editing) Always(status, [&] { return Host().param->paramEditEnd(params); });
  return status;
}

OfxStatus InstanceChanged(OfxImageEffectHandle effect, OfxPropertySetHandle in_args,
                          OfxPropertySetHandle) {
  OfxStatus status = kOfxStatOK;
  Props in(in_args, status);
  // Type and name are both compared, since a clip's change arrives through the same action and a
  // name alone would not tell the two apart.
  const std::string type = in.String(kOfxPropType);
  const std::string name = in.String(kOfxPropName);
  if (status != kOfxStatOK) return status;
  if (type == kOfxTypeParameter && name == kPickSample.name) return PickSample(effect, in_args);
  return kOfxStatReplyDefault;
}

// Run searches this table by name, and an action missing from it gets the default reply. Load,
// unload and describe are not listed because Run answers them before it looks here.
constexpr ActionEntry kActions[] = {
    {kOfxImageEffectActionDescribeInContext, DescribeInContext},
    {kOfxImageEffectActionRender, Render},
    {kOfxImageEffectActionIsIdentity, IsIdentity},
    {kOfxImageEffectActionGetRegionOfDefinition, SourceRegionOfDefinition},
    {kOfxImageEffectActionGetRegionsOfInterest, RegionsOfInterest},
    {kOfxImageEffectActionGetClipPreferences, ClipPreferences},
    {kOfxActionInstanceChanged, InstanceChanged},
};
// Used as a template argument by reference, so it must have static storage, as a constant at
// namespace scope does. The count is taken from the table and follows it when entries are added.
constexpr PluginSpec kPlugin = {kIdentifier, kDescription, kActions, std::size(kActions)};

}  // namespace

// Returns the address of a static record, so the pointer is the same on each call and stays good
// while the binary is loaded.
OfxPlugin *EqualizerPlugin() { return PluginOf<kPlugin>(); }

}  // namespace ofx

}  // namespace morvalen
