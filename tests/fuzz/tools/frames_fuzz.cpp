// libFuzzer target: frame patterns, ranges and lists from any text. Each
// is refused as a usage error or read whole: a list names each frame once,
// no more than a run takes, every frame within its ranges.
#include <algorithm>
#include <string>
#include <vector>

#include "failure.h"
#include "frames.h"
#include "fuzz_support.h"

// The same text goes to three parsers, each in its own try block, so a refusal by one still lets
// the next run. Anything thrown other than a Failure escapes and ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    std::vector<int> frames = mtool::ParseFrameList(text, "--frames");
    // Must come first: Fault does not return, so min_element below never yields the end iterator
    // of an empty list to dereference.
    if (frames.empty() || frames.size() > static_cast<std::size_t>(mtool::kMostFrames))
      fuzz_tools::Fault("a frame list of " + std::to_string(frames.size()) + " frames");
    if (*std::min_element(frames.begin(), frames.end()) < 0) fuzz_tools::Fault("a negative frame");
    // adjacent_find compares neighbours only, so 5,3,5 must become 3,5,5 before the repeat shows.
    std::sort(frames.begin(), frames.end());
    if (std::adjacent_find(frames.begin(), frames.end()) != frames.end())
      fuzz_tools::Fault("a frame listed twice");
  } catch (const mtool::Failure &f) {
    if (f.code != mtool::kExitUsage) fuzz_tools::Fault("a list refused as other than usage");
  }
  try {
    const mtool::FrameRange r = mtool::ParseRange(text, "--plate-frames");
    if (r.first < 0 || r.first > r.last || r.count() < 1) fuzz_tools::Fault("a range backwards");
  } catch (const mtool::Failure &f) {
    if (f.code != mtool::kExitUsage) fuzz_tools::Fault("a range refused as other than usage");
  }
  try {
    if (const std::optional<mtool::FramePattern> p = mtool::FindPattern(text)) {
      for (const int frame : {0, 7, 1001, 999999999}) {
        const std::string path = p->Path(frame);
        // The length test stops the two ends from sharing characters: with "ab" before and "bc"
        // after, "abc" passes both comparisons but is shorter than 4. It also runs before the
        // subtraction, which would otherwise wrap on a short path.
        if (path.compare(0, p->before.size(), p->before) != 0 ||
            path.size() < p->before.size() + p->after.size() ||
            path.compare(path.size() - p->after.size(), p->after.size(), p->after) != 0)
          fuzz_tools::Fault("a frame's name lost the pattern's text around it");
      }
    }
  } catch (const mtool::Failure &f) {
    if (f.code != mtool::kExitUsage) fuzz_tools::Fault("a pattern refused as other than usage");
  }
  return 0;
}
