// The equalization kernel, written once for the three depths: set-up, the
// two passes over the frame, the write-back of the sample colour and the
// release. What differs per depth lives in equalize_depth.h.
#include "equalize.h"

#include <cstddef>
#include <cstdint>

#include "equalize_depth.h"
#include "error_chain.h"
#include "param_stream.h"
#include "params.h"
#include "suite_access.h"

namespace {

constexpr AEGP_PluginID kPluginId = 0;

// A host buffer, walked row by row with its own stride.
template <typename Pixel>
struct Plane {
  Pixel *base;
  std::ptrdiff_t stride;  // in pixels
  Pixel *Row(A_long y) const { return base + static_cast<std::ptrdiff_t>(y) * stride; }
};

template <typename Pixel>
Plane<Pixel> PlaneOf(const PF_EffectWorld &world) {
  return {static_cast<Pixel *>(world.data),
          static_cast<std::ptrdiff_t>(world.rowbytes) / static_cast<std::ptrdiff_t>(sizeof(Pixel))};
}

enum class Geometry { kValid, kEmpty, kInvalid };

// Once per call, before anything is touched: every buffer must hold the clean
// plate's width × height within its own rows, each row starting on a whole
// pixel, so the loops need no checks.
Geometry CheckGeometry(const PF_EffectWorld *source, const PF_EffectWorld *output,
                       const PF_EffectWorld *plate, int pixel_bytes) {
  const PF_EffectWorld *const worlds[] = {plate, source, output};
  for (const PF_EffectWorld *w : worlds) {
    if (w == nullptr || w->width < 0 || w->height < 0 || w->rowbytes < 0) {
      return Geometry::kInvalid;
    }
  }
  if (plate->width == 0 || plate->height == 0) return Geometry::kEmpty;
  for (const PF_EffectWorld *w : worlds) {
    if (w->data == nullptr || w->width < plate->width || w->height < plate->height ||
        static_cast<int64_t>(w->rowbytes) < static_cast<int64_t>(w->width) * pixel_bytes ||
        w->rowbytes % pixel_bytes != 0) {
      return Geometry::kInvalid;
    }
  }
  return Geometry::kValid;
}

template <typename Pixel>
struct ScreenChannels {
  decltype(&Pixel::red) screen, other1, other2;
};

template <typename Pixel>
ScreenChannels<Pixel> ScreenChannelsOf(A_long screen_color) {
  switch (screen_color) {
    case 1:
      return {&Pixel::red, &Pixel::green, &Pixel::blue};
    case 3:
      return {&Pixel::blue, &Pixel::red, &Pixel::green};
    default:  // 2, and any value the popup should not hold
      return {&Pixel::green, &Pixel::red, &Pixel::blue};
  }
}

template <typename Depth>
struct SampleColour {
  typename Depth::SampleChannel red, green, blue;
};

// One packed W × H scratch world from the host.
template <typename Depth>
class ScratchMap {
 public:
  using Pixel = typename Depth::Pixel;

  void New(PF_Err &err, const AEGP_WorldSuite3 *suite, A_long width, A_long height) {
    Chain(err, [&] {
      AEGP_WorldH world = nullptr;
      const A_Err result = suite->AEGP_New(kPluginId, Depth::kMapType, width, height, &world);
      if (result == 0) world_ = world;
      return result;
    });
  }
  void FetchBase(PF_Err &err, const AEGP_WorldSuite3 *suite) {
    Chain(err, [&] {
      const A_Err result = Depth::MapBase(suite, world_, &base_);
      // A world without pixels would be written through a null pointer.
      return result == 0 && base_ == nullptr ? PF_Err_BAD_CALLBACK_PARAM : result;
    });
  }
  A_Err Dispose(const AEGP_WorldSuite3 *suite) {
    if (world_ == nullptr) return 0;
    AEGP_WorldH world = world_;
    world_ = nullptr;
    return suite->AEGP_Dispose(world);
  }
  Pixel *base() const { return base_; }

 private:
  AEGP_WorldH world_ = nullptr;
  Pixel *base_ = nullptr;
};

// The buffers of one frame: W × H from the clean plate bound every loop.
template <typename Depth>
struct Frame {
  using Pixel = typename Depth::Pixel;
  A_long width, height;
  Plane<Pixel> source, plate, output;
  Pixel *source_map, *plate_map;  // packed
  ScreenChannels<Pixel> screen;

