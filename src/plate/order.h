// Order statistics of float values: quantiles by counting the values' keys,
// medians of the few values a pixel has over the frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cleanplate {

// A float's bits as an unsigned number in the floats' order.
inline uint32_t OrderKey(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

inline float FromOrderKey(uint32_t key) {
  const uint32_t b = (key & 0x80000000u) ? (key ^ 0x80000000u) : ~key;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The value at `share` (0..1) of the sorted order. Found by counting the
// values' keys 16 bits at a time: two passes over a frame's worth of values
// instead of a selection that moves them around.
inline float Quantile(const std::vector<float> &values, double share) {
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
inline float Median(float *begin, float *end) {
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

}  // namespace cleanplate
