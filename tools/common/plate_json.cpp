/*
 * Turns a plate's report into one JSON object, whose keys come out in the order they are set here
 * because ordered_json keeps insertion order. The sample colour alone depends on `depth`, passing
 * through NearestLockable before it is formatted.
 */
#include "plate_json.h"

#include "plate_files.h"
#include "text.h"
#include "vocabulary.h"

namespace mtool {

using mplate::FilledArea;
using mplate::PlateReport;

nlohmann::ordered_json ReportJson(const PlateReport &r, const std::vector<std::string> &paths,
                                  int screen, sim::Depth depth) {
  nlohmann::ordered_json j;
  j["frames"] = paths;
  j["width"] = r.width;
  j["height"] = r.height;
  j["screen"] = mtool::ScreenName(screen);
  j["screen_level"] = {{"screen_channel", r.level.screen_value}, {"dominance", r.level.dominance}};
  j["frame_dominance"] = r.frame_dominance;
  j["frame_difference"] = r.frame_difference;
  j["coverage"] = r.coverage();
  j["measured_pixels"] = r.measured;
  j["filled_pixels"] = r.filled;
  j["specks"] = r.outliers;
  nlohmann::ordered_json areas = nlohmann::ordered_json::array();
  for (const FilledArea &a : r.areas) {
    areas.push_back({{"x0", a.x0}, {"y0", a.y0}, {"x1", a.x1}, {"y1", a.y1}, {"pixels", a.pixels}});
  }
  j["filled_areas"] = areas;
  const AEGP_ColorVal lockable = ColourVal(NearestLockable(r.sample, depth));
  // red, green and blue are the sample as it stands, while hex and lockable come from the value
  // fitted to `depth`, so the two can differ slightly.
  j["sample"] = {{"red", r.sample.r},
                 {"green", r.sample.g},
                 {"blue", r.sample.b},
                 {"hex", HexColor(lockable)},
                 {"lockable", LockableColor(lockable, depth)}};
  return j;
}

}  // namespace mtool
