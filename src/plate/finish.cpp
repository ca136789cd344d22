#include "finish.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "half_float.h"
#include "order.h"

namespace cleanplate {

namespace {

// Averages of the RGB of `image` over a (2r+1)² box, counting only pixels
// whose `weight` is 1; pixels with none in reach keep their value.
void MaskedBoxAverage(Image &image, const std::vector<uint8_t> &weight, int r) {
  if (r <= 0) return;
  const int w = image.width, h = image.height;
  // Four sums a pixel: weighted red, green, blue and the weight. Running
  // sums along a row in double; the window's sums fit a float.
  std::vector<double> row(static_cast<std::size_t>(w + 1) * 4);
  std::vector<float> across(image.pixels() * 4);
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.begin() + 4, 0.0);
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const float *p = image.rgba.data() + i * 4;
      const double m = weight[i];
      for (int c = 0; c < 3; ++c) row[(x + 1) * 4 + c] = row[x * 4 + c] + m * p[c];
      row[(x + 1) * 4 + 3] = row[x * 4 + 3] + m;
    }
    for (int x = 0; x < w; ++x) {
      const int a = std::max(0, x - r), b = std::min(w, x + r + 1);
      for (int c = 0; c < 4; ++c)
        across[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
            static_cast<float>(row[b * 4 + c] - row[a * 4 + c]);
    }
  }
  // Down the columns, a block of them at a time so that rows are read in
  // order; each column's running sums are the same as one column at a time.
  constexpr int kBlock = 16;
  std::vector<double> column(static_cast<std::size_t>(h + 1) * kBlock * 4);
  const auto sum = [&](int y, int k, int c) -> double & {
    return column[(static_cast<std::size_t>(y) * kBlock + k) * 4 + c];
  };
  for (int x0 = 0; x0 < w; x0 += kBlock) {
    const int n_cols = std::min(kBlock, w - x0);
    for (int k = 0; k < n_cols; ++k)
      for (int c = 0; c < 4; ++c) sum(0, k, c) = 0.0;
    for (int y = 0; y < h; ++y) {
      const float *in = across.data() + (static_cast<std::size_t>(y) * w + x0) * 4;
      for (int k = 0; k < n_cols; ++k)
        for (int c = 0; c < 4; ++c) sum(y + 1, k, c) = sum(y, k, c) + in[k * 4 + c];
    }
    for (int y = 0; y < h; ++y) {
      const int a = std::max(0, y - r), b = std::min(h, y + r + 1);
      for (int k = 0; k < n_cols; ++k) {
        const double n = sum(b, k, 3) - sum(a, k, 3);
        if (n <= 0.0) continue;
        float *p = image.At(x0 + k, y);
        for (int c = 0; c < 3; ++c) p[c] = static_cast<float>((sum(b, k, c) - sum(a, k, c)) / n);
      }
    }
  }
}

// The lighting's broad shape: per channel a quadratic in x and y, fitted by
// least squares to the known pixels (every other one in each direction).
// Filled areas follow its fall-off; the pull-push fill carries only what
// it misses.
constexpr int kTerms = 6;

void Terms(double u, double v, double *t) {
  t[0] = 1;
  t[1] = u;
  t[2] = v;
  t[3] = u * u;
  t[4] = u * v;
  t[5] = v * v;
}

// Solves a × x = b in place (Gaussian elimination with partial pivoting);
// false when a is singular.
bool Solve(double a[kTerms][kTerms], double *b) {
  for (int col = 0; col < kTerms; ++col) {
    int pivot = col;
    for (int r = col + 1; r < kTerms; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (std::fabs(a[pivot][col]) < 1e-12) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (int r = col + 1; r < kTerms; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int k = col; k < kTerms; ++k) a[r][k] -= f * a[col][k];
      b[r] -= f * b[col];
    }
  }
  for (int col = kTerms - 1; col >= 0; --col) {
    for (int k = col + 1; k < kTerms; ++k) b[col] -= a[col][k] * b[k];
    b[col] /= a[col][col];
  }
  return true;
}

// The fitted trend at every pixel (RGB in `trend`'s RGBA); false, with the
// trend left at 0, when the known pixels cannot carry a fit.
bool FitTrend(const Image &image, const std::vector<uint8_t> &known, Image &trend) {
  const int w = image.width, h = image.height;
  const double sx = 2.0 / std::max(1, w), sy = 2.0 / std::max(1, h);
  double ata[kTerms][kTerms] = {};
  double atb[3][kTerms] = {};
  double t[kTerms];
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (!known[i]) continue;
      Terms((x + 0.5) * sx - 1, (y + 0.5) * sy - 1, t);
      for (int r = 0; r < kTerms; ++r) {
        for (int k = 0; k < kTerms; ++k) ata[r][k] += t[r] * t[k];
        for (int c = 0; c < 3; ++c) atb[c][r] += t[r] * image.rgba[i * 4 + c];
      }
    }
  }
  double coef[3][kTerms];
  for (int c = 0; c < 3; ++c) {
    double a[kTerms][kTerms];
    std::copy(&ata[0][0], &ata[0][0] + kTerms * kTerms, &a[0][0]);
    std::copy(atb[c], atb[c] + kTerms, coef[c]);
    if (!Solve(a, coef[c])) return false;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Terms((x + 0.5) * sx - 1, (y + 0.5) * sy - 1, t);
      float *p = trend.At(x, y);
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int k = 0; k < kTerms; ++k) v += coef[c][k] * t[k];
        p[c] = static_cast<float>(v);
      }
    }
  }
  return true;
}

}  // namespace

