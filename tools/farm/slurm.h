// The few Slurm commands the farm needs, run by argv from the environment it
// inherits (SLURM_CONF, PATH), their answers parsed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mfarm {

// sbatch --parsable ARGS SCRIPT: the job id. Throws Error (kExitScheduler)
// with sbatch's own message.
std::string Submit(const std::vector<std::string> &args, const std::string &script);

void Cancel(const std::vector<std::string> &job_ids);

// scontrol requeue: the running job is stopped and queued again.
bool Requeue(const std::string &job_id, std::string *why);

// The states of a job's tasks still known to the scheduler: array index (or
// -1 for a plain job) to state, e.g. {3: "RUNNING"}. None when the
// scheduler cannot be asked; an empty map once the job has left the queue.
std::optional<std::map<int, std::string>> QueueStates(const std::string &job_id);

}  // namespace mfarm
