// Makes the demo's sample pair: a green-screen frame with a subject, and its
// clean plate, both under the same uneven light (a key light high on the
// left, a weaker one on the right, a fold in the cloth, fall-off towards the
// floor and the corners), each with its own film grain.
//
//   morvalen-make-samples FOLDER   writes FOLDER/greenscreen.png and FOLDER/clean_plate.png
//
// The output depends only on this program: the grain comes from a fixed seed.
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

struct Rgb {
  double r, g, b;
};

Rgb Mix(const Rgb &a, const Rgb &b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double Gauss2(double dx, double dy, double sx, double sy) {
  return std::exp(-(dx * dx / (2 * sx * sx) + dy * dy / (2 * sy * sy)));
}

// The screen: an even green cloth under uneven light.
Rgb Screen(double x, double y) {
  double light =
      0.60 + 0.42 * Gauss2(x - 170, y - 60, 260, 200) + 0.12 * Gauss2(x - 560, y - 110, 120, 120);
  light -= 0.10 * (y / kHeight) * (y / kHeight);              // towards the floor
  light -= 0.06 * Gauss2(0.6 * x + 0.8 * y - 330, 0, 16, 1);  // a fold
  const double cx = (x - kWidth / 2.0) / (kWidth / 2.0), cy = (y - kHeight / 2.0) / (kHeight / 2.0);
  light *= 1.0 - 0.22 * (cx * cx + cy * cy) / 2.0;  // the lens
  const Rgb cloth = {0.21, 0.80, 0.27};
  return {cloth.r * light, cloth.g * light, cloth.b * light};
}

bool InEllipse(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

// The subject at one point: whether it covers it, and its colour there.
bool Subject(double x, double y, Rgb *color) {
  const double cx = 405;
  // Key light from the upper left: a gentle shading across each form.
  const auto shade = [](double across) { return 0.78 + 0.22 * std::clamp(-across, -1.0, 1.0); };
  const bool head = InEllipse(x, y, cx, 125, 42, 52);
  const double hairline = 97.0 + 0.016 * (x - cx) * (x - cx);               // higher at the middle
  if (InEllipse(x, y, cx, 118, 47, 53) && y < std::min(hairline, 130.0)) {  // hair
    const double s = shade((x - cx) / 47) * (0.9 + 0.1 * std::sin(x * 1.7 + y * 0.3));
    *color = {0.20 * s, 0.13 * s, 0.09 * s};
    return true;
  }
  if (head || InEllipse(x, y, cx - 42, 130, 6, 11) || InEllipse(x, y, cx + 42, 130, 6, 11)) {
    const double s = shade((x - cx) / 42);  // face and ears
    *color = {0.80 * s, 0.58 * s, 0.47 * s};
    return true;
  }
  if (x > cx - 17 && x < cx + 17 && y > 165 && y < 205) {  // neck
    const double s = 0.85 * shade((x - cx) / 17);
    *color = {0.74 * s, 0.52 * s, 0.42 * s};
    return true;
  }
  // Shoulders sloping from the neck, then the jumper straight down.
  const double half = 132.0 - 100.0 * std::exp(-(y - 192.0) / 20.0);
  if (y > 192 && std::fabs(x - cx) < half) {
    const double s = shade((x - cx) / 132);
    const double rib = 0.96 + 0.04 * std::sin(x * 0.9);
    *color = {0.58 * s * rib, 0.16 * s * rib, 0.20 * s * rib};
    return true;
  }
  if (x > 70 && x < 170 && y > 268 && y < 330) {  // a blue case on the floor
    const double s = x < 90 ? 0.7 : y < 276 ? 1.15 : 1.0;
    *color = {0.16 * s, 0.27 * s, 0.55 * s};
    return true;
  }
  return false;
}

uint8_t ToByte(double v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
}

bool Write(const std::string &path, const std::vector<uint8_t> &pixels) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  OIIO::ImageSpec spec(kWidth, kHeight, 3, OIIO::TypeDesc::UINT8);
  spec.attribute("oiio:ColorSpace", "sRGB");
  spec.attribute("png:compressionLevel", 9);
  if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::UINT8, pixels.data()) ||
      !out->close()) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), out ? out->geterror().c_str() : "");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvalen-make-samples FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::mt19937 rng(20261222);
  std::normal_distribution<double> grain(0.0, 0.006);
  std::vector<uint8_t> frame(kWidth * kHeight * 3), plate(kWidth * kHeight * 3);
  constexpr int kSub = 4;  // 4 × 4 samples a pixel: soft, anti-aliased edges
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb screen = Screen(x + 0.5, y + 0.5);
      Rgb sum = {0, 0, 0};
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double px = x + (sx + 0.5) / kSub, py = y + (sy + 0.5) / kSub;
          Rgb c;
          if (!Subject(px, py, &c)) c = screen;
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
        }
      }
      Rgb pixel = {sum.r / (kSub * kSub), sum.g / (kSub * kSub), sum.b / (kSub * kSub)};
      // Light bounced off the screen tints the subject's edges green.
      Rgb probe;
      int near_screen = 0;
      for (int d = -3; d <= 3; d += 3) {
        for (int e = -3; e <= 3; e += 3) near_screen += !Subject(x + 0.5 + d, y + 0.5 + e, &probe);
      }
      if (near_screen > 0 && near_screen < 9)
        pixel = Mix(pixel, screen, 0.06 * near_screen / 9.0 * 3);
      const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
      const double n1 = grain(rng), n2 = grain(rng);
      frame[i] = ToByte(pixel.r + n1);
      frame[i + 1] = ToByte(pixel.g + n1 * 0.8 + grain(rng) * 0.5);
      frame[i + 2] = ToByte(pixel.b + n1);
      plate[i] = ToByte(screen.r + n2);
      plate[i + 1] = ToByte(screen.g + n2 * 0.8 + grain(rng) * 0.5);
      plate[i + 2] = ToByte(screen.b + n2);
    }
  }
  if (!Write(folder + "/greenscreen.png", frame) || !Write(folder + "/clean_plate.png", plate))
    return 1;
  std::printf("wrote %s/greenscreen.png and %s/clean_plate.png\n", folder.c_str(), folder.c_str());
  return 0;
}
