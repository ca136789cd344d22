/*
 * Turns host image handles into checked views and moves pixels between them and float or kernel
 * rows. ClipImage::Fetch reads the properties, refuses what it cannot handle and publishes an
 * ImageView; the row functions then work on that view through Get and Put. They do not check
 * positions, so a caller must keep x, y and n within the view's bounds. Release gives the handle
 * back and empties the view, so pixel work has to be finished before it.
 */
#include "image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace morvalen {

namespace ofx {

namespace {

// Rectangles that do not meet give an empty one, not a reversed one: x 0-4 against 6-9 starts as
// 6-4 and becomes 6-6.
OfxRectI Intersect(const OfxRectI &a, const OfxRectI &b) {
  OfxRectI r = {std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2),
                std::min(a.y2, b.y2)};
  if (r.x2 < r.x1) r.x2 = r.x1;
  if (r.y2 < r.y1) r.y2 = r.y1;
  return r;
}

int ChannelBytes(Depth d) { return d == Depth::kByte ? 1 : d == Depth::kShort ? 2 : 4; }

// Channel c of pixel i of a row.
template <typename T>
T Get(const char *row, int pixel_bytes, int i, int c) {
  // Copied by bytes, because a host's row need not be aligned for T.
  T v;
  std::memcpy(&v, row + static_cast<std::ptrdiff_t>(i) * pixel_bytes + c * sizeof(T), sizeof(T));
  return v;
}
template <typename T>
void Put(char *row, int pixel_bytes, int i, int c, T v) {
  std::memcpy(row + static_cast<std::ptrdiff_t>(i) * pixel_bytes + c * sizeof(T), &v, sizeof(T));
}

}  // namespace

float ShortToFloat(uint16_t v) { return static_cast<float>(v) / 65535.0f; }

uint16_t FloatToShort(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 65535;
  // In double the product is exact: 0.5 gives 32767.5, adding 0.5 gives 32768, and floor keeps it.
  // The two tests above keep the cast in range.
  return static_cast<uint16_t>(std::floor(static_cast<double>(v) * 65535.0 + 0.5));
}

uint8_t FloatToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(std::floor(static_cast<double>(v) * 255.0 + 0.5));
}

void ReadRowNormalised(const ImageView &image, int x, int y, int n, float *rgba) {
  const char *row = image.At(x, y);
  const int pb = image.pixel_bytes;
  const int channels = image.alpha ? 4 : 3;
  for (int i = 0; i < n; ++i) {
    float *p = rgba + static_cast<std::ptrdiff_t>(i) * 4;
    // Stays for RGB images; with alpha the channel loop reaches c = 3 and overwrites it.
    p[3] = 1.0f;
    for (int c = 0; c < channels; ++c) {
      switch (image.depth) {
        case Depth::kByte:
          p[c] = static_cast<float>(Get<uint8_t>(row, pb, i, c)) / 255.0f;
          break;
        case Depth::kShort:
          p[c] = ShortToFloat(Get<uint16_t>(row, pb, i, c));
          break;
        case Depth::kFloat:
          p[c] = Get<float>(row, pb, i, c);
          break;
      }
    }
  }
}

void WriteRowNormalised(const float *rgba, int n, const ImageView &image, int x, int y) {
  char *row = image.At(x, y);
  const int pb = image.pixel_bytes;
  const int channels = image.alpha ? 4 : 3;
  for (int i = 0; i < n; ++i) {
    // The float side steps by four even for RGB images, whose loop stops before p[3].
    const float *p = rgba + static_cast<std::ptrdiff_t>(i) * 4;
    for (int c = 0; c < channels; ++c) {
      switch (image.depth) {
        case Depth::kByte:
          Put<uint8_t>(row, pb, i, c, FloatToByte(p[c]));
          break;
        case Depth::kShort:
          Put<uint16_t>(row, pb, i, c, FloatToShort(p[c]));
          break;
        case Depth::kFloat:
          Put<float>(row, pb, i, c, p[c]);
          break;
      }
    }
  }
}

