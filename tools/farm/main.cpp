// morvalen-farm: a shot rendered on a Slurm farm, and got back whole.
#include <OpenImageIO/imageio.h>

#include <iostream>
#include <string>
#include <vector>

#include "failure.h"
#include "jobs.h"
#include "monitor.h"
#include "shot.h"
#include "submit.h"

namespace {

const char *kUsage =
    "usage: morvalen-farm submit SOURCE -o OUTPUT --frames LIST [options]  (submit --help)\n"
    "       morvalen-farm wait JOB      wait for the shot; the gather's exit code\n"
    "       morvalen-farm status JOB    frames done, running, failed and retried\n"
    "       morvalen-farm report JOB    the shot's merged JSON report\n"
    "       morvalen-farm --version\n";

// Hands the words after the command to that command's function and returns its exit code; failures
// come back as exceptions for main to print. With no words the usage goes to stderr with exit 2,
// while --help prints the same text to stdout with exit 0.
int Dispatch(const std::vector<std::string> &args) {
  if (args.empty()) {
    std::cerr << kUsage;
    return mfarm::kExitUsage;
  }
  const std::string &command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "submit") return mfarm::SubmitCommand(rest);
  if (command == "wait") return mfarm::WaitCommand(rest);
  if (command == "status") return mfarm::StatusCommand(rest);
  if (command == "report") return mfarm::ReportCommand(rest);
  // The jobs of the graph, as the scripts submit writes run them.
  if ((command == "plate" || command == "chunk" || command == "gather") && rest.size() == 1) {
    // A job command takes exactly one word, the state folder. With none, or with two, it falls
    // through to the unknown-command error below.
    if (command == "plate") return mfarm::PlateJob(rest[0]);
    if (command == "chunk") return mfarm::ChunkJob(rest[0]);
    return mfarm::GatherJob(rest[0]);
  }
  if (command == "-h" || command == "--help") {
    std::cout << kUsage;
    return mfarm::kExitDone;
  }
  if (command == "--version") {
    std::cout << "morvalen-farm " << MORVALEN_FARM_VERSION << "\n";
    return mfarm::kExitDone;
  }
  std::cerr << "morvalen-farm: unknown command '" << command << "'\n" << kUsage;
  return mfarm::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  // Our own reading of files only: OpenImageIO's threads are not needed.
  OIIO::attribute("threads", 1);
  try {
    // Skips the program's own name, so args[0] in Dispatch is the command.
    return Dispatch(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const mtool::Failure &e) {
    std::cerr << "morvalen-farm: " << e.what() << "\n";
    // The thrown error chooses the exit code itself. mfarm::Error derives from std::runtime_error,
    // so its handler has to stand before the one for std::exception.
    return e.code;
  } catch (const mfarm::Error &e) {
    std::cerr << "morvalen-farm: " << e.what() << "\n";
    return e.code;
  } catch (const std::exception &e) {
    std::cerr << "morvalen-farm: " << e.what() << "\n";
    // Whatever other standard exception gets here, such as one from the filesystem library, ends
    // as exit 5.
    return mfarm::kExitState;
  }
}
