// The finishing as first written, over whole float frames: the literal
// reference the row-by-row finishing must equal bit for bit. Slow and
// large on purpose; tests only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "clean_plate.h"
#include "finish.h"
#include "half_float.h"
#include "order.h"

namespace reference {

using cleanplate::Image;

// Replaces each pixel's colour with the weighted mean of the square reaching r pixels to each
// side, in place. Running sums along rows, then down columns, make the cost independent of r. The
// whole image is read into across before any pixel is written, so no average sees an averaged
// neighbour. Pixels of weight zero also receive a mean when the window holds some weight; the
// fourth channel is left alone.
inline void MaskedBoxAverage(Image &image, const std::vector<uint8_t> &weight, int r) {
  if (r <= 0) return;
  const int w = image.width, h = image.height;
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
    // A window sum is the difference of two running sums, cut at the borders. With w = 10 and r =
    // 2, x = 0 gives a = 0 and b = 3, so three columns count, not five. The result is narrowed to
    // float here while the sums stay double; that rounding is part of the exact result.
    for (int x = 0; x < w; ++x) {
      const int a = std::max(0, x - r), b = std::min(w, x + r + 1);
      for (int c = 0; c < 4; ++c)
        across[(static_cast<std::size_t>(y) * w + x) * 4 + c] =
            static_cast<float>(row[b * 4 + c] - row[a * 4 + c]);
    }
  }
  // The first four entries stay zero for every x, since the loop below writes from row 1 on, so
  // one buffer serves all columns.
  std::vector<double> column(static_cast<std::size_t>(h + 1) * 4);
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y)
      for (int c = 0; c < 4; ++c)
        column[(y + 1) * 4 + c] =
            column[y * 4 + c] + across[(static_cast<std::size_t>(y) * w + x) * 4 + c];
    for (int y = 0; y < h; ++y) {
      const int a = std::max(0, y - r), b = std::min(h, y + r + 1);
      const double n = column[b * 4 + 3] - column[a * 4 + 3];
      // Nothing weighted within reach: the pixel keeps its old colour, and a division by zero is
      // avoided.
      if (n <= 0.0) continue;
      float *p = image.At(x, y);
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<float>((column[b * 4 + c] - column[a * 4 + c]) / n);
    }
  }
}

constexpr int kTerms = 6;

// The six terms of a quadratic surface in u and v. FitTrend uses them both to build the equations
// and to evaluate the surface, so their order must be the same as that of the coefficients.
inline void Terms(double u, double v, double *t) {
  t[0] = 1;
  t[1] = u;
  t[2] = v;
  t[3] = u * u;
  t[4] = u * v;
  t[5] = v * v;
}

// Gaussian elimination with row pivoting. Both arguments are overwritten: b comes in as the
// right-hand side and leaves as the solution. On false they are left half reduced and b must not
// be used.
inline bool Solve(double a[kTerms][kTerms], double *b) {
  for (int col = 0; col < kTerms; ++col) {
    int pivot = col;
    for (int r = col + 1; r < kTerms; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // Even the largest remaining entry is practically zero, so the equations do not determine all
    // six coefficients.
    if (std::fabs(a[pivot][col]) < 1e-12) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (int r = col + 1; r < kTerms; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int k = col; k < kTerms; ++k) a[r][k] -= f * a[col][k];
      b[r] -= f * b[col];
    }
  }
  // Back substitution runs from the last row up, because each row needs the unknowns to its right
  // already solved.
  for (int col = kTerms - 1; col >= 0; --col) {
    for (int k = col + 1; k < kTerms; ++k) b[col] -= a[col][k] * b[k];
    b[col] /= a[col][col];
  }
  return true;
}

