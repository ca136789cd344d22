// Pixels between image files and the host's buffers: the scales of each
// depth, RGBA file channels to the host's ARGB order and back.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sim.h"
#include "vocabulary.h"

namespace mtool {

// 16-bit files run 0..65535, the host's 16-bit buffers 0..32768. Host values
// survive a trip through a file exactly; values above the host's full scale
// are written as white.
constexpr uint16_t HostFromFile16(uint16_t v) {
  return static_cast<uint16_t>((uint32_t{v} * 32768u + 32767u) / 65535u);
}
constexpr uint16_t FileFromHost16(uint16_t h) {
  return h > 32768 ? uint16_t{65535}
                   : static_cast<uint16_t>((uint32_t{h} * 65535u + 16384u) / 32768u);
}

// Normalised floats to file values: limited to 0..1, rounded; NaN gives 0.
inline uint8_t Quantize8(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return 255;
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}
inline uint16_t Quantize16(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return 65535;
  return static_cast<uint16_t>(f * 65535.0f + 0.5f);
}

// The type a file's pixels are read in: the depth's own when the file holds
// exactly that, else float.
enum class FileType { kU8, kU16, kFloat };

int ChannelBytes(FileType type);
// The type whose values go into a depth's buffers without rescaling.
FileType NaturalType(sim::Depth depth);

// Which of a file's channels are red, green, blue and alpha (-1: no alpha).
struct ChannelMap {
  int red = 0, green = 1, blue = 2, alpha = -1;
};

// A host pixel buffer, or any buffer laid out like one.
struct PixelView {
  sim::Depth depth = sim::Depth::k8;
  int width = 0, height = 0;
  uint8_t *data = nullptr;
  std::ptrdiff_t rowbytes = 0;

  template <typename Pixel>
  Pixel *Row(int y) const {
    return reinterpret_cast<Pixel *>(data + static_cast<std::ptrdiff_t>(y) * rowbytes);
  }
};

PixelView ViewOf(sim::World &world);

// One file row (width pixels of `channels` values of `type`) into one host
// row. Natural types map exactly (16-bit through HostFromFile16); float goes
// to 8 and 16 bits through Quantize8 and Quantize16. No alpha: opaque.
void FileRowToHost(const void *file_row, FileType type, int channels, const ChannelMap &map,
                   int width, sim::Depth depth, void *host_row);

// One host row into a file row of the depth's natural type, RGB or RGBA.
void HostRowToFile(const void *host_row, sim::Depth depth, int width, bool alpha, void *file_row);

// Normalised float RGBA rows (0..1 at full scale) into a host row, as
// float files go: quantised for 8 and 16 bits, unchanged for float.
void FloatRgbaToHost(const float *rgba, int width, sim::Depth depth, void *host_row);

// A host row as normalised float RGBA, for looking at.
void HostRowToFloatRgba(const void *host_row, sim::Depth depth, int width, float *rgba);

}  // namespace mtool