OfxStatus ClipImage::Fetch(OfxImageClipHandle clip, OfxTime time) {
  // An image still held from an earlier Fetch goes back first; its handle would be lost otherwise.
  Release();
  const Suites &host = Host();
  OfxPropertySetHandle handle = nullptr;
  const OfxStatus got = host.effect->clipGetImage(clip, time, nullptr, &handle);
  if (got != kOfxStatOK) return got;
  // Stored before the checks below, so that Release, here or in the destructor, has the handle to
  // give back.
  handle_ = handle;
  if (handle == nullptr) return kOfxStatFailed;

  OfxStatus status = kOfxStatOK;
  Props props(handle, status);
  ImageView v;
  v.data = static_cast<char *>(props.Pointer(kOfxImagePropData));
  int b[4] = {0, 0, 0, 0};
  props.Ints(kOfxImagePropBounds, 4, b);
  v.bounds = {b[0], b[1], b[2], b[3]};
  v.row_bytes = props.Int(kOfxImagePropRowBytes);
  const std::string depth = props.String(kOfxImageEffectPropPixelDepth);
  const std::string components = props.String(kOfxImageEffectPropComponents);
  // One test covers the five reads above; the defaults they leave on failure are not used.
  if (status != kOfxStatOK) {
    Release();
    return status;
  }
  if (depth == kOfxBitDepthByte) {
    v.depth = Depth::kByte;
  } else if (depth == kOfxBitDepthShort) {
    v.depth = Depth::kShort;
  } else if (depth == kOfxBitDepthFloat) {
    v.depth = Depth::kFloat;
  } else {
    Release();
    return kOfxStatErrImageFormat;
  }
  if (components == kOfxImageComponentRGBA) {
    v.alpha = true;
  } else if (components == kOfxImageComponentRGB) {
    v.alpha = false;
  } else {
    Release();
    return kOfxStatErrImageFormat;
  }
  // 16-bit RGBA takes 2 * 4 = 8 bytes, float RGB 4 * 3 = 12.
  v.pixel_bytes = ChannelBytes(v.depth) * (v.alpha ? 4 : 3);
  // Widened before subtracting, as the difference of two ints far apart would overflow.
  const int64_t width = int64_t{v.bounds.x2} - v.bounds.x1;
  const int64_t height = int64_t{v.bounds.y2} - v.bounds.y1;
  const int64_t row = std::abs(static_cast<int64_t>(v.row_bytes));
  // Sizes no image can have (and whose arithmetic would overflow) are refused.
  constexpr int64_t kMostPixelsAcross = int64_t{1} << 24;
  // A 1920-pixel float RGBA row needs 1920 * 16 = 30720 bytes, whichever way the rows run. An
  // empty image may have null data.
  if (width < 0 || height < 0 || width > kMostPixelsAcross || height > kMostPixelsAcross ||
      (width * height > 0 && v.data == nullptr) || row < width * v.pixel_bytes) {
    Release();
    return kOfxStatErrBadHandle;
  }
  // The image's region of definition, when the host gives it, limits the
  // pixels that belong to the frame; bounds may reach beyond it.
  v.frame = v.bounds;
  // Kept apart from status: a host without this property leaves the frame equal to the bounds, and
  // the fetch still succeeds.
  OfxStatus rod_status = kOfxStatOK;
  int rod[4] = {0, 0, 0, 0};
  Props(handle, rod_status).Ints(kOfxImagePropRegionOfDefinition, 4, rod);
  if (rod_status == kOfxStatOK) v.frame = Intersect(v.bounds, {rod[0], rod[1], rod[2], rod[3]});
  // Published last, so view() shows either a checked image or an empty view.
  view_ = v;
  return kOfxStatOK;
}

OfxStatus ClipImage::Release() {
  if (handle_ == nullptr) return kOfxStatOK;
  OfxPropertySetHandle handle = handle_;
  // Cleared before the host is called, which makes a second Release, such as the destructor's, do
  // nothing and return OK.
  handle_ = nullptr;
  view_ = ImageView();
  return Host().effect->clipReleaseImage(handle);
}

// The depth is not tested here: the caller must pick this overload for byte images only.
void ReadRow(const ImageView &image, int x, int y, int n, equalize::KernelPixel8 *out) {
  const char *row = image.At(x, y);
  const int pb = image.pixel_bytes;
  for (int i = 0; i < n; ++i) {
    out[i].red = Get<uint8_t>(row, pb, i, 0);
    out[i].green = Get<uint8_t>(row, pb, i, 1);
    out[i].blue = Get<uint8_t>(row, pb, i, 2);
    out[i].alpha = image.alpha ? Get<uint8_t>(row, pb, i, 3) : uint8_t{255};
  }
}

