// The row kernels, written once over an instruction-set wrapper of simd.h
// and a shell's pixel types; each shell's SSE2 and AVX2 translation units
// build their own copy (internal linkage, as in simd.h).
//
// What they compute, on a full scale S (255, 32768, or 1.0 for float), with
// s the source pixel, p the clean-plate pixel, D(v) = max(0, v.screen −
// max(v.other1, v.other2)) the screen dominance, peak the largest D over the
// plate (first pass) and the sample colour locked or climbing the plate:
//   a = D(s) × S / peak, b = D(p) × S / peak     (both 0 when peak is 0)
//   visibility = a where b is 0 (or S, in integers), else S × a / b
//   out.c = s.c + max(0, sample.c − p.c) × visibility / S   (red, green, blue)
//   out.alpha = s.alpha + p.alpha × alpha visibility / S, the alpha
//               visibility being the visibility of s.alpha over p.alpha;
//               float: out.alpha = p.alpha.
// Integers truncate every quotient and limit a to what the channel holds,
// the visibility and every sum to S. Float takes a, b, the visibility and
// the deficit in double precision, rounded to single, and limits nothing.
//
// A row is walked in blocks of four vectors of pixels; a last, shorter block
// (and, when the output is streamed, a first one up to a vector boundary of
// the output) is worked on a copy padded with its last pixel, so that every
// pixel goes through the same arithmetic.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "rows.h"
#include "simd.h"

