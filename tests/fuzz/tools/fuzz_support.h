// What the tool fuzzers share: a folder of this process's own for the
// files an input becomes, removed when the fuzzer ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz_tools {

// The folder, made under the current one (the build's) on first use.
inline const std::filesystem::path &WorkDir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d =
        std::filesystem::current_path() / ("fuzz-work-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(WorkDir(), ec);
    });
    return d;
  }();
  return dir;
}

inline std::string WriteInput(const std::string &name, const uint8_t *data, std::size_t size) {
  const std::string path = (WorkDir() / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  return path;
}

// A finding the sanitizers would not see: say what and stop, so that
// libFuzzer keeps the input.
[[noreturn]] inline void Fault(const std::string &what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what.c_str());
  std::abort();
}

}  // namespace fuzz_tools
