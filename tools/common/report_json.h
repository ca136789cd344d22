// What every tool's JSON document shares: who wrote it (tool, version,
// command line), the failure that ended the run, and a dump that takes any
// name, UTF-8 or not.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "failure.h"
#include "stop.h"

namespace mtool {

// The tools' version.
std::string ToolVersion();

// {"tool", "version", "command_line"}.
nlohmann::ordered_json ReportHeader(const std::string &tool,
                                    const std::vector<std::string> &command_line);

// {"exit_code", "message", "frame"}.
nlohmann::ordered_json FailureJson(const Failure &failure);

// The whole document of a run that failed before it began (a bad command line).
std::string EarlyFailureJson(const std::string &tool, const std::vector<std::string> &command_line,
                             const Failure &failure);

// Whether argv (argv[0] excluded) asks for --json, for a command line that
// does not parse.
bool AsksForJson(int argc, const char *const argv[]);

// `document` as the crash handler writes it, in the pieces around its
// lists: its "frames", "frames_done" and "written" are set here (in this
// order, where "frames" was), to what the run has done at the crash.
CrashReportParts CrashParts(nlohmann::ordered_json document);

// A file name as an entry of the crash report's lists.
std::string CrashNameEntry(const std::string &path);

// The document as text, indented, ending in a newline. A string that is not
// UTF-8 (a file name is bytes) is written with each bad byte as U+FFFD, and
// its bytes beside it in hex under the key with "_bytes" added: for an
// element of an array, under the array's key, by index.
std::string DumpJson(nlohmann::ordered_json document);

}  // namespace mtool