namespace morvalen {

namespace equalize {
namespace {

// Own small helpers rather than std templates, whose shared instances could
// come from the AVX2 copy.
template <typename T>
constexpr T Max(T a, T b) {
  return a < b ? b : a;
}
template <typename T>
constexpr T Min(T a, T b) {
  return b < a ? b : a;
}

// The channels of a screen colour as pixel positions.
template <Screen kScreen>
struct ScreenOf {
  static constexpr int kChannel = static_cast<int>(kScreen);
  static constexpr int kOther1 = kScreen == Screen::kRed ? 2 : 1;
  static constexpr int kOther2 = kScreen == Screen::kBlue ? 2 : 3;
};

template <Screen kScreen>
using ScreenTag = std::integral_constant<Screen, kScreen>;

// Calls work(ScreenTag<screen>{}), so that the screen's channels are constants.
template <typename Work>
void WithScreen(Screen screen, Work &&work) {
  switch (screen) {
    case Screen::kRed:
      return work(ScreenTag<Screen::kRed>{});
    case Screen::kBlue:
      return work(ScreenTag<Screen::kBlue>{});
    case Screen::kGreen:
      return work(ScreenTag<Screen::kGreen>{});
  }
}

template <typename Pixel>
void PadFrom(const Pixel *row, int32_t n, Pixel *block, int size) {
  std::memcpy(block, row, sizeof(Pixel) * static_cast<size_t>(n));
  for (int i = static_cast<int>(n); i < size; ++i) block[i] = row[n - 1];
}

// The sample colour climbs, pixel by pixel in scan order, through clean-plate
// pixels at least as bright in all three channels; ties replace it.
template <typename Pixel, typename Channel>
void Climb(const Pixel *plate, int n, PlateMeasure<Channel> *m) {
  for (int i = 0; i < n; ++i) {
    const Pixel &p = plate[i];
    if (m->red <= p.red && m->green <= p.green && m->blue <= p.blue) {
      m->red = p.red;
      m->green = p.green;
      m->blue = p.blue;
    }
  }
}

// How far ahead of the block being measured the first pass asks for the
// plate: that pass only streams it, and the processor's own prefetching
// falls behind while each block is worked on. 2,048 bytes are 32 cache
// lines, 16 blocks ahead in AVX2 and 32 in SSE2, and a small part of the
// 32 KiB first-level cache: a line asked for is still there when its block
// is reached.
constexpr size_t kMeasureAheadBytes = 2048;
// One hint per cache line, the unit the processor fetches.
constexpr size_t kCacheLineBytes = 64;

// First pass over one plate row: block(const Pixel *) takes kBlock pixels.
// Padding with the last pixel changes neither the peak nor the sample.
template <int kBlock, typename Pixel, typename Block>
void MeasureBlocks(const Pixel *plate, int32_t width, Block &&block) {
  int32_t x = 0;
  for (; width - x >= kBlock; x += kBlock) {
    // A hint only, as an address: it never faults, past the row's end included.
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(plate + x) + kMeasureAheadBytes;
    for (size_t b = 0; b < sizeof(Pixel) * kBlock; b += kCacheLineBytes) {
      _mm_prefetch(reinterpret_cast<const char *>(ahead + b), _MM_HINT_T0);
    }
    block(plate + x);
  }
  if (x < width) {
    Pixel padded[kBlock];
    PadFrom(plate + x, width - x, padded, kBlock);
    block(padded);
  }
}

// Second pass over one row: run(s, p, o, n, stream) takes n pixels, a
// multiple of kBlock up to kRun; streamed stores need o on a kAlign boundary.
template <int kBlock, int kRun, int kAlign, typename Pixel, typename Run>
void LiftBlocks(const Pixel *s, const Pixel *p, Pixel *o, int32_t width, bool stream, Run &&run) {
  static_assert(kRun % kBlock == 0, "runs are whole blocks");
  const auto partial = [&](int32_t at, int32_t n) {
    Pixel ts[kBlock], tp[kBlock], to[kBlock];
    PadFrom(s + at, n, ts, kBlock);
    PadFrom(p + at, n, tp, kBlock);
    run(ts, tp, to, kBlock, false);
    std::memcpy(o + at, to, sizeof(Pixel) * static_cast<size_t>(n));
  };
  int32_t x = 0;
  if (stream) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(o);
    if (address % sizeof(Pixel) != 0) {
      stream = false;  // no whole pixel starts on a vector boundary
    } else if (const int32_t head =
                   static_cast<int32_t>((kAlign - address % kAlign) % kAlign / sizeof(Pixel))) {
      x = Min(head, width);
      partial(0, x);
    }
  }
  while (width - x >= kBlock) {
    const int32_t n = Min<int32_t>((width - x) / kBlock * kBlock, kRun);
    run(s + x, p + x, o + x, n, stream);
    x += n;
  }
  if (x < width) partial(x, width - x);
  if (stream) _mm_sfence();
}

// Pixels worked step by step together: long enough for each step's loop to
// overlap its iterations, short enough to stay in the first-level cache.
constexpr int kRun = 128;

// The largest of every kStride-th lane from kFirst on, folded into *peak.
template <typename V, int kStride, int kFirst, typename Channel>
void FoldPeak(typename V::I lanes, Channel *peak) {
  alignas(32) Channel c[V::kBytes / sizeof(Channel)];
  V::Store(c, lanes);
  for (size_t i = kFirst; i < V::kBytes / sizeof(Channel); i += kStride) *peak = Max(*peak, c[i]);
}

// What the 8- and 16-bit row kernels do differently: the lane width, the
// full scale, the normalisation and visibility with their limits, the
// weighting and its limited sum, how pixels split into planes and merge back.
// Both read a plate alpha of 0 or full scale as leaving the source alpha as
// the alpha visibility.
template <typename V, typename PixelT>
struct Lanes8 {
  using I = typename V::I;
  using Pixel = PixelT;
  using Channel = uint8_t;
  using Peak = Peak8<V>;
  static constexpr int kChannelBits = 8;
  static constexpr Channel kFull = 255;

  EQUALIZE_INLINE static I Set(Channel c) { return V::Set8(c); }
  EQUALIZE_INLINE static I CmpEq(I a, I b) { return V::CmpEq8(a, b); }
  EQUALIZE_INLINE static I MaxU(I a, I b) { return V::MaxU8(a, b); }
  EQUALIZE_INLINE static I SubsU(I a, I b) { return V::SubsU8(a, b); }

