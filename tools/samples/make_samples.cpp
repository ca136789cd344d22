// Makes the demo's samples: a green-screen frame with a subject and its
// clean plate, both under the same uneven light (a key light high on the
// left, a weaker one on the right, a fold in the cloth, fall-off towards the
// floor and the corners), each with its own film grain; the true plate that
// light makes, without grain; and a short locked-off sequence in which the
// subject walks across. With --figures, also the shots morvalen-plate's
// report measures: their mattes, true plates, a plate with a hot pixel, and
// figures.txt listing them.
//
//   morvalen-make-samples [--figures] FOLDER
//
// The output depends only on this program: the grain comes from fixed seeds.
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

// The light on the screen: a key light high on the left, a weaker one on
// the right, a fold in the cloth, fall-off to the floor and the corners.
double Light(double x, double y) {
  double light =
      0.60 + 0.42 * Gauss2(x - 170, y - 60, 260, 200) + 0.12 * Gauss2(x - 560, y - 110, 120, 120);
  light -= 0.10 * (y / kHeight) * (y / kHeight);              // towards the floor
  light -= 0.06 * Gauss2(0.6 * x + 0.8 * y - 330, 0, 16, 1);  // a fold
  const double cx = (x - kWidth / 2.0) / (kWidth / 2.0), cy = (y - kHeight / 2.0) / (kHeight / 2.0);
  light *= 1.0 - 0.22 * (cx * cx + cy * cy) / 2.0;  // the lens
  return light;
}

constexpr Rgb kGreenCloth = {0.21, 0.80, 0.27};
constexpr Rgb kBlueCloth = {0.14, 0.28, 0.78};

// The screen: an even cloth under uneven light.
Rgb ScreenOf(const Rgb &cloth, double x, double y) {
  const double light = Light(x, y);
  return {cloth.r * light, cloth.g * light, cloth.b * light};
}

// The demo's green screen.
Rgb Screen(double x, double y) { return ScreenOf(kGreenCloth, x, y); }

bool InEllipse(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

// The subject at one point: whether it covers it, and its colour there.
bool Person(double x, double y, Rgb *color) {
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
  return false;
}

bool Case(double x, double y, Rgb *color) {
  if (x > 70 && x < 170 && y > 268 && y < 330) {  // a blue case on the floor
    const double s = x < 90 ? 0.7 : y < 276 ? 1.15 : 1.0;
    *color = {0.16 * s, 0.27 * s, 0.55 * s};
    return true;
  }
  return false;
}

bool Subject(double x, double y, Rgb *color) { return Person(x, y, color) || Case(x, y, color); }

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

// The demo's pair, exactly as first shipped: the grain depends on the order
// of these draws.
bool WritePair(const std::string &folder) {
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
  return Write(folder + "/greenscreen.png", frame) && Write(folder + "/clean_plate.png", plate);
}

// ---- generated shots with a known true plate --------------------------------

// A shot: a screen, the person placed and scaled (about the floor's centre
// line), the case where it stands, frame after frame.
struct Shot {
  std::string name;
  const char *screen;  // as --screen names it
  Rgb cloth;
  double scale = 1.0;
  double start_x = 405, step_x = 0;  // the person's centre on the first frame, and per frame
  int first = 1, last = 1;
  int hot_x = -1, hot_y = -1;  // one stuck pixel in every frame, or none
  Rgb hot = {1, 1, 1};
  unsigned seed = 1;
};

bool ShotSubject(const Shot &shot, double person_x, double x, double y, Rgb *color) {
  const double px = 405 + (x - person_x) / shot.scale, py = kHeight + (y - kHeight) / shot.scale;
  return Person(px, py, color) || Case(x, y, color);
}

// One frame and its matte (the subject's coverage); the grain is the demo's.
void RenderShotFrame(const Shot &shot, int frame_number, std::vector<uint8_t> &frame,
                     std::vector<uint8_t> &matte) {
  std::mt19937 rng(shot.seed * 7919u + static_cast<unsigned>(frame_number));
  std::normal_distribution<double> grain(0.0, 0.006);
  const double person_x = shot.start_x + shot.step_x * (frame_number - shot.first);
  constexpr int kSub = 4;
  frame.assign(static_cast<std::size_t>(kWidth) * kHeight * 3, 0);
  matte.assign(static_cast<std::size_t>(kWidth) * kHeight, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb screen = ScreenOf(shot.cloth, x + 0.5, y + 0.5);
      Rgb sum = {0, 0, 0};
      int covered = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          Rgb c;
          if (ShotSubject(shot, person_x, x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub, &c)) {
            ++covered;
          } else {
            c = screen;
          }
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
        }
      }
      Rgb pixel = {sum.r / (kSub * kSub), sum.g / (kSub * kSub), sum.b / (kSub * kSub)};
      Rgb probe;
      int near_screen = 0;
      for (int d = -3; d <= 3; d += 3) {
        for (int e = -3; e <= 3; e += 3)
          near_screen += !ShotSubject(shot, person_x, x + 0.5 + d, y + 0.5 + e, &probe);
      }
      if (near_screen > 0 && near_screen < 9)
        pixel = Mix(pixel, screen, 0.06 * near_screen / 9.0 * 3);
      if (x == shot.hot_x && y == shot.hot_y) pixel = shot.hot;
      const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
      const double n = grain(rng);
      frame[i] = ToByte(pixel.r + n);
      frame[i + 1] = ToByte(pixel.g + n * 0.8 + grain(rng) * 0.5);
      frame[i + 2] = ToByte(pixel.b + n);
      matte[i / 3] = ToByte(covered / double(kSub * kSub));
    }
  }
}

