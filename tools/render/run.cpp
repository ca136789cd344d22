#include "run.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "contact_sheet.h"
#include "effect_instance.h"
#include "image_io.h"
#include "info.h"
#include "plate.h"
#include "plate_files.h"
#include "plate_json.h"
#include "progress.h"
#include "text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace mrender {

namespace {

// ---- what to render ---------------------------------------------------------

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
  std::size_t per_worker = 0;
  std::size_t total = 0;
};

struct Plan {
  std::vector<FrameTask> tasks;
  PlateMode plate_mode = PlateMode::kNone;
  std::vector<std::string> average_paths;  // kAveraged: the frames averaged
  std::vector<std::string> made_paths;     // kMade: the source frames the plate is made from
  sim::Depth depth = sim::Depth::k8;
  std::optional<sim::Depth> file_depth;  // the first source's own
  std::string module;
  MemoryNeed memory;
  mtool::WriteSettings write;
};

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
    t.plate = o.plate_pattern && !o.plate_frames ? o.plate_pattern->Path(f) : o.clean_plate;
    if (o.output_pattern) t.output = o.output_pattern->Path(f);
    if (o.compare_pattern) t.compare = o.compare_pattern->Path(f);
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

// Whether `path` is one of the files `pattern` names, for any frame number
// at all: the folder the same file, the name the pattern's around digits.
bool NamedByPattern(const mtool::FramePattern &pattern, const std::string &path) {
  const fs::path pattern_path(pattern.before + "0" + pattern.after);
  const fs::path candidate(path);
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(pattern_path, ec).parent_path(), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(candidate, ec).parent_path(), ec);
  if (a != b) return false;
  const std::string before = fs::path(pattern.before + "0").filename().string();
  const std::string head = before.substr(0, before.size() - 1);
  const std::string &tail = pattern.after;
  const std::string name = candidate.filename().string();
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// A relative module path is a path: the loader would search its library
// folders for a bare name instead.
std::string ModulePath(const Options &o) {
  std::string path = o.module.empty() ? sim::Module::DefaultPath() : o.module;
  if (!path.empty() && path.find('/') == std::string::npos) path = "./" + path;
  return path;
}

std::string Bytes(std::size_t n) {
  if (n >= (std::size_t{1} << 30)) return fmt::format("{:.1f} GB", n / double(1 << 30));
  return fmt::format("{:.0f} MB", std::max(1.0, n / double(1 << 20)));
}

// What is left of the process's address-space limit, when it has one.
std::optional<std::size_t> AddressSpaceLeft() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::size_t used = 0;
  std::ifstream statm("/proc/self/statm");
  if (statm >> used) used *= static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

MemoryNeed EstimateMemory(int w, int h, sim::Depth depth, int workers, bool sheet, bool average) {
  MemoryNeed m;
  m.width = w;
  m.height = h;
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::size_t frame = pixels * static_cast<std::size_t>(sim::BytesPerPixel(depth));
  m.host_buffers = 3 * frame;
  m.scratch = 2 * frame;
  m.sheet = sheet ? 3 * pixels * 3 * sizeof(float) : 0;
  m.average = average ? pixels * 4 * (sizeof(double) + sizeof(float)) : 0;
  // Bands of file rows, a thread's stack and its allocator arena.
  constexpr std::size_t kWorkerOverhead = std::size_t{96} << 20;
  m.per_worker = m.host_buffers + m.scratch + m.sheet + kWorkerOverhead;
  m.total = static_cast<std::size_t>(workers) * m.per_worker + m.average;
  return m;
}

std::string DepthName(sim::Depth d) {
  return d == sim::Depth::k8 ? "8" : d == sim::Depth::k16 ? "16" : "32";
}

std::string MemoryText(const MemoryNeed &m, sim::Depth depth, int workers) {
  return fmt::format(
      "a {}x{} frame at {} bits needs {} per effect instance (host buffers 3 x {}, the effect's "
      "scratch maps 2 x {}{}){}",
      m.width, m.height, DepthName(depth), Bytes(m.per_worker), Bytes(m.host_buffers / 3),
      Bytes(m.scratch / 2), m.sheet ? ", contact sheet " + Bytes(m.sheet) : "",
      workers > 1 ? fmt::format(", {} with --jobs {}", Bytes(m.total), workers) : "");
}

class Report;

// Everything that can be known before the first frame is checked here, so
// that a render node fails at once rather than on frame 900.
Plan Prepare(const Options &o, Report &report);

// ---- the report ---------------------------------------------------------------

struct FrameRecord {
  FrameOutcome outcome;
  bool skipped = false;
  int source_w = 0, source_h = 0, plate_w = 0, plate_h = 0;
  std::size_t plate_non_finite = 0;
  double read_ms = 0, render_ms = 0, write_ms = 0;
  std::vector<std::string> warnings;
};

const char *RoadName(Road road) {
  switch (road) {
    case Road::kEqualized:
      return "equalized";
    case Road::kNoCleanPlate:
      return "no clean plate";
    case Road::kSizeMismatch:
      break;
  }
  return "size mismatch";
}

std::string OneLine(std::string text) {
  for (char &ch : text) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return text;
}

std::string FramePrefix(const FrameTask &task) {
  return task.number ? fmt::format("frame {}: ", *task.number) : std::string();
}

json Path(const std::string &p) { return p.empty() ? json(nullptr) : json(p); }

json FailureJson(const mtool::Failure &f) {
  return {{"exit_code", f.code},
          {"message", f.what()},
          {"frame", f.frame ? json(*f.frame) : json(nullptr)}};
}

json Header(const std::vector<std::string> &command_line) {
  return {{"tool", "morvalen-render"}, {"version", ToolVersion()}, {"command_line", command_line}};
}

