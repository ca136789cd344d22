#include <algorithm>
#include <cmath>
#include <string>

#include "box.h"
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

namespace {

// The buffers of a band's screen test and margin, kept from band to band
// and from frame to frame: rows of the mask with `pad` pixels of screen on
// either side, as the margin reads them, and their distances along the row.
struct BandRooms {
  BandRooms(int width, int radius, int window)
      : w(static_cast<std::size_t>(width)),
        r(radius),
        pad(static_cast<std::size_t>(radius) + 1),
        row(w * 4),
        masks(static_cast<std::size_t>(window) * (w + 2 * pad), 1),
        near(radius > 0 ? static_cast<std::size_t>(window) * w : 0),
        eroded(w),
        around(2 * static_cast<std::size_t>(radius) + 1) {}
  uint8_t *Mask(int k) { return masks.data() + static_cast<std::size_t>(k) * (w + 2 * pad) + pad; }
  uint16_t *Near(int k) { return near.data() + static_cast<std::size_t>(k) * w; }
  std::size_t w;
  int r;
  std::size_t pad;
  std::vector<float> row;
  std::vector<uint8_t> masks;
  std::vector<uint16_t> near;
  std::vector<uint8_t> eroded;
  std::vector<const uint16_t *> around;
};

// One frame's rows the margin reaches, row y in place y mod their count:
// the 2 r + 1 rows of distances around the row being finished, the r + 1
// rows of keys from it to the last row tested.
struct FrameRing {
  FrameRing(int width, int radius)
      : w(static_cast<std::size_t>(width)),
        near_rows(2 * static_cast<std::size_t>(radius) + 1),
        key_rows(static_cast<std::size_t>(radius) + 1),
        near(radius > 0 ? near_rows * w : 0),
        keys(key_rows * 3 * w) {}
  uint8_t *Near(int y) { return near.data() + (static_cast<std::size_t>(y) % near_rows) * w; }
  int16_t *Keys(int y, int c) {
    return keys.data() + ((static_cast<std::size_t>(y) % key_rows) * 3 + c) * w;
  }
  std::size_t w, near_rows, key_rows;
  std::vector<uint8_t> near;  // the margin here is at most kMostBandedMargin
  std::vector<int16_t> keys;
};

// Rows [y0, y1) of a frame of height h as keys, keys[c] + (y - y0) × w:
// the screen test of every row the margin reaches, the margin, the keys.
// rows(y, scratch) gives row y as RGBA, in `scratch` or where it is.
template <typename Rows>
void BandKeys(Rows &&rows, int h, int y0, int y1, const ScreenTest &test, BandRooms &b,
              int16_t *const keys[3]) {
  const int r = b.r, m0 = std::max(0, y0 - r), m1 = std::min(h, y1 + r);
  const std::size_t w = b.w;
  for (int y = m0; y < m1; ++y) {
    const float *p = rows(y, b.row.data());
    uint8_t *m = b.Mask(y - m0);
    // Rows of the band also as keys where they pass; the margin takes some back below.
    const std::size_t at = static_cast<std::size_t>(std::max(0, y - y0)) * w;
    int16_t *const row_keys[3] = {keys[0] + at, keys[1] + at, keys[2] + at};
    TestRow(test, p, w, m, y >= y0 && y < y1 ? row_keys : nullptr);
    if (r > 0) RowNear(m, static_cast<int>(w), r + 1, b.Near(y - m0), b.eroded.data());
  }
  if (r == 0) return;
  // The margin: no pixel that is not screen within r (Euclidean).
  for (int y = y0; y < y1; ++y) {
    for (int dy = -r; dy <= r; ++dy) {
      const int yy = y + dy;
      b.around[static_cast<std::size_t>(dy + r)] = yy >= m0 && yy < m1 ? b.Near(yy - m0) : nullptr;
    }
    const std::size_t at = static_cast<std::size_t>(y - y0) * w;
    int16_t *const row_keys[3] = {keys[0] + at, keys[1] + at, keys[2] + at};
    ClearMargin(b.around.data(), static_cast<int>(w), r, row_keys, kNoKey);
  }
}

// Rows a band of the builder's whole frames takes at once, up to a margin
// of kMostBandedMargin; wider ones take the whole frame.
constexpr int kBuilderBand = 64;
constexpr int kMostBandedMargin = 16;
// What the keys of a band of frames read where they are may take: the
// band's height follows from it, between 8 and 256 rows, and however many
// frames at least the margin's (up to 32), lest the rows the margin reaches
// above and below a band be read more often than the band's own.
constexpr std::size_t kBandKeyBytes = std::size_t{8} << 20;
// What the rings of rows of all frames may take, row by row.
constexpr std::size_t kRingBytes = std::size_t{16} << 20;

}  // namespace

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
  // The frame's screen as keys, one plane a channel; kNoKey where not measured.
  const std::size_t pixels = frame.pixels();
  std::vector<uint16_t> values(pixels * 3);
  int16_t *plane = reinterpret_cast<int16_t *>(values.data());
  const ScreenTest test(screen_, level, options_);
  const int r = std::max(0, options_.grow);
  if (r > kMostBandedMargin) {
    // A wide margin from the distance to the nearest pixel that is not
    // screen over the whole frame, whose cost does not grow with it.
    std::vector<uint8_t> mask(pixels);
    for (int y = 0; y < height_; ++y) {
      const std::size_t at = static_cast<std::size_t>(y) * width_;
      int16_t *const keys[3] = {plane + at, plane + pixels + at, plane + 2 * pixels + at};
      TestRow(test, frame.At(0, y), static_cast<std::size_t>(width_), mask.data() + at, keys);
    }
    Shrink(mask, width_, height_, r);
    for (int c = 0; c < 3; ++c)
      for (std::size_t i = 0; i < pixels; ++i)
        if (!mask[i]) plane[c * pixels + i] = kNoKey;
  } else {
    BandRooms rooms(width_, r, std::min(height_, kBuilderBand + 2 * r));
    for (int y0 = 0; y0 < height_; y0 += kBuilderBand) {
      const std::size_t at = static_cast<std::size_t>(y0) * width_;
      int16_t *const keys[3] = {plane + at, plane + pixels + at, plane + 2 * pixels + at};
      BandKeys([&](int y, float *) { return frame.At(0, y); }, height_, y0,
               std::min(height_, y0 + kBuilderBand), test, rooms, keys);
    }
  }
  values_.push_back(std::move(values));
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
  const int frames = static_cast<int>(values_.size());
  std::vector<const int16_t *> keys;
  for (const std::vector<uint16_t> &v : values_)
    for (int c = 0; c < 3; ++c)
      keys.push_back(reinterpret_cast<const int16_t *>(v.data()) + c * pixels);
  MediansOfKeys(keys.data(), frames, pixels, SortingNetwork(std::min(frames, kMostFrames)),
                medians.rgb.data(), medians.measured.data());
  FrameSummary summary;
  // How far each frame's screen strays from the median: grain alone keeps
  // it small; a camera or a light that moved does not.
  const int sc = ChannelsOf(screen_).screen;
  for (std::size_t f = 0; options_.report && f < values_.size(); ++f) {
    std::vector<float> away;
    const int16_t *key = keys[f * 3 + static_cast<std::size_t>(sc)];
    for (std::size_t i = 0; i < pixels; ++i) {
      if (key[i] == kNoKey) continue;
      away.push_back(std::fabs(HalfToFloat(KeyHalf(key[i])) -
                               HalfToFloat(medians.rgb[i * 3 + static_cast<std::size_t>(sc)])));
    }
    summary.difference.push_back(
        first_level_.screen_value > 0 ? Quantile(away, 0.5) / first_level_.screen_value : 0.0);
  }
  values_.clear();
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
  std::vector<ScreenLevel> levels;
  for (int f = 0; f < count; ++f) {
    // The level reads a grid of pixels: only those are made floats.
    levels.push_back(MeasureScreenOf(
        [&](int y, int step, float *scratch) {
          if (const uint8_t *argb = frames.Argb8Row(f, y)) {
            GridOfArgb8(argb, w, step, scratch);
          } else if (const uint16_t *argb16 = frames.Argb16Row(f, y)) {
            GridOfArgb16(argb16, w, step, scratch);
          } else {
            frames.Row(f, y, scratch);
          }
          return scratch;
        },
        w, h, screen));
    summary.names.push_back("frame " + std::to_string(f));
    summary.dominance.push_back(levels.back().dominance);
  }
  summary.first_level = levels.front();

  const int r = std::max(0, options.grow);
  const std::size_t frames_n = static_cast<std::size_t>(count);
  std::vector<ScreenTest> tests;
  for (const ScreenLevel &level : levels) tests.emplace_back(screen, level, options);
  const auto pairs = SortingNetwork(std::min(count, kMostFrames));
  const auto row_of = [&](int f) {
    return [&frames, f](int y, float *scratch) {
      frames.Row(f, y, scratch);
      return scratch;
    };
  };
  // Row by row where the rings of rows the margin reaches fit: every row of
  // every frame read and tested once, each row's median taken while its
  // keys are at hand.
  const std::size_t ring_bytes = frames_n * width *
                                 ((2 * static_cast<std::size_t>(r) + 1) * sizeof(uint16_t) +
                                  (static_cast<std::size_t>(r) + 1) * 3 * sizeof(int16_t));
  Medians medians;
  medians.width = w;
  medians.height = h;
  medians.measured.assign(width * h, 0);
  if (r <= kMostBandedMargin && ring_bytes <= kRingBytes) {
    // One integer frame is its own median: read where it is, only where it
    // was measured held.
    const bool in_place = count == 1 && MedianRows::ReadsInPlace(frames);
    if (!in_place) medians.rgb.assign(width * h * 3, 0);
    std::vector<FrameRing> rings;
    for (int f = 0; f < count; ++f) rings.emplace_back(w, r);
    std::vector<float> row(width * 4);
    std::vector<uint8_t> mask(width + 2 * (static_cast<std::size_t>(r) + 1), 1);
    std::vector<uint8_t> eroded(width);
    std::vector<const uint8_t *> around(2 * static_cast<std::size_t>(r) + 1);
    std::vector<const int16_t *> planes(frames_n * 3);
    // Row y of frame f tested, its distances and keys into the frame's rings.
    const auto test_row = [&](int f, int y) {
      FrameRing &ring = rings[static_cast<std::size_t>(f)];
      uint8_t *m = mask.data() + r + 1;
      int16_t *const keys[3] = {ring.Keys(y, 0), ring.Keys(y, 1), ring.Keys(y, 2)};
      const ScreenTest &test = tests[static_cast<std::size_t>(f)];
      if (const uint8_t *argb = frames.Argb8Row(f, y)) {
        TestRowArgb8(test, argb, width, m, keys);
      } else if (const uint16_t *argb16 = frames.Argb16Row(f, y)) {
        TestRowArgb16(test, argb16, width, m, keys);
      } else {
        frames.Row(f, y, row.data());
        TestRow(test, row.data(), width, m, keys);
      }
      if (r > 0) RowNear(m, w, r + 1, ring.Near(y), eroded.data());
    };
    for (int f = 0; f < count; ++f)
      for (int y = 0; y < std::min(h, r); ++y) test_row(f, y);
    for (int y = 0; y < h; ++y) {
      for (int f = 0; f < count; ++f) {
        FrameRing &ring = rings[static_cast<std::size_t>(f)];
        if (y + r < h) test_row(f, y + r);
        if (r > 0) {
          // The margin: no pixel that is not screen within r (Euclidean).
          for (int dy = -r; dy <= r; ++dy)
            around[static_cast<std::size_t>(dy + r)] =
                y + dy >= 0 && y + dy < h ? ring.Near(y + dy) : nullptr;
          int16_t *const keys[3] = {ring.Keys(y, 0), ring.Keys(y, 1), ring.Keys(y, 2)};
          ClearMargin(around.data(), w, r, keys, kNoKey);
        }
        for (int c = 0; c < 3; ++c) planes[static_cast<std::size_t>(f) * 3 + c] = ring.Keys(y, c);
      }
      const std::size_t at = static_cast<std::size_t>(y) * width;
      if (in_place) {
        const int16_t *key = planes[0];
        uint8_t *measured = medians.measured.data() + at;
        for (std::size_t x = 0; x < width; ++x) measured[x] = key[x] != kNoKey;
        continue;
      }
      MediansOfKeys(planes.data(), count, width, pairs, medians.rgb.data() + at * 3,
                    medians.measured.data() + at);
    }
    if (in_place) {
      const std::vector<uint8_t> keyed = medians.measured;
      const MedianRows values(frames, keyed.data());
      return FinishPlateOf(values, std::move(medians.measured), std::move(summary), screen,
                           options);
    }
    return FinishPlate(std::move(medians), std::move(summary), screen, options);
  }
  medians.rgb.assign(width * h * 3, 0);
  // Else bands of rows, all frames' keys of a band held at once; the margin
  // reaches `r` rows above and below a band.
  const std::size_t least = static_cast<std::size_t>(std::clamp(r, 8, 32));
  const int band = static_cast<int>(std::clamp<std::size_t>(
      kBandKeyBytes / std::max<std::size_t>(1, frames_n * width * 3 * sizeof(int16_t)), least,
      256));
  BandRooms rooms(w, r, std::min(h, band + 2 * r));
  std::vector<int16_t> keys(frames_n * 3 * static_cast<std::size_t>(band) * width);
  std::vector<int16_t *> planes;
  for (std::size_t k = 0; k < frames_n * 3; ++k)
    planes.push_back(keys.data() + k * static_cast<std::size_t>(band) * width);
  for (int y0 = 0; y0 < h; y0 += band) {
    const int y1 = std::min(h, y0 + band);
    for (int f = 0; f < count; ++f)
      BandKeys(row_of(f), h, y0, y1, tests[static_cast<std::size_t>(f)], rooms,
               planes.data() + static_cast<std::size_t>(f) * 3);
    // The median over the frames that show the screen at each pixel, as Finish makes it.
    const std::size_t at = static_cast<std::size_t>(y0) * width;
    MediansOfKeys(planes.data(), count, static_cast<std::size_t>(y1 - y0) * width, pairs,
                  medians.rgb.data() + at * 3, medians.measured.data() + at);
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
