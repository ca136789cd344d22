#include "clean_plate.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "half_float.h"

namespace cleanplate {

namespace {

// Pixels whose alpha falls short of this show the screen only in part.
constexpr float kOpaque = 0.995f;

// A pixel may show the screen: opaque, and no channel NaN or infinite.
bool MayBeScreen(const float *p) {
  return p[3] >= kOpaque && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// A float's bits as an unsigned number in the floats' order.
uint32_t OrderKey(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float FromOrderKey(uint32_t key) {
  const uint32_t b = (key & 0x80000000u) ? (key ^ 0x80000000u) : ~key;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The value at `share` (0..1) of the sorted order. Found by counting the
// values' keys 16 bits at a time: two passes over a frame's worth of values
// instead of a selection that moves them around.
float Quantile(const std::vector<float> &values, double share) {
  if (values.empty()) return 0.0f;
  std::size_t k =
      std::min(values.size() - 1,
               static_cast<std::size_t>(std::floor(share * static_cast<double>(values.size()))));
  std::vector<std::size_t> count(65536, 0);
  for (float v : values) ++count[OrderKey(v) >> 16];
  uint32_t high = 0;
  while (k >= count[high]) k -= count[high++];
  std::fill(count.begin(), count.end(), 0);
  for (float v : values) {
    const uint32_t key = OrderKey(v);
    if ((key >> 16) == high) ++count[key & 0xffffu];
  }
  uint32_t low = 0;
  while (k >= count[low]) k -= count[low++];
  return FromOrderKey(high << 16 | low);
}

// The median, the two middle values averaged for an even count; reorders `values`.
float Median(float *begin, float *end) {
  const std::ptrdiff_t n = end - begin;
  if (n <= 16) {
    // Few values, as per pixel over the frames: sorted in place.
    for (float *i = begin + 1; i < end; ++i) {
      const float v = *i;
      float *j = i;
      for (; j > begin && v < j[-1]; --j) *j = j[-1];
      *j = v;
    }
    return n % 2 ? begin[n / 2] : 0.5f * (begin[n / 2] + begin[n / 2 - 1]);
  }
  float *mid = begin + n / 2;
  std::nth_element(begin, mid, end);
  if (n % 2) return *mid;
  return 0.5f * (*mid + *std::max_element(begin, mid));
}

// Felzenszwalb and Huttenlocher's lower envelope of parabolas, in place on
// `f` (n values `stride` apart). "No zero in reach" is a large finite value,
// so that the envelope's arithmetic stays finite.
constexpr double kFar = 1e20;

void SquaredDistance1d(float *f, std::ptrdiff_t stride, int n, std::vector<double> &d,
                       std::vector<int> &v, std::vector<double> &z) {
  const auto at = [&](int q) { return static_cast<double>(f[q * stride]); };
  const auto cross = [&](int q, int p) {
    return ((at(q) + double(q) * q) - (at(p) + double(p) * p)) / (2.0 * (q - p));
  };
  std::size_t k = 0;
  v[0] = 0;
  z[0] = -std::numeric_limits<double>::infinity();
  z[1] = std::numeric_limits<double>::infinity();
  for (int q = 1; q < n; ++q) {
    double s = cross(q, v[k]);
    while (s <= z[k]) s = cross(q, v[--k]);  // z[0] is -infinity: stops at 0
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = std::numeric_limits<double>::infinity();
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    d[static_cast<std::size_t>(q)] = double(q - v[k]) * (q - v[k]) + at(v[k]);
  }
  for (int q = 0; q < n; ++q)
    f[q * stride] = static_cast<float>(std::min(d[static_cast<std::size_t>(q)], kFar));
}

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

std::vector<FilledArea> FilledAreas(const std::vector<uint8_t> &measured, int w, int h) {
  std::vector<FilledArea> areas;
  std::vector<uint8_t> seen(measured.size(), 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < measured.size(); ++start) {
    if (measured[start] || seen[start]) continue;
    FilledArea area;
    area.x0 = area.x1 = static_cast<int>(start % w);
    area.y0 = area.y1 = static_cast<int>(start / w);
    stack.push_back(start);
    seen[start] = 1;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
      ++area.pixels;
      area.x0 = std::min(area.x0, x);
      area.x1 = std::max(area.x1, x);
      area.y0 = std::min(area.y0, y);
      area.y1 = std::max(area.y1, y);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const std::size_t j = static_cast<std::size_t>(ny) * w + nx;
          if (measured[j] || seen[j]) continue;
          seen[j] = 1;
          stack.push_back(j);
        }
      }
    }
    areas.push_back(area);
  }
  std::stable_sort(areas.begin(), areas.end(),
                   [](const FilledArea &a, const FilledArea &b) { return a.pixels > b.pixels; });
  return areas;
}

}  // namespace

const char *ScreenName(int screen) { return screen == 1 ? "red" : screen == 3 ? "blue" : "green"; }

Channels ChannelsOf(int screen) {
  if (screen == 1) return {0, 1, 2};
  if (screen == 3) return {2, 0, 1};
  return {1, 0, 2};
}

ScreenContradiction ContradictingScreen(const Image &frame, int screen) {
  // A margin over grain, so that grey and near-white pixels count for no channel.
  constexpr float kMargin = 0.03f;
  std::size_t dominated[3] = {0, 0, 0};
  for (std::size_t i = 0; i < frame.pixels(); ++i) {
    const float *p = frame.rgba.data() + i * 4;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    for (int c = 0; c < 3; ++c) {
      if (p[c] - std::max(p[(c + 1) % 3], p[(c + 2) % 3]) > kMargin) ++dominated[c];
    }
  }
  ScreenContradiction found;
  if (frame.pixels() == 0) return found;
  for (int c = 0; c < 3; ++c) {
    if (c == screen - 1 || 2 * dominated[c] <= frame.pixels() ||
        dominated[c] <= dominated[screen - 1])
      continue;
    found.screen = c + 1;
    found.share = static_cast<double>(dominated[c]) / static_cast<double>(frame.pixels());
  }
  return found;
}

namespace {

// The level of the screen from every pixel of a frame, in order:
// each_pixel(fn) calls fn(rgba) for each. Shared by whole frames in memory
// and frames read row by row where they are, so that both measure alike.
template <typename EachPixel>
ScreenLevel MeasureScreenOf(EachPixel &&each_pixel, int screen) {
  const Channels c = ChannelsOf(screen);
  std::vector<float> positive;
  each_pixel([&](const float *p) {
    if (!MayBeScreen(p)) return;
    const float d = Dominance(p, c);
    if (d > 0.0f && std::isfinite(d)) positive.push_back(d);
  });
  ScreenLevel level;
  if (positive.empty()) return level;
  // The clear screen: the upper half of the range the brightest tenth reaches.
  const float floor = 0.5f * Quantile(positive, 0.9);
  // One quantity of the clear screen at a time, in one buffer.
  std::vector<float> &values = positive;
  const auto median_of = [&](auto &&quantity) {
    values.clear();
    each_pixel([&](const float *p) {
      if (!MayBeScreen(p)) return;
      const float d = Dominance(p, c);
      if (!(d >= floor) || !(d > 0.0f) || !std::isfinite(d)) return;
      values.push_back(quantity(p, d));
    });
    return Quantile(values, 0.5);
  };
  level.dominance = median_of([](const float *, float d) { return d; });
  level.clear_pixels = values.size();
  level.screen_value = median_of([&](const float *p, float) { return p[c.screen]; });
  level.share1 = median_of([&](const float *p, float) { return p[c.other1] / p[c.screen]; });
  level.share2 = median_of([&](const float *p, float) { return p[c.other2] / p[c.screen]; });
  return level;
}

// The screen test of one pixel against a frame's level.
struct ScreenTest {
  ScreenTest(int screen, const ScreenLevel &level, const PlateOptions &options)
      : c(ChannelsOf(screen)),
        any(level.clear_pixels != 0),
        least(static_cast<float>(options.threshold * level.dominance)),
        tol(static_cast<float>(options.hue_tolerance)),
        share1(static_cast<float>(level.share1)),
        share2(static_cast<float>(level.share2)) {}
  bool operator()(const float *p) const {
    if (!any || !MayBeScreen(p)) return false;
    const float d = Dominance(p, c);
    if (!(d >= least) || !(d > 0.0f) || !std::isfinite(d)) return false;
    const float s1 = p[c.other1] / p[c.screen], s2 = p[c.other2] / p[c.screen];
    return std::fabs(s1 - share1) <= tol && std::fabs(s2 - share2) <= tol;
  }
  Channels c;
  bool any;
  float least, tol, share1, share2;
};

}  // namespace

ScreenLevel MeasureScreen(const Image &frame, int screen) {
  return MeasureScreenOf(
      [&](auto &&fn) {
        for (std::size_t i = 0; i < frame.pixels(); ++i) fn(frame.rgba.data() + i * 4);
      },
      screen);
}

std::vector<uint8_t> ScreenMask(const Image &frame, int screen, const ScreenLevel &level,
                                const PlateOptions &options) {
  std::vector<uint8_t> mask(frame.pixels(), 0);
  const ScreenTest test(screen, level, options);
  if (!test.any) return mask;
  for (std::size_t i = 0; i < frame.pixels(); ++i) mask[i] = test(frame.rgba.data() + i * 4);
  return mask;
}

std::vector<float> SquaredDistanceToZero(const std::vector<uint8_t> &mask, int width, int height) {
  std::vector<float> f(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) f[i] = mask[i] ? static_cast<float>(kFar) : 0.0f;
  const int n = std::max(width, height);
  std::vector<double> d(static_cast<std::size_t>(n)), z(static_cast<std::size_t>(n) + 1);
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int x = 0; x < width; ++x) SquaredDistance1d(f.data() + x, width, height, d, v, z);
  for (int y = 0; y < height; ++y)
    SquaredDistance1d(f.data() + static_cast<std::size_t>(y) * width, 1, width, d, v, z);
  return f;
}

