/*
 * Turns command-line text into frame file names and frame lists. FindPattern splits a path around
 * its single placeholder, and FramePattern::Path later joins the pieces around a number.
 * ParseFrameList cuts its text at commas, takes off any step and hands the rest to ParseRange,
 * which relies on ParseFrame for each number. Malformed text ends in a Failure with the usage exit
 * code, and no state is kept between calls.
 */
#include "frames.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "failure.h"

namespace mtool {

std::optional<FramePattern> PatternOf(const std::string &path, bool frames_given) {
  if (path.empty()) return std::nullopt;
  // With an error code, exists() returns false instead of throwing when the path cannot be
  // queried, so such a path is still searched for a placeholder.
  std::error_code ec;
  if (!frames_given && std::filesystem::exists(path, ec)) return std::nullopt;
  return FindPattern(path);
}

std::string FramePattern::Path(int frame) const {
  std::string number = std::to_string(frame);
  // With four digits, frame 7 becomes 0007 while 12345 stays whole.
  if (static_cast<int>(number.size()) < digits) {
    number.insert(0, static_cast<std::size_t>(digits) - number.size(), '0');
  }
  return before + number + after;
}

namespace {

// The placeholder starting at `i`, if any: its length and digit count.
bool PlaceholderAt(const std::string &path, std::size_t i, std::size_t *length, int *digits) {
  if (path[i] == '#') {
    std::size_t j = i;
    while (j < path.size() && path[j] == '#') ++j;
    *length = j - i;
    *digits = static_cast<int>(j - i);
    return true;
  }
  if (path[i] != '%') return false;
  std::size_t j = i + 1;
  int width = 0;
  if (j < path.size() && path[j] == '0') {
    ++j;
    // The width is checked before each digit is added, so it stays below 1000 and cannot overflow.
    while (j < path.size() && std::isdigit(static_cast<unsigned char>(path[j])) && width < 100) {
      width = width * 10 + (path[j] - '0');
      ++j;
    }
  }
  if (j < path.size() && path[j] == 'd') {
    *length = j + 1 - i;
    *digits = width;
    return true;
  }
  return false;
}

}  // namespace

std::optional<FramePattern> FindPattern(const std::string &path) {
  std::optional<FramePattern> found;
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::size_t length = 0;
    int digits = 0;
    if (!PlaceholderAt(path, i, &length, &digits)) continue;
    if (found) {
      throw Failure(kExitUsage, "'" + path + "' holds more than one frame-number placeholder");
    }
    found = FramePattern{path.substr(0, i), path.substr(i + length), digits};
    // The loop's own ++i covers the last character. Without this skip, the second # of #### would
    // count as another placeholder.
    i += length - 1;
  }
  return found;
}

namespace {

bool ParseFrame(const std::string &text, int *frame) {
  // Nine digits at most keep the value within 999999999, which fits an int, so atoi cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *frame = std::atoi(text.c_str());
  return true;
}

}  // namespace

FrameRange ParseRange(const std::string &text, const std::string &flag) {
  FrameRange range;
  // Only the first dash splits the text; in 1-2-3 the second half is 2-3, which ParseFrame
  // rejects.
  const std::size_t dash = text.find('-');
  const bool ok = dash == std::string::npos
                      ? ParseFrame(text, &range.first) && ParseFrame(text, &range.last)
                      : ParseFrame(text.substr(0, dash), &range.first) &&
                            ParseFrame(text.substr(dash + 1), &range.last);
  if (!ok || range.first > range.last) {
    throw Failure(kExitUsage, flag + " '" + text + "': give a frame range like 1001-1100");
  }
  return range;
}

std::vector<int> ParseFrameList(const std::string &text, const std::string &flag) {
  const auto bad = [&]() {
    throw Failure(
        kExitUsage,
        flag + " '" + text + "': give frames like 1001-1100, 1001-1100x2 or 1001,1005,1010-1020");
  };
  struct Item {
    FrameRange range;
    int step = 1;
    // For 1001-1010x4 this is 9 / 4 + 1 = 3: frames 1001, 1005 and 1009.
    long count() const { return (long{range.last} - range.first) / step + 1; }
  };
  // Every item first, so that the count is known before a frame is listed.
  std::vector<Item> items;
  long count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string text_item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    Item item;
    const std::size_t x = text_item.find('x');
    if (x != std::string::npos) {
      if (!ParseFrame(text_item.substr(x + 1), &item.step) || item.step < 1) bad();
      text_item.resize(x);
      if (text_item.find('-') == std::string::npos) bad();  // a step needs a range
    }
    // ParseRange would quote just this item, so its failure is replaced by one that quotes the
    // whole list. An empty item, as after a trailing comma, ends here too.
    try {
      item.range = ParseRange(text_item, flag);
    } catch (const Failure &) {
      bad();
    }
    count += item.count();
    // Checked after each item, so the running total stays small enough for a 32-bit long.
    if (count > kMostFrames) {
      throw Failure(kExitUsage, flag + " '" + text + "' names more than " +
                                    std::to_string(kMostFrames) +
                                    " frames; split the range over several runs");
    }
    items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Listed with repeats (at most kMostFrames), then each frame kept where it first comes.
  std::vector<int> listed;
  listed.reserve(static_cast<std::size_t>(count));
  for (const Item &item : items) {
    for (long f = item.range.first; f <= item.range.last; f += item.step)
      listed.push_back(static_cast<int>(f));
  }
  std::vector<std::size_t> order(listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps equal frames in input order, so the first of them is the one kept. For 5,3,5
  // the order is 1, 0, 2; index 2 is marked as a repeat and the result is 5, 3.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return listed[a] < listed[b]; });
  std::vector<bool> repeat(listed.size(), false);
  for (std::size_t i = 1; i < order.size(); ++i)
    repeat[order[i]] = listed[order[i]] == listed[order[i - 1]];
  std::vector<int> frames;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!repeat[i]) frames.push_back(listed[i]);
  }
  return frames;
}

}  // namespace mtool
