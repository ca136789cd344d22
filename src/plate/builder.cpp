#include <algorithm>
#include <cmath>
#include <string>

#include "clean_plate.h"
#include "finish.h"
#include "half_float.h"
#include "margin.h"
#include "order.h"
#include "screen.h"

namespace cleanplate {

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
  Medians medians;
  medians.width = width_;
  medians.height = height_;
  const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
  medians.rgb.assign(pixels * 3, 0);
  medians.measured.assign(pixels, 0);
  // The median over the frames that show the screen at each pixel.
  const std::size_t frames = values_.size();
  std::vector<float> samples(3 * frames);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::size_t n = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      if (!masks_[f][i]) continue;
      for (int c = 0; c < 3; ++c)
        samples[c * frames + n] = HalfToFloat(values_[f][i * 3 + static_cast<std::size_t>(c)]);
      ++n;
    }
    if (n == 0) continue;
    medians.measured[i] = 1;
    for (int c = 0; c < 3; ++c) {
      float *s = samples.data() + static_cast<std::size_t>(c) * frames;
      medians.rgb[i * 3 + c] = FloatToHalf(n == 1 ? s[0] : Median(s, s + n));
    }
  }
  FrameSummary summary;
  // How far each frame's screen strays from the median: grain alone keeps
  // it small; a camera or a light that moved does not.
  const int sc = ChannelsOf(screen_).screen;
  for (std::size_t f = 0; options_.report && f < values_.size(); ++f) {
    std::vector<float> away;
    for (std::size_t i = 0; i < pixels; ++i) {
      if (!masks_[f][i]) continue;
      const std::size_t at = i * 3 + static_cast<std::size_t>(sc);
      away.push_back(std::fabs(HalfToFloat(values_[f][at]) - HalfToFloat(medians.rgb[at])));
    }
    summary.difference.push_back(
        first_level_.screen_value > 0 ? Quantile(away, 0.5) / first_level_.screen_value : 0.0);
  }
  values_.clear();
  masks_.clear();
  summary.first_name = first_name_;
  summary.names = names_;
  summary.dominance = dominance_;
  summary.first_level = first_level_;
  summary.first_contradiction = first_contradiction_;
  return FinishPlate(std::move(medians), std::move(summary), screen_, options_);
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

Result<Plate> MakePlateInBands(const FrameRows &frames, int screen, const PlateOptions &options) {
  const int count = frames.Count();
  if (count <= 0) return {{}, {Error::kNoFrames, "no frames to make a plate from"}};
  const int w = frames.Width(), h = frames.Height();
  FrameSummary summary;
  summary.first_name = "frame 0";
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
    summary.names.push_back("frame " + std::to_string(f));
    summary.dominance.push_back(levels.back().dominance);
  }
  summary.first_level = levels.front();

  Medians medians;
  medians.width = w;
  medians.height = h;
  medians.rgb.assign(width * h * 3, 0);
  medians.measured.assign(width * h, 0);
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
        medians.measured[i] = 1;
        for (int c = 0; c < 3; ++c) {
          float *s = samples.data() + static_cast<std::size_t>(c) * frames_n;
          medians.rgb[i * 3 + static_cast<std::size_t>(c)] =
              FloatToHalf(n == 1 ? s[0] : Median(s, s + n));
        }
      }
    }
  }
  return FinishPlate(std::move(medians), std::move(summary), screen, options);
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
