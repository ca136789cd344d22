// The host's pixels as the plate's normalised floats and back, with the
// values an image file of the same depth holds: 8 bits as v / 255, 16 bits
// through the file scale 0..65535 (h ↔ v = (h × 65535 + 16384) / 32768),
// float as it is. A plate made in the host is then the one morvalen-plate
// makes from the frames written out at that depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ae_effect.h"
#include "clean_plate.h"
#include "host_scale.h"

namespace plate_fx {

inline float From8(A_u_char v) { return static_cast<float>(v) * (1.0f / 255.0f); }
inline float From16(A_u_short h) { return cleanplate::HostSixteenToFloat(h); }
inline float From32(PF_FpShort v) { return v; }

// Limited to 0..1 and rounded; NaN gives 0.
inline A_u_char To8(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return 255;
  return static_cast<A_u_char>(f * 255.0f + 0.5f);
}
inline A_u_short To16(float f) {
  uint32_t v = 0;
  if (f >= 1.0f) {
    v = 65535;
  } else if (f > 0.0f) {
    v = static_cast<uint32_t>(f * 65535.0f + 0.5f);
  }
  return static_cast<A_u_short>((v * 32768u + 32767u) / 65535u);
}
inline PF_FpShort To32(float f) { return f; }

template <typename Pixel>
struct Scale;
template <>
struct Scale<PF_Pixel8> {
  static float From(A_u_char v) { return From8(v); }
  static A_u_char To(float f) { return To8(f); }
};
template <>
struct Scale<PF_Pixel16> {
  static float From(A_u_short v) { return From16(v); }
  static A_u_short To(float f) { return To16(f); }
};
template <>
struct Scale<PF_PixelFloat> {
  static float From(PF_FpShort v) { return From32(v); }
  static PF_FpShort To(float f) { return To32(f); }
};

template <typename Pixel>
const Pixel *RowOf(const PF_EffectWorld &w, int y) {
  return reinterpret_cast<const Pixel *>(reinterpret_cast<const uint8_t *>(w.data) +
                                         static_cast<std::ptrdiff_t>(y) * w.rowbytes);
}
template <typename Pixel>
Pixel *MutableRowOf(PF_EffectWorld &w, int y) {
  return reinterpret_cast<Pixel *>(reinterpret_cast<uint8_t *>(w.data) +
                                   static_cast<std::ptrdiff_t>(y) * w.rowbytes);
}

// A host frame as normalised RGBA, into `image` (resized to the frame; its
// memory is kept from one frame to the next).
template <typename Pixel>
void FrameToImage(const PF_EffectWorld &w, cleanplate::Image &image) {
  image.width = w.width;
  image.height = w.height;
  image.rgba.resize(image.pixels() * 4);
  for (int y = 0; y < w.height; ++y) {
    const Pixel *in = RowOf<Pixel>(w, y);
    float *out = image.At(0, y);
    for (int x = 0; x < w.width; ++x, out += 4) {
      out[0] = Scale<Pixel>::From(in[x].red);
      out[1] = Scale<Pixel>::From(in[x].green);
      out[2] = Scale<Pixel>::From(in[x].blue);
      out[3] = Scale<Pixel>::From(in[x].alpha);
    }
  }
}

// The first pixels of a row as Row makes them, four (8 bits), two (16) or one
// (float) at a time in vectors; how many were done. ARGB in, RGBA out.
#if defined(__SSE2__)
inline __m128 ArgbToRgba(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 3, 2, 1)); }