// The report: per frame on stdout as the frames finish, in order, or one
// JSON document at the end whatever the end is.
class Report {
 public:
  Report(const Options &o, std::ostream &out) : o_(o), out_(out) {}

  // --clean-plate auto: the plate's report, as morvalen-plate --json gives it.
  void SetMadePlate(json made) {
    std::lock_guard<std::mutex> lock(mutex_);
    made_plate_ = std::move(made);
  }

  void Begin(const Plan &plan, ProgressBar *bar) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = &plan;
    bar_ = bar;
    records_.assign(plan.tasks.size(), std::nullopt);
  }

  // On stderr at once, and in the JSON.
  void Warn(const std::string &text, std::optional<int> frame = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bar_ != nullptr) bar_->Clear();
    std::cerr << "morvalen-render: warning: "
              << (frame ? fmt::format("frame {}: ", *frame) : std::string()) << text << "\n";
    if (!frame) warnings_.push_back(text);
  }

  // Frames are reported in order, each as soon as it and all before it are done.
  void Done(std::size_t i, const FrameRecord &record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[i] = record;
    while (next_ < records_.size() && records_[next_]) {
      Print(next_, *records_[next_]);
      ++next_;
    }
  }

  // The end of the run: a summary, or the JSON document with the failure in it.
  void Finish(const std::optional<mtool::Failure> &failure, double total_ms) {
    mtool::SetFinalReportStarted();
    std::lock_guard<std::mutex> lock(mutex_);
    if (bar_ != nullptr) bar_->Clear();
    if (o_.json) {
      out_ << Json(failure, total_ms).dump(2) << "\n";
      out_.flush();
      return;
    }
    if (failure || o_.quiet || plan_ == nullptr) return;
    const FrameTask &first = plan_->tasks.front();
    const std::size_t skipped = static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(),
                      [](const std::optional<FrameRecord> &r) { return r && r->skipped; }));
    const std::size_t rendered = plan_->tasks.size() - skipped;
    if (plan_->tasks.size() == 1) {
      if (skipped == 0) {
        if (!first.output.empty()) out_ << "wrote " << first.output << "\n";
        if (!first.compare.empty()) out_ << "contact sheet " << first.compare << "\n";
      }
    } else {
      if (!o_.output.empty())
        out_ << fmt::format("wrote {} frame{} {}\n", rendered, rendered == 1 ? "" : "s", o_.output);
      if (!o_.compare.empty()) out_ << "contact sheets " << o_.compare << "\n";
    }
    if (skipped > 0) {
      out_ << fmt::format("skipped {} frame{} whose output exists\n", skipped,
                          skipped == 1 ? "" : "s");
    }
    if (first.output.empty() && first.compare.empty()) out_ << "nothing written (no -o)\n";
    out_.flush();
  }

  // The document as it would be if the run ended now on `failure`.
  json Json(const std::optional<mtool::Failure> &failure, double total_ms) const {
    static const char *const kScreens[] = {"?", "red", "green", "blue"};
    json j = Header(o_.command_line);
    j["module"] = plan_ ? json(plan_->module) : json(nullptr);
    j["depth"] = plan_ ? json(std::stoi(DepthName(plan_->depth))) : json(nullptr);
    j["screen"] = kScreens[o_.screen];
    j["locked"] = o_.lock;
    j["jobs"] = o_.jobs;
    j["plate_frames"] =
        o_.plate_frames ? json{{"first", o_.plate_frames->first}, {"last", o_.plate_frames->last}}
                        : json(nullptr);
    if (plan_ != nullptr) {
      const MemoryNeed &m = plan_->memory;
      j["memory_bytes"] = {{"host_buffers", m.host_buffers}, {"scratch_maps", m.scratch},
                           {"contact_sheet", m.sheet},       {"averaged_plate", m.average},
                           {"per_instance", m.per_worker},   {"total", m.total}};
      j["memory_bytes"]["made_plate"] = m.made;
    }
    j["sample_auto"] = o_.sample_auto;
    j["made_plate"] = made_plate_;
    j["warnings"] = warnings_;
    json frames = json::array();
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i]) frames.push_back(FrameJson(plan_->tasks[i], *records_[i]));
    }
    j["frames"] = std::move(frames);
    j["failure"] = failure ? FailureJson(*failure) : json(nullptr);
    j["exit_code"] = failure ? failure->code : 0;
    j["total_ms"] = total_ms;
    return j;
  }

 private:
  json FrameJson(const FrameTask &t, const FrameRecord &r) const {
    json f = {{"frame", t.number ? json(*t.number) : json(nullptr)},
              {"source", t.source},
              {"clean_plate", Path(t.plate)},
              {"output", Path(t.output)},
              {"compare", Path(t.compare)}};
    if (r.skipped) {
      f["status"] = "skipped";
      return f;
    }
    f["status"] = "rendered";
    f["road"] = RoadName(r.outcome.road);
    f["sample"] = {r.outcome.sample.redF, r.outcome.sample.greenF, r.outcome.sample.blueF};
    f["sample_hex"] = mtool::HexColor(r.outcome.sample);
    f["sample_lock"] = mtool::LockableColor(r.outcome.sample, plan_->depth);
    f["sample_found"] = r.outcome.sample_found;
    f["message"] = mtool::Utf8FromGbk(r.outcome.message);
    f["warnings"] = r.warnings;
    f["timings_ms"] = {{"read", r.read_ms}, {"render", r.render_ms}, {"write", r.write_ms}};
    return f;
  }

  void Print(std::size_t i, const FrameRecord &r) {
    if (o_.json) return;
    const FrameTask &task = plan_->tasks[i];
    const std::string prefix = FramePrefix(task);
    const std::string message = OneLine(mtool::Utf8FromGbk(r.outcome.message));
    if (o_.quiet) {  // the effect's word still counts: the output is not what was asked for
      if (!message.empty()) std::cerr << prefix << "effect message: " << message << "\n";
      return;
    }
    std::string line;
    if (r.skipped) {
      line = "skipped: " + task.output + (task.output.empty() ? task.compare : "") + " exists";
    } else {
      switch (r.outcome.road) {
        case Road::kEqualized:
          line = "sample colour " + mtool::LockableColor(r.outcome.sample, plan_->depth) + " (" +
                 mtool::HexColor(r.outcome.sample) + ")" + (o_.lock ? ", locked" : "");
          break;
        case Road::kNoCleanPlate:
          line = "no clean plate: source passed through";
          break;
        case Road::kSizeMismatch:
          line = fmt::format("clean plate {}x{}, source {}x{}: source passed through", r.plate_w,
                             r.plate_h, r.source_w, r.source_h);
          break;
      }
    }
    if (bar_ != nullptr) bar_->Clear();
    if (!message.empty()) out_ << prefix << "effect message: " << message << "\n";
    out_ << prefix << line << "\n";
    out_.flush();
  }

  const Options &o_;
  std::ostream &out_;
  const Plan *plan_ = nullptr;
  ProgressBar *bar_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::optional<FrameRecord>> records_;
  std::vector<std::string> warnings_;
  json made_plate_ = nullptr;
  std::size_t next_ = 0;
};

