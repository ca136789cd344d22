/*
 * Turns a plate and the figures gathered about it into what a user is told: where pixels had to be
 * filled, which colour to sample for the screen, and what looks doubtful. The functions keep no
 * state between calls and take all they need as arguments. The sample colour runs the longest
 * path: the screen level is measured, a mask is made from it, a window slides over the mask to
 * find the brightest spot, and medians are taken there. The warnings compare report figures with
 * fixed limits and put them into sentences.
 */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "finish.h"
#include "order.h"
#include "screen.h"

namespace cleanplate {

// Flood fill with an explicit stack, so a large area cannot exhaust the call stack. Diagonal
// neighbours join an area, and its box includes both ends: a single pixel has x0 equal to x1. An
// empty mask returns before anything is divided by w.
std::vector<FilledArea> FilledAreas(const std::vector<uint8_t> &measured, int w, int h) {
  std::vector<FilledArea> areas;
  std::vector<uint8_t> seen(measured.size(), 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < measured.size(); ++start) {
    if (measured[start] || seen[start]) continue;
    FilledArea area;
    area.x0 = area.x1 = static_cast<int>(start % w);
    area.y0 = area.y1 = static_cast<int>(start / w);
    stack.push_back(start);
    seen[start] = 1;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
      ++area.pixels;
      area.x0 = std::min(area.x0, x);
      area.x1 = std::max(area.x1, x);
      area.y0 = std::min(area.y0, y);
      area.y1 = std::max(area.y1, y);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const std::size_t j = static_cast<std::size_t>(ny) * w + nx;
          if (measured[j] || seen[j]) continue;
          // Marked when pushed, not when popped; otherwise several neighbours could push the same
          // pixel and it would be counted more than once.
          seen[j] = 1;
          stack.push_back(j);
        }
      }
    }
    areas.push_back(area);
  }
  // Largest first; areas of equal size stay in the order the scan met them.
  std::stable_sort(areas.begin(), areas.end(),
                   [](const FilledArea &a, const FilledArea &b) { return a.pixels > b.pixels; });
  return areas;
}

