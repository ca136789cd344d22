/*
 * Keeps what the jobs and commands of a shot share on disk: the plan, the attempt records of each
 * task, and the registry that leads from a job id to a state folder. Submit writes the plan
 * through ToJson and WriteFileAtomically; later FindShot gives the folder and LoadPlan reads the
 * plan back. Of the two readers, TryReadJson returns nothing for a missing or broken file and
 * ReadJson throws.
 */
#include "shot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace mfarm {

// Takes the longest run of one step from each starting frame. 1,2,3,4,10,20,30 becomes
// 1-4,10-30x10.
std::string FramesText(const std::vector<int> &frames) {
  std::string text;
  std::size_t i = 0;
  while (i < frames.size()) {
    std::size_t j = i + 1;
    // Subtracted as long, because the distance between two int frames may not fit an int.
    const long step = j < frames.size() ? long(frames[j]) - frames[i] : 1;
    // A repeated or falling frame gives a step below 1 and is written alone, so 5,3 stays 5,3 and
    // the order is kept.
    if (step >= 1) {
      while (j + 1 < frames.size() && long(frames[j + 1]) - frames[j] == step) ++j;
    }
    if (!text.empty()) text += ',';
    if (step < 1 || j == i + 1) {
      // One frame on its own (two in a row read better as a pair than a range).
      text += std::to_string(frames[i]);
      // Only the first of a pair is written, as the second may begin a longer run: 1,5,6,7 becomes
      // 1,5-7.
      i += 1;
      continue;
    }
    text += std::to_string(frames[i]) + "-" + std::to_string(frames[j]);
    if (step > 1) text += "x" + std::to_string(step);
    i = j + 1;
  }
  return text;
}

// `size` must be at least 1, or the loop would not advance; submit's --chunk sees to that. 25
// frames by 10 give groups of 10, 10 and 5.
std::vector<std::vector<int>> Chunks(const std::vector<int> &frames, int size) {
  std::vector<std::vector<int>> chunks;
  for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(size)) {
    const std::size_t end = std::min(frames.size(), i + static_cast<std::size_t>(size));
    chunks.emplace_back(frames.begin() + static_cast<long>(i),
                        frames.begin() + static_cast<long>(end));
  }
  return chunks;
}

json ToJson(const Plan &p) {
  return {{"cwd", p.cwd},
          {"render", p.render},
          {"plate", p.plate},
          {"source", p.source},
          {"output", p.output},
          {"frames", p.frames},
          {"chunks", p.chunks},
          {"render_args", p.render_args},
          {"plate_args", p.plate_args},
          {"plate_file", p.plate_file},
          {"retries", p.retries}};
}

// The keys must match those in ToJson. A missing key and a value of the wrong type both end in the
// same Error.
Plan PlanFromJson(const json &j) {
  Plan p;
  try {
    p.cwd = j.at("cwd").get<std::string>();
    p.render = j.at("render").get<std::string>();
    p.plate = j.at("plate").get<std::string>();
    p.source = j.at("source").get<std::string>();
    p.output = j.at("output").get<std::string>();
    p.frames = j.at("frames").get<std::vector<int>>();
    p.chunks = j.at("chunks").get<std::vector<std::vector<int>>>();
    p.render_args = j.at("render_args").get<std::vector<std::string>>();
    p.plate_args = j.at("plate_args").get<std::vector<std::string>>();
    p.plate_file = j.at("plate_file").get<std::string>();
    p.retries = j.at("retries").get<int>();
  } catch (const json::exception &e) {
    throw Error(kExitNotFound, std::string("the shot's plan is damaged: ") + e.what());
  }
  return p;
}

std::vector<std::string> ChunkCommand(const Plan &plan, const std::vector<int> &frames) {
  std::vector<std::string> argv{plan.render};
  argv.insert(argv.end(), plan.render_args.begin(), plan.render_args.end());
  argv.push_back("--frames");
  // MakePlan keeps the user's own --frames out of render_args, so this list is the only one.
  argv.push_back(FramesText(frames));
  return argv;
}