void Shrink(std::vector<uint8_t> &mask, int width, int height, int radius) {
  if (radius <= 0) return;
  const std::vector<float> d2 = SquaredDistanceToZero(mask, width, height);
  const float r2 = static_cast<float>(radius) * static_cast<float>(radius);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = mask[i] && d2[i] > r2;
}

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

Result<Rgb> RobustSampleColour(const Image &plate, int screen) {
  const Channels c = ChannelsOf(screen);
  const ScreenLevel level = MeasureScreen(plate, screen);
  const std::vector<uint8_t> mask = ScreenMask(plate, screen, level, PlateOptions{});
  const int w = plate.width, h = plate.height;
  // Summed-area tables of the screen channel and of the mask.
  const std::size_t stride = static_cast<std::size_t>(w) + 1;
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
    const double needed = 0.9 * (2 * radius + 1) * (2 * radius + 1);
    for (int y = radius; y < h - radius; ++y) {
      for (int x = radius; x < w - radius; ++x) {
        const int x0 = x - radius, y0 = y - radius, x1 = x + radius + 1, y1 = y + radius + 1;
        const double n = box(count, x0, y0, x1, y1);
        if (n < needed) continue;
        const double mean = box(value, x0, y0, x1, y1) / n;
        if (mean > best) {
          best = mean;
          best_x = x;
          best_y = y;
        }
      }
    }
    if (best_x >= 0 || radius == 0) break;
    radius /= 2;
  }
  if (best_x < 0) {
    return {{},
            {Error::kNoSample, std::string("the plate shows no ") + ScreenName(screen) +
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
  return {{Median(red.data(), red.data() + red.size()),
           Median(green.data(), green.data() + green.size()),
           Median(blue.data(), blue.data() + blue.size())},
          {}};
}

bool DominatedByScreen(const Rgb &colour, int screen) {
  const double v[3] = {colour.r, colour.g, colour.b};
  const Channels c = ChannelsOf(screen);
  return v[c.screen] > v[c.other1] && v[c.screen] > v[c.other2];
}

Status CheckSameSize(const std::string &name, int width, int height, const std::string &first_name,
                     int first_width, int first_height) {
  if (width == first_width && height == first_height) return {};
  return {Error::kOtherSize,
          "frame '" + name + "' is " + std::to_string(width) + "x" + std::to_string(height) +
              ", the first frame '" + first_name + "' " + std::to_string(first_width) + "x" +
              std::to_string(first_height) + "; the frames of a plate must match"};
}

PlateBuilder::PlateBuilder(int screen, const PlateOptions &options)
    : screen_(screen), options_(options) {}

Status PlateBuilder::Add(const Image &frame, const std::string &name) {
  if (values_.empty()) {
    width_ = frame.width;
    height_ = frame.height;
    first_name_ = name;
  } else {
    Status same = CheckSameSize(name, frame.width, frame.height, first_name_, width_, height_);
    if (!same.ok()) return same;
  }
  const ScreenLevel level = MeasureScreen(frame, screen_);
  if (values_.empty()) {
    first_level_ = level;
    first_contradiction_ = ContradictingScreen(frame, screen_);
  }
  names_.push_back(name);
  dominance_.push_back(level.dominance);
  std::vector<uint8_t> mask = ScreenMask(frame, screen_, level, options_);
  Shrink(mask, width_, height_, options_.grow);
  std::vector<uint16_t> values(frame.pixels() * 3, 0);
  for (std::size_t i = 0; i < frame.pixels(); ++i) {
    if (!mask[i]) continue;
    // Screen brighter than half holds is kept at its largest value, not as infinity.
    for (int c = 0; c < 3; ++c)
      values[i * 3 + c] = FloatToHalf(std::clamp(frame.rgba[i * 4 + c], -kHalfMax, kHalfMax));
  }
  values_.push_back(std::move(values));
  masks_.push_back(std::move(mask));
  return {};
}

Result<Plate> PlateBuilder::Finish() {
  if (values_.empty()) return {{}, {Error::kNoFrames, "no frames to make a plate from"}};
  Result<Plate> result;
  Plate &plate = result.value;
  plate.image = Image(width_, height_);
  plate.measured.assign(plate.image.pixels(), 0);
  Image &image = plate.image;
  // The median over the frames that show the screen at each pixel.
  const std::size_t frames = values_.size();
  std::vector<float> samples(3 * frames);
  for (std::size_t i = 0; i < image.pixels(); ++i) {
    std::size_t n = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      if (!masks_[f][i]) continue;
      for (int c = 0; c < 3; ++c)
        samples[c * frames + n] = HalfToFloat(values_[f][i * 3 + static_cast<std::size_t>(c)]);
      ++n;
    }
    if (n == 0) continue;
    plate.measured[i] = 1;
    for (int c = 0; c < 3; ++c) {
      float *s = samples.data() + static_cast<std::size_t>(c) * frames;
      image.rgba[i * 4 + c] = n == 1 ? s[0] : Median(s, s + n);
    }
  }
  PlateReport &report = plate.report;
  // How far each frame's screen strays from the median: grain alone keeps
  // it small; a camera or a light that moved does not.
  const int sc = ChannelsOf(screen_).screen;
  for (std::size_t f = 0; options_.report && f < values_.size(); ++f) {
    std::vector<float> away;
    for (std::size_t i = 0; i < image.pixels(); ++i) {
      if (!masks_[f][i]) continue;
      const float v = HalfToFloat(values_[f][i * 3 + static_cast<std::size_t>(sc)]);
      away.push_back(std::fabs(v - image.rgba[i * 4 + sc]));
    }
    report.frame_difference.push_back(
        first_level_.screen_value > 0 ? Quantile(away, 0.5) / first_level_.screen_value : 0.0);
  }
  values_.clear();
  masks_.clear();
  return Complete(std::move(result));
}

Result<Plate> PlateBuilder::Complete(Result<Plate> result) {
  const std::string screen_name = ScreenName(screen_);
  Plate &plate = result.value;
  Image &image = plate.image;
  PlateReport &report = plate.report;
  report.frames = static_cast<int>(dominance_.size());
  report.width = width_;
  report.height = height_;
  report.level = first_level_;
  report.contradiction = first_contradiction_;
  report.frame_names = names_;
  report.frame_dominance = dominance_;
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

std::string ContradictionText(const ScreenContradiction &contradiction, int screen) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f", 100.0 * contradiction.share);
  return std::string("the ") + ScreenName(contradiction.screen) + " channel dominates " + share +
         " % of the frame, not " + ScreenName(screen) + ": is --screen right?";
}

std::vector<std::string> PlateWarnings(const PlateReport &report, int screen) {
  const auto percent = [](double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 100.0 * share);
    return std::string(text);
  };
  std::vector<std::string> warnings;
  if (report.contradiction.screen != 0) {
    warnings.push_back(ContradictionText(report.contradiction, screen));
  }
  if (report.coverage() < kLowCoverage) {
    warnings.push_back("only " + percent(report.coverage()) + " % of the plate shows the " +
                       ScreenName(screen) + " screen; the rest is filled (is --screen right?)");
  }
  for (std::size_t f = 0; f < report.frame_difference.size(); ++f) {
    if (report.frame_difference[f] > kFrameDifference) {
      warnings.push_back("frame '" + report.frame_names[f] + "' is off the plate by " +
                         percent(report.frame_difference[f]) +
                         " % of the screen level: did the camera or the light move?");
    }
  }
  return warnings;
}

