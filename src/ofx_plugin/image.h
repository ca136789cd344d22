// Images as the host hands them: fetched and always released, their
// geometry checked once, and rows converted to and from the kernels'
// layout. Byte rows go to 8-bit kernel pixels as they are, float rows to
// float ones; 16-bit rows (0 to 65535) take the float kernels on v / 65535
// and come back rounded to the nearest value, halves up, limited to 0-65535.
// RGB images read as opaque; what is written to them has no alpha.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host.h"
#include "layout.h"

namespace morvalen {

namespace ofx {

enum class Depth { kByte, kShort, kFloat };

struct ImageView {
  char *data = nullptr;
  OfxRectI bounds = {0, 0, 0, 0};
  int row_bytes = 0;  // may be negative: rows then run downwards in memory
  Depth depth = Depth::kByte;
  bool alpha = true;  // RGBA, else RGB
  int pixel_bytes = 0;
  OfxRectI frame = {0, 0, 0, 0};  // the pixels the image defines: bounds within its RoD

  int32_t width() const { return frame.x2 - frame.x1; }
  int32_t height() const { return frame.y2 - frame.y1; }
  // Pixel (x, y) of the bounds, in signed 64-bit arithmetic.
  char *At(int x, int y) const {
    return data + static_cast<std::ptrdiff_t>(y - bounds.y1) * row_bytes +
           static_cast<std::ptrdiff_t>(x - bounds.x1) * pixel_bytes;
  }
  bool Contains(const OfxRectI &r) const {
    return r.x1 >= bounds.x1 && r.y1 >= bounds.y1 && r.x2 <= bounds.x2 && r.y2 <= bounds.y2;
  }
};

// One image of a clip at one time, released when it goes (or by Release).
class ClipImage {
 public:
  ClipImage() = default;
  ~ClipImage() { Release(); }
  ClipImage(const ClipImage &) = delete;
  ClipImage &operator=(const ClipImage &) = delete;

  // kOfxStatFailed from the host (no image there) is returned as it is;
  // an image whose properties are missing, of a kind not declared or whose
  // sizes cannot be true is released and fails.
  OfxStatus Fetch(OfxImageClipHandle clip, OfxTime time);
  OfxStatus Release();
  const ImageView &view() const { return view_; }

 private:
  OfxPropertySetHandle handle_ = nullptr;
  ImageView view_;
};

// The image of `clip` at `time`, fetched while the status is OK.
inline void FetchImage(OfxStatus &status, ClipImage &image, OfxImageClipHandle clip, OfxTime time) {
  Chain(status, [&] { return image.Fetch(clip, time); });
}
// Each image released in turn, whatever came before; the first failure is kept.
template <typename... Images>
void ReleaseImages(OfxStatus &status, Images &...images) {
  (Always(status, [&] { return images.Release(); }), ...);
}

// n pixels from (x, y) into the kernels' layout, and back.
void ReadRow(const ImageView &image, int x, int y, int n, equalize::KernelPixel8 *out);
void ReadRow(const ImageView &image, int x, int y, int n, equalize::KernelPixelFloat *out);
void WriteRow(const equalize::KernelPixel8 *in, int n, const ImageView &image, int x, int y);
void WriteRow(const equalize::KernelPixelFloat *in, int n, const ImageView &image, int x, int y);

// n pixels from (x, y) as normalised float RGBA (1 at full scale; RGB opaque).
void ReadRowNormalised(const ImageView &image, int x, int y, int n, float *rgba);
// n normalised float RGBA pixels into (x, y): 8 and 16 bits to the nearest
// value, halves up, limited to the scale; float as it is.
void WriteRowNormalised(const float *rgba, int n, const ImageView &image, int x, int y);
uint8_t FloatToByte(float v);

// The 16-bit rule's two halves.
float ShortToFloat(uint16_t v);
uint16_t FloatToShort(float v);

// Copies a window of one image into another of the same depth and components
// (pixels of `to` outside `from` become transparent black).
void CopyWindow(const ImageView &from, const ImageView &to, const OfxRectI &window);

}  // namespace ofx

}  // namespace morvalen
