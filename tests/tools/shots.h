// Test frames for the tool's tests: a green screen and a subject, written
// in any format, read back as stored, and turned into host pixels the
// tests' own way.
#pragma once

#include <algorithm>
#include <cmath>

#include "tool_support.h"

namespace tool_test {

// ---- test frames ----------------------------------------------------------------

// A green screen lit unevenly, and the same screen with a subject and grain;
// normalised RGBA. `hdr` adds values above 1 and below 0, as float files hold.
struct Shot {
  // Both vectors hold w * h * 4 floats, row by row, so one index means the same pixel and channel
  // in source and plate.
  int w, h;
  std::vector<float> source, plate;
};

// The result depends on the arguments alone. The seed sets the grain and also the red of the
// screen, through seed % 3, so seeds 1 and 3 differ by 0.02 in plate red.
inline Shot MakeShot(int w, int h, unsigned seed, bool alpha, bool hdr) {
  Shot s{w, h, {}, {}};
  unsigned state = seed * 2654435761u + 1;
  // The top 24 bits of the state fit a float exactly and give a value from 0 up to but not
  // including 1, scaled to -0.02..0.02. For example, 8388608 / 16777216 is 0.5, which gives no
  // grain. Each call advances the state, so adding, removing or reordering calls changes all the
  // grain after it.
  const auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f * 0.04f - 0.02f;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Falls from 1.0 at the top left towards 0.3 at the bottom right. The float factor comes
      // first, so x / w is not cut to an integer.
      const float light = 1.0f - 0.5f * x / w - 0.2f * y / h;
      const float plate[4] = {0.12f * light + 0.02f * (seed % 3), 0.85f * light, 0.18f * light,
                              alpha ? 1.0f - 0.3f * (y % 3 == 0) : 1.0f};
      float source[4] = {plate[0] + noise(), plate[1] + noise(), plate[2] + noise(), plate[3]};
      // Both sides are strict: at 96 by 64 the subject covers x 33 to 63 and y 17 to 63.
      if (x > w / 3 && x < 2 * w / 3 && y > h / 4) {  // the subject
        source[0] = 0.7f + noise();
        source[1] = 0.3f + noise();
        source[2] = 0.25f;
        if (alpha) source[3] = 0.6f;
        // Where x + y is a multiple of 35, as at (40, 30), a pixel gets both the red above 1 and
        // the blue below 0.
        if (hdr && (x + y) % 5 == 0) source[0] = 1.8f;
        if (hdr && (x + y) % 7 == 0) source[2] = -0.1f;
      }
      for (int c = 0; c < 4; ++c) {
        // Without hdr the grain must not push a value out of 0..1, which an integer file could not
        // store.
        s.source.push_back(hdr ? source[c] : std::clamp(source[c], 0.0f, 1.0f));
        s.plate.push_back(plate[c]);
      }
    }
  }
  return s;
}

// Writes normalised RGBA values as a file of `type` with `channels`.
inline void WriteShotImage(const std::string &path, const std::vector<float> &rgba, int w, int h,
                           int channels, OIIO::TypeDesc type,
                           const std::function<void(OIIO::ImageSpec &)> &more = nullptr) {
  // Takes the first `channels` of each four values, so 3 drops alpha. `channels` must not exceed
  // 4, and the size of rgba must be a multiple of 4.
  std::vector<float> values;
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    values.insert(values.end(), &rgba[i], &rgba[i] + channels);
  WriteImage(path, w, h, channels, type, values.data(), OIIO::TypeDesc::FLOAT, more);
}

// ---- file values and host pixels, the test's own way ------------------------------------

inline uint16_t Host16(uint32_t v) { return static_cast<uint16_t>((v * 32768u + 32767u) / 65535u); }
// The way back: 16384 gives 32768. Without the limit, 32769 would come out as 65537 and wrap to 1
// in 16 bits.
inline uint16_t File16(uint32_t h) {
  return h > 32768 ? 65535 : static_cast<uint16_t>((h * 65535u + 16384u) / 32768u);
}

// A file's values as stored: bytes, 16-bit words or floats, as doubles.
struct FileValues {
  int w = 0, h = 0, channels = 0;
  OIIO::TypeDesc format;
  // A double holds each of these types exactly, so values can be compared with ==.
  std::vector<double> v;
};

inline FileValues ReadValues(const std::string &path) {
  FileValues f;
  OIIO::ImageSpec config;
  // Asks for colour as stored; otherwise OpenImageIO may multiply it by alpha while reading.
  config.attribute("oiio:UnassociatedAlpha", 1);
  std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << path;
  // EXPECT_TRUE records the failure but does not stop, so this return avoids using a null reader.
  // The caller gets zero sizes and no values.
  if (!in) return f;
  const OIIO::ImageSpec &spec = in->spec();
  f.w = spec.width;
  f.h = spec.height;
  f.channels = spec.nchannels;
  f.format = spec.format;
  const std::size_t n = static_cast<std::size_t>(f.w) * f.h * f.channels;
  if (spec.format == OIIO::TypeDesc::UINT8) {
    std::vector<uint8_t> raw(n);
    EXPECT_TRUE(in->read_image(0, 0, 0, f.channels, OIIO::TypeDesc::UINT8, raw.data()));
    f.v.assign(raw.begin(), raw.end());
  } else if (spec.format == OIIO::TypeDesc::UINT16) {
    std::vector<uint16_t> raw(n);
    EXPECT_TRUE(in->read_image(0, 0, 0, f.channels, OIIO::TypeDesc::UINT16, raw.data()));
    f.v.assign(raw.begin(), raw.end());
  } else {
    // Half files are read as float too, while `format` still says what the file holds.
    std::vector<float> raw(n);
    EXPECT_TRUE(in->read_image(0, 0, 0, f.channels, OIIO::TypeDesc::FLOAT, raw.data()));
    f.v.assign(raw.begin(), raw.end());
  }
  return f;
}

