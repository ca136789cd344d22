/*
 * Runs sbatch, scancel, scontrol and squeue and turns what they print into values. The functions
 * share no state but report failure differently: Submit throws, Requeue returns false with a
 * reason, QueueStates returns no value, and Cancel ignores it.
 */
#include "slurm.h"

#include <cctype>
#include <sstream>

#include "process.h"
#include "shot.h"

namespace mfarm {

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

std::string Submit(const std::vector<std::string> &args, const std::string &script) {
  std::vector<std::string> argv{"sbatch", "--parsable"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(script);
  const Finished f = Run(argv, true);
  // --parsable prints "ID" or "ID;CLUSTER".
  std::string id = Trimmed(f.out);
  // Without a ';' find gives npos and the whole text is kept; "4711;alpha" becomes "4711".
  id = id.substr(0, id.find(';'));
  bool numeric = !id.empty();
  for (char c : id)
    if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
  // A zero exit is not enough: the id later goes into --dependency and a registry file name, so it
  // must be digits only.
  if (!f.ok() || !numeric) {
    std::string why = Trimmed(f.err.empty() ? f.out : f.err);
    throw Error(kExitScheduler,
                "sbatch failed (" + f.Describe() + ")" + (why.empty() ? "" : ": " + why));
  }
  return id;
}

void Cancel(const std::vector<std::string> &job_ids) {
  if (job_ids.empty()) return;
  std::vector<std::string> argv{"scancel"};
  argv.insert(argv.end(), job_ids.begin(), job_ids.end());
  // The result is ignored, as SubmitGraph calls this while an earlier error is already on its way
  // out.
  Run(argv, true);
}

bool Requeue(const std::string &job_id, std::string *why) {
  const Finished f = Run({"scontrol", "requeue", job_id}, true);
  if (!f.ok()) *why = Trimmed(f.err.empty() ? f.out : f.err) + " (" + f.Describe() + ")";
  return f.ok();
}

std::optional<std::map<int, std::string>> QueueStates(const std::string &job_id) {
  const Finished f =
      Run({"squeue", "--noheader", "--array", "--jobs=" + job_id, "--format=%K %T"}, true);
  std::map<int, std::string> states;
  if (!f.ok()) {
    // A job that left the scheduler's memory is an unknown id, not an outage.
    if (f.err.find("Invalid job id") != std::string::npos) return states;
    return std::nullopt;
  }
  std::istringstream lines(f.out);
  std::string index, state;
  while (lines >> index >> state) {
    int n = -1;
    // A word that does not begin with a digit leaves the key at -1, which stands for a job that is
    // no array.
    if (!index.empty() && std::isdigit(static_cast<unsigned char>(index[0]))) n = std::stoi(index);
    states[n] = state;
  }
  return states;
}

}  // namespace mfarm
