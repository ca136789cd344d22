// morvalen-plate-report FOLDER: how close morvalen-plate's plates come to
// the true plates of the shots morvalen-make-samples --figures wrote there,
// and how flat the effect makes the screen with each. Exits 1 when a
// figure misses its target.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "effect_instance.h"
#include "failure.h"
#include "frames.h"
#include "image_io.h"
#include "plate.h"
#include "plate_files.h"
#include "vocabulary.h"

namespace {

using mplate::Image;
using mplate::Rgb;

// The targets.
constexpr double kMeasuredMae = 0.01;      // of the screen level
constexpr double kFilledMae = 0.03;        // of the screen level
constexpr double kFlatnessRatio = 1.5;     // generated ÷ true plate, at most
constexpr double kFlatterThanSource = 5;   // source ÷ generated plate, at least
constexpr double kSampleError = 0.01;      // of the screen level
constexpr double kBareScreenDistance = 8;  // pixels from the subject

// One "shot" line of the list. The frame range includes both ends; source and matte may be
// patterns, while truth is read as one file.
struct Shot {
  std::string name;
  int screen = 2;
  int first = 1, last = 1;
  std::string source, matte, truth;
};

// One "plate" line of the list: a finished plate and its true counterpart, with no frames or
// mattes.
struct HotPlate {
  std::string file, truth;
  int screen = 2;
};

// Any word other than red or blue, an empty one included, gives green.
int ScreenNumber(const std::string &name) { return name == "red" ? 1 : name == "blue" ? 3 : 2; }

// A name in which no pattern is found stands for the same file at every frame number.
std::string FramePath(const std::string &folder, const std::string &pattern, int frame) {
  const std::optional<mtool::FramePattern> p = mtool::FindPattern(pattern);
  return folder + "/" + (p ? p->Path(frame) : pattern);
}

Image Read(const std::string &path, const mtool::StopFlag &stop) {
  mtool::InputImage file = mtool::OpenImage(path, "image", "");
  return mtool::ReadFrame(file, stop);
}

// The true plate's colour where its screen channel peaks: what a sample
// colour should find.
Rgb Brightest(const Image &truth, int screen) {
  const int s = mtool::ChannelsOfScreen(screen).screen;
  std::size_t best = 0;
  // The strict comparison keeps the first of several equal peaks.
  for (std::size_t i = 0; i < truth.pixels(); ++i) {
    if (truth.rgba[i * 4 + s] > truth.rgba[best * 4 + s]) best = i;
  }
  return {truth.rgba[best * 4], truth.rgba[best * 4 + 1], truth.rgba[best * 4 + 2]};
}

// The median of the screen channel, so a few extreme pixels hardly move it. With an even count it
// is the upper of the two middle values: four pixels give index 2, the third smallest. The image
// must have at least one pixel.
double ScreenLevel(const Image &truth, int screen) {
  const int s = mtool::ChannelsOfScreen(screen).screen;
  std::vector<float> v;
  for (std::size_t i = 0; i < truth.pixels(); ++i) v.push_back(truth.rgba[i * 4 + s]);
  // Puts just the middle element in its sorted place, which is all the median needs.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Channels are 0, 1 and 2 in RGB order; anything but 0 or 1 reads blue.
double Component(const Rgb &c, int channel) {
  return channel == 0 ? c.r : channel == 1 ? c.g : c.b;
}

// The largest channel's error, as a share of the level.
double ColourError(const Rgb &found, const Rgb &truth, double level) {
  // With channel errors of 0.001, 0.004 and 0.002 and a level of 0.5, the result is 0.004 / 0.5 =
  // 0.008, or 0.8 %. The level must not be zero.
  double worst = 0;
  for (int c = 0; c < 3; ++c)
    worst = std::max(worst, std::fabs(Component(found, c) - Component(truth, c)));
  return worst / level;
}

// The view's depth decides the conversion. The image's size drives the loop, so the view must be
// at least as large.
void ToHost(const Image &image, const mtool::PixelView &view) {
  for (int y = 0; y < image.height; ++y)
    mtool::FloatRgbaToHost(image.At(0, y), image.width, view.depth, view.Row<uint8_t>(y));
}

// One frame through the effect at 8 bits; the sample colour locked when given.
Image Render(PF_EntryPointFunc entry, const Image &source, const Image &plate, int screen,
             const Rgb *lock, Rgb *found, const mtool::StopFlag &stop) {
  mrender::EffectSettings settings;
  settings.screen = screen;
  settings.clean_plate = true;
  // Without a lock the effect finds the sample colour itself, and the caller can read it back
  // through found.
  if (lock) {
    settings.lock = true;
    // Alpha comes first in this colour, so the 1.0 is opacity and not red.
    settings.sample = {1.0, lock->r, lock->g, lock->b};
  }
  mrender::EffectInstance effect(entry, settings, stop);
  ToHost(source, effect.Source(sim::Depth::k8, source.width, source.height));
  // The effect instance is new in every call, so the plate is filled in whatever this flag says.
  bool fresh = false;
  ToHost(plate, effect.Plate(sim::Depth::k8, plate.width, plate.height, &fresh));
  const mrender::FrameOutcome outcome = effect.Render(0);
  if (found) *found = {outcome.sample.redF, outcome.sample.greenF, outcome.sample.blueF};
  const mtool::PixelView out = effect.Output();
  Image result(source.width, source.height);
  // The rows are copied out before Finish, while the instance still holds its output.
  for (int y = 0; y < result.height; ++y)
    mtool::HostRowToFloatRgba(out.Row<uint8_t>(y), out.depth, out.width, result.At(0, y));
  effect.Finish();
  return result;
}

// Keeps running sums instead of the values, so pixels of many frames can be pooled without storing
// them.
struct Spread {
  double sum = 0, sum2 = 0;
  std::size_t n = 0;
  void Add(double v) {
    sum += v;
    sum2 += v * v;
    ++n;
  }
  // The root of the mean square less the squared mean. For the values 1 and 3 the sums are 4 and
  // 10, giving 10 / 2 - 2 * 2 = 1 and a deviation of 1.
  double Deviation() const {
    const double mean = sum / n;
    // Rounding can make the difference slightly negative when the values are nearly equal; the
    // floor of zero keeps the root from becoming NaN.
    return std::sqrt(std::max(0.0, sum2 / n - mean * mean));
  }
};

// Takes a share, not a percentage: 0.0123 gives "1.23 %".
std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100.0 * share);
  return text;
}