// ---- checks before the first frame ----------------------------------------------

void WarnAboutSettings(const Options &o, const Plan &plan, Report &report) {
  if (o.sample_given && !o.lock) {
    report.Warn("--sample has no effect without --lock: the colour is found in the clean plate");
  }
  if (o.lock && plan.depth != sim::Depth::k32) {
    const double v[3] = {o.sample.redF, o.sample.greenF, o.sample.blueF};
    for (double c : v) {
      if (c < 0.0 || c > 1.0) {
        report.Warn(fmt::format(
            "--sample {},{},{} at {} bits: each component is limited to 0..1 ({} renders as {})",
            v[0], v[1], v[2], DepthName(plan.depth), c, std::clamp(c, 0.0, 1.0)));
        break;
      }
    }
  }
  if (plan.plate_mode == PlateMode::kNone && o.lock) {
    report.Warn("--lock without --clean-plate: the source passes through");
  }
}

// The source frames --clean-plate auto makes the plate from: --plate-frames
// of the source pattern, else the frames rendered, spread as morvalen-plate
// spreads them.
std::vector<std::string> MadePlatePaths(const Options &o) {
  if (!o.sequence()) return {o.source};
  std::vector<int> frames;
  if (o.made_plate_frames) {
    frames = mtool::SpreadFrames(*o.made_plate_frames, o.plate_max_frames);
  } else {
    std::vector<int> all = *o.frames;
    std::sort(all.begin(), all.end());
    const int n = static_cast<int>(all.size());
    for (int i : mtool::SpreadFrames(mtool::FrameRange{0, n - 1}, o.plate_max_frames)) {
      frames.push_back(all[static_cast<std::size_t>(i)]);
    }
  }
  std::vector<std::string> paths;
  for (int f : frames) paths.push_back(o.source_pattern->Path(f));
  return paths;
}

// --write-plate is an output like -o: never an input, never written twice.
void CheckPlateOutput(
    const Options &o, const std::map<FileId, std::string> &inputs,
    const std::vector<std::pair<const mtool::FramePattern *, std::string>> &patterns,
    const std::set<std::string> &outputs) {
  const std::string &path = o.write_plate;
  if (const std::optional<FileId> id = IdOf(path)) {
    const auto it = inputs.find(*id);
    if (it != inputs.end()) {
      throw mtool::Failure(
          mtool::kExitSameFile,
          "plate '" + path + "' is the input '" + it->second + "'; refusing to overwrite an input");
    }
  }
  for (const auto &[pattern, role] : patterns) {
    if (NamedByPattern(*pattern, path)) {
      throw mtool::Failure(
          mtool::kExitSameFile,
          fmt::format("plate '{}' is a frame of the {} pattern '{}{}{}'; refusing to "
                      "overwrite an input",
                      path, role, pattern->before, std::string(std::max(1, pattern->digits), '#'),
                      pattern->after));
    }
  }
  std::error_code ec;
  if (outputs.count(fs::weakly_canonical(path, ec).string()) > 0) {
    throw mtool::Failure(mtool::kExitUsage, "'" + path + "' would be written twice");
  }
  const fs::path folder = fs::path(path).parent_path();
  if (o.make_folders && !folder.empty() && !fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      throw mtool::Failure(mtool::kExitOutput,
                           fmt::format("cannot write plate '{}': cannot create folder '{}': {}",
                                       path, folder.string(), ec.message()));
    }
  }
  mtool::CheckWritable(path, "plate");
}

// What making the plate holds at once: each frame's screen in half
// precision (7 bytes a pixel), a frame being read, and the plate's images.
std::size_t MadePlateMemory(int w, int h, std::size_t frames) {
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  return pixels * (7 * frames + 4 * sizeof(double) + 4 * 4 * sizeof(float));
}

