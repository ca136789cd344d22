// One frame as the fuzzer describes it: the bytes of an input decoded into a
// render through the simulated host, and the same case encoded back into
// bytes (for the seed corpus). Every byte string decodes to some case; bytes
// past the end read as 0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace fuzz {

constexpr int kMaxSize = 320;  // width and height run from 0 to this

// Row bytes of one buffer: a few pixels of padding, or a host quirk.
enum Stride : uint8_t {
  kPad0,
  kPad1,
  kPad2,
  kPad3,
  kOnePixelShort,  // rows shorter than the width needs
  kNotWholePixel,  // rows end inside a pixel
  kUpward,         // negative row bytes: rows run upward in memory
  kOverlapping,    // rows one pixel apart
  kStrideCount
};

enum PlateMode : uint8_t {
  kNoPlate,       // clean-plate parameter set to no layer
  kSameSize,      // a clean plate of the source's size
  kOtherSize,     // the size-mismatch road
  kNotDelivered,  // a layer named, but no pixels from the host
  kPlateModeCount
};

// The pixel format PF_GetPixelFormat reports: the worlds' own (of the case's
// depth, or the depth a known format names), or a code the effect must refuse.
enum FormatMode : uint8_t { kOfDepth, kArgb, kAe16, kAe32, kBadf, kRawFormat, kFormatModeCount };

// Host quirks, one bit each.
enum Quirk : uint8_t {
  kNullSource = 1,
  kNullOutput = 2,
  kOutputNarrower = 4,
  kOutputShorter = 8,
  kSampleNoData = 16,    // the sample colour's stream reports no data
  kFailCall = 32,        // one host call of the render fails
  kStopAtPoll = 64,      // an abort or progress poll says stop
  kNegativeSizes = 128,  // the widths and heights of `negative` are negated
};

// Colour components: special values by index, or 8 raw bytes.
constexpr double kSpecials[] = {0.0,
                                0.5,
                                1.0,
                                1.5,
                                -0.2,
                                -1.0,
                                1e300,
                                -1e300,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                1e-310,
                                32768.0,
                                4294967296.0};
constexpr uint8_t kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];

struct RenderCase {
  uint8_t depth = 0;  // 0 8-bit, 1 16-bit, 2 float
  uint16_t width = 0, height = 0;
  uint8_t plate_mode = kSameSize;
  uint16_t plate_width = 0, plate_height = 0;  // kOtherSize only
  uint8_t stride[3] = {};                      // source, plate, output
  int32_t screen_color = 2;
  uint8_t locked = 0;
  uint8_t component[4] = {};  // alpha, red, green, blue: index into kSpecials, else raw
  double raw[4] = {};
  uint8_t format_mode = kOfDepth;
  uint32_t raw_format = 0;
  uint8_t quirks = 0;
  uint8_t negative = 0;    // bits: source w, h, plate w, h, output w, h
  uint16_t fail_call = 0;  // 1-based, counted over the render
  int32_t fail_error = 0;
  uint8_t stop_poll =
      0;  // odd: the abort poll (stop_poll + 1) / 2; even: progress poll stop_poll / 2
  std::vector<uint8_t> pixels;  // cycled through source, then plate

  double Component(int i) const {
    return component[i] < kSpecialCount ? kSpecials[component[i]] : raw[i];
  }
};

class Reader {
 public:
  Reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  double F64() {
    const uint64_t bits = static_cast<uint64_t>(U32()) | static_cast<uint64_t>(U32()) << 32;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> rest(data_ + pos_, data_ + size_);
    pos_ = size_;
    return rest;
  }

 private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    U32(static_cast<uint32_t>(bits));
    U32(static_cast<uint32_t>(bits >> 32));
  }
  std::vector<uint8_t> bytes;
};

// Decode and Encode read and write the same fields in the same order.
inline RenderCase Decode(const uint8_t *data, std::size_t size) {
  Reader r(data, size);
  RenderCase c;
  c.depth = r.U8() % 3;
  c.width = r.U16() % (kMaxSize + 1);
  c.height = r.U16() % (kMaxSize + 1);
  c.plate_mode = r.U8() % kPlateModeCount;
  if (c.plate_mode == kOtherSize) {
    c.plate_width = r.U16() % (kMaxSize + 1);
    c.plate_height = r.U16() % (kMaxSize + 1);
  }
  for (uint8_t &s : c.stride) s = r.U8() % kStrideCount;
  c.screen_color = static_cast<int32_t>(r.U32());
  c.locked = r.U8() & 1;
  if (c.locked) {
    for (int i = 0; i < 4; ++i) {
      c.component[i] = r.U8();
      if (c.component[i] >= kSpecialCount) c.raw[i] = r.F64();
    }
  }
  c.format_mode = r.U8() % kFormatModeCount;
  if (c.format_mode == kRawFormat) c.raw_format = r.U32();
  c.quirks = r.U8();
  if (c.quirks & kNegativeSizes) c.negative = r.U8();
  if (c.quirks & kFailCall) {
    c.fail_call = r.U16();
    c.fail_error = static_cast<int32_t>(r.U32());
  }
  if (c.quirks & kStopAtPoll) c.stop_poll = r.U8();
  c.pixels = r.Rest();
  return c;
}

inline std::vector<uint8_t> Encode(const RenderCase &c) {
  Writer w;
  w.U8(c.depth);
  w.U16(c.width);
  w.U16(c.height);
  w.U8(c.plate_mode);
  if (c.plate_mode == kOtherSize) {
    w.U16(c.plate_width);
    w.U16(c.plate_height);
  }
  for (uint8_t s : c.stride) w.U8(s);
  w.U32(static_cast<uint32_t>(c.screen_color));
  w.U8(c.locked);
  if (c.locked) {
    for (int i = 0; i < 4; ++i) {
      w.U8(c.component[i]);
      if (c.component[i] >= kSpecialCount) w.F64(c.raw[i]);
    }
  }
  w.U8(c.format_mode);
  if (c.format_mode == kRawFormat) w.U32(c.raw_format);
  w.U8(c.quirks);
  if (c.quirks & kNegativeSizes) w.U8(c.negative);
  if (c.quirks & kFailCall) {
    w.U16(c.fail_call);
    w.U32(static_cast<uint32_t>(c.fail_error));
  }
  if (c.quirks & kStopAtPoll) w.U8(c.stop_poll);
  w.bytes.insert(w.bytes.end(), c.pixels.begin(), c.pixels.end());
  return w.bytes;
}

}  // namespace fuzz
