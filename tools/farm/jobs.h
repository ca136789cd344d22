// What each job of the graph runs on a node: the plate, one chunk of the
// array, and the gather that checks the shot and merges the reports.
#pragma once

#include <string>
#include <vector>

namespace mfarm {

int PlateJob(const std::string &state);
int ChunkJob(const std::string &state);
int GatherJob(const std::string &state);

// Whether an image file opens and its pixels read back whole.
bool ReadsBack(const std::string &path);

// Removes the hidden temporary files (".NAME.partial-PID-N") that a writer
// killed outright leaves beside `targets`: those of process `pid`, or of any
// process when pid is 0. Returns the files removed.
std::vector<std::string> RemovePartials(const std::vector<std::string> &targets, long pid);

}  // namespace mfarm