std::vector<std::string> PlateCommand(const Plan &plan) {
  std::vector<std::string> argv{plan.plate};
  argv.insert(argv.end(), plan.plate_args.begin(), plan.plate_args.end());
  return argv;
}

std::string Text(const json &j) {
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void WriteFileAtomically(const std::string &path, const std::string &text) {
  // The temporary file lies beside the target because a rename replaces a file in one step only
  // within one file system. The process id keeps two writers on one machine apart.
  const std::string temp = path + ".partial-" + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(kExitState, "cannot write " + temp + ": " + std::strerror(errno));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands on the left so that it runs even after a failed write.
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    const int error = ok ? errno : saved;
    unlink(temp.c_str());
    throw Error(kExitState, "cannot write " + path + ": " + std::strerror(error));
  }
}

std::optional<json> TryReadJson(const std::string &path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // With exceptions turned off, a parse error gives a discarded value, which is then treated like
  // a missing file.
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

json ReadJson(const std::string &path) {
  std::optional<json> j = TryReadJson(path);
  if (!j) throw Error(kExitNotFound, "cannot read " + path);
  return *j;
}

Plan LoadPlan(const std::string &state) { return PlanFromJson(ReadJson(state + "/plan.json")); }

std::string TaskFolder(const std::string &state, const std::string &task) {
  return state + "/tasks/" + task;
}

std::vector<json> Attempts(const std::string &state, const std::string &task) {
  std::vector<std::pair<int, json>> found;
  std::error_code ec;
  // A task that has no folder yet gives an empty loop through `ec`, and so no attempts.
  for (const auto &entry : fs::directory_iterator(TaskFolder(state, task), ec)) {
    const std::string name = entry.path().filename().string();
    int n = 0;
    // sscanf is content once it has the number, so the name is rebuilt and compared: this leaves
    // out attempt-1.json.partial-77 and attempt-01.json.
    if (std::sscanf(name.c_str(), "attempt-%d.json", &n) != 1 ||
        name != "attempt-" + std::to_string(n) + ".json")
      continue;
    if (std::optional<json> j = TryReadJson(entry.path().string())) found.emplace_back(n, *j);
  }
  // Folder order is arbitrary, and Measure takes the last element as the newest attempt. By
  // number, 10 comes after 2.
  std::sort(found.begin(), found.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<json> attempts;
  for (auto &f : found) attempts.push_back(std::move(f.second));
  return attempts;
}

}  // namespace mfarm

namespace mfarm {

// Relative values are passed over. An empty result means there is no registry, which callers must
// test for.
std::string RegistryFolder() {
  const char *xdg = std::getenv("XDG_STATE_HOME");
  const char *home = std::getenv("HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/morvalen-farm/jobs";
  if (home && *home == '/') return std::string(home) + "/.local/state/morvalen-farm/jobs";
  return "";
}

std::string FindShot(const std::string &job) {
  std::error_code ec;
  // A folder wins over a job id, so a folder named 123 that holds a plan is taken before job 123.
  if (fs::is_regular_file(fs::path(job) / "plan.json", ec)) return fs::absolute(job, ec).string();
  bool id = !job.empty();
  for (char c : job)
    if (!std::isdigit(static_cast<unsigned char>(c))) id = false;
  if (id && !RegistryFolder().empty()) {
    std::ifstream in(RegistryFolder() + "/" + job);
    std::string state;
    // An entry whose state folder has since been removed counts as an unknown shot.
    if (std::getline(in, state) && fs::is_regular_file(fs::path(state) / "plan.json", ec))
      return state;
  }
  throw Error(kExitNotFound, "no shot known as '" + job + "': give the job id submit printed " +
                                 "(on this machine) or the shot's state folder");
}

}  // namespace mfarm
