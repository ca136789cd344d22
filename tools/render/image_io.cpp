/*
 * Moves pixels between image files and the host's buffers through OpenImageIO. OpenImage vets a
 * file and settles which channels are red, green, blue and alpha; ReadPixels and AccumulateRgba
 * then pull its rows through ReadRows, the one converting them to host pixels, the other adding
 * them to running sums. For writing, OutputSpec derives a header from the source's, and
 * WriteHostImage feeds converted rows to WriteRows, which fills a temporary file and renames it at
 * the end. Both directions work in bands and look at the stop flag before each one.
 */
#include "image_io.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "failure.h"

namespace fs = std::filesystem;

namespace mrender {

namespace {

// OpenImageIO's messages can run over several lines; ours are one line.
std::string FirstLine(std::string text) {
  // Text that is empty, or that begins with a line break, ends up as "unknown error", so a message
  // does not stop at its colon.
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) text = "unknown error";
  return text;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whole-name match, first hit wins, -1 for none. Only the file's names are lower-cased, so both
// arguments must already be lower case; a layer channel such as "diffuse.R" does not match "r".
int FindChannel(const OIIO::ImageSpec &spec, const char *short_name, const char *long_name) {
  for (int i = 0; i < spec.nchannels; ++i) {
    const std::string name = Lower(spec.channel_name(i));
    if (name == short_name || name == long_name) return i;
  }
  return -1;
}

ChannelMap FindChannels(const OIIO::ImageSpec &spec) {
  ChannelMap map;
  const int r = FindChannel(spec, "r", "red");
  const int g = FindChannel(spec, "g", "green");
  const int b = FindChannel(spec, "b", "blue");
  // All three or none, so that named and positional channels are not mixed. A file with channels
  // B, G, R maps blue to 0, green to 1 and red to 2.
  if (r >= 0 && g >= 0 && b >= 0) {
    map.red = r;
    map.green = g;
    map.blue = b;
  }  // else unnamed channels: the first three are the colour
  map.alpha = spec.alpha_channel >= 0 ? spec.alpha_channel : FindChannel(spec, "a", "alpha");
  // An index beyond the channel count would make the row loops read outside the pixel, so it is
  // treated as no alpha.
  if (map.alpha >= spec.nchannels) map.alpha = -1;
  return map;
}

// Bands of rows keep memory to a few megabytes whatever the frame size,
// and let Ctrl-C in between.
int BandRows(std::size_t row_bytes) {
  // A row of 1920 pixels in four float channels is 30720 bytes, so 8388608 / 30720 gives 273 rows.
  // A row larger than the whole band still gets one, and the inner max avoids dividing by zero for
  // an empty row.
  constexpr std::size_t kBandBytes = 8u << 20;
  return static_cast<int>(
      std::max<std::size_t>(1, kBandBytes / std::max<std::size_t>(1, row_bytes)));
}

OIIO::TypeDesc OiioType(FileType type) {
  switch (type) {
    case FileType::kU8:
      return OIIO::TypeDesc::UINT8;
    case FileType::kU16:
      return OIIO::TypeDesc::UINT16;
    case FileType::kFloat:
      break;
  }
  return OIIO::TypeDesc::FLOAT;
}

// Reads the file in bands of whole rows of all its channels in `type`,
// handing each row to `row`.
void ReadRows(InputImage &image, FileType type, const StopFlag &stop,
              const std::function<void(int y, const void *row)> &row) {
  // The pointer handed to `row` is good only during that call, since the next band overwrites the
  // buffer. Rows arrive top to bottom, counted from 0.
  const OIIO::ImageSpec &spec = image.spec;
  const std::size_t row_bytes = static_cast<std::size_t>(spec.width) *
                                static_cast<std::size_t>(spec.nchannels) *
                                static_cast<std::size_t>(ChannelBytes(type));
  // Tiled files are read whole: reading tiles by bands needs tile-aligned bands.
  const int band = spec.tile_width > 0 ? spec.height : BandRows(row_bytes);
  std::vector<uint8_t> buffer(row_bytes * static_cast<std::size_t>(std::min(band, spec.height)));
  for (int y0 = 0; y0 < spec.height; y0 += band) {
    stop.ThrowIfRaised();
    // The last band may be short: 1080 rows in bands of 273 start at 0, 273, 546 and 819, and the
    // last holds 261.
    const int y1 = std::min(spec.height, y0 + band);
    // A tiled file has a band equal to its height, so the loop runs once and read_image fills the
    // buffer. Scanlines are addressed in the file's own coordinates, hence spec.y is added, while
    // the callback still counts from 0.
    const bool ok =
        spec.tile_width > 0
            ? image.input->read_image(0, 0, 0, spec.nchannels, OiioType(type), buffer.data())
            : image.input->read_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, 0, spec.nchannels,
                                          OiioType(type), buffer.data());
    if (!ok) {
      throw Failure(kExitInput, "cannot read " + image.role + " '" + image.path +
                                    "': " + FirstLine(image.input->geterror()));
    }
    for (int y = y0; y < y1; ++y)
      row(y, buffer.data() + static_cast<std::size_t>(y - y0) * row_bytes);
  }
}

}  // namespace

