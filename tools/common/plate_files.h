// Plates and frames through the files morvalen-render reads and writes.
#pragma once

#include <OpenImageIO/imageio.h>

#include <functional>
#include <string>
#include <vector>

#include "ae_suites.h"
#include "frames.h"
#include "image_io.h"
#include "plate.h"
#include "status_line.h"
#include "stop.h"

namespace mtool {

// A file's pixels as normalised float RGBA, read as morvalen-render reads
// them. Throws Failure as OpenImage does.
mplate::Image ReadFrame(InputImage &file, const StopFlag &stop);

// The values a file of `type` would hold: rounded to 8 or 16 bits or to
// half, kept for float. The plate in memory then matches its file exactly.
void RoundToFileType(mplate::Image &image, OIIO::TypeDesc type);

// The channel type a plate made from `source` is written in: the source's.
OIIO::TypeDesc PlateFileType(const InputImage &source);

// Writes the plate in the source's size, channel type and metadata (alpha
// opaque when the source has alpha), under a temporary name first.
void WritePlate(const std::string &path, const InputImage &source, const mplate::Image &plate,
                const WriteSettings &settings, const StopFlag &stop);

// At most `most` frame numbers of `range`, spread evenly, first and last
// included: a plate's memory grows with every frame.
std::vector<int> SpreadFrames(const FrameRange &range, int most);

// At most `most` of `frames` (in any order), in frame order, spread evenly
// as SpreadFrames spreads a range.
std::vector<int> SpreadFrameList(std::vector<int> frames, int most);

// What making a plate from `frames` frames of w × h on `jobs` threads
// holds at once: each frame's screen in half precision (7 bytes a pixel),
// the frames being read (one per job) and the one being added, and the
// plate's images.
std::size_t PlateMemory(int w, int h, std::size_t frames, int jobs = 1);

// A plate made from files, as morvalen-plate makes it.
struct FilePlate {
  mplate::Plate plate;  // rounded to the first frame's channel type
  InputImage first;     // the first frame's header: the plate file's layout
};

// How the frames of a plate are read: on up to `jobs` threads (decoding
// is the slow part), added to the plate in their order all the same, so the
// plate does not depend on it; `progress` shows each frame read and added,
// then the finishing.
struct PlateMaking {
  int jobs = 1;
  StatusLine *progress = nullptr;
  std::function<void(const std::string &path)> added;  // after each frame is added
};

// Checks every frame's header (readable, RGB, one size), then reads the
// frames as `making` says into a PlateBuilder. Throws Failure: input for a
// missing or unreadable frame, convert for frames of different sizes or no
// screen. `part` picks a multi-part file's part as OpenImage does;
// `flags` is how the tool's command line names --grow and --threshold
// ("--plate-" in morvalen-render), for the messages.
FilePlate MakePlateFromFiles(const std::vector<std::string> &paths, int screen,
                             const mplate::PlateOptions &options, const StopFlag &stop,
                             const std::string &part = "", const std::string &flags = "--",
                             const PlateMaking &making = {});

// What says a made plate is not to be trusted, as the tools warn of it:
// another channel dominating the frame (the wrong --screen), little of the
// plate measured, a frame far from the plate. With `strict` any of them
// ends the run instead: Failure (kExitStrict) naming them all.
std::vector<std::string> PlateDoubts(const mplate::PlateReport &report, int screen, bool strict);

// With `strict` and any doubt, the Failure (kExitStrict) that names them all.
void RefuseIfStrict(const std::vector<std::string> &doubts, bool strict);

// The plate into a host buffer of its size at the buffer's depth, exactly
// as reading its file back would fill it.
void PlateToHost(const mplate::Image &plate, const PixelView &view);

// A colour moved to the nearest value a locked render at `depth` can hold
// (n/255, n/32768; float as it is): the effect truncates a locked colour,
// so 0.7725 would otherwise lock to 196/255 rather than 197/255.
// The colour as the host holds one, opaque.
inline AEGP_ColorVal ColourVal(const mplate::Rgb &c) { return {1.0, c.r, c.g, c.b}; }

mplate::Rgb NearestLockable(const mplate::Rgb &colour, sim::Depth depth);

// The measured/filled map as an 8-bit grey image: white measured, black filled.
void WriteMask(const std::string &path, const std::vector<uint8_t> &measured, int width, int height,
               const WriteSettings &settings, const StopFlag &stop);

}  // namespace mtool