  // Whole pixels, one 32-bit lane each.
  EQUALIZE_INLINE static I SetPixel(uint64_t v) { return V::Set32(static_cast<uint32_t>(v)); }
  template <int n>
  EQUALIZE_INLINE static I PixelSll(I x) {
    return V::template Sll32<n>(x);
  }
  template <int n>
  EQUALIZE_INLINE static I PixelSrl(I x) {
    return V::template Srl32<n>(x);
  }
  EQUALIZE_INLINE static I PixelIsZero(I x) { return V::CmpEq32(x, V::Zero()); }

  EQUALIZE_INLINE static void Split(const Pixel *px, Planes<V> *planes) { Split8<V>(px, planes); }
  template <bool kStream>
  EQUALIZE_INLINE static void Merge(const Planes<V> &planes, Pixel *px) {
    Merge8<V, kStream>(planes, px);
  }

  EQUALIZE_INLINE static I Dominance(I screen, I other1, I other2) {
    return Dominance8<V>(screen, other1, other2);
  }
  EQUALIZE_INLINE static Peak PeakOf(Channel peak) { return Peak8Of<V>(peak); }
  // Normalised (limited to 255), then the quotient.
  EQUALIZE_INLINE static I Visibility(I ds, I dp, const Peak &peak) {
    return DominanceVisibility8<V>(ds, dp, peak);
  }
  EQUALIZE_INLINE static I AlphaVisibility(I sa, I pa) { return AlphaVisibility8<V>(sa, pa); }

  // A visibility as the weighting takes it, split once for three channels
  // into its even and odd bytes, each in a 16-bit lane.
  struct Weight {
    I even, odd;
  };
  EQUALIZE_INLINE static Weight WeightOf(I v) {
    return {V::And(v, V::Set16(0x00FF)), V::template Srl16<8>(v)};
  }
  // s + ⌊d × w / 255⌋, limited to 255.
  EQUALIZE_INLINE static I AddWeighted(I s, I d, const Weight &w) {
    return V::AddsU8(s, Weight8<V>(d, w.even, w.odd));
  }
};

template <typename V, typename PixelT>
struct Lanes16 {
  using I = typename V::I;
  using Pixel = PixelT;
  using Channel = uint16_t;
  using Peak = Peak16<V>;
  static constexpr int kChannelBits = 16;
  static constexpr Channel kFull = 32768;

  EQUALIZE_INLINE static I Set(Channel c) { return V::Set16(c); }
  EQUALIZE_INLINE static I CmpEq(I a, I b) { return V::CmpEq16(a, b); }
  EQUALIZE_INLINE static I MaxU(I a, I b) { return V::MaxU16(a, b); }
  EQUALIZE_INLINE static I SubsU(I a, I b) { return V::SubsU16(a, b); }

  // Whole pixels, one 64-bit lane each.
  EQUALIZE_INLINE static I SetPixel(uint64_t v) { return V::Set64(v); }
  template <int n>
  EQUALIZE_INLINE static I PixelSll(I x) {
    return V::template Sll64<n>(x);
  }
  template <int n>
  EQUALIZE_INLINE static I PixelSrl(I x) {
    return V::template Srl64<n>(x);
  }
  // SSE2 compares 32-bit lanes at most: both halves of a pixel must be 0, and
  // 0xB1 (lanes 1, 0, 3, 2) puts each half beside the other.
  EQUALIZE_INLINE static I PixelIsZero(I x) {
    const I half = V::CmpEq32(x, V::Zero());
    return V::And(half, V::template Shuffle32<0xB1>(half));
  }

  EQUALIZE_INLINE static void Split(const Pixel *px, Planes<V> *planes) { Split16<V>(px, planes); }
  template <bool kStream>
  EQUALIZE_INLINE static void Merge(const Planes<V> &planes, Pixel *px) {
    Merge16<V, kStream>(planes, px);
  }