inline int RowInVectors(const PF_Pixel8 *in, int width, float *out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 scale = _mm_set1_ps(1.0f / 255.0f);
  int x = 0;
  for (; x + 4 <= width; x += 4, out += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    const __m128i px[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                           _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
    for (int k = 0; k < 4; ++k)
      _mm_storeu_ps(out + 4 * k, ArgbToRgba(_mm_mul_ps(_mm_cvtepi32_ps(px[k]), scale)));
  }
  return x;
}

inline int RowInVectors(const PF_Pixel16 *in, int width, float *out) {
  const __m128i zero = _mm_setzero_si128();
  const auto from16 = [](__m128i h) { return ArgbToRgba(cleanplate::HostSixteenToFloat(h)); };
  int x = 0;
  for (; x + 2 <= width; x += 2, out += 8) {
    const __m128i shorts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
    _mm_storeu_ps(out, from16(_mm_unpacklo_epi16(shorts, zero)));
    _mm_storeu_ps(out + 4, from16(_mm_unpackhi_epi16(shorts, zero)));
  }
  return x;
}

inline int RowInVectors(const PF_PixelFloat *in, int width, float *out) {
  for (int x = 0; x < width; ++x, out += 4)
    _mm_storeu_ps(out, ArgbToRgba(_mm_loadu_ps(&in[x].alpha)));
  return width;
}
#else
template <typename Pixel>
int RowInVectors(const Pixel *, int, float *) {
  return 0;
}
#endif

#if defined(__SSE2__)
// The first pixels of a row of the plate's RGB as opaque 8-bit ARGB, four
// at a time, each channel as To8 makes it (NaN and below 0 to 0, 1 and
// above to 255, else f × 255 + 0.5 cut to an integer); how many were done.
inline int RgbToArgb8(const float *rgb, int width, PF_Pixel8 *out) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  // max(f, 0) is 0 for a NaN f; then min(·, 1).
  const auto to8 = [&](__m128 f) {
    const __m128 c = _mm_min_ps(_mm_max_ps(f, zero), one);
    return _mm_castsi128_ps(_mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, scale), half)));
  };
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const float *p = rgb + static_cast<std::ptrdiff_t>(x) * 3;
    // r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3, made integers, then a vector a channel.
    const __m128 a = to8(_mm_loadu_ps(p)), b = to8(_mm_loadu_ps(p + 4));
    const __m128 c = to8(_mm_loadu_ps(p + 8));
    const __m128 r2g2b2r3 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128 g0b0g1b1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 2, 1));
    const __m128 r2g2g3b3 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128i red = _mm_castps_si128(_mm_shuffle_ps(a, r2g2b2r3, _MM_SHUFFLE(3, 0, 3, 0)));
    const __m128i green =
        _mm_castps_si128(_mm_shuffle_ps(g0b0g1b1, r2g2g3b3, _MM_SHUFFLE(2, 1, 2, 0)));
    const __m128i blue = _mm_castps_si128(_mm_shuffle_ps(g0b0g1b1, c, _MM_SHUFFLE(3, 0, 3, 1)));
    const __m128i argb =
        _mm_or_si128(_mm_or_si128(_mm_set1_epi32(0xff), _mm_slli_epi32(red, 8)),
                     _mm_or_si128(_mm_slli_epi32(green, 16), _mm_slli_epi32(blue, 24)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), argb);
  }
  return x;
}

// The first pixels of a row of the plate's RGB as opaque 16-bit ARGB, four
// at a time, each channel as To16 makes it: v = f × 65535 + 0.5 cut to an
// integer (0 and 65535 beyond), then n = v × 32768 + 32767 divided by
// 65535 as (n + (n >> 16) + 1) >> 16, which a test of every v holds;
// how many were done.
inline int RgbToArgb16(const float *rgb, int width, PF_Pixel16 *out) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(65535.0f), half = _mm_set1_ps(0.5f);
  const auto to16 = [&](__m128 f) {
    const __m128 c = _mm_min_ps(_mm_max_ps(f, zero), one);
    const __m128i v = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, scale), half));
    const __m128i n = _mm_add_epi32(_mm_slli_epi32(v, 15), _mm_set1_epi32(32767));
    const __m128i q = _mm_srli_epi32(
        _mm_add_epi32(_mm_add_epi32(n, _mm_srli_epi32(n, 16)), _mm_set1_epi32(1)), 16);
    return _mm_castsi128_ps(q);
  };
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const float *p = rgb + static_cast<std::ptrdiff_t>(x) * 3;
    const __m128 a = to16(_mm_loadu_ps(p)), b = to16(_mm_loadu_ps(p + 4));
    const __m128 c = to16(_mm_loadu_ps(p + 8));
    const __m128 r2g2b2r3 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128 g0b0g1b1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 2, 1));
    const __m128 r2g2g3b3 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128i red = _mm_castps_si128(_mm_shuffle_ps(a, r2g2b2r3, _MM_SHUFFLE(3, 0, 3, 0)));
    const __m128i green =
        _mm_castps_si128(_mm_shuffle_ps(g0b0g1b1, r2g2g3b3, _MM_SHUFFLE(2, 1, 2, 0)));
    const __m128i blue = _mm_castps_si128(_mm_shuffle_ps(g0b0g1b1, c, _MM_SHUFFLE(3, 0, 3, 1)));
    // Alpha and red, green and blue in 32-bit lanes, then the two interleaved: A R G B.
    const __m128i ar = _mm_or_si128(_mm_set1_epi32(32768), _mm_slli_epi32(red, 16));
    const __m128i gb = _mm_or_si128(green, _mm_slli_epi32(blue, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_unpacklo_epi32(ar, gb));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x + 2), _mm_unpackhi_epi32(ar, gb));
  }
  return x;
}
#else
inline int RgbToArgb8(const float *, int, PF_Pixel8 *) { return 0; }
inline int RgbToArgb16(const float *, int, PF_Pixel16 *) { return 0; }
#endif

