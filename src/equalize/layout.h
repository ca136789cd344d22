// The kernels' own pixel layout, for a shell whose host stores channels in
// another order: alpha, red, green, blue, on the depth's full scale (255,
// 32768 or 1.0). The shell converts its host's rows to and from these.
#pragma once

#include <cstdint>

namespace morvalen {

namespace equalize {

struct KernelPixel8 {
  uint8_t alpha, red, green, blue;
};
struct KernelPixel16 {
  uint16_t alpha, red, green, blue;
};
struct KernelPixelFloat {
  float alpha, red, green, blue;
};

struct KernelPixels {
  using Pixel8 = KernelPixel8;
  using Pixel16 = KernelPixel16;
  using PixelFloat = KernelPixelFloat;
};

}  // namespace equalize

}  // namespace morvalen
