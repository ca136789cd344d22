// Random numbers from one seeded generator, and random pixels for the tests
// that hold the kernels to the literal reference: screen channels of
// screen-like pixels run high, so frames have dominance, a sample colour to
// climb to and subject; 16-bit values reach above full scale and float values
// outside 0 to 1.
#pragma once

#include <cstdint>
#include <random>

#include "ae_effect.h"

namespace support {

class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool Chance(double p) { return Real(0, 1) < p; }

 private:
  std::mt19937 rng_;
};

class RandomPixels : public Random {
 public:
  explicit RandomPixels(uint32_t seed) : Random(seed) {}

  uint8_t Byte(bool high) {
    return static_cast<uint8_t>(high ? Uniform(90, 255) : Uniform(0, 150));
  }
  uint16_t Word(bool high) {
    if (Chance(0.08)) return static_cast<uint16_t>(Uniform(32769, 65535));  // above full scale
    if (Chance(0.04)) return Chance(0.5) ? 0 : 32768;
    return static_cast<uint16_t>(high ? Uniform(11000, 32768) : Uniform(0, 19000));
  }
  float Float(bool high) {
    if (Chance(0.05)) return Chance(0.5) ? 0.0f : 1.0f;
    if (Chance(0.08)) return static_cast<float>(Real(-0.5, 3.0));
    return static_cast<float>(high ? Real(0.35, 1.2) : Real(-0.1, 0.6));
  }

  // Mostly opaque; the screen channel (1 red, 3 blue, else green) high when screen-like.
  template <typename Pixel>
  Pixel RandomPixel(int screen, bool screen_like);
};

template <>
inline PF_Pixel8 RandomPixels::RandomPixel<PF_Pixel8>(int screen, bool screen_like) {
  PF_Pixel8 p = {static_cast<uint8_t>(Chance(0.7) ? 255 : Uniform(0, 255)), Byte(false),
                 Byte(false), Byte(false)};
  (screen == 1 ? p.red : screen == 3 ? p.blue : p.green) = Byte(screen_like);
  return p;
}
template <>
inline PF_Pixel16 RandomPixels::RandomPixel<PF_Pixel16>(int screen, bool screen_like) {
  PF_Pixel16 p = {static_cast<uint16_t>(Chance(0.7) ? 32768 : Word(false)), Word(false),
                  Word(false), Word(false)};
  (screen == 1 ? p.red : screen == 3 ? p.blue : p.green) = Word(screen_like);
  return p;
}
template <>
inline PF_PixelFloat RandomPixels::RandomPixel<PF_PixelFloat>(int screen, bool screen_like) {
  PF_PixelFloat p = {Chance(0.7) ? 1.0f : Float(false), Float(false), Float(false), Float(false)};
  (screen == 1 ? p.red : screen == 3 ? p.blue : p.green) = Float(screen_like);
  return p;
}

}  // namespace support
