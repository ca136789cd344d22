/*
 * Works out a whole run from the options before any frame is rendered. Prepare lists the frames,
 * then reads the source headers, the clean plates, the output claims and the memory need, and
 * these steps fill one Plan in turn. Their order matters: the sources settle the depth and the
 * largest frame, the plates settle the mode, and the memory check uses all three. What must stop
 * the run is thrown as mtool::Failure, while lesser matters go to the Report. WhyRender stands
 * apart and judges the existing outputs of one frame.
 */
#include "plan.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "failure.h"
#include "memory.h"
#include "output_claims.h"
#include "plate_files.h"
#include "report.h"

namespace fs = std::filesystem;

namespace mrender {

namespace {

// A single file becomes one task without a number; a sequence becomes one task per requested
// frame, in the order given.
std::vector<FrameTask> Tasks(const Options &o) {
  std::vector<FrameTask> tasks;
  if (!o.sequence()) {
    tasks.push_back({std::nullopt, o.source, o.clean_plate, o.output, o.compare});
    return tasks;
  }
  for (int f : *o.frames) {
    FrameTask t;
    t.number = f;
    t.source = o.source_pattern->Path(f);
    // A plate pattern gives each frame its own plate, unless plate_frames is set: then the pattern
    // names the frames to average and the tasks share clean_plate. ReadPlates replaces this value
    // when the plate is made from the source.
    t.plate = o.plate_pattern && !o.plate_frames ? o.plate_pattern->Path(f) : o.clean_plate;
    // Without a pattern the name stays empty, which ClaimOutputs and WhyRender take to mean that
    // nothing is written there.
    if (o.output_pattern) t.output = o.output_pattern->Path(f);
    if (o.compare_pattern) t.compare = o.compare_pattern->Path(f);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// The source frames a made plate is drawn from. An explicit range replaces the rendered frames as
// the choice to pick from; either way plate_max_frames is passed on to limit the pick.
std::vector<std::string> MadePlatePaths(const Options &o) {
  if (!o.sequence()) return {o.source};
  std::vector<int> frames;
  if (o.made_plate_frames) {
    frames = mtool::SpreadFrames(*o.made_plate_frames, o.plate_max_frames);
  } else {
    frames = mtool::SpreadFrameList(*o.frames, o.plate_max_frames);
  }
  std::vector<std::string> paths;
  for (int f : frames) paths.push_back(o.source_pattern->Path(f));
  return paths;
}

// The inputs' headers, read before the first frame; each input is known to
// the output rule.
class Inputs {
 public:
  // Both references are kept, so the options and the claims must outlive this object.
  Inputs(const Options &o, mtool::OutputClaims &claims) : o_(o), claims_(claims) {}

  // Headers of plain files are read now; a pipe is read only when its frame comes.
  std::optional<mtool::InputImage> Read(const std::string &path, const char *role) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    std::optional<mtool::InputImage> image;
    // Only something that exists and is neither a file nor a directory, such as a pipe, takes this
    // branch. Opening it here would use up data meant for the render, so only the permission is
    // tested and no header is returned. A path that does not exist goes on to OpenImage.
    if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
      if (access(path.c_str(), R_OK) != 0) {
        throw mtool::Failure(mtool::kExitInput,
                             std::string(role) + " '" + path + "' is not readable");
      }
    } else {
      // The chosen part applies to sources only; a clean plate is opened with no part named.
      image = mtool::OpenImage(path, role, role == std::string("source") ? o_.part : std::string());
    }
    // The path is registered after the checks, and for pipes as well, so ClaimOutputs can weigh
    // outputs against it.
    claims_.AddInput(path);
    return image;
  }

 private:
  const Options &o_;
  mtool::OutputClaims &claims_;
};

// Every source's header; the first sets the depth. Returns the first's.
// "1003, 1005-1009": frame numbers in runs.
std::string FrameRuns(const std::vector<int> &frames) {
  std::string text;
  // i marks the start of a run and j is pushed forward while the next number is one higher. So
  // 1003, 1005, 1006, 1007 becomes "1003, 1005-1007", and a run of two is also written with a
  // dash. A repeated number starts a new run.
  for (std::size_t i = 0; i < frames.size();) {
    std::size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    text += (text.empty() ? "" : ", ") + std::to_string(frames[i]) +
            (j > i ? "-" + std::to_string(frames[j]) : "");
    i = j + 1;
  }
  return text;
}

// Every missing source frame at once, so that a farm task is fixed in one go.
void ThrowMissing(const std::optional<mtool::Failure> &first_missing,
                  const std::vector<int> &others) {
  // With nothing missing this returns, so ReadSources can call it unconditionally. With one frame
  // missing the failure is thrown unchanged; with more, its exit code is kept and the other frames
  // are added to its text.
  if (!first_missing) return;
  if (others.empty()) throw *first_missing;
  throw mtool::Failure(first_missing->code,
                       std::string(first_missing->what()) + "; " + std::to_string(others.size()) +
                           " more source frame" + (others.size() == 1 ? " is" : "s are") +
                           " missing too: " + FrameRuns(others));
}

// Fills in the largest frame and the depth, and returns the first source's header, or nothing when
// that source is not a plain file.
std::optional<mtool::InputImage> ReadSources(const Options &o, Plan &plan, Inputs &inputs) {
  std::optional<mtool::InputImage> first;
  std::optional<mtool::Failure> first_missing;
  std::vector<int> also_missing;
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link does not count as missing here
    // and goes on to Read. A single file has no number and is also left to Read.
    if (plan.tasks[i].number && !fs::exists(fs::symlink_status(plan.tasks[i].source, ec))) {
      if (first_missing) {
        also_missing.push_back(*plan.tasks[i].number);
      } else {
        first_missing = mtool::Failure(mtool::kExitInput,
                                       "source '" + plan.tasks[i].source + "' does not exist");
      }
      // The loop goes on to collect the other missing frames. If the first frame is the missing
      // one, the depth is never settled, but ThrowMissing ends the run before it can be used.
      continue;
    }
    std::optional<mtool::InputImage> source = inputs.Read(plan.tasks[i].source, "source");
    // The sides are widened before multiplying, so a large frame cannot overflow int. An empty
    // path means that no frame has been measured yet, and among equal sizes the first is kept.
    if (source &&
        (plan.largest.path.empty() ||
         static_cast<std::size_t>(source->width()) * static_cast<std::size_t>(source->height()) >
             static_cast<std::size_t>(plan.largest.width) *
                 static_cast<std::size_t>(plan.largest.height))) {
      plan.largest = {source->path, source->width(), source->height()};
    }
    // Only the first source sets the depth and stays open; the headers of the later ones are
    // dropped at the end of their turn.
    if (i > 0) continue;
    if (source) plan.file_depth = mtool::DepthOfFile(source->spec);
    // --depth wins over the file's own depth, which is still recorded in file_depth. A first
    // source that is a pipe has no header yet, so without --depth there is nothing to go by.
    if (o.depth) {
      plan.depth = *o.depth;
    } else if (source) {
      plan.depth = *plan.file_depth;
    } else {
      throw mtool::Failure(mtool::kExitUsage,
                           "source '" + plan.tasks[0].source +
                               "' is not a plain file, so its depth is not known: give --depth");
    }
    first = std::move(source);
  }
  ThrowMissing(first_missing, also_missing);
  return first;
}

void ReadPlates(const Options &o, Plan &plan, Inputs &inputs) {
  if (!o.clean_plate.empty()) {
    if (o.plate_frames) {
      plan.plate_mode = PlateMode::kAveraged;
      // Both ends of the range are included. Read is called for its checks and for registering the
      // path; the image it returns is dropped.
      for (int f = o.plate_frames->first; f <= o.plate_frames->last; ++f) {
        plan.average_paths.push_back(o.plate_pattern->Path(f));
        inputs.Read(plan.average_paths.back(), "clean plate");
      }
    } else if (o.plate_pattern) {
      plan.plate_mode = PlateMode::kPerFrame;
      for (const FrameTask &t : plan.tasks) inputs.Read(t.plate, "clean plate");
    } else {
      plan.plate_mode = PlateMode::kSingle;
      inputs.Read(o.clean_plate, "clean plate");
    }
  }
  if (o.plate_auto) {
    plan.plate_mode = PlateMode::kMade;
    plan.made_paths = MadePlatePaths(o);
    for (const std::string &path : plan.made_paths) {
      std::error_code ec;
      // Read would accept a pipe, so it is turned away before that call: making the plate would
      // use up its data before the frame is rendered. A path that does not exist passes this test
      // and is left to Read.
      if (!fs::is_regular_file(path, ec) && fs::exists(path, ec)) {
        throw mtool::Failure(mtool::kExitUsage,
                             "--clean-plate auto reads the source frames before the render: '" +
                                 path + "' is not a plain file");
      }
      inputs.Read(path, "source");
    }
    // The made plate replaces whatever Tasks put here: the name it is written under or, when it is
    // not written, the word "auto".
    for (FrameTask &t : plan.tasks) t.plate = o.write_plate.empty() ? "auto" : o.write_plate;
  }
  // A made plate needs no test here, since its source frames were checked above. Otherwise one
  // plate stands for the rest: the first of the averaged ones, or the first task's.
  if (o.sample_auto && plan.plate_mode != PlateMode::kMade) {
    // The colour is found before the render, so the plate is read twice.
    const std::string &plate = plan.plate_mode == PlateMode::kAveraged ? plan.average_paths.front()
                                                                       : plan.tasks.front().plate;
    std::error_code ec;
    if (!fs::is_regular_file(plate, ec)) {
      throw mtool::Failure(mtool::kExitUsage,
                           "--sample auto reads the clean plate before the render: '" + plate +
                               "' is not a plain file");
    }
  }
}

// -o, --compare and --write-plate by the one output rule; the command
// line's settings are the result's.
void ClaimOutputs(const Options &o, const Plan &plan, mtool::OutputClaims &claims) {
  // The patterns are registered before the first Claim, so outputs are weighed against them as
  // well as against the single paths from Inputs::Read.
  if (o.source_pattern) claims.AddInputPattern(*o.source_pattern, "source");
  if (o.plate_pattern) claims.AddInputPattern(*o.plate_pattern, "clean plate");
  for (const FrameTask &t : plan.tasks) {
    if (!t.output.empty()) {
      claims.Claim(t.output, "output", o.make_folders);
      // This reads plan.write, so Prepare has to fill in the compression and quality before it
      // calls ClaimOutputs.
      mtool::CheckWriteSettings(t.output, "output", plan.write);
    }
    if (!t.compare.empty()) claims.Claim(t.compare, "contact sheet", o.make_folders);
  }
  if (!o.write_plate.empty()) claims.Claim(o.write_plate, "plate", o.make_folders);
}

// The largest frame's need against what the machine can give, before any
// pixel is read: a header may claim any size.
void CheckMemory(const Options &o, Plan &plan) {
  const FrameSize &f = plan.largest;
  plan.memory = EstimateMemory(f.width, f.height, plan.depth, plan.workers, !o.compare.empty(),
                               plan.plate_mode == PlateMode::kAveraged);
  // EstimateMemory knows nothing of a made plate, so its need is added here to both the figure and
  // the total.
  if (plan.plate_mode == PlateMode::kMade) {
    plan.memory.made = mtool::PlateMemory(f.width, f.height, plan.made_paths.size(), o.jobs);
    plan.memory.total += plan.memory.made;
  }
  // Recorded for the plan only; it is not part of the total compared below.
  plan.memory.in_use = mtool::AddressSpaceUsed();
  const mtool::MemoryRoom room = mtool::RoomForTheRun(o.memory_limit);
  if (plan.memory.total > room.bytes) {
    throw mtool::Failure(mtool::kExitMemory,
                         "not enough memory: " + MemoryText(plan.memory, plan.depth, plan.workers) +
                             "; " + room.text + " (source '" + f.path + "')");
  }
}

// What of the source the output's format cannot keep.
void WarnAboutSource(const Options &o, const Plan &plan, mtool::InputImage &first, Report &report) {
  // Without an output nothing of the source can be lost. Otherwise the first task's output is the
  // one whose format is judged.
  if (o.output.empty()) return;
  const std::string &output = plan.tasks.front().output;
  const bool keeps = mtool::OutputKeepsChannels(output);
  if (first.extra_channels() > 0 && !keeps) {
    report.Warn(
        fmt::format("source '{}' has {} channels besides R, G, B and A; '{}' holds "
                    "only colour and alpha, so they are left out",
                    first.path, first.extra_channels(), output));
  }
  if (first.parts <= 1) return;
  if (!keeps) {
    report.Warn(fmt::format("source '{}' has {} parts; '{}' holds one, so only part {} is written",
                            first.path, first.parts, output, first.part));
    return;
  }
  // Visiting the parts moves the reader of the open source. It is put back on the chosen part
  // afterwards; otherwise a later read through this image would start from the last part.
  for (int i = 0; i < first.parts; ++i) {
    if (first.input->seek_subimage(i, 0) && first.input->spec().deep) {
      report.Warn(fmt::format("part {} of source '{}' is deep and is not copied", i, first.path));
    }
  }
  first.input->seek_subimage(first.part, 0);
}

}  // namespace

