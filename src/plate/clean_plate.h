// A clean plate made from the shot itself: which pixels show the bare
// screen, a robust estimate of the screen behind each over the frames, a
// smooth fill where the subject never moved away, and a sample colour that
// one hot pixel cannot take over. Pixels only, no files; failures come
// back as values for the caller to word and to act on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cleanplate {

// Normalised float RGBA (1 at full scale), rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<float> rgba;

  Image() = default;
  Image(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0.0f) {}
  std::size_t pixels() const { return static_cast<std::size_t>(width) * height; }
  float *At(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
  const float *At(int x, int y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// Why no plate (or no colour) came out.
enum class Error {
  kNone,
  kNoFrames,       // nothing was added
  kOtherSize,      // a frame of another size than the first
  kNoScreen,       // no frame shows the screen colour at all
  kNoClearScreen,  // screen, but none left once the margin and threshold are applied
  kNoSample,       // a plate without screen to take a sample colour from
};

struct Status {
  Error error = Error::kNone;
  std::string message;  // names the frame and the settings involved
  bool ok() const { return error == Error::kNone; }
};

template <class T>
struct Result {
  T value{};
  Status status;
  bool ok() const { return status.ok(); }
};

// The screen colour as the effect's popup numbers it: 1 red, 2 green, 3 blue.
// The screen channel and the two others, as indices into RGBA.
struct Channels {
  int screen, other1, other2;
};
Channels ChannelsOf(int screen);
// "red", "green" or "blue", as --screen names it.
const char *ScreenName(int screen);

// How strongly the screen channel dominates the other two; 0 when it does not.
inline float Dominance(const float *rgba, const Channels &c) {
  const float d = rgba[c.screen] - std::max(rgba[c.other1], rgba[c.other2]);
  return d > 0.0f ? d : 0.0f;
}

// Takes a finished plate row by row, top to bottom, where a whole float
// plate would be too much to hold (a host effect writes each row straight
// into its output).
class PlateRows {
 public:
  virtual ~PlateRows() = default;
  // Row y: width × 3 floats of RGB (opaque), and width flags, 1 where measured.
  virtual void Row(int y, const float *rgb, const uint8_t *measured) = 0;
};

struct PlateOptions {
  int grow = 4;                 // pixels kept clear of the subject's edges, blur and spill
  double threshold = 0.4;       // share of the screen's dominance a pixel must reach
  double hue_tolerance = 0.12;  // how far the other channels, as shares of the screen
                                // channel, may stray from the screen's own
  int smooth = 2;               // radius of the average over measured screen (grain)
  bool report = true;           // false: the plate and what was measured only, without
                                // frame differences, filled areas or sample colour
  PlateRows *rows = nullptr;    // set: the plate goes there row by row, Plate::image
                                // stays empty and the report has no sample colour
};

// The bare screen of one frame, estimated from its clearest pixels.
struct ScreenLevel {
  double dominance = 0;           // median dominance of the clear screen
  double screen_value = 0;        // median screen channel there
  double share1 = 0, share2 = 0;  // median other channels ÷ screen channel
  std::size_t clear_pixels = 0;   // pixels the estimate rests on; 0: no screen
};

// The level of the screen in a frame. Rests on the upper part of the
// dominance range, so the subject, one pixel or a few do not move it.
ScreenLevel MeasureScreen(const Image &frame, int screen);

// 1 where the pixel shows the bare screen: opaque, dominance at least
// threshold × the level, the other channels in the screen's proportions.
std::vector<uint8_t> ScreenMask(const Image &frame, int screen, const ScreenLevel &level,
                                const PlateOptions &options);

// Clears every pixel of `mask` within `radius` pixels (Euclidean) of a
// pixel that is 0: the margin around what is not screen.
void Shrink(std::vector<uint8_t> &mask, int width, int height, int radius);

// Squared Euclidean distance of every pixel to the nearest pixel where
// `mask` is 0 (a large value when there is none).
std::vector<float> SquaredDistanceToZero(const std::vector<uint8_t> &mask, int width, int height);

// Fills the pixels of `image` (RGB; alpha ignored) that are not `known`
// from those that are, smoothly across scales: averages pulled down a
// pyramid, then pushed back up with bilinear interpolation.
void PullPushFill(Image &image, const std::vector<uint8_t> &known);

// PullPushFill of what a quadratic fit of the lighting over the known
// pixels leaves, so that filled areas follow the light's fall-off; filled
// values stay within the range of the known ones. With less than a fifth
// of the frame known, PullPushFill alone.
void FillFollowingTrend(Image &image, const std::vector<uint8_t> &known);

// A sample colour from a plate's screen: where the screen channel, averaged
// over a 17 × 17 window of (nearly) all screen, is brightest, the
// per-channel median of the window's screen pixels. Transparent pixels and
// pixels that fail the screen test take no part; a hot pixel moves the
// average by its share of the window and the median not at all. kNoSample
// when the plate shows no screen.
Result<Rgb> RobustSampleColour(const Image &plate, int screen);

// Whether the screen channel of a colour exceeds both others.
bool DominatedByScreen(const Rgb &colour, int screen);

// A rectangle of filled pixels: one 8-connected region.
struct FilledArea {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive bounds
  std::size_t pixels = 0;
};

// Below this coverage a plate is mostly guesswork: the tools warn.
constexpr double kLowCoverage = 0.1;
// A frame further than this from the plate (grain keeps it near 0.5 %) has
// likely seen the camera or the light move: the tools warn.
constexpr double kFrameDifference = 0.03;

// Another channel dominating most of a frame contradicts the screen colour
// asked for (red asked of a green shot): the plate would take the subject
// for the screen.
struct ScreenContradiction {
  int screen = 0;    // the channel that dominates (1 red, 2 green, 3 blue); 0: none
  double share = 0;  // of the frame's pixels
};
// The channel other than `screen` that dominates more than half of the
// frame's pixels, and more of them than `screen` does; none when there is none.
ScreenContradiction ContradictingScreen(const Image &frame, int screen);
// "the green channel dominates 83.0 % of the frame, not red: is --screen right?"
std::string ContradictionText(const ScreenContradiction &contradiction, int screen);

struct PlateReport {
  int frames = 0;
  int width = 0, height = 0;
  ScreenLevel level;                     // of the first frame
  std::vector<std::string> frame_names;  // as given to PlateBuilder::Add
  std::vector<double> frame_dominance;   // each frame's screen level
  std::vector<double> frame_difference;  // each frame's median distance from the plate
                                         // where it shows the screen, ÷ the screen level
  std::size_t measured = 0, filled = 0;  // pixels of the plate
  std::size_t outliers = 0;              // measured values set aside as specks
  std::vector<FilledArea> areas;         // largest first
  Rgb sample;                            // RobustSampleColour of the plate
  ScreenContradiction contradiction;     // of the first frame
  double coverage() const {
    return measured + filled ? static_cast<double>(measured) / (measured + filled) : 0.0;
  }
};

// What a compositor should look at before trusting the plate: little of it
// measured (often the wrong screen colour), a frame that another channel
// dominates, a frame far from the plate.
std::vector<std::string> PlateWarnings(const PlateReport &report, int screen);

struct Plate {
  Image image;                    // opaque
  std::vector<uint8_t> measured;  // 1 measured, 0 filled
  PlateReport report;
};

// kOtherSize when frame `name` is not of the first frame's size.
Status CheckSameSize(const std::string &name, int width, int height, const std::string &first_name,
                     int first_width, int first_height);

// Builds a plate frame by frame, so that a sequence need not be held in
// float: each frame's screen pixels are kept in half precision.
class FrameRows;

class PlateBuilder {
 public:
  PlateBuilder(int screen, const PlateOptions &options);

  // Adds one frame; `name` is how messages name it. kOtherSize for a
  // frame of another size than the first, which is then left out.
  Status Add(const Image &frame, const std::string &name);

  // The plate: per pixel the median of the frames that show the screen
  // there (kept in half precision), specks set aside, averaged over `smooth` pixels of measured
  // screen, the rest filled. kNoFrames, kNoScreen or kNoClearScreen when
  // there is nothing to make it from.
  Result<Plate> Finish();

 private:
  int screen_;
  PlateOptions options_;
  int width_ = 0, height_ = 0;
  // Per frame: its screen's R, G and B planes as keys of half precision
  // (order.h), kNoKey where the frame does not show it.
  std::vector<std::vector<uint16_t>> values_;
  std::string first_name_;
  std::vector<std::string> names_;
  std::vector<double> dominance_;
  ScreenLevel first_level_;
  ScreenContradiction first_contradiction_;
};

// Frames read row by row where they are, as a host holds them.
class FrameRows {
 public:
  virtual ~FrameRows() = default;
  virtual int Count() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Row y of frame f as normalised RGBA: Width() × 4 floats.
  virtual void Row(int f, int y, float *rgba) const = 0;
  // Row y of frame f where it is as 8-bit ARGB (Width() × 4 bytes), when
  // Row makes each channel v of it v × (1 / 255); else nullptr.
  virtual const uint8_t *Argb8Row(int, int) const { return nullptr; }
  // Row y of frame f where it is as 16-bit ARGB at 0..32768, when Row makes
  // each channel h of it (h × 65535 + 16384) / 32768 / 65535 (1 above
  // 32768); else nullptr.
  virtual const uint16_t *Argb16Row(int, int) const { return nullptr; }
};

// The plate a PlateBuilder makes from the same frames (named "frame 0",
// "frame 1", …), bit for bit, with the per-pixel median made in bands of
// rows read from the frames where they are: beyond the plate itself, its
// memory does not grow with the number of frames. Frame differences and a
// contradicting screen colour are not measured.
Result<Plate> MakePlateInBands(const FrameRows &frames, int screen, const PlateOptions &options);

// At most `most` of the indices 0 to count - 1, spread evenly, first and last
// included: the frames of a shot a plate is made from.
std::vector<int> SpreadFrames(int count, int most);

// The whole road in one call.
Result<Plate> MakePlate(const std::vector<Image> &frames, int screen, const PlateOptions &options);

}  // namespace cleanplate
