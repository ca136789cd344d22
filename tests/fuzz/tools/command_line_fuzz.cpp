// libFuzzer target: both tools' command lines, as argument lists split from
// the input at newlines. Every list is read or refused with a Failure; no
// other exception and no crash. Only parsed: nothing is run or written.
#include <string>
#include <vector>

#include "command.h"
#include "failure.h"
#include "fuzz_support.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (std::size_t i = 0; i < size && args.size() < 40; ++i) {
    if (data[i] == '\n') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  if (args.size() < 40) args.push_back(arg);
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  try {
    mrender::ParseOptions(argc, argv.data());
  } catch (const mtool::Failure &) {
  }
  try {
    mplate::ParseCommand(argc, argv.data());
  } catch (const mtool::Failure &) {
  }
  return 0;
}
