// What a run of morvalen-render will do, worked out before the first frame:
// the frames, the clean plate's road, the depth, the module, the memory a
// frame needs and the outputs it may write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "image_io.h"
#include "options.h"
#include "sim.h"

namespace mrender {

enum class PlateMode { kNone, kSingle, kPerFrame, kAveraged, kMade };

struct FrameTask {
  std::optional<int> number;  // none for a single file
  std::string source, plate, output, compare;
};

struct MemoryNeed {
  int width = 0, height = 0;
  std::size_t host_buffers = 0;  // source, clean plate and output
  std::size_t scratch = 0;       // the effect's two scratch maps
  std::size_t sheet = 0;         // the contact sheet's images
  std::size_t average = 0;       // the averaged plate, while it is made
  std::size_t made = 0;          // --clean-plate auto: the plate, while it is made
  std::size_t libraries = 0;     // the image library's thread pools
  std::size_t per_worker = 0;
  std::size_t total = 0;   // all of the above the run adds
  std::size_t in_use = 0;  // the tool's own address space when the plan was made
};

struct FrameSize {
  std::string path;
  int width = 0, height = 0;
};

struct Plan {
  std::vector<FrameTask> tasks;
  PlateMode plate_mode = PlateMode::kNone;
  std::vector<std::string> average_paths;  // kAveraged: the frames averaged
  std::vector<std::string> made_paths;     // kMade: the source frames the plate is made from
  sim::Depth depth = sim::Depth::k8;
  std::optional<sim::Depth> file_depth;  // the first source's own
  std::string module;
  MemoryNeed memory;  // of the largest source frame
  FrameSize largest;
  mtool::WriteSettings write;  // the command line's, for the result
  int workers = 1;
};

class Report;

// Everything that can be known before the first frame is checked here, so
// that a render node fails at once rather than on frame 900. Throws Failure.
Plan Prepare(const Options &o, Report &report);

// Warnings about flags that do less than they seem to.
void WarnAboutSettings(const Options &o, const Plan &plan, Report &report);

// A relative module path is a path: the loader would search its library
// folders for a bare name instead.
std::string ModulePath(const Options &o);

MemoryNeed EstimateMemory(int w, int h, sim::Depth depth, int workers, bool sheet, bool average);
std::string MemoryText(const MemoryNeed &m, sim::Depth depth, int workers);

std::string DepthName(sim::Depth d);

std::string FramePrefix(const FrameTask &task);

// --skip-existing: why frame `task` is to be rendered (an output missing,
// or one that does not read back whole with the source's size and the
// channels it would be written with); empty when every output is whole.
std::string WhyRender(const Options &o, const FrameTask &task);

}  // namespace mrender