std::string ModulePath(const Options &o) {
  // "effect.so" becomes "./effect.so"; a path that already has a slash is left as it is, and so is
  // an empty one.
  std::string path = o.module.empty() ? sim::Module::DefaultPath() : o.module;
  if (!path.empty() && path.find('/') == std::string::npos) path = "./" + path;
  return path;
}

MemoryNeed EstimateMemory(int w, int h, sim::Depth depth, int workers, bool sheet, bool average) {
  MemoryNeed m;
  m.width = w;
  m.height = h;
  // The sides are widened before multiplying, since the product of two large ints would overflow.
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::size_t frame = pixels * static_cast<std::size_t>(sim::BytesPerPixel(depth));
  m.host_buffers = 3 * frame;
  m.scratch = 2 * frame;
  // Three images of three float channels. With 4-byte floats that is 36 bytes a pixel, so
  // 1920x1080 needs 74,649,600 bytes.
  m.sheet = sheet ? 3 * pixels * 3 * sizeof(float) : 0;
  // A double and a float for each of four channels, 48 bytes a pixel at their usual sizes.
  m.average = average ? pixels * 4 * (sizeof(double) + sizeof(float)) : 0;
  // Bands of file rows being read and written, and the worker's stack.
  constexpr std::size_t kWorkerOverhead = std::size_t{32} << 20;
  m.per_worker = m.host_buffers + m.scratch + m.sheet + kWorkerOverhead;
  m.libraries = mtool::LibraryThreadsReserve();
  // Only the per-worker part grows with the number of workers; the averaged plate and the library
  // threads are counted once for the run.
  m.total = static_cast<std::size_t>(workers) * m.per_worker + m.average + m.libraries;
  return m;
}

