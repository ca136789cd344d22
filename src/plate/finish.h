// From the per-pixel medians to the plate: specks set aside, the measured
// screen averaged, the rest filled, and what the report says of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "box.h"
#include "clean_plate.h"

namespace cleanplate {

// The median over the frames at each pixel, in half precision as the frames
// are kept: all the finishing needs of the frames' pixels.
struct Medians {
  int width = 0, height = 0;
  std::vector<uint16_t> rgb;      // half, 3 a pixel; 0 where not measured
  std::vector<uint8_t> measured;  // 1 where a frame showed the screen
};

// What the frames said beside their medians.
struct FrameSummary {
  std::string first_name;
  std::vector<std::string> names;
  std::vector<double> dominance;   // each frame's screen level
  std::vector<double> difference;  // each frame's distance from the medians
  ScreenLevel first_level;
  ScreenContradiction first_contradiction;
};

// The plate and its report; kNoScreen or kNoClearScreen when the frames
// showed too little screen to make one. Four lanes or eight, the same bits.
Result<Plate> FinishPlate(Medians medians, FrameSummary summary, int screen,
                          const PlateOptions &options, Lanes lanes = Lanes::kEight);
// The same from the medians' rows wherever they come from, and where they
// were measured (width × height); `rows_held`, what holds the rows, is
// let go once they are read for the last time.
Result<Plate> FinishPlateOf(const MedianRows &values, std::vector<uint8_t> measured,
                            FrameSummary summary, int screen, const PlateOptions &options,
                            std::vector<uint16_t> *rows_held = nullptr,
                            Lanes lanes = Lanes::kEight);

// The filled pixels as 8-connected regions, largest first.
std::vector<FilledArea> FilledAreas(const std::vector<uint8_t> &measured, int w, int h);

}  // namespace cleanplate