void PullPushFill(Image &image, const std::vector<uint8_t> &known) {
  struct Level {
    int w, h;
    std::vector<float> rgb, weight;
  };
  std::vector<Level> levels;
  Level base{image.width, image.height, std::vector<float>(image.pixels() * 3),
             std::vector<float>(image.pixels())};
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    base.weight[i] = known[i] ? 1.0f : 0.0f;
    for (int c = 0; c < 3; ++c) base.rgb[i * 3 + c] = known[i] ? image.rgba[i * 4 + c] : 0.0f;
  }
  levels.push_back(std::move(base));
  // Pull: each coarser pixel the weighted mean of its four, its weight their sum up to 1.
  while (levels.back().w > 1 || levels.back().h > 1) {
    const Level &fine = levels.back();
    Level coarse{(fine.w + 1) / 2, (fine.h + 1) / 2, {}, {}};
    coarse.rgb.assign(static_cast<std::size_t>(coarse.w) * coarse.h * 3, 0.0f);
    coarse.weight.assign(static_cast<std::size_t>(coarse.w) * coarse.h, 0.0f);
    for (int y = 0; y < fine.h; ++y) {
      for (int x = 0; x < fine.w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * fine.w + x;
        const std::size_t j = static_cast<std::size_t>(y / 2) * coarse.w + x / 2;
        const float wt = fine.weight[i];
        coarse.weight[j] += wt;
        for (int c = 0; c < 3; ++c) coarse.rgb[j * 3 + c] += wt * fine.rgb[i * 3 + c];
      }
    }
    for (std::size_t j = 0; j < coarse.weight.size(); ++j) {
      if (coarse.weight[j] <= 0.0f) continue;
      for (int c = 0; c < 3; ++c) coarse.rgb[j * 3 + c] /= coarse.weight[j];
      coarse.weight[j] = std::min(1.0f, coarse.weight[j]);
    }
    levels.push_back(std::move(coarse));
  }
  // Push: what a pixel lacks in weight comes from the coarser level, interpolated.
  for (std::size_t l = levels.size() - 1; l-- > 0;) {
    Level &fine = levels[l];
    const Level &coarse = levels[l + 1];
    for (int y = 0; y < fine.h; ++y) {
      const float cy = std::clamp((y + 0.5f) / 2.0f - 0.5f, 0.0f, float(coarse.h - 1));
      const int y0 = static_cast<int>(cy), y1 = std::min(y0 + 1, coarse.h - 1);
      const float ty = cy - float(y0);
      for (int x = 0; x < fine.w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * fine.w + x;
        const float wt = fine.weight[i];
        if (wt >= 1.0f) continue;
        const float cx = std::clamp((x + 0.5f) / 2.0f - 0.5f, 0.0f, float(coarse.w - 1));
        const int x0 = static_cast<int>(cx), x1 = std::min(x0 + 1, coarse.w - 1);
        const float tx = cx - float(x0);
        const auto at = [&](int xx, int yy, int c) {
          return coarse.rgb[(static_cast<std::size_t>(yy) * coarse.w + xx) * 3 + c];
        };
        for (int c = 0; c < 3; ++c) {
          const float up = (1 - ty) * ((1 - tx) * at(x0, y0, c) + tx * at(x1, y0, c)) +
                           ty * ((1 - tx) * at(x0, y1, c) + tx * at(x1, y1, c));
          fine.rgb[i * 3 + c] = wt * fine.rgb[i * 3 + c] + (1 - wt) * up;
        }
        fine.weight[i] = 1.0f;
      }
    }
  }
  const Level &done = levels.front();
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (known[i]) continue;
    for (int c = 0; c < 3; ++c) image.rgba[i * 4 + c] = done.rgb[i * 3 + c];
  }
}

