// libFuzzer target: the sample colour's text. Any --sample text is refused
// as a usage error or read as three finite numbers; and every colour the
// tools print as lockable text reads back to the value the kernel locks.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failure.h"
#include "fuzz_support.h"
#include "options.h"
#include "text.h"

namespace {

// The value a locked component becomes in the kernel at each depth: 8 and
// 16 bits truncate the scaled colour, float keeps it.
double Locked(double v, sim::Depth depth) {
  switch (depth) {
    case sim::Depth::k8:
      return std::trunc(std::min(255.0 * v, 255.0));
    case sim::Depth::k16:
      return std::trunc(std::min(32768.0 * v, 32768.0));
    case sim::Depth::k32:
      break;
  }
  return v;
}

void ParsedAsSample(const std::string &text) {
  const char *argv[] = {"shot.png", "--sample", text.c_str(), "--lock"};
  try {
    const mrender::Options o = mrender::ParseOptions(4, argv);
    for (double v : {o.sample.redF, o.sample.greenF, o.sample.blueF})
      if (!std::isfinite(v)) fuzz_tools::Fault("--sample '" + text + "' read as not finite");
  } catch (const mtool::Failure &f) {
    if (f.code != mtool::kExitUsage) fuzz_tools::Fault("--sample refused as other than usage");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ParsedAsSample(std::string(reinterpret_cast<const char *>(data), size).c_str());
  if (size < 25) return 0;
  double v[3];
  std::memcpy(v, data + 1, sizeof v);
  const sim::Depth depth = data[0] % 3 == 0   ? sim::Depth::k8
                           : data[0] % 3 == 1 ? sim::Depth::k16
                                              : sim::Depth::k32;
  const std::string text = mtool::LockableColor(AEGP_ColorVal{1.0, v[0], v[1], v[2]}, depth);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) fuzz_tools::Fault("lockable text '" + text + "' is not three numbers");
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(v[i])) continue;
    const double back = std::strtod(parts[i].c_str(), nullptr);
    if (Locked(back, depth) != Locked(v[i], depth))
      fuzz_tools::Fault("lockable text '" + parts[i] + "' does not lock the colour it names");
  }
  if (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2])) ParsedAsSample(text);
  return 0;
}
