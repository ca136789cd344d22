// libFuzzer target: the image read and write roads on any file. The input
// is a file (PNG, TIFF, OpenEXR, DPX, JPEG, or anything, named by what it
// starts with); it is opened and read into a host buffer as a source is,
// written as a result in a format the input's size picks, and read back.
// Each step ends in a Failure or goes through; the result reads back at its
// size, and no temporary file is left behind.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "failure.h"
#include "fuzz_support.h"
#include "image_io.h"
#include "pixels.h"
#include "stop.h"

namespace {

std::string ExtensionOf(const uint8_t *d, std::size_t n) {
  const auto starts = [&](const char *magic, std::size_t k) {
    return n >= k && std::memcmp(d, magic, k) == 0;
  };
  if (starts("\x89PNG", 4)) return ".png";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return ".tif";
  if (starts("\x76\x2f\x31\x01", 4)) return ".exr";
  if (starts("SDPX", 4) || starts("XPDS", 4)) return ".dpx";
  if (starts("\xFF\xD8", 2)) return ".jpg";
  return ".img";  // no extension a reader claims: the library tries them all
}

// Frames this small are read; larger ones are the memory check's, which
// runs before the pixels (and is not this fuzzer's).
constexpr std::size_t kMostPixels = 1 << 16;

struct Buffer {
  std::vector<uint8_t> bytes;
  mtool::PixelView view;
  Buffer(sim::Depth depth, int w, int h) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(w) * sim::BytesPerPixel(depth);
    bytes.resize(static_cast<std::size_t>(row) * static_cast<std::size_t>(h));
    view = mtool::PixelView{depth, w, h, bytes.data(), row};
  }
};

bool Small(const mtool::InputImage &image) {
  return static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) <=
             kMostPixels &&
         image.spec.nchannels <= 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::filesystem::path &dir = fuzz_tools::WorkDir();
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove(entry.path(), ec);
  const std::string in_path = fuzz_tools::WriteInput("in" + ExtensionOf(data, size), data, size);
  static const char *const kOutputs[] = {".png", ".tif", ".exr", ".dpx", ".jpg"};
  const std::string out_path = (dir / (std::string("out") + kOutputs[size % 5])).string();
  const mtool::StopFlag stop;
  try {
    mtool::InputImage source = mtool::OpenImage(in_path, "source", "");
    if (!Small(source)) return 0;
    const sim::Depth depth = mtool::DepthOfFile(source.spec);
    Buffer pixels(depth, source.width(), source.height());
    mtool::ReadPixels(source, pixels.view, stop);
    const OIIO::ImageSpec spec =
        mtool::OutputSpec(source, out_path, mtool::TypeOfDepth(depth), mtool::WriteSettings{});
    mtool::WriteHostImage(out_path, spec, source, pixels.view, stop);
    mtool::InputImage back = mtool::OpenImage(out_path, "result", "");
    if (back.width() != source.width() || back.height() != source.height())
      fuzz_tools::Fault("the result reads back at another size");
    Buffer again(depth, back.width(), back.height());
    mtool::ReadPixels(back, again.view, stop);
  } catch (const mtool::Failure &) {
  }
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("in.", 0) != 0 && name.rfind("out.", 0) != 0)
      fuzz_tools::Fault("left behind: " + name);
  }
  return 0;
}
