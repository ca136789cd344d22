#include "margin.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "clean_plate.h"

namespace cleanplate {

namespace {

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

}  // namespace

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

namespace {

template <typename Near>
void RowNearOf(const uint8_t *mask, int w, int cap, Near *near, uint8_t *eroded) {
  const std::size_t n = static_cast<std::size_t>(w);
  // Near, one erosion at a time: a pixel is t + 1 or more from what is not
  // screen when the t-th erosion of the row still holds it. Vectorises; past
  // a few steps the two running passes cost less.
  constexpr int kMostErosions = 16;
  if (cap <= kMostErosions) {
    uint8_t *e = eroded;
    std::copy(mask, mask + n, e);
    for (std::size_t x = 0; x < n; ++x) near[x] = mask[x];
    for (int t = 1; t < cap; ++t) {
      const uint8_t *left = mask - t, *right = mask + t;
      for (std::size_t x = 0; x < n; ++x) {
        e[x] = static_cast<uint8_t>(e[x] & left[x] & right[x]);
        near[x] = static_cast<Near>(near[x] + e[x]);
      }
    }
    return;
  }
  int d = cap;
  for (std::size_t x = 0; x < n; ++x) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = static_cast<Near>(d);
  }
  d = cap;
  for (std::size_t x = n; x-- > 0;) {
    d = mask[x] ? std::min(d + 1, cap) : 0;
    near[x] = static_cast<Near>(std::min<int>(near[x], d));
  }
}

template <typename Near>
void KeepClearOf(const Near *const *near, int w, int r, uint8_t *keep) {
  const std::size_t n = static_cast<std::size_t>(w);
  std::fill(keep, keep + n, uint8_t{1});
  for (int dy = -r; dy <= r; ++dy) {
    const Near *row = near[dy + r];
    if (row == nullptr) continue;
    // The widest reach along this row that is still within r: t² + dy² <= r².
    int t = 0;
    while ((t + 1) * (t + 1) + dy * dy <= r * r) ++t;
    const Near most = static_cast<Near>(t);
    for (std::size_t x = 0; x < n; ++x) keep[x] = static_cast<uint8_t>(keep[x] & (row[x] > most));
  }
}

}  // namespace

void RowNear(const uint8_t *mask, int w, int cap, uint16_t *near, uint8_t *eroded) {
  RowNearOf(mask, w, cap, near, eroded);
}
void RowNear(const uint8_t *mask, int w, int cap, uint8_t *near, uint8_t *eroded) {
  RowNearOf(mask, w, std::min(cap, 255), near, eroded);
}
void KeepClear(const uint16_t *const *near, int w, int r, uint8_t *keep) {
  KeepClearOf(near, w, r, keep);
}
void KeepClear(const uint8_t *const *near, int w, int r, uint8_t *keep) {
  KeepClearOf(near, w, r, keep);
}

}  // namespace cleanplate