  EQUALIZE_INLINE static I Dominance(I screen, I other1, I other2) {
    return Dominance16<V>(screen, other1, other2);
  }
  EQUALIZE_INLINE static Peak PeakOf(Channel peak) { return Peak16Of<V>(peak); }
  // Normalised (limited to 65535, so above full scale), then the quotient.
  EQUALIZE_INLINE static I Visibility(I ds, I dp, const Peak &peak) {
    return DominanceVisibility16<V>(ds, dp, peak);
  }
  EQUALIZE_INLINE static I AlphaVisibility(I sa, I pa) { return Visibility16x2<V>(sa, pa); }

  using Weight = I;
  EQUALIZE_INLINE static Weight WeightOf(I v) { return v; }
  // s + ⌊d × w / 32768⌋, limited to 32768.
  EQUALIZE_INLINE static I AddWeighted(I s, I d, const Weight &w) {
    return AddLimited16<V>(s, Weight16<V>(d, w));
  }
};

template <typename V, typename Pixels>
struct Kernels {
  using I = typename V::I;
  using F = typename V::F;
  using PixelFloat = typename Pixels::PixelFloat;

  // ---- first pass --------------------------------------------------------

  // Within each pixel, channel From moved to where channel To is.
  template <typename L, int kFrom, int kTo>
  static I Align(I x) {
    constexpr int kBits = L::kChannelBits * (kTo > kFrom ? kTo - kFrom : kFrom - kTo);
    if constexpr (kTo > kFrom) {
      return L::template PixelSll<kBits>(x);
    } else {
      return L::template PixelSrl<kBits>(x);
    }
  }

  // The sample colour in every pixel's place. Alpha counts as 0, so a pixel
  // the sample does not exceed tests all zero.
  template <typename L, typename Measure>
  static I SampleOf(const Measure &m) {
    constexpr int kBits = L::kChannelBits;
    return L::SetPixel(uint64_t{m.red} << kBits | uint64_t{m.green} << 2 * kBits |
                       uint64_t{m.blue} << 3 * kBits);
  }

  // 8 and 16 bits, on whole pixels: the dominance lands in the screen
  // channel's place; the other places hold what the peak ignores. A pixel
  // that the sample colour does not exceed in any channel sends the block
  // through Climb.
  template <typename L>
  static void MeasureRow(const typename L::Pixel *plate, int32_t width, Screen screen, bool climb,
                         PlateMeasure<typename L::Channel> *m) {
    using Pixel = typename L::Pixel;
    WithScreen(screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kStep = V::kBytes / sizeof(Pixel);
      const I zero = V::Zero();
      I peak = zero;
      I sample = SampleOf<L>(*m);
      MeasureBlocks<4 * kStep>(plate, width, [&](const Pixel *px) {
        I hits = zero;
        for (int i = 0; i < 4; ++i) {
          const I x = V::Load(px + i * kStep);
          const I d = L::Dominance(x, Align<L, C::kOther1, C::kChannel>(x),
                                   Align<L, C::kOther2, C::kChannel>(x));
          peak = L::MaxU(peak, d);
          hits = V::Or(hits, L::PixelIsZero(L::SubsU(sample, x)));
        }
        if (climb && V::MoveMask8(hits) != 0) {
          Climb(px, 4 * kStep, m);
          sample = SampleOf<L>(*m);
        }
      });
      FoldPeak<V, 4, C::kChannel>(peak, &m->peak);
    });
  }

  // Float, on planes: one vector of each channel per block.
  static void MeasureRowFloat(const PixelFloat *plate, int32_t width, Screen screen, bool climb,
                              MeasureFloat *m) {
    WithScreen(screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kBlock = V::kBytes / 4;
      F peak = V::ZeroF();
      F red = V::SetF(m->red), green = V::SetF(m->green), blue = V::SetF(m->blue);
      MeasureBlocks<kBlock>(plate, width, [&](const PixelFloat *px) {
        const PlanesF<V> p = SplitF<V>(px);
        peak = V::MaxF(peak, DominanceF<V>(p.c[C::kChannel], p.c[C::kOther1], p.c[C::kOther2]));
        const F under = V::AndF(V::AndF(V::CmpLeF(red, p.c[1]), V::CmpLeF(green, p.c[2])),
                                V::CmpLeF(blue, p.c[3]));
        if (climb && V::MoveMaskF(under) != 0) {
          Climb(px, kBlock, m);
          red = V::SetF(m->red);
          green = V::SetF(m->green);
          blue = V::SetF(m->blue);
        }
      });
      FoldPeak<V, 1, 0>(V::AsI(peak), &m->peak);
    });
  }

