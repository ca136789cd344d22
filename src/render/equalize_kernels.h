// The row kernels, written once over an instruction-set wrapper of
// equalize_simd.h; equalize_rows_sse2.cpp and equalize_rows_avx2.cpp each
// build their own copy (internal linkage, as in equalize_simd.h).
//
// A row is walked in blocks of four vectors of pixels; a last, shorter block
// (and, when the output is streamed, a first one up to a vector boundary of
// the output) is worked on a copy padded with its last pixel, so that every
// pixel goes through the same arithmetic.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "equalize_rows.h"
#include "equalize_simd.h"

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
void PadFrom(const Pixel *row, A_long n, Pixel *block, int size) {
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
// falls behind while each block is worked on.
constexpr size_t kMeasureAheadBytes = 2048;

// First pass over one plate row: block(const Pixel *) takes kBlock pixels.
// Padding with the last pixel changes neither the peak nor the sample.
template <int kBlock, typename Pixel, typename Block>
void MeasureBlocks(const Pixel *plate, A_long width, Block &&block) {
  A_long x = 0;
  for (; width - x >= kBlock; x += kBlock) {
    // A hint only, as an address: it never faults, past the row's end included.
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(plate + x) + kMeasureAheadBytes;
    for (size_t b = 0; b < sizeof(Pixel) * kBlock; b += 64) {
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
void LiftBlocks(const Pixel *s, const Pixel *p, Pixel *o, A_long width, bool stream, Run &&run) {
  static_assert(kRun % kBlock == 0, "runs are whole blocks");
  const auto partial = [&](A_long at, A_long n) {
    Pixel ts[kBlock], tp[kBlock], to[kBlock];
    PadFrom(s + at, n, ts, kBlock);
    PadFrom(p + at, n, tp, kBlock);
    run(ts, tp, to, kBlock, false);
    std::memcpy(o + at, to, sizeof(Pixel) * static_cast<size_t>(n));
  };
  A_long x = 0;
  if (stream) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(o);
    if (address % sizeof(Pixel) != 0) {
      stream = false;  // no whole pixel starts on a vector boundary
    } else if (const A_long head =
                   static_cast<A_long>((kAlign - address % kAlign) % kAlign / sizeof(Pixel))) {
      x = Min(head, width);
      partial(0, x);
    }
  }
  while (width - x >= kBlock) {
    const A_long n = Min<A_long>((width - x) / kBlock * kBlock, kRun);
    run(s + x, p + x, o + x, n, stream);
    x += n;
  }
  if (x < width) partial(x, width - x);
  if (stream) _mm_sfence();
}

// Pixels worked step by step together: long enough for each step's loop to
// overlap its iterations, short enough to stay in the first-level cache.
constexpr int kRun = 128;

template <typename V>
struct Kernels {
  using I = typename V::I;
  using F = typename V::F;

  // ---- first pass --------------------------------------------------------

  // Within each pixel, channel From moved to where channel To is.
  template <int kFrom, int kTo>
  static I Align8(I x) {
    if constexpr (kTo > kFrom) {
      return V::template Sll32<8 * (kTo - kFrom)>(x);
    } else {
      return V::template Srl32<8 * (kFrom - kTo)>(x);
    }
  }
  template <int kFrom, int kTo>
  static I Align16(I x) {
    if constexpr (kTo > kFrom) {
      return V::template Sll64<16 * (kTo - kFrom)>(x);
    } else {
      return V::template Srl64<16 * (kFrom - kTo)>(x);
    }
  }

  // Alpha counts as 0, so a pixel the sample does not exceed tests all zero.
  static I SampleOf(const Measure8 &m) {
    return V::Set32(uint32_t{m.red} << 8 | uint32_t{m.green} << 16 | uint32_t{m.blue} << 24);
  }
  static I SampleOf(const Measure16 &m) {
    return V::Set64(uint64_t{m.red} << 16 | uint64_t{m.green} << 32 | uint64_t{m.blue} << 48);
  }

  // The dominance lands in the screen channel's place; the other places hold
  // what the peak ignores. A pixel that the sample colour does not exceed in
  // any channel sends the block through Climb.
  static void MeasureRow8(const PF_Pixel8 *plate, A_long width, Screen screen, bool climb,
                          Measure8 *m) {
    WithScreen(screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kStep = V::kBytes / 4;
      const I zero = V::Zero();
      I peak = zero;
      I sample = SampleOf(*m);
      MeasureBlocks<4 * kStep>(plate, width, [&](const PF_Pixel8 *px) {
        I hits = zero;
        for (int i = 0; i < 4; ++i) {
          const I x = V::Load(px + i * kStep);
          const I other =
              V::MaxU8(Align8<C::kOther1, C::kChannel>(x), Align8<C::kOther2, C::kChannel>(x));
          peak = V::MaxU8(peak, V::SubsU8(x, other));
          hits = V::Or(hits, V::CmpEq32(V::SubsU8(sample, x), zero));
        }
        if (climb && V::MoveMask8(hits) != 0) {
          Climb(px, 4 * kStep, m);
          sample = SampleOf(*m);
        }
      });
      alignas(32) A_u_char bytes[V::kBytes];
      V::Store(bytes, peak);
      for (int i = 0; i < kStep; ++i) m->peak = Max(m->peak, bytes[4 * i + C::kChannel]);
    });
  }

  static void MeasureRow16(const PF_Pixel16 *plate, A_long width, Screen screen, bool climb,
                           Measure16 *m) {
    WithScreen(screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kStep = V::kBytes / 8;
      const I zero = V::Zero();
      I peak = zero;
      I sample = SampleOf(*m);
      MeasureBlocks<4 * kStep>(plate, width, [&](const PF_Pixel16 *px) {
        I hits = zero;
        for (int i = 0; i < 4; ++i) {
          const I x = V::Load(px + i * kStep);
          const I d = Dominance16<V>(x, Align16<C::kOther1, C::kChannel>(x),
                                     Align16<C::kOther2, C::kChannel>(x));
          peak = V::Add16(V::SubsU16(peak, d), d);  // max
          const I under = V::CmpEq32(V::SubsU16(sample, x), zero);
          hits = V::Or(hits, V::And(under, V::template Shuffle32<0xB1>(under)));
        }
        if (climb && V::MoveMask8(hits) != 0) {
          Climb(px, 4 * kStep, m);
          sample = SampleOf(*m);
        }
      });
      alignas(32) A_u_short words[V::kBytes / 2];
      V::Store(words, peak);
      for (int i = 0; i < kStep; ++i) m->peak = Max(m->peak, words[4 * i + C::kChannel]);
    });
  }

  static void MeasureRowFloat(const PF_PixelFloat *plate, A_long width, Screen screen, bool climb,
                              MeasureFloat *m) {
    WithScreen(screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kBlock = V::kBytes / 4;
      F peak = V::ZeroF();
      F red = V::SetF(m->red), green = V::SetF(m->green), blue = V::SetF(m->blue);
      MeasureBlocks<kBlock>(plate, width, [&](const PF_PixelFloat *px) {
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
      alignas(32) float lanes[kBlock];
      V::Store(lanes, V::AsI(peak));
      for (int i = 0; i < kBlock; ++i) m->peak = Max(m->peak, lanes[i]);
    });
  }

  // ---- second pass -------------------------------------------------------

  // 8 bits, in three steps over a run: the dominances of each pixel with
  // its planes kept, the visibilities (long chains that overlap best in a
  // loop of their own), the output. Plate alphas of 0 and full scale, the
  // usual ones, leave the source alpha as the alpha visibility.
  static void LiftRow8(const PF_Pixel8 *source, const PF_Pixel8 *plate, PF_Pixel8 *output,
                       A_long width, const Lift8 &k) {
    WithScreen(k.screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kBlock = V::kBytes;
      const I red = V::Set8(k.red), green = V::Set8(k.green), blue = V::Set8(k.blue);
      const I zero = V::Zero(), opaque = V::Set8(255);
      const bool has_peak = k.peak != 0;
      const Peak8<V> peak = Peak8Of<V>(has_peak ? k.peak : 1);
      LiftBlocks<kBlock, kRun, V::kBytes>(
          source, plate, output, width, k.stream,
          [&](const PF_Pixel8 *s, const PF_Pixel8 *p, PF_Pixel8 *o, A_long n, bool stream) {
            alignas(32) A_u_char source_dominance[kRun], plate_dominance[kRun];
            alignas(32) A_u_char visibility[kRun];
            Planes<V> kept[kRun / kBlock][2];
            const A_long blocks = n / kBlock;
            for (A_long i = 0; i < blocks; ++i) {
              Planes<V> &sp = kept[i][0], &pp = kept[i][1];
              Split8<V>(s + kBlock * i, &sp);
              Split8<V>(p + kBlock * i, &pp);
              V::Store(source_dominance + kBlock * i,
                       Dominance8<V>(sp.c[C::kChannel], sp.c[C::kOther1], sp.c[C::kOther2]));
              V::Store(plate_dominance + kBlock * i,
                       Dominance8<V>(pp.c[C::kChannel], pp.c[C::kOther1], pp.c[C::kOther2]));
            }
            for (A_long i = 0; i < blocks; ++i) {
              // A block without source dominance, as under an opaque subject, sees nothing.
              const I ds = V::Load(source_dominance + kBlock * i);
              const bool none = !has_peak || V::MoveMask8(V::CmpEq8(ds, zero)) == V::kAllBytes;
              V::Store(
                  visibility + kBlock * i,
                  none ? zero
                       : DominanceVisibility8<V>(ds, V::Load(plate_dominance + kBlock * i), peak));
            }
            for (A_long i = 0; i < blocks; ++i) {
              const Planes<V> &sp = kept[i][0], &pp = kept[i][1];
              const I v = V::Load(visibility + kBlock * i);
              const I v_even = V::And(v, V::Set16(0x00FF)), v_odd = V::template Srl16<8>(v);
              const I plain = V::Or(V::CmpEq8(pp.c[0], zero), V::CmpEq8(pp.c[0], opaque));
              const I alpha_v = V::MoveMask8(plain) == V::kAllBytes
                                    ? sp.c[0]
                                    : AlphaVisibility8<V>(sp.c[0], pp.c[0]);
              Planes<V> out;
              out.c[0] = V::AddsU8(sp.c[0], Weight8<V>(pp.c[0], alpha_v));
              out.c[1] = V::AddsU8(sp.c[1], Weight8<V>(V::SubsU8(red, pp.c[1]), v_even, v_odd));
              out.c[2] = V::AddsU8(sp.c[2], Weight8<V>(V::SubsU8(green, pp.c[2]), v_even, v_odd));
              out.c[3] = V::AddsU8(sp.c[3], Weight8<V>(V::SubsU8(blue, pp.c[3]), v_even, v_odd));
              if (stream) {
                Merge8<V, true>(out, o + kBlock * i);
              } else {
                Merge8<V, false>(out, o + kBlock * i);
              }
            }
          });
    });
  }

  // 16 bits, in three steps over a run: the dominances of each pixel with
  // its planes kept, the visibilities (normalisations and quotient, long
  // chains that overlap best in a loop of their own), the output. A frame
  // without dominance (peak 0) normalises everything to 0, which makes every
  // visibility 0.
  static void LiftRow16(const PF_Pixel16 *source, const PF_Pixel16 *plate, PF_Pixel16 *output,
                        A_long width, const Lift16 &k) {
    WithScreen(k.screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kBlock = V::kBytes / 2;
      const I red = V::Set16(k.red), green = V::Set16(k.green), blue = V::Set16(k.blue);
      const I zero = V::Zero(), full = V::Set16(32768);
      const bool has_peak = k.peak != 0;
      const Peak16<V> peak = Peak16Of<V>(has_peak ? k.peak : 1);
      LiftBlocks<kBlock, kRun, V::kBytes>(
          source, plate, output, width, k.stream,
          [&](const PF_Pixel16 *s, const PF_Pixel16 *p, PF_Pixel16 *o, A_long n, bool stream) {
            alignas(32) A_u_short source_dominance[kRun], plate_dominance[kRun];
            alignas(32) A_u_short visibility[kRun];
            Planes<V> kept[kRun / kBlock][2];
            const A_long blocks = n / kBlock;
            for (A_long i = 0; i < blocks; ++i) {
              Planes<V> &sp = kept[i][0], &pp = kept[i][1];
              Split16<V>(s + kBlock * i, &sp);
              Split16<V>(p + kBlock * i, &pp);
              V::Store(source_dominance + kBlock * i,
                       Dominance16<V>(sp.c[C::kChannel], sp.c[C::kOther1], sp.c[C::kOther2]));
              V::Store(plate_dominance + kBlock * i,
                       Dominance16<V>(pp.c[C::kChannel], pp.c[C::kOther1], pp.c[C::kOther2]));
            }
            for (A_long i = 0; i < blocks; ++i) {
              // A block without source dominance, as under an opaque subject, sees nothing.
              const I ds = V::Load(source_dominance + kBlock * i);
              const bool none = !has_peak || V::MoveMask8(V::CmpEq16(ds, zero)) == V::kAllBytes;
              V::Store(
                  visibility + kBlock * i,
                  none ? zero
                       : DominanceVisibility16<V>(ds, V::Load(plate_dominance + kBlock * i), peak));
            }
            for (A_long i = 0; i < blocks; ++i) {
              const Planes<V> &sp = kept[i][0], &pp = kept[i][1];
              const I v = V::Load(visibility + kBlock * i);
              // A plate alpha of 0 or full scale leaves the source alpha as its visibility.
              const I plain = V::Or(V::CmpEq16(pp.c[0], zero), V::CmpEq16(pp.c[0], full));
              const I alpha_v = V::MoveMask8(plain) == V::kAllBytes
                                    ? sp.c[0]
                                    : Visibility16x2<V>(sp.c[0], pp.c[0]);
              Planes<V> out;
              out.c[0] = AddLimited16<V>(sp.c[0], Weight16<V>(pp.c[0], alpha_v));
              out.c[1] = AddLimited16<V>(sp.c[1], Weight16<V>(V::SubsU16(red, pp.c[1]), v));
              out.c[2] = AddLimited16<V>(sp.c[2], Weight16<V>(V::SubsU16(green, pp.c[2]), v));
              out.c[3] = AddLimited16<V>(sp.c[3], Weight16<V>(V::SubsU16(blue, pp.c[3]), v));
              if (stream) {
                Merge16<V, true>(out, o + kBlock * i);
              } else {
                Merge16<V, false>(out, o + kBlock * i);
              }
            }
          });
    });
  }

  // The normalisations and the visibility quotient in single precision: for
  // single-precision operands the double-precision quotient rounded to
  // single precision is the single-precision quotient. So is the difference,
  // for the deficit of a sample that is exact in single precision; any other
  // sample's deficit stays in double precision.
  template <bool kSingleDeficit>
  static void LiftRowFloatAs(const PF_PixelFloat *source, const PF_PixelFloat *plate,
                             PF_PixelFloat *output, A_long width, const LiftFloat &k) {
    WithScreen(k.screen, [&](auto tag) {
      using C = ScreenOf<decltype(tag)::value>;
      constexpr int kBlock = V::kBytes / 4;
      const F zero = V::ZeroF(), one = V::SetF(1.0f);
      // No division by 0: a frame without dominance normalises everything to 0.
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
          [&](const PF_PixelFloat *s, const PF_PixelFloat *p, PF_PixelFloat *o, A_long,
              bool stream) {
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

  static void LiftRowFloat(const PF_PixelFloat *source, const PF_PixelFloat *plate,
                           PF_PixelFloat *output, A_long width, const LiftFloat &k) {
    if (k.single_deficit) {
      LiftRowFloatAs<true>(source, plate, output, width, k);
    } else {
      LiftRowFloatAs<false>(source, plate, output, width, k);
    }
  }

  static constexpr RowKernels kTable = {MeasureRow8, MeasureRow16, MeasureRowFloat,
                                        LiftRow8,    LiftRow16,    LiftRowFloat};
};

}  // namespace
}  // namespace equalize
