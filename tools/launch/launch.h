// What the launcher in front of each tool decides before it hands over:
// whether the memory limits leave room to load the tool's libraries, and
// the words and the JSON document of a refusal. Standard library only: it
// must start where the tool itself cannot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mlaunch {

inline constexpr int kExitCannotRun = 7;  // the tools' "the module does not load"
inline constexpr int kExitMemory = 8;     // the tools' "not enough memory"

// What loading a tool takes, measured per tool: a fixed part, and the
// stacks of the threads its libraries start before the tool's own code
// runs (a thread reserves its whole stack of address space).
struct LoadNeed {
  std::uint64_t fixed_address_space = 0;  // against ulimit -v
  std::uint64_t fixed_data = 0;           // against ulimit -d
  int threads = 0;
};

// The threads the image library's pool starts: OPENIMAGEIO_THREADS when it
// is a positive number (the library reads it too), else one fewer than the
// processors; `processors` as std::thread::hardware_concurrency gives it.
int ImageLibraryThreads(const char *openimageio_threads, unsigned processors);

// The stack a thread reserves, as the C library sizes it from the stack
// limit (ulimit -s): the soft limit, or 2 MB when it is unlimited.
std::uint64_t ThreadStackBytes(std::uint64_t stack_soft_limit, bool unlimited);

// Soft limits or needs, in bytes; a limit that is unlimited as nullopt.
struct Limits {
  std::optional<std::uint64_t> address_space;  // RLIMIT_AS (ulimit -v)
  std::optional<std::uint64_t> data;           // RLIMIT_DATA (ulimit -d): thread stacks count
};

// What loading needs of each, a quarter added for what differs between
// runs (threads start in a race with the libraries' first allocations).
Limits NeedWithMargin(const LoadNeed &need, std::uint64_t stack_bytes);

// The refusal's message after "TOOL: ", or nullopt when the limits leave
// room for `need`.
std::optional<std::string> MemoryRefusal(const Limits &limits, const Limits &need);

// "400 MB".
std::string Megabytes(std::uint64_t bytes);

// Whether the arguments (argv[0] excluded) ask for --json.
bool AsksForJson(const std::vector<std::string> &args);

// The one document the tools print on every ending, for a run that ends
// before it starts: tool, version, command line (argv[0] excluded), no
// frames or warnings, the failure and the exit code. A name that is not
// UTF-8 has each bad byte as U+FFFD and its bytes in hex beside it, as the
// tools write it.
std::string FailureDocument(const std::string &tool, const std::string &version,
                            const std::vector<std::string> &args, int exit_code,
                            const std::string &message);

}  // namespace mlaunch
