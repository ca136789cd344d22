// libFuzzer target: the clean-plate maker on small frames whose values the
// input picks, among them NaN, infinities, values above the largest half
// and below zero. A plate is made or refused with a status; a plate made
// is finite and opaque, its report adds up, and its sample colour is finite.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "clean_plate.h"
#include "fuzz_support.h"

namespace {

// Mostly the input's own floats; some bytes stand for the values that
// once broke the maker.
float Value(const uint8_t *p) {
  switch (p[0]) {
    case 0xF0:
      return std::numeric_limits<float>::quiet_NaN();
    case 0xF1:
      return std::numeric_limits<float>::infinity();
    case 0xF2:
      return -std::numeric_limits<float>::infinity();
    case 0xF3:
      return 70000.0f;  // above the largest half, 65504
    case 0xF4:
      return -1.0f;
    case 0xF5:
      return 3.0e38f;
    default:
      if (p[0] < 0x80) return p[1] / 255.0f;  // an ordinary colour
      float f;
      std::memcpy(&f, p, sizeof f);
      return f;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  const int width = 1 + data[0] % 24, height = 1 + data[1] % 24, count = 1 + data[2] % 3;
  const int screen = 1 + data[3] % 3;
  cleanplate::PlateOptions options;
  options.grow = data[4] % 6;
  options.smooth = data[5] % 4;
  options.threshold = 0.1 + (data[4] >> 4) * 0.05;
  data += 6;
  size -= 6;
  std::vector<cleanplate::Image> frames;
  std::size_t next = 0;
  for (int f = 0; f < count; ++f) {
    cleanplate::Image image(width, height);
    for (float &v : image.rgba) {
      v = size >= 4 ? Value(data + next % (size - 3)) : 0.5f;
      next += 4;
    }
    frames.push_back(std::move(image));
  }
  cleanplate::Result<cleanplate::Plate> made = cleanplate::MakePlate(frames, screen, options);
  if (!made.status.ok()) return 0;
  const cleanplate::Plate &plate = made.value;
  if (plate.image.width != width || plate.image.height != height ||
      plate.measured.size() != plate.image.pixels())
    fuzz_tools::Fault("a plate of another size than its frames");
  for (std::size_t i = 0; i < plate.image.rgba.size(); ++i) {
    if (!std::isfinite(plate.image.rgba[i])) fuzz_tools::Fault("a plate value not finite");
    if (i % 4 == 3 && plate.image.rgba[i] != 1.0f) fuzz_tools::Fault("a plate not opaque");
  }
  const cleanplate::PlateReport &r = plate.report;
  if (r.measured + r.filled != plate.image.pixels())
    fuzz_tools::Fault("measured and filled pixels do not add up to the plate");
  if (!std::isfinite(r.sample.r) || !std::isfinite(r.sample.g) || !std::isfinite(r.sample.b))
    fuzz_tools::Fault("a sample colour not finite");
  cleanplate::PlateWarnings(r, screen);
  return 0;
}
