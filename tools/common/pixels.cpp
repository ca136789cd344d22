/*
 * Converts single rows between the interleaved channels of a file and the host's pixel structs.
 * FileRowToHost and HostRowToFile choose a pixel type and a conversion by depth, and small
 * templates run the loop over the row. Nothing is allocated or kept here: the caller supplies both
 * rows, large enough for the width and of the types that the depth and FileType imply.
 */
#include "pixels.h"

namespace mtool {

int ChannelBytes(FileType type) {
  switch (type) {
    case FileType::kU8:
      return 1;
    case FileType::kU16:
      return 2;
    case FileType::kFloat:
      break;
  }
  return 4;
}

// HostRowToFile writes this type, so together with ChannelBytes it sizes a file row: 1920 RGBA
// pixels at 16 bits take 1920 × 4 × 2 = 15360 bytes.
FileType NaturalType(sim::Depth depth) {
  switch (depth) {
    case sim::Depth::k8:
      return FileType::kU8;
    case sim::Depth::k16:
      return FileType::kU16;
    case sim::Depth::k32:
      break;
  }
  return FileType::kFloat;
}

// The view borrows the world's pixels and must not outlive them. Rows are stepped by rowbytes,
// which may be more than the pixels of one row take.
PixelView ViewOf(sim::World &world) {
  PixelView view;
  view.depth = world.depth;
  view.width = world.pf.width;
  view.height = world.pf.height;
  view.data = reinterpret_cast<uint8_t *>(world.pf.data);
  view.rowbytes = world.pf.rowbytes;
  return view;
}

namespace {

// The input advances by the file's own channel count, so channels the map does not name are passed
// over. Only alpha may be -1; red, green and blue are used as indices unchecked and must lie below
// `channels`. The same index may serve all three, which spreads one grey channel over them.
template <typename In, typename Pixel, typename Convert>
void MapRow(const In *in, int channels, const ChannelMap &map, int width, Pixel *out,
            Convert convert, decltype(Pixel::alpha) opaque) {
  for (int x = 0; x < width; ++x, in += channels) {
    out[x].alpha = map.alpha >= 0 ? convert(in[map.alpha]) : opaque;
    out[x].red = convert(in[map.red]);
    out[x].green = convert(in[map.green]);
    out[x].blue = convert(in[map.blue]);
  }
}

}  // namespace

void FileRowToHost(const void *file_row, FileType type, int channels, const ChannelMap &map,
                   int width, sim::Depth depth, void *host_row) {
  const auto same8 = [](uint8_t v) { return v; };
  const auto same16 = [](uint16_t v) { return HostFromFile16(v); };
  const auto same32 = [](float v) { return v; };
  const auto to8 = [](float v) { return Quantize8(v); };
  // Goes through the 16-bit file scale, so a float lands on the same host value as a 16-bit file
  // holding it: 0.5 quantises to 32768, which becomes 16384.
  const auto to16 = [](float v) { return HostFromFile16(Quantize16(v)); };
  switch (depth) {
    case sim::Depth::k8:
      if (type == FileType::kU8) {
        MapRow(static_cast<const uint8_t *>(file_row), channels, map, width,
               static_cast<PF_Pixel8 *>(host_row), same8, 255);
      } else {
        // At 8 and 16 bits, a type other than the depth's natural one is read as float, so the
        // caller must have read the row as one of those two.
        MapRow(static_cast<const float *>(file_row), channels, map, width,
               static_cast<PF_Pixel8 *>(host_row), to8, 255);
      }
      break;
    case sim::Depth::k16:
      if (type == FileType::kU16) {
        MapRow(static_cast<const uint16_t *>(file_row), channels, map, width,
               static_cast<PF_Pixel16 *>(host_row), same16, 32768);
      } else {
        MapRow(static_cast<const float *>(file_row), channels, map, width,
               static_cast<PF_Pixel16 *>(host_row), to16, 32768);
      }
      break;
    case sim::Depth::k32:
      // Here the type is not looked at: the row has to be float. Values below 0 or above 1 pass
      // through unlimited.
      MapRow(static_cast<const float *>(file_row), channels, map, width,
             static_cast<PF_PixelFloat *>(host_row), same32, 1.0f);
      break;
  }
}

namespace {

// Puts the host's ARGB into RGB or RGBA order. Without alpha the output moves on by three values a
// pixel, and the colours are not multiplied by the alpha that is dropped.
template <typename Pixel, typename Out, typename Convert>
void UnmapRow(const Pixel *in, int width, bool alpha, Out *out, Convert convert) {
  for (int x = 0; x < width; ++x) {
    *out++ = convert(in[x].red);
    *out++ = convert(in[x].green);
    *out++ = convert(in[x].blue);
    if (alpha) *out++ = convert(in[x].alpha);
  }
}

}  // namespace

void HostRowToFile(const void *host_row, sim::Depth depth, int width, bool alpha, void *file_row) {
  switch (depth) {
    case sim::Depth::k8:
      UnmapRow(static_cast<const PF_Pixel8 *>(host_row), width, alpha,
               static_cast<uint8_t *>(file_row), [](A_u_char v) { return v; });
      break;
    case sim::Depth::k16:
      // Host 16384 is written as (16384 × 65535 + 16384) / 32768 = 32768, which HostFromFile16
      // reads back as 16384.
      UnmapRow(static_cast<const PF_Pixel16 *>(host_row), width, alpha,
               static_cast<uint16_t *>(file_row), [](A_u_short v) { return FileFromHost16(v); });
      break;
    case sim::Depth::k32:
      UnmapRow(static_cast<const PF_PixelFloat *>(host_row), width, alpha,
               static_cast<float *>(file_row), [](float v) { return v; });
      break;
  }
}

void FloatRgbaToHost(const float *rgba, int width, sim::Depth depth, void *host_row) {
  const ChannelMap map{0, 1, 2, 3};
  FileRowToHost(rgba, FileType::kFloat, 4, map, width, depth, host_row);
}

namespace {

template <typename Pixel>
void NormaliseRow(const Pixel *in, int width, float scale, float *rgba) {
  for (int x = 0; x < width; ++x) {
    *rgba++ = static_cast<float>(in[x].red) / scale;
    *rgba++ = static_cast<float>(in[x].green) / scale;
    *rgba++ = static_cast<float>(in[x].blue) / scale;
    *rgba++ = static_cast<float>(in[x].alpha) / scale;
  }
}

}  // namespace

// Divides by the depth's full scale without limiting, so a 16-bit host value above it comes out
// above 1, where HostRowToFile would write white.
void HostRowToFloatRgba(const void *host_row, sim::Depth depth, int width, float *rgba) {
  const float scale = static_cast<float>(FullScale(depth));
  switch (depth) {
    case sim::Depth::k8:
      NormaliseRow(static_cast<const PF_Pixel8 *>(host_row), width, scale, rgba);
      break;
    case sim::Depth::k16:
      NormaliseRow(static_cast<const PF_Pixel16 *>(host_row), width, scale, rgba);
      break;
    case sim::Depth::k32:
      NormaliseRow(static_cast<const PF_PixelFloat *>(host_row), width, scale, rgba);
      break;
  }
}

}  // namespace mtool