// Least-squares fit of one quadratic surface per colour channel to the known pixels, written to
// every pixel of trend, which must already have the image's size. Returns false, with trend
// untouched, when the known samples cannot pin the surface down. A single-row image is such a
// case: v is 0 throughout, so its terms vanish.
inline bool FitTrend(const Image &image, const std::vector<uint8_t> &known, Image &trend) {
  const int w = image.width, h = image.height;
  // Pixel centres are mapped into -1 to 1, which keeps the squared terms of similar size and the
  // equations well conditioned. For w = 4, sx is 0.5 and the centres fall at -0.75, -0.25, 0.25
  // and 0.75.
  const double sx = 2.0 / std::max(1, w), sy = 2.0 / std::max(1, h);
  double ata[kTerms][kTerms] = {};
  double atb[3][kTerms] = {};
  double t[kTerms];
  // Every second pixel in each direction is enough for so smooth a surface; known pixels at odd
  // positions have no say in the fit.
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
    // Solve destroys its matrix, so each channel works on a fresh copy of the shared one.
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

// Fills unknown pixels from ever coarser averages of the known ones. The first half shrinks the
// image down to a single pixel; the second walks back up, filling holes at each level from the one
// below it in size. Known pixels keep their exact values. If nothing is known, the colour becomes
// zero everywhere.
inline void PullPushFill(Image &image, const std::vector<uint8_t> &known) {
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
  while (levels.back().w > 1 || levels.back().h > 1) {
    const Level &fine = levels.back();
    // Sizes round up so that an odd last row or column keeps a parent: a width of 5 goes to 3, 2,
    // then 1.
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
    // The division needs the full weight, so the cap at 1 comes after it. A block with one known
    // pixel out of four takes that pixel's colour and weight 1; a block with none keeps weight 0
    // and is filled on the way back.
    for (std::size_t j = 0; j < coarse.weight.size(); ++j) {
      if (coarse.weight[j] <= 0.0f) continue;
      for (int c = 0; c < 3; ++c) coarse.rgb[j * 3 + c] /= coarse.weight[j];
      coarse.weight[j] = std::min(1.0f, coarse.weight[j]);
    }
    levels.push_back(std::move(coarse));
  }
  // Starts at the second coarsest level, so the level read from has already had its own holes
  // filled. With a single level the loop does not run.
  for (std::size_t l = levels.size() - 1; l-- > 0;) {
    Level &fine = levels[l];
    const Level &coarse = levels[l + 1];
    for (int y = 0; y < fine.h; ++y) {
      // The fine pixel's centre in coarse coordinates, held inside the coarse grid. Row 3 lands at
      // 1.25, so it takes three quarters of coarse row 1 and one quarter of row 2; row 0 would
      // land at -0.25 and is clamped to 0.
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

// Fills the holes with the fitted surface plus the interpolated departures from it, so that wide
// gaps follow the overall gradient of the plate. With under a fifth of the pixels known, or a
// failed fit, it fills from the colours directly.
inline void FillFollowingTrend(Image &image, const std::vector<uint8_t> &known) {
  const std::size_t seen = static_cast<std::size_t>(std::count(known.begin(), known.end(), 1));
  Image trend(image.width, image.height);
  if (seen < 0.2 * static_cast<double>(image.pixels()) || !FitTrend(image, known, trend)) {
    reference::PullPushFill(image, known);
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
  // Known pixels go through this subtraction and the later addition too, so their last bits can
  // change by rounding. What unknown pixels hold here does not matter, as the fill overwrites
  // their colour.
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] -= trend.rgba[i];
  reference::PullPushFill(image, known);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] += trend.rgba[i];
  // A quadratic can run far off away from its samples, so filled colours are held within the range
  // of the known ones, channel by channel. This has to follow the addition of the trend, since the
  // range was taken from full colours.
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (known[i]) continue;
    for (int c = 0; c < 3; ++c)
      image.rgba[i * 4 + c] = std::clamp(image.rgba[i * 4 + c], least[c], most[c]);
  }
}

// The plate from medians that show some clear screen: its image and
// measured mask, and how many specks were set aside.
struct Finished {
  Image image;
  std::vector<uint8_t> measured;
  std::size_t outliers = 0;
};

// Order matters here: specks are found against a local average, dropped from the mask, and only
// then are the remaining pixels averaged and the holes filled, so that no speck bleeds into its
// surroundings.
inline Finished Finish(const cleanplate::Medians &medians, double screen_value, int smooth) {
  Finished f;
  Image &image = f.image;
  image = Image(medians.width, medians.height);
  for (std::size_t i = 0; i < image.pixels(); ++i)
    for (int c = 0; c < 3; ++c)
      image.rgba[i * 4 + c] = cleanplate::HalfToFloat(medians.rgb[i * 3 + c]);
  f.measured = medians.measured;
  Image around = image;
  // The comparison average has a radius of at least 2 even when smooth is 0, because a pixel
  // compared with itself would never stand out.
  reference::MaskedBoxAverage(around, f.measured, std::max(2, smooth));
  std::vector<float> residual[3];
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (!f.measured[i]) continue;
    for (int c = 0; c < 3; ++c)
      residual[c].push_back(std::fabs(image.rgba[i * 4 + c] - around.rgba[i * 4 + c]));
  }
  float limit[3];
  for (int c = 0; c < 3; ++c) {
    // The median departure, scaled to match a standard deviation for normal noise, is barely moved
    // by the specks themselves. The floor keeps very even plates from losing ordinary pixels: with
    // screen_value 0.5 and spread 0.001, the limit is 0.025 rather than 0.006.
    const float spread = 1.4826f * cleanplate::Quantile(residual[c], 0.5);
    limit[c] = std::max(6.0f * spread, 0.05f * static_cast<float>(screen_value));
  }
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    if (!f.measured[i]) continue;
    for (int c = 0; c < 3; ++c) {
      // One channel over its limit is enough, and the break counts the pixel once. The averages in
      // around are not updated as pixels drop out, so the outcome does not depend on scan order.
      if (std::fabs(image.rgba[i * 4 + c] - around.rgba[i * 4 + c]) > limit[c]) {
        f.measured[i] = 0;
        ++f.outliers;
        break;
      }
    }
  }
  reference::MaskedBoxAverage(image, f.measured, smooth);
  reference::FillFollowingTrend(image, f.measured);
  for (std::size_t i = 0; i < image.pixels(); ++i) image.rgba[i * 4 + 3] = 1.0f;
  return f;
}