// The format must take exactly one double. Text beyond 31 characters is cut off.
std::string Number(double v, const char *format) {
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string Text(const Rgb &c) {
  return Number(c.r, "%.4f") + "," + Number(c.g, "%.4f") + "," + Number(c.b, "%.4f");
}

// What the report gathers: the misses, and one table row a shot.
struct Misses {
  // Failed targets go into lines, which decides the exit code in main; rows holds table rows
  // whether or not their shot met its targets.
  std::vector<std::string> lines;
  std::vector<std::string> rows;
  void Check(bool met, const std::string &what) {
    if (!met) lines.push_back(what);
  }
};

// Builds a plate from the shot's frames and compares it with the true one twice over: directly,
// pixel by pixel, and by how even the screen comes out when the effect uses each plate.
void MeasureShot(const std::string &folder, const Shot &shot, PF_EntryPointFunc entry,
                 Misses &misses, const mtool::StopFlag &stop) {
  const Image truth = Read(folder + "/" + shot.truth, stop);
  const double level = ScreenLevel(truth, shot.screen);
  const Rgb peak = Brightest(truth, shot.screen);
  std::vector<Image> frames, mattes;
  mplate::PlateBuilder builder(shot.screen, mplate::PlateOptions{});
  // Both vectors grow together, so the same index later gives a frame and its own matte.
  for (int f = shot.first; f <= shot.last; ++f) {
    frames.push_back(Read(FramePath(folder, shot.source, f), stop));
    mattes.push_back(Read(FramePath(folder, shot.matte, f), stop));
    mplate::OrFail(builder.Add(frames.back(), FramePath(folder, shot.source, f)));
  }
  mplate::Plate plate = mplate::OrFail(builder.Finish());
  mtool::RoundToFileType(plate.image, OIIO::TypeDesc::UINT8);  // as written for 8-bit sources

  double error[2] = {0, 0};
  std::size_t count[2] = {0, 0};
  for (std::size_t i = 0; i < truth.pixels(); ++i) {
    // Index 0 gathers measured pixels and index 1 filled ones, so errors in the filled areas
    // cannot hide in the average of the measured ones.
    const int k = plate.measured[i] ? 0 : 1;
    for (int c = 0; c < 3; ++c)
      error[k] += std::fabs(plate.image.rgba[i * 4 + c] - truth.rgba[i * 4 + c]) / 3.0;
    ++count[k];
  }
  // Mean error per pixel as a share of the screen level, or 0 when there is no such pixel. An
  // error sum of 1.0 over 200 pixels at level 0.5 gives 1.0 / 200 / 0.5 = 0.01, which just misses
  // the measured target because that must be below 0.01.
  const double mae_measured = count[0] ? error[0] / count[0] / level : 0;
  const double mae_filled = count[1] ? error[1] / count[1] / level : 0;

  // The screen channel's spread over the bare screen, pooled over the frames.
  const int s = mtool::ChannelsOfScreen(shot.screen).screen;
  // All three take the same pixels of the same frames, so their deviations can be compared
  // directly.
  Spread source_spread, true_spread, made_spread;
  double subject = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::vector<uint8_t> bare(truth.pixels());
    for (std::size_t i = 0; i < bare.size(); ++i) {
      // Zero marks a pixel with any matte at all, so the distances below run to the nearest trace
      // of the subject, soft edges included.
      bare[i] = mattes[f].rgba[i * 4] <= 0.0f;
      // Adds the matte value itself, so a half-covered pixel counts as half; the total is divided
      // by all pixels of all frames after the loop.
      subject += mattes[f].rgba[i * 4];
    }
    const std::vector<float> d2 = mplate::SquaredDistanceToZero(bare, truth.width, truth.height);
    // Both renders lock the same true peak colour, so the plate is the one input that differs
    // between them.
    const Image with_truth = Render(entry, frames[f], truth, shot.screen, &peak, nullptr, stop);
    const Image with_plate =
        Render(entry, frames[f], plate.image, shot.screen, &peak, nullptr, stop);
    for (std::size_t i = 0; i < bare.size(); ++i) {
      // Distances are squared, so the limit is 8 * 8 = 64 and no root is taken. A pixel exactly 8
      // away is left out, while one offset by 8 and 1 has 65 and counts.
      if (!(d2[i] > kBareScreenDistance * kBareScreenDistance)) continue;
      source_spread.Add(frames[f].rgba[i * 4 + s]);
      true_spread.Add(with_truth.rgba[i * 4 + s]);
      made_spread.Add(with_plate.rgba[i * 4 + s]);
    }
  }
  subject /= static_cast<double>(frames.size() * truth.pixels());
  const double flat_true = true_spread.Deviation(), flat_made = made_spread.Deviation();
  const double flat_source = source_spread.Deviation();
  // The colour is searched for in the generated plate but judged against the peak of the true one.
  const double sample_error = ColourError(
      mplate::OrFail(mplate::RobustSampleColour(plate.image, shot.screen)), peak, level);

  std::cout << shot.name << ": " << frames.size() << (frames.size() == 1 ? " frame" : " frames")
            << ", subject " << Percent(subject) << " of the frame, screen level "
            << Number(level, "%.4f") << "\n"
            << "  coverage " << Percent(plate.report.coverage()) << " measured\n"
            << "  plate MAE where measured " << Percent(mae_measured) << " of the screen level"
            << " (target < " << Percent(kMeasuredMae) << ")\n"
            << "  plate MAE where filled   " << Percent(mae_filled) << " (target < "
            << Percent(kFilledMae) << ")\n"
            << "  flatness (screen channel s.d. " << kBareScreenDistance
            << " px from the subject): source " << Number(flat_source, "%.5f") << ", true plate "
            << Number(flat_true, "%.5f") << ", generated plate " << Number(flat_made, "%.5f")
            << "\n"
            << "    generated / true " << Number(flat_made / flat_true, "%.2f")
            << " (target <= " << kFlatnessRatio << "), source / generated "
            << Number(flat_source / flat_made, "%.1f") << " (target >= " << kFlatterThanSource
            << ")\n"
            << "  robust sample colour of the generated plate: off by " << Percent(sample_error)
            << " of the screen level (target < " << Percent(kSampleError) << ")\n";
  // The twelve cells must keep the order of the table header printed in main.
  misses.rows.push_back("| " + shot.name + " | " + std::to_string(frames.size()) + " | " +
                        Percent(subject) + " | " + Percent(plate.report.coverage()) + " | " +
                        Percent(mae_measured) + " | " + Percent(mae_filled) + " | " +
                        Number(flat_source, "%.4f") + " | " + Number(flat_true, "%.5f") + " | " +
                        Number(flat_made, "%.5f") + " | " + Number(flat_made / flat_true, "%.2f") +
                        " | " + Number(flat_source / flat_made, "%.1f") + " | " +
                        Percent(sample_error) + " |");
  misses.Check(mae_measured < kMeasuredMae, shot.name + ": MAE where measured");
  // A shot whose plate was measured everywhere has nothing filled to judge and passes.
  misses.Check(count[1] == 0 || mae_filled < kFilledMae, shot.name + ": MAE where filled");
  // Compared as a product, so a perfectly flat true plate causes no division by zero in the test.
  // A true deviation of 0.002 allows up to 0.003.
  misses.Check(flat_made <= kFlatnessRatio * flat_true,
               shot.name + ": flatness against the true plate");
  // A generated deviation of 0.002 needs a source deviation of at least 0.010.
  misses.Check(flat_source >= kFlatterThanSource * flat_made,
               shot.name + ": flatness against the source");
  misses.Check(sample_error < kSampleError, shot.name + ": robust sample colour");
}

