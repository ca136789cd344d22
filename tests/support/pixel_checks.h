// Pixels and worlds as the tests hold them: compared by value (floats and
// doubles by their bits, any NaN equal to any NaN, so that a kernel is held to
// the exact value), printed, named by depth, and marked so that untouched
// bytes show.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "sim.h"

namespace support {

template <typename Real>
bool SameBits(Real a, Real b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool SameFloat(float a, float b) { return SameBits(a, b); }
inline bool SameDouble(double a, double b) { return SameBits(a, b); }

inline bool SameRect(const PF_LRect &a, const PF_LRect &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

template <typename Pixel>
struct DepthOf;
template <>
struct DepthOf<PF_Pixel8> {
  static constexpr sim::Depth kDepth = sim::Depth::k8;
};
template <>
struct DepthOf<PF_Pixel16> {
  static constexpr sim::Depth kDepth = sim::Depth::k16;
};
template <>
struct DepthOf<PF_PixelFloat> {
  static constexpr sim::Depth kDepth = sim::Depth::k32;
};

inline std::string DepthName(sim::Depth d) {
  return d == sim::Depth::k8 ? "8-bit" : d == sim::Depth::k16 ? "16-bit" : "float";
}

// f(pixel) with a pixel of the depth's type, so that code written over the
// pixel type runs at a depth known only when the test runs.
template <typename F>
decltype(auto) WithPixelOf(sim::Depth depth, F &&f) {
  switch (depth) {
    case sim::Depth::k8:
      return f(PF_Pixel8{});
    case sim::Depth::k16:
      return f(PF_Pixel16{});
    case sim::Depth::k32:
      break;
  }
  return f(PF_PixelFloat{});
}

// An 8-bit picture on the deep depths' own scales: opaque stays opaque.
inline PF_Pixel16 Deep16(const PF_Pixel8 &v) {
  return {static_cast<A_u_short>(v.alpha * 128 + 128), static_cast<A_u_short>(v.red * 128),
          static_cast<A_u_short>(v.green * 128), static_cast<A_u_short>(v.blue * 128)};
}
inline PF_PixelFloat DeepFloat(const PF_Pixel8 &v) {
  return {v.alpha / 255.0f, v.red / 255.0f, v.green / 255.0f, v.blue / 255.0f};
}
template <typename Pixel>
Pixel FromPixel8(const PF_Pixel8 &v);
template <>
inline PF_Pixel8 FromPixel8<PF_Pixel8>(const PF_Pixel8 &v) {
  return v;
}
template <>
inline PF_Pixel16 FromPixel8<PF_Pixel16>(const PF_Pixel8 &v) {
  return Deep16(v);
}
template <>
inline PF_PixelFloat FromPixel8<PF_PixelFloat>(const PF_Pixel8 &v) {
  return DeepFloat(v);
}

// Bytes that no render is likely to produce, so untouched pixels show.
inline void MarkPixels(sim::World *w) {
  const int bytes = w->pf.width * sim::BytesPerPixel(w->depth);
  for (int y = 0; y < w->pf.height; ++y) {
    uint8_t *row = w->Row<uint8_t>(y);
    for (int i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(0x5A + 7 * i + 3 * y);
  }
}

// True when row y of a holds the same bytes as row y of b.
inline bool SameRow(sim::World &a, sim::World &b, int y) {
  const int bytes = a.pf.width * sim::BytesPerPixel(a.depth);
  return std::memcmp(a.Row<uint8_t>(y), b.Row<uint8_t>(y), static_cast<std::size_t>(bytes)) == 0;
}

// A message of the host's own in return_msg, so that any write of it shows.
inline void MarkReturnMessage(PF_OutData *out) {
  std::memset(out->return_msg, 0, sizeof out->return_msg);
  std::strcpy(out->return_msg, "host text");
}

}  // namespace support

// Where the host's pixel types live, so that EXPECT_EQ and the printers find them.
inline bool operator==(const PF_Pixel8 &a, const PF_Pixel8 &b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool operator==(const PF_Pixel16 &a, const PF_Pixel16 &b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool operator==(const PF_PixelFloat &a, const PF_PixelFloat &b) {
  return support::SameFloat(a.alpha, b.alpha) && support::SameFloat(a.red, b.red) &&
         support::SameFloat(a.green, b.green) && support::SameFloat(a.blue, b.blue);
}
inline void PrintTo(const PF_Pixel8 &p, std::ostream *os) {
  *os << "(" << int(p.alpha) << ", " << int(p.red) << ", " << int(p.green) << ", " << int(p.blue)
      << ")";
}
inline void PrintTo(const PF_Pixel16 &p, std::ostream *os) {
  *os << "(" << p.alpha << ", " << p.red << ", " << p.green << ", " << p.blue << ")";
}
inline void PrintTo(const PF_PixelFloat &p, std::ostream *os) {
  os->precision(9);
  *os << "(" << p.alpha << ", " << p.red << ", " << p.green << ", " << p.blue << ")";
}