std::vector<int> SpreadFrames(int count, int most) {
  const int take = std::max(0, std::min(count, std::max(1, most)));
  std::vector<int> frames;
  for (int i = 0; i < take; ++i) {
    const long long offset =
        take == 1 ? 0 : (static_cast<long long>(i) * (count - 1) + (take - 1) / 2) / (take - 1);
    frames.push_back(static_cast<int>(offset));
  }
  return frames;
}

namespace {

// Distance along each row to the nearest pixel that is not screen, up to
// `cap` (meaning farther): two passes, from the left and from the right.
void RowDistances(const uint8_t *mask, int w, int cap, int *near) {
  int d = cap;
  for (int x = 0; x < w; ++x) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = d;
  }
  d = cap;
  for (int x = w - 1; x >= 0; --x) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = std::min(near[x], d);
  }
}

}  // namespace

Result<Plate> MakePlateInBands(const FrameRows &frames, int screen, const PlateOptions &options) {
  const int count = frames.Count();
  if (count <= 0) return {{}, {Error::kNoFrames, "no frames to make a plate from"}};
  const int w = frames.Width(), h = frames.Height();
  PlateBuilder builder(screen, options);
  builder.width_ = w;
  builder.height_ = h;
  builder.first_name_ = "frame 0";
  const std::size_t width = static_cast<std::size_t>(w);
  std::vector<float> row(width * 4);
  std::vector<ScreenLevel> levels;
  for (int f = 0; f < count; ++f) {
    levels.push_back(MeasureScreenOf(
        [&](auto &&fn) {
          for (int y = 0; y < h; ++y) {
            frames.Row(f, y, row.data());
            for (std::size_t x = 0; x < width; ++x) fn(row.data() + x * 4);
          }
        },
        screen));
    builder.names_.push_back("frame " + std::to_string(f));
    builder.dominance_.push_back(levels.back().dominance);
  }
  builder.first_level_ = levels.front();

  Result<Plate> result;
  Plate &plate = result.value;
  plate.image = Image(w, h);
  plate.measured.assign(plate.image.pixels(), 0);
  // Each band of rows needs the screen test `r` rows above and below it: the
  // margin reaches that far.
  const int r = std::max(0, options.grow);
  const int band = 32;
  const int window = band + 2 * std::min(r, h);
  const std::size_t frames_n = static_cast<std::size_t>(count);
  std::vector<float> rows(static_cast<std::size_t>(window) * width * 4);
  std::vector<uint8_t> mask(static_cast<std::size_t>(window) * width);
  std::vector<int> near(static_cast<std::size_t>(window) * width);
  std::vector<uint16_t> values(frames_n * band * width * 3);
  std::vector<uint8_t> kept(frames_n * band * width);
  std::vector<float> samples(3 * frames_n);
  const int r2 = r * r;
  for (int y0 = 0; y0 < h; y0 += band) {
    const int y1 = std::min(h, y0 + band), m0 = std::max(0, y0 - r), m1 = std::min(h, y1 + r);
    for (int f = 0; f < count; ++f) {
      const ScreenTest test(screen, levels[static_cast<std::size_t>(f)], options);
      for (int y = m0; y < m1; ++y) {
        float *in = rows.data() + static_cast<std::size_t>(y - m0) * width * 4;
        uint8_t *m = mask.data() + static_cast<std::size_t>(y - m0) * width;
        frames.Row(f, y, in);
        for (std::size_t x = 0; x < width; ++x) m[x] = test(in + x * 4);
        if (r > 0)
          RowDistances(m, w, r + 1, near.data() + static_cast<std::size_t>(y - m0) * width);
      }
      for (int y = y0; y < y1; ++y) {
        const std::size_t at = static_cast<std::size_t>(y - m0) * width;
        const std::size_t out = (static_cast<std::size_t>(f) * band + (y - y0)) * width;
        for (std::size_t x = 0; x < width; ++x) {
          bool keep = mask[at + x] != 0;
          // The margin: no pixel that is not screen within r (Euclidean).
          for (int dy = -r; keep && r > 0 && dy <= r; ++dy) {
            const int yy = y + dy;
            if (yy < m0 || yy >= m1) continue;
            const int dx = near[static_cast<std::size_t>(yy - m0) * width + x];
            keep = !(dx <= r && dx * dx + dy * dy <= r2);
          }
          kept[out + x] = keep;
          if (!keep) continue;
          const float *p = rows.data() + (at + x) * 4;
          for (int c = 0; c < 3; ++c)
            values[(out + x) * 3 + static_cast<std::size_t>(c)] =
                FloatToHalf(std::clamp(p[c], -kHalfMax, kHalfMax));
        }
      }
    }
    // The median over the frames that show the screen at each pixel, as Finish makes it.
    for (int y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        std::size_t n = 0;
        for (std::size_t f = 0; f < frames_n; ++f) {
          const std::size_t at = (f * band + static_cast<std::size_t>(y - y0)) * width + x;
          if (!kept[at]) continue;
          for (int c = 0; c < 3; ++c)
            samples[static_cast<std::size_t>(c) * frames_n + n] =
                HalfToFloat(values[at * 3 + static_cast<std::size_t>(c)]);
          ++n;
        }
        if (n == 0) continue;
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        plate.measured[i] = 1;
        for (int c = 0; c < 3; ++c) {
          float *s = samples.data() + static_cast<std::size_t>(c) * frames_n;
          plate.image.rgba[i * 4 + static_cast<std::size_t>(c)] = n == 1 ? s[0] : Median(s, s + n);
        }
      }
    }
  }
  return builder.Complete(std::move(result));
}

Result<Plate> MakePlate(const std::vector<Image> &frames, int screen, const PlateOptions &options) {
  PlateBuilder builder(screen, options);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Status added = builder.Add(frames[i], "frame " + std::to_string(i));
    if (!added.ok()) return {{}, std::move(added)};
  }
  return builder.Finish();
}

}  // namespace cleanplate
