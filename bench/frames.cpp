/*
 * Computes synthetic frames pixel by pixel from position alone, so repeated runs paint the same
 * pictures. Each paint function wraps a Scene method in a lambda, Paint picks the pixel type from
 * the world's depth, and PaintAs walks the rows and quantises each colour. Plate and Source both
 * start from Screen, with different take numbers to select their noise.
 */
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pixel_checks.h"

namespace bench {
namespace {

// Deterministic noise in [-1, 1] per pixel and take.
float Noise(int x, int y, unsigned take) {
  uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^
               take * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  // Keeps 24 bits, which a float holds exactly: 0 gives -1, and 16777215 / 8388607.5 - 1 gives 1.
  return static_cast<float>(h & 0xFFFFFF) / 8388607.5f - 1.0f;
}

// The argument order sends NaN to 0, since std::max keeps its first argument when the comparison
// fails.
float Clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Inside the ellipse of centre (cx, cy) and radii (rx, ry), all as fractions of the frame.
bool Inside(float u, float v, float cx, float cy, float rx, float ry) {
  const float du = (u - cx) / rx, dv = (v - cy) / ry;
  return du * du + dv * dv <= 1.0f;
}

template <typename Pixel>
Pixel Quantise(Rgb c);
template <>
PF_Pixel8 Quantise<PF_Pixel8>(Rgb c) {
  const auto q = [](float v) { return static_cast<A_u_char>(std::lround(Clamp01(v) * 255.0f)); };
  return {255, q(c.red), q(c.green), q(c.blue)};
}
template <>
PF_Pixel16 Quantise<PF_Pixel16>(Rgb c) {
  // Full scale is 32768, not 65535, so 0.5 becomes 16384.
  const auto q = [](float v) { return static_cast<A_u_short>(std::lround(Clamp01(v) * 32768.0f)); };
  return {32768, q(c.red), q(c.green), q(c.blue)};
}
template <>
PF_PixelFloat Quantise<PF_PixelFloat>(Rgb c) {
  // Not clamped here: the colours Scene returns already lie in 0 to 1.
  return {1.0f, c.red, c.green, c.blue};
}

template <typename Pixel, typename Colour>
void PaintAs(sim::World *world, Colour colour) {
  for (int y = 0; y < world->pf.height; ++y) {
    Pixel *row = world->Row<Pixel>(y);
    for (int x = 0; x < world->pf.width; ++x) row[x] = Quantise<Pixel>(colour(x, y));
  }
}

template <typename Colour>
void Paint(sim::World *world, Colour colour) {
  support::WithPixelOf(world->depth, [&](auto pixel) { PaintAs<decltype(pixel)>(world, colour); });
}

}  // namespace

// A green screen under one soft light off centre, darker towards the floor.
Rgb Scene::Screen(int x, int y, unsigned take) const {
  const float u = static_cast<float>(x) / width_, v = static_cast<float>(y) / height_;
  // The vertical distance is scaled to frame widths as well, so the light stays round on a wide
  // frame.
  const float du = u - 0.35f, dv = (v - 0.3f) * height_ / width_;
  const float light = 0.5f + 0.45f * std::exp(-(du * du + dv * dv) / 0.2f) - 0.12f * v;
  const float grain = 0.012f;
  // Each channel has its own take: the plate uses 0 to 2 and the source 3 to 5, so their grain
  // differs.
  return {Clamp01(light * 0.18f + grain * Noise(x, y, take)),
          Clamp01(light * 0.80f + grain * Noise(x, y, take + 1)),
          Clamp01(light * 0.26f + grain * Noise(x, y, take + 2))};
}

Rgb Scene::Plate(int x, int y) const { return Screen(x, y, 0); }

// Each subject covers about a sixth of the frame.
Rgb Scene::Source(int x, int y) const {
  const Rgb screen = Screen(x, y, 3);
  const float u = static_cast<float>(x) / width_, v = static_cast<float>(y) / height_;
  if (Inside(u, v, 0.3f, 0.6f, 0.16f, 0.33f)) {
    // Opaque: cloth with a woven pattern.
    const float weave = 0.85f + 0.15f * std::sin(0.35f * x) * std::sin(0.35f * y);
    const float grain = 0.02f * Noise(x, y, 7);
    return {Clamp01(0.62f * weave + grain), Clamp01(0.46f * weave + grain),
            Clamp01(0.38f * weave + grain)};
  }
  if (Inside(u, v, 0.72f, 0.5f, 0.16f, 0.33f)) {
    // Semi-transparent: smoke letting part of the screen through.
    const float density = 0.3f + 0.4f * (0.5f + 0.5f * std::sin(0.013f * x + 0.021f * y));
    return {screen.red + density * (0.55f - screen.red),
            screen.green + density * (0.57f - screen.green),
            screen.blue + density * (0.62f - screen.blue)};
  }
  return screen;
}

void PaintPlate(const Scene &scene, sim::World *world) {
  Paint(world, [&](int x, int y) { return scene.Plate(x, y); });
}

void PaintSource(const Scene &scene, sim::World *world) {
  Paint(world, [&](int x, int y) { return scene.Source(x, y); });
}

}  // namespace bench
