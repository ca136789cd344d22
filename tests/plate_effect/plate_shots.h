// Shots for Morvalen Plate's tests: a lit green screen with grain and a
// subject that walks across it, as host frames at any depth; and the plate
// the plate library makes from such frames, as the effect should render it.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "clean_plate.h"
#include "host_pixels.h"
#include "sim.h"

namespace plateshots {

struct Rgba {
  float r, g, b, a;
};

// Frame `f` of a locked-off shot: the screen under light falling off to the
// right and down, grain, a skin-coloured subject moving right frame by frame.
inline Rgba ShotPixel(int x, int y, int w, int h, int f, std::mt19937 &rng) {
  std::normal_distribution<float> grain(0.0f, 0.004f);
  const int x0 = w / 8 + f * w / 10, x1 = x0 + w / 4;
  if (x >= x0 && x < x1 && y >= h / 4) return {0.8f, 0.55f, 0.45f, 1.0f};
  const float light = 1.0f - 0.3f * x / w - 0.2f * y / h;
  return {0.2f * light + grain(rng), 0.78f * light + grain(rng), 0.27f * light + grain(rng), 1.0f};
}

template <typename Pixel>
void Store(Pixel &p, const Rgba &c);
template <>
inline void Store(PF_Pixel8 &p, const Rgba &c) {
  const auto q = [](float v) {
    return static_cast<A_u_char>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f));
  };
  p = {q(c.a), q(c.r), q(c.g), q(c.b)};
}
template <>
inline void Store(PF_Pixel16 &p, const Rgba &c) {
  const auto q = [](float v) {
    return static_cast<A_u_short>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 32768.0f));
  };
  p = {q(c.a), q(c.r), q(c.g), q(c.b)};
}
template <>
inline void Store(PF_PixelFloat &p, const Rgba &c) {
  p = {c.a, c.r, c.g, c.b};
}

// Sets every pixel of a world from fn(x, y).
template <typename Fn>
void Fill(sim::World &w, Fn &&fn) {
  for (int y = 0; y < w.pf.height; ++y) {
    for (int x = 0; x < w.pf.width; ++x) {
      const Rgba c = fn(x, y);
      switch (w.depth) {
        case sim::Depth::k8:
          Store(w.At<PF_Pixel8>(x, y), c);
          break;
        case sim::Depth::k16:
          Store(w.At<PF_Pixel16>(x, y), c);
          break;
        case sim::Depth::k32:
          Store(w.At<PF_PixelFloat>(x, y), c);
          break;
      }
    }
  }
}

inline void FillShot(sim::World &w, int f, unsigned seed = 1) {
  std::mt19937 rng(seed * 977u + static_cast<unsigned>(f));
  const int width = w.pf.width, height = w.pf.height;
  Fill(w, [&](int x, int y) { return ShotPixel(x, y, width, height, f, rng); });
}

inline const char *DepthName(sim::Depth d) {
  return d == sim::Depth::k8 ? "8-bit" : d == sim::Depth::k16 ? "16-bit" : "float";
}

// The plate the library makes from these host worlds, as the effect renders
// it into a world of the frames' size and depth; `ok` false when none.
struct Expected {
  bool ok = false;
  sim::World world;
};

template <typename Pixel>
Expected ExpectedAt(const std::vector<const sim::World *> &frames, int screen,
                    const cleanplate::PlateOptions &options, bool coverage) {
  cleanplate::PlateBuilder builder(screen, options);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    cleanplate::Image image;
    plate_fx::FrameToImage<Pixel>(frames[i]->pf, image);
    builder.Add(image, "frame " + std::to_string(i));
  }
  const sim::World &first = *frames.front();
  Expected e{false, sim::World(first.depth, first.pf.width, first.pf.height, 0, "expected")};
  const cleanplate::Result<cleanplate::Plate> plate = builder.Finish();
  e.ok = plate.ok();
  if (e.ok) plate_fx::PlateToOutput<Pixel>(plate.value, coverage, e.world.pf);
  return e;
}

inline Expected ExpectedPlate(const std::vector<const sim::World *> &frames, int screen,
                              const cleanplate::PlateOptions &options, bool coverage = false) {
  switch (frames.front()->depth) {
    case sim::Depth::k8:
      return ExpectedAt<PF_Pixel8>(frames, screen, options, coverage);
    case sim::Depth::k16:
      return ExpectedAt<PF_Pixel16>(frames, screen, options, coverage);
    default:
      return ExpectedAt<PF_PixelFloat>(frames, screen, options, coverage);
  }
}

}  // namespace plateshots
