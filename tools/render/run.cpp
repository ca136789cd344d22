#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "contact_sheet.h"
#include "effect_instance.h"
#include "failure.h"
#include "image_io.h"
#include "info.h"
#include "progress.h"
#include "text.h"

namespace fs = std::filesystem;

namespace mrender {

namespace {

// ---- what to render ---------------------------------------------------------

enum class PlateMode { kNone, kSingle, kPerFrame, kAveraged };

struct FrameTask {
  std::optional<int> number;  // none for a single file
  std::string source, plate, output, compare;
};

struct Plan {
  std::vector<FrameTask> tasks;
  PlateMode plate_mode = PlateMode::kNone;
  std::vector<std::string> average_paths;  // kAveraged: the frames averaged
  sim::Depth depth = sim::Depth::k8;
  std::string module;
};

std::vector<FrameTask> Tasks(const Options &o) {
  std::vector<FrameTask> tasks;
  if (!o.sequence()) {
    tasks.push_back({std::nullopt, o.source, o.clean_plate, o.output, o.compare});
    return tasks;
  }
  const FramePattern source = *FindPattern(o.source);
  const std::optional<FramePattern> plate = FindPattern(o.clean_plate);
  const std::optional<FramePattern> output = FindPattern(o.output);
  const std::optional<FramePattern> compare = FindPattern(o.compare);
  for (int f = o.frames->first; f <= o.frames->last; ++f) {
    FrameTask t;
    t.number = f;
    t.source = source.Path(f);
    t.plate = plate && !o.plate_frames ? plate->Path(f) : o.clean_plate;
    if (output) t.output = output->Path(f);
    if (compare) t.compare = compare->Path(f);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// A file as the kernel knows it: device and inode, so that other spellings,
// symbolic and hard links of one file are one.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId &o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

std::optional<FileId> IdOf(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Everything that can be known before the first frame is checked here, so
// that a render node fails at once rather than on frame 900.
Plan Prepare(const Options &o) {
  Plan plan;
  plan.tasks = Tasks(o);
  std::map<FileId, std::string> inputs;
  // Headers of plain files are read now; a pipe is read only when its frame comes.
  const auto input = [&](const std::string &path, const char *role) -> std::optional<InputImage> {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    std::optional<InputImage> image;
    if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
      if (access(path.c_str(), R_OK) != 0) {
        throw Failure(kExitInput, std::string(role) + " '" + path + "' is not readable");
      }
    } else {
      image = OpenImage(path, role);
    }
    if (const std::optional<FileId> id = IdOf(path)) inputs.emplace(*id, path);
    return image;
  };

  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    const std::optional<InputImage> source = input(plan.tasks[i].source, "source");
    if (i > 0) continue;
    if (o.depth) {
      plan.depth = *o.depth;
    } else if (source) {
      plan.depth = DepthOfFile(source->spec);
    } else {
      throw Failure(kExitUsage,
                    "source '" + plan.tasks[0].source +
                        "' is not a plain file, so its depth is not known: give --depth");
    }
  }
  if (!o.clean_plate.empty()) {
    if (o.plate_frames) {
      plan.plate_mode = PlateMode::kAveraged;
      const FramePattern pattern = *FindPattern(o.clean_plate);
      for (int f = o.plate_frames->first; f <= o.plate_frames->last; ++f) {
        plan.average_paths.push_back(pattern.Path(f));
        input(plan.average_paths.back(), "clean plate");
      }
    } else if (FindPattern(o.clean_plate)) {
      plan.plate_mode = PlateMode::kPerFrame;
      for (const FrameTask &t : plan.tasks) input(t.plate, "clean plate");
    } else {
      plan.plate_mode = PlateMode::kSingle;
      input(o.clean_plate, "clean plate");
    }
  }

  std::set<std::string> outputs;
  for (const FrameTask &t : plan.tasks) {
    for (const auto &[path, role] :
         {std::pair<std::string, const char *>{t.output, "output"}, {t.compare, "contact sheet"}}) {
      if (path.empty()) continue;
      if (const std::optional<FileId> id = IdOf(path)) {
        const auto it = inputs.find(*id);
        if (it != inputs.end()) {
          throw Failure(kExitSameFile, std::string(role) + " '" + path + "' is the input '" +
                                           it->second + "'; refusing to overwrite an input");
        }
      }
      std::error_code ec;
      if (!outputs.insert(fs::weakly_canonical(path, ec).string()).second) {
        throw Failure(kExitUsage, "'" + path + "' would be written twice");
      }
      CheckWritable(path, role);
    }
  }
  plan.module = o.module.empty() ? sim::Module::DefaultPath() : o.module;
  return plan;
}

// ---- the averaged clean plate ------------------------------------------------

struct FloatImage {
  int width = 0, height = 0;
  std::vector<float> rgba;
};

FloatImage AveragePlate(const std::vector<std::string> &paths, const StopFlag &stop) {
  FloatImage average;
  std::vector<double> sum;
  for (const std::string &path : paths) {
    InputImage image = OpenImage(path, "clean plate");
    if (sum.empty()) {
      average.width = image.width();
      average.height = image.height();
      sum.assign(
          static_cast<std::size_t>(average.width) * static_cast<std::size_t>(average.height) * 4,
          0.0);
    } else if (image.width() != average.width || image.height() != average.height) {
      throw Failure(kExitConvert, "clean plate '" + path + "' is " + std::to_string(image.width()) +
                                      "x" + std::to_string(image.height()) +
                                      ", the first plate frame " + std::to_string(average.width) +
                                      "x" + std::to_string(average.height) +
                                      "; frames to average must match");
    }
    AccumulateRgba(image, sum, stop);
  }
  average.rgba.resize(sum.size());
  const double n = static_cast<double>(paths.size());
  for (std::size_t i = 0; i < sum.size(); ++i) average.rgba[i] = static_cast<float>(sum[i] / n);
  return average;
}

// ---- one frame ----------------------------------------------------------------

struct FrameRecord {
  FrameOutcome outcome;
  int source_w = 0, source_h = 0, plate_w = 0, plate_h = 0;
  double read_ms = 0, render_ms = 0, write_ms = 0;
};

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Float files hold linear light unless their colour space says otherwise.
bool LooksLinear(const OIIO::ImageSpec &spec, sim::Depth depth) {
  if (depth != sim::Depth::k32) return false;
  std::string cs = spec.get_string_attribute("oiio:ColorSpace");
  for (char &c : cs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (cs.empty())
    return spec.format == OIIO::TypeDesc::HALF || spec.format == OIIO::TypeDesc::FLOAT;
  return cs.compare(0, 3, "lin") == 0 || cs == "scene_linear" || cs == "acescg";
}

struct Context {
  const Options &options;
  const Plan &plan;
  const FloatImage *average = nullptr;
  const StopFlag &stop;
};

FrameRecord RenderOne(EffectInstance &effect, const Context &c, const FrameTask &task, int index) {
  FrameRecord record;
  const sim::Depth depth = c.plan.depth;
  auto t0 = std::chrono::steady_clock::now();
  InputImage source = OpenImage(task.source, "source");
  record.source_w = source.width();
  record.source_h = source.height();
  ReadPixels(source, effect.Source(depth, source.width(), source.height()), c.stop);

  bool fresh = false;
  switch (c.plan.plate_mode) {
    case PlateMode::kNone:
      break;
    case PlateMode::kSingle:
    case PlateMode::kPerFrame: {
      InputImage plate = OpenImage(task.plate, "clean plate");
      const PixelView view = effect.Plate(depth, plate.width(), plate.height(), &fresh);
      // One plate for every frame is read once per instance.
      if (fresh || c.plan.plate_mode == PlateMode::kPerFrame) ReadPixels(plate, view, c.stop);
      record.plate_w = plate.width();
      record.plate_h = plate.height();
      break;
    }
    case PlateMode::kAveraged: {
      const FloatImage &avg = *c.average;
      const PixelView view = effect.Plate(depth, avg.width, avg.height, &fresh);
      if (fresh) {
        for (int y = 0; y < avg.height; ++y) {
          FloatRgbaToHost(avg.rgba.data() +
                              static_cast<std::size_t>(y) * static_cast<std::size_t>(avg.width) * 4,
                          avg.width, depth, view.Row<uint8_t>(y));
        }
      }
      record.plate_w = avg.width;
      record.plate_h = avg.height;
      break;
    }
  }
  record.read_ms = MsSince(t0);

  t0 = std::chrono::steady_clock::now();
  record.outcome = effect.Render(index);
  record.render_ms = MsSince(t0);

  t0 = std::chrono::steady_clock::now();
  const PixelView result = effect.Output();
  if (!task.output.empty()) {
    const OIIO::TypeDesc type = c.options.depth ? TypeOfDepth(depth) : source.spec.format;
    WriteHostImage(task.output, OutputSpec(source, task.output, type), result, c.stop);
  }
  if (!task.compare.empty()) {
    SheetInputs sheet;
    sheet.source = effect.Source(depth, source.width(), source.height());
    PixelView plate_view;
    if (c.plan.plate_mode != PlateMode::kNone) {
      plate_view = effect.Plate(depth, record.plate_w, record.plate_h, &fresh);
      sheet.plate = &plate_view;
    }
    sheet.result = result;
    sheet.linear = LooksLinear(source.spec, depth);
    if (record.outcome.road == Road::kEqualized) sheet.sample = &record.outcome.sample;
    WriteContactSheet(task.compare, sheet, c.stop);
  }
  record.write_ms = MsSince(t0);
  return record;
}

// ---- the report ---------------------------------------------------------------

const char *RoadName(Road road) {
  switch (road) {
    case Road::kEqualized:
      return "equalized";
    case Road::kNoCleanPlate:
      return "no clean plate";
    case Road::kSizeMismatch:
      return "size mismatch";
    case Road::kPlateUnset:
      break;
  }
  return "clean plate unset";
}

std::string OneLine(std::string text) {
  for (char &ch : text) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return text;
}

class Reporter {
 public:
  Reporter(const Options &o, const Plan &plan, std::ostream &out, ProgressBar &bar)
      : o_(o), plan_(plan), out_(out), bar_(bar), records_(plan.tasks.size()) {}

  // Frames are reported in order, each as soon as it and all before it are done.
  void Done(std::size_t i, const FrameRecord &record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[i] = record;
    while (next_ < records_.size() && records_[next_]) {
      Print(next_, *records_[next_]);
      ++next_;
    }
  }

  void Summary(double total_ms) {
    if (o_.json) {
      PrintJson(total_ms);
      return;
    }
    if (o_.quiet) return;
    const FrameTask &first = plan_.tasks.front();
    bar_.Clear();
    if (plan_.tasks.size() == 1) {
      if (!first.output.empty()) out_ << "wrote " << first.output << "\n";
      if (!first.compare.empty()) out_ << "contact sheet " << first.compare << "\n";
    } else {
      const std::string n = std::to_string(plan_.tasks.size());
      if (!o_.output.empty()) out_ << "wrote " << n << " frames " << o_.output << "\n";
      if (!o_.compare.empty()) out_ << "contact sheets " << o_.compare << "\n";
    }
    if (first.output.empty() && first.compare.empty()) out_ << "nothing written (no -o)\n";
    out_.flush();
  }

 private:
  std::string ColorText(const FrameRecord &r) const {
    return "sample colour " + LockableColor(r.outcome.sample, plan_.depth) + " (" +
           HexColor(r.outcome.sample) + ")";
  }

  void Print(std::size_t i, const FrameRecord &r) {
    const FrameTask &task = plan_.tasks[i];
    if (r.outcome.road == Road::kSizeMismatch && first_mismatch_.empty()) {
      first_mismatch_ = task.number ? "frame " + std::to_string(*task.number) : "the frame";
    }
    const std::string message = OneLine(Utf8FromGbk(r.outcome.message));
    if (o_.json) return;
    if (o_.quiet) {  // the effect's word still counts: the output is not what was asked for
      if (!message.empty()) {
        std::cerr << (task.number ? "frame " + std::to_string(*task.number) + ": " : "")
                  << "effect message: " << message << "\n";
      }
      return;
    }
    const std::string prefix = task.number ? "frame " + std::to_string(*task.number) + ": " : "";
    std::string line;
    switch (r.outcome.road) {
      case Road::kEqualized:
        line = ColorText(r) + (o_.lock ? ", locked" : "");
        break;
      case Road::kNoCleanPlate:
        line = "no clean plate: source passed through";
        break;
      case Road::kSizeMismatch:
        line = "clean plate " + std::to_string(r.plate_w) + "x" + std::to_string(r.plate_h) +
               ", source " + std::to_string(r.source_w) + "x" + std::to_string(r.source_h) +
               ": source passed through, clean plate unset";
        break;
      case Road::kPlateUnset:
        // In parallel each instance meets the mismatch on a frame of its own.
        line = "clean plate unset by the effect on " +
               (o_.jobs == 1 ? first_mismatch_ : std::string("an earlier frame")) +
               ": source passed through";
        break;
    }
    bar_.Clear();
    if (!message.empty()) out_ << prefix << "effect message: " << message << "\n";
    out_ << prefix << line << "\n";
    out_.flush();
  }

  void PrintJson(double total_ms) {
    static const char *const kScreens[] = {"?", "red", "green", "blue"};
    static const char *const kDepths[] = {"8", "16", "32"};
    std::ostringstream j;
    j << "{\n  \"module\": " << JsonString(plan_.module)
      << ",\n  \"depth\": " << kDepths[static_cast<int>(plan_.depth)]
      << ",\n  \"screen\": " << JsonString(kScreens[o_.screen])
      << ",\n  \"locked\": " << (o_.lock ? "true" : "false") << ",\n  \"jobs\": " << o_.jobs
      << ",\n  \"frames\": [";
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (!records_[i]) continue;
      const FrameRecord &r = *records_[i];
      const FrameTask &t = plan_.tasks[i];
      const auto path = [](const std::string &p) {
        return p.empty() ? std::string("null") : JsonString(p);
      };
      j << (i ? "," : "") << "\n    {\"frame\": " << (t.number ? std::to_string(*t.number) : "null")
        << ", \"source\": " << JsonString(t.source) << ", \"clean_plate\": " << path(t.plate)
        << ", \"output\": " << path(t.output) << ", \"compare\": " << path(t.compare)
        << ",\n     \"road\": " << JsonString(RoadName(r.outcome.road)) << ", \"sample\": ["
        << JsonNumber(r.outcome.sample.redF) << ", " << JsonNumber(r.outcome.sample.greenF) << ", "
        << JsonNumber(r.outcome.sample.blueF)
        << "], \"sample_hex\": " << JsonString(HexColor(r.outcome.sample))
        << ", \"sample_lock\": " << JsonString(LockableColor(r.outcome.sample, plan_.depth))
        << ", \"sample_found\": " << (r.outcome.sample_found ? "true" : "false")
        << ",\n     \"message\": " << JsonString(Utf8FromGbk(r.outcome.message))
        << ", \"timings_ms\": {\"read\": " << JsonNumber(r.read_ms)
        << ", \"render\": " << JsonNumber(r.render_ms) << ", \"write\": " << JsonNumber(r.write_ms)
        << "}}";
    }
    j << "\n  ],\n  \"total_ms\": " << JsonNumber(total_ms) << "\n}\n";
    out_ << j.str();
    out_.flush();
  }

  const Options &o_;
  const Plan &plan_;
  std::ostream &out_;
  ProgressBar &bar_;
  std::mutex mutex_;
  std::vector<std::optional<FrameRecord>> records_;
  std::size_t next_ = 0;
  std::string first_mismatch_;
};

}  // namespace

int Run(const Options &o, std::ostream &out, StopFlag &stop) {
  if (o.help) {
    out << UsageText();
    return kExitOk;
  }
  if (o.info) {
    PrintModuleInfo(o.module.empty() ? sim::Module::DefaultPath() : o.module, out);
    return kExitOk;
  }
  const auto start = std::chrono::steady_clock::now();
  const Plan plan = Prepare(o);
  std::unique_ptr<sim::Module> module;
  try {
    module = std::make_unique<sim::Module>(plan.module);
  } catch (const std::exception &e) {
    std::ifstream file(plan.module, std::ios::binary);
    char magic[2] = {};
    if (file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z') {
      throw Failure(kExitModule, "cannot load module '" + plan.module +
                                     "': a Windows module runs only in the host application; "
                                     "render with Morvalen.so (--info reads the PiPL of this one)");
    }
    throw Failure(kExitModule, "cannot load module '" + plan.module + "': " + e.what());
  }

  FloatImage average;
  if (plan.plate_mode == PlateMode::kAveraged) average = AveragePlate(plan.average_paths, stop);

  const int workers = std::max(1, std::min<int>(o.jobs, static_cast<int>(plan.tasks.size())));
  ProgressBar bar(static_cast<int>(plan.tasks.size()), workers, !o.quiet && isatty(STDERR_FILENO));
  Reporter reporter(o, plan, out, bar);
  const Context context{o, plan, &average, stop};
  EffectSettings settings;
  settings.screen = o.screen;
  settings.sample = o.sample;
  settings.lock = o.lock;
  settings.clean_plate = plan.plate_mode != PlateMode::kNone;

  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::optional<Failure> failure;
  const auto work = [&](int w) {
    try {
      // One instance for all the frames this worker renders, as in the host.
      EffectInstance effect(
          module->entry(), settings, stop,
          [&bar, w](A_long current, A_long total) { bar.Rows(w, current, total); });
      for (std::size_t i = next++; i < plan.tasks.size(); i = next++) {
        stop.ThrowIfRaised();
        bar.FrameStarted(w);
        const FrameRecord record = RenderOne(effect, context, plan.tasks[i], static_cast<int>(i));
        bar.FrameDone(w);
        reporter.Done(i, record);
      }
      effect.Finish();
    } catch (const Failure &f) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = f;
      int expected = 0;
      stop.reason.compare_exchange_strong(expected, StopFlag::kStopForFailure);
    }
  };
  if (workers == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) threads.emplace_back(work, w);
    for (std::thread &t : threads) t.join();
  }
  bar.Finish();
  if (stop.reason.load() > 0) stop.ThrowIfRaised();  // interrupted wins over what it caused
  if (failure) throw *failure;
  reporter.Summary(MsSince(start));
  return kExitOk;
}

}  // namespace mrender