std::string DepthName(sim::Depth d) {
  return d == sim::Depth::k8 ? "8" : d == sim::Depth::k16 ? "16" : "32";
}

// The divisions by 3 and 2 undo the factors in EstimateMemory to show the size of one buffer, so a
// change there needs the same change here and in the text.
std::string MemoryText(const MemoryNeed &m, sim::Depth depth, int workers) {
  return fmt::format(
      "a {}x{} frame at {} bits needs {} per effect instance (host buffers 3 x {}, the effect's "
      "scratch maps 2 x {}{}){}",
      m.width, m.height, DepthName(depth), mtool::Bytes(m.per_worker),
      mtool::Bytes(m.host_buffers / 3), mtool::Bytes(m.scratch / 2),
      m.sheet ? ", contact sheet " + mtool::Bytes(m.sheet) : "",
      fmt::format(", {} for the run{}", mtool::Bytes(m.total),
                  workers > 1 ? fmt::format(" with --jobs {}", workers) : ""));
}
// Returns the first reason found, with the output looked at before the contact sheet. An output
// that does not exist or is not a file is settled before the source is opened.
std::string WhyRender(const Options &o, const FrameTask &task) {
  std::optional<mtool::InputImage> source;
  for (const std::string *path : {&task.output, &task.compare}) {
    if (path->empty()) continue;
    std::error_code ec;
    if (!fs::exists(*path, ec)) return "'" + *path + "' is missing";
    if (!fs::is_regular_file(*path, ec)) return "'" + *path + "' is not a file";
    // Only the output is measured against its source; the contact sheet keeps these starting
    // values.
    int width = 0, height = 0, channels = 3;
    if (path == &task.output) {
      try {
        if (!source) source = mtool::OpenImage(task.source, "source", o.part);
      } catch (const mtool::Failure &) {
        return "its source must be read";  // and the render says why it cannot be
      }
      width = source->width();
      height = source->height();
      // The expected channels come from OutputSpec for this very path and type, not from the
      // source's own count, because the output's format may hold fewer.
      const OIIO::TypeDesc type = o.depth ? mtool::TypeOfDepth(*o.depth) : source->spec.format;
      channels = mtool::OutputSpec(*source, *path, type, {}).nchannels;
    }
    const std::string why = mtool::WholeImageProblem(*path, "", width, height, channels);
    if (!why.empty()) return "'" + *path + "' " + why;
  }
  return "";
}

