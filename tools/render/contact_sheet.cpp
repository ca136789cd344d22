/*
 * Builds one image of four equal panels in a row, each under a text label, and writes it as 8-bit
 * RGB. WriteContactSheet works out the layout, Panels turns the host buffers into display-ready
 * images, Sheet labels and pastes them, and DrawSwatch then draws the sample colour over the
 * finished sheet. Pixels stay packed three-channel floats until the rows go to the writer. The
 * stop flag is checked between the costly steps in Panels and handed on to the writer.
 */
#include "contact_sheet.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "failure.h"
#include "image_io.h"
#include "text.h"

namespace mrender {

namespace {

// ---- a tiny bitmap font -----------------------------------------------------
// Seven rows of five dots per character, the leftmost dot in bit 4; enough
// for labels. Kept rather than OpenImageIO's render_text: that needs a
// FreeType font file, which a render node need not have.

struct Glyph {
  char c;
  uint8_t rows[7];
};

// The '?' entry must stay last, because GlyphOf falls back on the final element. Each byte is one
// row read from the top: 0x0E is 01110, which lights the three middle dots.
constexpr Glyph kGlyphs[] = {
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},  // the times sign
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

// Lower-case letters share the capitals' shapes, except 'x', which has its own glyph so that a
// size such as 1280x720 reads properly. Lookup goes byte by byte, so a multi-byte UTF-8 character
// comes out as one '?' for each of its bytes.
const Glyph &GlyphOf(char c) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (c != 'x') c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Glyph &g : kGlyphs) {
    if (g.c == c) return g;
  }
  return kGlyphs[sizeof kGlyphs / sizeof kGlyphs[0] - 1];
}

constexpr int kAdvance = 6;  // five dots and a gap

// Clips the rectangle to the image, so text that runs over an edge is cut off instead of writing
// outside the buffer. A rectangle wholly outside draws nothing.
void FillRect(float *rgb, int width, int height, int x0, int y0, int w, int h, const float c[3]) {
  for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
      float *p = rgb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(x)) *
                           3;
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  }
}

}  // namespace

// The last character has no gap after it, hence the minus one: two characters at scale 2 give (2 *
// 6 - 1) * 2 = 22 pixels. Empty text is handled apart, since the formula would give a negative
// width.
int TextWidth(const std::string &text, int scale) {
  return text.empty() ? 0 : (static_cast<int>(text.size()) * kAdvance - 1) * scale;
}

int DrawText(float *rgb, int width, int height, int x, int y, const std::string &text, int scale,
             const float color[3]) {
  int pen = x;
  for (char c : text) {
    const Glyph &g = GlyphOf(c);
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        // Column 0 tests bit 4 and column 4 tests bit 0; the shift binds tighter than the mask.
        // Each lit dot becomes a square of scale by scale pixels.
        if (g.rows[row] >> (4 - col) & 1) {
          FillRect(rgb, width, height, pen + col * scale, y + row * scale, scale, scale, color);
        }
      }
    }
    pen += kAdvance * scale;
  }
  // This counts the gap after the last character, so it is one scaled dot more than TextWidth for
  // the same text: 24 against 22 for two characters at scale 2.
  return pen - x;
}

namespace {

namespace IBA = OIIO::ImageBufAlgo;

// A host buffer as a normalised RGB image.
OIIO::ImageBuf Rgb(const mtool::PixelView &view) {
  OIIO::ImageBuf rgb(OIIO::ImageSpec(view.width, view.height, 3, OIIO::TypeDesc::FLOAT));
  std::vector<float> row(static_cast<std::size_t>(view.width) * 4);
  for (int y = 0; y < view.height; ++y) {
    mtool::HostRowToFloatRgba(view.Row<uint8_t>(y), view.depth, view.width, row.data());
    // The row holds four floats a pixel but only three channels are set; the stride of four floats
    // steps over alpha.
    rgb.set_pixels(OIIO::ROI(0, view.width, y, y + 1, 0, 1, 0, 3), OIIO::TypeDesc::FLOAT,
                   row.data(), 4 * sizeof(float));
  }
  return rgb;
}

// Display values of a panel: scaled to the panel size (a filtered resize
// when it shrinks), through the sRGB curve when linear, limited to 0..1.
OIIO::ImageBuf Display(const OIIO::ImageBuf &rgb, int panel_w, int panel_h, bool linear) {
  // The work is done on a copy, so the fixes below never alter the caller's image, which Panels
  // also uses to compute the correction.
  OIIO::ImageBuf fitted;
  if (rgb.spec().width == panel_w && rgb.spec().height == panel_h) {
    fitted.copy(rgb);
  } else {
    fitted.reset(OIIO::ImageSpec(panel_w, panel_h, 3, OIIO::TypeDesc::FLOAT));
    IBA::resize(fitted, rgb);
  }
  OIIO::ImageBuf shown;
  // A step that fails would show the panel wrong without a word.
  if (!IBA::fixNonFinite(fitted, fitted, IBA::NONFINITE_BLACK) ||
      !IBA::clamp(shown, fitted, 0.0f, 1.0f) ||
      (linear && !IBA::colorconvert(shown, shown, "linear", "sRGB"))) {
    throw mtool::Failure(
        mtool::kExitOutput,
        "contact sheet: " + (shown.has_error() ? shown.geterror() : fitted.geterror()));
  }
  return shown;
}

// One decimal below 10 and none from there on: 2.5 gives "2.5", 12.6 gives "13".
std::string Factor(double f) {
  char text[32];
  std::snprintf(text, sizeof text, f < 10.0 ? "%.1f" : "%.0f", f);
  return text;
}

}  // namespace

