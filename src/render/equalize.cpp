// The equalization kernel's host side, written once for the three depths:
// set-up, the two passes over the frame (the shared frame arithmetic of
// equalize/frame.h on the host's buffers), the write-back of the sample
// colour and the release. What differs per depth lives in equalize_depth.h;
// the work on each row, in the row kernels of equalize_rows.h.
#include "equalize.h"

#include <cstddef>
#include <cstdint>

#include "equalize_depth.h"
#include "equalize_rows.h"
#include "error_chain.h"
#include "frame.h"
#include "param_stream.h"
#include "params.h"
#include "suite_access.h"

namespace morvalen {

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
  return {reinterpret_cast<Pixel *>(world.data),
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

equalize::Screen ScreenFor(A_long screen_color) {
  switch (screen_color) {
    case SCREEN_RED:
      return equalize::Screen::kRed;
    case SCREEN_BLUE:
      return equalize::Screen::kBlue;
    default:  // SCREEN_GREEN, and any value the popup should not hold
      return equalize::Screen::kGreen;
  }
}

template <typename Depth>
using SampleColour = equalize::SampleColour<Depth>;

// One packed W × H scratch world from the host. The kernels work straight
// from source and plate, so the maps are created, based and released as the
// host expects but never touched.
template <typename Depth>
class ScratchMap {
 public:
  using Pixel = typename Depth::Pixel;

  template <typename WorldSuite>
  void New(PF_Err &err, const WorldSuite *suite, A_long width, A_long height) {
    Chain(err, [&] {
      AEGP_WorldH world = nullptr;
      const A_Err result = suite->AEGP_New(kPluginId, Depth::kMapType, width, height, &world);
      world_ = world;  // a world the host wrote with an error is disposed of too
      return result;
    });
  }
  void FetchBase(PF_Err &err, const AEGP_WorldSuite3 *suite) {
    Chain(err, [&] {
      Pixel *base = nullptr;
      const A_Err result = Depth::MapBase(suite, world_, &base);
      // A world without pixels is one the host could not give.
      return result == 0 && base == nullptr ? PF_Err_BAD_CALLBACK_PARAM : result;
    });
  }
  A_Err Dispose(const AEGP_WorldSuite3 *suite) {
    if (world_ == nullptr) return 0;
    AEGP_WorldH world = world_;
    world_ = nullptr;
    return suite->AEGP_Dispose(world);
  }

 private:
  AEGP_WorldH world_ = nullptr;
};

// Each version of the AEGP World Suite is a table of its own.
template <typename WorldSuite>
const WorldSuite *WorldSuiteOf(SuiteAccess &access);
template <>
const AEGP_WorldSuite2 *WorldSuiteOf(SuiteAccess &access) {
  return access.WorldSuite2();
}
template <>
const AEGP_WorldSuite3 *WorldSuiteOf(SuiteAccess &access) {
  return access.WorldSuite3();
}

// The buffers of one frame: W × H from the clean plate bound every loop.
template <typename Depth>
struct Frame {
  using Pixel = typename Depth::Pixel;
  A_long width, height;
  Plane<Pixel> source, plate, output;
  equalize::Screen screen;
  const equalize::DepthRows<Pixel> *rows;  // of the instruction set picked for the frame
};

// After each row but the first: rows done so far, out of the frame's height.
PF_Err RowDone(PF_InData *in_data, A_long y, A_long height) {
  return y > 0 ? PF_PROGRESS(in_data, y + 1, height) : PF_Err_NONE;
}

// First pass, over the clean plate alone (equalize::MeasurePlate).
template <typename Depth>
PF_Err MeasureDominance(PF_InData *in_data, const Frame<Depth> &f, bool locked,
                        SampleColour<Depth> *sample, typename Depth::Peak *peak) {
  return equalize::MeasurePlate<Depth>(
      *f.rows, f.width, f.height, f.screen, locked, [&](A_long y) { return f.plate.Row(y); },
      [&](A_long y) { return RowDone(in_data, y, f.height); }, sample, peak);
}

// Second pass, straight from source and plate (equalize::LiftRows).
template <typename Depth>
PF_Err LiftTowardsSample(PF_InData *in_data, const Frame<Depth> &f,
                         const SampleColour<Depth> &sample, typename Depth::Peak peak) {
  const auto lift = equalize::LiftFor<Depth>(
      f.screen, sample, peak, equalize::StreamsOutput<typename Depth::Pixel>(f.width, f.height));
  return equalize::LiftRows(
      f.height,
      [&](A_long y) {
        f.rows->lift(f.source.Row(y), f.plate.Row(y), f.output.Row(y), f.width, lift);
      },
      [&](A_long y) { return RowDone(in_data, y, f.height); });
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
  const typename Depth::MapSuite *map_suite = WorldSuiteOf<typename Depth::MapSuite>(access);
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
                              ScreenFor(info->screenColor),
                              &equalize::RowKernelsFor(equalize::ProcessorIsa()).Of<Pixel>()};
  SampleColour<Depth> sample = {};
  typename Depth::Peak peak = 0;
  if (err == PF_Err_NONE) {
    if (locked) {
      const AEGP_ColorVal &c = sample_stream.value().val.color;
      sample = equalize::LockedSampleOf<Depth>(c.redF, c.greenF, c.blueF);
    } else {
      sample = equalize::PlateSampleOf<Depth>(frame.plate.Row(0)[0]);
    }
  }
  Chain(err, [&] { return MeasureDominance(in_data, frame, locked, &sample, &peak); });

  if (err == PF_Err_NONE) {
    if (!locked) {
      // Other stream types go back as read; a refused write changes nothing here.
      if (sample_stream.type() == AEGP_StreamType_COLOR) {
        AEGP_ColorVal &c = sample_stream.value().val.color;
        c.redF = Depth::WriteBack(sample.red);
        c.greenF = Depth::WriteBack(sample.green);
        c.blueF = Depth::WriteBack(sample.blue);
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

}  // namespace morvalen