  Pixel *MapRow(Pixel *map, A_long y) const {
    return map + static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(width);
  }
};

// After each row but the first: rows done so far, out of the frame's height.
PF_Err RowDone(PF_InData *in_data, A_long y, A_long height) {
  return y > 0 ? PF_PROGRESS(in_data, y + 1, height) : PF_Err_NONE;
}

// First pass: both dominance maps, the peak plate dominance and, when not
// locked, the sample colour climbing through the clean plate in scan order.
template <typename Depth>
PF_Err MeasureDominance(PF_InData *in_data, const Frame<Depth> &f, bool locked,
                        SampleColour<Depth> *sample, typename Depth::Peak *peak) {
  using Pixel = typename Depth::Pixel;
  using Channel = typename Depth::Channel;
  const ScreenChannels<Pixel> c = f.screen;
  for (A_long y = 0; y < f.height; ++y) {
    const Pixel *s = f.source.Row(y);
    const Pixel *p = f.plate.Row(y);
    Pixel *a = f.MapRow(f.source_map, y);
    Pixel *b = f.MapRow(f.plate_map, y);
    for (A_long x = 0; x < f.width; ++x) {
      const Channel ds = Depth::Dominance(s[x].*c.screen, s[x].*c.other1, s[x].*c.other2);
      const Channel dp = Depth::Dominance(p[x].*c.screen, p[x].*c.other1, p[x].*c.other2);
      a[x] = Pixel{s[x].alpha, ds, ds, ds};
      b[x] = Pixel{p[x].alpha, dp, dp, dp};
      if (dp > *peak) *peak = dp;
      // Ties replace; brighter in two channels but darker in the third never does.
      if (!locked) {
        const auto red = Depth::PlateSample(p[x].red);
        const auto green = Depth::PlateSample(p[x].green);
        const auto blue = Depth::PlateSample(p[x].blue);
        if (sample->red <= red && sample->green <= green && sample->blue <= blue) {
          *sample = {red, green, blue};
        }
      }
    }
    if (const PF_Err err = RowDone(in_data, y, f.height)) return err;
  }
  return PF_Err_NONE;
}

// Second pass: each pixel lifted towards the sample colour by the plate's
// deficit, weighted by how much screen shows through.
template <typename Depth>
PF_Err LiftTowardsSample(PF_InData *in_data, const Frame<Depth> &f,
                         const SampleColour<Depth> &sample, typename Depth::Peak peak) {
  using Pixel = typename Depth::Pixel;
  using Channel = typename Depth::Channel;
  for (A_long y = 0; y < f.height; ++y) {
    const Pixel *s = f.source.Row(y);
    const Pixel *p = f.plate.Row(y);
    const Pixel *a = f.MapRow(f.source_map, y);
    const Pixel *b = f.MapRow(f.plate_map, y);
    Pixel *o = f.output.Row(y);
    for (A_long x = 0; x < f.width; ++x) {
      // Both maps are normalised by the plate's peak; a zero dominance stays 0.
      const Channel visibility =
          Depth::Visibility(Depth::Normalise(a[x].red, peak), Depth::Normalise(b[x].red, peak));
      const Pixel out = {Depth::Alpha(s[x].alpha, p[x].alpha),
                         Depth::Colour(s[x].red, p[x].red, sample.red, visibility),
                         Depth::Colour(s[x].green, p[x].green, sample.green, visibility),
                         Depth::Colour(s[x].blue, p[x].blue, sample.blue, visibility)};
      o[x] = out;
    }
    if (const PF_Err err = RowDone(in_data, y, f.height)) return err;
  }
  return PF_Err_NONE;
}

// The no-data stream type has no value to give back.
void ReleaseSampleValue(ParamStream &stream) {
  if (stream.type() != AEGP_StreamType_NO_DATA) stream.DisposeValue();
}

template <typename Depth>
PF_Err EqualizeFrame(PF_InData *in_data, PF_EffectWorld *source, PF_EffectWorld *output,
                     const EqualizeInfo *info) {
  using Pixel = typename Depth::Pixel;
  if (in_data == nullptr || info == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_EffectWorld *plate = info->cleanPlate;
  switch (CheckGeometry(source, output, plate, sizeof(Pixel))) {
    case Geometry::kInvalid:
      return PF_Err_BAD_CALLBACK_PARAM;
    case Geometry::kEmpty:
      // No first pixel to sample and nothing to render: done before any host call.
      return PF_Err_NONE;
    case Geometry::kValid:
      break;
  }
  const A_long width = plate->width;
  const A_long height = plate->height;
  const bool locked = info->lockSample != 0;

  SuiteAccess access(in_data->pica_basicP);  // released last, when the call ends
  const AEGP_WorldSuite3 *map_suite = Depth::kMapSuiteVersion == kAEGPWorldSuiteVersion2
                                          ? access.WorldSuite2()
                                          : access.WorldSuite3();
  const AEGP_WorldSuite3 *world_suite = access.WorldSuite3();
  const AegpSuites aegp = AcquireAegpSuites(access);

  PF_Err err = PF_Err_NONE;
  ScratchMap<Depth> source_map;
  ScratchMap<Depth> plate_map;
  ParamStream sample_stream(aegp);

  source_map.New(err, map_suite, width, height);
  plate_map.New(err, map_suite, width, height);
  if (!Depth::kMapBaseAfterStream) {
    source_map.FetchBase(err, world_suite);
    plate_map.FetchBase(err, world_suite);
  }
  // The parameter's own value at layer time 0, before any expression, whatever the frame.
  sample_stream.Open(err, in_data->effect_ref, PARAM_SAMPLE_COLOR, ParamStream::Read::kTypeAndValue,
                     AEGP_LTimeMode_LayerTime, true);
  if (Depth::kMapBaseAfterStream) {
    source_map.FetchBase(err, world_suite);
    plate_map.FetchBase(err, world_suite);
  }
  Chain(err, [&] { return PF_ABORT(in_data); });

  const Frame<Depth> frame = {width,
                              height,
                              PlaneOf<Pixel>(*source),
                              PlaneOf<Pixel>(*plate),
                              PlaneOf<Pixel>(*output),
                              source_map.base(),
                              plate_map.base(),
                              ScreenChannelsOf<Pixel>(info->screenColor)};
  SampleColour<Depth> sample = {};
  typename Depth::Peak peak = 0;
  if (err == PF_Err_NONE) {
    if (locked) {
      const AEGP_ColorVal &c = sample_stream.value().val.color;
      sample = {Depth::LockedSample(c.red), Depth::LockedSample(c.green),
                Depth::LockedSample(c.blue)};
    } else {
      const Pixel &first = frame.plate.Row(0)[0];
      sample = {Depth::PlateSample(first.red), Depth::PlateSample(first.green),
                Depth::PlateSample(first.blue)};
    }
  }
  Chain(err, [&] { return MeasureDominance(in_data, frame, locked, &sample, &peak); });

  if (err == PF_Err_NONE) {
    if (!locked) {
      // Other stream types go back as read; a refused write changes nothing here.
      if (sample_stream.type() == AEGP_StreamType_COLOR) {
        AEGP_ColorVal &c = sample_stream.value().val.color;
        c.red = Depth::WriteBack(sample.red);
        c.green = Depth::WriteBack(sample.green);
        c.blue = Depth::WriteBack(sample.blue);
      }
      sample_stream.SetValue();
    }
    if (!Depth::kValueHeldToFinish) ReleaseSampleValue(sample_stream);
    Chain(err, [&] { return PF_ABORT(in_data); });
  }
  Chain(err, [&] { return LiftTowardsSample(in_data, frame, sample, peak); });
  Chain(err, [&] { return PF_ABORT(in_data); });
  if (Depth::kValueHeldToFinish && err == PF_Err_NONE) {
    ReleaseSampleValue(sample_stream);
    Chain(err, [&] { return PF_ABORT(in_data); });
  }

  // Release, on every road, in this order; the suites follow with `access`.
  ReleaseSampleValue(sample_stream);
  Always(err, [&] { return source_map.Dispose(world_suite); });
  Always(err, [&] { return plate_map.Dispose(world_suite); });
  Always(err, [&] { return sample_stream.DisposeStream(); });
  Always(err, [&] { return sample_stream.DisposeEffect(); });
  return err;
}

}  // namespace

PF_Err Equalize8(PF_InData *in_data, PF_EffectWorld *source, PF_EffectWorld *output,
                 const EqualizeInfo *info) {
  return EqualizeFrame<Depth8>(in_data, source, output, info);
}

PF_Err Equalize16(PF_InData *in_data, PF_EffectWorld *source, PF_EffectWorld *output,
                  const EqualizeInfo *info) {
  return EqualizeFrame<Depth16>(in_data, source, output, info);
}

PF_Err EqualizeFloat(PF_InData *in_data, PF_EffectWorld *source, PF_EffectWorld *output,
                     const EqualizeInfo *info) {
  return EqualizeFrame<DepthFloat>(in_data, source, output, info);
}