namespace {

// How far the effect moved each channel, scaled so that the largest move is white.
OIIO::ImageBuf Correction(const OIIO::ImageBuf &source, const OIIO::ImageBuf &result, float *gain,
                          float *largest) {
  OIIO::ImageBuf correction;
  IBA::absdiff(correction, result, source);
  // Non-finite differences count as no move.
  IBA::fixNonFinite(correction, correction, IBA::NONFINITE_BLACK);
  IBA::PixelStats stats = IBA::computePixelStats(correction);
  *largest = 0.0f;
  // One gain serves all three channels, so their proportions survive. A largest move of 0.25 gives
  // a gain of 4; identical images keep a gain of 1, which avoids a division by zero.
  for (float m : stats.max) *largest = std::max(*largest, m);
  *gain = *largest > 0.0f ? 1.0f / *largest : 1.0f;
  IBA::mul(correction, correction, *gain);
  return correction;
}

struct Panel {
  std::string label;
  OIIO::ImageBuf shown;  // empty: nothing to show
};

// The order is fixed: source, plate, result, correction. DrawSwatch counts on the result being
// third.
std::vector<Panel> Panels(const SheetInputs &in, int pw, int ph, const mtool::StopFlag &stop) {
  const OIIO::ImageBuf source = Rgb(in.source);
  const OIIO::ImageBuf result = Rgb(in.result);
  stop.ThrowIfRaised();
  float gain = 1.0f, largest = 0.0f;
  // Measured at full size, before any panel is shrunk, so the gain in the label belongs to the
  // real pixels and not to averaged ones.
  const OIIO::ImageBuf correction = Correction(source, result, &gain, &largest);
  std::vector<Panel> panels(4);
  panels[0] = {"SOURCE", Display(source, pw, ph, in.linear)};
  panels[1].label = "CLEAN PLATE";
  if (in.plate != nullptr) {
    // A plate of another size is stretched to the common panel size, so its own dimensions go into
    // the label to make the mismatch visible.
    if (in.plate->width != in.source.width || in.plate->height != in.source.height) {
      panels[1].label +=
          " " + std::to_string(in.plate->width) + "x" + std::to_string(in.plate->height);
    }
    panels[1].shown = Display(Rgb(*in.plate), pw, ph, in.linear);
  } else {
    panels[1].label += " (NONE)";
  }
  panels[2] = {"RESULT", Display(result, pw, ph, in.linear)};
  // The differences skip the sRGB curve even for linear input, so brightness stays proportional to
  // the size of the move.
  panels[3] = {largest > 0.0f ? "CORRECTION x" + Factor(gain) : "CORRECTION (NONE)",
               Display(correction, pw, ph, false)};
  stop.ThrowIfRaised();
  return panels;
}

// Where the sheet's parts go.
struct Layout {
  // All in pixels. `scale` is the size of a font dot, and `strip` is the height of the label band
  // with a margin above and below, so it is also the y at which the panels start.
  int pw, ph, scale, margin, strip, width, height;
};

const float kWhite[3] = {0.92f, 0.92f, 0.92f};

// The sample colour and its hex, at the right end of the result's label.
void DrawSwatch(OIIO::ImageBuf &sheet, const Layout &l, const AEGP_ColorVal &sample, bool linear) {
  // A one-pixel image sends the sample through the same Display steps as the panels, so the swatch
  // matches the colour as it appears there.
  OIIO::ImageBuf swatch(OIIO::ImageSpec(1, 1, 3, OIIO::TypeDesc::FLOAT));
  const float colour[3] = {static_cast<float>(sample.redF), static_cast<float>(sample.greenF),
                           static_cast<float>(sample.blueF)};
  IBA::fill(swatch, colour);
  const OIIO::ImageBuf shown = Display(swatch, 1, 1, linear);
  float shown_colour[3];
  shown.getpixel(0, 0, shown_colour, 3);
  const std::string hex = mtool::HexColor(sample);
  // Right edge of the third panel: with 640-pixel panels and a margin of 16 it is 16 + 2 * 656 +
  // 640 = 1968.
  const int x_end = l.margin + 2 * (l.pw + l.margin) + l.pw;
  const int box = 7 * l.scale;
  const int text_x = x_end - box - 3 * l.scale - TextWidth(hex, l.scale);
  // On a narrow panel the hex text would run into the "RESULT" label, so text and box are then
  // left out together.
  if (text_x > l.margin + 2 * (l.pw + l.margin) + TextWidth("RESULT ", l.scale)) {
    DrawText(static_cast<float *>(sheet.localpixels()), l.width, l.height, text_x, l.margin, hex,
             l.scale, kWhite);
    IBA::fill(sheet, shown_colour,
              OIIO::ROI(x_end - box, x_end, l.margin, l.margin + box, 0, 1, 0, 3));
  }
}

OIIO::ImageBuf Sheet(const std::vector<Panel> &panels, const Layout &l) {
  OIIO::ImageBuf sheet(OIIO::ImageSpec(l.width, l.height, 3, OIIO::TypeDesc::FLOAT));
  const float background[3] = {0.12f, 0.12f, 0.12f};
  const float empty[3] = {0.3f, 0.3f, 0.3f};
  IBA::fill(sheet, background);
  // DrawText addresses the sheet as packed RGB floats, which is how this three-channel float image
  // is laid out; the fills and pastes below write to the same memory.
  float *pixels = static_cast<float *>(sheet.localpixels());
  for (int i = 0; i < 4; ++i) {
    const int x0 = l.margin + i * (l.pw + l.margin);
    DrawText(pixels, l.width, l.height, x0, l.margin, panels[i].label, l.scale, kWhite);
    // A panel whose image was never set, as when there is no clean plate, becomes a plain grey
    // block.
    if (!panels[i].shown.initialized()) {
      IBA::fill(sheet, empty, OIIO::ROI(x0, x0 + l.pw, l.strip, l.strip + l.ph, 0, 1, 0, 3));
    } else {
      IBA::paste(sheet, x0, l.strip, 0, 0, panels[i].shown);
    }
  }
  return sheet;
}

}  // namespace