void ReadRow(const ImageView &image, int x, int y, int n, equalize::KernelPixelFloat *out) {
  const char *row = image.At(x, y);
  const int pb = image.pixel_bytes;
  // Anything but 16 bits falls to the float loop below, so byte images must take the KernelPixel8
  // overload.
  if (image.depth == Depth::kShort) {
    for (int i = 0; i < n; ++i) {
      out[i].red = ShortToFloat(Get<uint16_t>(row, pb, i, 0));
      out[i].green = ShortToFloat(Get<uint16_t>(row, pb, i, 1));
      out[i].blue = ShortToFloat(Get<uint16_t>(row, pb, i, 2));
      out[i].alpha = image.alpha ? ShortToFloat(Get<uint16_t>(row, pb, i, 3)) : 1.0f;
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    out[i].red = Get<float>(row, pb, i, 0);
    out[i].green = Get<float>(row, pb, i, 1);
    out[i].blue = Get<float>(row, pb, i, 2);
    out[i].alpha = image.alpha ? Get<float>(row, pb, i, 3) : 1.0f;
  }
}

void WriteRow(const equalize::KernelPixel8 *in, int n, const ImageView &image, int x, int y) {
  char *row = image.At(x, y);
  const int pb = image.pixel_bytes;
  for (int i = 0; i < n; ++i) {
    Put<uint8_t>(row, pb, i, 0, in[i].red);
    Put<uint8_t>(row, pb, i, 1, in[i].green);
    Put<uint8_t>(row, pb, i, 2, in[i].blue);
    if (image.alpha) Put<uint8_t>(row, pb, i, 3, in[i].alpha);
  }
}

void WriteRow(const equalize::KernelPixelFloat *in, int n, const ImageView &image, int x, int y) {
  char *row = image.At(x, y);
  const int pb = image.pixel_bytes;
  // Kernel results below 0 or above 1 are limited by FloatToShort; the float loop below stores
  // them unchanged.
  if (image.depth == Depth::kShort) {
    for (int i = 0; i < n; ++i) {
      Put<uint16_t>(row, pb, i, 0, FloatToShort(in[i].red));
      Put<uint16_t>(row, pb, i, 1, FloatToShort(in[i].green));
      Put<uint16_t>(row, pb, i, 2, FloatToShort(in[i].blue));
      if (image.alpha) Put<uint16_t>(row, pb, i, 3, FloatToShort(in[i].alpha));
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    Put<float>(row, pb, i, 0, in[i].red);
    Put<float>(row, pb, i, 1, in[i].green);
    Put<float>(row, pb, i, 2, in[i].blue);
    if (image.alpha) Put<float>(row, pb, i, 3, in[i].alpha);
  }
}

// The window must lie within to.bounds, as every row of it is written; `from` may cover part of it
// or none.
void CopyWindow(const ImageView &from, const ImageView &to, const OfxRectI &window) {
  const OfxRectI inside = Intersect(window, from.bounds);
  const int cb = ChannelBytes(to.depth);
  for (int y = window.y1; y < window.y2; ++y) {
    char *out = to.At(window.x1, y);
    // Clearing the row first leaves zeros where `from` has no pixels: with window x 0-10 and
    // `from` 4-8, columns 4 to 7 are copied over and the rest stay transparent black.
    std::memset(out, 0, static_cast<size_t>(window.x2 - window.x1) * to.pixel_bytes);
    if (y < inside.y1 || y >= inside.y2 || inside.x1 >= inside.x2) continue;
    for (int x = inside.x1; x < inside.x2; ++x) {
      const char *s = from.At(x, y);
      char *d = to.At(x, y);
      // Colour bytes are copied unconverted, which is why both images need the same depth.
      std::memcpy(d, s, static_cast<size_t>(cb) * 3);
      if (to.alpha) {
        if (from.alpha) {
          std::memcpy(d + 3 * cb, s + 3 * cb, cb);
        } else if (to.depth == Depth::kByte) {
          // d already points at the pixel, so pixel size and index are 0 and the channel alone
          // gives the offset.
          Put<uint8_t>(d, 0, 0, 3, 255);
        } else if (to.depth == Depth::kShort) {
          Put<uint16_t>(d, 0, 0, 3, 65535);
        } else {
          Put<float>(d, 0, 0, 3, 1.0f);
        }
      }
    }
  }
}

}  // namespace ofx

}  // namespace morvalen