Plan Prepare(const Options &o, Report &report) {
  Plan plan;
  plan.tasks = Tasks(o);
  plan.write.compression = o.compression;
  plan.write.quality = o.quality;
  std::map<FileId, std::string> inputs;
  std::optional<mtool::InputImage> first_source;
  // Headers of plain files are read now; a pipe is read only when its frame comes.
  const auto input = [&](const std::string &path,
                         const char *role) -> std::optional<mtool::InputImage> {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    std::optional<mtool::InputImage> image;
    if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
      if (access(path.c_str(), R_OK) != 0) {
        throw mtool::Failure(mtool::kExitInput,
                             std::string(role) + " '" + path + "' is not readable");
      }
    } else {
      image = mtool::OpenImage(path, role, role == std::string("source") ? o.part : std::string());
    }
    if (const std::optional<FileId> id = IdOf(path)) inputs.emplace(*id, path);
    return image;
  };

  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    std::optional<mtool::InputImage> source = input(plan.tasks[i].source, "source");
    if (i > 0) continue;
    if (source) plan.file_depth = mtool::DepthOfFile(source->spec);
    if (o.depth) {
      plan.depth = *o.depth;
    } else if (source) {
      plan.depth = *plan.file_depth;
    } else {
      throw mtool::Failure(mtool::kExitUsage,
                           "source '" + plan.tasks[0].source +
                               "' is not a plain file, so its depth is not known: give --depth");
    }
    first_source = std::move(source);
  }
  if (!o.clean_plate.empty()) {
    if (o.plate_frames) {
      plan.plate_mode = PlateMode::kAveraged;
      for (int f = o.plate_frames->first; f <= o.plate_frames->last; ++f) {
        plan.average_paths.push_back(o.plate_pattern->Path(f));
        input(plan.average_paths.back(), "clean plate");
      }
    } else if (o.plate_pattern) {
      plan.plate_mode = PlateMode::kPerFrame;
      for (const FrameTask &t : plan.tasks) input(t.plate, "clean plate");
    } else {
      plan.plate_mode = PlateMode::kSingle;
      input(o.clean_plate, "clean plate");
    }
  }
  if (o.plate_auto) {
    plan.plate_mode = PlateMode::kMade;
    plan.made_paths = MadePlatePaths(o);
    for (const std::string &path : plan.made_paths) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec) && fs::exists(path, ec)) {
        throw mtool::Failure(mtool::kExitUsage,
                             "--clean-plate auto reads the source frames before the render: '" +
                                 path + "' is not a plain file");
      }
      input(path, "source");
    }
    for (FrameTask &t : plan.tasks) t.plate = o.write_plate.empty() ? "auto" : o.write_plate;
  }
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

  std::vector<std::pair<const mtool::FramePattern *, std::string>> input_patterns;
  if (o.source_pattern) input_patterns.emplace_back(&*o.source_pattern, "source");
  if (o.plate_pattern) input_patterns.emplace_back(&*o.plate_pattern, "clean plate");
  std::set<std::string> outputs;
  for (const FrameTask &t : plan.tasks) {
    for (const auto &[path, role] :
         {std::pair<std::string, const char *>{t.output, "output"}, {t.compare, "contact sheet"}}) {
      if (path.empty()) continue;
      if (const std::optional<FileId> id = IdOf(path)) {
        const auto it = inputs.find(*id);
        if (it != inputs.end()) {
          throw mtool::Failure(mtool::kExitSameFile, std::string(role) + " '" + path +
                                                         "' is the input '" + it->second +
                                                         "'; refusing to overwrite an input");
        }
      }
      // Every frame of an input pattern is an input, in the range or not.
      for (const auto &[pattern, input_role] : input_patterns) {
        if (NamedByPattern(*pattern, path)) {
          throw mtool::Failure(
              mtool::kExitSameFile,
              fmt::format("{} '{}' is a frame of the {} pattern '{}{}{}'; refusing to "
                          "overwrite an input",
                          role, path, input_role, pattern->before,
                          std::string(std::max(1, pattern->digits), '#'), pattern->after));
        }
      }
      std::error_code ec;
      if (!outputs.insert(fs::weakly_canonical(path, ec).string()).second) {
        throw mtool::Failure(mtool::kExitUsage, "'" + path + "' would be written twice");
      }
      if (o.make_folders) {
        const fs::path folder = fs::path(path).parent_path();
        if (!folder.empty() && !fs::exists(folder, ec)) {
          fs::create_directories(folder, ec);
          if (ec) {
            throw mtool::Failure(mtool::kExitOutput,
                                 fmt::format("cannot write {} '{}': cannot create folder "
                                             "'{}': {}",
                                             role, path, folder.string(), ec.message()));
          }
        }
      }
      mtool::CheckWritable(path, role);
      mtool::CheckWriteSettings(path, role, plan.write);
    }
  }
  if (!o.write_plate.empty()) CheckPlateOutput(o, inputs, input_patterns, outputs);
  plan.module = ModulePath(o);

  if (first_source) {
    const int workers = std::max(1, std::min<int>(o.jobs, static_cast<int>(plan.tasks.size())));
    plan.memory = EstimateMemory(first_source->width(), first_source->height(), plan.depth, workers,
                                 !o.compare.empty(), plan.plate_mode == PlateMode::kAveraged);
    if (plan.plate_mode == PlateMode::kMade) {
      plan.memory.made =
          MadePlateMemory(first_source->width(), first_source->height(), plan.made_paths.size());
      plan.memory.total += plan.memory.made;
    }
    const std::optional<std::size_t> left = AddressSpaceLeft();
    if (left && plan.memory.total > *left) {
      throw mtool::Failure(mtool::kExitMemory,
                           "not enough memory: " + MemoryText(plan.memory, plan.depth, workers) +
                               "; the address-space limit leaves " + Bytes(*left));
    }
    if (!o.output.empty() && first_source->extra_channels() > 0 &&
        !mtool::OutputKeepsChannels(plan.tasks.front().output)) {
      report.Warn(fmt::format(
          "source '{}' has {} channels besides R, G, B and A; '{}' holds "
          "only colour and alpha, so they are left out",
          first_source->path, first_source->extra_channels(), plan.tasks.front().output));
    }
    if (!o.output.empty() && first_source->parts > 1) {
      if (!mtool::OutputKeepsChannels(plan.tasks.front().output)) {
        report.Warn(
            fmt::format("source '{}' has {} parts; '{}' holds one, so only part {} is "
                        "written",
                        first_source->path, first_source->parts, plan.tasks.front().output,
                        first_source->part));
      } else {
        for (int i = 0; i < first_source->parts; ++i) {
          if (first_source->input->seek_subimage(i, 0) && first_source->input->spec().deep) {
            report.Warn(fmt::format("part {} of source '{}' is deep and is not copied", i,
                                    first_source->path));
          }
        }
        first_source->input->seek_subimage(first_source->part, 0);
      }
    }
  }
  return plan;
}

