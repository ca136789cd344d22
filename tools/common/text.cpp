#include "text.h"

#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vocabulary.h"

namespace mtool {

std::string Utf8FromGbk(const std::string &gbk) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "GBK");
  std::size_t i = 0;
  while (i < gbk.size()) {
    const unsigned char c = static_cast<unsigned char>(gbk[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A two-byte character, converted alone so that one bad byte costs one character.
    bool converted = false;
    if (cd != reinterpret_cast<iconv_t>(-1) && i + 1 < gbk.size()) {
      char in[2] = {gbk[i], gbk[i + 1]};
      char utf8[8];
      char *in_p = in;
      char *out_p = utf8;
      std::size_t in_left = 2, out_left = sizeof utf8;
      if (iconv(cd, &in_p, &in_left, &out_p, &out_left) != static_cast<std::size_t>(-1) &&
          in_left == 0) {
        out.append(utf8, static_cast<std::size_t>(out_p - utf8));
        converted = true;
        i += 2;
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (!converted) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
      ++i;
    }
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return out;
}

namespace {

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The components written with the fewest decimals, from 4, one count for
// all, that each read back to what the kernel holds; else every digit. A
// component may be rounded up or down rather than to the nearest: the
// kernel truncates, so 0.7843 would lock 200/255 to 199, 0.7844 keeps 200.
std::string Lockable(const double *values, int n, sim::Depth depth) {
  for (int decimals = 4; decimals <= 17; ++decimals) {
    const double step = std::pow(10.0, decimals);
    std::string text;
    bool exact = true;
    for (int i = 0; i < n && exact; ++i) {
      exact = false;
      for (double candidate :
           {values[i], std::ceil(values[i] * step) / step, std::floor(values[i] * step) / step}) {
        const std::string part = Fixed(candidate, decimals);
        if (LockedValue(std::strtod(part.c_str(), nullptr), depth) ==
            LockedValue(values[i], depth)) {
          text += (i ? "," : "") + part;
          exact = true;
          break;
        }
      }
    }
    if (exact) return text;
  }
  std::string text;
  for (int i = 0; i < n; ++i) {
    char part[32];
    std::snprintf(part, sizeof part, "%.17g", values[i]);  // reads back as the same double
    text += (i ? "," : "") + std::string(part);
  }
  return text;
}

}  // namespace

std::string LockableComponent(double value, sim::Depth depth) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  return Lockable(&value, 1, depth);
}

std::string LockableColor(const AEGP_ColorVal &color, sim::Depth depth) {
  const double values[3] = {color.redF, color.greenF, color.blueF};
  for (double v : values) {
    if (!std::isfinite(v)) {
      return LockableComponent(color.redF, depth) + "," + LockableComponent(color.greenF, depth) +
             "," + LockableComponent(color.blueF, depth);
    }
  }
  return Lockable(values, 3, depth);
}

std::string HexColor(const AEGP_ColorVal &color) {
  const auto byte = [](double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 1.0) return 255;
    return static_cast<int>(v * 255.0 + 0.5);
  };
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", byte(color.redF), byte(color.greenF),
                byte(color.blueF));
  return text;
}

}  // namespace mtool
