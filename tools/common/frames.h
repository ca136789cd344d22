// Frame sequences: file-name patterns with #### or %04d, and frame ranges.
// Written here rather than taken from a library: the two placeholder
// spellings and the farm's list syntax are the pipeline's own conventions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mtool {

// A path with one frame-number placeholder: "plate.####.exr" (four digits,
// zero-padded), "plate.%04d.exr" (the same) or "plate.%d.exr" (no padding).
struct FramePattern {
  std::string before, after;
  int digits = 0;  // zero padding; wider frame numbers are written whole

  std::string Path(int frame) const;
};

// The pattern in a path, or none for a single file. Throws Failure (usage)
// for a path with two placeholders.
std::optional<FramePattern> FindPattern(const std::string &path);

// `path`'s pattern, when it holds one and is not an existing file taken
// whole (without --frames, `take#1.png` is that file).
std::optional<FramePattern> PatternOf(const std::string &path, bool frames_given);

struct FrameRange {
  int first = 0, last = 0;
  int count() const { return last - first + 1; }
};

// "1001-1100", or "1001" for one frame; frames are 0 or more and first ≤ last.
// Throws Failure (usage), naming `flag`.
FrameRange ParseRange(const std::string &text, const std::string &flag);

// The most frames one run takes: ten hours at 24 frames a second, and a
// list that a typo (1-999999999) cannot turn into gigabytes.
constexpr long kMostFrames = 1000000;

// A list of ranges, each with an optional step: "1001-1100", "1001-1100x2"
// (1001, 1003, …), "1001,1005,1010-1020". Frames come in the order given,
// each once. Throws Failure (usage), naming `flag`, also for a list of
// more than kMostFrames frames, before any is listed.
std::vector<int> ParseFrameList(const std::string &text, const std::string &flag);

}  // namespace mtool