std::string FramePrefix(const FrameTask &task) {
  return task.number ? fmt::format("frame {}: ", *task.number) : std::string();
}

void WarnAboutSettings(const Options &o, const Plan &plan, Report &report) {
  if (o.sample_given && !o.lock) {
    report.Warn("--sample has no effect without --lock: the colour is found in the clean plate");
  }
  // At 32 bits components outside 0..1 are not limited, so there is nothing to warn about.
  if (o.lock && plan.depth != sim::Depth::k32) {
    const double v[3] = {o.sample.redF, o.sample.greenF, o.sample.blueF};
    const char *names[3] = {"red", "green", "blue"};
    std::string outside;
    for (int i = 0; i < 3; ++i) {
      // A red of 1.5 is listed with the 1 it is limited to. Components in range add nothing, so an
      // empty text means no warning.
      if (v[i] < 0.0 || v[i] > 1.0) {
        outside += fmt::format("{}{} {} renders as {}", outside.empty() ? "" : ", ", names[i], v[i],
                               std::clamp(v[i], 0.0, 1.0));
      }
    }
    if (!outside.empty()) {
      report.Warn(
          fmt::format("--sample {},{},{} at {} bits: each component is limited to 0..1 ({})", v[0],
                      v[1], v[2], DepthName(plan.depth), outside));
    }
  }
  if (plan.plate_mode == PlateMode::kNone && o.lock) {
    report.Warn("--lock without --clean-plate: the source passes through");
  }
}

Plan Prepare(const Options &o, Report &report) {
  Plan plan;
  plan.tasks = Tasks(o);
  plan.write.compression = o.compression;
  plan.write.quality = o.quality;
  // No more workers than frames and never fewer than one: 8 jobs for 3 frames give 3 workers. The
  // memory estimate is multiplied by this figure.
  plan.workers = std::max(1, std::min<int>(o.jobs, static_cast<int>(plan.tasks.size())));
  // The claims last only for this call; the inputs have to be in them before ClaimOutputs runs.
  mtool::OutputClaims claims;
  Inputs inputs(o, claims);
  std::optional<mtool::InputImage> first = ReadSources(o, plan, inputs);
  ReadPlates(o, plan, inputs);
  ClaimOutputs(o, plan, claims);
  plan.module = ModulePath(o);
  // An empty path means no source had a header to read, as when they are all pipes, so there is no
  // size to estimate from and the check is skipped.
  if (!plan.largest.path.empty()) CheckMemory(o, plan);
  if (first) {
    WarnAboutSource(o, plan, *first, report);
  }
  return plan;
}
}  // namespace mrender
