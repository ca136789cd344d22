// A shot as the farm sees it: the frames (read and named as every tool
// reads and names them), their chunks, and the plan every job of the graph reads from the shot's
// state folder.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames.h"

namespace mfarm {

enum ExitCode {
  kExitDone = 0,
  kExitIncomplete = 1,  // frames missing or failed
  kExitUsage = 2,
  kExitScheduler = 3,  // Slurm refused or could not be reached
  kExitNotFound = 4,   // no such shot, or no report yet
  kExitState = 5,      // the state folder cannot be written
};

struct Error : std::runtime_error {
  Error(int exit_code, const std::string &message) : std::runtime_error(message), code(exit_code) {}
  int code;
};

// The shortest --frames text for `frames`, runs of one step joined by commas.
std::string FramesText(const std::vector<int> &frames);

// Consecutive groups of at most `size` frames.
std::vector<std::vector<int>> Chunks(const std::vector<int> &frames, int size);

// What every job of a shot reads: written once by submit, never changed.
struct Plan {
  std::string cwd;            // every job runs here, so relative paths mean what they meant
  std::string render, plate;  // the tools, absolute
  std::string source, output;
  std::vector<int> frames;
  std::vector<std::vector<int>> chunks;
  std::vector<std::string> render_args;  // all but --frames, which each chunk adds
  std::vector<std::string> plate_args;   // empty: no plate job
  std::string plate_file;
  int retries = 0;
};
nlohmann::json ToJson(const Plan &plan);
Plan PlanFromJson(const nlohmann::json &j);

// The argv of chunk `index`'s render.
std::vector<std::string> ChunkCommand(const Plan &plan, const std::vector<int> &frames);
std::vector<std::string> PlateCommand(const Plan &plan);

// JSON text; bytes that are not UTF-8 (in a file name) become U+FFFD, for
// reports, which must be written whatever they hold.
std::string Text(const nlohmann::json &j);

// Files of the state folder, written whole under a temporary name and renamed.
void WriteFileAtomically(const std::string &path, const std::string &text);
nlohmann::json ReadJson(const std::string &path);  // throws Error (kExitNotFound)
std::optional<nlohmann::json> TryReadJson(const std::string &path);

Plan LoadPlan(const std::string &state);

// The attempt records of one task (a chunk, or "plate"), oldest first.
std::string TaskFolder(const std::string &state, const std::string &task);
std::vector<nlohmann::json> Attempts(const std::string &state, const std::string &task);

}  // namespace mfarm

namespace mfarm {

// Where submit notes each shot's state folder under its job id, for
// wait/status/report: $XDG_STATE_HOME/morvalen-farm/jobs, or ~/.local/state/….
std::string RegistryFolder();

// JOB as given to wait/status/report: a job id submit printed, or the state folder.
std::string FindShot(const std::string &job);

}  // namespace mfarm