bool WriteImage(const std::string &path, int channels, OIIO::TypeDesc type, const void *pixels) {
  // Mattes go out as grey RGB, which every reader of the tools takes.
  std::vector<uint8_t> grey;
  if (channels == 1) {
    const uint8_t *in = static_cast<const uint8_t *>(pixels);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * kHeight; ++i)
      grey.insert(grey.end(), 3, in[i]);
    pixels = grey.data();
    channels = 3;
  }
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  OIIO::ImageSpec spec(kWidth, kHeight, channels, type);
  spec.attribute("oiio:ColorSpace", "sRGB");
  spec.attribute("png:compressionLevel", 9);
  if (!out || !out->open(path, spec) || !out->write_image(type, pixels) || !out->close()) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), out ? out->geterror().c_str() : "");
    return false;
  }
  return true;
}

// The light the screen was lit with, without grain, in 16 bits.
bool WriteTruePlate(const std::string &path, const Rgb &cloth) {
  std::vector<uint16_t> plate(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = ScreenOf(cloth, x + 0.5, y + 0.5);
      const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
      const double v[3] = {c.r, c.g, c.b};
      for (int k = 0; k < 3; ++k)
        plate[i + k] = static_cast<uint16_t>(std::clamp(std::lround(v[k] * 65535.0), 0L, 65535L));
    }
  }
  return WriteImage(path, 3, OIIO::TypeDesc::UINT16, plate.data());
}

std::string FrameName(const std::string &pattern, int frame) {
  const std::size_t hashes = pattern.find("####");
  if (hashes == std::string::npos) return pattern;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", frame);
  return pattern.substr(0, hashes) + digits + pattern.substr(hashes + 4);
}

bool WriteShot(const std::string &folder, const Shot &shot, const std::string &pattern,
               bool mattes) {
  std::vector<uint8_t> frame, matte;
  for (int f = shot.first; f <= shot.last; ++f) {
    RenderShotFrame(shot, f, frame, matte);
    if (!WriteImage(folder + "/" + FrameName(pattern, f), 3, OIIO::TypeDesc::UINT8, frame.data()))
      return false;
    if (mattes && !WriteImage(folder + "/" + FrameName(shot.name + "_matte.####.png", f), 1,
                              OIIO::TypeDesc::UINT8, matte.data()))
      return false;
  }
  return true;
}