// Needs three or more channels, and a depth that fits the file: the 8-bit case only casts, so
// 16-bit values would not be scaled down. Host pixels put alpha first, and a file without four
// channels becomes opaque: 255, 32768 or 1.0.
inline std::vector<uint8_t> ToHost(const FileValues &f, sim::Depth depth) {
  const std::size_t pixels = static_cast<std::size_t>(f.w) * f.h;
  std::vector<uint8_t> out(pixels * sim::BytesPerPixel(depth));
  for (std::size_t i = 0; i < pixels; ++i) {
    const double *p = &f.v[i * f.channels];
    const bool alpha = f.channels == 4;
    switch (depth) {
      case sim::Depth::k8:
        reinterpret_cast<PF_Pixel8 *>(out.data())[i] = {
            static_cast<A_u_char>(alpha ? p[3] : 255), static_cast<A_u_char>(p[0]),
            static_cast<A_u_char>(p[1]), static_cast<A_u_char>(p[2])};
        break;
      case sim::Depth::k16:
        reinterpret_cast<PF_Pixel16 *>(out.data())[i] = {
            alpha ? Host16(static_cast<uint32_t>(p[3])) : uint16_t{32768},
            Host16(static_cast<uint32_t>(p[0])), Host16(static_cast<uint32_t>(p[1])),
            Host16(static_cast<uint32_t>(p[2]))};
        break;
      case sim::Depth::k32:
        reinterpret_cast<PF_PixelFloat *>(out.data())[i] = {
            alpha ? static_cast<float>(p[3]) : 1.0f, static_cast<float>(p[0]),
            static_cast<float>(p[1]), static_cast<float>(p[2])};
        break;
    }
  }
  return out;
}

// Host pixels as the file values the tool must write: RGB(A) in the file's type.
inline std::vector<double> ToFile(const std::vector<uint8_t> &host, sim::Depth depth, int channels,
                                  OIIO::TypeDesc type) {
  std::vector<double> out;
  // `host` must be tightly packed, as ToHost makes it, because the pixel count comes from its size
  // alone.
  const std::size_t pixels = host.size() / sim::BytesPerPixel(depth);
  for (std::size_t i = 0; i < pixels; ++i) {
    double argb[4] = {};
    switch (depth) {
      case sim::Depth::k8: {
        const PF_Pixel8 p = reinterpret_cast<const PF_Pixel8 *>(host.data())[i];
        argb[0] = p.alpha, argb[1] = p.red, argb[2] = p.green, argb[3] = p.blue;
        break;
      }
      case sim::Depth::k16: {
        const PF_Pixel16 p = reinterpret_cast<const PF_Pixel16 *>(host.data())[i];
        // Widened to the 16-bit file range whatever `type` is; only the float case below looks at
        // it.
        argb[0] = File16(p.alpha), argb[1] = File16(p.red), argb[2] = File16(p.green),
        argb[3] = File16(p.blue);
        break;
      }
      case sim::Depth::k32: {
        const PF_PixelFloat p = reinterpret_cast<const PF_PixelFloat *>(host.data())[i];
        float v[4] = {p.alpha, p.red, p.green, p.blue};
        if (type == OIIO::TypeDesc::HALF) {  // what a half file keeps of each float
          uint16_t half[4];
          // Going to half and back gives the expected values the same loss of precision: 1.0001
          // becomes 1.0.
          OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, v, OIIO::TypeDesc::HALF, half, 4);
          OIIO::convert_pixel_values(OIIO::TypeDesc::HALF, half, OIIO::TypeDesc::FLOAT, v, 4);
        }
        for (int c = 0; c < 4; ++c) argb[c] = v[c];
        break;
      }
    }
    // Host order is alpha, red, green, blue; the file has alpha last, if at all.
    out.insert(out.end(), {argb[1], argb[2], argb[3]});
    if (channels == 4) out.push_back(argb[0]);
  }
  return out;
}

// How many values differ; the first difference for the failure message.
inline std::string Differences(const std::vector<double> &expected,
                               const std::vector<double> &actual) {
  // Lists of different length cannot be compared by index, so the sizes are the whole answer.
  if (expected.size() != actual.size()) {
    return std::to_string(actual.size()) + " values, expected " + std::to_string(expected.size());
  }
  int n = 0;
  std::string first;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // NaN is unequal to itself, so two NaNs at the same place are matched explicitly.
    const bool same =
        expected[i] == actual[i] || (std::isnan(expected[i]) && std::isnan(actual[i]));
    // n++ runs only for a differing value, and only the first one sees 0. Differences at 3 and 7
    // give "2 values differ; value 3: …".
    if (!same && n++ == 0) {
      first = "value " + std::to_string(i) + ": " + std::to_string(actual[i]) + ", expected " +
              std::to_string(expected[i]);
    }
  }
  // An empty string means the lists match, so callers can compare the result with "".
  return n == 0 ? "" : std::to_string(n) + " values differ; " + first;
}

}  // namespace tool_test
