/*
 * Builds the JSON parts the tools' reports share and turns a finished document into text.
 * Documents go through DumpJson, which first mends strings that are not UTF-8, walking objects and
 * arrays by mutual recursion. CrashParts cuts such a dump into pieces around three marks, so that
 * a crash handler can write lists between them without building any JSON itself; CrashNameEntry
 * makes entries for those lists.
 */
#include "report_json.h"

#include <cstdint>
#include <cstring>

#ifndef MORVALEN_TOOLS_VERSION
#define MORVALEN_TOOLS_VERSION "0.0.0"
#endif

#include "utf8.h"

namespace mtool {

using json = nlohmann::ordered_json;

namespace {

// Utf8Length gives 0 where no valid sequence starts, which also keeps this loop from standing
// still on a bad byte.
bool IsUtf8(const std::string &s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Steps over one bad byte at a time, so valid characters after it survive: "caf\xE9.exr" keeps all
// but the E9, which becomes U+FFFD.
std::string Replaced(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string Hex(const std::string &s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte such as 0xE9 in a signed char would be negative and index outside
  // kDigits; here it gives "e9".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void MakeUtf8(json &value);

// Mends the strings of an object's members, adding the "_bytes" keys.
void MakeObjectUtf8(json &object) {
  // New keys wait here until the loop is over: ordered_json stores members in a vector, so
  // inserting during the walk would invalidate `it`.
  json added = json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    json &member = it.value();
    if (member.is_string() && !IsUtf8(member.get_ref<const std::string &>())) {
      added[it.key() + "_bytes"] = Hex(member.get_ref<const std::string &>());
      member = Replaced(member.get_ref<const std::string &>());
    } else if (member.is_array()) {
      json bytes = json::object();
      for (std::size_t i = 0; i < member.size(); ++i) {
        json &element = member[i];
        if (element.is_string() && !IsUtf8(element.get_ref<const std::string &>())) {
          // Keyed by index, so only bad elements are listed: a bad third name in "frames" gives
          // "frames_bytes": {"2": "..."}.
          bytes[std::to_string(i)] = Hex(element.get_ref<const std::string &>());
          element = Replaced(element.get_ref<const std::string &>());
        } else {
          MakeUtf8(element);
        }
      }
      if (!bytes.empty()) added[it.key() + "_bytes"] = std::move(bytes);
    } else {
      MakeUtf8(member);
    }
  }
  for (auto it = added.begin(); it != added.end(); ++it) object[it.key()] = std::move(it.value());
}

void MakeUtf8(json &value) {
  if (value.is_object()) {
    MakeObjectUtf8(value);
  } else if (value.is_array()) {
    // An array reached here has no key of its own to hang "_bytes" on, so its bad strings are only
    // replaced.
    for (json &element : value) {
      if (element.is_string() && !IsUtf8(element.get_ref<const std::string &>())) {
        element = Replaced(element.get_ref<const std::string &>());
      } else {
        MakeUtf8(element);
      }
    }
  }
}

}  // namespace

std::string ToolVersion() { return MORVALEN_TOOLS_VERSION; }

json ReportHeader(const std::string &tool, const std::vector<std::string> &command_line) {
  return {{"tool", tool}, {"version", ToolVersion()}, {"command_line", command_line}};
}

json FailureJson(const Failure &f) {
  return {{"exit_code", f.code},
          {"message", f.what()},
          {"frame", f.frame ? json(*f.frame) : json(nullptr)}};
}

std::string EarlyFailureJson(const std::string &tool, const std::vector<std::string> &command_line,
                             const Failure &failure) {
  json j = ReportHeader(tool, command_line);
  j["frames"] = json::array();
  j["warnings"] = json::array();
  j["failure"] = FailureJson(failure);
  j["exit_code"] = failure.code;
  return DumpJson(std::move(j));
}

// Compares whole arguments without parsing, so a "--json" given as another option's value counts
// too.
bool AsksForJson(int argc, const char *const argv[]) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

std::string DumpJson(json document) {
  MakeUtf8(document);
  // Keys are the tools' own; a bad byte in one still never aborts.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

CrashReportParts CrashParts(json document) {
  // Marks no name can hold: a name's own quotes are escaped in the dump.
  const std::string frames = "\"@frames@\"", count = "\"@count@\"", written = "\"@written@\"";
  // `document` must have a "frames" key, whatever its value: meeting it places all three marks, in
  // the order the cuts below rely on.
  json placed;
  for (auto &[key, value] : document.items()) {
    if (key == "frames_done" || key == "written") continue;
    if (key != "frames") {
      placed[key] = std::move(value);
      continue;
    }
    placed["frames"] = "@frames@";
    placed["frames_done"] = "@count@";
    placed["written"] = "@written@";
  }
  const std::string text = DumpJson(std::move(placed));
  const std::size_t f = text.find(frames), c = text.find(count), w = text.find(written);
  CrashReportParts parts;
  // The marks include their quotes, so cutting them out leaves bare JSON: before_count becomes
  // "]", a comma and the "frames_done" key, ready for a plain number.
  parts.before_frames = text.substr(0, f) + "[";
  parts.before_count = "]" + text.substr(f + frames.size(), c - f - frames.size());
  parts.before_written = text.substr(c + count.size(), w - c - count.size()) + "[";
  parts.after_written = "]" + text.substr(w + written.size());
  return parts;
}

std::string CrashNameEntry(const std::string &path) {
  // An indent of -1 keeps the entry on one line; bad bytes become U+FFFD, with no "_bytes" beside
  // them.
  return json(path).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mtool
