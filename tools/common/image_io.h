// Image files through OpenImageIO: source, clean plate and results.
#pragma once

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pixels.h"
#include "stop.h"

namespace mtool {

// An image file opened for reading: its header, where its colours are, and
// the format it came in.
struct InputImage {
  std::string path;
  std::string role;  // "source", "clean plate": how messages name it
  // A pipe's bytes, read whole before the library sees them (it would read
  // a stream in its format probe without end); before `input`, which reads them.
  std::unique_ptr<std::vector<uint8_t>> stream;
  std::unique_ptr<OIIO::Filesystem::IOProxy> stream_reader;
  std::unique_ptr<OIIO::ImageInput> input;
  OIIO::ImageSpec spec;
  ChannelMap channels;
  std::string format_name;
  int part = 0;   // the subimage that holds the colour
  int parts = 1;  // subimages in the file

  int width() const { return spec.width; }
  int height() const { return spec.height; }
  bool has_alpha() const { return channels.alpha >= 0; }
  // Channels besides red, green, blue and alpha: depth, AOVs.
  int extra_channels() const { return spec.nchannels - 3 - (has_alpha() ? 1 : 0); }
};

// How outputs are written: --compression and --quality.
// Every file the tools write is one of these; its settings come from SettingsFor.
enum class OutputRole { kResult, kContactSheet, kPlate, kMask };

struct WriteSettings {
  std::string compression;     // empty: the format's default
  int quality = 0;             // 0: the format's default
  bool extra_channels = true;  // false: colour and alpha only, whatever else the source holds
};

// The settings of a file of `role`, from the command line's (`given`):
// --compression and --quality are the result's; a contact sheet, a plate
// and a mask take their format's defaults, and a plate or a mask holds
// colour and alpha only.
WriteSettings SettingsFor(OutputRole role, const WriteSettings &given);

// Sets the compression and quality of `settings` on a file's header.
void ApplyWriteSettings(OIIO::ImageSpec &spec, const WriteSettings &settings);

// The most bytes a pipe may bring; more is refused, as is a device.
constexpr std::size_t kMostStreamBytes = std::size_t{1} << 30;

// Opens a file and finds its red, green, blue and alpha channels. A missing
// or unreadable file fails with kExitInput (so do a device, a pipe that
// brings more than kMostStreamBytes and a header whose sizes the file cannot
// hold), one without three colour
// channels (grey, deep) with kExitConvert. Alpha is taken as stored, not
// premultiplied on the way in. `part` picks the subimage by name or index;
// empty: the first with red, green and blue (a missing one: kExitConvert).
InputImage OpenImage(const std::string &path, const std::string &role, const std::string &part);

// The depth a file renders at: 8-bit and 16-bit files at their own, half and
// float (and any other type, converted) at float.
sim::Depth DepthOfFile(const OIIO::ImageSpec &spec);

// The file's pixels into a host buffer of the file's size, at the buffer's
// depth. Returns how many pixels hold a NaN or an infinity in colour or alpha.
std::size_t ReadPixels(InputImage &image, const PixelView &view, const StopFlag &stop);

// The file's pixels as normalised float RGBA (opaque without alpha), added
// to `sum`, which holds width × height × 4 values.
void AccumulateRgba(InputImage &image, std::vector<double> &sum, const StopFlag &stop);

// The file's pixels as normalised float RGBA (opaque without alpha) into
// `rgba`, which holds width × height × 4 values.
void ReadRgba(InputImage &image, float *rgba, const StopFlag &stop);

// Refuses early what WriteImage would refuse late: a folder that is missing
// or not writable, a name that is a folder, an extension no writer knows.
void CheckWritable(const std::string &path, const std::string &role);

// Refuses a compression or quality that the output's format does not take.
void CheckWriteSettings(const std::string &path, const std::string &role,
                        const WriteSettings &settings);

// Whether a file of this name keeps channels besides colour and alpha, and parts.
// Why the file at `path` (of `format`, or by its name when empty) is not a
// whole image: it does not open, its header gives another size (unless
// `width` is 0) or channel count (unless `channels` is 0), or its pixels do
// not all read. Empty when it is whole.
std::string WholeImageProblem(const std::string &path, const std::string &format, int width,
                              int height, int channels);

// Every --compression each format takes: "none, rle, … for OpenEXR; …".
std::string CompressionChoices();

bool OutputKeepsChannels(const std::string &path);

// The channel type a writer will really use for `spec` (PNG has no float).
OIIO::TypeDesc WrittenType(const std::string &path, const OIIO::ImageSpec &spec);

// Fills one row of the image being written, in the buffer type given to WriteRows.
// Every file the run has written whole and renamed into place, in order.
std::vector<std::string> FilesWritten();

using RowSource = std::function<void(int y, void *row)>;

// Writes an image under a temporary name in the same folder and renames it
// into place once it is complete, so no partial file ever carries the name.
// `spec` is the file's layout and metadata; rows come in `buffer_type`.
void WriteRows(const std::string &path, const std::string &role, OIIO::ImageSpec spec,
               OIIO::TypeDesc buffer_type, const RowSource &rows, const StopFlag &stop);

// The layout and metadata of a rendered frame's file: the source's, with its
// colour channels (alpha only when the source had it and the format holds
// it) in `type`, and its other channels in their own types where the format
// keeps them. Metadata that belongs to the source's file format is left
// behind when the output's format differs.
OIIO::ImageSpec OutputSpec(const InputImage &source, const std::string &path, OIIO::TypeDesc type,
                           const WriteSettings &settings);

// A host buffer written as the result of a render: its colour and alpha in
// the source's colour channels, the source's other channels and other parts
// copied from the source file untouched.
void WriteHostImage(const std::string &path, const OIIO::ImageSpec &spec, InputImage &source,
                    const PixelView &view, const StopFlag &stop);

OIIO::TypeDesc TypeOfDepth(sim::Depth depth);

}  // namespace mtool