// The shots: name, screen, cloth, the person's scale, centre on the first
// frame and step per frame, frames, a stuck pixel and its colour, seed.
//
// The demo's sequence: the person walks across on a locked-off camera, past
// a stuck white pixel; the case on the floor never moves.
const Shot kWalk = {"walk", "green", kGreenCloth, 1.0, 180, 56, 1001, 1006, 120, 50, {1, 1, 1}, 2};

// The report's single frames: a larger subject on green with a stuck green
// pixel, and a subject on blue (the case is blue too) with a white one.
const Shot kFigureShots[] = {
    {"green_close", "green", kGreenCloth, 1.3, 380, 0, 1, 1, 200, 70, {0, 1, 0}, 3},
    {"blue", "blue", kBlueCloth, 1.15, 430, 0, 1, 1, 150, 90, {1, 1, 1}, 4},
};

// The bundled plate with one white pixel where the screen is brightest.
bool WriteHotPlate(const std::string &folder) {
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(folder + "/clean_plate.png");
  if (!in) return false;
  std::vector<uint8_t> plate(static_cast<std::size_t>(kWidth) * kHeight * 3);
  if (!in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT8, plate.data())) return false;
  const std::size_t i = (static_cast<std::size_t>(60) * kWidth + 170) * 3;
  plate[i] = plate[i + 1] = plate[i + 2] = 255;
  return WriteImage(folder + "/clean_plate_hot.png", 3, OIIO::TypeDesc::UINT8, plate.data());
}

// The bundled sample's matte, for the report.
bool WriteSampleMatte(const std::string &folder) {
  std::vector<uint8_t> matte(static_cast<std::size_t>(kWidth) * kHeight);
  constexpr int kSub = 4;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int covered = 0;
      Rgb c;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx)
          covered += Subject(x + (sx + 0.5) / kSub, y + (sy + 0.5) / kSub, &c);
      }
      matte[static_cast<std::size_t>(y) * kWidth + x] = ToByte(covered / double(kSub * kSub));
    }
  }
  return WriteImage(folder + "/greenscreen_matte.png", 1, OIIO::TypeDesc::UINT8, matte.data());
}

}  // namespace

int main(int argc, char **argv) {
  const bool figures = argc == 3 && std::string(argv[1]) == "--figures";
  if (argc != 2 && !figures) {
    std::fprintf(stderr, "usage: morvalen-make-samples [--figures] FOLDER\n");
    return 2;
  }
  const std::string folder = argv[argc - 1];
  const Shot &walk = kWalk;
  if (!WritePair(folder) || !WriteTruePlate(folder + "/true_plate.png", kGreenCloth) ||
      !WriteShot(folder, walk, "walk.####.png", figures))
    return 1;
  std::printf("wrote %s/greenscreen.png, clean_plate.png, true_plate.png and walk.%04d-%04d.png\n",
              folder.c_str(), walk.first, walk.last);
  if (!figures) return 0;

  // The report's list: shot, screen, frames, source, matte and true plate;
  // then plates to take a sample colour from, with their true plates.
  std::string manifest =
      "shot sample green 1 1 greenscreen.png greenscreen_matte.png true_plate.png\n"
      "shot walk green 1001 1006 walk.####.png walk_matte.####.png true_plate.png\n";
  if (!WriteSampleMatte(folder) || !WriteHotPlate(folder)) return 1;
  for (const Shot &shot : kFigureShots) {
    const std::string truth = shot.name + "_true.png";
    if (!WriteShot(folder, shot, shot.name + ".png", true) ||
        !WriteTruePlate(folder + "/" + truth, shot.cloth))
      return 1;
    manifest += "shot " + shot.name + " " + shot.screen + " 1 1 " + shot.name + ".png " +
                shot.name + "_matte.####.png " + truth + "\n";
  }
  manifest += "plate clean_plate_hot.png green true_plate.png\n";
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(
      std::fopen((folder + "/figures.txt").c_str(), "w"), &std::fclose);
  if (!file || std::fputs(manifest.c_str(), file.get()) < 0) return 1;
  std::printf("wrote the report's shots and %s/figures.txt\n", folder.c_str());
  return 0;
}
