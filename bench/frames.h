// Benchmark content: a green screen lit unevenly as the clean plate, and the
// same screen, with its own camera noise, behind an opaque and a
// semi-transparent subject covering a third of the frame as the source.
#pragma once

#include "ae_effect.h"
#include "sim.h"

namespace bench {

struct Rgb {
  float red, green, blue;  // 0 to 1
};

class Scene {
 public:
  Scene(int width, int height) : width_(width), height_(height) {}
  Rgb Plate(int x, int y) const;
  Rgb Source(int x, int y) const;

 private:
  Rgb Screen(int x, int y, unsigned take) const;
  int width_, height_;
};

// Writes the scene's clean plate or source into a world of any depth, opaque.
void PaintPlate(const Scene &scene, sim::World *world);
void PaintSource(const Scene &scene, sim::World *world);

}  // namespace bench