// ---- the averaged clean plate ------------------------------------------------

struct FloatImage {
  int width = 0, height = 0;
  std::vector<float> rgba;
};

FloatImage AveragePlate(const std::vector<std::string> &paths, const mtool::StopFlag &stop) {
  FloatImage average;
  std::vector<double> sum;
  for (const std::string &path : paths) {
    mtool::InputImage image = mtool::OpenImage(path, "clean plate", "");
    if (sum.empty()) {
      average.width = image.width();
      average.height = image.height();
      sum.assign(
          static_cast<std::size_t>(average.width) * static_cast<std::size_t>(average.height) * 4,
          0.0);
    } else if (image.width() != average.width || image.height() != average.height) {
      throw mtool::Failure(
          mtool::kExitConvert,
          fmt::format("clean plate '{}' is {}x{}, the first plate frame "
                      "{}x{}; frames to average must match",
                      path, image.width(), image.height(), average.width, average.height));
    }
    mtool::AccumulateRgba(image, sum, stop);
  }
  average.rgba.resize(sum.size());
  const double n = static_cast<double>(paths.size());
  for (std::size_t i = 0; i < sum.size(); ++i) average.rgba[i] = static_cast<float>(sum[i] / n);
  return average;
}

// ---- the made clean plate and the robust sample colour ----------------------------

std::string Percent(double share) { return fmt::format("{:.1f} %", 100.0 * share); }

// Makes the plate as morvalen-plate would, keeps it if asked, and reports it.
mtool::FilePlate MakeThePlate(const Options &o, const Plan &plan, Report &report, std::ostream &out,
                              const mtool::StopFlag &stop) {
  mtool::FilePlate made =
      mtool::MakePlateFromFiles(plan.made_paths, o.screen, o.plate_options, stop, o.part);
  if (!o.write_plate.empty()) mtool::WritePlate(o.write_plate, made.first, made.plate.image, stop);
  const mplate::PlateReport &r = made.plate.report;
  json j = mtool::ReportJson(r, plan.made_paths, o.screen, plan.depth);
  j["plate"] = Path(o.write_plate);
  report.SetMadePlate(std::move(j));
  for (const std::string &w : mplate::PlateWarnings(r, o.screen)) report.Warn(w);
  if (!o.json && !o.quiet) {
    out << fmt::format(
        "clean plate made from {} frame{}: screen level {:.4f} {}, coverage {} measured, {} "
        "filled in {} area{}\n",
        r.frames, r.frames == 1 ? "" : "s", r.level.screen_value, mplate::ScreenName(o.screen),
        Percent(r.coverage()), Percent(1.0 - r.coverage()), r.areas.size(),
        r.areas.size() == 1 ? "" : "s");
    if (!o.write_plate.empty()) out << "wrote plate " << o.write_plate << "\n";
    out.flush();
  }
  return made;
}

// --sample auto: the robust colour of the plate as the host gets it, moved
// to what a locked render at the depth holds (the effect truncates).
AEGP_ColorVal AutoSample(const Options &o, const Plan &plan,
                         const std::optional<mtool::FilePlate> &made, const FloatImage &average,
                         Report &report, const mtool::StopFlag &stop) {
  mplate::Rgb colour;
  if (plan.plate_mode == PlateMode::kMade) {
    colour = made->plate.report.sample;
  } else if (plan.plate_mode == PlateMode::kAveraged) {
    mplate::Image image(average.width, average.height);
    image.rgba = average.rgba;
    colour = mplate::OrFail(mplate::RobustSampleColour(image, o.screen));
  } else {  // one plate, or the first of per-frame plates: the shot gets one colour
    mtool::InputImage file = mtool::OpenImage(plan.tasks.front().plate, "clean plate", "");
    colour = mplate::OrFail(mplate::RobustSampleColour(mtool::ReadFrame(file, stop), o.screen));
  }
  const mplate::Rgb lockable = mtool::NearestLockable(colour, plan.depth);
  const AEGP_ColorVal value{1.0, lockable.r, lockable.g, lockable.b};
  if (!mplate::DominatedByScreen(lockable, o.screen)) {
    const std::string text = fmt::format(
        "the sample colour {} (--sample auto) is not dominated by the {} channel: the clean "
        "plate does not look like the screen",
        mtool::LockableColor(value, plan.depth), mplate::ScreenName(o.screen));
    if (o.strict) throw mtool::Failure(mtool::kExitStrict, text + " (--strict)");
    report.Warn(text);
  }
  return value;
}

// ---- one frame ----------------------------------------------------------------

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

std::size_t NonFinite(const std::vector<float> &values) {
  return static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); }));
}