Result<Rgb> RobustSampleColour(const Image &plate, int screen) {
  const Channels c = ChannelsOf(screen);
  const ScreenLevel level = MeasureScreen(plate, screen);
  const std::vector<uint8_t> mask = ScreenMask(plate, screen, level, PlateOptions{});
  const int w = plate.width, h = plate.height;
  // Summed-area tables of the screen channel and of the mask, a row at a
  // time: only the rows a window spans are held.
  const std::size_t stride = static_cast<std::size_t>(w) + 1;
  std::vector<double> value, count;
  int made = 0;  // table rows made so far
  int span = 1;
  // Table row k lives in slot k % span: with 18 slots, row 18 takes the place of row 0.
  const auto table_row = [&](std::vector<double> &t, int k) {
    return t.data() + static_cast<std::size_t>(k % span) * stride;
  };
  // Builds table row y + 1 from row y, so rows must be made in order. Column 0 stays zero, which
  // lets a window touch the left edge without a special case.
  const auto make_row = [&] {
    const int y = made++;
    const double *value_above = table_row(value, y), *count_above = table_row(count, y);
    double *value_row = table_row(value, y + 1), *count_row = table_row(count, y + 1);
    double row_value = 0, row_count = 0;
    value_row[0] = count_row[0] = 0.0;
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (mask[i]) {
        row_value += plate.rgba[i * 4 + c.screen];
        row_count += 1;
      }
      value_row[x + 1] = value_above[x + 1] + row_value;
      count_row[x + 1] = count_above[x + 1] + row_count;
    }
  };
  // Sum over columns x0 to x1 - 1 and rows y0 to y1 - 1. Both table rows must still be held, so y1
  // - y0 has to be less than span.
  const auto box = [&](std::vector<double> &t, int x0, int y0, int x1, int y1) {
    const double *top = table_row(t, y0), *bottom = table_row(t, y1);
    return bottom[x1] - top[x1] - bottom[x0] + top[x0];
  };
  // The brightest place: where the screen channel, averaged over a window
  // that is nearly all screen, peaks. The average is blind to grain; a speck
  // moves it by its share of the window only.
  // Small or scattered screens try smaller windows.
  int radius = std::max(0, std::min(8, (std::min(w, h) - 1) / 2));
  int best_x = -1, best_y = -1;
  double best = -std::numeric_limits<double>::infinity();
  while (true) {
    // A window of 2 * radius + 1 rows is the difference of two table rows that far apart, so one
    // more must be held: 18 for radius 8.
    span = 2 * radius + 2;
    // The zeros also serve as table row 0, which the first make_row adds to.
    value.assign(static_cast<std::size_t>(span) * stride, 0.0);
    count.assign(value.size(), 0.0);
    made = 0;
    // At radius 8 this is 260.1, so 261 of the 289 pixels must be screen. At radius 0 it is 0.9:
    // the pixel itself must be.
    const double needed = 0.9 * (2 * radius + 1) * (2 * radius + 1);
    for (int y = radius; y < h - radius; ++y) {
      const int y0 = y - radius, y1 = y + radius + 1;
      while (made < y1) make_row();
      for (int x = radius; x < w - radius; ++x) {
        const int x0 = x - radius, x1 = x + radius + 1;
        const double n = box(count, x0, y0, x1, y1);
        if (n < needed) continue;
        const double mean = box(value, x0, y0, x1, y1) / n;
        if (mean > best) {
          best = mean;
          best_x = x;
          best_y = y;
        }
      }
    }
    if (best_x >= 0 || radius == 0) break;
    radius /= 2;
  }
  // Radius 0 accepts any masked pixel, so getting here means the mask is empty.
  if (best_x < 0) {
    return {{},
            {Error::kNoSample, std::string("the plate shows no ") + ScreenName(screen) +
                                   " screen to take a sample colour from"}};
  }
  // Its colour: the per-channel median of the screen pixels in the window.
  std::vector<float> red, green, blue;
  // The radius is still the one that found the place, so the window lies inside the plate and
  // holds at least one screen pixel, as Median needs. Channels are sorted apart, so the colour may
  // be that of no single pixel.
  for (int y = best_y - radius; y <= best_y + radius; ++y) {
    for (int x = best_x - radius; x <= best_x + radius; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (!mask[i]) continue;
      red.push_back(plate.rgba[i * 4]);
      green.push_back(plate.rgba[i * 4 + 1]);
      blue.push_back(plate.rgba[i * 4 + 2]);
    }
  }
  return {{Median(red.data(), red.data() + red.size()),
           Median(green.data(), green.data() + green.size()),
           Median(blue.data(), blue.data() + blue.size())},
          {}};
}

// Strictly greater than both others: a tie, as in grey, does not count.
bool DominatedByScreen(const Rgb &colour, int screen) {
  const double v[3] = {colour.r, colour.g, colour.b};
  const Channels c = ChannelsOf(screen);
  return v[c.screen] > v[c.other1] && v[c.screen] > v[c.other2];
}

std::string ContradictionText(const ScreenContradiction &contradiction, int screen) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f", 100.0 * contradiction.share);
  return std::string("the ") + ScreenName(contradiction.screen) + " channel dominates " + share +
         " % of the frame, not " + ScreenName(screen) + ": is --screen right?";
}

std::vector<std::string> PlateWarnings(const PlateReport &report, int screen) {
  const auto percent = [](double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 100.0 * share);
    return std::string(text);
  };
  std::vector<std::string> warnings;
  if (report.contradiction.screen != 0) {
    warnings.push_back(ContradictionText(report.contradiction, screen));
  }
  if (report.coverage() < kLowCoverage) {
    warnings.push_back("only " + percent(report.coverage()) + " % of the plate shows the " +
                       ScreenName(screen) + " screen; the rest is filled (is --screen right?)");
  }
  // Expects a name at the same index for each difference.
  for (std::size_t f = 0; f < report.frame_difference.size(); ++f) {
    if (report.frame_difference[f] > kFrameDifference) {
      warnings.push_back("frame '" + report.frame_names[f] + "' is off the plate by " +
                         percent(report.frame_difference[f]) +
                         " % of the screen level: did the camera or the light move?");
    }
  }
  return warnings;
}

}  // namespace cleanplate
