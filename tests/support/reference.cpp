/*
 * Computes the expected equalized frame in three depths, as plain scalar loops over whole images.
 * Each Equalize function makes two passes over the frame. The first stores the dominance of the
 * source in a_map and of the plate in b_map, while it gathers the plate's peak dominance and the
 * sample colour. The second needs the final values of both, since it divides by the peak and
 * measures every plate pixel against the sample, so the passes can't be merged. The steps are kept
 * separate in each depth because they differ in where they truncate, limit or round.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace reference {
namespace {

// Red, green and blue are consecutive, so that kRed + k reaches the channel that matches
// sample[k], and a loop from kAlpha to kBlue covers the pixel.
enum { kAlpha = 0, kRed = 1, kGreen = 2, kBlue = 3 };

// Channel c of a pixel: 0 alpha, 1 red, 2 green, 3 blue.
template <typename Pixel>
auto &Ch(Pixel &p, int c) {
  // The result is a reference, so a call can stand on the left of an assignment; for a const pixel
  // it is a const reference.
  switch (c) {
    case kAlpha:
      return p.alpha;
    case kRed:
      return p.red;
    case kGreen:
      return p.green;
    default:
      return p.blue;
  }
}

// Channel numbers for Ch: the screen channel and the two it is measured against.
struct Channels {
  int screen, other1, other2;
};

// Values other than 1 and 3 fall through to green. The order of other1 and other2 doesn't matter,
// because only their maximum is used.
Channels ChannelsOf(int screen_color) {
  if (screen_color == 1) return {kRed, kGreen, kBlue};
  if (screen_color == 3) return {kBlue, kRed, kGreen};
  return {kGreen, kRed, kBlue};
}

// The levels constants, unsigned 16-bit as the effect holds them; gamma 1.
struct Levels {
  uint16_t in_black, gamma, out_black, out_white;
};

// ((v × S − in-black) / (in-white − in-black)) ^ gamma × (out-white − out-black)
// + out-black, the whole divided by S, in double precision.
double LevelsFormula(double v, double in_white, const Levels &l, double scale) {
  // With black points of 0, gamma 1 and out-white equal to the scale, this reduces to v × S /
  // in-white: v 50 with a peak of 200 on scale 255 gives 63.75. In-white must differ from
  // in-black, which is why the callers handle a peak of 0 before they get here.
  return (std::pow((v * scale - l.in_black) / (in_white - l.in_black),
                   static_cast<double>(l.gamma)) *
              (l.out_white - l.out_black) +
          l.out_black) /
         scale;
}

// A locked component on an integer scale: scale × c, limited to the scale,
// truncated; negative and NaN give 0.
int LockedInteger(double component, double scale) {
  // The upper limit comes before the cast, so a huge or infinite component never reaches the
  // conversion to int. The negated test below also catches NaN, for which every ordered comparison
  // is false. On scale 255, 0.5 gives 127.5 and so 127.
  double v = scale * component;
  if (v > scale) v = scale;
  if (!(v > 0.0)) return 0;
  return static_cast<int>(v);
}

}  // namespace

// Source and plate are read at the same coordinates, and the plate needs at least one pixel
// because its first one seeds the sample.
Result<PF_Pixel8> Equalize8(const Image<PF_Pixel8> &source, const Image<PF_Pixel8> &plate,
                            const Controls &controls) {
  const int W = plate.width, H = plate.height;
  const Channels c = ChannelsOf(controls.screen_color);
  const auto D = [&](PF_Pixel8 v) {
    const int d = Ch(v, c.screen) - std::max(Ch(v, c.other1), Ch(v, c.other2));
    return d > 0 ? d : 0;
  };
  Image<PF_Pixel8> a_map(W, H), b_map(W, H);
  Result<PF_Pixel8> result;
  result.output = Image<PF_Pixel8>(W, H);

  // The search starts at the top left pixel and goes row by row; the order matters, since each
  // candidate is compared with the sample held so far.
  int sample[3] = {plate.At(0, 0).red, plate.At(0, 0).green, plate.At(0, 0).blue};
  int peak = 0;

  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const PF_Pixel8 s = source.At(x, y), p = plate.At(x, y);
      PF_Pixel8 &a = a_map.At(x, y), &b = b_map.At(x, y);
      a.alpha = s.alpha;
      a.red = a.green = a.blue = static_cast<uint8_t>(D(s));
      b.alpha = p.alpha;
      b.red = b.green = b.blue = static_cast<uint8_t>(D(p));
      // Only the plate sets the peak, so a source pixel's dominance may exceed it.
      peak = std::max(peak, D(p));
      if (controls.locked) {
        sample[0] = LockedInteger(controls.sample.redF, 255.0);
        sample[1] = LockedInteger(controls.sample.greenF, 255.0);
        sample[2] = LockedInteger(controls.sample.blueF, 255.0);
      } else if (sample[0] <= p.red && sample[1] <= p.green && sample[2] <= p.blue) {
        // The whole colour is replaced, and only when no channel would fall; this is not a maximum
        // per channel. From (10, 200, 10), a pixel (12, 190, 50) changes nothing, while (10, 210,
        // 10) takes over.
        sample[0] = p.red;
        sample[1] = p.green;
        sample[2] = p.blue;
      }
    }
  }

  if (!controls.locked) {
    result.writes_sample = true;
    result.red = sample[0] / 255.0;
    result.green = sample[1] / 255.0;
    result.blue = sample[2] / 255.0;
  }

  const Levels levels = {0, 1, 0, 255};
  const auto L = [&](int v) {
    // A plate without dominance has no in-white to divide by, so source dominance maps to 0 as
    // well.
    if (peak == 0) return 0;
    const double mapped = LevelsFormula(v, peak, levels, 255.0);
    const int t = static_cast<int>(mapped);
    // Reached when the source is more dominant than the peak: 200 against a peak of 100 maps to
    // 510 and is limited to 255.
    return t > 255 ? 255 : t;
  };
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const PF_Pixel8 s = source.At(x, y), p = plate.At(x, y);
      PF_Pixel8 a = a_map.At(x, y), b = b_map.At(x, y);
      // The three colour channels hold the same dominance, so this amounts to a test for non-zero.
      // Alpha is not mapped.
      if (a.red != 0 && a.green != 0 && a.blue != 0) {
        a.red = static_cast<uint8_t>(L(a.red));
        a.green = static_cast<uint8_t>(L(a.green));
        a.blue = static_cast<uint8_t>(L(a.blue));
      }
      if (b.red != 0 && b.green != 0 && b.blue != 0) {
        b.red = static_cast<uint8_t>(L(b.red));
        b.green = static_cast<uint8_t>(L(b.green));
        b.blue = static_cast<uint8_t>(L(b.blue));
      }
      for (int ch = kAlpha; ch <= kBlue; ++ch) {
        // Turns a into the visibility, alpha included. Where b is 0, a stays as it is, which also
        // avoids the division. With a peak of 200, dominances 50 and 100 normalise to 63 and 127,
        // and the quotient gives 126.
        if (Ch(b, ch) != 0) {
          double v = 255.0 * (static_cast<double>(Ch(a, ch)) / static_cast<double>(Ch(b, ch)));
          if (v > 255.0) v = 255.0;
          Ch(a, ch) = static_cast<uint8_t>(v);
        }
      }
      // From here b is reused for the amounts to add: the plate alpha and how far each colour lies
      // below the sample. This must follow the visibility step, which still needs the plate's
      // dominance in b.
      b.alpha = p.alpha;
      b.red = static_cast<uint8_t>(sample[0] - p.red >= 0 ? sample[0] - p.red : 0);
      b.green = static_cast<uint8_t>(sample[1] - p.green >= 0 ? sample[1] - p.green : 0);
      b.blue = static_cast<uint8_t>(sample[2] - p.blue >= 0 ? sample[2] - p.blue : 0);
      for (int ch = kAlpha; ch <= kBlue; ++ch) {
        // The product is formed in int and the division truncates: a deficit of 40 at visibility
        // 126 gives 5040 / 255 = 19.
        Ch(b, ch) = static_cast<uint8_t>(Ch(b, ch) * Ch(a, ch) / 255);
      }
      for (int ch = kAlpha; ch <= kBlue; ++ch) {
        // The sum is limited before it is narrowed back to 8 bits; otherwise it would wrap.
        Ch(b, ch) = static_cast<uint8_t>(std::min(255, Ch(b, ch) + Ch(s, ch)));
      }
      result.output.At(x, y) = b;
    }
  }
  return result;
}

// Follows the same steps as Equalize8, but channels may lie above the full scale of 32768, which
// decides the integer widths and limits below.
Result<PF_Pixel16> Equalize16(const Image<PF_Pixel16> &source, const Image<PF_Pixel16> &plate,
                              const Controls &controls) {
  const int W = plate.width, H = plate.height;
  const Channels c = ChannelsOf(controls.screen_color);
  const auto D = [&](PF_Pixel16 v) {
    const int64_t d = int64_t{Ch(v, c.screen)} - std::max(Ch(v, c.other1), Ch(v, c.other2));
    return d > 0 ? d : int64_t{0};
  };
  Image<PF_Pixel16> a_map(W, H), b_map(W, H);
  Result<PF_Pixel16> result;
  result.output = Image<PF_Pixel16>(W, H);

  int64_t sample[3] = {plate.At(0, 0).red, plate.At(0, 0).green, plate.At(0, 0).blue};
  uint16_t peak = 0;

  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const PF_Pixel16 s = source.At(x, y), p = plate.At(x, y);
      PF_Pixel16 &a = a_map.At(x, y), &b = b_map.At(x, y);
      a.alpha = s.alpha;
      a.red = a.green = a.blue = static_cast<uint16_t>(D(s));
      b.alpha = p.alpha;
      b.red = b.green = b.blue = static_cast<uint16_t>(D(p));
      if (D(p) > peak) peak = static_cast<uint16_t>(D(p));
      if (controls.locked) {
        sample[0] = LockedInteger(controls.sample.redF, 32768.0);
        sample[1] = LockedInteger(controls.sample.greenF, 32768.0);
        sample[2] = LockedInteger(controls.sample.blueF, 32768.0);
      } else if (sample[0] <= p.red && sample[1] <= p.green && sample[2] <= p.blue) {
        sample[0] = p.red;
        sample[1] = p.green;
        sample[2] = p.blue;
      }
    }
  }

  if (!controls.locked) {
    result.writes_sample = true;
    // A plate colour above full scale is written back above 1.0, since nothing limits it here.
    result.red = sample[0] / 32768.0;
    result.green = sample[1] / 32768.0;
    result.blue = sample[2] / 32768.0;
  }

  const Levels levels = {0, 1, 0, 32768};
  const auto L = [&](int64_t v) -> int64_t {
    if (peak == 0) return 0;
    const double mapped = LevelsFormula(static_cast<double>(v), peak, levels, 32768.0);
    const int64_t t = static_cast<int64_t>(mapped);
    // The limit is what the channel can hold, not full scale: 40000 against a peak of 20000 maps
    // to 65536 and becomes 65535.
    return t > 65535 ? 65535 : t;
  };
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const PF_Pixel16 s = source.At(x, y), p = plate.At(x, y);
      PF_Pixel16 a = a_map.At(x, y), b = b_map.At(x, y);
      if (a.red != 0 && a.green != 0 && a.blue != 0) {
        a.red = static_cast<uint16_t>(L(a.red));
        a.green = static_cast<uint16_t>(L(a.green));
        a.blue = static_cast<uint16_t>(L(a.blue));
      }
      if (b.red != 0 && b.green != 0 && b.blue != 0) {
        b.red = static_cast<uint16_t>(L(b.red));
        b.green = static_cast<uint16_t>(L(b.green));
        b.blue = static_cast<uint16_t>(L(b.blue));
      }
      for (int ch = kAlpha; ch <= kBlue; ++ch) {
        // A plate value at full scale leaves a unchanged and also skips the limit below, so a
        // visibility above 32768 can survive to the weighting.
        if (Ch(b, ch) != 0 && Ch(b, ch) != 32768) {
          double v = 32768.0 * (static_cast<double>(Ch(a, ch)) / static_cast<double>(Ch(b, ch)));
          if (v > 32768.0) v = 32768.0;
          Ch(a, ch) = static_cast<uint16_t>(v);
        }
      }
      b.alpha = p.alpha;
      b.red = static_cast<uint16_t>(sample[0] - p.red >= 0 ? sample[0] - p.red : 0);
      b.green = static_cast<uint16_t>(sample[1] - p.green >= 0 ? sample[1] - p.green : 0);
      b.blue = static_cast<uint16_t>(sample[2] - p.blue >= 0 ? sample[2] - p.blue : 0);
      // Widened: above full scale both factors reach 65535, and so does their sum
      // with the source before it is limited.
      int64_t weighted[4];
      for (int ch = kAlpha; ch <= kBlue; ++ch) {
        weighted[ch] = int64_t{Ch(b, ch)} * Ch(a, ch) / 32768;
      }
      for (int ch = kAlpha; ch <= kBlue; ++ch) {
        Ch(b, ch) = static_cast<uint16_t>(std::min<int64_t>(32768, weighted[ch] + Ch(s, ch)));
      }
      result.output.At(x, y) = b;
    }
  }
  return result;
}

// Nothing is limited to 1 in this depth: normalised dominance, visibility and output may all
// exceed it.
Result<PF_PixelFloat> EqualizeFloat(const Image<PF_PixelFloat> &source,
                                    const Image<PF_PixelFloat> &plate, const Controls &controls) {
  const int W = plate.width, H = plate.height;
  const Channels c = ChannelsOf(controls.screen_color);
  const auto D = [&](PF_PixelFloat v) {
    const float d = Ch(v, c.screen) - std::max(Ch(v, c.other1), Ch(v, c.other2));
    return d > 0.0f ? d : 0.0f;
  };
  Image<PF_PixelFloat> a_map(W, H), b_map(W, H);
  Result<PF_PixelFloat> result;
  result.output = Image<PF_PixelFloat>(W, H);

  double sample[3] = {plate.At(0, 0).red, plate.At(0, 0).green, plate.At(0, 0).blue};
  double peak = 0.0;

  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const PF_PixelFloat s = source.At(x, y), p = plate.At(x, y);
      PF_PixelFloat &a = a_map.At(x, y), &b = b_map.At(x, y);
      a.alpha = s.alpha;
      a.red = a.green = a.blue = D(s);
      b.alpha = p.alpha;
      b.red = b.green = b.blue = D(p);
      if (static_cast<double>(D(p)) > peak) peak = D(p);
      if (controls.locked) {
        // Locked components are taken as they are, without the scaling, limiting and truncation of
        // the integer depths.
        sample[0] = controls.sample.redF;
        sample[1] = controls.sample.greenF;
        sample[2] = controls.sample.blueF;
      } else if (sample[0] <= static_cast<double>(p.red) &&
                 sample[1] <= static_cast<double>(p.green) &&
                 sample[2] <= static_cast<double>(p.blue)) {
        sample[0] = p.red;
        sample[1] = p.green;
        sample[2] = p.blue;
      }
    }
  }

  if (!controls.locked) {
    result.writes_sample = true;
    // An unlocked sample came from float channels, so the trip through single precision keeps its
    // value.
    result.red = static_cast<double>(static_cast<float>(sample[0]));
    result.green = static_cast<double>(static_cast<float>(sample[1]));
    result.blue = static_cast<double>(static_cast<float>(sample[2]));
  }

  const Levels levels = {0, 1, 0, 1};
  const auto L = [&](float v) -> float {
    if (peak == 0.0) return 0.0f;
    return static_cast<float>(LevelsFormula(v, peak, levels, 1.0));
  };
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const PF_PixelFloat s = source.At(x, y), p = plate.At(x, y);
      PF_PixelFloat a = a_map.At(x, y), b = b_map.At(x, y);
      if (a.red != 0.0f && a.green != 0.0f && a.blue != 0.0f) {
        a.red = L(a.red);
        a.green = L(a.green);
        a.blue = L(a.blue);
      }
      if (b.red != 0.0f && b.green != 0.0f && b.blue != 0.0f) {
        b.red = L(b.red);
        b.green = L(b.green);
        b.blue = L(b.blue);
      }
      for (int ch = kAlpha; ch <= kBlue; ++ch) {
        // Alpha goes through the quotient too, but the result is not used: the weighting and the
        // sum start at red.
        if (Ch(b, ch) != 0.0f) {
          Ch(a, ch) =
              static_cast<float>(static_cast<double>(Ch(a, ch)) / static_cast<double>(Ch(b, ch)));
        }
      }
      b.alpha = p.alpha;
      for (int k = 0; k < 3; ++k) {
        // The difference is taken in double, so a locked sample keeps its precision until the
        // result is stored as float.
        const double deficit = sample[k] - static_cast<double>(Ch(p, kRed + k));
        Ch(b, kRed + k) = deficit < 0.0 ? 0.0f : static_cast<float>(deficit);
      }
      for (int ch = kRed; ch <= kBlue; ++ch) {
        // The product is stored in single precision before the source is added in a loop of its
        // own. Folding both into one expression could change the last bit of the expected value.
        const float weighted = Ch(b, ch) * Ch(a, ch);
        Ch(b, ch) = weighted;
      }
      for (int ch = kRed; ch <= kBlue; ++ch) {
        const float sum = Ch(b, ch) + Ch(s, ch);
        Ch(b, ch) = sum;
      }
      result.output.At(x, y) = b;
    }
  }
  return result;
}

}  // namespace reference