bool AnyTranslucent(const mtool::PixelView &view) {
  for (int y = 0; y < view.height; ++y) {
    for (int x = 0; x < view.width; ++x) {
      switch (view.depth) {
        case sim::Depth::k8:
          if (view.Row<PF_Pixel8>(y)[x].alpha != 255) return true;
          break;
        case sim::Depth::k16:
          if (view.Row<PF_Pixel16>(y)[x].alpha != 32768) return true;
          break;
        case sim::Depth::k32:
          if (view.Row<PF_PixelFloat>(y)[x].alpha != 1.0f) return true;
          break;
      }
    }
  }
  return false;
}

// Whether the screen channel is the largest of the colour's three.
bool ScreenDominates(const AEGP_ColorVal &c, A_long screen) {
  const double v[3] = {c.redF, c.greenF, c.blueF};
  const int s = static_cast<int>(screen) - 1;
  return v[s] > v[(s + 1) % 3] && v[s] > v[(s + 2) % 3];
}

struct Context {
  const Options &options;
  const Plan &plan;
  const FloatImage *average = nullptr;
  const mtool::StopFlag &stop;
  Report &report;
  std::atomic<bool> &alpha_warned;
  std::atomic<bool> &type_warned;
  std::vector<std::size_t> &plate_non_finite;  // per worker: its plate as last read
  std::size_t average_non_finite = 0;
  const mplate::Image *made = nullptr;
};

// Whether a frame's outputs are all there and open as images.
bool OutputsExist(const FrameTask &task) {
  for (const std::string *path : {&task.output, &task.compare}) {
    if (path->empty()) continue;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return false;
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(*path);
    if (!in) {
      OIIO::geterror();
      return false;
    }
  }
  return true;
}

// A restarted task whose every output (and kept plate) is there need not
// make the plate from its frames again.
bool NothingToMake(const Options &o, const Plan &plan) {
  std::error_code ec;
  if (!o.skip_existing || (!o.write_plate.empty() && !fs::is_regular_file(o.write_plate, ec)))
    return false;
  return std::all_of(plan.tasks.begin(), plan.tasks.end(), OutputsExist);
}

FrameRecord RenderOne(EffectInstance &effect, const Context &c, const FrameTask &task, int index,
                      ProgressBar &bar, int worker) {
  FrameRecord record;
  const Options &o = c.options;
  if (o.skip_existing && OutputsExist(task)) {
    record.skipped = true;
    return record;
  }
  const sim::Depth depth = c.plan.depth;
  const auto issue = [&](const std::string &text) {
    if (o.strict) {
      mtool::Failure f(mtool::kExitStrict, FramePrefix(task) + text + " (--strict)");
      f.frame = task.number;
      throw f;
    }
    record.warnings.push_back(text);
    c.report.Warn(text, task.number);
  };
  auto t0 = std::chrono::steady_clock::now();
  mtool::InputImage source = mtool::OpenImage(task.source, "source", o.part);
  record.source_w = source.width();
  record.source_h = source.height();
  const mtool::PixelView source_view = effect.Source(depth, source.width(), source.height());
  const std::size_t source_non_finite = mtool::ReadPixels(source, source_view, c.stop);

  bool fresh = false;
  mtool::PixelView plate_view;
  switch (c.plan.plate_mode) {
    case PlateMode::kNone:
      break;
    case PlateMode::kSingle:
    case PlateMode::kPerFrame: {
      mtool::InputImage plate = mtool::OpenImage(task.plate, "clean plate", "");
      plate_view = effect.Plate(depth, plate.width(), plate.height(), &fresh);
      // One plate for every frame is read once per instance.
      std::size_t &plate_non_finite = c.plate_non_finite[static_cast<std::size_t>(worker)];
      if (fresh || c.plan.plate_mode == PlateMode::kPerFrame)
        plate_non_finite = mtool::ReadPixels(plate, plate_view, c.stop);
      record.plate_non_finite = plate_non_finite;
      record.plate_w = plate.width();
      record.plate_h = plate.height();
      break;
    }
    case PlateMode::kAveraged: {
      const FloatImage &avg = *c.average;
      plate_view = effect.Plate(depth, avg.width, avg.height, &fresh);
      if (fresh) {
        for (int y = 0; y < avg.height; ++y) {
          mtool::FloatRgbaToHost(avg.rgba.data() + static_cast<std::size_t>(y) *
                                                       static_cast<std::size_t>(avg.width) * 4,
                                 avg.width, depth, plate_view.Row<uint8_t>(y));
        }
      }
      record.plate_w = avg.width;
      record.plate_h = avg.height;
      record.plate_non_finite = c.average_non_finite;
      break;
    }
    case PlateMode::kMade: {
      if (c.made == nullptr) {  // every output was there when the run began
        const std::string outputs = task.output.empty() || task.compare.empty()
                                        ? "'" + task.output + task.compare + "'"
                                        : "'" + task.output + "' or '" + task.compare + "'";
        throw mtool::Failure(mtool::kExitOutput, FramePrefix(task) + "output " + outputs +
                                                     " went missing during the run; run again");
      }
      const mplate::Image &made = *c.made;
      plate_view = effect.Plate(depth, made.width, made.height, &fresh);
      if (fresh) mtool::PlateToHost(made, plate_view);
      record.plate_w = made.width;
      record.plate_h = made.height;
      break;
    }
  }
  record.read_ms = MsSince(t0);
  if (source_non_finite > 0) {
    issue(fmt::format("source '{}' holds {} non-finite values (NaN or Inf)", task.source,
                      source_non_finite));
  }
  if (record.plate_non_finite > 0) {
    issue(
        fmt::format("clean plate holds {} non-finite values (NaN or Inf); the found colour "
                    "and every corrected pixel would be NaN",
                    record.plate_non_finite));
  }
  if (o.depth && c.plan.file_depth && *o.depth != mtool::DepthOfFile(source.spec) &&
      c.plan.plate_mode != PlateMode::kNone && source.has_alpha() && !c.alpha_warned.load() &&
      AnyTranslucent(source_view) && !c.alpha_warned.exchange(true)) {
    c.report.Warn(fmt::format(
        "--depth {} on a {}-bit source with alpha: {}", DepthName(depth),
        DepthName(mtool::DepthOfFile(source.spec)),
        depth == sim::Depth::k32
            ? "at 32 bits the result's alpha is the clean plate's alpha"
            : "at 8 and 16 bits the result's alpha is the source's plus the plate's weighted by "
              "visibility (at its own 32 bits it would be the clean plate's alpha)"));
  }

  t0 = std::chrono::steady_clock::now();
  record.outcome = effect.Render(index);
  record.render_ms = MsSince(t0);
  if (record.outcome.road == Road::kSizeMismatch) {
    issue(fmt::format("clean plate {}x{} refused for the source's {}x{}", record.plate_w,
                      record.plate_h, record.source_w, record.source_h));
  }
  if (record.outcome.road == Road::kEqualized && !o.lock &&
      !ScreenDominates(record.outcome.sample, o.screen)) {
    issue("the found colour " + mtool::LockableColor(record.outcome.sample, depth) +
          " is not dominated by the screen channel: the clean plate does not look like the "
          "screen");
  }

  bar.Writing(worker);
  t0 = std::chrono::steady_clock::now();
  const mtool::PixelView result = effect.Output();
  if (!task.output.empty()) {
    const OIIO::TypeDesc type = o.depth ? mtool::TypeOfDepth(depth) : source.spec.format;
    const OIIO::ImageSpec spec = mtool::OutputSpec(source, task.output, type, c.plan.write);
    const OIIO::TypeDesc written = mtool::WrittenType(task.output, spec);
    if (written != type && !c.type_warned.exchange(true)) {
      c.report.Warn(fmt::format("'{}' cannot hold {}: written as {}", task.output, type.c_str(),
                                written.c_str()));
    }
    mtool::WriteHostImage(task.output, spec, source, result, c.stop);
  }
  if (!task.compare.empty()) {
    SheetInputs sheet;
    sheet.source = source_view;
    if (c.plan.plate_mode != PlateMode::kNone) sheet.plate = &plate_view;
    sheet.result = result;
    sheet.linear = LooksLinear(source.spec, depth);
    if (record.outcome.road == Road::kEqualized) sheet.sample = &record.outcome.sample;
    WriteContactSheet(task.compare, sheet, c.stop);
  }
  record.write_ms = MsSince(t0);
  return record;
}