// Checks run from the path to the contents, so a missing file or a folder gets its own message
// instead of the library's. Paths and unreadable files fail with kExitInput, images of an
// unsuitable shape with kExitConvert.
InputImage OpenImage(const std::string &path, const std::string &role) {
  InputImage image;
  image.path = path;
  image.role = role;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw Failure(kExitInput, role + " '" + path + "' does not exist");
  if (fs::is_directory(status)) throw Failure(kExitInput, role + " '" + path + "' is a folder");
  if (access(path.c_str(), R_OK) != 0) {
    throw Failure(kExitInput, role + " '" + path + "' is not readable (permission denied)");
  }
  // Has to be given at opening. Without it OpenImageIO multiplies the colour of unassociated-alpha
  // files by their alpha while reading.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the values as stored
  image.input = OIIO::ImageInput::open(path, &config);
  if (!image.input) {
    // No reader object exists yet to ask, so the message comes from the library's global error.
    throw Failure(kExitInput, role + " '" + path + "' is not an image this tool can read: " +
                                  FirstLine(OIIO::geterror()));
  }
  image.spec = image.input->spec();
  image.format_name = image.input->format_name();
  if (image.spec.deep) {
    throw Failure(kExitConvert, role + " '" + path + "' is a deep image; it needs flat pixels");
  }
  // Must precede FindChannels: its fallback to the first three channels relies on there being
  // three.
  if (image.spec.nchannels < 3) {
    throw Failure(kExitConvert, role + " '" + path + "' has " +
                                    std::to_string(image.spec.nchannels) +
                                    (image.spec.nchannels == 1 ? " channel" : " channels") +
                                    "; it needs red, green and blue");
  }
  if (image.spec.width <= 0 || image.spec.height <= 0 || image.spec.depth > 1) {
    throw Failure(kExitConvert, role + " '" + path + "' is not a flat 2D image");
  }
  image.channels = FindChannels(image.spec);
  return image;
}

// A file whose channels differ in type counts as 32-bit, as does whatever is neither UINT8 nor
// UINT16, half floats included.
sim::Depth DepthOfFile(const OIIO::ImageSpec &spec) {
  if (spec.channelformats.empty()) {
    if (spec.format == OIIO::TypeDesc::UINT8) return sim::Depth::k8;
    if (spec.format == OIIO::TypeDesc::UINT16) return sim::Depth::k16;
  }
  return sim::Depth::k32;
}

// The view must have the image's size: the file's rows set the loop, the view's width the
// conversion. A 16-bit file into a 16-bit view is read as stored, an 8-bit file into that view
// goes through float.
void ReadPixels(InputImage &image, const PixelView &view, const StopFlag &stop) {
  // Only a file of exactly the depth's type is read unconverted; all else
  // goes through float.
  const bool natural = view.depth != sim::Depth::k32 && DepthOfFile(image.spec) == view.depth;
  const FileType type = natural ? NaturalType(view.depth) : FileType::kFloat;
  ReadRows(image, type, stop, [&](int y, const void *row) {
    FileRowToHost(row, type, image.spec.nchannels, image.channels, view.width, view.depth,
                  view.Row<uint8_t>(y));
  });
}

// Adds to what `sum` already holds, so the caller zeroes it before the first image and sizes it to
// width * height * 4. Files added to the same sum need equal dimensions.
void AccumulateRgba(InputImage &image, std::vector<double> &sum, const StopFlag &stop) {
  const ChannelMap &map = image.channels;
  const int channels = image.spec.nchannels;
  const int width = image.spec.width;
  ReadRows(image, FileType::kFloat, stop, [&](int y, const void *row) {
    const float *in = static_cast<const float *>(row);
    // Four doubles per pixel: at width 1920, row 2 starts at element 2 * 1920 * 4 = 15360.
    double *out = sum.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] += in[map.red];
      out[1] += in[map.green];
      out[2] += in[map.blue];
      // A file without alpha adds 1, the value of an opaque pixel.
      out[3] += map.alpha >= 0 ? in[map.alpha] : 1.0f;
    }
  });
}

// Asks these questions without creating a file, so it can run ahead of the work.
void CheckWritable(const std::string &path, const std::string &role) {
  const fs::path target(path);
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': folder '" +
                                   folder.string() + "' does not exist");
  }
  if (fs::is_directory(target, ec)) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': it is a folder");
  }
  // The folder's rights are what counts, since WriteRows creates a new file there and renames it;
  // adding an entry takes both write and search permission.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': folder '" +
                                   folder.string() + "' is not writable");
  }
  if (!OIIO::ImageOutput::create(path)) {
    OIIO::geterror();  // clear it
    throw Failure(kExitOutput, "cannot write " + role + " '" + path +
                                   "': no image format for extension '" +
                                   target.extension().string() + "'");
  }
}

