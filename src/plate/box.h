// The medians averaged over a box, a row at a time: what the speck test and
// the fill read of them, in a few rows of memory.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace cleanplate {

struct Medians;
class FrameRows;

// Eight lanes where the processor has them (AVX2 and its half
// conversion); four otherwise, or to compare: the same bits either way.
enum class Lanes { kFour, kEight };
bool HasEightLanes();

// The medians as float RGB, a row at a time; halves that are infinite or
// NaN through a table, which reads them as the half type does.
class MedianRows {
 public:
  explicit MedianRows(const Medians &medians, Lanes lanes = Lanes::kEight);
  // The medians of one integer frame read where the frame is: each channel
  // as the half its key holds where `keyed` is 1, 0 elsewhere, as a
  // Medians of that frame alone would hold it, without the frame's worth of
  // halves. `keyed` (width × height) is held by the caller throughout.
  MedianRows(const FrameRows &frame, const uint8_t *keyed);
  // Whether every row of the first of `frames` is where it is as 8 or 16
  // bits: what the constructor above reads.
  static bool ReadsInPlace(const FrameRows &frames);
  int width() const { return width_; }
  int height() const { return height_; }
  void Row(int y, float *rgb) const;
  // The same row as planes of red, green and blue, width() each; straight
  // from the frame where it is read in place.
  void Planes(int y, float *const *planes) const;
  bool InPlace() const { return frame_ != nullptr; }

 private:
  void FrameRow(int y, float *rgb, float *const *planes) const;
  const Medians *medians_ = nullptr;
  const FrameRows *frame_ = nullptr;
  const uint8_t *keyed_ = nullptr;
  int width_ = 0, height_ = 0;
  bool eight_ = false;
  bool bytes_ = false;        // the frame read as 8 bits, else as 16
  std::vector<float> table_;  // by half, or by the frame's integer value
};

// Averages of the medians' RGB over a (2r+1)² box, counting only pixels
// whose `weight` is 1 and whose value is finite (an infinite or NaN median
// never reaches its neighbours), row by row. A row's weights are read when
// the box first reaches it, and again as the row comes out: its own values
// stay where its weight is then 0.
// Sums in float, each window summed afresh for small boxes (their rounding
// that of the window's own values, never of rows long gone), in running
// double column sums for wide ones; a row held as planes of red, green,
// blue and the count, four pixels a vector or eight.
class BoxRows {
 public:
  // `behind`: the radius of a box to be kept behind this one, whose rows
  // are then held long enough for it to read their sums across in place.
  // `pairs`: small boxes average two rows at once, the second's last row's
  // weights read a row early: for a caller that changes a row's weights
  // only once the box has come out at that row.
  BoxRows(const MedianRows &values, const uint8_t *weight, int r, Lanes lanes = Lanes::kEight,
          int behind = 0, bool pairs = false);
  // A box of radius r at most `ahead`'s over the same rows and weights,
  // kept at most r rows behind it: each row's values are read from
  // `ahead`, and its sums across too where that row's weights are as
  // `ahead` found them (in place where `ahead` holds its rows for it).
  BoxRows(const BoxRows &ahead, int r);

  // The next row, top to bottom.
  void Next();
  // Its averages (channel 0..2), valid where its weight is 1 and the count
  // is not 0; its own values; its weights as they are now. Each row is
  // `stride()` long, the lanes past the width zero; held until the next
  // row of this box or of the box ahead.
  const float *Average(int c) const { return average_row_ + c * stride_; }
  const float *Own(int c) const;
  const uint8_t *Weight() const { return weight_row_.data(); }
  // The row interleaved, width × 3: averages where its weight is 1, its
  // own values elsewhere; held, or written to `out`.
  const float *Rgb();
  void Rgb(float *out);
  std::size_t stride() const { return stride_; }

  // Widest radius summed window by window.
  static constexpr int kDirect = 5;
  static constexpr int kRows = 2 * kDirect + 1;

 private:
  float *Plane(std::vector<float> &ring, int row, int c, int planes) {
    return ring.data() + (static_cast<std::size_t>(row % cap_) * planes + c) * stride_;
  }
  const float *OwnRow(int k, int c) const {
    return ahead_ ? ahead_->OwnRow(k, c)
                  : own_.data() + (static_cast<std::size_t>(k % cap_) * 3 + c) * stride_;
  }
  const uint8_t *Weights(int k) const {
    return weights_.data() + static_cast<std::size_t>(k % cap_) * stride_;
  }
  const float *AcrossRow(int k, int c) const {
    const std::size_t at = static_cast<std::size_t>(k % cap_);
    return in_place_ && borrowed_[at]
               ? ahead_->AcrossRow(k, c)
               : across_.data() + (at * 4 + static_cast<std::size_t>(c)) * stride_;
  }
  void Feed(bool column = true);
  void Across(int k);
  void Down(int y);
  void DownPair(int y);

  const MedianRows &values_;
  const uint8_t *weight_;
  int r_, w_, h_, cap_, lanes_;
  std::size_t stride_;
  int y_ = -1, fed_ = 0, low_ = 0;
  std::vector<float> rgb_, padded_, own_, across_, average_, out_;
  std::vector<uint8_t> weight_row_, weights_;
  // The last rows' averages, as many as a box behind may reuse and the
  // row of a pair ahead (one where neither is); the current row's.
  bool keeps_ = false, pairs_ = false;
  int ready_ = -1;  // the second row of the last pair
  int averages_ = 1;
  const float *average_row_ = nullptr;
  float *AverageRow(int y) {
    return average_.data() + static_cast<std::size_t>(y % averages_) * 3 * stride_;
  }
  const BoxRows *ahead_ = nullptr;
  // Where the sums across are `ahead`'s, read there: a flag a row; where
  // not, the columns in which they may differ from `ahead`'s.
  bool in_place_ = false;
  std::vector<uint8_t> borrowed_;
  std::vector<std::pair<int, int>> changed_;
  std::vector<double> column_, prefix_;
};

// Four weights (bytes of 0 or 1) as lane masks.
inline __m128 MaskOf4(const uint8_t *m) {
  int32_t v;
  std::memcpy(&v, m, sizeof v);
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero);
  return _mm_castsi128_ps(_mm_cmpgt_epi32(b, zero));
}

// The three planes of a row of interleaved RGB (a multiple of 4 pixels
// long), and back: four pixels a step.
void SplitRgb(const float *rgb, std::size_t n, float *r, float *g, float *b);
void JoinRgb(const float *r, const float *g, const float *b, std::size_t n, float *rgb);

}  // namespace cleanplate
