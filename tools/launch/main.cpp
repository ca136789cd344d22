// The command in front of each tool: it checks that the memory limits leave
// room to load the tool's libraries (they start threads before the tool's
// own code runs, and a thread that cannot start there aborts the process
// where nothing can catch it), then becomes the tool: the same process, the
// same arguments and environment.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "layout.h"

namespace {

std::optional<std::uint64_t> SoftLimit(int resource) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

int Refuse(const std::vector<std::string> &args, int code, const std::string &message) {
  if (MORVALEN_LAUNCH_JSON && mlaunch::AsksForJson(args))
    std::cout << mlaunch::FailureDocument(MORVALEN_LAUNCH_TOOL, MORVALEN_TOOLS_VERSION, args, code,
                                          message)
              << std::flush;
  std::cerr << MORVALEN_LAUNCH_TOOL << ": " << message << "\n";
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);

  mlaunch::LoadNeed load;
  load.fixed_address_space = std::uint64_t{MORVALEN_LAUNCH_ADDRESS_SPACE_MB} << 20;
  load.fixed_data = std::uint64_t{MORVALEN_LAUNCH_DATA_MB} << 20;
  load.threads = MORVALEN_LAUNCH_EARLY_THREADS;
  if (MORVALEN_LAUNCH_IMAGE_POOL)
    load.threads += mlaunch::ImageLibraryThreads(std::getenv("OPENIMAGEIO_THREADS"),
                                                 std::thread::hardware_concurrency());
  const std::optional<std::uint64_t> stack = SoftLimit(RLIMIT_STACK);
  const mlaunch::Limits need =
      mlaunch::NeedWithMargin(load, mlaunch::ThreadStackBytes(stack.value_or(0), !stack));
  const mlaunch::Limits limits{SoftLimit(RLIMIT_AS), SoftLimit(RLIMIT_DATA)};
  if (const auto refusal = mlaunch::MemoryRefusal(limits, need))
    return Refuse(args, mlaunch::kExitMemory, *refusal);

  // Found from this file only, never through PATH or the environment.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return Refuse(
        args, mlaunch::kExitCannotRun,
        std::string("cannot find where it is installed (/proc/self/exe): ") + std::strerror(errno));
  const std::string program =
      mlayout::ProgramBehind(std::string(self, static_cast<std::size_t>(n)), MORVALEN_LAUNCH_TOOL);
  execv(program.c_str(), argv);
  const int error = errno;
  return Refuse(args, mlaunch::kExitCannotRun,
                "cannot run " + program + ": " + std::strerror(error) +
                    " (it is installed beside this command, in " + mlayout::kProgramsFolder + ")");
}