// Host frames of one size as the plate library reads them, a row at a time.
template <typename Pixel>
class HostFrames final : public cleanplate::FrameRows {
 public:
  HostFrames(const PF_EffectWorld *const *frames, int count) : frames_(frames), count_(count) {}
  int Count() const override { return count_; }
  int Width() const override { return frames_[0]->width; }
  int Height() const override { return frames_[0]->height; }
  void Row(int f, int y, float *out) const override {
    const PF_EffectWorld &w = *frames_[f];
    const Pixel *in = RowOf<Pixel>(w, y);
    const int done = RowInVectors(in, w.width, out);
    out += static_cast<std::ptrdiff_t>(done) * 4;
    for (int x = done; x < w.width; ++x, out += 4) {
      out[0] = Scale<Pixel>::From(in[x].red);
      out[1] = Scale<Pixel>::From(in[x].green);
      out[2] = Scale<Pixel>::From(in[x].blue);
      out[3] = Scale<Pixel>::From(in[x].alpha);
    }
  }
  // 8- and 16-bit rows are read where they are, their values as Row scales them.
  const uint8_t *Argb8Row(int f, int y) const override {
    if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
      return reinterpret_cast<const uint8_t *>(RowOf<Pixel>(*frames_[f], y));
    } else {
      return nullptr;
    }
  }
  const uint16_t *Argb16Row(int f, int y) const override {
    if constexpr (std::is_same_v<Pixel, PF_Pixel16>) {
      return reinterpret_cast<const uint16_t *>(RowOf<Pixel>(*frames_[f], y));
    } else {
      return nullptr;
    }
  }

 private:
  const PF_EffectWorld *const *frames_;
  int count_;
};

// The plate, or its coverage (white measured, black filled), into the
// output: opaque; the output's pixels beyond the plate transparent black.
template <typename Pixel>
void PlateToOutput(const cleanplate::Plate &plate, bool coverage, PF_EffectWorld &out) {
  const cleanplate::Image &image = plate.image;
  for (int y = 0; y < out.height; ++y) {
    Pixel *row = MutableRowOf<Pixel>(out, y);
    const int py = y + out.origin_y;
    for (int x = 0; x < out.width; ++x) {
      const int px = x + out.origin_x;
      if (py < 0 || py >= image.height || px < 0 || px >= image.width) {
        row[x] = Pixel{};
        continue;
      }
      const float *p = image.At(px, py);
      if (coverage) {
        const float v =
            plate.measured[static_cast<std::size_t>(py) * image.width + px] ? 1.0f : 0.0f;
        row[x].red = row[x].green = row[x].blue = Scale<Pixel>::To(v);
      } else {
        row[x].red = Scale<Pixel>::To(p[0]);
        row[x].green = Scale<Pixel>::To(p[1]);
        row[x].blue = Scale<Pixel>::To(p[2]);
      }
      row[x].alpha = Scale<Pixel>::To(1.0f);
    }
  }
}

}  // namespace plate_fx