// ---- the last-resort reports for a second signal before the workers start -------

void ArmLastResortReport(const Report &report) {
  const auto doc = [&](int signal) {
    mtool::Failure f(128 + signal, mtool::SignalWord(signal));
    return report.Json(f, 0.0).dump(2) + "\n";
  };
  mtool::SetLastResortReport(doc(SIGINT), doc(SIGTERM), doc(SIGHUP));
}

}  // namespace

std::string EarlyFailureJson(const std::vector<std::string> &command_line,
                             const mtool::Failure &failure) {
  json j = Header(command_line);
  j["frames"] = json::array();
  j["warnings"] = json::array();
  j["failure"] = FailureJson(failure);
  j["exit_code"] = failure.code;
  return j.dump(2) + "\n";
}

int Run(const Options &o, std::ostream &out, mtool::StopFlag &stop) {
  if (o.help) {
    out << UsageText();
    return mtool::kExitOk;
  }
  if (o.version) {
    out << "morvalen-render " << ToolVersion() << "\n";
    return mtool::kExitOk;
  }
  const auto start = std::chrono::steady_clock::now();
  Report report(o, out);
  const auto fail = [&](mtool::Failure f) {
    report.Finish(f, MsSince(start));
    std::cerr << "morvalen-render: " << f.what() << "\n";
    return f.code;
  };
  if (o.info) {
    try {
      PrintModuleInfo(ModulePath(o), out, o.json);
      return mtool::kExitOk;
    } catch (const mtool::Failure &f) {
      if (o.json) out << EarlyFailureJson(o.command_line, f);
      std::cerr << "morvalen-render: " << f.what() << "\n";
      return f.code;
    }
  }
  if (o.json) ArmLastResortReport(report);

  std::optional<Plan> plan_store;
  std::unique_ptr<sim::Module> module;
  FloatImage average;
  std::optional<mtool::FilePlate> made;
  std::optional<AEGP_ColorVal> auto_sample;
  try {
    plan_store = Prepare(o, report);
    if (o.json) {
      report.Begin(*plan_store, nullptr);
      ArmLastResortReport(report);
    }
    const Plan &plan = *plan_store;
    WarnAboutSettings(o, plan, report);
    try {
      module = std::make_unique<sim::Module>(plan.module);
    } catch (const std::exception &e) {
      std::ifstream file(plan.module, std::ios::binary);
      char magic[2] = {};
      if (file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z') {
        throw mtool::Failure(mtool::kExitModule,
                             "cannot load module '" + plan.module +
                                 "': a Windows module runs only in the host application; "
                                 "render with Morvalen.so (--info reads the PiPL of this "
                                 "one)");
      }
      throw mtool::Failure(mtool::kExitModule,
                           "cannot load module '" + plan.module + "': " + e.what());
    }
    if (plan.plate_mode == PlateMode::kAveraged) average = AveragePlate(plan.average_paths, stop);
    const bool make = plan.plate_mode == PlateMode::kMade && !NothingToMake(o, plan);
    if (make) made = MakeThePlate(o, plan, report, out, stop);
    if (o.sample_auto && (made || plan.plate_mode != PlateMode::kMade))
      auto_sample = AutoSample(o, plan, made, average, report, stop);
    stop.ThrowIfRaised();
  } catch (const mtool::Failure &f) {
    // A read cut short by the signal fails too; the signal is the reason.
    if (const int r = stop.reason.load(); r > 0)
      return fail(mtool::Failure(128 + r, mtool::SignalWord(r)));
    return fail(f);
  } catch (const std::bad_alloc &) {
    return fail(mtool::Failure(mtool::kExitMemory, "not enough memory to prepare the render"));
  }
  const Plan &plan = *plan_store;

  const int workers = std::max(1, std::min<int>(o.jobs, static_cast<int>(plan.tasks.size())));
  ProgressBar bar(static_cast<int>(plan.tasks.size()), workers, !o.quiet && isatty(STDERR_FILENO));
  report.Begin(plan, &bar);
  std::atomic<bool> alpha_warned{false}, type_warned{false};
  std::vector<std::size_t> plate_non_finite(static_cast<std::size_t>(workers), 0);
  const Context context{o,
                        plan,
                        &average,
                        stop,
                        report,
                        alpha_warned,
                        type_warned,
                        plate_non_finite,
                        NonFinite(average.rgba),
                        made ? &made->plate.image : nullptr};
  EffectSettings settings;
  settings.screen = o.screen;
  settings.sample = o.sample;
  settings.lock = o.lock;
  if (auto_sample) settings.sample = *auto_sample;
  settings.clean_plate = plan.plate_mode != PlateMode::kNone;

  std::atomic<std::size_t> next{0};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  int running = workers;
  std::optional<mtool::Failure> failure;
  const auto record_failure = [&](mtool::Failure f) {
    std::lock_guard<std::mutex> lock(done_mutex);
    if (!failure) failure = std::move(f);
    int expected = 0;
    stop.reason.compare_exchange_strong(expected, mtool::StopFlag::kStopForFailure);
  };
  // What frame `index` needs, which may be more than the first frame did.
  const auto need_text = [&](std::size_t index) {
    MemoryNeed need = plan.memory;
    if (index < plan.tasks.size()) {
      try {
        const mtool::InputImage header =
            mtool::OpenImage(plan.tasks[index].source, "source", o.part);
        need = EstimateMemory(header.width(), header.height(), plan.depth, workers,
                              !o.compare.empty(), plan.plate_mode == PlateMode::kAveraged);
      } catch (...) {
      }
    }
    return MemoryText(need, plan.depth, workers);
  };
  const auto work = [&](int w) {
    std::optional<int> frame;
    std::size_t index = plan.tasks.size();
    try {
      // One instance for all the frames this worker renders, as in the host.
      EffectInstance effect(
          module->entry(), settings, stop,
          [&bar, w](A_long current, A_long total) { bar.Rows(w, current, total); });
      for (std::size_t i = next++; i < plan.tasks.size(); i = next++) {
        frame = plan.tasks[i].number;
        index = i;
        stop.ThrowIfRaised();
        bar.FrameStarted(w);
        const FrameRecord record =
            RenderOne(effect, context, plan.tasks[i], static_cast<int>(i), bar, w);
        bar.FrameDone(w);
        report.Done(i, record);
      }
      frame.reset();
      index = plan.tasks.size();
      effect.Finish();
    } catch (mtool::Failure &f) {
      if (f.code == mtool::kExitMemory)
        f = mtool::Failure(f.code, f.what() + ("; " + need_text(index)));
      f.frame = frame;
      record_failure(f);
    } catch (const std::bad_alloc &) {
      mtool::Failure f(mtool::kExitMemory,
                       FramePrefix(index < plan.tasks.size() ? plan.tasks[index] : FrameTask{}) +
                           "not enough memory: " + need_text(index));
      f.frame = frame;
      record_failure(f);
    }
    std::lock_guard<std::mutex> lock(done_mutex);
    --running;
    done_cv.notify_all();
  };

  // The workers take the signals' effects through the stop flag; the main
  // thread only waits, so that it can end the run on a second signal even
  // when a worker is stuck in a read.
  std::vector<std::thread> threads;
  {
    const mtool::StopSignalsHeld held;  // the workers start with them held
    for (int w = 0; w < workers; ++w) threads.emplace_back(work, w);
  }
  // Until the run's own report is out, a second signal is the main thread's
  // to handle, also once the workers are done and the report not yet begun.
  struct MainWaiting {
    MainWaiting() { mtool::SetMainThreadWaiting(true); }
    ~MainWaiting() { mtool::SetMainThreadWaiting(false); }
  } const waiting;
  {
    std::unique_lock<std::mutex> lock(done_mutex);
    while (running > 0) {
      done_cv.wait_for(lock, std::chrono::milliseconds(20));
      if (const int hard = stop.hard.load()) {
        // Asked twice: no waiting for the workers. Nothing of theirs is left behind.
        mtool::TempFiles::RemoveAll();
        const int first = stop.reason.load() > 0 ? stop.reason.load() : hard;
        lock.unlock();
        const mtool::Failure f(128 + first, mtool::SignalWord(first));
        report.Finish(f, MsSince(start));
        std::cerr << "morvalen-render: " << f.what() << "\n";
        std::cerr.flush();
        _exit(f.code);
      }
    }
  }
  for (std::thread &t : threads) t.join();
  bar.Finish();
  if (stop.reason.load() > 0) {  // interrupted wins over what it caused
    const int r = stop.reason.load();
    return fail(mtool::Failure(128 + r, mtool::SignalWord(r)));
  }
  if (failure) return fail(*failure);
  report.Finish(std::nullopt, MsSince(start));
  return mtool::kExitOk;
}

}  // namespace mrender
