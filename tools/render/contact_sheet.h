// The contact sheet of --compare: source, clean plate, result and the
// correction the effect applied, side by side and labelled, for looking
// rather than reading. Made from the buffers the module saw and wrote.
#pragma once

#include <string>

#include "image_io.h"
#include "pixels.h"
#include "stop.h"

namespace mrender {

struct SheetInputs {
  mtool::PixelView source;
  const mtool::PixelView *plate = nullptr;  // null: no clean plate
  mtool::PixelView result;
  bool linear = false;  // float values in linear light: shown through the sRGB curve
  const AEGP_ColorVal *sample = nullptr;  // the colour used, shown as a swatch
};

void WriteContactSheet(const std::string &path, const SheetInputs &inputs,
                       const mtool::WriteSettings &settings, const mtool::StopFlag &stop);

// Panels wider than this are scaled down to it.
constexpr int kSheetPanelWidth = 640;

// Draws text in the built-in 5 × 7 font, `scale` pixels a dot, top-left at
// (x, y), into an RGB float image; returns the width drawn.
int DrawText(float *rgb, int width, int height, int x, int y, const std::string &text, int scale,
             const float color[3]);
int TextWidth(const std::string &text, int scale);

}  // namespace mrender