// The target's name keeps its old contents until the rename, so a failed or interrupted write does
// not leave half an image under it.
void WriteRows(const std::string &path, const std::string &role, OIIO::ImageSpec spec,
               OIIO::TypeDesc buffer_type, const RowSource &rows, const StopFlag &stop) {
  static std::atomic<unsigned> serial{0};
  const fs::path target(path);
  // Process id and counter keep concurrent writers apart: "out.png" in process 4321 starts as
  // ".out.png.partial-4321-0". It sits beside the target because a rename cannot cross file
  // systems.
  const fs::path temp =
      target.parent_path() / ("." + target.filename().string() + ".partial-" +
                              std::to_string(getpid()) + "-" + std::to_string(serial++));
  // Does not return: it removes the temporary file and throws. Called inside the try below, its
  // exception passes the handler too, where removing a file already gone does nothing.
  const auto fail = [&](const std::string &why) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': " + FirstLine(why));
  };

  // The format comes from the real name's extension; the bytes go to the temporary one.
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  if (!out) fail(OIIO::geterror());
  if (!out->open(temp.string(), spec)) fail(out->geterror());
  const std::size_t row_bytes = static_cast<std::size_t>(spec.width) *
                                static_cast<std::size_t>(spec.nchannels) * buffer_type.size();
  const int band = BandRows(row_bytes);
  std::vector<uint8_t> buffer(row_bytes * static_cast<std::size_t>(std::min(band, spec.height)));
  try {
    for (int y0 = 0; y0 < spec.height; y0 += band) {
      stop.ThrowIfRaised();
      const int y1 = std::min(spec.height, y0 + band);
      for (int y = y0; y < y1; ++y)
        rows(y, buffer.data() + static_cast<std::size_t>(y - y0) * row_bytes);
      if (!out->write_scanlines(spec.y + y0, spec.y + y1, spec.z, buffer_type, buffer.data())) {
        fail(out->geterror());
      }
    }
    // Closing can still write data, so an error here counts like a failed band.
    if (!out->close()) fail(out->geterror());
    out.reset();
    // Last chance to stop before the target is replaced.
    stop.ThrowIfRaised();
  } catch (const Failure &failure) {
    // The writer is let go first, so that the file is closed when it is removed.
    out.reset();
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  std::error_code ec;
  // On POSIX this replaces an existing target in one step.
  fs::rename(temp, target, ec);
  if (ec) fail(ec.message());
}

OIIO::TypeDesc TypeOfDepth(sim::Depth depth) { return OiioType(NaturalType(depth)); }

OIIO::ImageSpec OutputSpec(const InputImage &source, const std::string &path, OIIO::TypeDesc type) {
  std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
  // With no writer for the path, the source's format name stands in, so the format comparisons
  // below find no change.
  const std::string format = out ? out->format_name() : source.format_name;
  // Alpha survives only if the target format can store it; a JPEG gets three channels.
  const bool alpha = source.has_alpha() && (!out || out->supports("alpha"));

  OIIO::ImageSpec spec = source.spec;  // size, windows, resolution, colour space …
  spec.nchannels = alpha ? 4 : 3;
  // Fixed R, G, B, A order whatever the source's was, since the rows are built from host pixels.
  spec.channelnames = {"R", "G", "B"};
  if (alpha) spec.channelnames.push_back("A");
  spec.channelformats.clear();
  spec.alpha_channel = alpha ? 3 : -1;
  spec.z_channel = -1;
  spec.deep = false;
  // Tile size 0 means scanlines, which is how WriteRows delivers the image.
  spec.tile_width = spec.tile_height = 0;
  spec.tile_depth = 1;
  // Must come before set_format, after which the types would compare equal. A 10-bit mark on
  // 16-bit samples is kept only if type and format both stay the same.
  if (type != spec.format || format != source.format_name)
    spec.erase_attribute("oiio:BitsPerSample");
  spec.set_format(type);
  // These values are worded for the source's format; a compression name from one format may mean
  // nothing to another.
  if (format != source.format_name) {
    for (const char *name : {"compression", "planarconfig", "oiio:subimages"})
      spec.erase_attribute(name);
  }
  // Alpha goes out as it came in, not divided out again.
  if (alpha) spec.attribute("oiio:UnassociatedAlpha", 1);
  return spec;
}

// The buffer has the view's depth and the spec the file's type; where they differ, OpenImageIO
// converts while writing. The view must cover the spec's width and height, and a four-channel spec
// is what asks for alpha.
void WriteHostImage(const std::string &path, const OIIO::ImageSpec &spec, const PixelView &view,
                    const StopFlag &stop) {
  const bool alpha = spec.nchannels == 4;
  WriteRows(
      path, "output", spec, TypeOfDepth(view.depth),
      [&](int y, void *row) {
        HostRowToFile(view.Row<uint8_t>(y), view.depth, view.width, alpha, row);
      },
      stop);
}

}  // namespace mrender