// Compares two ways of finding the sample colour in one plate. It adds no table row, and the
// effect's own search is printed for comparison without a target.
void MeasureHotPlate(const std::string &folder, const HotPlate &hot, PF_EntryPointFunc entry,
                     Misses &misses, const mtool::StopFlag &stop) {
  const Image plate = Read(folder + "/" + hot.file, stop);
  const Image truth = Read(folder + "/" + hot.truth, stop);
  const double level = ScreenLevel(truth, hot.screen);
  const Rgb peak = Brightest(truth, hot.screen);
  const Rgb colour = mplate::OrFail(mplate::RobustSampleColour(plate, hot.screen));
  const double robust = ColourError(colour, peak, level);
  Rgb found;
  // The plate serves as source and plate alike, and the null lock leaves the search to the effect.
  // The rendered image is dropped because the found colour is all that is needed.
  Render(entry, plate, plate, hot.screen, nullptr, &found, stop);
  const double search = ColourError(found, peak, level);
  std::cout << hot.file << " (one white pixel): robust sample colour off by " << Percent(robust)
            << " of the screen level (target < " << Percent(kSampleError)
            << "); the effect's own search off by " << Percent(search) << "\n"
            << "  true " << Text(peak) << ", robust " << Text(colour) << ", the effect's search "
            << Text(found) << "\n";
  misses.Check(robust < kSampleError, hot.file + ": robust sample colour");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr
        << "usage: morvalen-plate-report FOLDER (written by morvalen-make-samples --figures)\n";
    // Wrong usage has its own code, apart from the 1 returned for missed targets and for
    // exceptions.
    return 2;
  }
  const std::string folder = argv[1];
  mtool::StopFlag stop;
  try {
    std::ifstream list(folder + "/figures.txt");
    if (!list) throw mtool::Failure(3, "no " + folder + "/figures.txt");
    std::vector<Shot> shots;
    std::vector<HotPlate> plates;
    // Fields are split at white space, so names in the list cannot contain spaces. Lines of any
    // other kind are skipped.
    for (std::string line; std::getline(list, line);) {
      std::istringstream in(line);
      std::string kind, screen;
      in >> kind;
      if (kind == "shot") {
        Shot s;
        in >> s.name >> screen >> s.first >> s.last >> s.source >> s.matte >> s.truth;
        s.screen = ScreenNumber(screen);
        shots.push_back(s);
      } else if (kind == "plate") {
        HotPlate p;
        in >> p.file >> screen >> p.truth;
        p.screen = ScreenNumber(screen);
        plates.push_back(p);
      }
    }
    // Loaded once and kept until the end of the block, since each measurement calls through its
    // entry point.
    const sim::Module module(sim::Module::DefaultPath());
    Misses misses;
    // Shots and plates share one Misses, so a missed target does not stop the later measurements.
    for (const Shot &shot : shots) MeasureShot(folder, shot, module.entry(), misses, stop);
    for (const HotPlate &plate : plates)
      MeasureHotPlate(folder, plate, module.entry(), misses, stop);
    // Printed after all measurements, so the table stays in one piece below the detailed lines.
    std::cout << "\n| shot | frames | subject | measured | MAE measured | MAE filled | flatness: "
                 "source | true plate | made plate | made ÷ true | source ÷ made | robust colour "
                 "error |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const std::string &row : misses.rows) std::cout << row << "\n";
    std::cout << "\n";
    if (!misses.lines.empty()) {
      for (const std::string &m : misses.lines) std::cout << "MISSED " << m << "\n";
      return 1;
    }
    std::cout << "every figure meets its target\n";
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "morvalen-plate-report: " << e.what() << "\n";
    return 1;
  }
}