void FillFollowingTrend(Image &image, const std::vector<uint8_t> &known) {
  // A fit over a small part of the frame says little about the rest.
  constexpr double kLeastShareForTrend = 0.2;
  const std::size_t seen = static_cast<std::size_t>(std::count(known.begin(), known.end(), 1));
  Image trend(image.width, image.height);
  if (seen < kLeastShareForTrend * static_cast<double>(image.pixels()) ||
      !FitTrend(image, known, trend)) {
    PullPushFill(image, known);
    return;
  }
  float least[3], most[3];
  for (int c = 0; c < 3; ++c) {
    least[c] = std::numeric_limits<float>::infinity();
    most[c] = -std::numeric_limits<float>::infinity();
  }
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (!known[i]) continue;
    for (int c = 0; c < 3; ++c) {
      least[c] = std::min(least[c], image.rgba[i * 4 + c]);
      most[c] = std::max(most[c], image.rgba[i * 4 + c]);
    }
  }
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] -= trend.rgba[i];
  PullPushFill(image, known);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] += trend.rgba[i];
  // Far from any seen screen a fit may overshoot: the fill stays within the
  // light that was seen.
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (known[i]) continue;
    for (int c = 0; c < 3; ++c)
      image.rgba[i * 4 + c] = std::clamp(image.rgba[i * 4 + c], least[c], most[c]);
  }
}

Result<Plate> FinishPlate(Medians medians, FrameSummary summary, int screen,
                          const PlateOptions &options) {
  const std::string screen_name = ScreenName(screen);
  Result<Plate> result;
  Plate &plate = result.value;
  plate.image = Image(medians.width, medians.height);
  Image &image = plate.image;
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    for (int c = 0; c < 3; ++c) image.rgba[i * 4 + c] = HalfToFloat(medians.rgb[i * 3 + c]);
  }
  medians.rgb = {};
  plate.measured = std::move(medians.measured);
  PlateReport &report = plate.report;
  report.frames = static_cast<int>(summary.dominance.size());
  report.width = medians.width;
  report.height = medians.height;
  report.level = summary.first_level;
  report.contradiction = summary.first_contradiction;
  report.frame_names = std::move(summary.names);
  report.frame_dominance = summary.dominance;
  report.frame_difference = std::move(summary.difference);
  const std::vector<double> &dominance_ = summary.dominance;
  const std::string &first_name_ = summary.first_name;
  const ScreenLevel &first_level_ = summary.first_level;
  const int screen_ = screen;
  const PlateOptions &options_ = options;
  const int width_ = medians.width, height_ = medians.height;
  const bool any_screen =
      std::any_of(dominance_.begin(), dominance_.end(), [](double d) { return d > 0.0; });
  if (!any_screen) {
    result.status = {Error::kNoScreen, "no pixel of '" + first_name_ + "'" +
                                           (report.frames > 1 ? " or its other frames" : "") +
                                           " shows a " + screen_name +
                                           " screen (is --screen right?); no plate to make"};
    return result;
  }
  if (std::none_of(plate.measured.begin(), plate.measured.end(), [](uint8_t m) { return m; })) {
    result.status = {Error::kNoClearScreen,
                     "no pixel of '" + first_name_ + "' passes as bare " + screen_name +
                         " screen with --grow " + std::to_string(options_.grow) +
                         " and --threshold " + std::to_string(options_.threshold) +
                         "; no plate to make"};
    return result;
  }

  // Specks (a hot pixel, dust) stand out from their surroundings by far more
  // than grain. The spread is mostly that of medians over several frames; the
  // floor keeps the grain of a pixel seen in one frame only well inside.
  Image smooth = image;
  MaskedBoxAverage(smooth, plate.measured, std::max(2, options_.smooth));
  std::vector<float> residual[3];
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (!plate.measured[i]) continue;
    for (int c = 0; c < 3; ++c)
      residual[c].push_back(std::fabs(image.rgba[i * 4 + c] - smooth.rgba[i * 4 + c]));
  }
  float limit[3];
  for (int c = 0; c < 3; ++c) {
    const float spread = 1.4826f * Quantile(residual[c], 0.5);
    limit[c] = std::max(6.0f * spread, 0.05f * static_cast<float>(first_level_.screen_value));
  }
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (!plate.measured[i]) continue;
    for (int c = 0; c < 3; ++c) {
      if (std::fabs(image.rgba[i * 4 + c] - smooth.rgba[i * 4 + c]) > limit[c]) {
        plate.measured[i] = 0;
        ++report.outliers;
        break;
      }
    }
  }

  MaskedBoxAverage(image, plate.measured, options_.smooth);
  FillFollowingTrend(image, plate.measured);
  for (std::size_t i = 0; i < image.pixels(); ++i) image.rgba[i * 4 + 3] = 1.0f;

  report.measured = static_cast<std::size_t>(
      std::count(plate.measured.begin(), plate.measured.end(), uint8_t{1}));
  report.filled = image.pixels() - report.measured;
  if (!options_.report) return result;
  report.areas = FilledAreas(plate.measured, width_, height_);
  Result<Rgb> sample = RobustSampleColour(image, screen_);
  if (!sample.ok()) return {{}, std::move(sample.status)};
  report.sample = sample.value;
  return result;
}

}  // namespace cleanplate
