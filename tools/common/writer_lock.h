// Two runs writing one output at once (a farm task run twice, a render
// started again while the first still runs) would race each other's
// renames. Each run holds an advisory lock (flock) on a small claim file
// beside every output it is writing, ".claim.NAME", which holds its process
// id and host; a second run that finds the lock held refuses that output.
// The kernel drops the lock however the holder ends, so the claim of a
// killed run never blocks: the next run takes it over.
#pragma once

#include <string>

namespace mtool {

// This machine's name as it goes into file names: letters, digits, '.',
// '_' and '-' only (others become '_'), at most 64 bytes; "host" when it
// has none.
const std::string &HostName();

// The claim file of `path`.
std::string ClaimPath(const std::string &path);

class WriterLock {
 public:
  // Claims `path` (the `role` names it in messages) for this process, or
  // joins the claim this process already holds on it. Throws Failure
  // (kExitBusy) naming the other run's process and host when a live run
  // holds it. Where no claim can be made (a folder that takes no files or
  // no locks), the output is written unclaimed, as before claims were.
  WriterLock(const std::string &path, const std::string &role);
  ~WriterLock();
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

 private:
  std::string key_;
};

}  // namespace mtool
