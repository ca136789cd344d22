// The fill under what was not measured, made as rows of the plate stream
// past: the fit of the light's fall-off, and a pull-push pyramid whose four
// finest levels are never held whole (they are rebuilt from the rows as the
// filled rows go out), so that beside a few rows the fill holds a
// two-hundredth of a pixel of floats per pixel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "box.h"
#include "clean_plate.h"

namespace cleanplate {

// Rows of RGB values (width × 3 floats), handed over top to bottom.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual void Next(float *rgb) = 0;
};

// An image's RGB rows, from the top, as the fill reads them.
class ImageRgbRows final : public RowSource {
 public:
  explicit ImageRgbRows(const Image &image) : image_(image) {}
  void Next(float *rgb) override {
    const float *p = image_.At(0, y_++);
    for (int x = 0; x < image_.width; ++x)
      for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = p[x * 4 + c];
  }

 private:
  const Image &image_;
  int y_ = 0;
};

// The filled row y (width × 3 floats), in order.
using RowSink = std::function<void(int y, const float *rgb)>;

// Fills the pixels that are not `known` (1 a pixel, width × height, held by
// the caller throughout) from those that are, in passes over the same
// rows: Measure every row (only when following the trend), Pull every row,
// then Finish with the rows once more. Each row may be pulled right after
// it is measured, in one pass: what is pulled before the fit is set right
// once fitted. Following the trend, filled values
// follow a quadratic fit of the known ones and stay within their range;
// with less than a fifth of the frame known, or no fit, it is the pull-push
// fill alone. Eight lanes or four (as box.h's): the same bits either way.
class Fill {
 public:
  Fill(int width, int height, const uint8_t *known, bool follow_trend, Lanes lanes = Lanes::kEight);
  ~Fill();
  Fill(const Fill &) = delete;
  Fill &operator=(const Fill &) = delete;

  void Measure(const float *rgb);
  void Pull(const float *rgb);
  void Finish(RowSource &rows, const RowSink &out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cleanplate
