// A plain transcription of the equalization arithmetic, step by step as the
// effect defines it (both scratch maps, the levels formula with std::pow and
// gamma 1, the visibility quotient in doubles), written apart from the
// module's code. Differential tests hold the real kernels to it.
#pragma once

#include <cstddef>
#include <vector>

#include "ae_effect.h"
#include "ae_suites.h"

namespace reference {

template <typename Pixel>
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Pixel> pixels;  // packed, top row first

  Image() = default;
  Image(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}
  Pixel &At(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  const Pixel &At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct Controls {
  int screen_color = 2;
  bool locked = false;
  AEGP_ColorVal sample = {1.0, 0.0, 0.0, 0.0};  // used when locked
};

template <typename Pixel>
struct Result {
  Image<Pixel> output;
  bool writes_sample = false;                 // not locked
  double red = 0.0, green = 0.0, blue = 0.0;  // the colour written back
};

// The clean plate gives the frame's size; source and plate are of that size.
Result<PF_Pixel8> Equalize8(const Image<PF_Pixel8> &source, const Image<PF_Pixel8> &plate,
                            const Controls &controls);
Result<PF_Pixel16> Equalize16(const Image<PF_Pixel16> &source, const Image<PF_Pixel16> &plate,
                              const Controls &controls);
Result<PF_PixelFloat> EqualizeFloat(const Image<PF_PixelFloat> &source,
                                    const Image<PF_PixelFloat> &plate, const Controls &controls);

}  // namespace reference