void WriteContactSheet(const std::string &path, const SheetInputs &in,
                       const mtool::WriteSettings &settings, const mtool::StopFlag &stop) {
  const int w = in.source.width, h = in.source.height;
  // Panels are shrunk but never enlarged: a width of 1920 gives a factor of 1/3, a width of 500
  // stays at 1.
  const double shrink = std::min(1.0, static_cast<double>(kSheetPanelWidth) / w);
  Layout l;
  l.pw = std::max(1, static_cast<int>(std::lround(w * shrink)));
  // A very flat picture could round to no rows at all: 4000 x 2 shrinks to a height of 0.32, which
  // is raised to 1.
  l.ph = std::max(1, static_cast<int>(std::lround(h * shrink)));
  l.scale = l.pw >= 320 ? 2 : 1;
  l.margin = 8 * l.scale;
  l.strip = 7 * l.scale + 2 * l.margin;
  // Four panels need five margins. For 640 x 360 panels the scale is 2, the margin 16 and the
  // strip 46, so the sheet is 2640 x 422.
  l.width = 4 * l.pw + 5 * l.margin;
  l.height = l.strip + l.ph + l.margin;
  OIIO::ImageBuf sheet = Sheet(Panels(in, l.pw, l.ph, stop), l);
  if (in.sample != nullptr) DrawSwatch(sheet, l, *in.sample, in.linear);

  OIIO::ImageSpec spec(l.width, l.height, 3, OIIO::TypeDesc::UINT8);
  // The panels are already display values by now, so the file is tagged sRGB whatever the input
  // was.
  spec.attribute("oiio:ColorSpace", "sRGB");
  mtool::ApplyWriteSettings(spec, settings);
  const float *pixels = static_cast<const float *>(sheet.localpixels());
  mtool::WriteRows(
      path, "contact sheet", spec, OIIO::TypeDesc::FLOAT,
      [&](int y, void *row) {
        // Rows are copied straight out of the sheet's memory, so `sheet` must outlive the
        // WriteRows call. The size_t casts keep the offset from overflowing int.
        std::copy_n(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) * 3,
                    static_cast<std::size_t>(l.width) * 3, static_cast<float *>(row));
      },
      stop);
}

}  // namespace mrender
