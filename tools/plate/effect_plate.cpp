/*
 * Makes a clean plate by rendering it through a plug-in module in the simulated host. Requests
 * over the effect's limits are refused before the module is loaded and started. Each file is then
 * read into a host world at the first file's depth, and the worlds become the source layer's
 * frames. One output world is rendered twice with a different view setting, first for the image
 * and then for the measured map. Start, both renders and Finish pass through Check, which turns an
 * error code or a recorded host problem into a Failure.
 */
#include "effect_plate.h"

#include <memory>

#include "failure.h"
#include "pixels.h"
#include "sim.h"

namespace mplate {

namespace {

// Morvalen Plate's controls, by the index the host gives them.
enum { kFrames = 2, kMargin = 3, kThreshold = 4, kSmoothing = 5, kView = 6 };
constexpr int kMostFrames = 64, kMostMargin = 64, kMostSmoothing = 32;

std::unique_ptr<sim::Module> Load(const std::string &path) {
  try {
    return std::make_unique<sim::Module>(path);
  } catch (const std::exception &e) {
    throw mtool::Failure(mtool::kExitModule, "cannot load module '" + path + "': " + e.what());
  }
}

void Check(PF_Err err, sim::Host &host, const char *what) {
  // Tested ahead of the general case so that running out of memory keeps its own exit code.
  if (err == PF_Err_OUT_OF_MEMORY) {
    throw mtool::Failure(mtool::kExitMemory, std::string(what) + ": not enough memory");
  }
  if (err != PF_Err_NONE) {
    throw mtool::Failure(mtool::kExitModule,
                         std::string(what) + " failed with error " + std::to_string(err));
  }
  // A call can return no error while the host has noted problems, and that counts as a failure
  // too.
  if (!host.problems().empty()) {
    throw mtool::Failure(mtool::kExitModule, std::string(what) + ": " + host.ProblemsText());
  }
}

}  // namespace

EffectPlate MakePlateThroughEffect(const std::vector<std::string> &paths, int screen,
                                   const PlateOptions &options, const std::string &module,
                                   const mtool::StopFlag &stop) {
  // What the effect would limit is refused here, so the plate is the one asked for.
  if (paths.size() > static_cast<std::size_t>(kMostFrames)) {
    throw mtool::Failure(mtool::kExitUsage, "--effect takes at most 64 frames (--max-frames)");
  }
  if (options.grow > kMostMargin)
    throw mtool::Failure(mtool::kExitUsage, "--effect takes --grow up to 64");
  if (options.smooth > kMostSmoothing) {
    throw mtool::Failure(mtool::kExitUsage, "--effect takes --smooth up to 32");
  }
  // An empty list throws here, from at(). The first file is opened for its header and opened again
  // in the loop for its pixels.
  EffectPlate made{{}, {}, mtool::OpenImage(paths.at(0), "source", "")};
  const mtool::InputImage &first = made.first;
  const sim::Depth depth = mtool::DepthOfFile(first.spec);
  const std::unique_ptr<sim::Module> loaded = Load(module);
  // Declared after the module, so it is destroyed first and the entry point stays valid for as
  // long as the host exists.
  sim::Host host(loaded->entry());
  Check(host.Start(), host, "the module's set-up");

  std::vector<sim::World *> frames;
  for (const std::string &path : paths) {
    stop.ThrowIfRaised();
    mtool::InputImage file = mtool::OpenImage(path, "source", "");
    // The size is compared before a world is made, so a mismatched frame costs no pixel reading.
    OrFail(CheckSameSize(file.path, file.width(), file.height(), first.path, first.width(),
                         first.height()));
    frames.push_back(host.NewWorld(depth, file.width(), file.height(), 0, path));
    mtool::ReadPixels(file, mtool::ViewOf(*frames.back()), stop);
  }
  host.SetSourceFrames(frames);
  sim::World *output = host.NewWorld(depth, first.width(), first.height(), 0, "plate");
  host.SetOutput(output);
  host.params().screen_color = screen;
  host.numbers[kFrames] = static_cast<double>(paths.size());
  host.numbers[kMargin] = options.grow;
  host.numbers[kThreshold] = options.threshold;
  host.numbers[kSmoothing] = options.smooth;

  const auto render = [&](int view, const char *what) {
    host.numbers[kView] = view;
    // Message and flags are cleared so that the second render cannot report what the first one
    // left.
    host.out_data().return_msg[0] = '\0';
    host.out_data().out_flags = 0;
    Check(host.RenderFrame(), host, what);
    if (host.out_data().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) {
      throw mtool::Failure(mtool::kExitConvert, host.out_data().return_msg);
    }
  };
  render(1, "the plate's render");
  made.image = Image(first.width(), first.height());
  // Both views are rendered into the same output world, so the image is copied out before the next
  // render.
  for (int y = 0; y < first.height(); ++y)
    mtool::HostRowToFloatRgba(output->Row<uint8_t>(y), depth, first.width(), made.image.At(0, y));
  render(2, "the coverage's render");
  made.measured.resize(made.image.pixels());
  for (int y = 0; y < first.height(); ++y) {
    std::vector<float> row(static_cast<std::size_t>(first.width()) * 4);
    mtool::HostRowToFloatRgba(output->Row<uint8_t>(y), depth, first.width(), row.data());
    // Pixels are RGBA, so green is at x * 4 + 1: x = 3 reads row[13].
    for (int x = 0; x < first.width(); ++x)
      made.measured[static_cast<std::size_t>(y) * first.width() + x] = row[x * 4 + 1] > 0.5f;
  }
  Check(host.Finish(), host, "the module's tear-down");
  return made;
}

}  // namespace mplate