// The sample colour over whole summed-area tables of the plate.
inline cleanplate::Result<cleanplate::Rgb> RobustSampleColour(const Image &plate, int screen) {
  const cleanplate::Channels c = cleanplate::ChannelsOf(screen);
  const cleanplate::ScreenLevel level = cleanplate::MeasureScreen(plate, screen);
  const std::vector<uint8_t> mask =
      cleanplate::ScreenMask(plate, screen, level, cleanplate::PlateOptions{});
  const int w = plate.width, h = plate.height;
  // Summed-area tables of the screen channel and of the mask.
  const std::size_t stride = static_cast<std::size_t>(w) + 1;
  // Both tables have an extra zero row and column at the top and left, so box needs no special
  // case at the borders. Its x1 and y1 are exclusive.
  std::vector<double> value(stride * (h + 1), 0.0), count(stride * (h + 1), 0.0);
  for (int y = 0; y < h; ++y) {
    double row_value = 0, row_count = 0;
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (mask[i]) {
        row_value += plate.rgba[i * 4 + c.screen];
        row_count += 1;
      }
      value[(y + 1) * stride + x + 1] = value[y * stride + x + 1] + row_value;
      count[(y + 1) * stride + x + 1] = count[y * stride + x + 1] + row_count;
    }
  }
  const auto box = [&](const std::vector<double> &t, int x0, int y0, int x1, int y1) {
    return t[y1 * stride + x1] - t[y0 * stride + x1] - t[y1 * stride + x0] + t[y0 * stride + x0];
  };
  // The brightest place: where the screen channel, averaged over a window
  // that is nearly all screen, peaks. The average is blind to grain; a speck
  // moves it by its share of the window only.
  // Small or scattered screens try smaller windows.
  int radius = std::max(0, std::min(8, (std::min(w, h) - 1) / 2));
  int best_x = -1, best_y = -1;
  double best = -std::numeric_limits<double>::infinity();
  while (true) {
    // At radius 8 this is 260.1, so 261 of the 289 pixels must be screen. At radius 0 it is 0.9,
    // so a single screen pixel will do.
    const double needed = 0.9 * (2 * radius + 1) * (2 * radius + 1);
    for (int y = radius; y < h - radius; ++y) {
      for (int x = radius; x < w - radius; ++x) {
        const int x0 = x - radius, y0 = y - radius, x1 = x + radius + 1, y1 = y + radius + 1;
        const double n = box(count, x0, y0, x1, y1);
        if (n < needed) continue;
        const double mean = box(value, x0, y0, x1, y1) / n;
        // On equal means the first window in scan order wins.
        if (mean > best) {
          best = mean;
          best_x = x;
          best_y = y;
        }
      }
    }
    // The radius is left at the size that succeeded, since the median below gathers from that same
    // window. From 8 the tries go 4, 2, 1 and 0, so failure means that no pixel is in the mask.
    if (best_x >= 0 || radius == 0) break;
    radius /= 2;
  }
  if (best_x < 0) {
    return {{},
            {cleanplate::Error::kNoSample, std::string("the plate shows no ") +
                                               cleanplate::ScreenName(screen) +
                                               " screen to take a sample colour from"}};
  }
  // Its colour: the per-channel median of the screen pixels in the window.
  std::vector<float> red, green, blue;
  for (int y = best_y - radius; y <= best_y + radius; ++y) {
    for (int x = best_x - radius; x <= best_x + radius; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (!mask[i]) continue;
      red.push_back(plate.rgba[i * 4]);
      green.push_back(plate.rgba[i * 4 + 1]);
      blue.push_back(plate.rgba[i * 4 + 2]);
    }
  }
  // The lists cannot be empty, as the chosen window met the required count. Each channel takes its
  // own median, so the result may be a colour that no single pixel has.
  return {{cleanplate::Median(red.data(), red.data() + red.size()),
           cleanplate::Median(green.data(), green.data() + green.size()),
           cleanplate::Median(blue.data(), blue.data() + blue.size())},
          {}};
}

}  // namespace reference