  // ---- second pass -------------------------------------------------------

  // 8 and 16 bits, in three steps over a run: the dominances of each pixel
  // with its planes kept, the visibilities (normalisations and quotient,
  // long chains that overlap best in a loop of their own), the output.
  template <typename L>
  static void LiftRow(const typename L::Pixel *source, const typename L::Pixel *plate,
                      typename L::Pixel *output, int32_t width,
                      const LiftConstants<typename L::Channel> &k) {
    using Pixel = typename L::Pixel;
    using Channel = typename L::Channel;
    WithScreen(k.screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kBlock = 4 * V::kBytes / sizeof(Pixel);
      const I red = L::Set(k.red), green = L::Set(k.green), blue = L::Set(k.blue);
      const I zero = V::Zero(), full = L::Set(L::kFull);
      // A frame without dominance (peak 0) makes every visibility 0.
      const bool has_peak = k.peak != 0;
      const typename L::Peak peak = L::PeakOf(has_peak ? k.peak : 1);
      LiftBlocks<kBlock, kRun, V::kBytes>(
          source, plate, output, width, k.stream,
          [&](const Pixel *s, const Pixel *p, Pixel *o, int32_t n, bool stream) {
            alignas(32) Channel source_dominance[kRun], plate_dominance[kRun];
            alignas(32) Channel visibility[kRun];
            Planes<V> kept[kRun / kBlock][2];
            const int32_t blocks = n / kBlock;
            for (int32_t i = 0; i < blocks; ++i) {
              Planes<V> &sp = kept[i][0], &pp = kept[i][1];
              L::Split(s + kBlock * i, &sp);
              L::Split(p + kBlock * i, &pp);
              V::Store(source_dominance + kBlock * i,
                       L::Dominance(sp.c[C::kChannel], sp.c[C::kOther1], sp.c[C::kOther2]));
              V::Store(plate_dominance + kBlock * i,
                       L::Dominance(pp.c[C::kChannel], pp.c[C::kOther1], pp.c[C::kOther2]));
            }
            for (int32_t i = 0; i < blocks; ++i) {
              // A block without source dominance, as under an opaque subject, sees nothing.
              const I ds = V::Load(source_dominance + kBlock * i);
              const bool none = !has_peak || V::MoveMask8(L::CmpEq(ds, zero)) == V::kAllBytes;
              V::Store(
                  visibility + kBlock * i,
                  none ? zero : L::Visibility(ds, V::Load(plate_dominance + kBlock * i), peak));
            }
            for (int32_t i = 0; i < blocks; ++i) {
              const Planes<V> &sp = kept[i][0], &pp = kept[i][1];
              const typename L::Weight v = L::WeightOf(V::Load(visibility + kBlock * i));
              // Plate alphas of 0 and full scale, the usual ones, leave the
              // source alpha as its visibility.
              const I plain = V::Or(L::CmpEq(pp.c[0], zero), L::CmpEq(pp.c[0], full));
              const I alpha_v = V::MoveMask8(plain) == V::kAllBytes
                                    ? sp.c[0]
                                    : L::AlphaVisibility(sp.c[0], pp.c[0]);
              Planes<V> out;
              out.c[0] = L::AddWeighted(sp.c[0], pp.c[0], L::WeightOf(alpha_v));
              out.c[1] = L::AddWeighted(sp.c[1], L::SubsU(red, pp.c[1]), v);
              out.c[2] = L::AddWeighted(sp.c[2], L::SubsU(green, pp.c[2]), v);
              out.c[3] = L::AddWeighted(sp.c[3], L::SubsU(blue, pp.c[3]), v);
              if (stream) {
                L::template Merge<true>(out, o + kBlock * i);
              } else {
                L::template Merge<false>(out, o + kBlock * i);
              }
            }
          });
    });
  }

  // Float, one block at a time: the normalisation is a plain quotient,
  // nothing is limited, and the output alpha is the plate's. The
  // normalisations and the visibility quotient are taken in single
  // precision: for single-precision operands the double-precision quotient
  // rounded to single precision is the single-precision quotient. So is the
  // difference, for the deficit of a sample that is exact in single
  // precision; any other sample's deficit stays in double precision.
  template <bool kSingleDeficit>
  static void LiftRowFloatAs(const PixelFloat *source, const PixelFloat *plate, PixelFloat *output,
                             int32_t width, const LiftFloat &k) {
    WithScreen(k.screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kBlock = V::kBytes / 4;
      const F zero = V::ZeroF(), one = V::SetF(1.0f);
      // No division by 0: a frame without dominance normalises everything to 0,
      // the quotients masked off by all-zero lanes (all-one lanes keep them).
      const F has_peak = k.peak == 0.0f ? zero : V::AsF(V::Set32(0xFFFFFFFFu));
      const F peak = V::SetF(k.peak == 0.0f ? 1.0f : k.peak);
      // Converted only when exact: a locked component may lie beyond single precision.
      const F sample[3] = {V::SetF(kSingleDeficit ? static_cast<float>(k.red) : 0.0f),
                           V::SetF(kSingleDeficit ? static_cast<float>(k.green) : 0.0f),
                           V::SetF(kSingleDeficit ? static_cast<float>(k.blue) : 0.0f)};
      const double sample_d[3] = {k.red, k.green, k.blue};
      const auto deficit = [&](int c, F p) {
        if constexpr (kSingleDeficit) {
          return V::MaxF(zero, V::SubF(sample[c], p));
        } else {
          return V::DeficitInDouble(sample_d[c], p);
        }
      };
      LiftBlocks<kBlock, kBlock, V::kBytes>(
          source, plate, output, width, k.stream,
          [&](const PixelFloat *s, const PixelFloat *p, PixelFloat *o, int32_t, bool stream) {
            const PlanesF<V> sp = SplitF<V>(s), pp = SplitF<V>(p);
            const F ds = DominanceF<V>(sp.c[C::kChannel], sp.c[C::kOther1], sp.c[C::kOther2]);
            const F dp = DominanceF<V>(pp.c[C::kChannel], pp.c[C::kOther1], pp.c[C::kOther2]);
            const F a = V::AndF(has_peak, V::DivF(ds, peak));
            const F b = V::AndF(has_peak, V::DivF(dp, peak));
            const F b_zero = V::CmpEqF(b, zero);
            const F v = V::BlendF(b_zero, a, V::DivF(a, V::BlendF(b_zero, one, b)));
            const PlanesF<V> out = {{pp.c[0], V::AddF(V::MulF(deficit(0, pp.c[1]), v), sp.c[1]),
                                     V::AddF(V::MulF(deficit(1, pp.c[2]), v), sp.c[2]),
                                     V::AddF(V::MulF(deficit(2, pp.c[3]), v), sp.c[3])}};
            if (stream) {
              MergeF<V, true>(out, o);
            } else {
              MergeF<V, false>(out, o);
            }
          });
    });
  }

  static void LiftRowFloat(const PixelFloat *source, const PixelFloat *plate, PixelFloat *output,
                           int32_t width, const LiftFloat &k) {
    if (k.single_deficit) {
      LiftRowFloatAs<true>(source, plate, output, width, k);
    } else {
      LiftRowFloatAs<false>(source, plate, output, width, k);
    }
  }

  using L8 = Lanes8<V, typename Pixels::Pixel8>;
  using L16 = Lanes16<V, typename Pixels::Pixel16>;
  static constexpr RowKernelsOf<Pixels> kTable = {{MeasureRow<L8>, LiftRow<L8>},
                                                  {MeasureRow<L16>, LiftRow<L16>},
                                                  {MeasureRowFloat, LiftRowFloat}};
};

}  // namespace
}  // namespace equalize

}  // namespace morvalen
